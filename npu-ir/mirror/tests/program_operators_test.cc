// Operators carrying a tensor-unit command of either generation, tensor units or a vector pass
// program: their member messages
// round-trip with random programs, their scratchpads narrow without truncation, and a graph
// holding them comes back from its "dfg" bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/graph_proxy.h"
#include "npu_ir/operator.h"
#include "npu_ir/operator_proxy.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_ir/tu_contraction_proxy.h"
#include "npu_ir/tu_units/testing.h"
#include "npu_utils/compact.h"
#include "program_random.h"
#include "vantorin_random.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace mirror = proxy::operator_;
using mirror_testing::chain_of;

TensorIndex t(uint64_t v) { return TensorIndex(v); }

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
  return Operator("units", op::LowLevelTuOps{{t(0), t(1)}, t(2), {rnd.tensor_unit(), rnd.tensor_unit()}});
}

// The operator written, read back, written again: same bytes, same compact form, same size.
void expect_round_trip(const Operator& o) {
  const mirror::Operator m = mirror::to_mirror(o);
  const pb::Bytes bytes = pb::encode_to_vec(m);
  EXPECT_EQ(mirror::encoded_len(m), bytes.size());
  const Operator back = mirror::from_mirror(pb::decode<mirror::Operator>(bytes));
  EXPECT_EQ(back.name, o.name);
  EXPECT_EQ(npu_utils::compact::to_bytes(back), npu_utils::compact::to_bytes(o));
  EXPECT_EQ(pb::encode_to_vec(mirror::to_mirror(back)), bytes);
}

TEST(ProgramOperators, RandomRoundTrip) {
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
  unit.transpose_engine = tu_ops::vantorin::TransposeEngine{};
  unit.transpose_engine->context = tu_ops::vantorin::context::Sub{};
  const auto chain = chain_of([&] {
    mirror::to_mirror(Operator("u", op::LowLevelTuOps{{}, t(0), {tu_ops::vantorin::TensorUnit{}, unit}}));
  });
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + 5),
            (std::vector<std::string>{"failed to convert `option`", "failed to convert `inner`",
                                      "failed to convert `transpose_engine`", "failed to convert `transpose_engine`",
                                      "failed to convert `context`"}));
}

TEST(ProgramOperators, ScratchpadsNarrowed) {
  constexpr uint64_t kMax = 4294967295;
  const std::vector<std::string> failed = {"failed to convert `option`", "failed to convert `scratchpads`",
                                           "out of range integral type conversion attempted"};
  auto with = [](uint64_t key, uint64_t index) {
    return Operator("p", op::LowLevelPassOps{{}, t(0), {{PassId{key}, t(index)}}, {}});
  };
  EXPECT_EQ(chain_of([&] { mirror::to_mirror(with(kMax, kMax)); }).back(), "<no error>");
  EXPECT_EQ(chain_of([&] { mirror::to_mirror(with(kMax + 1, 0)); }), failed);
  EXPECT_EQ(chain_of([&] { mirror::to_mirror(with(0, kMax + 1)); }), failed);
  expect_round_trip(with(kMax, kMax));
}

// A failure inside the carried program names the operator's field under "option".
TEST(ProgramOperators, NestedFailureNames) {
  PassOps ops;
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
  for (int i = 0; i < 5; ++i) tensors.push(npu_ir_common::Tensor());
  std::vector<Operator> operators = {ostrel_operator(rnd), pass_ops_operator(rnd), vantorin_operator(rnd),
                                     tu_ops_operator(rnd), ostrel_operator(rnd), vantorin_operator(rnd)};
  const Graph g = Graph::from_parts(tensors, operators, {t(0)}, {t(2)});
  const std::vector<uint8_t> bytes = g.to_bytes();
  const Graph back = Graph::try_from_proxy(pb::decode<proxy::dfg::Graph>(bytes));
  ASSERT_EQ(back.operators().size(), operators.size());
  for (std::size_t i = 0; i < operators.size(); ++i) {
    EXPECT_EQ(npu_utils::compact::to_bytes(back.operators()[i]), npu_utils::compact::to_bytes(operators[i]));
  }
  EXPECT_EQ(back.to_bytes(), bytes);
}

}  // namespace
}  // namespace npu_ir

