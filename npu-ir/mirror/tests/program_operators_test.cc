// Operators carrying a tensor-unit command of either generation, tensor units or a vector pass
// program: their member messages
// round-trip with random programs, their scratchpads narrow without truncation, and a graph
// holding them comes back from its "dfg" bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/graph_proxy.h"
#include "npu_ir/operator.h"
#include "npu_ir/operator_proxy.h"
#include "npu_utils/compact.h"
#include "vantorin_random.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace mirror = proxy::operator_;
using mirror_testing::chain_of;

TensorIndex t(uint64_t v) { return TensorIndex(v); }

// The operator has two inputs, one output and a scratchpad entry that ties pass 3 to tensor 4. The
// four builders here use tensor indices 0 to 4, which fits the five tensors pushed by the graph
// test; a higher index here would point past them.
Operator pass_ops_operator(mirror_testing::ProgramRandom& rnd) {
  return Operator("passes", op::LowLevelPassOps{{t(0), t(1)}, t(2), {{PassId{3}, t(4)}}, rnd.pass_ops()});
}
Operator ostrel_operator(mirror_testing::ProgramRandom& rnd) {
  return Operator("command", op::OstrelCommand{{t(0)}, {t(1)}, t(2), rnd.command()});
}

Operator vantorin_operator(mirror_testing::VantorinRandom& rnd) {
  op::VantorinCommand c;
  c.sram_inputs = {t(0)};
  c.trfs = {t(1)};
  c.vacc = t(3);
  c.outputs = {t(2)};
  c.inner = rnd.vantorin_command();
  return Operator("vantorin", std::move(c));
}
Operator tu_ops_operator(mirror_testing::VantorinRandom& rnd) {
  // The braces fix the order of the two draws from left to right, so the first unit in the list is
  // the first one drawn.
  return Operator("units", op::LowLevelTuOps{{t(0), t(1)}, t(2), {rnd.tensor_unit(), rnd.tensor_unit()}});
}

// The operator written, read back, written again: same bytes, same compact form, same size.
void expect_round_trip(const Operator& o) {
  // Equality is judged on bytes rather than on the operators themselves, because a random program
  // can hold a NaN, which does not compare equal to itself.
  const mirror::Operator m = mirror::to_mirror(o);
  const pb::Bytes bytes = pb::encode_to_vec(m);
  EXPECT_EQ(mirror::encoded_len(m), bytes.size());
  const Operator back = mirror::from_mirror(pb::decode<mirror::Operator>(bytes));
  EXPECT_EQ(back.name, o.name);
  EXPECT_EQ(npu_utils::compact::to_bytes(back), npu_utils::compact::to_bytes(o));
  // Writing the operator that was read back must give the first bytes again, so a part that
  // reading drops or fills in shows up here as well.
  EXPECT_EQ(pb::encode_to_vec(mirror::to_mirror(back)), bytes);
}

TEST(ProgramOperators, RandomRoundTrip) {
  // One generator serves the hundred rounds and keeps its state between calls, so the rounds see
  // different programs. Adding, removing or reordering a call shifts the draws of the calls after
  // it.
  mirror_testing::VantorinRandom rnd;
  for (int round = 0; round < 100; ++round) {
    expect_round_trip(pass_ops_operator(rnd));
    expect_round_trip(ostrel_operator(rnd));
    expect_round_trip(vantorin_operator(rnd));
    expect_round_trip(tu_ops_operator(rnd));
  }
}

// A failing tensor unit of the list names the operator's list under "option".
TEST(ProgramOperators, TensorUnitFailureNames) {
  tu_ops::vantorin::TensorUnit unit;
  // Only the second unit of the list gets a transpose engine, so the expected links can only come
  // from that one. The chain names members and gives no position in the list.
  unit.transpose_engine = tu_ops::vantorin::TransposeEngine{};
  unit.transpose_engine->context = tu_ops::vantorin::context::Sub{};
  const auto chain = chain_of([&] {
    mirror::to_mirror(Operator("u", op::LowLevelTuOps{{}, t(0), {tu_ops::vantorin::TensorUnit{}, unit}}));
  });
  // Only the first five links are compared; the deeper ones, down to the cause itself, are left
  // open.
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + 5),
            (std::vector<std::string>{"failed to convert `option`", "failed to convert `inner`",
                                      "failed to convert `transpose_engine`", "failed to convert `transpose_engine`",
                                      "failed to convert `context`"}));
}

