// The element maps of the host kernels: their worked values, special values and failures.
#include "npu_executor_common/kernels/element_maps.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "npu_alu/quantize.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using npu_alu::bf16;
using npu_ir_common::AxisIndex;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using npu_utils::testing::error_of;
// Shared by the tests below for results that saturate and for sums whose product with the
// multiplier is not a number.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
NdArray<T> row(std::vector<T> v) {
  // Read the length before the move: function arguments are evaluated in no fixed order, so v
  // could already be empty when {n} is formed.
  const std::uint64_t n = v.size();
  return NdArray<T>::from_vec({n}, std::move(v));
}

TEST(ElementMaps, TraversalKeepsTheShapeAndSkipsEmptyInputs) {
  int calls = 0;
  // The middle extent 0 leaves no element to visit, yet the result must still carry all three
  // extents.
  const NdArray<int> empty({2, 0, 3}, 0);
  // The comma expression counts the call and then yields a double, so the result's element type
  // comes from the callback, not from the input.
  const auto none = map_elements(empty.view(), [&](const int& x) { return ++calls, x * 2.0; });
  EXPECT_EQ(none.shape(), (NdShape{2, 0, 3}));
  EXPECT_EQ(calls, 0);
  // A transposed view maps by index, not by storage order.
  const NdArray<int> a = NdArray<int>::from_vec({2, 3}, {1, 2, 3, 4, 5, 6});
  // The rows of a are (1, 2, 3) and (4, 5, 6), so the permuted view reads (1, 4), (2, 5), (3, 6).
  // A walk over the raw storage would give 10, 20, 30 first.
  const auto t = map_elements(a.view().permuted({1, 0}), [](const int& x) { return x * 10; });
  EXPECT_EQ(t.shape(), (NdShape{3, 2}));
  EXPECT_EQ(t.storage(), (std::vector<int>{10, 40, 20, 50, 30, 60}));
}

TEST(ElementMaps, FloatingPointFunctions) {
  // The bits are compared because -0.0 == 0.0 holds; a sign left on the zero would pass a plain
  // equality.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(abs_f64(-0.0)), 0u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(abs_f32(-0.0f)), 0u);
  // NaN is unequal to itself, so the test asks for NaN and a cleared sign bit separately.
  EXPECT_TRUE(std::isnan(abs_f64(-kNaN)) && !std::signbit(abs_f64(-kNaN)));
  EXPECT_EQ(abs_f64(-kInf), kInf);
  // exp(100) is about 2.7e43, beyond the largest float of about 3.4e38, so the result is infinity
  // and not an error.
  EXPECT_EQ(softmax_exponent(100.0f, 1.0f), std::numeric_limits<float>::infinity());
  // With 1 and 2 the result is exp(2), which shows that the second argument takes part in the
  // exponent.
  EXPECT_EQ(softmax_exponent(1.0f, 2.0f), std::exp(2.0f));
  // The 32-bit value 0.1 squared in 32 bits, not the 64-bit square rounded.
  EXPECT_EQ(square_dequantized(0.1), 0.1f * 0.1f);
  // Both sides are widened to double, which is exact, so a difference in the last float bit is
  // enough to tell the two ways of squaring apart.
  EXPECT_NE(static_cast<double>(square_dequantized(0.1)), static_cast<double>(static_cast<float>(0.1 * 0.1)));
  // The root is taken in 32 bits and only then widened; the 64-bit root of 2 has further nonzero
  // bits and would not compare equal.
  EXPECT_EQ(sqrt_f32_to_f64(2.0f), static_cast<double>(std::sqrt(2.0f)));
  // bf16(sqrt(3 + 1)) = 2; epsilon 2^-9 is lost in the bf16 addition to 3 (nearest even).
  EXPECT_EQ(batch_norm_root(bf16::from_f32(3.0f), 1.0f), bf16::from_f32(2.0f));
  // Near 4 the bf16 step is 2^-5, so adding 2^-9 is less than half a step: the sum stays 4 and its
  // root is 2.
  EXPECT_EQ(batch_norm_root(bf16::from_f32(4.0f), 0x1p-9f), bf16::from_f32(2.0f));
}

