// Pass-program records: operand texts and equality, branch assignment, table cells, display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "npu_config/config.h"
#include "npu_ir/pass_ops/program.h"
#include "npu_utils/compact.h"
#include "npu_utils/error.h"
#include "npu_utils/graphviz.h"
#include "npu_utils/testing.h"
#include "npu_utils/text.h"

namespace npu_ir::pass_ops {
namespace {

using ::testing::ElementsAre;
using npu_utils::testing::error_of;

TEST(PassProgram, OperandTexts) {
  using npu_utils::display_string;
  EXPECT_EQ(display_string(RhsId::input(3)), "InputId 3 base Auto");
  EXPECT_EQ(display_string(RhsId::input(0, RhsAllocType::custom(4096))), "InputId 0 base Custom { base: 4096 }");
  EXPECT_EQ(display_string(RhsId::pass(2)), "PassId 2 Out");
  EXPECT_EQ(display_string(RhsId::vacc(2, 5)), "PassId 2 VAcc[R5]");
  EXPECT_EQ(display_string(RhsId::const_vector(1)), "ConstVectorId 1");
  EXPECT_EQ(display_string(RhsId::interleaved(0, 1, 8)), "Interleave(InputId 0, InputId 1, chunk_size=8)");
  EXPECT_EQ(display_string(RowId{0}), "R0");

  EXPECT_EQ(display_string(RhsValue::constant(PoValue::from_i32(3))), "3i");
  EXPECT_EQ(display_string(RhsValue::constant(PoValue::from_f32(0.5f))), "0.5f");
  EXPECT_EQ(display_string(RhsValue::cached()), "Cached");
  EXPECT_EQ(display_string(RhsValue::load(RhsId::input(0), Tile{8, 4, 16}, {Tile{32, 2, 64}})),
            "InputId 0 base Auto tile(4x, 8, stride=16), tile(2x, 32, stride=64)");
  // Tiles of fewer than two repetitions print nothing, but their separators stay.
  EXPECT_EQ(display_string(RhsValue::load(RhsId::input(0), Tile{8, 1, 16}, {Tile{32, 2, 64}})),
            "InputId 0 base Auto , tile(2x, 32, stride=64)");
  EXPECT_EQ(display_string(RhsValue::load(RhsId::input(0), Tile{4, 3, 16}, {Tile{2, 1, 8}, Tile{1, 2, 64}})),
            "InputId 0 base Auto tile(3x, 4, stride=16), , tile(2x, 1, stride=64)");
  EXPECT_EQ(display_string(RhsValue::load(RhsId::input(0), Tile{4, 1, 1})), "InputId 0 base Auto ");
}

TEST(PassProgram, TileCompactFormIsItsThreeFieldsInOrder) {
  const auto bytes = npu_utils::compact::to_bytes(Tile{4, 3, 16});
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[8], 3);
  EXPECT_EQ(bytes[16], 16);
  EXPECT_EQ(npu_utils::debug_string(Tile{4, 3, 16}), "Tile { chunk_size: 4, tiles: 3, stride: 16 }");
}

TEST(PassProgram, OperandEquality) {
  const auto nan1 = PoValue::from_f32(std::bit_cast<float>(0x7FC00001u));
  const auto nan2 = PoValue::from_f32(std::bit_cast<float>(0xFFC00000u));
  EXPECT_EQ(RhsValue::constant(nan1), RhsValue::constant(nan2));
  EXPECT_EQ(RhsValue::constant(PoValue::from_f32(0.0f)), RhsValue::constant(PoValue::from_f32(-0.0f)));
  EXPECT_NE(RhsValue::constant(PoValue::from_i32(0)), RhsValue::constant(PoValue::from_f32(0.0f)));
  EXPECT_EQ(RhsValue::load(RhsId::input(0), Tile{4, 2, 1}), RhsValue::load(RhsId::input(0), Tile{8, 1, 1}));
  EXPECT_NE(RhsValue::load(RhsId::pass(1), Tile{4, 2, 1}), RhsValue::load(RhsId::pass(2), Tile{4, 2, 1}));
  RhsValue cached_with_branch = RhsValue::cached();
  std::get<RhsValue::Cached>(cached_with_branch.inner).branch = ValidBranchIds{ValidBranchIds::ValidGroup{1}};
  EXPECT_EQ(RhsValue::cached(), cached_with_branch);
  EXPECT_NE(RhsValue::cached(), RhsValue::constant(PoValue::from_i32(0)));
}

TEST(PassProgram, BranchOfTakesTheFirstAcceptingDeclaration) {
  const auto ctx = ArithContext::from_config(npu_config::vantorin());
  PassOps ops;
  ops.branches = {{3, InputCmp{InputCmp::Kind::LessOrEqual, PoValue::from_i32(0)}},
                  {5, InputCmp{InputCmp::Kind::True, {}}}};
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_i32(-1)), BranchId{3});
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_i32(2)), BranchId{5});
  // A float NaN gets 0 without any test (the integer boundary would refuse a float).
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_f32(NAN)), BranchId{0});
  ops.branches.pop_back();
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_i32(2)), std::nullopt);
  ops.branches.clear();
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_f32(NAN)), std::nullopt);
}

