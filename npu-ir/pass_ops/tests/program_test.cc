// Pass-program records: operand texts and equality, branch assignment, table cells, display.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "npu_config/config.h"
#include "npu_ir/pass_ops/operand_users.h"
#include "npu_ir/pass_ops/program.h"
#include "npu_utils/compact.h"
#include "npu_utils/error.h"
#include "npu_utils/graphviz.h"
#include "npu_utils/testing.h"
#include "npu_utils/text.h"

namespace npu_ir::pass_ops {
namespace {

using npu_utils::testing::error_of;

// Whole strings are compared, so the separators and the trailing spaces are part of the expected
// format. A change in any nested text, such as the base or the tile, shows up here through the
// operand that contains it.
TEST(PassProgram, OperandTexts) {
  using npu_utils::display_string;
  // An input built without an allocation type takes Auto as its base, and the text says so instead
  // of leaving it out.
  EXPECT_EQ(display_string(RhsId::input(3)), "InputId 3 base Auto");
  EXPECT_EQ(display_string(RhsId::input(0, RhsAllocType::custom(4096))), "InputId 0 base Custom { base: 4096 }");
  EXPECT_EQ(display_string(RhsId::pass(2)), "PassId 2 Out");
  EXPECT_EQ(display_string(RhsId::vacc(2, 5)), "PassId 2 VAcc[R5]");
  EXPECT_EQ(display_string(RhsId::const_vector(1)), "ConstVectorId 1");
  EXPECT_EQ(display_string(RhsId::interleaved(0, 1, 8)), "Interleave(InputId 0, InputId 1, chunk_size=8)");
  EXPECT_EQ(display_string(RowId{0}), "R0");

  // The suffix carries the value's type, so integer and float constants stay distinguishable in
  // labels built from this text.
  EXPECT_EQ(display_string(RhsValue::constant(PoValue::from_i32(3))), "3i");
  EXPECT_EQ(display_string(RhsValue::constant(PoValue::from_f32(0.5f))), "0.5f");
  EXPECT_EQ(display_string(RhsValue::cached()), "Cached");
  // A tile prints its repetition count first, though the chunk size comes first in the
  // initializer: Tile{8, 4, 16} becomes "4x, 8, stride=16". A space precedes the first tile and a
  // comma each further one.
  EXPECT_EQ(display_string(RhsValue::load(RhsId::input(0), Tile{8, 4, 16}, {Tile{32, 2, 64}})),
            "InputId 0 base Auto tile(4x, 8, stride=16), tile(2x, 32, stride=64)");
  // Tiles of fewer than two repetitions print nothing, but their separators stay.
  EXPECT_EQ(display_string(RhsValue::load(RhsId::input(0), Tile{8, 1, 16}, {Tile{32, 2, 64}})),
            "InputId 0 base Auto , tile(2x, 32, stride=64)");
  // The middle tile has one repetition, so only its comma remains, and two commas stand in a row
  // before the last tile.
  EXPECT_EQ(display_string(RhsValue::load(RhsId::input(0), Tile{4, 3, 16}, {Tile{2, 1, 8}, Tile{1, 2, 64}})),
            "InputId 0 base Auto tile(3x, 4, stride=16), , tile(2x, 1, stride=64)");
  // Even a lone silent tile leaves the space that follows the operand, so this text ends in a
  // blank.
  EXPECT_EQ(display_string(RhsValue::load(RhsId::input(0), Tile{4, 1, 1})), "InputId 0 base Auto ");
}

// The encoding is three 8-byte integers with the low byte first, 24 bytes in total. The fields
// therefore start at offsets 0, 8 and 16, and reordering the members of Tile would change the
// bytes.
TEST(PassProgram, TileCompactFormIsItsThreeFieldsInOrder) {
  const auto bytes = npu_utils::compact::to_bytes(Tile{4, 3, 16});
  // A fatal check, because the indexing below would run past the end of a shorter buffer.
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[8], 3);
  EXPECT_EQ(bytes[16], 16);
  EXPECT_EQ(npu_utils::debug_string(Tile{4, 3, 16}), "Tile { chunk_size: 4, tiles: 3, stride: 16 }");
}

TEST(PassProgram, OperandEquality) {
  // The two NaNs differ in sign and payload. Plain float comparison would call them unequal, and
  // so would a comparison of bits, yet as constants they must match.
  const auto nan1 = PoValue::from_f32(std::bit_cast<float>(0x7FC00001u));
  const auto nan2 = PoValue::from_f32(std::bit_cast<float>(0xFFC00000u));
  EXPECT_EQ(RhsValue::constant(nan1), RhsValue::constant(nan2));
  // The two zeros have different bits but count as equal. The next check is the reverse case:
  // integer 0 and float 0.0 share the same bits, yet the type keeps them apart.
  EXPECT_EQ(RhsValue::constant(PoValue::from_f32(0.0f)), RhsValue::constant(PoValue::from_f32(-0.0f)));
  EXPECT_NE(RhsValue::constant(PoValue::from_i32(0)), RhsValue::constant(PoValue::from_f32(0.0f)));
  // These loads have the same source and different tiles and still compare equal, so equality of
  // operands does not prove that their tiles are identical. The source does count, as the next
  // check shows.
  EXPECT_EQ(RhsValue::load(RhsId::input(0), Tile{4, 2, 1}), RhsValue::load(RhsId::input(0), Tile{8, 1, 1}));
  EXPECT_NE(RhsValue::load(RhsId::pass(1), Tile{4, 2, 1}), RhsValue::load(RhsId::pass(2), Tile{4, 2, 1}));
  // The branch set stored inside a cached operand takes no part in equality; one with a group set
  // equals one without.
  RhsValue cached_with_branch = RhsValue::cached();
  std::get<RhsValue::Cached>(cached_with_branch.inner).branch = ValidBranchIds{ValidBranchIds::ValidGroup{1}};
  EXPECT_EQ(RhsValue::cached(), cached_with_branch);
  EXPECT_NE(RhsValue::cached(), RhsValue::constant(PoValue::from_i32(0)));
}

TEST(PassProgram, BranchOfTakesTheFirstAcceptingDeclaration) {
  const auto ctx = ArithContext::from_config(npu_config::vantorin());
  PassOps ops;
  // Order matters: -1 satisfies both declarations and gets 3 from the first, while 2 fails "<= 0"
  // and falls through to the catch-all, 5. The result is the declared id, not the position in the
  // list.
  ops.branches = {{3, InputCmp{InputCmp::Kind::LessOrEqual, PoValue::from_i32(0)}},
                  {5, InputCmp{InputCmp::Kind::True, {}}}};
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_i32(-1)), BranchId{3});
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_i32(2)), BranchId{5});
  // A float NaN gets 0 without any test (the integer boundary would refuse a float).
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_f32(NAN)), BranchId{0});
  // With the catch-all gone, a value that no declaration accepts yields no branch at all, not a
  // default id.
  ops.branches.pop_back();
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_i32(2)), std::nullopt);
  // The NaN shortcut to 0 needs at least one declaration; an empty list gives no branch even for
  // NaN.
  ops.branches.clear();
  EXPECT_EQ(ops.branch_of(ctx, PoValue::from_f32(NAN)), std::nullopt);
}