TEST(ElementMaps, ZeroPointOffsets) {
  // The result is |x - z| in 32 bits. For z = -128 and x = 127 it is 255, which an Int8 result
  // could not hold.
  const struct {
    std::int32_t z;
    std::int8_t x;
    std::int32_t want;
  } i8_rows[] = {{-128, 127, 255}, {-128, -128, 0}, {127, -128, 255}};
  // int{r.x} makes the failure message print a number; an int8_t would be streamed as a character.
  for (const auto& r : i8_rows)
    EXPECT_EQ(abs_diff_zero_point<std::int8_t>(row<std::int8_t>({r.x}).view(), r.z).storage()[0], r.want) << int{r.x};
  EXPECT_EQ(abs_diff_zero_point<std::uint8_t>(row<std::uint8_t>({0, 7, 255}).view(), 0).storage(), (std::vector<std::int32_t>{0, 7, 255}));
  // The difference 0 - 255 is negative, so it must be formed in a signed type wider than the uint8
  // input before the absolute value is taken.
  EXPECT_EQ(abs_diff_zero_point<std::uint8_t>(row<std::uint8_t>({0}).view(), 255).storage()[0], 255);
  // -1 - (2^31 - 1) is exactly -2^31, so the subtraction still fits. Its absolute value does not,
  // which is why the failure is a negation and not a subtraction.
  EXPECT_EQ(error_of([] { abs_diff_zero_point<std::int8_t>(row<std::int8_t>({-1}).view(), std::numeric_limits<std::int32_t>::max()); }),
            "attempt to negate with overflow");

  // The contraction's operands with zero points 3 and -5 (Int8 (min, max) giving them).
  const ElementType first(ElementKind::Int8, QuantizationInfo{{{-131.0 / 255.0 * 2, 124.0 / 255.0 * 2}}, {}});
  // The zero point is -128 - round(min / scale). The first range spans 2, so the scale is 2/255
  // and min / scale is -131, giving 3. This one spans 1, so the scale is 1/255 and min / scale is
  // -123, giving -5.
  const ElementType second(ElementKind::Int8, QuantizationInfo{{{-123.0 / 255.0, 132.0 / 255.0}}, {}});
  // The values expected below depend on these two zero points, so a different derivation stops the
  // test here.
  ASSERT_EQ(first.zero_point(), 3);
  ASSERT_EQ(second.zero_point(), -5);
  EXPECT_EQ(subtract_zero_point<std::int8_t>(row<std::int8_t>({10}).view(), first).storage()[0], 7);
  // Subtracting a negative zero point adds: 10 - (-5) = 15.
  EXPECT_EQ(subtract_zero_point<std::int8_t>(row<std::int8_t>({10}).view(), second).storage()[0], 15);
  // A range that starts at 0 puts the zero point at the lowest level, -2^31; 0 - (-2^31) is one
  // past the largest int32, hence the failure below. The symmetric range has zero point 0 and
  // leaves -7 as it is.
  const ElementType low(ElementKind::Int32, QuantizationInfo{{{0.0, 1.0}}, {}});
  const ElementType symmetric(ElementKind::Int32, QuantizationInfo{{{-1.0, 1.0}}, {}});
  EXPECT_EQ(error_of([&] { subtract_zero_point<std::int32_t>(row<std::int32_t>({0}).view(), low); }), "attempt to subtract with overflow");
  EXPECT_EQ(subtract_zero_point<std::int32_t>(row<std::int32_t>({-7}).view(), symmetric).storage()[0], -7);
  // An empty operand does not ask its type for a zero point.
  const ElementType per_axis(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.0}, {-2.0, 2.0}}, {AxisIndex(0)}});
  EXPECT_EQ(subtract_zero_point<std::int8_t>(NdArray<std::int8_t>({0}, 0).view(), per_axis).size(), 0u);
}

