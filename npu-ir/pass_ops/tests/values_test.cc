// Element operations of the vector engine: integer and float tables, reductions, pairing checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "npu_config/config.h"
#include "npu_ir/pass_ops/listed_entries.h"
#include "npu_ir/pass_ops/values.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"
#include "npu_utils/text.h"

namespace npu_ir::pass_ops {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
// The most negative finite float given by its bits: sign set, exponent 0xFE, mantissa all ones.
// The reduction tests use it as the value a float maximum starts from.
const float kLowest = std::bit_cast<float>(0xFF7FFFFFu);

// The tests pick between these two contexts on purpose: for vantorin they expect subnormal
// operands flushed, one canonical NaN and a bounded Sin and Cos range, for ostrel a kept subnormal
// and an ordinary sine at 7.0. A case moved to the other context may need another expected value.
ArithContext vantorin() { return ArithContext::from_config(npu_config::vantorin()); }
ArithContext ostrel() { return ArithContext::from_config(npu_config::ostrel()); }

// Both helpers return PoEval, not PoValue, so the same call serves as an operand and as the
// expected result next to uncalculated elements.
PoEval i(std::int32_t v) { return PoValue::from_i32(v); }
PoEval f(float v) { return PoValue::from_f32(v); }

using npu_utils::testing::error_of;

TEST(PassValues, IntegerBinaryOperations) {
  struct Row {
    BinOp op;
    std::int32_t a, b, expected;
  };
  // MulFxp drops 31 fraction bits: 2^30 * 2^30 = 2^60 gives 2^29, and kMin * kMin would be 2^31,
  // so it saturates to kMax. ArithRightShiftRound takes halves away from zero (-1.5 to -2), unlike
  // MulFxp. LeftShift takes its count modulo 32, so 33 shifts by 1. AbsMinI and AbsMaxI choose the
  // smaller or larger magnitude and give it the sign of the first operand; a zero first operand
  // gives 0, and magnitude 2^31 with a positive sign saturates to kMax.
  const Row rows[] = {
      {BinOp::AddFxpSat, kMax, 1, kMax},
      {BinOp::AddFxp, kMax, 1, kMin},
      {BinOp::SubFxpSat, kMin, 1, kMin},
      {BinOp::SubFxp, kMin, 1, kMax},
      {BinOp::MulFxp, kMin, kMin, kMax},
      {BinOp::MulFxp, 1073741824, 1073741824, 536870912},
      {BinOp::MulFxp, -3, 1 << 30, -1},  // -1.5 rounds half up to -1
      {BinOp::ArithRightShiftRound, 3, 1, 2},
      {BinOp::ArithRightShiftRound, -3, 1, -2},
      {BinOp::ArithRightShiftRound, -5, 1, -3},
      {BinOp::ArithRightShiftRound, 5, 1, 3},
      {BinOp::ArithRightShiftRound, 5, 0, 5},
      {BinOp::LeftShiftSat, 0x40000000, 1, kMax},
      {BinOp::LeftShiftSat, -0x40000000, 1, kMin},
      {BinOp::LeftShiftSat, -0x20000000, 1, -0x40000000},
      {BinOp::LeftShift, 1, 33, 2},
      {BinOp::LogicRightShift, -1, 28, 15},
      {BinOp::ArithRightShift, -16, 2, -4},
      {BinOp::MulInt, 0x10000, 0x10000, 0},
      {BinOp::BitXor, 0b1100, 0b1010, 0b0110},
      {BinOp::AbsMinI, -7, 3, -3},
      {BinOp::AbsMinI, 7, -3, 3},
      {BinOp::AbsMinI, kMin, kMin, kMin},
      {BinOp::AbsMaxI, 0, 9, 0},
      {BinOp::AbsMaxI, 1, kMin, kMax},
      {BinOp::AbsMaxI, -1, kMin, kMin},
      {BinOp::MinI, -5, 3, -5},
      {BinOp::MaxI, -5, 3, 3},
  };
  const auto ctx = ostrel();
  for (const Row& r : rows) {
    // Reading the result through to_i32 also checks that it is a calculated integer, and the
    // streamed text names the failing row, since the loop hides which one it was.
    EXPECT_EQ(binary_op(ctx, r.op, i(r.a), i(r.b)).to_i32(), r.expected)
        << npu_utils::debug_string(r.op) << "(" << r.a << ", " << r.b << ")";
  }
}

TEST(PassValues, FloatBinaryOperations) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    BinOp op;
    float a, b, expected;
  };
  // The zero rows fix an order that a plain comparison does not give: -0 counts as below +0
  // whichever operand comes first. AbsMinF and AbsMaxF follow the integer rule, magnitude from
  // either operand and sign from the first: (-8, 2) gives -2 and (1, -5) gives 5. With -0 as first
  // operand AbsMaxF stays -0, whatever the second magnitude.
  const Row rows[] = {
      {BinOp::MinF, 0.0f, -0.0f, -0.0f}, {BinOp::MinF, -0.0f, 0.0f, -0.0f}, {BinOp::MaxF, 0.0f, -0.0f, 0.0f},
      {BinOp::MaxF, -0.0f, 0.0f, 0.0f},  {BinOp::AbsMinF, -8.0f, 2.0f, -2.0f}, {BinOp::AbsMaxF, -0.0f, 5.0f, -0.0f},
      {BinOp::AbsMaxF, 1.0f, -5.0f, 5.0f}, {BinOp::DivF, 1.0f, 4.0f, 0.25f},
  };
  const auto ctx = ostrel();
  for (const Row& r : rows) {
    const float got = binary_op(ctx, r.op, f(r.a), f(r.b)).to_f32();
    // Results are compared as bits because -0.0f == 0.0f holds for floats, which would let a wrong
    // zero sign pass.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(r.expected))
        << npu_utils::debug_string(r.op) << "(" << r.a << ", " << r.b << ")";
  }
  // A NaN operand carries through MinF, where std::fmin would return the other operand, 1.
  EXPECT_TRUE(std::isnan(binary_op(ctx, BinOp::MinF, f(nan), f(1)).to_f32()));
  // The second generation flushes a subnormal operand: 1e-40 + 0 is +0; the first keeps it.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(binary_op(vantorin(), BinOp::AddF, f(1e-40f), f(0)).to_f32()), 0u);
  EXPECT_EQ(binary_op(ctx, BinOp::AddF, f(1e-40f), f(0)).to_f32(), 1e-40f);
  // And every NaN comes out as the one quiet NaN.
  const float neg_nan = std::bit_cast<float>(0xFFC00001u);
  // The input has both its sign bit and a payload bit set, so handing it through unchanged would
  // not give 0x7FC00000.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(binary_op(vantorin(), BinOp::AddF, f(neg_nan), f(1)).to_f32()), 0x7FC00000u);
}

