// The tensor unit's contraction on the host: the integer and floating-point members against
// plain products, and the arm's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "normalize_testing.h"
#include "npu_alu/bf16.h"
#include "npu_alu/f8.h"
#include "npu_alu/float_narrowing.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_ir/operator.h"
#include "npu_ir/tu_ops/contraction.h"
#include "npu_utils/testing.h"

namespace npu_executor_common {
namespace {

using npu_ir::tu_ops::TuContraction;
using npu_ir::tu_ops::TuContractionAxis;
using namespace normalize_test_names;

// A dense projection over the tagged sizes (the last one the tail), row-major.
ProjectionShape dense(std::vector<std::pair<std::string, uint64_t>> axes) {
  ProjectionShape s;
  // Strides grow from the last axis outwards, so the innermost axis gets 1 and an outer one the
  // product of the sizes inside it: M=2, K=3 gives K stride 1 and M stride 3.
  int64_t stride = 1;
  std::vector<AxisDesc> descs(axes.size());
  // Comparing the old value before the decrement still visits index 0 and then stops, which a test
  // of i >= 0 could not do with an unsigned index.
  for (size_t i = axes.size(); i-- > 0;) {
    descs[i] = AxisDesc(axes[i].second, stride, AxisTag::label(axes[i].first));
    stride *= static_cast<int64_t>(axes[i].second);
  }
  // Taking end() - 1 needs at least one axis. With a single one, such as the Float8 output's E,
  // the partitioning part stays empty and the axis is the whole tail.
  s.partitioning_shape = Projection(std::vector<AxisDesc>(descs.begin(), descs.end() - 1));
  s.tail_shape = Projection({descs.back()});
  s.tail_shape_alignment = 1;
  return s;
}

// T is the storage type behind the element type, as uint8_t is for Float8e4m3, and data lists the
// elements row-major. Callers pass exactly as many elements as the sizes multiply to, since a tail
// alignment of 1 leaves no padding.
template <class T>
Tensor tensor(const ProjectionShape& s, ElementType et, const std::vector<T>& data) {
  return Tensor::create(TensorShape(s), std::move(et), Buffer::from_slice<T>(std::span<const T>(data)));
}

// The flags follow from which operand carries the axis. One missing from the input is an input
// tile (N), one missing from the filter is a filter tile (M), one carried by both and summed away
// is a contraction (K), and one carried by both and kept in the output has no flag set (E).
TuContractionAxis axis(const char* tag, uint64_t size, bool input_tile, bool filter_tile, bool contraction) {
  return TuContractionAxis{AxisTag::label(tag), size, input_tile, filter_tile, contraction};
}

// The same codes go through the arm twice, as Int8 with an input zero point of 1 and as Int32 with
// none, so the two references differ: 80, 260, 8, 20 after the zero point is taken off, and 140,
// 320, 12, 24 without it.
TEST(TuContraction, IntegerMatrixProductRequantizedAndSaturated) {
  TensorMap map;
  const std::vector<int8_t> x = {1, 2, 3, 4, 5, 6};          // [M=2, K=3]
  const std::vector<int8_t> w = {10, 20, 30, -1, 2, 3};      // [N=2, K=3]
  const TensorIndex in = map.push(tensor(dense({{"M", 2}, {"K", 3}}), ElementType::new_int8(1, 1.0), x));
  const TensorIndex f = map.push(tensor(dense({{"N", 2}, {"K", 3}}), ElementType::new_int8(0, 1.0), w));
  const TensorIndex out8 = map.push(Tensor::create(TensorShape(dense({{"N", 2}, {"M", 2}})), ElementType::new_int8(0, 1.0), Buffer()));
  const TensorIndex out32 = map.push(Tensor::create(TensorShape(dense({{"N", 2}, {"M", 2}})), ElementType::new_int32(1.0), Buffer()));
  TuContraction c;
  // The description names axes by tag, so it has to agree with the tags and sizes of the shapes
  // above. It holds no element type, which lets one description serve the Int8 and Int32 runs and
  // the refusals below.
  c.slice = {axis("M", 2, false, true, false)};
  c.acc = {axis("K", 3, false, false, true)};
  c.dpe_elementwise = {axis("N", 2, true, false, false)};
  std::vector<int32_t> want(4);  // output order [N, M]
  // The input's zero point of 1 is subtracted before the product; the filter's is 0. For n=0, m=1
  // this gives 3*10 + 4*20 + 5*30 = 260, the one sum that leaves the Int8 range.
  for (int n = 0; n < 2; ++n)
    for (int m = 0; m < 2; ++m)
      for (int k = 0; k < 3; ++k) want[n * 2 + m] += (x[m * 3 + k] - 1) * w[n * 3 + k];
  // Int32 operands and output: the sums unclamped (260 among them).
  const std::vector<int32_t> x32(x.begin(), x.end()), w32(w.begin(), w.end());
  const TensorIndex in32 = map.push(tensor(dense({{"M", 2}, {"K", 3}}), ElementType::new_int32(1.0), x32));
  const TensorIndex f32 = map.push(tensor(dense({{"N", 2}, {"K", 3}}), ElementType::new_int32(1.0), w32));
  std::vector<int32_t> plain(4);
  for (int n = 0; n < 2; ++n)
    for (int m = 0; m < 2; ++m)
      for (int k = 0; k < 3; ++k) plain[n * 2 + m] += x[m * 3 + k] * w[n * 3 + k];
  EXPECT_EQ(values<int32_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in32, f32}, out32, c}, map)), plain);
  std::vector<int8_t> clamped;
  // With scales of 1.0 and an output zero point of 0, requantizing comes down to the clamp, so 260
  // becomes 127 and the other sums pass unchanged.
  for (int32_t v : want) clamped.push_back(static_cast<int8_t>(std::clamp(v, -128, 127)));
  EXPECT_EQ(values<int8_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out8, c}, map)), clamped);

  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelTuContraction{{in, f, f}, out8, c}, map); }),
            "inputs length should be 2");
  // The empty braces stand for the default element type, Float32. Int8 operands cannot produce it,
  // and the message speaks of the output rather than of an operand.
  const TensorIndex outf = map.push(Tensor::create(TensorShape(dense({{"N", 2}, {"M", 2}})), {}, Buffer()));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, outf, c}, map); }),
            "unsupported output element type for LowLevelTuContraction");
  // An Int16 output makes the arm read its operands as i16, so the Int8 input is what gets
  // refused. The expected text therefore carries the input's own type, including its zero point of
  // 1.
  const TensorIndex out16 = map.push(Tensor::create(TensorShape(dense({{"N", 2}, {"M", 2}})), ElementType(ElementKind::Int16, npu_ir_common::QuantizationInfo{{npu_ir_common::QuantizationParameter::from_scale_and_zero_point(ElementKind::Int16, 1.0, 0)}, {}}), Buffer()));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out16, c}, map); }),
            npu_ir_common::invalid_type_reference("i16", ElementType::new_int8(1, 1.0)));
}