// (The f32 narrowings to f16 and bf16 are npu-alu's; their use in the contraction's float
// outputs is tested there, normalize_contraction_test.cc.)
TEST(ElementMaps, Conversions) {
  // Values outside the target range are held at its nearest end; a plain narrowing cast would keep
  // the low bits, and 200 would become -56.
  EXPECT_EQ(saturate_to_i8(200), 127);
  EXPECT_EQ(saturate_to_i8(-200), -128);
  EXPECT_EQ(saturate_to_i16(40000), 32767);
  EXPECT_EQ(saturate_to_i16(-40000), -32768);
  // f64 -> bf16 rounds on the upper word only: 1 + 2^-8 + 2^-40 is a tie there and goes to even.
  const struct {
    double x;
    std::uint16_t bits;
  } rows[] = {{1.0, 0x3F80},         {1.0 + 0x1p-8 + 0x1p-40, 0x3F80}, {1.0 + 0x1p-8 + 0x1p-20, 0x3F81},
              {1.0 + 0x1p-7 + 0x1p-8, 0x3F82}, {-2.0, 0xC000},           {0x1p128, 0x7F80},
              {-kInf, 0xFF80},      {0x1p-133, 0x0001},              {0x1p-135, 0x0000},
              {-0x1p-126, 0x8080},  {0.0, 0x0000},                   {3.4e38, 0x7F80}};
  // 2^-20 is the last fraction bit of a double's upper word, so it still breaks the tie at 1 +
  // 2^-8 and gives 0x3F81. 1 + 2^-7 + 2^-8 lies between 0x3F81 and 0x3F82 and takes the even one.
  // 2^-133 is the smallest bf16 subnormal and 2^-135, a quarter of it, becomes 0. 3.4e38 is a
  // finite float but lies past the midpoint above the largest bf16, so it becomes infinity.
  for (const auto& r : rows) EXPECT_EQ(bf16_from_f64(r.x).bits, r.bits) << r.x;
  // The mask covers the sign, the eight exponent bits and the quiet bit; the six low payload bits
  // are left open.
  EXPECT_EQ(bf16_from_f64(-kNaN).bits & 0xFFC0, 0xFFC0);
}

TEST(ElementMaps, TableLookup) {
  // Entry i holds 255 - i, so a lookup that returned the index itself would be noticed.
  NdArray<std::uint8_t> table = NdArray<std::uint8_t>::from_fn({256}, [](const NdShape& i) { return static_cast<std::uint8_t>(255 - i[0]); });
  // Each byte value occurs once, in row-major order, so the looked-up storage must equal the table
  // from end to end while the shape stays that of the indices.
  const NdArray<std::uint8_t> every = NdArray<std::uint8_t>::from_fn({16, 16}, [](const NdShape& i) { return static_cast<std::uint8_t>(i[0] * 16 + i[1]); });
  const auto same = table_lookup<std::uint8_t, std::uint8_t>(every.view(), table.view());
  EXPECT_EQ(same.shape(), (NdShape{16, 16}));
  EXPECT_EQ(same.storage(), table.storage());
  // Int8 indices are read as bytes: -1 selects entry 255, -128 entry 128.
  const NdArray<std::int32_t> wide = NdArray<std::int32_t>::from_fn({256}, [](const NdShape& i) { return static_cast<std::int32_t>(i[0]) * 3; });
  // The expected values are three times the byte read: 255 * 3 = 765, 128 * 3 = 384 and 5 * 3 =
  // 15.
  EXPECT_EQ((table_lookup<std::int8_t, std::int32_t>(row<std::int8_t>({-1, -128, 5}).view(), wide.view()).storage()),
            (std::vector<std::int32_t>{765, 384, 15}));
  // A table may have fewer than 256 entries as long as the indices that occur stay inside it: 15
  // is the last valid index here and 16 fails.
  const NdArray<std::int16_t> small = NdArray<std::int16_t>::from_fn({16}, [](const NdShape& i) { return static_cast<std::int16_t>(i[0]); });
  EXPECT_EQ((table_lookup<std::uint8_t, std::int16_t>(row<std::uint8_t>({15}).view(), small.view()).storage()[0]), 15);
  EXPECT_EQ(error_of([&] { table_lookup<std::uint8_t, std::int16_t>(row<std::uint8_t>({16}).view(), small.view()); }),
            "index out of bounds: the len is 16 but the index is 16");
  // A table must have one axis. With shape {4, 4} even index 0 fails, and the length 2 in the text
  // matches the number of axes, not the 16 entries.
  EXPECT_EQ(error_of([&] { table_lookup<std::uint8_t, std::int16_t>(row<std::uint8_t>({0}).view(), small.view().reshaped({4, 4})); }),
            "index out of bounds: the len is 2 but the index is 1");
  // A strided table (every second entry) and a NaN pattern copied bit for bit.
  const auto even = table_lookup<std::uint8_t, std::int16_t>(row<std::uint8_t>({0, 1, 7}).view(), small.view().slice_axis(0, {0, std::nullopt, 2}));
  // Step 2 leaves the eight entries 0, 2, ..., 14, so index 7 is the last one. Ignoring the stride
  // would give 0, 1, 7.
  EXPECT_EQ(even.storage(), (std::vector<std::int16_t>{0, 2, 14}));
  // This NaN has its quiet bit clear. Arithmetic on it may set that bit, so the lookup has to copy
  // the value, and the check compares bits because NaN equals nothing.
  const float nan = std::bit_cast<float>(0x7FA00001u);
  const auto bits = table_lookup<std::uint8_t, float>(row<std::uint8_t>({0}).view(), row<float>({nan}).view());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(bits.storage()[0]), 0x7FA00001u);
  // An empty index tensor reads no table, not even a malformed one.
  EXPECT_EQ((table_lookup<std::uint8_t, std::int16_t>(NdArray<std::uint8_t>({0, 3}, 0).view(), small.view().reshaped({4, 4})).shape()),
            (NdShape{0, 3}));
}

