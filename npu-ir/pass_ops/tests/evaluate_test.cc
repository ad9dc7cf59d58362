// Pass-program evaluation on small hand-built programs, and the LowLevelPassOps host kernel.
#include <gtest/gtest.h>

#include <cstring>

#include "npu_config/config.h"
#include "npu_ir/pass_ops/evaluate.h"
#include "npu_utils/testing.h"

namespace npu_ir::pass_ops {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagSize;
using npu_ir_common::BufferShape;
using npu_ir_common::TaggedShape;

// The second generation: W = 8, H = 4, floats normalised.
ArithContext vantorin() { return ArithContext::from_config(npu_config::vantorin()); }

// The axes carry blank tags, so shapes built here are told apart by their sizes alone.
TaggedShape tagged(std::vector<std::uint64_t> sizes) {
  TaggedShape t;
  for (auto s : sizes) t.inner.emplace_back(AxisTag(), s);
  return t;
}

// The argument order is not that of `BufferShape`: the slice sizes come first and the
// partitioning, which few cases need, comes last. shape({2}, {4}, 4) is two slices with a tail of
// 4 aligned to 4.
BufferShape shape(std::vector<std::uint64_t> in_slice, std::vector<std::uint64_t> tail, std::uint64_t align = 0,
                  std::vector<std::uint64_t> partitioning = {}) {
  return BufferShape{tagged(std::move(partitioning)), tagged(std::move(in_slice)), tagged(std::move(tail)), align};
}

std::vector<PoValue> ints(std::vector<std::int32_t> v) {
  std::vector<PoValue> out;
  for (auto x : v) out.push_back(PoValue::from_i32(x));
  return out;
}
std::vector<PoValue> floats(std::vector<float> v) {
  std::vector<PoValue> out;
  for (auto x : v) out.push_back(PoValue::from_f32(x));
  return out;
}
std::vector<std::int32_t> as_ints(const std::vector<PoValue>& v) {
  std::vector<std::int32_t> out;
  for (const auto& x : v) out.push_back(x.to_i32());
  return out;
}
std::vector<float> as_floats(const std::vector<PoValue>& v) {
  std::vector<float> out;
  for (const auto& x : v) out.push_back(x.to_f32());
  return out;
}

BranchDecl decl(BranchId id, InputCmp::Kind kind, PoValue boundary = {}) { return {id, InputCmp{kind, boundary}}; }
// Kind True accepts any value, so the default boundary plays no part.
BranchDecl accept_all(BranchId id = 0) { return decl(id, InputCmp::Kind::True); }

// With an empty id list the branch matches nothing by id; callers that select by group or bitmap
// pass {} and then set `valid_branch_ids`.
Branch on_ids(std::vector<BranchId> ids, std::optional<RhsValue> operand = std::nullopt) {
  Branch b;
  b.valid_ids = std::move(ids);
  b.operand = std::move(operand);
  return b;
}

// `position` tells which argument of the operation each value becomes: {0, 1} puts the stream
// element first and the operand second, {1, 0} swaps them.
PassNode binary(BinOp op, std::vector<Branch> branches, std::vector<std::uint64_t> position = {0, 1},
                std::optional<std::uint64_t> alu = std::nullopt) {
  return PassNode{alu, pass_op::Binary{op, std::move(position), false}, std::move(branches)};
}

// The other fields keep their defaults: no custom input, no ids by position and no stored
// accumulator rows to read.
Pass pass_of(std::vector<PassNode> nodes) {
  Pass p;
  p.nodes = std::move(nodes);
  return p;
}

// A program of one input per alloc type (all Auto) with the given declarations and passes.
PassOps program(std::vector<BranchDecl> decls, std::vector<Pass> passes, std::size_t inputs = 1) {
  // `inputs` has to match the number of streams handed to `calculate`. `input_shapes` stays empty,
  // since `calculate` receives the shapes as an argument of its own.
  PassOps ops;
  ops.branches = std::move(decls);
  ops.input_alloc_types.assign(inputs, RhsAllocType::automatic());
  ops.passes = std::move(passes);
  return ops;
}

using npu_utils::testing::error_of;

// ---- the pass loop ----------------------------------------------------------------------------

TEST(PassCalculate, WithoutPassesTheStreamIsTheAcceptedFirstInput) {
  const auto ctx = vantorin();
  const auto in = ints({3, -1, 7});
  EXPECT_EQ(as_ints(calculate(ctx, program({accept_all()}, {}), {in}, {shape({}, {3})})),
            (std::vector<std::int32_t>{3, -1, 7}));
  // Without declarations nothing is accepted; values no declaration accepts are left out.
  EXPECT_TRUE(calculate(ctx, program({}, {}), {in}, {shape({}, {3})}).empty());
  // The boundary is included, so despite the name a zero would be accepted too; the stream 3, -1,
  // 7 has none.
  const auto only_negative = program({decl(0, InputCmp::Kind::LessOrEqual, PoValue::from_i32(0))}, {});
  EXPECT_EQ(as_ints(calculate(ctx, only_negative, {in}, {shape({}, {3})})), (std::vector<std::int32_t>{-1}));
}

TEST(PassCalculate, RefusalsOfTheLoop) {
  const auto ctx = vantorin();
  const auto one = shape({}, {4});
  const auto in = ints({1, 2, 3, 4});
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string text;
  };
  PassOps no_alloc = program({accept_all()}, {});
  no_alloc.input_alloc_types.clear();
  // The second node makes WriteVrf a node that is not the last of its pass, which is what the loop
  // refuses.
  PassOps vrf_first = program({accept_all()}, {pass_of({PassNode{std::nullopt, pass_op::WriteVrf{}, {}},
                                                        binary(BinOp::AddFxp, {})})});
  Pass custom = pass_of({});
  // The program has no pass 7, so there is no output to take as the stream.
  custom.custom_input = RhsId::pass(7);
  Pass interleave = pass_of({});
  interleave.custom_input = RhsId::interleaved(0, 1, 2);
  // Input 1 gets a custom allocation below, and the interleaved read then no longer finds it as an
  // operand, even though the stream itself is supplied.
  PassOps custom_alloc = program({accept_all()}, {interleave}, 2);
  custom_alloc.input_alloc_types[1] = RhsAllocType::custom(64);
  // A hostile filter period would pad the stream to 2^40 elements.
  PassOps huge_filter = program({accept_all()}, {pass_of({PassNode{std::nullopt, pass_op::Filter{std::uint64_t{1} << 40, false},
                                                                   {on_ids({0})}}})});
  // The cases capture the programs above by reference and run in the loop below. In the last one
  // the 4 input elements are valid; it is the period of 2^40 that exceeds the limit of 2^28 =
  // 268435456, so the check has to come before the padding is allocated.
  const std::vector<Case> cases = {
      {"no inputs", [&] { calculate(ctx, program({accept_all()}, {}), {}, {}); }, "at least one input required"},
      {"no alloc types", [&] { calculate(ctx, no_alloc, {in}, {one}); }, "at least one input_alloc_type required"},
      {"length against volume",
       [&] { calculate(ctx, program({accept_all()}, {pass_of({})}), {ints(std::vector<std::int32_t>(10, 1))},
                       {shape({}, {12})}); },
       "invalid input length(10 != 12)"},
      {"vrf before the last node", [&] { calculate(ctx, vrf_first, {in}, {one}); },
       "pass_end(Vrf) == PassEnd::Sram || is_last_node(false)"},
      {"missing custom input", [&] { calculate(ctx, program({accept_all()}, {custom}), {in}, {one}); },
       "custom input(PassId 7 Out) not found"},
      {"interleave of a custom input", [&] { calculate(ctx, custom_alloc, {in, in}, {one, one}); },
       "rhs (InputId 1) not found"},
      {"stream size limit", [&] { calculate(ctx, huge_filter, {in}, {one}); },
       "a stream of 1099511627776 elements exceeds the evaluation limit of 268435456"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.text) << c.name;
}

TEST(PassCalculate, BranchesByCountAlternateInGroups) {
  // Adding 100 on branch 1 shows the ids the count gave: 0 0 1 1 0 0 1 1.
  Pass p = pass_of({binary(BinOp::AddFxp, {on_ids({1}, RhsValue::constant(PoValue::from_i32(100)))})});
  // The id of element i is (i / 2) % 2: element 5 gives 2 % 2 = 0 and element 6 gives 3 % 2 = 1.
  // The declaration alone would give id 0 to each element and nothing would be added.
  p.branch_by_position = branch_by_position::WithCount{2};
  const auto out = calculate(vantorin(), program({accept_all()}, {p}), {ints({0, 0, 0, 0, 0, 0, 0, 0})},
                             {shape({}, {8})});
  EXPECT_EQ(as_ints(out), (std::vector<std::int32_t>{0, 0, 100, 100, 0, 0, 100, 100}));
}

TEST(PassCalculate, BinaryNodesApplyPerBranchInPositionOrder) {
  // Declarations: id 1 for values <= 0, id 2 for the rest; 10 - x on branch 1, x * 3 on branch 2,
  // and a bitmap branch that selects nothing.
  const auto decls = {decl(1, InputCmp::Kind::LessOrEqual, PoValue::from_i32(0)), accept_all(2)};
  // Were this branch to match, its factor of 1000 would stand out in the result.
  Branch bitmap = on_ids({}, RhsValue::constant(PoValue::from_i32(1000)));
  bitmap.valid_branch_ids.inner = ValidBranchIds::ValidBitmap{0xFF};
  Branch group2 = on_ids({}, RhsValue::constant(PoValue::from_i32(3)));
  group2.valid_branch_ids.inner = ValidBranchIds::ValidGroup{2};
  // The swapped position makes the constant the left argument, so the node computes 10 - x and not
  // x - 10.
  const Pass p = pass_of({binary(BinOp::SubFxp, {on_ids({1}, RhsValue::constant(PoValue::from_i32(10)))}, {1, 0}),
                          binary(BinOp::MulInt, {group2, bitmap})});
  const auto out = calculate(vantorin(), program(decls, {p}), {ints({-2, 5, 0, 7})}, {shape({}, {4})});
  // -2 is accepted by both declarations and takes the id of the first, giving 10 + 2 = 12. That 12
  // is above 0 but is not multiplied by 3 in the second node: ids are set when the value enters
  // the pass, not worked out again after each node. 5 and 7 have id 2 and become 15 and 21.
  EXPECT_EQ(as_ints(out), (std::vector<std::int32_t>{12, 15, 10, 21}));
}

TEST(PassCalculate, LoadedOperandsAreTiledAndConstantVectorsRepeat) {
  // Input 1 holds 4 values; the tile repeats each chunk of 2 twice: 1 2 1 2 3 4 3 4.
  PassOps ops = program({accept_all()}, {pass_of({binary(
                                             BinOp::AddFxp, {on_ids({0}, RhsValue::load(RhsId::input(1), Tile{2, 2, 1}))}),
                                         binary(BinOp::MulInt, {on_ids({0}, RhsValue::load(RhsId::const_vector(0),
                                                                                           Tile{8, 1, 1}))})})},
                        2);
  // Three values against a stream of 8: a constant vector starts over when it runs out, so its
  // length need not divide the stream's.
  ops.const_vectors = {ints({1, 2, 3})};
  const auto out = calculate(vantorin(), ops, {ints({10, 10, 10, 10, 10, 10, 10, 10}), ints({1, 2, 3, 4})},
                             {shape({}, {8}), shape({}, {4})});
  // (10 + tile) * (1 2 3 1 2 3 1 2)
  EXPECT_EQ(as_ints(out), (std::vector<std::int32_t>{11, 24, 33, 12, 26, 42, 13, 28}));

  // A stride of 2 reads every second chunk: 1 2 from 1 2 3 4 ... over a stream of 2.
  PassOps strided = program({accept_all()}, {pass_of({binary(
                                                BinOp::AddFxp, {on_ids({0}, RhsValue::load(RhsId::input(1), Tile{2, 1, 2}))})})},
                            2);
  // The length rule holds here as 4 values * 1 repeat / stride 2 = 2 stream elements.
  EXPECT_EQ(
      as_ints(calculate(vantorin(), strided, {ints({0, 0}), ints({1, 2, 3, 4})}, {shape({}, {2}), shape({}, {4})})),
      (std::vector<std::int32_t>{1, 2}));

  // A length that the tiles cannot reach is refused with the counts.
  PassOps wrong = program({accept_all()}, {pass_of({binary(
                                             BinOp::AddFxp, {on_ids({0}, RhsValue::load(RhsId::input(1), Tile{2, 3, 1}))})})},
                          2);
  // 2 values * 3 repeats / stride 1 = 6, while the stream has 4 elements.
  EXPECT_EQ(error_of([&] {
              calculate(vantorin(), wrong, {ints({0, 0, 0, 0}), ints({1, 2})}, {shape({}, {4}), shape({}, {2})});
            }),
            "self.env.len(4) == pass_v.po_evals().len(2) * multiplier(3) / stride(1)");
  // A load can name a pass that does not exist; the program is built without complaint and the
  // lookup fails during evaluation.
  PassOps missing = program({accept_all()}, {pass_of({binary(
                                               BinOp::AddFxp, {on_ids({0}, RhsValue::load(RhsId::pass(3), Tile{1, 1, 1}))})})});
  EXPECT_EQ(error_of([&] { calculate(vantorin(), missing, {ints({0})}, {shape({}, {1})}); }),
            "rhs(Pass { inner: PassId(3) }) not found");
}

TEST(PassCalculate, InterleavedCustomInputAndLaterPassesReadEarlierOutputs) {
  // Pass 0 adds 1 to input 0; pass 1 streams a0 a1 b0 b1 a2 a3 b2 b3 and adds pass 0's output
  // read with a repeat of 2 (its 4 values, each chunk of 4 twice).
  Pass first = pass_of({binary(BinOp::AddFxp, {on_ids({0}, RhsValue::constant(PoValue::from_i32(1)))})});
  // Pass 0 leaves 4 values and the interleaved stream has 8, so the repeat of 2 is what makes the
  // lengths agree.
  Pass second = pass_of({binary(BinOp::AddFxp, {on_ids({0}, RhsValue::load(RhsId::pass(0), Tile{4, 2, 1}))})});
  // The custom input takes the place of the running stream, so pass 0's result reaches this pass
  // only through the loaded operand. The last argument is the chunk length: two elements from each
  // input in turn.
  second.custom_input = RhsId::interleaved(0, 1, 2);
  const auto out = calculate(vantorin(), program({accept_all()}, {first, second}, 2),
                             {ints({0, 1, 2, 3}), ints({10, 11, 12, 13})}, {shape({}, {4}), shape({}, {4})});
  // Interleaved: 0 1 10 11 2 3 12 13; pass 0's output: 1 2 3 4 1 2 3 4.
  EXPECT_EQ(as_ints(out), (std::vector<std::int32_t>{1, 3, 13, 15, 3, 5, 15, 17}));
}

TEST(PassCalculate, CachedOperandsReadTheCacheOnASecondRun) {
  // Branch 1 adds the cached values of branch 0; WriteCache comes after the read.
  Branch read;
  read.valid_branch_ids.inner = ValidBranchIds::ValidGroup{1};
  RhsValue cached = RhsValue::cached();
  // This selector belongs to the cached operand and says whose values to read, group 0; the one
  // set on the branch above says which elements do the reading, group 1.
  std::get<RhsValue::Cached>(cached.inner).branch = ValidBranchIds{ValidBranchIds::ValidGroup{0}};
  read.operand = cached;
  Pass p = pass_of({binary(BinOp::AddFxp, {read}), PassNode{std::nullopt, pass_op::WriteCache{}, {}}});
  // The ids are 0 0 1 1, so 3 and 4 read the cached 1 and 2 and become 4 and 6. Those cached
  // values do not depend on the read, which is why a second run can complete.
  p.branch_by_position = branch_by_position::WithCount{2};
  EXPECT_EQ(as_ints(calculate(vantorin(), program({accept_all()}, {p}), {ints({1, 2, 3, 4})}, {shape({}, {4})})),
            (std::vector<std::int32_t>{1, 2, 4, 6}));
  // Read without its own selector the cache only ever holds what the read left uncalculated.
  read.operand = RhsValue::cached();
  // The node holds a copy of the branch, so it has to be rebuilt for the change to `read` to reach
  // the pass.
  p.nodes[0] = binary(BinOp::AddFxp, {read});
  EXPECT_EQ(error_of([&] {
              calculate(vantorin(), program({accept_all()}, {p}), {ints({1, 2, 3, 4})}, {shape({}, {4})});
            }),
            "calculation failed to complete with calculated cache");
}

TEST(PassCalculate, StoredAccumulatorRowsAreReadInterleavedByTheNextPass) {
  // Pass 0 reduces 8 values (in-slice 2, tail 4) in pieces of 4: row 0 the position-wise max,
  // row 1 the min. Pass 1 reads both rows interleaved by slice (4 values each), skips its first
  // node and adds 1000.
  Pass reduce = pass_of({PassNode{std::nullopt,
                                  pass_op::LocalReduce{{LocalReduceOp::LocalReduceMaxI, LocalReduceOp::LocalReduceMinI},
                                                       8, 4, true, StoreMode::Blocking},
                                  {}}});
  // The first node serves as a witness: had it run, each output would be 5000 lower.
  Pass read = pass_of({binary(BinOp::AddFxp, {on_ids({0}, RhsValue::constant(PoValue::from_i32(-5000)))}),
                       binary(BinOp::AddFxp, {on_ids({0}, RhsValue::constant(PoValue::from_i32(1000)))})});
  // Turns the stored rows of pass 0 into this pass's input; with the default the pass would take
  // the running stream.
  read.vacc_input_info = VAccInputInfo{0, 0, 0, false};
  const auto out = calculate(vantorin(), program({accept_all()}, {reduce, read}),
                             {ints({1, 9, -3, 4, 5, 2, 7, -8})}, {shape({2}, {4}, 4)});
  // The pieces are 1 9 -3 4 and 5 2 7 -8. Their maxima 5 9 7 4 come first and their minima 1 2 -3
  // -8 second, each plus 1000.
  EXPECT_EQ(as_ints(out), (std::vector<std::int32_t>{1005, 1009, 1007, 1004, 1001, 1002, 997, 992}));

  // A later pass loads row 1 (the minima) as an operand, repeated twice over its 8 elements.
  Pass load = pass_of({binary(BinOp::AddFxp, {on_ids({0}, RhsValue::load(RhsId::vacc(0, 1), Tile{4, 2, 1}))})});
  const auto loaded = calculate(vantorin(), program({accept_all()}, {reduce, load}),
                                {ints({1, 9, -3, 4, 5, 2, 7, -8})}, {shape({2}, {4}, 4)});
  // The stream arriving here is already the two rows, 5 9 7 4 1 2 -3 -8, not the original input.
  // Adding the minima 1 2 -3 -8 twice over gives 5 + 1 = 6 for the first element and -8 - 8 = -16
  // for the last.
  EXPECT_EQ(as_ints(loaded), (std::vector<std::int32_t>{6, 11, 4, -4, 2, 4, -6, -16}));
}

TEST(PassCalculate, GlobalReductionFoldsSlicesPositionByPosition) {
  // Partitioning [2] and in-slice [2]: slice volume 2, two slices (1, 2) and (3, 4).
  auto run = [](bool broadcast, const std::vector<BranchDecl>& decls, std::vector<float> in) {
    // The 2 is the number of slices folded together, which uses up the whole partitioning axis.
    const Pass p = pass_of({PassNode{std::nullopt, pass_op::GlobalReduce{GlobalReduceOp::GlobalReduceAddF, 2, broadcast}, {}}});
    return calculate(vantorin(), program(decls, {p}), {floats(std::move(in))}, {shape({2}, {}, 0, {2})});
  };
  // Position 0 gives 1 + 3 = 4 and position 1 gives 2 + 4 = 6. Broadcasting keeps the stream at
  // its old length by repeating that result for each slice.
  EXPECT_EQ(as_floats(run(false, {accept_all()}, {1, 2, 3, 4})), (std::vector<float>{4, 6}));
  EXPECT_EQ(as_floats(run(true, {accept_all()}, {1, 2, 3, 4})), (std::vector<float>{4, 6, 4, 6}));
  // -1 in the first slice has id 1 and 3 in the second has id 3. Both land on position 0, and a
  // folded value can carry just one id, so differing ids are refused and neither is picked.
  const std::vector<BranchDecl> by_sign = {decl(1, InputCmp::Kind::LessOrEqual, PoValue::from_f32(0)),
                                           accept_all(3)};
  EXPECT_EQ(error_of([&] { run(false, by_sign, {-1, 2, 3, 4}); }), "id0 (ValidId(1)) != id1 (ValidId(3))");
}

TEST(PassCalculate, LayoutNodesRegroupTheStream) {
  const auto ctx = vantorin();
  std::vector<std::int32_t> in(16);
  for (int i = 0; i < 16; ++i) in[i] = i + 1;
  // Split in Bypass mode: every group of H = 4 is followed by 4 zeros.
  const auto split = calculate(ctx, program({accept_all()}, {pass_of({PassNode{
                                                                  std::nullopt, pass_op::Split{SplitConcatMode::Bypass}, {}}})}),
                               {ints(in)}, {shape({}, {16})});
  const auto split_ints = as_ints(split);
  // Has to stop the test on failure, because the iterator range below reaches 12 elements into the
  // vector.
  ASSERT_EQ(split_ints.size(), 32u);
  EXPECT_EQ(std::vector<std::int32_t>(split_ints.begin(), split_ints.begin() + 12),
            (std::vector<std::int32_t>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8}));