// E is carried by both operands and kept, while the two L elements of a lane are multiplied and
// summed. M exists in the input alone, so the same filter is reused for both of its rows.
TEST(TuContraction, Bfloat16LanesThroughTheFloatingPointUnit) {
  TensorMap map;
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<bf16> x(2 * 16 * 2), w(16 * 2);
  // Values are rounded to bf16 before they are stored, and the reference below converts those
  // stored values back. The rounding of the random draws thus stays out of the comparison.
  for (bf16& v : x) v = bf16::from_f32(d(gen));
  for (bf16& v : w) v = bf16::from_f32(d(gen));
  const TensorIndex in = map.push(tensor(dense({{"M", 2}, {"E", 16}, {"L", 2}}), ElementType::bfloat16(), x));
  const TensorIndex f = map.push(tensor(dense({{"E", 16}, {"L", 2}}), ElementType::bfloat16(), w));
  const TensorIndex out = map.push(Tensor::create(TensorShape(dense({{"M", 2}, {"E", 16}})), ElementType::bfloat16(), Buffer()));
  TuContraction c;
  c.slice = {axis("M", 2, false, true, false)};
  c.dpe_elementwise = {axis("E", 16, false, false, false)};
  c.lat = {axis("L", 2, false, false, true)};
  // The result is read as raw 16-bit words and wrapped in bf16 again further down, where it is
  // compared as a float.
  const auto got = values<uint16_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out, c}, map));
  ASSERT_EQ(got.size(), 32u);
  for (size_t m = 0; m < 2; ++m)
    for (size_t e = 0; e < 16; ++e) {
      // Input element [m, e, l] sits at (m * 16 + e) * 2 + l, and filter element [e, l] at e * 2 +
      // l.
      const float want = x[(m * 16 + e) * 2].to_f32() * w[e * 2].to_f32() + x[(m * 16 + e) * 2 + 1].to_f32() * w[e * 2 + 1].to_f32();
      // The relative part allows for rounding to the 8 significant bits of bf16. The absolute part
      // is needed when the two products nearly cancel and the relative allowance shrinks towards
      // zero.
      EXPECT_NEAR(bf16{got[m * 16 + e]}.to_f32(), want, 0.02f * std::fabs(want) + 1e-3f) << m << " " << e;
    }
  // A Float32 output selects the single-precision path, which asks for f32 operands and so rejects
  // the Bfloat16 input.
  const TensorIndex out32 = map.push(Tensor::create(TensorShape(dense({{"M", 2}, {"E", 16}})), {}, Buffer()));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out32, c}, map); }),
            "Invalid type reference of `f32` to tensor of type `Bfloat16`");
}