TEST(PassValues, OperandTypesAndUncalculatedElements) {
  const auto ctx = ostrel();
  const PoEval u = PoEval::uncalculated(PoType::Int32);
  // An uncalculated operand ends the evaluation without a type check between the operands: an
  // Int32 one beside a float is accepted. The result is uncalculated too and takes its type from
  // the operation, Float32 for AddF and FmaF, Int32 for AddFxp.
  EXPECT_EQ(binary_op(ctx, BinOp::AddF, u, f(1)), PoEval::uncalculated(PoType::Float32));
  EXPECT_EQ(binary_op(ctx, BinOp::AddFxp, f(1), u), PoEval::uncalculated(PoType::Int32));
  EXPECT_EQ(ternary_op(ctx, TernOp::FmaF, u, f(1), f(1)), PoEval::uncalculated(PoType::Float32));
  // The first operand sets the type and the later ones must match it, and that check comes before
  // the one of operation against type. AddFxp on (float, int) therefore reports the conversion of
  // the second operand; "not supported for" appears once both operands agree and the operation
  // does not handle their type.
  EXPECT_EQ(error_of([&] { binary_op(ctx, BinOp::AddFxp, f(1), i(1)); }), "cannot convert PoI32 to f32");
  EXPECT_EQ(error_of([&] { binary_op(ctx, BinOp::AddF, i(1), f(1)); }), "cannot convert PoF32 to i32");
  EXPECT_EQ(error_of([&] { binary_op(ctx, BinOp::AddF, i(1), i(1)); }), "not supported for i32");
  EXPECT_EQ(error_of([&] { binary_op(ctx, BinOp::AddFxp, f(1), f(1)); }), "not supported for f32");
  EXPECT_EQ(error_of([&] { ternary_op(ctx, TernOp::FmaF, f(1), f(1), i(1)); }), "cannot convert PoI32 to f32");
  EXPECT_EQ(error_of([&] { u.value(); }), "cannot unwrap uncalculated value");
  // Kinds read from a program are checked before they index a table.
  EXPECT_EQ(error_of([&] { binary_op(ctx, static_cast<BinOp>(200), i(1), i(1)); }), "invalid operation kind 200");
  EXPECT_EQ(error_of([&] { global_reduce_op(ctx, static_cast<GlobalReduceOp>(8), i(1), i(1)); }),
            "invalid operation kind 8");
  // The values tell the operand order apart: 2 * 3 + 1 is 7, while 2 + 3 * 1 would be 5.
  EXPECT_EQ(ternary_op(ctx, TernOp::FmaF, f(2), f(3), f(1)).to_f32(), 7.0f);
}