TEST(ElementMaps, ReduceSumRequantization) {
  // The fields are the multiplier, the addend and the output zero point. With 1, 0 and 0 only the
  // clamp to the output type remains visible.
  const ReduceSumRequantization unit{1.0, 0.0, 0};
  EXPECT_EQ(requantize_reduce_sums<std::int8_t>(row<std::int32_t>({127, 128, -128, -129}).view(), unit).storage(),
            (std::vector<std::int8_t>{127, 127, -128, -128}));
  const ReduceSumRequantization half{0.5, 0.0, 0};
  // 5 * 0.5 = 2.5 goes to 3 and -2.5 to -3: halves round away from zero.
  EXPECT_EQ(requantize_reduce_sums<std::int8_t>(row<std::int32_t>({5, -5}).view(), half).storage(), (std::vector<std::int8_t>{3, -3}));
  EXPECT_EQ(requantize_reduce_sums<std::uint8_t>(row<std::int32_t>({-3, 0, 300}).view(), unit).storage(), (std::vector<std::uint8_t>{0, 0, 255}));
  // An infinite multiplier on a zero sum gives NaN: the output zero point, clamped.
  const ReduceSumRequantization infinite{kInf, 0.0, 7};
  EXPECT_EQ(requantize_reduce_sums<std::int8_t>(row<std::int32_t>({0}).view(), infinite).storage()[0], 7);
  // Int8 zero point -128, equal scales, four elements per sum: addend 512.
  const ReduceSumRequantization four = ReduceSumRequantization::prepare(0.1, -128, 0.1, 3, 4);
  EXPECT_EQ(four.addend, 512.0);
  // The zero point is negated as a double: even i32::MIN has its exact negation, and nothing fails.
  EXPECT_EQ(ReduceSumRequantization::prepare(1.0, std::numeric_limits<std::int32_t>::min(), 1.0, 0, 1).addend, 2147483648.0);
  // Four elements at code -128 sum to -512. The addend 512 cancels that to 0, and the output zero
  // point 3 remains.
  EXPECT_EQ(requantize_reduce_sums<std::int8_t>(row<std::int32_t>({-512}).view(), four).storage()[0], 3);
  // 1e12 saturates at the largest int32 before the output zero point is added. Adding 1 then
  // overflows, while adding 0 does not and reaches the clamp, which gives 127 or 255.
  const ReduceSumRequantization huge{1e12, 0.0, 1}, huge0{1e12, 0.0, 0};
  EXPECT_EQ(error_of([&] { requantize_reduce_sums<std::int8_t>(row<std::int32_t>({1}).view(), huge); }), "attempt to add with overflow");
  EXPECT_EQ(requantize_reduce_sums<std::int8_t>(row<std::int32_t>({1}).view(), huge0).storage()[0], 127);
  EXPECT_EQ(requantize_reduce_sums<std::uint8_t>(row<std::int32_t>({1}).view(), huge0).storage()[0], 255);
}