TEST(PassProgram, TableCells) {
  using Cells = std::vector<std::vector<std::string>>;
  EXPECT_EQ(table_cells(pass_op::WriteVrf{}, 3, {}), (Cells{{"WriteVrf()", "XXX"}}));
  EXPECT_EQ(table_cells(pass_op::WriteVrf{}, 0, {}), (Cells{{"WriteVrf()", ""}}));
  EXPECT_EQ(table_cells(pass_op::Concat{SplitConcatMode::Buffering}, 1, {}), (Cells{{"Concat(Buffering)", "X"}}));
  EXPECT_EQ(table_cells(pass_op::WriteCache{RhsAllocType::custom(4096)}, 1, {}),
            (Cells{{"WriteCache(Custom { base: 4096 })", "X"}}));
  EXPECT_EQ(table_cells(pass_op::LocalReduce{{LocalReduceOp::LocalReduceMaxF}, 8, 2, true, StoreMode::Blocking}, 2, {}),
            (Cells{{"[LocalReduceMaxF](reduction=8/2,store=true,store_mode=Blocking)", "XX"}}));
  EXPECT_EQ(table_cells(pass_op::GlobalReduce{GlobalReduceOp::GlobalReduceAddF, 4, false}, 2, {}),
            (Cells{{"GlobalReduceAddF(reduction_ratio=4,broadcast=false)", "XX"}}));

  // Filter shows the valid set of its first branch.
  Branch ids;
  ids.valid_ids = {0, 2, 7};
  Branch group;
  group.valid_branch_ids.inner = ValidBranchIds::ValidGroup{3};
  Branch bitmap;
  bitmap.valid_branch_ids.inner = ValidBranchIds::ValidBitmap{5};
  const pass_op::Filter filter{4, false};
  EXPECT_EQ(table_cells(filter, 4, {ids}), (Cells{{"Filter(compaction=4,reduce=false)", "X_X_"}}));
  EXPECT_EQ(table_cells(filter, 4, {group})[0][1], "Group3");
  EXPECT_EQ(table_cells(filter, 4, {bitmap})[0][1], "Bitmap 0b101");
  EXPECT_THAT(error_of([&] { table_cells(filter, 4, {}); }), ::testing::HasSubstr("Filter"));

  // Arithmetic nodes: one row per branch, operands named by position.
  Branch add = ids;
  add.operand = RhsValue::constant(PoValue::from_i32(3));
  bitmap.operand = RhsValue::constant(PoValue::from_i32(3));
  bitmap.valid_branch_ids.inner = ValidBranchIds::ValidBitmap{31};
  EXPECT_EQ(table_cells(pass_op::Binary{BinOp::AddFxp, {1, 0}, false}, 4, {add, bitmap}),
            (Cells{{"AddFxp(3i, $0)", "X_X_"}, {"AddFxp(3i, $0)", "Bitmap 0x1f"}}));

  // The node row puts the ALU name in front.
  const PassNode node{26, pass_op::FxpToFp{8}, {}};
  EXPECT_EQ(table_row(node, 1), (Cells{{"FxpToFp", "FxpToFp(int_width=8)", "X"}}));
  EXPECT_EQ(error_of([] { table_row(PassNode{31, pass_op::WriteVrf{}, {}}, 1); }), "unknown alu(31)");
}