TEST(PassProgram, TableCells) {
  using Cells = std::vector<std::vector<std::string>>;
  // The second argument is the number of branch ids. An operation without branches of its own is
  // marked valid for each of them, so 3 gives "XXX" and 0 gives an empty cell.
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
  // Id 7 lies outside the four ids asked for below, so it leaves no mark: 0 and 2 give "X_X_".
  ids.valid_ids = {0, 2, 7};
  Branch group;
  group.valid_branch_ids.inner = ValidBranchIds::ValidGroup{3};
  Branch bitmap;
  bitmap.valid_branch_ids.inner = ValidBranchIds::ValidBitmap{5};
  const pass_op::Filter filter{4, false};
  EXPECT_EQ(table_cells(filter, 4, {ids}), (Cells{{"Filter(compaction=4,reduce=false)", "X_X_"}}));
  // Group and bitmap sets are named in the cell, not expanded into marks, whatever the number of
  // branch ids.
  EXPECT_EQ(table_cells(filter, 4, {group})[0][1], "Group3");
  EXPECT_EQ(table_cells(filter, 4, {bitmap})[0][1], "Bitmap 0b101");
  // A filter takes its valid set from its first branch, so an empty branch list is an error. Only
  // the mention of "Filter" in the message is fixed here.
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "Filter", error_of([&] { table_cells(filter, 4, {}); }));

  // Arithmetic nodes: one row per branch, operands named by position.
  Branch add = ids;
  // Position 0 stands for the incoming value, shown as $0, and position 1 for the branch operand.
  // Positions {1, 0} therefore print the constant first.
  add.operand = RhsValue::constant(PoValue::from_i32(3));
  bitmap.operand = RhsValue::constant(PoValue::from_i32(3));
  // The mask 31 appears in hexadecimal below, whereas 5 appeared in binary above.
  bitmap.valid_branch_ids.inner = ValidBranchIds::ValidBitmap{31};
  EXPECT_EQ(table_cells(pass_op::Binary{BinOp::AddFxp, {1, 0}, false}, 4, {add, bitmap}),
            (Cells{{"AddFxp(3i, $0)", "X_X_"}, {"AddFxp(3i, $0)", "Bitmap 0x1f"}}));

  // The node row puts the ALU name in front.
  const PassNode node{26, pass_op::FxpToFp{8}, {}};
  EXPECT_EQ(table_row(node, 1), (Cells{{"FxpToFp", "FxpToFp(int_width=8)", "X"}}));
  // An id beyond the ALU list is printed, not refused; only the first row names the ALU.
  EXPECT_EQ(table_row(PassNode{31, pass_op::WriteVrf{}, {}}, 1), (Cells{{"unknown alu(31)", "WriteVrf()", "X"}}));
  // A node without an ALU keeps an empty first cell, so its row has as many columns as the others.
  EXPECT_EQ(table_row(PassNode{std::nullopt, pass_op::WriteVrf{}, {}}, 1), (Cells{{"", "WriteVrf()", "X"}}));
  // The ALU name comes from the node's id and not from its operation: id 10 prints FpFma in front
  // of an AddFxp label.
  EXPECT_EQ(table_row(PassNode{10, pass_op::Binary{BinOp::AddFxp, {1, 0}, false}, {add, add, add}}, 4),
            (Cells{{"FpFma", "AddFxp(3i, $0)", "X_X_"}, {"", "AddFxp(3i, $0)", "X_X_"}, {"", "AddFxp(3i, $0)", "X_X_"}}));
}