// The mirror of the tensor-unit contraction: bytes of examples,
// defaults, failure chains and round trips.
namespace npu_ir::contraction_records {
namespace {

namespace pb = npu_utils::proto;
namespace tc = proxy::tu_contraction;
using Bytes = std::vector<uint8_t>;
using mirror_testing::chain_of;

tu_ops::TuContractionAxis axis(std::string label, uint64_t size, bool input, bool filter, bool contraction) {
  return {npu_ir_common::AxisTag::label(std::move(label)), size, input, filter, contraction};
}

TEST(TuContractionMirror, Bytes) {
  tu_ops::TuContraction c;
  c.input_element_type = tu_ops::testing::int8();
  c.filter_element_type = tu_ops::testing::int8();
  const tc::TuContraction m = tc::to_mirror(c);
  const Bytes types = pb::encode_to_vec(m);
  // Only the two element types are on the wire.
  Bytes expected = {0x0a, static_cast<uint8_t>(m.input_element_type.size())};
  expected.insert(expected.end(), m.input_element_type.begin(), m.input_element_type.end());
  expected.push_back(0x12);
  expected.push_back(static_cast<uint8_t>(m.filter_element_type.size()));
  expected.insert(expected.end(), m.filter_element_type.begin(), m.filter_element_type.end());
  EXPECT_FALSE(m.input_element_type.empty());
  EXPECT_EQ(types, expected);

  // An axis of size 0 without flags writes its tag only.
  tu_ops::TuContraction one;
  one.slice = {axis("h", 0, false, false, false)};
  const tc::TuContractionAxis a = tc::to_mirror(one).slice.at(0);
  Bytes tag_only = {0x0a, static_cast<uint8_t>(a.tag.size())};
  tag_only.insert(tag_only.end(), a.tag.begin(), a.tag.end());
  EXPECT_EQ(pb::encode_to_vec(a), tag_only);

  // Fields 3 to 14 are repeated axis messages, one field per axis, with no wrapping list message
  // and nothing written for an empty level: the axis of `lat` is field 14 itself.
  tu_ops::TuContraction last;
  last.lat = {axis("k", 3, false, false, true), axis("j", 2, false, false, true)};
  const tc::TuContraction lm = tc::to_mirror(last);
  Bytes levels = pb::encode_to_vec(lm);
  levels.erase(levels.begin(), levels.begin() + static_cast<long>(4 + lm.input_element_type.size() +
                                                                    lm.filter_element_type.size()));
  Bytes want;
  for (const tc::TuContractionAxis& x : lm.lat) {
    const Bytes body = pb::encode_to_vec(x);
    want.push_back(0x72);
    want.push_back(static_cast<uint8_t>(body.size()));
    want.insert(want.end(), body.begin(), body.end());
  }
  EXPECT_EQ(levels, want);
}

TEST(TuContractionMirror, RoundTripKeepsOrder) {
  mirror_testing::ProgramRandom rnd;
  for (int round = 0; round < 50; ++round) {
    tu_ops::TuContraction c;
    c.input_element_type = rnd.element_type();
    c.filter_element_type = rnd.element_type();
    auto level = [&] {
      return rnd.list<tu_ops::TuContractionAxis>(
          [&] { return axis(rnd.coin() ? "h" : "w", rnd.u64(), rnd.coin(), rnd.coin(), rnd.coin()); });
    };
    for (auto* l : {&c.slice, &c.gat, &c.outer_acc, &c.acc, &c.shift_reuse, &c.shift_reuse_acc, &c.feed_reuse,
                    &c.feed_reuse_acc, &c.mac_rows, &c.dpe_reg_tile, &c.dpe_elementwise, &c.lat}) {
      *l = level();
    }
    c.gat.push_back(c.gat.empty() ? axis("c", 2, true, true, true) : c.gat.back());  // two equal axes stay two
    const Bytes bytes = pb::encode_to_vec(tc::to_mirror(c));
    const tu_ops::TuContraction back = tc::from_mirror(pb::decode<tc::TuContraction>(bytes));
    ASSERT_EQ(npu_utils::compact::to_bytes(back), npu_utils::compact::to_bytes(c));

    const Operator o("contraction", op::LowLevelTuContraction{{TensorIndex(1)}, TensorIndex(2), c});
    const pb::Bytes op_bytes = pb::encode_to_vec(proxy::operator_::to_mirror(o));
    const Operator op_back = proxy::operator_::from_mirror(pb::decode<proxy::operator_::Operator>(op_bytes));
    EXPECT_EQ(npu_utils::compact::to_bytes(op_back), npu_utils::compact::to_bytes(o));
  }
}

TEST(TuContractionMirror, FailureNames) {
  tc::TuContraction m;
  m.gat.resize(3);
  m.gat[0].tag = npu_ir_common::AxisTag::label("a").to_proto_bytes();
  m.gat[1].tag = m.gat[0].tag;
  m.gat[2].tag = {0xff};
  const auto chain = chain_of([&] { tc::from_mirror(m); });
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + 3),
            (std::vector<std::string>{"failed to convert `gat`", "failed to convert `axes`", "failed to convert `tag`"}));
  // The element types come first.
  m.input_element_type = {0xff};
  EXPECT_EQ(chain_of([&] { tc::from_mirror(m); }).front(), "failed to convert `input_element_type`");
}

}  // namespace
}  // namespace npu_ir::contraction_records