  // A node on a half-width ALU (FpMul0) over a W-aligned tail keeps the first H of every W.
  std::vector<float> fin(16);
  // Each value equals its index, so the output shows directly which positions were kept.
  for (int i = 0; i < 16; ++i) fin[i] = static_cast<float>(i);
  const auto half = calculate(
      ctx, program({accept_all()}, {pass_of({binary(BinOp::MulF, {on_ids({0}, RhsValue::constant(PoValue::from_f32(2)))},
                                                    {0, 1}, 13)})}),
      {floats(fin)}, {shape({2}, {8}, 8)});
  // The two rows of 8 start at 0 and 8. Each keeps its first 4, so 0 to 3 and 8 to 11 are doubled,
  // and the other half of each row is gone from the stream and not zeroed.
  EXPECT_EQ(as_floats(half), (std::vector<float>{0, 2, 4, 6, 16, 18, 20, 22}));
}

TEST(PassCalculate, FilterKeepsSelectedElementsPerChunk) {
  // Ids: 1 for values <= 0, else 0.
  const std::vector<BranchDecl> decls = {decl(1, InputCmp::Kind::LessOrEqual, PoValue::from_i32(0)), accept_all(0)};
  auto run = [&](bool reduce) {
    // The 6 elements are first padded to 8, a multiple of the period 4. Padding does not count as
    // selected: the second chunk has 7, -4 and two padding places, and -4 alone survives.
    const Pass p = pass_of({PassNode{std::nullopt, pass_op::Filter{4, reduce}, {on_ids({1})}}});
    return as_ints(calculate(vantorin(), program(decls, {p}), {ints({-1, 5, -2, -3, 7, -4})}, {shape({}, {6})}));
  };
  // Without the flag each chunk keeps its length: its survivors move to the front and zeros fill
  // the rest.
  EXPECT_EQ(run(false), (std::vector<std::int32_t>{-1, -2, -3, 0, -4, 0, 0, 0}));
  // With the flag the survivors of both chunks, three and one, are packed together into 4
  // elements.
  EXPECT_EQ(run(true), (std::vector<std::int32_t>{-1, -2, -3, -4}));
}