TEST(PassProgram, DebugAndDisplayForms) {
  // The wrapping variants print just the alternative they hold, without the name of the wrapper.
  // PassId, in contrast, keeps its own name around the number.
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
  // The plain text leaves out the passes, although one is present. The empty shape list still
  // takes up its own blank line.
  EXPECT_EQ(text, "branches: 0: true\ninput_types: Float32, Int32\ninput_shapes:\n\noutput_initial_zero: false\n");
  const std::string alt = npu_utils::display_string(ops, npu_utils::FormatSpec{}.alt());
  // The alternate form appends the table directly after the plain text, with no newline at its
  // end. The pass row has fewer filled cells than a node row and is padded to the same width.
  EXPECT_TRUE(alt.ends_with("false\n| Pass 0 |  |  |\n| WriteVrf | WriteVrf() | XX |")) << alt;
  const auto table = ops.table();
  // One row for the pass and one for its single node. The check is fatal because the rows are
  // indexed next.
  ASSERT_EQ(table.rows.size(), 2u);
  // The raw cell keeps the ": " ending that the rendered table above does not show.
  EXPECT_EQ(table.rows[0][0].text, "Pass 0: ");
  EXPECT_EQ(table.rows[1][1].text, "WriteVrf()");
  // The plain debug form is the plain display text.
  EXPECT_EQ(npu_utils::debug_string(ops), text);
}

TEST(PassProgram, ProgramAlternateForms) {
  PassOps p;
  // A default-constructed InputCmp accepts everything and prints as "true".
  p.branches = {BranchDecl{0, InputCmp{}}, BranchDecl{1, InputCmp{InputCmp::Kind::NotEqual, PoValue::from_i32(0)}}};
  p.input_types = {PoType::Int32, PoType::Float32};
  p.const_vectors = {{PoValue::from_i32(1)}};
  // Without passes the alternate form ends with an empty table.
  const auto alt = npu_utils::FormatSpec{}.alt();
  EXPECT_EQ(npu_utils::display_string(p, alt),
            "branches: 0: true\n1: != 0i\ninput_types: Int32, Float32\ninput_shapes:\n\noutput_initial_zero: false\n");

  Pass pass;
  // The custom input of a pass fills the second cell of the pass row, which is otherwise empty.
  pass.custom_input = RhsId::pass(0);
  pass.num_branch_ids = 2;
  pass.nodes = {PassNode{std::nullopt, pass_op::WriteVrf{}, {}}};
  p.passes = {pass};
  p.branches.clear();
  EXPECT_EQ(npu_utils::display_string(p, alt),
            "branches: \ninput_types: Int32, Float32\ninput_shapes:\n\noutput_initial_zero: false\n"
            "| Pass 0 | PassId 0 Out |  |\n|  | WriteVrf() | XX |");
  const std::string debug = npu_utils::debug_string(p, alt);
  // The alternate debug form is a field-by-field dump, unlike the plain debug form, which equals
  // the display text. The 28 characters compared cover exactly the first two lines.
  EXPECT_EQ(debug.substr(0, 28), "PassOps {\n    branches: [],\n");
  // The program does hold a constant vector, set above, so its absence shows that the dump omits
  // the field even when it is filled.
  EXPECT_EQ(debug.find("const_vectors"), std::string::npos);
}