TEST(TuContraction, Float32OperandsArePlainSingleProducts) {
  // The unit takes no 32-bit operands: Σ_k x[m, k] · w[n, k] in single precision, from zero in
  // k order, converted to the output's kind; the filter must be Float32 too. The products
  // 1e8, -1e8, 1 sum to 1 in this order and to 0 from the other end (and 3, 1e8, -1e8 the
  // other way round), so another order shows.
  TensorMap map;
  // Input row 1 with filter row 1 gives 3, 1e8, -1e8. Adding 1e8 to 3 loses the 3, because floats
  // near 1e8 are 8 apart, so the sum in k order is 0.
  const std::vector<float> x = {1e4f, 1e4f, 1.0f, 3.0f, 1e4f, -1e4f};  // [M=2, K=3]
  const std::vector<float> w = {1e4f, -1e4f, 1.0f, 1.0f, 1e4f, 1e4f};  // [N=2, K=3]
  const TensorIndex in = map.push(tensor(dense({{"M", 2}, {"K", 3}}), ElementType::float32(), x));
  const TensorIndex f = map.push(tensor(dense({{"N", 2}, {"K", 3}}), ElementType::float32(), w));
  TuContraction c;
  c.slice = {axis("M", 2, false, true, false)};
  c.acc = {axis("K", 3, false, false, true)};
  c.dpe_elementwise = {axis("N", 2, true, false, false)};
  std::vector<float> want(4);  // output order [N, M]
  for (int n = 0; n < 2; ++n)
    for (int m = 0; m < 2; ++m)
      for (int k = 0; k < 3; ++k) {
        // The product has a statement of its own, so the multiply and the following add are
        // written as two separate single-precision roundings.
        const float product = x[m * 3 + k] * w[n * 3 + k];
        want[n * 2 + m] = want[n * 2 + m] + product;
      }
  // These literals pin the reference itself. Should the loop above be built with another order or
  // precision, the test stops here and does not blame the arm.
  ASSERT_EQ(want, (std::vector<float>{1.0f, -99980000.0f, 100020000.0f, 0.0f}));
  const TensorShape out_shape(dense({{"N", 2}, {"M", 2}}));
  const TensorIndex out32 = map.push(Tensor::create(out_shape, ElementType::float32(), Buffer()));
  EXPECT_EQ(values<float>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out32, c}, map)), want);
  std::vector<uint16_t> bf, half;
  for (float v : want) {
    // Narrowing is applied once, to the finished sum. In f16 both values near 1e8 go to infinity,
    // of opposite signs, while 1 and 0 stay exact.
    bf.push_back(npu_alu::f32_to_bf16(v));
    half.push_back(npu_alu::f32_to_f16(v));
  }
  const TensorIndex out_bf = map.push(Tensor::create(out_shape, ElementType::bfloat16(), Buffer()));
  EXPECT_EQ(values<uint16_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out_bf, c}, map)), bf);
  const TensorIndex out_half = map.push(Tensor::create(out_shape, ElementType(ElementKind::Float16), Buffer()));
  EXPECT_EQ(values<uint16_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out_half, c}, map)), half);
  // The element values play no part here. The input passes as f32 and the filter's type causes the
  // refusal.
  const TensorIndex bf_filter = map.push(tensor(dense({{"N", 2}, {"K", 3}}), ElementType::bfloat16(), std::vector<bf16>(6)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelTuContraction{{in, bf_filter}, out32, c}, map); }),
            "Invalid type reference of `f32` to tensor of type `Bfloat16`");
}