TEST(PassCalculate, ConversionAndArithmeticNodes) {
  const auto ctx = vantorin();
  const auto one = program({accept_all()}, {pass_of({PassNode{std::nullopt, pass_op::FxpToFp{31}, {}}})});
  // With this parameter the numbers keep their value and just change kind: 3 becomes 3.0.
  EXPECT_EQ(as_floats(calculate(ctx, one, {ints({3, -2})}, {shape({}, {2})})), (std::vector<float>{3.0f, -2.0f}));
  EXPECT_EQ(error_of([&] { calculate(ctx, one, {floats({1})}, {shape({}, {1})}); }), "not a fxp");

  // FmaF: x * 2 + 1 with positions (element, operand, operand2).
  Branch fma = on_ids({0}, RhsValue::constant(PoValue::from_f32(2)));
  // The third argument is a plain value on the branch and not an `RhsValue`, so it cannot be
  // loaded or cached.
  fma.operand2 = PoValue::from_f32(1);
  auto tern = [&](std::vector<std::uint64_t> pos) {
    return program({accept_all()}, {pass_of({PassNode{std::nullopt, pass_op::Ternary{TernOp::FmaF, pos}, {fma}}})});
  };
  // 1.5 * 2 + 1 = 4 and -1 * 2 + 1 = -1.
  EXPECT_EQ(as_floats(calculate(ctx, tern({0, 1, 2}), {floats({1.5f, -1})}, {shape({}, {2})})),
            (std::vector<float>{4.0f, -1.0f}));
  // A binary node accepts swapped positions, but this order is refused for a ternary one although
  // it names each argument once.
  EXPECT_EQ(error_of([&] { calculate(ctx, tern({2, 0, 1}), {floats({1})}, {shape({}, {1})}); }),
            "invalid position [2, 0, 1]");
  // The length is checked separately and has an error text of its own.
  EXPECT_EQ(error_of([&] { calculate(ctx, tern({0, 1}), {floats({1})}, {shape({}, {1})}); }), "position.len(2) == 3");

  const auto exp = program({accept_all()}, {pass_of({PassNode{std::nullopt, pass_op::Unary{UnOp::Exp}, {on_ids({0})}}})});
  EXPECT_EQ(as_floats(calculate(ctx, exp, {floats({0})}, {shape({}, {1})})), (std::vector<float>{1.0f}));
  // An integer 0 is not converted on the way in; a program has to place a conversion node before a
  // float operation.
  EXPECT_EQ(error_of([&] { calculate(ctx, exp, {ints({0})}, {shape({}, {1})}); }), "cannot convert PoI32 to f32");
}