TEST(ElementMaps, MeanRequantization) {
  // The arguments are the element count, the input scale and zero point, then the output scale and
  // zero point. The offset is 0.5 less the input zero point in output steps, here 0.5 - 0.
  const MeanRequantization i8 = MeanRequantization::prepare(1, 0.5, 0, 0.5, 0);
  EXPECT_EQ(i8.offset, 0.5);
  // The values fit this order: divide, add the offset, round halves away from zero, add the zero
  // point, subtract 1. 5 gives 5.5, 6, then 5; -1 gives -0.5, -1, then -2. Negative whole means
  // therefore come out one lower.
  EXPECT_EQ(requantize_mean_sums<std::int8_t>(row<std::int32_t>({5, 1, 0, -1, -3, 200, -200}).view(), i8).storage(),
            (std::vector<std::int8_t>{5, 1, 0, -2, -4, 127, -128}));
  const MeanRequantization u8 = MeanRequantization::prepare(4, 0.25, 128, 0.25, 128);
  // 0.5 - 128 * (0.25 / 0.25) = -127.5. The sum 520 over 4 elements is 130, which becomes 2.5,
  // rounds to 3, and 3 + 128 - 1 = 130.
  EXPECT_EQ(u8.offset, -127.5);
  EXPECT_EQ(requantize_mean_sums<std::uint8_t>(row<std::int32_t>({520, 512, 506, 504, 0, 1020}).view(), u8).storage(),
            (std::vector<std::uint8_t>{130, 128, 126, 125, 0, 255}));
  // A reduced axis of size 0: every quotient NaN, every output the zero point minus one.
  const MeanRequantization none = MeanRequantization::prepare(0, 1.0, 0, 1.0, 10);
  // 0 / 0 is NaN, which counts as 0 on conversion, so the result is 0 + 10 - 1 = 9.
  EXPECT_EQ(requantize_mean_sums<std::int8_t>(row<std::int32_t>({0, 0}).view(), none).storage(), (std::vector<std::int8_t>{9, 9}));
  EXPECT_EQ(requantize_mean_sums<std::int8_t>(NdArray<std::int32_t>({0, 2}, 0).view(), i8).shape(), (NdShape{0, 2}));
  // The quotient saturates at the largest int32, so adding the zero point 1 overflows before any
  // clamp to Int8.
  const MeanRequantization huge = MeanRequantization::prepare(1, 1e12, 0, 1.0, 1);
  EXPECT_EQ(error_of([&] { requantize_mean_sums<std::int8_t>(row<std::int32_t>({1}).view(), huge); }), "attempt to add with overflow");
  // The negative case saturates at the smallest int32. The zero point 0 adds without harm, and the
  // final subtraction of 1 overflows.
  const MeanRequantization low = MeanRequantization::prepare(1, 1e12, 0, 1.0, 0);
  EXPECT_EQ(error_of([&] { requantize_mean_sums<std::int8_t>(row<std::int32_t>({-1}).view(), low); }), "attempt to subtract with overflow");
  // The input zero point is negated as an int32 here, so its minimum has no negation, unlike in
  // ReduceSumRequantization::prepare.
  EXPECT_EQ(error_of([] { MeanRequantization::prepare(1, 1.0, std::numeric_limits<std::int32_t>::min(), 1.0, 0); }),
            "attempt to negate with overflow");
}