TEST(PassProgram, ResolvedValidBranchIdsPreferTheIdList) {
  Branch b;
  b.valid_branch_ids.inner = ValidBranchIds::ValidGroup{3};
  EXPECT_EQ(b.resolved_valid_branch_ids(), (ValidBranchIds{ValidBranchIds::ValidGroup{3}}));
  // The group set stays in place, but a non-empty id list overrides it and is returned as a
  // ValidBranch set. Clearing the list brings the other field back into effect.
  b.valid_ids = {1, 2};
  EXPECT_EQ(b.resolved_valid_branch_ids(), (ValidBranchIds{ValidBranchIds::ValidBranch{{1, 2}}}));
  b.valid_ids.clear();
  b.valid_branch_ids.inner = ValidBranchIds::ValidBitmap{0x81};
  EXPECT_EQ(b.resolved_valid_branch_ids(), (ValidBranchIds{ValidBranchIds::ValidBitmap{0x81}}));
}

TEST(PassProgram, OperandUsersListEachPassOnce) {
  auto loading = [](RhsId id) {
    Branch b;
    b.operand = RhsValue::load(std::move(id), Tile{1, 1, 1});
    return b;
  };
  Branch constant;
  constant.operand = RhsValue::constant(PoValue::from_i32(1));
  // Two branches of this node load the same input, and pass 0 holds the node twice. These four
  // loads must collapse into a single user entry, while the constant and the branch without an
  // operand add none.
  const PassNode twice{std::nullopt, pass_op::Binary{BinOp::AddFxp, {0, 1}, false},
                       {loading(RhsId::input(1)), loading(RhsId::input(1)), constant, Branch{}}};
  PassOps ops;
  // Users are recorded by pass index, so the positions 0, 1 and 2 are the numbers expected in the
  // sets below.
  ops.passes.resize(3);
  ops.passes[0].nodes = {twice, twice};
  ops.passes[1].custom_input = RhsId::pass(0);
  ops.passes[2].nodes = {PassNode{std::nullopt, pass_op::Binary{BinOp::AddFxp, {0, 1}, false},
                                  {loading(RhsId::input(1)), loading(RhsId::vacc(0, 2))}}};
  ops.passes[2].custom_input = RhsId::pass(0);
  const OperandUsers loaded = loaded_operand_users(ops);
  // Two keys: input 1 and the accumulator row. The custom input of passes 1 and 2 is not counted
  // as a load; it is collected separately by custom_input_users.
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.at(RhsId::input(1)), (std::unordered_set<std::uint64_t, npu_utils::FxHashU64>{0, 2}));
  EXPECT_EQ(loaded.at(RhsId::vacc(0, 2)), (std::unordered_set<std::uint64_t, npu_utils::FxHashU64>{2}));
  const OperandUsers custom = custom_input_users(ops);
  EXPECT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom.at(RhsId::pass(0)), (std::unordered_set<std::uint64_t, npu_utils::FxHashU64>{1, 2}));
  EXPECT_TRUE(loaded_operand_users(PassOps{}).empty());
  EXPECT_TRUE(custom_input_users(PassOps{}).empty());
  // Inputs that differ only in their base are different keys with different hashes.
  const RhsId automatic = RhsId::input(1), custom_base = RhsId::input(1, RhsAllocType::custom(0));
  // Unequal keys may legally share a hash, so this asks for more than equality does: the base must
  // be mixed into the hash.
  EXPECT_NE(RhsIdHash{}(automatic), RhsIdHash{}(custom_base));
  EXPECT_EQ(loaded.count(custom_base), 0u);
}