// ---- layout planning --------------------------------------------------------------------------

struct Layout {
  // The order matches the braces of the expected values below: partitioning, slice, tail, then
  // alignment.
  std::vector<std::uint64_t> partitioning, in_slice, tail;
  std::uint64_t align;
  friend bool operator==(const Layout&, const Layout&) = default;
  // Lets a failed comparison print the sizes of both layouts.
  friend std::ostream& operator<<(std::ostream& os, const Layout& l) {
    return os << npu_utils::debug_string(std::make_tuple(l.partitioning, l.in_slice, l.tail, l.align));
  }
};
// Keeps the sizes and drops the tags, so two layouts with differently tagged axes compare equal. A
// tag that matters needs a check of its own, as `acc_row` has below.
Layout layout_of(const BufferShape& s) {
  return {s.partitioning_shape.sizes(), s.in_slice_shape.sizes(), s.tail_shape.sizes(), s.tail_shape_alignment};
}

TEST(PassLayout, NodesMoveFactorsBetweenTailAndSlice) {
  const auto ctx = vantorin();  // W = 8, H = 4
  // The nodes have no branches: planning a layout depends on the operation and the ALU, not on the
  // elements selected.
  auto node = [](PassOp op, std::optional<std::uint64_t> alu = std::nullopt) { return PassNode{alu, std::move(op), {}}; };
  struct Case {
    std::string name;
    PassNode node;
    BufferShape in;
    Layout expected;
  };
  // A tail of 16 splits by W = 8 into 2 slices of 8, or by H = 4 into 2 * 2 slices of 4. The
  // latter keeps alignment 8, and 2 * 2 * 8 = 32 is the stream length of the bypass split
  // evaluated above. Joining three slices of 4 in pairs rounds up to 2 slices of 8. The half-width
  // ALU lowers the alignment along with the tail, so its stream really gets shorter.
  const std::vector<Case> cases = {
      {"split buffering", node(pass_op::Split{SplitConcatMode::Buffering}), shape({}, {16}), {{}, {2}, {8}, 8}},
      {"split bypass", node(pass_op::Split{SplitConcatMode::Bypass}), shape({}, {16}), {{}, {2, 2}, {4}, 8}},
      {"concat bypass onto a half tail", node(pass_op::Concat{SplitConcatMode::Bypass}), shape({3, 1, 1}, {4}, 4),
       {{}, {2}, {8}, 8}},
      {"concat bypass of one slice row", node(pass_op::Concat{SplitConcatMode::Bypass}), shape({1}, {8}, 8),
       {{}, {1}, {4}, 8}},
      {"concat buffering", node(pass_op::Concat{SplitConcatMode::Buffering}), shape({2}, {4}, 4), {{}, {2}, {4}, 8}},
      {"full-width ALU", node(pass_op::Binary{BinOp::AddFxp, {0, 1}, false}, 6), shape({2}, {8}, 8), {{}, {2}, {8}, 8}},
      {"half-width ALU", node(pass_op::Binary{BinOp::MulF, {0, 1}, false}, 13), shape({2}, {8}, 8), {{}, {2}, {4}, 4}},
      {"global reduction by 1", node(pass_op::GlobalReduce{GlobalReduceOp::GlobalReduceAddF, 1, false}),
       shape({2}, {}, 0, {2}), {{2}, {2}, {}, 0}},
      {"global reduction by 2", node(pass_op::GlobalReduce{GlobalReduceOp::GlobalReduceAddF, 2, false}),
       shape({2}, {}, 0, {2}), {{2}, {}, {}, 0}},
      {"one stored row drops its acc_row axis",
       node(pass_op::LocalReduce{{LocalReduceOp::LocalReduceMaxF}, 4, 4, true, StoreMode::Blocking}),
       shape({2}, {4}, 4), {{}, {2}, {4}, 4}},
      {"two stored rows keep it",
       node(pass_op::LocalReduce{{LocalReduceOp::LocalReduceMaxF, LocalReduceOp::LocalReduceMinF}, 8, 4, true,
                                 StoreMode::Blocking}),
       shape({2}, {4}, 4), {{}, {1, 2}, {4}, 4}},
      {"several tail axes collapse", node(pass_op::WriteVrf{}), shape({}, {2, 4}, 8), {{}, {}, {8}, 8}},
  };
  // Planning alone is exercised here; no values are evaluated.
  for (const auto& c : cases) EXPECT_EQ(layout_of(plan_node_buffer_shape(ctx, c.node, c.in)), c.expected) << c.name;

  // The same figures as the case of two stored rows: 2 rows, 8 elements, pieces of 4. The row axis
  // has to be the innermost slice axis, because the next pass finds the rows by it.
  const auto acc = plan_acc_row_shape(ctx, shape({2}, {4}, 4), 2, 8, 4);
  EXPECT_EQ(acc.in_slice_shape.inner.back().tag, AxisTag::from_label("acc_row"));

  // A tail of 3 under an alignment of 4 is partly padding, and joining two such tails would leave
  // a gap between their elements.
  EXPECT_EQ(error_of([&] {
              plan_node_buffer_shape(ctx, node(pass_op::Concat{SplitConcatMode::Bypass}), shape({2}, {3}, 4));
            }),
            "buffering concat on an input with reduced tail shape is not allowed");
  // The ALU number is checked even for a node that does no arithmetic.
  EXPECT_EQ(error_of([&] { plan_node_buffer_shape(ctx, node(pass_op::WriteVrf{}, 31), shape({}, {4})); }),
            "unknown alu(31)");
  // 12 is not a multiple of W = 8, so no whole number of slices fits. The rest of the message
  // prints the shape, so only its start is compared.
  const std::string split_error =
      error_of([&] { plan_node_buffer_shape(ctx, node(pass_op::Split{SplitConcatMode::Buffering}), shape({}, {12})); });
  EXPECT_TRUE(split_error.starts_with("split (axis_index: 0, inner_size: 8) is not valid on shape(")) << split_error;
}