TEST(PassProgram, DebugAndDisplayForms) {
  EXPECT_EQ(npu_utils::debug_string(PassEnd{pass_end::Vrf{}}), "Vrf");
  EXPECT_EQ(npu_utils::debug_string(PassEnd{pass_end::VAcc{2}}), "VAcc { num_rows: 2 }");
  EXPECT_EQ(npu_utils::debug_string(PassOp{pass_op::Split{SplitConcatMode::Bypass}}), "Split { mode: Bypass }");
  EXPECT_EQ(npu_utils::debug_string(PassId{4}), "PassId(4)");
  EXPECT_EQ(npu_utils::debug_string(BranchByPosition{branch_by_position::WithCount{2}}), "WithCount { group_size: 2 }");

  PassOps ops;
  ops.branches = {{0, InputCmp{InputCmp::Kind::True, {}}}};
  ops.input_types = {PoType::Float32, PoType::Int32};
  Pass pass;
  pass.num_branch_ids = 2;
  pass.nodes = {PassNode{29, pass_op::WriteVrf{}, {}}};
  ops.passes = {pass};
  const std::string text = npu_utils::display_string(ops);
  EXPECT_EQ(text, "branches: 0: true\ninput_types: Float32, Int32\ninput_shapes:\n\noutput_initial_zero: false\n");
  const std::string alt = npu_utils::display_string(ops, npu_utils::FormatSpec{}.alt());
  EXPECT_THAT(alt, ::testing::EndsWith("false\n| Pass 0 |  |  |\n| WriteVrf | WriteVrf() | XX |"));
  const auto table = ops.table();
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0][0].text, "Pass 0: ");
  EXPECT_EQ(table.rows[1][1].text, "WriteVrf()");
  // The plain debug form is the plain display text.
  EXPECT_EQ(npu_utils::debug_string(ops), text);
}

TEST(PassProgram, ProgramAlternateForms) {
  PassOps p;
  p.branches = {BranchDecl{0, InputCmp{}}, BranchDecl{1, InputCmp{InputCmp::Kind::NotEqual, PoValue::from_i32(0)}}};
  p.input_types = {PoType::Int32, PoType::Float32};
  p.const_vectors = {{PoValue::from_i32(1)}};
  // Without passes the alternate form ends with an empty table.
  const auto alt = npu_utils::FormatSpec{}.alt();
  EXPECT_EQ(npu_utils::display_string(p, alt),
            "branches: 0: true\n1: != 0i\ninput_types: Int32, Float32\ninput_shapes:\n\noutput_initial_zero: false\n");

  Pass pass;
  pass.custom_input = RhsId::pass(0);
  pass.num_branch_ids = 2;
  pass.nodes = {PassNode{std::nullopt, pass_op::WriteVrf{}, {}}};
  p.passes = {pass};
  p.branches.clear();
  EXPECT_EQ(npu_utils::display_string(p, alt),
            "branches: \ninput_types: Int32, Float32\ninput_shapes:\n\noutput_initial_zero: false\n"
            "| Pass 0 | PassId 0 Out |  |\n|  | WriteVrf() | XX |");
  const std::string debug = npu_utils::debug_string(p, alt);
  EXPECT_EQ(debug.substr(0, 28), "PassOps {\n    branches: [],\n");
  EXPECT_EQ(debug.find("const_vectors"), std::string::npos);
}

}  // namespace
}  // namespace npu_ir::pass_ops