TEST(PassValues, UnaryOperations) {
  const auto v = vantorin(), o = ostrel();
  // 7.0 lies beyond 2*pi, about 6.283, so the first context answers with the quiet NaN, while 6.0
  // below the bound is calculated normally. The second context has no such refusal at 7.0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(unary_op_f32(v, UnOp::Sin, 7.0f)), 0x7FC00000u);
  EXPECT_EQ(unary_op_f32(v, UnOp::Sin, 6.0f), std::sin(6.0f));
  EXPECT_EQ(unary_op_f32(o, UnOp::Sin, 7.0f), std::sin(7.0f));
  // 2*pi rounded to single is the first refused magnitude, of either sign.
  EXPECT_TRUE(std::isnan(unary_op_f32(v, UnOp::Cos, -std::bit_cast<float>(0x40C90FDBu))));
  // 0x40C90FDA is the float just below the bound, so this and the line above pin the limit to one
  // unit in the last place.
  EXPECT_FALSE(std::isnan(unary_op_f32(v, UnOp::Cos, std::bit_cast<float>(0x40C90FDAu))));
  EXPECT_EQ(unary_op_f32(o, UnOp::Sigmoid, 0.0f), 0.5f);
  EXPECT_EQ(unary_op_f32(o, UnOp::NegExp, 0.0f), 1.0f);
  // The expected value is calculated in double and then rounded to single; a single-precision erf
  // could differ in the last bit.
  EXPECT_EQ(unary_op_f32(o, UnOp::Erf, 0.5f), static_cast<float>(std::erf(0.5)));
}