// ---- the host kernel --------------------------------------------------------------------------

using npu_ir_common::Buffer;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorShape;

// A one-axis tensor in buffer layout, so that its shape has a buffer form.
template <class T>
Tensor tensor(ElementType et, std::vector<T> values) {
  // The width of T has to match that of the element type, though T itself may differ: later tests
  // store raw 32-bit patterns as Float32 to control each bit.
  return Tensor::create(TensorShape(shape({}, {values.size()})), std::move(et),
                        Buffer::from_slice(std::span<const T>(values)));
}

template <class T>
std::vector<T> elements(const Buffer& b) {
  // The buffer length is in bytes. Copying the bytes out avoids any demand on the alignment of the
  // buffer; the caller picks a T of the width stored.
  std::vector<T> out(b.len() / sizeof(T));
  std::memcpy(out.data(), b.as_bytes().data(), out.size() * sizeof(T));
  return out;
}

// Adds input 1 to input 0 on every element. The stored input shapes are deliberately wrong: the
// kernel takes the inputs' own shapes.
PassOps add_program() {
  // The tile covers a chunk of 3 once, so both inputs have to hold 3 elements.
  PassOps ops = program({accept_all()}, {pass_of({binary(
                                            BinOp::AddFxp, {on_ids({0}, RhsValue::load(RhsId::input(1), Tile{3, 1, 1}))})})},
                        2);
  ops.input_shapes = {shape({}, {5}), shape({}, {7})};
  return ops;
}