TEST(PassProgram, BranchDeclarationTexts) {
  using K = InputCmp::Kind;
  const struct {
    BranchDecl decl;
    const char* text;
  } rows[] = {
      {{3, InputCmp{K::LessOrEqual, PoValue::from_i32(7)}}, "3: <= 7i"},
      {{0, InputCmp{K::True, {}}}, "0: true"},
      {{1, InputCmp{K::GreaterOrEqualUnsigned, PoValue::from_f32(1.5f)}}, "1: >= abs(1.5f)"},
      {{2, InputCmp{K::NotEqual, PoValue::from_f32(-0.0f)}}, "2: != -0f"},
      {{4, InputCmp{K::LessOrEqualUnsigned, PoValue::from_i32(-2)}}, "4: <= abs(-2i)"},
  };
  // The unsigned comparisons wrap the operand in abs() but leave its value as stored, so -2 keeps
  // its sign. Negative zero also prints its sign, although it equals zero as an operand.
  for (const auto& row : rows) EXPECT_EQ(npu_utils::display_string(row.decl), row.text);
  // One declaration: no separator, in either form.
  PassOps ops;
  ops.branches = {rows[0].decl};
  EXPECT_EQ(npu_utils::display_string(ops), "branches: 3: <= 7i\ninput_types: \ninput_shapes:\n\noutput_initial_zero: false\n");
}

TEST(PassProgram, IndexMarkString) {
  const struct {
    std::uint64_t start, end;
    std::vector<std::uint64_t> positions;
    const char* marks;
  } rows[] = {
      {0, 5, {1, 3}, "_X_X_"},
      {0, 5, {3, 1, 3, 9}, "_X_X_"},
      {2, 6, {0, 2, 5, 6}, "X__X"},
      {4, 4, {4}, ""},
      {5, 2, {3}, ""},
  };
  // The range is half-open with one character per index. For 2 to 6, positions 0 and 6 fall
  // outside while 2 and 5 mark the ends: "X__X". Order and duplicates have no effect, and a start
  // beyond the end gives an empty string instead of a wrapped unsigned length.
  for (const auto& row : rows) EXPECT_EQ(index_mark_string(row.start, row.end, row.positions), row.marks);
}

TEST(PassProgram, TernaryBranchLabels) {
  using Cells = std::vector<std::vector<std::string>>;
  Branch b;
  b.valid_ids = {0};
  b.operand = RhsValue::load(RhsId::input(1), Tile{1, 1, 1});
  b.operand2 = PoValue::from_f32(1.5f);
  // Taken from the operand itself, so the expected labels follow its format, including the
  // trailing blank left by the single-repetition tile.
  const std::string r = npu_utils::display_string(*b.operand);
  const struct {
    std::vector<std::uint64_t> position;
    std::string text;
  } rows[] = {
      {{0, 1, 2}, "FmaF($0, " + r + ", 1.5f)"},
      {{1, 2, 0}, "FmaF(" + r + ", 1.5f, $0)"},
      {{0, 0, 2, 7}, "FmaF($0, $0, 1.5f)"},
  };
  // Positions 0, 1 and 2 select $0, the operand and the second operand. An entry may repeat, and
  // those after the third are ignored, so the 7 in the last row does no harm.
  for (const auto& row : rows) {
    EXPECT_EQ(table_cells(pass_op::Ternary{TernOp::FmaF, row.position}, 1, {b}), (Cells{{row.text, "X"}}));
  }
  // Fewer than three positions are refused, as is an index above 2 among the first three. The
  // message quotes the whole list.
  EXPECT_EQ(error_of([&] { table_cells(pass_op::Ternary{TernOp::FmaF, {0, 1}}, 1, {b}); }), "invalid position [0, 1]");
  EXPECT_EQ(error_of([&] { table_cells(pass_op::Ternary{TernOp::FmaF, {0, 3, 2}}, 1, {b}); }), "invalid position [0, 3, 2]");
  Branch integer = b;
  // The positions are valid here; the error comes from the type of the second operand, which FmaF
  // requires to be a float.
  integer.operand2 = PoValue::from_i32(2);
  EXPECT_EQ(error_of([&] { table_cells(pass_op::Ternary{TernOp::FmaF, {0, 1, 2}}, 1, {integer}); }), "not f32");
  // A position naming a missing operand is refused, not shifted onto the next one.
  Branch no_operand = b;
  no_operand.operand.reset();
  EXPECT_EQ(error_of([&] { table_cells(pass_op::Ternary{TernOp::FmaF, {0, 1, 2}}, 1, {no_operand}); }),
            "invalid position [0, 1, 2]");
}

}  // namespace
}  // namespace npu_ir::pass_ops