TEST(PassValues, ReductionSteps) {
  const auto ctx = vantorin();
  // The fold clamps the finished sum, not each partial one: kMax + 1 - 1 is kMax again. Clamping
  // after each addition would hold at kMax for the first element and then end at kMax - 1.
  EXPECT_EQ(local_reduce_fold(ctx, LocalReduceOp::LocalReduceAddFxpSat, PoValue::from_i32(kMax),
                              std::vector<PoValue>{PoValue::from_i32(1), PoValue::from_i32(-1)}),
            PoValue::from_i32(kMax));
  // Step by step the same sum saturates at once.
  EXPECT_EQ(local_reduce_op(ctx, LocalReduceOp::LocalReduceAddFxpSat, i(kMax), i(1)), i(kMax));
  // The refusal names i64 here, whereas binary_op names i32 for a float operation on integers.
  // Code that matches these texts has to tell the two apart.
  EXPECT_EQ(error_of([&] {
              local_reduce_fold(ctx, LocalReduceOp::LocalReduceAddF, PoValue::from_i32(0),
                                std::vector<PoValue>{PoValue::from_i32(1)});
            }),
            "not supported for i64");
  // For the reduction steps the operation decides the type, and an operand of the other type is
  // refused with the name of the type that was wanted.
  EXPECT_EQ(error_of([&] { local_reduce_op(ctx, LocalReduceOp::LocalReduceMaxF, f(1), i(1)); }), "not f32");
  EXPECT_EQ(error_of([&] { global_reduce_op(ctx, GlobalReduceOp::GlobalReduceMaxI, i(1), f(1)); }), "not i32");
  // The result type again follows the operation: the Float32 marker turns into an Int32 one, and
  // no type error is raised for it.
  EXPECT_EQ(global_reduce_op(ctx, GlobalReduceOp::GlobalReduceMinI, PoEval::uncalculated(PoType::Float32), i(1)),
            PoEval::uncalculated(PoType::Int32));

  const std::vector<float> plain_sum = {0.5f, 0.25f, -1.0f, 1.0f};
  // Three floats, one fewer than the lanes the float adder needs; the last adder refusal below
  // depends on this length.
  const std::vector<PoEval> ints3 = {f(1), f(2), f(3)};
  // H = 4, chunk 2: the chunk results then two identities.
  const std::vector<PoEval> access = {f(1), f(5), f(3), f(2)};
  // The chunks (1, 5) and (3, 2) give 5 and 3. The result keeps the length of the access, so the
  // two lanes left over hold the identity of the maximum instead of zero.
  EXPECT_EQ(local_reduce_vector(ctx, LocalReduceOp::LocalReduceMaxF, access, 2),
            (std::vector<PoEval>{f(5), f(3), f(kLowest), f(kLowest)}));
  const std::vector<PoEval> ints = {i(3), i(7), i(-1), PoEval::uncalculated(PoType::Int32)};
  // Here the integer maximum gives its identity, kMin, in all four lanes, even for the first chunk
  // (3, 7), whose lanes are both calculated.
  EXPECT_EQ(local_reduce_vector(ctx, LocalReduceOp::LocalReduceMaxI, ints, 2),
            (std::vector<PoEval>{i(kMin), i(kMin), i(kMin), i(kMin)}));
  EXPECT_EQ(error_of([&] { local_reduce_vector(ctx, LocalReduceOp::LocalReduceMaxF, access, 0); }),
            "chunks cannot have a size of zero");

  // Float sums go through the four-lane adder: one word per group, zeros past the last group.
  EXPECT_EQ(local_reduce_vector(ctx, LocalReduceOp::LocalReduceAddF, access, 2),
            (std::vector<PoEval>{f(6), f(5), f(0), f(0)}));
  // One group of four gives 0.5 + 0.25 - 1 + 1 = 0.75. The lanes after it are plain zeros, which
  // for a sum are also the identity.
  EXPECT_EQ(local_reduce_vector_f32(ctx, LocalReduceOp::LocalReduceAddF, plain_sum, 4),
            (std::vector<float>{0.75f, 0, 0, 0}));
  EXPECT_EQ(error_of([&] { local_reduce_vector(ctx, LocalReduceOp::LocalReduceAddF, access, 5); }),
            "assertion failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
  // The lane count is checked apart from the group size: a group of one is valid in itself, yet
  // three lanes are still refused.
  EXPECT_EQ(error_of([&] { local_reduce_vector(ctx, LocalReduceOp::LocalReduceAddF, ints3, 1); }),
            "vantorin_fp_group needs 4 lanes, got 3");

  // Plain floats: chunks of one leave the access as it is; integer kinds are refused.
  const std::vector<float> plain = {1, -5, 3, 2};
  EXPECT_EQ(local_reduce_vector_f32(ctx, LocalReduceOp::LocalReduceMinF, plain, 1), (std::vector<float>{1, -5, 3, 2}));
  // The kind is checked even with chunks of one, where there would be nothing to fold.
  EXPECT_EQ(error_of([&] { local_reduce_vector_f32(ctx, LocalReduceOp::LocalReduceMaxI, plain, 1); }), "not f32");

  // reduce_i32 and reduce_f32 over the global kinds.
  EXPECT_EQ(reduce_i32(GlobalReduceOp::GlobalReduceAddFxp, kMax, 1), kMin);
  // The same operands as in the wrapping case above, now clamped: kMax + 1 stays kMax, and below
  // kMin - 1 stays kMin.
  EXPECT_EQ(reduce_i32(GlobalReduceOp::GlobalReduceAddFxpSat, kMax, 1), kMax);
  EXPECT_EQ(reduce_i32(GlobalReduceOp::GlobalReduceAddFxpSat, kMin, -1), kMin);
  EXPECT_EQ(reduce_i32(GlobalReduceOp::GlobalReduceMaxI, -5, 3), 3);
  EXPECT_EQ(error_of([] { reduce_i32(GlobalReduceOp::GlobalReduceAddF, 1, 1); }), "not supported for i32");
  EXPECT_EQ(reduce_f32(ctx, GlobalReduceOp::GlobalReduceMulF, 1.5f, 2.0f), 3.0f);
  EXPECT_EQ(error_of([&] { reduce_f32(ctx, GlobalReduceOp::GlobalReduceMinI, 1, 1); }), "not supported for f32");
  // The max start value is the lowest finite float, so minus infinity folds to it.
  EXPECT_EQ(reduce_f32(ctx, GlobalReduceOp::GlobalReduceMaxF, global_reduce_identity(GlobalReduceOp::GlobalReduceMaxF).to_f32(),
                       -std::numeric_limits<float>::infinity()),
            kLowest);
}

TEST(PassValues, MergeStepsPairEntriesById) {
  const auto ctx = vantorin();
  using F = std::pair<RawId, float>;
  using I = std::pair<RawId, std::int32_t>;
  // Two empty sides are a valid step and give an empty result, without a need for any table entry.
  EXPECT_TRUE(merge_reduction_f32(ctx, {}, {}, {}, GlobalReduceOp::GlobalReduceAddF).empty());
  const std::vector<F> a = {{RawId{3}, 1.5f}}, b = {{RawId{4}, 2.0f}};
  EXPECT_EQ(error_of([&] { merge_reduction_f32(ctx, a, b, {}, GlobalReduceOp::GlobalReduceAddF); }),
            "id0 (RawId(3)) != id1 (RawId(4))");
  // A mismatch at the second position fails the whole step.
  const std::vector<I> x = {{RawId{0}, 1}, {RawId{1}, 1}}, y = {{RawId{0}, 1}, {RawId{2}, 1}};
  EXPECT_EQ(error_of([&] { merge_reduction_i32(x, y, {}, GlobalReduceOp::GlobalReduceAddFxp); }),
            "id0 (RawId(1)) != id1 (RawId(2))");
  // Bit 3 of the id picks the op from the table; the default serves the rest.
  const ReduceOpTable table = {{1, GlobalReduceOp::GlobalReduceMaxI}};
  // Id 8 is 0b01000, so bit 3 is 1 and the table picks the maximum: max(5, 3) = 5. Id 16 is
  // 0b10000, so bit 3 is 0, which the table does not list, and the default addition wraps kMax + 1
  // to kMin.
  const std::vector<I> first = {{RawId{8}, 5}, {RawId{16}, kMax}}, second = {{RawId{8}, 3}, {RawId{16}, 1}};
  EXPECT_EQ(merge_reduction_i32(first, second, table, GlobalReduceOp::GlobalReduceAddFxp),
            (std::vector<I>{I{RawId{8}, 5}, I{RawId{16}, kMin}}));
  // Sides of different length are an error; the extra entries are not dropped or passed through.
  // The check is on a part of the message, so the rest of its wording is free.
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "differ in length", error_of([&] {
                        merge_reduction_i32(first, std::vector<I>{}, table, GlobalReduceOp::GlobalReduceAddFxp);
                      }));
  using V = std::pair<ValidId, PoEval>;
  const std::vector<V> p = {{ValidId{0}, i(1)}}, q = {{ValidId{0}, PoEval::uncalculated(PoType::Int32)}};
  // One uncalculated side makes the merged entry uncalculated with the type of the operation. The
  // integer on the other side raises no error, although MulF is a float kind.
  EXPECT_EQ(merge_reduction_values(ctx, p, q, GlobalReduceOp::GlobalReduceMulF),
            (std::vector<V>{V{ValidId{0}, PoEval::uncalculated(PoType::Float32)}}));
}