// Each input is an M row with one K element, so the accumulator adds a single product to zero and
// no rounding happens before the conversion under test.
TEST(TuContraction, Float32ResultsNarrowToTheOutputsHalfWidthKinds) {
  // One product by 1.0 per output: the single-precision value itself reaches the narrowing. f16
  // overflows from 65520 on and makes every NaN the positive quiet one; bf16 rounds to nearest
  // even, keeps the sign of a value that underflows, and quiets NaN.
  const float nan = -std::numeric_limits<float>::quiet_NaN(), tiny = std::numeric_limits<float>::denorm_min();
  // The largest finite f16 is 65504 and the next step would be 65536, so 65520 is the midpoint and
  // goes to infinity, while 65519 stays at 0x7BFF. For bf16, 1.00390625 lies halfway between 1 and
  // 0x3F81 and goes to the even 1; 1.01171875 is halfway too and goes up to 0x3F82. The last value
  // is just above the first tie and must give 0x3F81, which would be lost if it passed through f16
  // on the way.
  const std::vector<float> x = {65519.0f, 65520.0f, nan, 1.0f, -tiny, 1.00390625f, 1.01171875f,
                                std::nextafter(1.00390625f, 2.0f)};
  const std::vector<uint16_t> half = {0x7BFF, 0x7C00, 0x7E00, 0x3C00, 0x8000, 0x3C04, 0x3C0C, 0x3C04};
  const std::vector<uint16_t> bf = {0x4780, 0x4780, 0x7FC0, 0x3F80, 0x8000, 0x3F80, 0x3F82, 0x3F81};
  TensorMap map;
  const uint64_t m = x.size();
  const TensorIndex in = map.push(tensor(dense({{"M", m}, {"K", 1}}), ElementType::float32(), x));
  const TensorIndex f = map.push(tensor(dense({{"N", 1}, {"K", 1}}), ElementType::float32(), std::vector<float>{1.0f}));
  TuContraction c;
  c.slice = {axis("M", m, false, true, false)};
  c.acc = {axis("K", 1, false, false, true)};
  c.dpe_elementwise = {axis("N", 1, true, false, false)};
  const TensorShape out_shape(dense({{"N", 1}, {"M", m}}));
  const TensorIndex out_half = map.push(Tensor::create(out_shape, ElementType(ElementKind::Float16), Buffer()));
  const TensorIndex out_bf = map.push(Tensor::create(out_shape, ElementType::bfloat16(), Buffer()));
  EXPECT_EQ(values<uint16_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out_half, c}, map)), half);
  EXPECT_EQ(values<uint16_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out_bf, c}, map)), bf);
}

// All 32 lanes are compared, twice the 16 of the Bfloat16 test, so results missing from the upper
// half would show. There is no slice axis: E and L account for both operands completely.
TEST(TuContraction, Float8LanesKeepEveryWordOfTheUnit) {
  TensorMap map;
  std::mt19937 gen(8);
  std::uniform_real_distribution<float> d(-1.5f, 1.5f);
  std::vector<uint8_t> x(32 * 2), w(32 * 2);
  // With draws inside 1.5 in size, a sum of two products stays near 4.5 at most, well within the
  // finite range of the type.
  for (uint8_t& v : x) v = npu_alu::f8_e4::from_f32(d(gen));
  for (uint8_t& v : w) v = npu_alu::f8_e4::from_f32(d(gen));
  const ElementType f8(ElementKind::Float8e4m3);
  const TensorIndex in = map.push(tensor(dense({{"E", 32}, {"L", 2}}), f8, x));
  const TensorIndex f = map.push(tensor(dense({{"E", 32}, {"L", 2}}), f8, w));
  const TensorIndex out = map.push(Tensor::create(TensorShape(dense({{"E", 32}})), f8, Buffer()));
  TuContraction c;
  c.dpe_elementwise = {axis("E", 32, false, false, false)};
  c.lat = {axis("L", 2, false, false, true)};
  const auto got = values<uint8_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out, c}, map));
  ASSERT_EQ(got.size(), 32u);
  for (size_t e = 0; e < 32; ++e) {
    const float want = npu_alu::f8_e4::to_f32(x[2 * e]) * npu_alu::f8_e4::to_f32(w[2 * e]) +
                       npu_alu::f8_e4::to_f32(x[2 * e + 1]) * npu_alu::f8_e4::to_f32(w[2 * e + 1]);
    // With three fraction bits, rounding can move a value by up to one part in sixteen, or 6.25
    // percent, which the 7 percent covers. The constant part serves sums that nearly cancel.
    EXPECT_NEAR(npu_alu::f8_e4::to_f32(got[e]), want, 0.07f * std::fabs(want) + 0.02f) << e;
  }
}