TEST(ElementMaps, QuantizingFloatResults) {
  // The shape of the values, passed beside the type; the types with a single parameter use that
  // parameter for all four elements.
  const std::uint64_t one[] = {4};
  const ElementType int8(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}});
  // The scale is 2/255 and the zero point 0, so 1.0 lies at about 127.5 steps and ends at 127 by
  // rounding or by the clamp. Infinity is clamped in the same way.
  EXPECT_EQ(quantize_to_output<std::int8_t>(row<double>({1.0, -1.0, 0.0, kInf}).view(), int8, one).storage(),
            (std::vector<std::int8_t>{127, -128, 0, 127}));
  const ElementType uint8(ElementKind::Uint8, QuantizationInfo{{{0.0, 255.0}}, {}});
  // The scale is 1 and the zero point 0: 3.5 rounds up to 4, 300 is held at 255 and NaN gives 0.
  EXPECT_EQ(quantize_to_output<std::uint8_t>(row<double>({3.5, -0.5, 300.0, kNaN}).view(), uint8, one).storage(),
            (std::vector<std::uint8_t>{4, 0, 255, 0}));
  // min = max: scale 2^-52, zero point the lowest level.
  const ElementType flat(ElementKind::Int8, QuantizationInfo{{{0.0, 0.0}}, {}});
  // 1.0 / 2^-52 is 2^52 steps, far above the Int8 range, so it saturates at 127, while 0.0 stays
  // on the zero point -128.
  EXPECT_EQ(quantize_to_output<std::int8_t>(row<double>({0.0, 1.0, -kInf, 0.0}).view(), flat, one).storage(),
            (std::vector<std::int8_t>{-128, 127, -128, -128}));
  // Per axis: along axis 3 parameter k, along axes (1, 3) parameter 3i + k.
  const std::uint64_t sizes[] = {1, 2, 2, 3};
  // Every input is 1.0, so outputs can differ only through the parameter chosen for their
  // position.
  const NdArray<double> ones({1, 2, 2, 3}, 1.0);
  std::vector<npu_ir_common::QuantizationParameter> three, six;
  for (int k = 1; k <= 3; ++k) three.push_back({-static_cast<double>(k), static_cast<double>(k)});
  // Two axes of extents 2 and 3 need 2 * 3 = 6 parameters, the later axis varying fastest.
  for (int k = 1; k <= 6; ++k) six.push_back({-static_cast<double>(k), static_cast<double>(k)});
  const auto by_k = quantize_to_output<std::int8_t>(ones.view(), ElementType(ElementKind::Int8, QuantizationInfo{three, {AxisIndex(3)}}), sizes);
  const auto by_ik = quantize_to_output<std::int8_t>(ones.view(), ElementType(ElementKind::Int8, QuantizationInfo{six, {AxisIndex(1), AxisIndex(3)}}), sizes);
  // The value 1.0 under the parameter (-m, m): scale 2m / 255, zero point -128 - round(-m / scale).
  const auto expected = [](double m) {
    // For m = 2 the scale is 4/255 and -m / scale is -127.5, which rounds to -128, so the zero
    // point is 0. 1.0 is then 63.75 steps, code 64.
    const double scale = 2 * m / 255.0;
    return npu_alu::quantize_i8(1.0, static_cast<std::int32_t>(-128 - std::round(-m / scale)), scale);
  };
  ones.view().for_each_indexed([&](const NdShape& at, const double&) {
    EXPECT_EQ(by_k.at(at), expected(static_cast<double>(at[3] + 1)));
    // At index (0, 1, 0, 2) the parameter is 3 * 1 + 2 = 5, which holds m = 6 because the list
    // starts at m = 1.
    EXPECT_EQ(by_ik.at(at), expected(static_cast<double>(3 * at[1] + at[3] + 1)));
  });
  // Guards against one parameter serving the whole tensor: the first element uses m = 1 and the
  // third m = 3.
  EXPECT_NE(by_k.storage()[0], by_k.storage()[2]);
  // A shape of four axes has axes 0 to 3, so axis 4 is refused with the axis and the shape in the
  // text.
  EXPECT_EQ(error_of([&] {
              quantize_to_output<std::int8_t>(ones.view(), ElementType(ElementKind::Int8, QuantizationInfo{three, {AxisIndex(4)}}), sizes);
            }),
            "invalid quantization axes([AxisIndex(4)]) for shape([1, 2, 2, 3])");
}

}  // namespace
}  // namespace npu_executor_common::kernels