// Passes input 0 through unchanged.
PassOps identity_program() {
  // With no passes the result is the accepted first input, so the tests that use this program see
  // just the conversions in and out of the kernel.
  PassOps ops = program({accept_all()}, {});
  ops.input_shapes = {shape({}, {1})};
  return ops;
}

TEST(EvaluatePassOps, EveryByteTypeEntersAsASignedByte) {
  TensorMap map;
  const std::vector<std::uint8_t> bytes = {0x80, 0x7F, 200, 0};
  // The output tensor supplies the element type of the result; the result itself comes back as a
  // returned buffer.
  const TensorIndex out32 = map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {0, 0, 0, 0}));
  for (const ElementType& et : {ElementType::new_int8(0, 1.0), ElementType::new_uint8(0, 1.0)}) {
    SCOPED_TRACE(et.fmt_display());
    const std::vector<TensorIndex> in = {map.push(tensor<std::uint8_t>(et, bytes))};
    // 200 enters as 200 - 256 = -56 even from the unsigned type, and 0x80 as -128.
    EXPECT_EQ(elements<std::int32_t>(evaluate_pass_ops(vantorin(), map, in, out32, {}, identity_program())),
              (std::vector<std::int32_t>{-128, 127, -56, 0}));
  }
  // The input tensors are left as they were.
  EXPECT_EQ(elements<std::int32_t>(map.try_get(out32).buffer()), (std::vector<std::int32_t>{0, 0, 0, 0}));
}

TEST(EvaluatePassOps, InputsAreReadByElementTypeAndTheOutputWrittenInItsType) {
  TensorMap map;
  const TensorIndex i8 = map.push(tensor<std::int8_t>(ElementType::new_int8(0, 1.0), {-1, 2, -128}));
  const TensorIndex u8 = map.push(tensor<std::uint8_t>(ElementType::new_uint8(0, 1.0), {255, 1, 100}));
  const TensorIndex i32 = map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {100000, -7, 0}));
  const TensorIndex out32 = map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {0, 0, 0}));
  const TensorIndex out8 = map.push(tensor<std::uint8_t>(ElementType::new_uint8(0, 1.0), {0, 0, 0}));
  const auto ctx = vantorin();
  const std::vector<TensorIndex> a = {i8, u8}, b = {i32, i8};
  // The unsigned 255 enters as -1, so the sum is -1 - 1 = -2. The last one is -128 + 100 = -28,
  // worked out in 32 bits and not cut back to a byte.
  EXPECT_EQ(elements<std::int32_t>(evaluate_pass_ops(ctx, map, a, out32, {}, add_program())),
            (std::vector<std::int32_t>{-2, 3, -28}));
  // Inputs of different types can be mixed, since both are widened before the addition: 100000 - 1
  // = 99999.
  EXPECT_EQ(elements<std::int32_t>(evaluate_pass_ops(ctx, map, b, out32, {}, add_program())),
            (std::vector<std::int32_t>{99999, -5, -128}));
  // A byte output stores each value as a two's complement byte, whatever its type's signedness.
  EXPECT_EQ(elements<std::uint8_t>(evaluate_pass_ops(ctx, map, a, out8, {}, add_program())),
            (std::vector<std::uint8_t>{0xFE, 3, 0xE4}));
  // A value outside -128..127 is refused, not wrapped.
  const std::vector<TensorIndex> big = {u8, map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {0, 0, 100}))};
  EXPECT_EQ(error_of([&] { evaluate_pass_ops(ctx, map, big, out8, {}, add_program()); }),
            "out of range integral type conversion attempted");
  // -128 - 1 = -129 is the first value below the range.
  const std::vector<TensorIndex> low = {i8, map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {0, 0, -1}))};
  EXPECT_EQ(error_of([&] { evaluate_pass_ops(ctx, map, low, out8, {}, add_program()); }),
            "out of range integral type conversion attempted");
}