TEST(PassValues, BranchConditions) {
  const auto v = vantorin(), o = ostrel();
  using K = InputCmp::Kind;
  const float sub = std::bit_cast<float>(1u);  // the smallest positive subnormal
  struct Row {
    InputCmp cmp;
    PoValue value;
    bool expected;
    std::string text;
  };
  // NotEqual between an integer and a float is true, as the types differ, but NaN against NaN is
  // false, unlike the language's own comparison. The subnormal rows show which side is flushed:
  // the value becomes 0 and passes "<= -0", while a subnormal boundary stays above -0. The
  // unsigned kinds compare magnitudes, so -3 passes "<= abs(3i)" and -2.0 passes ">= abs(1.5f)".
  const Row rows[] = {
      {{K::NotEqual, PoValue::from_i32(0)}, PoValue::from_f32(0), true, "!= 0i"},
      {{K::NotEqual, PoValue::from_f32(-0.0f)}, PoValue::from_f32(0.0f), false, "!= -0f"},
      {{K::NotEqual, PoValue::from_f32(NAN)}, PoValue::from_f32(NAN), false, "!= NaNf"},
      {{K::LessOrEqual, PoValue::from_i32(0)}, PoValue::from_i32(-1), true, "<= 0i"},
      {{K::GreaterOrEqual, PoValue::from_i32(0)}, PoValue::from_i32(-1), false, ">= 0i"},
      {{K::LessOrEqual, PoValue::from_f32(-0.0f)}, PoValue::from_f32(sub), true, "<= -0f"},
      {{K::GreaterOrEqual, PoValue::from_f32(sub)}, PoValue::from_f32(-0.0f), false, ">= 0.000000000000000000000000000000000000000000001f"},
      {{K::LessOrEqualUnsigned, PoValue::from_i32(3)}, PoValue::from_i32(-3), true, "<= abs(3i)"},
      {{K::GreaterOrEqualUnsigned, PoValue::from_f32(1.5f)}, PoValue::from_f32(-2.0f), true, ">= abs(1.5f)"},
      {{K::LessOrEqual, PoValue::from_f32(1.0f)}, PoValue::from_f32(NAN), false, "<= 1f"},
      {{K::True, {}}, PoValue::from_i32(kMin), true, "true"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.cmp.accepts(v, r.value), r.expected) << r.text;
    EXPECT_EQ(npu_utils::display_string(r.cmp), r.text);
  }
  // Without the second generation's flush a subnormal stays above -0.
  EXPECT_FALSE((InputCmp{K::LessOrEqual, PoValue::from_f32(-0.0f)}).accepts(o, PoValue::from_f32(sub)));
  // Ordered kinds need boundary and value of one type and throw otherwise, where NotEqual simply
  // accepts. The message names the type of the value, which the boundary failed to have.
  EXPECT_EQ(error_of([&] { (InputCmp{K::LessOrEqual, PoValue::from_f32(3)}).accepts(v, PoValue::from_i32(3)); }),
            "not i32");
  EXPECT_EQ(error_of([&] { (InputCmp{K::GreaterOrEqual, PoValue::from_i32(1)}).accepts(v, PoValue::from_f32(1)); }),
            "not f32");
  // The magnitude of kMin is 2^31, which an int32 cannot hold, so the unsigned comparison reports
  // an overflow instead of wrapping to a negative number.
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "overflow", error_of([&] {
                        (InputCmp{K::LessOrEqualUnsigned, PoValue::from_i32(1)}).accepts(v, PoValue::from_i32(kMin));
                      }));
}