TEST(ProgramOperators, ScratchpadsNarrowed) {
  // The largest 32-bit value, 2^32 - 1: the last one that still fits, so kMax + 1 is the first
  // that must fail.
  constexpr uint64_t kMax = 4294967295;
  const std::vector<std::string> failed = {"failed to convert `option`", "failed to convert `scratchpads`",
                                           "out of range integral type conversion attempted"};
  // Builds an operator whose one scratchpad entry is the only thing that varies, so a failure
  // comes from its pass id or its tensor index.
  auto with = [](uint64_t key, uint64_t index) {
    return Operator("p", op::LowLevelPassOps{{}, t(0), {{PassId{key}, t(index)}}, {}});
  };
  EXPECT_EQ(chain_of([&] { mirror::to_mirror(with(kMax, kMax)); }).back(), "<no error>");
  // The pass id and the tensor index are pushed over the limit one at a time. Both give the same
  // chain, which stops at the list and does not tell which half of the entry failed.
  EXPECT_EQ(chain_of([&] { mirror::to_mirror(with(kMax + 1, 0)); }), failed);
  EXPECT_EQ(chain_of([&] { mirror::to_mirror(with(0, kMax + 1)); }), failed);
  // The limit must also come back unchanged; converting without an error would not show that.
  expect_round_trip(with(kMax, kMax));
}

// A failure inside the carried program names the operator's field under "option".
TEST(ProgramOperators, NestedFailureNames) {
  PassOps ops;
  // The stride is 2^32, one past the 32-bit range. The shift is done on a uint64_t because an int
  // has no bit 32.
  ops.passes.emplace_back().nodes.push_back({std::nullopt, pass_ops::pass_op::Filter{uint64_t{1} << 32, false}, {}});
  EXPECT_EQ(chain_of([&] { mirror::to_mirror(Operator("p", op::LowLevelPassOps{{}, t(0), {}, ops})); }),
            (std::vector<std::string>{"failed to convert `option`", "failed to convert `ops`", "failed to convert `passes`",
                                      "failed to convert `nodes`", "failed to convert `pass_op`",
                                      "failed to convert `compaction_stride`",
                                      "out of range integral type conversion attempted"}));
  // The command is written even when it is the default one.
  const pb::Bytes bytes = pb::encode_to_vec(mirror::to_mirror(Operator("c", op::OstrelCommand{})));
  const mirror::Operator back = pb::decode<mirror::Operator>(bytes);
  EXPECT_EQ(npu_utils::compact::to_bytes(mirror::from_mirror(back)),
            npu_utils::compact::to_bytes(Operator("c", op::OstrelCommand{})));
}

TEST(ProgramOperators, GraphThroughDfgBytes) {
  mirror_testing::VantorinRandom rnd;
  TensorMap tensors;
  // Tensors 0 to 4, one for each index the operator builders use.
  for (int i = 0; i < 5; ++i) tensors.push(npu_ir_common::Tensor());
  std::vector<Operator> operators = {ostrel_operator(rnd), pass_ops_operator(rnd), vantorin_operator(rnd),
                                     tu_ops_operator(rnd), ostrel_operator(rnd), vantorin_operator(rnd)};
  const Graph g = Graph::from_parts(tensors, operators, {t(0)}, {t(2)});
  const std::vector<uint8_t> bytes = g.to_bytes();
  const Graph back = Graph::try_from_proxy(pb::decode<proxy::dfg::Graph>(bytes));
  // This check has to stop the test on a mismatch, since the loop below indexes the read-back list
  // by the original's size.
  ASSERT_EQ(back.operators().size(), operators.size());
  for (std::size_t i = 0; i < operators.size(); ++i) {
    EXPECT_EQ(npu_utils::compact::to_bytes(back.operators()[i]), npu_utils::compact::to_bytes(operators[i]));
  }
  // Comparing the whole graph again covers what the loop does not look at, such as the tensors and
  // the graph's own inputs and outputs.
  EXPECT_EQ(back.to_bytes(), bytes);
}

}  // namespace
}  // namespace npu_ir