TEST(EvaluatePassOps, FloatOutputsAndBfloat16Rounding) {
  TensorMap map;
  // 1 + 2^-8 lies half way between two bf16 values and rounds to the even one (1.0); 1 + 3 * 2^-8
  // rounds up.
  const TensorIndex f = map.push(tensor<float>(ElementType::float32(), {1.0f + 0x1p-8f, 1.0f + 0x3p-8f, -2.5f}));
  const TensorIndex bf = map.push(tensor<std::uint16_t>(ElementType::bfloat16(), {0, 0, 0}));
  const TensorIndex f32 = map.push(tensor<float>(ElementType::float32(), {0, 0, 0}));
  const TensorIndex i32 = map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {0, 0, 0}));
  const PassOps ops = identity_program();
  const std::vector<TensorIndex> in = {f};
  EXPECT_EQ(elements<std::uint16_t>(evaluate_pass_ops(vantorin(), map, in, bf, {}, ops)),
            (std::vector<std::uint16_t>{0x3F80, 0x3F82, 0xC020}));
  // The same input to a Float32 output keeps the bits that bf16 rounds off, so the rounding
  // belongs to writing the output and not to reading the input.
  EXPECT_EQ(elements<float>(evaluate_pass_ops(vantorin(), map, in, f32, {}, ops)),
            (std::vector<float>{1.0f + 0x1p-8f, 1.0f + 0x3p-8f, -2.5f}));
  // Bfloat16 inputs widen exactly to f32.
  const std::vector<TensorIndex> from_bf = {map.push(tensor<std::uint16_t>(ElementType::bfloat16(), {0x3F80, 0xC020, 0}))};
  EXPECT_EQ(elements<float>(evaluate_pass_ops(vantorin(), map, from_bf, f32, {}, ops)),
            (std::vector<float>{1.0f, -2.5f, 0.0f}));
  // Wrong value kinds for the output.
  EXPECT_EQ(error_of([&] { evaluate_pass_ops(vantorin(), map, in, i32, {}, ops); }), "cannot convert PoF32 to i32");
  const std::vector<TensorIndex> ints_in = {i32};
  EXPECT_EQ(error_of([&] { evaluate_pass_ops(vantorin(), map, ints_in, f32, {}, ops); }), "cannot convert PoI32 to f32");
}

// Float32 to Bfloat16 on every special value: nearest even on the dropped 16 bits, a NaN keeps
// its sign and upper payload made quiet, the largest floats overflow to infinity and subnormals
// are rounded rather than flushed.
TEST(EvaluatePassOps, Bfloat16OutputRoundingOfSpecialValues) {
  // 0x7F7E8000 and 0x7F7F8000 are both ties: the first stays at the even 0x7F7E, while the second
  // moves up from the odd 0x7F7F and so becomes infinity. For 0x7F800001 the kept half holds no
  // payload, and without the quiet bit the result would read as infinity. 0x807FFFFF rounds up out
  // of the subnormals to 0x8080.
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> rows = {
      {0x7FC00001u, 0x7FC0}, {0x7F800001u, 0x7FC0}, {0x7FA12345u, 0x7FE1}, {0xFF812345u, 0xFFC1},
      {0x7F800000u, 0x7F80}, {0xFF800000u, 0xFF80}, {0x7F7FFFFFu, 0x7F80}, {0xFF7FFFFFu, 0xFF80},
      {0x7F7F7FFFu, 0x7F7F}, {0x7F7F8000u, 0x7F80}, {0x7F7E8000u, 0x7F7E}, {0x3F808000u, 0x3F80},
      {0x3F818000u, 0x3F82}, {0x3F808001u, 0x3F81}, {0xBF818000u, 0xBF82}, {0x00000000u, 0x0000},
      {0x80000000u, 0x8000}, {0x00008000u, 0x0000}, {0x00018000u, 0x0002}, {0x00008001u, 0x0001},
      {0x807FFFFFu, 0x8080}, {0x00000001u, 0x0000},
  };
  std::vector<std::uint32_t> bits;
  std::vector<std::uint16_t> want;
  for (const auto& [f, b] : rows) {
    bits.push_back(f);
    want.push_back(b);
  }
  TensorMap map;
  // Storing the patterns as integers under the Float32 type keeps a signalling NaN from being
  // altered before the kernel reads it.
  const std::vector<TensorIndex> in = {map.push(tensor<std::uint32_t>(ElementType::float32(), bits))};
  const TensorIndex out = map.push(tensor<std::uint16_t>(ElementType::bfloat16(), std::vector<std::uint16_t>(bits.size())));
  // The comparison is on bit patterns, as NaNs would not compare equal as floats and the two zeros
  // would.
  EXPECT_EQ(elements<std::uint16_t>(evaluate_pass_ops(vantorin(), map, in, out, {}, identity_program())), want);
}