TEST(PassValues, TextForms) {
  EXPECT_EQ(npu_utils::display_string(PoValue::from_i32(-3)), "-3i");
  EXPECT_EQ(npu_utils::display_string(PoValue::from_f32(1.5f)), "1.5f");
  EXPECT_EQ(npu_utils::display_string(PoValue::from_f32(1.0f)), "1f");
  // The type suffix follows the number even for infinity, hence the double f.
  EXPECT_EQ(npu_utils::display_string(PoValue::from_f32(std::numeric_limits<float>::infinity())), "inff");
  // The debug form keeps the decimal point that the display form drops: 1.0 here against 1f above.
  EXPECT_EQ(npu_utils::debug_string(PoValue::from_f32(1.0f)), "PoF32(1.0)");
  EXPECT_EQ(npu_utils::debug_string(GlobalReduceOp::GlobalReduceAddFxpSat), "GlobalReduceAddFxpSat");
  EXPECT_EQ(npu_utils::debug_string(InputCmp{InputCmp::Kind::NotEqual, PoValue::from_i32(0)}),
            "NotEqual { boundary: PoI32(0) }");
}

TEST(ListedEntriesTest, MergingTwoMapsKeepsTheSetSeenLast) {
  using Set = std::unordered_set<uint64_t>;
  const std::vector<ListedEntry> first{{7, 1, Set{1, 2}}, {8, 2, Set{3}}, {9, 1, Set{4}}};
  const std::vector<ListedEntry> second{
      {7, 1, Set{5}},          // replaces the first map's set under 7
      {8, 2, std::nullopt},    // no set: 8 keeps the first map's
      {9, 0, Set{6}},          // kinds 0, 3 and 4 never reach the map, set or not
      {10, 3, Set{6}},
      {11, 4, std::nullopt},
      {12, 2, Set{}},          // an empty set is still a set
  };
  ListedSets merged;
  // The maps go in one after the other because a later set replaces an earlier one; in the other
  // order key 7 would end with {1, 2}.
  for (const auto* map : {&first, &second}) {
    for (const ListedEntry& e : *map) insert_listed_entries(merged, e);
  }
  // Comparing the whole map also proves that keys 10 and 11 left no entry, which lookups of the
  // expected keys would miss.
  EXPECT_EQ(merged, (ListedSets{{7, Set{5}}, {8, Set{3}}, {9, Set{4}}, {12, Set{}}}));
}

}  // namespace
}  // namespace npu_ir::pass_ops
