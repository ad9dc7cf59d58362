// The vector pass program's mirror: the failure chains of both directions, the compact forms and
// randomised round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_utils/compact.h"
#include "npu_utils/testing.h"
#include "mirror_round_trip.h"
#include "pass_ops_mirror_testing.h"
#include "program_random.h"

namespace npu_ir {
namespace {

using namespace pass_ops_mirror_testing;

// Checks the error chains of both conversion directions, then the compact bytes and random round
// trips. The two table tests build a bad input per row, run the conversion inside `chain_of` and
// compare the texts from the outermost field inward; the reading table pins a head and mostly the
// innermost text, the writing table the whole chain. On reading, a chosen member adds two entries,
// its type path and its field, while the written chains hold field names without type paths. The
// remaining tests use exact bytes and generated programs instead of chains.
TEST(PassOpsMirror, ReadFailures) {
  const std::string p = "crate :: proxy :: pass_ops :: ";
  // 256 needs nine bits, and the row expects a range error rather than a truncated bitmap.
  m::PassOps bitmap = with_pass_op(std::nullopt);
  bitmap.passes[0].nodes[0].branches.emplace_back().valid_branch_ids.emplace().inner.emplace(
      std::in_place_index<2>, m::ValidBranchIds::ValidBitmapInner{256});
  // A `ValidBranchIds` present without a member is refused when it hangs directly on a branch.
  // Inside a cached operand the same empty object reads as an empty ValidBranch, so the two places
  // need separate handling.
  m::PassOps empty_ids = with_pass_op(std::nullopt);
  empty_ids.passes[0].nodes[0].branches.emplace_back().valid_branch_ids.emplace();
  // The gap sits one level down: an operand that is itself empty reads as the constant 0, but a
  // constant whose `PoValue` has no member fails at `v`.
  m::PassOps empty_value = with_pass_op(std::nullopt);
  empty_value.passes[0].nodes[0].branches.emplace_back().operand.emplace().inner.emplace(
      std::in_place_index<0>, m::RhsValue::ConstInner{m::PoValue{}});
  m::PassOps empty_fetch;
  empty_fetch.passes.emplace_back().branch_fetch_info.emplace();
  m::PassOps empty_cmp;
  empty_cmp.branches.emplace().decls.emplace_back().cmp.emplace();
  // Passing `m::PoValue{}` makes the boundary present and empty, which fails; an absent boundary
  // would read as the integer 0.
  m::PassOps empty_boundary;
  empty_boundary.branches.emplace().decls.emplace_back().cmp.emplace().inner.emplace(std::in_place_index<2>,
                                                                                         m::CmpInner{m::PoValue{}});
  m::PassOps empty_base = with_pass_op(std::nullopt);
  // The failing part is the allocation kind, not the id 3: it is present without a member. An
  // equally empty entry in `input_alloc_types` reads as Auto instead.
  m::RhsId input;
  input.inner.emplace(std::in_place_index<0>, m::RhsId::InputInner{3, m::RhsAllocType{}});
  m::RhsValue load;
  load.inner.emplace(std::in_place_index<2>, m::RhsValue::LoadInner{input, std::nullopt, {}});
  empty_base.passes[0].nodes[0].branches.emplace_back().operand = load;
  m::PassOps bad_type;
  bad_type.input_types = {2};
  // The shape is held as bytes within the message, so a bad one can be built freely and fails once
  // `from_mirror` decodes it.
  m::PassOps bad_shape = with_pass_op(std::nullopt);
  bad_shape.passes[0].branch_by_position.emplace().inner.emplace(std::in_place_index<2>,
                                                                  m::BranchByPosition::WithValidInner{{0xff}, {}});
  struct Row {
    std::string what;
    m::PassOps msg;
    std::vector<std::string> head;  // the chain's first entries
    std::string last;
  };
  const std::vector<Row> rows = {
      {"bitmap 256", bitmap,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `valid_branch_ids`", "failed to convert `" + p + "ValidBranchIds`", "failed to convert `bitmap`"},
       kIntError},
      {"branch ids without member", empty_ids, {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`", "failed to convert `valid_branch_ids`"},
       "empty object `" + p + "ValidBranchIds`"},
      {"constant without member", empty_value,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`", "failed to convert `operand`",
        "failed to convert `" + p + "RhsValue`", "failed to convert `v`"},
       "empty object `" + p + "PoValue`"},
      {"fetch info without member", empty_fetch, {"failed to convert `passes`", "failed to convert `branch_fetch_info`"},
       "empty object `" + p + "BranchFetchInfo`"},
      {"comparison without member", empty_cmp, {"failed to convert `branches`", "failed to convert `decls`", "failed to convert `cmp`"},
       "empty object `" + p + "InputCmp`"},
      {"boundary without member", empty_boundary,
       {"failed to convert `branches`", "failed to convert `decls`", "failed to convert `cmp`", "failed to convert `" + p + "InputCmp`",
        "failed to convert `boundary`"},
       "empty object `" + p + "PoValue`"},
      {"an input's allocation kind without member", empty_base,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`", "failed to convert `operand`",
        "failed to convert `" + p + "RhsValue`", "failed to convert `id`", "failed to convert `" + p + "RhsId`",
        "failed to convert `base`"},
       "empty object `" + p + "RhsAllocType`"},
      {"PoType 2", bad_type, {"failed to convert `input_types`"}, "invalid ident `" + p + "PoType`"},
      {"a shape that does not decode", bad_shape,
       {"failed to convert `passes`", "failed to convert `branch_by_position`", "failed to convert `" + p + "BranchByPosition`",
        "failed to convert `input_shape`"},
       ""},
  };
  for (const Row& r : rows) {
    const auto chain = chain_of([&] { m::from_mirror(r.msg); });
    // Keeps the iterator range on the next line inside the chain and ensures an entry beyond the
    // head. Entries between the head and the last one go unchecked, and an empty `last` leaves the
    // innermost text open too.
    ASSERT_GT(chain.size(), r.head.size()) << r.what;
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + static_cast<long>(r.head.size())), r.head) << r.what;
    if (!r.last.empty()) {
      EXPECT_EQ(chain.back(), r.last) << r.what;
    }
  }
}

TEST(PassOpsMirror, WriteFailures) {
  const std::vector<std::string> node_head = {"failed to convert `passes`", "failed to convert `nodes`"};
  auto node_of = [](pass_ops::PassOp op) { return pass_ops::PassNode{std::nullopt, std::move(op), {}}; };
  // Hangs the id on a branch as a load operand, next to a plain WriteVrf operation, so the id is
  // the one part the rows vary.
  auto operand_node = [](pass_ops::RhsId id) {
    pass_ops::Branch b;
    b.operand = pass_ops::RhsValue::load(std::move(id), {});
    return pass_ops::PassNode{std::nullopt, po::WriteVrf{}, {b}};
  };
  pass_ops::PassOps custom_input = one_node(node_of(po::WriteVrf{}));
  // Pass id 1 is far below the 32-bit limit, so the refusal comes from the field being set. The
  // default-built accumulator input below shows the same.
  custom_input.passes[0].custom_input = pass_ops::RhsId::pass(1);
  pass_ops::PassOps vacc_input = one_node(node_of(po::WriteVrf{}));
  vacc_input.passes[0].vacc_input_info = pass_ops::VAccInputInfo{};
  pass_ops::PassOps alu = one_node(node_of(po::WriteVrf{}));
  alu.passes[0].nodes[0].alu_id = 3;
  pass_ops::PassOps group = one_node(node_of(po::WriteVrf{}));
  // kBig is 2^32 = 4294967296, one past the largest 32-bit value. The program counts in 64 bits,
  // so writing must check the range; plain truncation would turn this group size into 0.
  group.passes[0].branch_by_position = pass_ops::branch_by_position::WithCount{kBig};
  pass_ops::PassOps decl;
  decl.branches.push_back({kBig, {}});
  pass_ops::PassOps valid_ids = one_node(node_of(po::WriteVrf{}));
  pass_ops::Branch big_ids;
  big_ids.valid_ids = {kBig};
  valid_ids.passes[0].nodes[0].branches.push_back(big_ids);

  struct Row {
    std::string what;
    pass_ops::PassOps ops;
    std::vector<std::string> chain;  // from the outside in; the last entry may be a text's start
  };
  // With both strides too large, the outer one is reported, which fixes the order of conversion.
  // In {1, kBig} the first position fits and the second fails, yet the chain names the list
  // without an index. The VAcc and ConstVector rows use small ids, so the kind of operand is
  // refused, not a number.
  const std::vector<Row> rows = {
      {"stride 2^32", one_node(node_of(po::Filter{kBig, false})),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `pass_op`",
        "failed to convert `compaction_stride`", kIntError}},
      {"both strides: the outer first", one_node(node_of(po::LocalReduce{{}, kBig, kBig, false, {}})),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `pass_op`",
        "failed to convert `reduction_outer_stride`", kIntError}},
      {"ratio 2^32", one_node(node_of(po::GlobalReduce{{}, kBig, false})),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `pass_op`",
        "failed to convert `reduction_ratio`", kIntError}},
      {"position 2^32", one_node(node_of(po::Ternary{{}, {1, kBig}})),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `pass_op`",
        "failed to convert `position`", kIntError}},
      {"group size 2^32", group,
       {"failed to convert `passes`", "failed to convert `branch_by_position`", "failed to convert `group_size`", kIntError}},
      {"declaration id 2^32", decl, {"failed to convert `branches`", "failed to convert `id`", kIntError}},
      {"branch id 2^32", valid_ids,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `valid_ids`", kIntError}},
      {"input id 2^32", one_node(operand_node(pass_ops::RhsId::input(kBig))),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `operand`", "failed to convert `id`", "failed to convert `inner`", kIntError}},
      {"VAcc operand", one_node(operand_node(pass_ops::RhsId::vacc(1, 2))),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `operand`", "failed to convert `id`", "VAcc operands have no protobuf form"}},
      {"ConstVector operand", one_node(operand_node(pass_ops::RhsId::const_vector(1))),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `operand`", "failed to convert `id`", "ConstVector operands have no protobuf form"}},
      {"a set ALU id", alu,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `alu_id`",
        "a pass node's ALU id has no protobuf form"}},
      {"a custom input", custom_input,
       {"failed to convert `passes`", "failed to convert `custom_input`", "a pass's custom input has no protobuf form"}},
      {"an accumulator input", vacc_input,
       {"failed to convert `passes`", "failed to convert `vacc_input_info`",
        "a pass's accumulator input has no protobuf form"}},
  };
  for (const Row& r : rows) EXPECT_EQ(chain_of([&] { m::to_mirror(r.ops); }), r.chain) << r.what;

  // The largest values that fit convert.
  constexpr uint64_t kMax = kBig - 1;
  // `chain_of` yields `<no error>` when nothing fails. 4294967295 passes and the stride row's
  // 4294967296 does not, which pins the limit from both sides.
  EXPECT_EQ(chain_of([&] { m::to_mirror(one_node(node_of(po::Filter{kMax, false}))); }).back(), "<no error>");
}

// The compact form of the comparisons and operation kinds: a four-byte index, then a boundary.
TEST(PassOpsMirror, CompactForms) {
  namespace compact = npu_utils::compact;
  using K = pass_ops::InputCmp::Kind;
  // Index 2 is GreaterOrEqual, index 1 the float kind, and 1.5f is 0x3fc00000; each takes four
  // bytes, low byte first, twelve in all.
  EXPECT_EQ(compact::to_bytes(pass_ops::InputCmp{K::GreaterOrEqual, pass_ops::PoValue::from_f32(1.5f)}),
            (Bytes{0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x00, 0xc0, 0x3f}));
  EXPECT_EQ(compact::to_bytes(pass_ops::InputCmp{}), (Bytes{0x05, 0, 0, 0}));
  EXPECT_EQ(compact::to_bytes(pass_ops::BinOp::MulF), (Bytes{0x10, 0, 0, 0}));
  EXPECT_EQ(compact::from_bytes<pass_ops::BinOp>(Bytes{25, 0, 0, 0}), pass_ops::BinOp::AbsMaxI);
  EXPECT_EQ(npu_utils::testing::error_of([] { compact::from_bytes<pass_ops::BinOp>(Bytes{26, 0, 0, 0}); }),
            "invalid value: integer `26`, expected variant index 0 <= i < 26");
  // No boundary follows the 6, and the error still concerns the index: it is checked before a
  // boundary is read.
  EXPECT_EQ(npu_utils::testing::error_of([] { compact::from_bytes<pass_ops::InputCmp>(Bytes{6, 0, 0, 0}); }),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
}

// Random programs through their messages and their compact form: sizes are the written lengths,
// the program reads back equal (compared by its compact bytes, which keep every field), and
// writes the same bytes again.
TEST(PassOpsMirror, RandomRoundTrip) {
  // One generator feeds the 300 rounds. A round trip needs a program that `to_mirror` accepts, so
  // the generated ones have to avoid what `WriteFailures` shows to be refused, such as an ALU id
  // of 3, a custom input or a VAcc operand.
  mirror_testing::ProgramRandom rnd;
  for (int round = 0; round < 300; ++round) {
    mirror_testing::expect_round_trip(
        rnd.pass_ops(), [](const pass_ops::PassOps& v) { return m::to_mirror(v); },
        [](m::PassOps msg) { return m::from_mirror(std::move(msg)); }, round);
  }
}

}  // namespace
}  // namespace npu_ir