// protoc as oracle: it parses the mirror's bytes, raw for every kind and for random programs,
// and against test-only schemas of a few members and of part of the pass program.
namespace npu_ir::protoc_oracle {
namespace {

namespace fs = std::filesystem;
namespace pb = npu_utils::proto;
namespace mirror = proxy::operator_;

// Runs protoc with the bytes on its standard input; its exit status and output.
std::pair<int, std::string> protoc(const std::string& args, const pb::Bytes& bytes) {
  fs::path in = fs::temp_directory_path() / ("mirror_oracle_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::string cmd = "protoc " + args + " < " + in.string() + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  fs::remove(in);
  return {rc, out};
}

bool have_protoc() { return std::system("protoc --version > /dev/null 2>&1") == 0; }

TEST(ProtocOracle, EveryKindDecodesRaw) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  mirror::OperatorGroup group;
  for (std::size_t k = 0; k < kOperatorKindCount; ++k) {
    group.operators.push_back(mirror::to_mirror(Operator("k" + std::to_string(k), OperatorOption::default_of(static_cast<OperatorKind>(k)))));
  }
  auto [rc, out] = protoc("--decode_raw", pb::encode_to_vec(group));
  EXPECT_EQ(rc, 0) << out;
}

TEST(ProtocOracle, SchemaDecodesMembers) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  const fs::path dir = fs::path(NPU_SOURCE_DIR) / "npu-ir/mirror/tests/data";
  SubGraph body;
  body.operators.operators.push_back(Operator("in", op::Equal{TensorIndex(1), TensorIndex(2), TensorIndex(4294967295)}));
  std::vector<Operator> ops{
      Operator("s", op::Softmax{TensorIndex(3), TensorIndex(4), 1.0f, 1}),
      Operator("g", op::Gemm{TensorIndex(0), TensorIndex(1), TensorIndex(2), TensorIndex(3), 1.5f, 0.0f, false, true}),
      Operator("p", op::Pad{TensorIndex(1), TensorIndex(2), {{1, 2}, {0, 0}}, PadValue(PadValue::Min)}),
      Operator("t", op::LowLevelTranspose{TensorIndex(0), TensorIndex(1), BroadcastType::custom(TensorIndex(7)),
                                          {{Axis::from_number(2), {1, 3}}}, {}, {Axis::from_number(1)}}),
      Operator("sg", op::SubGraph{{TensorIndex(1)}, {TensorIndex(2)}, body}),
      Operator("a", op::Aten{{TensorIndex(5)}, TensorIndex(6), {}}),
  };
  auto [rc, out] = protoc("-I" + dir.string() + " --decode=npu_ir.operator.OperatorGroup operator_subset.proto",
                          mirror::operator_group_to_bytes(ops));
  ASSERT_EQ(rc, 0) << out;
  for (const char* expected : {"beta: 1", "axis: 1", "alpha: 1.5", "trans_b: true", "first: 1", "second: 2",
                               "snoop_bitmap: 7", "output: 4294967295", "inputs: 5", "name: \"sg\""}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

TEST(ProtocOracle, RandomProgramsDecodeRaw) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  mirror_testing::VantorinRandom rnd;
  mirror::OperatorGroup group;
  for (int i = 0; i < 40; ++i) {
    group.operators.push_back(mirror::to_mirror(Operator("p", op::LowLevelPassOps{{}, TensorIndex(1), {}, rnd.pass_ops()})));
    group.operators.push_back(mirror::to_mirror(Operator("c", op::OstrelCommand{{}, {}, TensorIndex(2), rnd.command()})));
    op::VantorinCommand v;
    v.inner = rnd.vantorin_command();
    group.operators.push_back(mirror::to_mirror(Operator("v", std::move(v))));
    group.operators.push_back(mirror::to_mirror(Operator("u", op::LowLevelTuOps{{}, TensorIndex(3), {rnd.tensor_unit()}})));
  }
  auto [rc, out] = protoc("--decode_raw", pb::encode_to_vec(group));
  EXPECT_EQ(rc, 0) << out;
}

TEST(ProtocOracle, SchemaDecodesAPassProgram) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  const fs::path dir = fs::path(NPU_SOURCE_DIR) / "npu-ir/mirror/tests/data";
  PassOps ops;
  ops.branches = {{7, {pass_ops::InputCmp::Kind::GreaterOrEqual, pass_ops::PoValue::from_f32(1.5f)}}};
  ops.input_types = {pass_ops::PoType::Float32, pass_ops::PoType::Int32};
  ops.input_alloc_types = {pass_ops::RhsAllocType::custom(4096)};
  ops.const_vectors = {{pass_ops::PoValue::from_i32(-3)}};
  auto [rc, out] = protoc("-I" + dir.string() + " --decode=npu_ir.pass_ops.PassOps pass_ops_subset.proto",
                          pb::encode_to_vec(proxy::pass_ops::to_mirror(ops)));
  ASSERT_EQ(rc, 0) << out;
  for (const char* expected : {"id: 7", "greater_or_equal", "v: 1.5", "input_types: 1", "input_types: 0", "base: 4096",
                               "v: -3"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

}  // namespace
}  // namespace npu_ir::protoc_oracle