TEST(EvaluatePassOps, SubnormalBfloat16InputsFlushOnlyOnTheSecondGeneration) {
  TensorMap map;
  // 0x0001 and 0x8001 are the smallest bf16 subnormals of each sign.
  const std::vector<TensorIndex> bf = {map.push(tensor<std::uint16_t>(ElementType::bfloat16(), {0x0001, 0x8001}))};
  // The same numbers as `bf`, already widened: bf16 0x0001 is the upper half of 0x00010000.
  const std::vector<TensorIndex> f = {map.push(tensor<std::uint32_t>(ElementType::float32(), {0x00010000u, 0x80010000u}))};
  const TensorIndex out = map.push(tensor<std::uint32_t>(ElementType::float32(), {0, 0}));
  const auto first = ArithContext::from_config(npu_config::ostrel());
  // `in` is a reference to one of the vectors above, which outlive the loop.
  const struct {
    const ArithContext ctx;
    const std::vector<TensorIndex>& in;
    std::vector<std::uint32_t> bits;
  } rows[] = {
      {vantorin(), bf, {0x00000000u, 0x80000000u}},
      {first, bf, {0x00010000u, 0x80010000u}},
      {vantorin(), f, {0x00010000u, 0x80010000u}},
      {first, f, {0x00010000u, 0x80010000u}},
  };
  for (const auto& row : rows) {
    // The second generation turns the bf16 subnormals into zeros that keep their sign, but passes
    // on the same values when they arrive as Float32. The flush is therefore part of widening bf16
    // and not a property of the stream.
    EXPECT_EQ(elements<std::uint32_t>(evaluate_pass_ops(row.ctx, map, row.in, out, {}, identity_program())), row.bits);
  }
}

TEST(EvaluatePassOps, LookupShapeAndBufferFailures) {
  TensorMap map;
  const TensorIndex x = map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {1, 2, 3}));
  const std::vector<TensorIndex> missing_input = {TensorIndex(42)};
  // The output is looked up before any input: its index is the one reported.
  const std::string missing_output = error_of([&] {
    // Both the input 42 and the output 9 are absent from the map, so the index in the message
    // reveals which lookup ran first.
    evaluate_pass_ops(vantorin(), map, missing_input, TensorIndex(9), {}, add_program());
  });
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "9", missing_output);
  EXPECT_PRED_FORMAT2(::testing::IsNotSubstring, "42", missing_output);
  // The output now exists, so the lookup moves on and reports the input.
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "42",
                      error_of([&] { evaluate_pass_ops(vantorin(), map, missing_input, x, {}, add_program()); }));
  // An operator without inputs reaches the evaluator, which refuses it.
  EXPECT_EQ(error_of([&] { evaluate_pass_ops(vantorin(), map, {}, x, {{PassId{0}, x}}, add_program()); }),
            "at least one input required");
  // A shape without a buffer form.
  const std::vector<std::uint64_t> sizes = {3};
  const std::vector<TensorIndex> unlabeled = {map.push(Tensor::create(
      TensorShape::unlabeled_from_sizes(sizes), ElementType::int32_unit_scale(),
      Buffer::from_slice(std::span<const std::int32_t>(std::vector<std::int32_t>{1, 2, 3}))))};
  // The message gives the tensor's index in the map, not its place in the input list; here that
  // index is not 0, as `x` was pushed first.
  EXPECT_EQ(error_of([&] { evaluate_pass_ops(vantorin(), map, unlabeled, x, {}, identity_program()); }),
            "input tensor " + std::to_string(unlabeled[0].value) + " has no buffer shape");
  // A Float32 buffer of 6 bytes fails before the program runs.
  Tensor odd = tensor<float>(ElementType::float32(), {0.0f, 0.0f});
  // The shape still says two floats, 8 bytes, and the 6 bytes put in its place are not a whole
  // number of floats.
  odd.set_buffer_unchecked(Buffer::from_slice(std::span<const std::uint8_t>(std::vector<std::uint8_t>(6, 0))));
  const std::vector<TensorIndex> short_f32 = {map.push(std::move(odd))};
  // Only the kind of failure is fixed here, not its text.
  EXPECT_THROW(evaluate_pass_ops(vantorin(), map, short_f32, x, {}, identity_program()), npu::Panic);
}

TEST(EvaluatePassOps, ScratchpadsNeverChangeTheResult) {
  TensorMap map;
  const TensorIndex a = map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {1, 2, 3}));
  const TensorIndex b = map.push(tensor<std::int32_t>(ElementType::int32_unit_scale(), {10, 20, 30}));
  const std::vector<TensorIndex> in = {a, b};
  // The filled table names an input tensor as scratchpad and also lists PassId 3, though the
  // program has one pass; neither changes the result.
  for (const ScratchpadTable& pads : {ScratchpadTable{}, ScratchpadTable{{PassId{0}, b}, {PassId{3}, a}}}) {
    // `a` is both the first input and the output. The second round again starts from 1, 2, 3 and
    // gives 1 + 10 = 11, so the first round did not write its result into the map.
    EXPECT_EQ(elements<std::int32_t>(evaluate_pass_ops(vantorin(), map, in, a, pads, add_program())),
              (std::vector<std::int32_t>{11, 22, 33}));
  }
}

}  // namespace
}  // namespace npu_ir::pass_ops

namespace npu_ir::pass_ops {
namespace {

TEST(PassValuesToI8, BytesInRangeAndTheFirstValueOutside) {
  const std::vector<PoValue> values = {PoValue::from_i32(5), PoValue::from_i32(-128), PoValue::from_i32(127)};
  const std::vector<std::int8_t> bytes = pass_values_to_i8(values);
  // Shown as unsigned bytes, where -128 is 0x80. Both ends of the range are included.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{0x05, 0x80, 0x7F}));
  std::vector<PoValue> more = values;
  // 128 is one past the upper end. The three valid values before it do not help: one value out of
  // range refuses the whole list.
  more.push_back(PoValue::from_i32(128));
  EXPECT_EQ(npu_utils::testing::error_of([&] { pass_values_to_i8(more); }),
            "out of range integral type conversion attempted");
  // 1.0 would fit a byte exactly, but a float is refused for its kind before its size matters.
  EXPECT_EQ(npu_utils::testing::error_of([] { pass_values_to_i8(std::vector<PoValue>{PoValue::from_f32(1.0f)}); }),
            "cannot convert PoF32 to i32");
}

}  // namespace
}  // namespace npu_ir::pass_ops