TEST(TuContraction, WindowAxesUnfoldTheInput) {
  // out[i] = sum_j x[i + j] * w[j]: the input's X axis becomes window positions X/f and elements X/w.
  TensorMap map;
  const std::vector<int32_t> x = {1, 2, 3, 4, 5}, w = {1, 10, 100};
  // The single axis is put in the tail and the partitioning part is left at its default. The tag
  // carries a stride of its own, separate from the memory stride of 1.
  const auto strided = [](const char* label, uint64_t size) {
    ProjectionShape s;
    s.tail_shape = Projection({AxisDesc(size, 1, AxisTag::label_stride(label, 1))});
    s.tail_shape_alignment = 1;
    return s;
  };
  // Five input elements are just enough for three window positions of three elements, since 3 + 3
  // - 1 = 5.
  const TensorIndex in = map.push(tensor(strided("X", 5), ElementType::new_int32(1.0), x));
  const TensorIndex f = map.push(tensor(strided("X/w", 3), ElementType::new_int32(1.0), w));
  const TensorIndex out = map.push(Tensor::create(TensorShape(strided("X/f", 3)), ElementType::new_int32(1.0), Buffer()));
  TuContraction c;
  // Neither axis is called X, so the arm has to recognise the input's X as the sum of a position
  // and an element. X/f is missing from the filter and is therefore a filter tile.
  c.slice = {TuContractionAxis{AxisTag::label_stride("X/f", 1), 3, false, true, false}};
  c.acc = {TuContractionAxis{AxisTag::label_stride("X/w", 1), 3, false, false, true}};
  // Powers of ten in the filter keep the terms readable: 321 is 1 + 2*10 + 3*100, and a wrong
  // position or a reversed window would change the digits.
  EXPECT_EQ(values<int32_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out, c}, map)),
            (std::vector<int32_t>{321, 432, 543}));
}

TEST(TuContraction, TiledWindowPositionsSplitTheInputAndTheOutput) {
  // out[p] = Σ_j x[p + j] · w[j] over 32 window positions tiled as three "/f" axes listed with
  // strides 1, 16 and 4 (the window's base tag has stride 1): the positions split by the
  // stride-1 axis and then by the stride-4 one, on the input and on the output (the filter
  // carries only the window elements), never by the largest stride. A split of the filter would
  // fail with "tag(X/f_1) not found".
  TensorMap map;
  const auto strided = [](const char* label, int64_t stride, uint64_t size) {
    ProjectionShape s;
    // Two strides meet here: the memory step between neighbours is 1, while the tag's stride is
    // the parameter.
    s.tail_shape = Projection({AxisDesc(size, 1, AxisTag::label_stride(label, stride))});
    s.tail_shape_alignment = 1;
    return s;
  };
  std::vector<int32_t> x(34), w = {1, 10, 100};
  // The values repeat every 7 elements, which does not divide 4 or 16, so tiles put in each
  // other's place give different sums.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int32_t>(i % 7) - 3;
  const ElementType i32 = ElementType::new_int32(1.0);
  const TensorIndex in = map.push(tensor(strided("X", 1, 34), i32, x));
  const TensorIndex f = map.push(tensor(strided("X/w", 1, 3), i32, w));
  const TensorIndex out = map.push(Tensor::create(TensorShape(strided("X/f", 1, 32)), i32, Buffer()));
  const auto tile = [](int64_t stride, uint64_t size) {
    return TuContractionAxis{AxisTag::label_stride("X/f", stride), size, false, true, false};
  };
  TuContraction c;
  // A position is a + 4*b + 16*c with a and b below 4 and c below 2; 22, for example, is 2 + 4*1 +
  // 16*1. Sizes and strides have to chain this way, 1*4 = 4 and 4*4 = 16, to cover the 32
  // positions without gaps or overlap.
  c.slice = {tile(1, 4), tile(16, 2), tile(4, 4)};
  c.acc = {TuContractionAxis{AxisTag::label_stride("X/w", 1), 3, false, false, true}};
  std::vector<int32_t> want(32);
  // The last position reads x[33], the final input element. Position 0 gives -3 - 20 - 100 = -123.
  for (size_t p = 0; p < 32; ++p) want[p] = x[p] + 10 * x[p + 1] + 100 * x[p + 2];
  EXPECT_EQ(values<int32_t>(calculate::calculate_arm(op::LowLevelTuContraction{{in, f}, out, c}, map)), want);
}

}  // namespace
}  // namespace npu_executor_common
