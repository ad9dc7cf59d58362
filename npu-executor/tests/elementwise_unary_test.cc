// The double-precision element kernels through their arms (unary functions, LeakyRelu, Pow), Cast,
// and the 16- and 8-bit float conversions checked exhaustively against plain bit-level references.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "elementwise_testing.h"
#include "executor_fixture.h"
#include "npu_alu/bf16.h"
#include "npu_alu/f8.h"
#include "npu_alu/float_narrowing.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_utils/activation.h"

namespace npu_executor_common::testing {
namespace {

namespace k = npu_executor_common::kernels;
// A positive-signed NaN; negating it flips the sign bit, and sigmoid and tanh are expected to
// answer 1 or -1 by that sign.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares doubles by pattern, because == treats -0.0 and 0.0 as equal.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// ---- unary functions ----

struct UnaryCase {
  const char* name;
  // Builds the operator from the input index and then the output index, so one loop can run
  // operators of different types.
  std::function<OperatorOption(TensorIndex, TensorIndex)> make;
  // Both are doubles, but the loop narrows x to f32 before storing it and narrows want before
  // comparing. A NaN in want accepts any NaN.
  double x, want;
};

TEST(UnaryArms, ElementFunctionsAtTheirEdges) {
  // The tag is passed only for its type. The returned lambda builds a fresh O from the two
  // indices, so this suits operators whose other fields need no value.
  auto mk = [](auto tag) {
    using O = decltype(tag);
    return [](TensorIndex i, TensorIndex o) { return OperatorOption(O{i, o}); };
  };
  // Elu carries a float alpha besides its indices. The case with 0.1f expects that float widened
  // to double, not the double 0.1.
  auto elu = [](float alpha) {
    return [alpha](TensorIndex i, TensorIndex o) { return OperatorOption(op::Elu{i, o, alpha}); };
  };
  const double neg_nan = -kNaN;
  // The magnitudes sit where intermediate terms leave the double range: exp(710) overflows, as
  // does the e^(2x) of tanh at 355, while exp(-800) underflows to 0. Hence silu at -800 is -800 *
  // 0 = -0.0, and at -inf it is -inf * 0 = NaN.
  const std::vector<UnaryCase> cases = {
      {"sigmoid 0", mk(op::Sigmoid{}), 0, 0.5},
      {"sigmoid 710", mk(op::Sigmoid{}), 710, 1.0},
      {"sigmoid +inf", mk(op::Sigmoid{}), kInf, 1.0},
      {"sigmoid -800", mk(op::Sigmoid{}), -800, 0.0},
      {"sigmoid nan", mk(op::Sigmoid{}), kNaN, 1.0},
      {"sigmoid -nan", mk(op::Sigmoid{}), neg_nan, -1.0},
      {"tanh 355", mk(op::Tanh{}), 355, 1.0},
      {"tanh -inf", mk(op::Tanh{}), -kInf, -1.0},
      {"tanh -nan", mk(op::Tanh{}), neg_nan, -1.0},
      {"softplus 0", mk(op::Softplus{}), 0, 0.6931471805599453},
      {"softplus 710", mk(op::Softplus{}), 710, kInf},
      {"softplus -800", mk(op::Softplus{}), -800, 0.0},
      {"gelu -40", mk(op::Gelu{}), -40, -0.0},
      {"gelu +inf", mk(op::Gelu{}), kInf, kInf},
      {"gelu -inf", mk(op::Gelu{}), -kInf, kNaN},
      {"silu -800", mk(op::Silu{}), -800, -0.0},
      {"silu +inf", mk(op::Silu{}), kInf, kInf},
      {"silu -inf", mk(op::Silu{}), -kInf, kNaN},
      {"elu -1", elu(1.0f), -1.0, std::exp(-1.0) - 1.0},
      {"elu -0", elu(1.0f), -0.0, -0.0},
      {"elu -inf", elu(1.0f), -kInf, -1.0},
      {"elu alpha widened", elu(0.1f), -kInf, -static_cast<double>(0.1f)},
      {"log 0", mk(op::Log{}), 0, -kInf},
      {"log -1", mk(op::Log{}), -1, kNaN},
      {"exp 710", mk(op::Exp{}), 710, kInf},
      {"erf 6", mk(op::Erf{}), 6, 1.0},
      {"erf -6", mk(op::Erf{}), -6, -1.0},
      {"sqrt -1", mk(op::Sqrt{}), -1, kNaN},
      {"sqrt -0", mk(op::Sqrt{}), -0.0, -0.0},
      {"abs -0", mk(op::Abs{}), -0.0, 0.0},
      {"abs -inf", mk(op::Abs{}), -kInf, kInf},
      {"sin 0", mk(op::Sin{}), 0, 0.0},
      {"cos 0", mk(op::Cos{}), 0, 1.0},
  };
  for (const UnaryCase& c : cases) {
    // Each case gets its own map, so no tensor from an earlier case can influence it.
    ExecutorFixture f;
    TensorIndex in = f.add<float>(sizes({1}), {}, {static_cast<float>(c.x)});
    TensorIndex out = f.add_empty(sizes({1}));
    const auto got = output_of<float>(calculate::calculate_output_buffer(c.make(in, out), f.map));
    // This must stop the test on a mismatch, since got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << c.name;
    // NaN payloads are left open, so only NaN-ness is tested. Other results are compared by bits,
    // which separates abs(-0) = 0.0 from sqrt(-0) = -0.0.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got[0])) << c.name;
    else
      EXPECT_EQ(std::bit_cast<uint32_t>(got[0]), std::bit_cast<uint32_t>(static_cast<float>(c.want))) << c.name;
  }
  // The double-precision values themselves, where the f32 output would hide them.
  EXPECT_EQ(npu_utils::softplus(0), 0.6931471805599453);
  // A tiny negative double would also narrow to -0.0f, so only the double shows that the result is
  // exactly negative zero.
  EXPECT_EQ(bits(npu_utils::gelu(-40)), bits(-0.0));
}

TEST(UnaryArms, QuantizedInputsAreDequantizedAndOutputsQuantized) {
  ExecutorFixture f;
  // Per-channel Int8 input: the same codes mean different reals in the two channels.
  const std::vector<double> scales = {0.5, 0.25};
  // Axis 0 selects the scale, so the rows mean {1, -2} and {0.5, -1}.
  TensorIndex in = f.add<int8_t>(sizes({2, 2}), ElementType::new_int8_per_axis(scales, npu_ir_common::AxisIndex(0)),
                                 {2, -4, 2, -4});
  // Absolute values 1, 2, 0.5 and 1 are stored as value / 0.25 + 10, which gives 14, 18, 12 and
  // 14.
  TensorIndex out = f.add_empty(sizes({2, 2}), ElementType::new_uint8(10, 0.25));
  const auto got = output_of<uint8_t>(calculate::calculate_output_buffer(op::Abs{in, out}, f.map));
  EXPECT_EQ(got, (std::vector<uint8_t>{14, 18, 12, 14}));
  // NaN stores the zero point.
  TensorIndex neg = f.add<float>(sizes({1}), {}, {-1});
  TensorIndex q = f.add_empty(sizes({1}), ElementType::new_uint8(7, 0.1));
  EXPECT_EQ(output_of<uint8_t>(calculate::calculate_output_buffer(op::Sqrt{neg, q}, f.map)), std::vector<uint8_t>{7});
  // Int4 elements are packed two to a byte, and the unary path refuses them as input instead of
  // unpacking them.
  TensorIndex packed = f.add(Tensor::create(sizes({2}), ElementType::new_int4(0, 1.0), Buffer::pack_int4(std::vector<int8_t>{1, 2})));
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Exp{packed, out}, f.map); }), "not implemented");
}

TEST(UnaryArms, Bf16OutputsRoundOnTheUpperHalfOfTheDouble) {
  // 2^30 · (1 + 3·2^-8 - 2^-30) lies just below a tie with an odd lower neighbour: rounded once
  // from the double it stays below (0x4E81); through f32 it would become the tie and go up (0x4E82).
  ExecutorFixture f;
  // Near 2^30 neighbouring bf16 values are 2^23 apart, so 3 * 2^22 is one and a half steps and the
  // -1 puts x just under the tie. An f32 has a spacing of 128 there and would lose the -1; a
  // double holds x exactly.
  const int64_t x = (int64_t{1} << 30) + 3 * (int64_t{1} << 22) - 1;
  TensorIndex in = f.add<int64_t>(sizes({1}), ElementType(ElementKind::Int64), {x});
  TensorIndex out = f.add_empty(sizes({1}), ElementType::bfloat16());
  EXPECT_EQ(output_of<uint16_t>(calculate::calculate_output_buffer(op::Abs{in, out}, f.map)), std::vector<uint16_t>{0x4E81});
}

// ---- LeakyRelu ----

TEST(LeakyRelu, FloatAndPerPositionQuantizedOutputs) {
  ExecutorFixture f;
  // The inputs cover the scaled branch, the pass-through branch and negative zero, whose sign must
  // survive.
  TensorIndex in = f.add<float>(sizes({4}), {}, {-2, 3, -0.0f, 0.5});
  TensorIndex f32 = f.add_empty(sizes({4}));
  const auto got = output_of<float>(calculate::calculate_output_buffer(op::LeakyRelu{in, f32, 0.1}, f.map));
  // The product is formed in double and narrowed once, so the expectation does the same rather
  // than multiplying by 0.1f.
  EXPECT_EQ(got[0], static_cast<float>(-2 * 0.1));
  EXPECT_EQ(got[1], 3.0f);
  EXPECT_TRUE(std::signbit(got[2]));
  // (min, max) = (-1, 1): scale 2/255, zero point 0; 0.5 stores round(63.75) = 64.
  TensorIndex i8 = f.add_empty(sizes({4}), int8(-1, 1));
  // The scaled -2 is -0.2, or -25.5 steps of 2/255, and rounds away from zero to -26. The 3 lies
  // far above the range and saturates at 127.
  EXPECT_EQ(output_of<int8_t>(calculate::calculate_output_buffer(op::LeakyRelu{in, i8, 0.1}, f.map)),
            (std::vector<int8_t>{-26, 127, 0, 64}));
  // min == max == 0: the epsilon scale sends every sign to an end of the range.
  TensorIndex flat = f.add_empty(sizes({4}), ElementType(ElementKind::Uint8, npu_ir_common::QuantizationInfo{
                                                                                  {npu_ir_common::QuantizationParameter{0, 0}}, {}}));
  // Zero divided by the tiny scale is still zero and stores the zero point 0, while -0.2 clamps to
  // 0 and the positive inputs clamp to 255.
  EXPECT_EQ(output_of<uint8_t>(calculate::calculate_output_buffer(op::LeakyRelu{in, flat, 0.1}, f.map)),
            (std::vector<uint8_t>{0, 255, 0, 255}));
  // With min == max == 1 the epsilon scale makes min / scale enormous, so subtracting it from -128
  // leaves the int32 range. The expected result is an error, not a wrapped zero point.
  TensorIndex one = f.add_empty(sizes({4}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo{
                                                                                 {npu_ir_common::QuantizationParameter{1, 1}}, {}}));
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::LeakyRelu{in, one, 0.1}, f.map); }),
            "attempt to subtract with overflow");
  TensorIndex i64 = f.add_empty(sizes({4}), ElementType(ElementKind::Int64));
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::LeakyRelu{in, i64, 0.1}, f.map); }),
            "not implemented: i64");
}

// Calls the quantizing kernel directly, without a tensor map, and checks it against the formula
// written out element by element.
TEST(LeakyRelu, PerAxisOutputsTakeTheirChannelsParameter) {
  const std::vector<double> scales = {1.0 / 127, 2.0 / 127};
  const ElementType t = ElementType::new_int8_per_axis(scales, npu_ir_common::AxisIndex(1));
  // Both columns hold the same reals, so any difference between them in the output comes from the
  // channel's parameter alone.
  std::vector<double> v = {0.5, 0.5, -0.25, -0.25};
  const auto values = npu_utils::NdArray<double>::from_vec({2, 2}, v);
  const auto got = k::quantize_at_position<int8_t>(t, {2, 2}, values.view());
  // Each element with the parameter of its own channel, derived from (min, max) as written.
  for (uint64_t r = 0; r < 2; ++r)
    for (uint64_t c = 0; c < 2; ++c) {
      const auto& p = t.quantization_parameter_at(std::vector<uint64_t>{2, 2}, std::vector<uint64_t>{r, c});
      const double scale = (p.max - p.min) / 255.0;
      // The zero point is the shift that places min at code -128. The order matters: min / scale
      // is rounded first and subtracted afterwards as an integer.
      const int32_t zp = -128 - static_cast<int32_t>(std::round(p.min / scale));
      // Rounding comes before the zero point is added, and clamping comes last, so the narrowing
      // to int8_t is always in range.
      const double q = std::clamp(std::round(values.view().at({r, c}) / scale) + zp, -128.0, 127.0);
      EXPECT_EQ(got.view().at({r, c}), static_cast<int8_t>(q)) << r << c;
    }
  // Guards against a kernel that applies one channel's parameter everywhere: 0.5 must get
  // different codes in the two channels.
  EXPECT_NE(got.view().at({0, 0}), got.view().at({0, 1}));
  // A zero dimension leaves no position to visit, so the result is empty and no error is raised.
  EXPECT_EQ(k::quantize_at_position<uint8_t>(t, {0, 2}, npu_utils::NdArray<double>({0, 2}, 0).view()).size(), 0u);
  // Sizes the values do not cover name the first position of the walk that they lack.
  const auto two_by_three = npu_utils::NdArray<double>({2, 3}, 0.0);
  const ElementType one = ElementType::new_int8(0, 1.0);
  // The last axis moves fastest. Sizes {3, 4} exceed both dimensions but fail at [0, 3], before
  // row 2 is reached; {3, 3} passes two full rows and fails at [2, 0]. A rank mismatch has its own
  // message.
  for (const auto& [sizes, message] : std::vector<std::pair<std::vector<uint64_t>, std::string>>{
           {{2, 4}, "invalid pos([0, 3]) in shape([2, 3])"},
           {{3, 4}, "invalid pos([0, 3]) in shape([2, 3])"},
           {{3, 3}, "invalid pos([2, 0]) in shape([2, 3])"},
           {{2}, "the length of shape and pos should be equal."}})
    EXPECT_EQ(error_of([&] { k::quantize_at_position<int8_t>(one, sizes, two_by_three.view()); }), message);
}

// ---- Pow ----

TEST(Pow, BroadcastsTheExponentAndKeepsTheLibrarysSpecialCases) {
  ExecutorFixture f;
  // The base mixes a negative, a zero and a NaN with ordinary values, so one tensor serves several
  // exponents.
  TensorIndex base = f.add<float>(sizes({2, 3}), {}, {2, -8, 0, std::nanf(""), -2, 4});
  TensorIndex third = f.add<float>(sizes({1}), {}, {1.0f / 3});
  TensorIndex zero = f.add<float>(sizes({1}), {}, {0});
  TensorIndex two = f.add<float>(sizes({2}), {}, {1, 2});
  TensorIndex out = f.add_empty(sizes({2, 3}));
  // pow(x, 0) is 1 for every x, including 0 and NaN, so all six results must be exactly 1.
  const auto ones = output_of<float>(calculate::calculate_output_buffer(op::Pow{base, zero, out}, f.map));
  EXPECT_EQ(ones, std::vector<float>(6, 1.0f));
  const auto cube = output_of<float>(calculate::calculate_output_buffer(op::Pow{base, third, out}, f.map));
  EXPECT_TRUE(std::isnan(cube[1]));  // a negative base to a non-integral power
  // The exponent is the f32 nearest to one third, widened to double. Using 1.0 / 3 here would test
  // a different power.
  EXPECT_EQ(cube[5], static_cast<float>(std::pow(4.0, static_cast<double>(1.0f / 3))));
  // Broadcasting aligns trailing axes, so an exponent of length 2 meets the base's last axis of
  // length 3 and is refused, although it matches the first axis.
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Pow{base, two, out}, f.map); }),
            "incompatible shapes: [2, 3], [2]");
  TensorIndex minus = f.add<float>(sizes({1}), {}, {-1});
  // The tensor named zero is both the base and the description of the output. The result is read
  // from the returned buffer: 0 to the power -1 is +infinity.
  const auto inf = output_of<float>(calculate::calculate_output_buffer(op::Pow{zero, minus, zero}, f.map));
  EXPECT_EQ(inf[0], std::numeric_limits<float>::infinity());
  // Int8 operands and output, each with its own parameters.
  TensorIndex qb = f.add<int8_t>(sizes({2}), ElementType::new_int8(0, 0.5), {4, -6});
  TensorIndex qp = f.add<int8_t>(sizes({1}), ElementType::new_int8(1, 1.0), {3});
  TensorIndex qo = f.add_empty(sizes({2}), ElementType::new_int8(-10, 0.25));
  EXPECT_EQ(output_of<int8_t>(calculate::calculate_output_buffer(op::Pow{qb, qp, qo}, f.map)),
            (std::vector<int8_t>{6, 26}));
}

TEST(Pow, MatchesTheScalarLoopAtAwkwardSizes) {
  // The row counts include an empty tensor, and their element counts 0, 3, 21, 51 and 192 are
  // mostly not multiples of a power-of-two block.
  for (size_t n : {0u, 1u, 7u, 17u, 64u}) {
    ExecutorFixture f;
    std::vector<float> b(n * 3), p = {0.5f, -1.0f, 3.0f};
    // The first six bases are negative, so the power 0.5 yields NaN at i = 0 and 3, while -1 and 3
    // stay defined there.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i) * 0.37f - 2.0f;
    TensorIndex base = f.add<float>(sizes({n, 3}), {}, b);
    TensorIndex power = f.add<float>(sizes({3}), {}, p);
    TensorIndex out = f.add_empty(sizes({n, 3}));
    const auto got = output_of<float>(calculate::calculate_output_buffer(op::Pow{base, power, out}, f.map));
    ASSERT_EQ(got.size(), b.size());
    for (size_t i = 0; i < b.size(); ++i) {
      // The exponent repeats along the last axis, so element i uses p[i % 3]. The power is taken
      // in double and narrowed once.
      const float want = static_cast<float>(std::pow(static_cast<double>(b[i]), static_cast<double>(p[i % 3])));
      // NaN never compares equal to itself, so it needs a separate check.
      if (std::isnan(want))
        ASSERT_TRUE(std::isnan(got[i])) << i;
      else
        ASSERT_EQ(got[i], want) << i;
    }
  }
}

// ---- Cast ----

// Plain bit-level references, written from the formats' definitions.
uint32_t bf16_to_f32_bits(uint16_t b) {
  // Sets the quiet bit on NaNs and keeps the rest of the payload, so 0x7F81 becomes 0x7FC1.
  // Infinity, 0x7F80, is not greater than the bound and stays unchanged.
  if ((b & 0x7FFF) > 0x7F80) b |= 0x40;
  return static_cast<uint32_t>(b) << 16;
}
// Decodes one sign bit, ebits of exponent and mbits of mantissa. The flag e4m3 selects the variant
// without infinities, where the top exponent still holds finite values.
uint32_t f8_to_f32_bits(uint8_t code, int ebits, int mbits, bool e4m3) {
  const int bias = (1 << (ebits - 1)) - 1;
  const int e = (code >> mbits) & ((1 << ebits) - 1), m = code & ((1 << mbits) - 1);
  const bool neg = code & 0x80;
  const bool all_ones = e == (1 << ebits) - 1;
  // In e4m3 only the all-ones mantissa is NaN; otherwise any nonzero mantissa under the top
  // exponent is. Every NaN, whatever its sign, maps to the one pattern 0x7FC00000.
  if (e4m3 ? (all_ones && m == (1 << mbits) - 1) : (all_ones && m != 0)) return 0x7FC00000u;
  if (!e4m3 && all_ones) return neg ? 0xFF800000u : 0x7F800000u;
  // Exponent 0 has no implicit leading bit and uses the scale of exponent 1. For e4m3 code 0x7E, e
  // = 15 and m = 6 give (6 + 8) * 2^(15 - 7 - 3) = 448.
  const double v = e == 0 ? std::ldexp(m, 1 - bias - mbits) : std::ldexp(m + (1 << mbits), e - bias - mbits);
  // The sign is applied to the finished value, so a negative zero code keeps its sign. The
  // narrowing is exact for these small formats.
  return std::bit_cast<uint32_t>(static_cast<float>(neg ? -v : v));
}

TEST(Cast, EveryBf16AndF8PatternWidensExactly) {
  ExecutorFixture f;
  std::vector<uint16_t> all16(65536);
  for (uint32_t i = 0; i < 65536; ++i) all16[i] = static_cast<uint16_t>(i);
  std::vector<uint8_t> all8(256);
  for (uint32_t i = 0; i < 256; ++i) all8[i] = static_cast<uint8_t>(i);
  TensorIndex bf = f.add<uint16_t>(sizes({256, 256}), ElementType::bfloat16(), all16);
  TensorIndex e4 = f.add<uint8_t>(sizes({256}), ElementType(ElementKind::Float8e4m3), all8);
  TensorIndex e5 = f.add<uint8_t>(sizes({256}), ElementType(ElementKind::Float8e5m2), all8);
  TensorIndex out16 = f.add_empty(sizes({256, 256}));
  TensorIndex out8 = f.add_empty(sizes({256}));
  // The f32 output is read back as raw words, so NaN patterns and the sign of zero are compared
  // too.
  const auto w16 = output_of<uint32_t>(calculate::calculate_output_buffer(op::Cast{bf, out16}, f.map));
  for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(w16[i], bf16_to_f32_bits(static_cast<uint16_t>(i))) << i;
  const auto w4 = output_of<uint32_t>(calculate::calculate_output_buffer(op::Cast{e4, out8}, f.map));
  const auto w5 = output_of<uint32_t>(calculate::calculate_output_buffer(op::Cast{e5, out8}, f.map));
  for (uint32_t i = 0; i < 256; ++i) {
    ASSERT_EQ(w4[i], f8_to_f32_bits(static_cast<uint8_t>(i), 4, 3, true)) << i;
    ASSERT_EQ(w5[i], f8_to_f32_bits(static_cast<uint8_t>(i), 5, 2, false)) << i;
  }
  EXPECT_EQ(w16[0x7F81], 0x7FC10000u);
  EXPECT_EQ(std::bit_cast<float>(w4[0x7E]), 448.0f);
  EXPECT_EQ(std::bit_cast<float>(w5[0x7B]), 57344.0f);
}

TEST(Cast, IntegersSignExtendWhateverTheirQuantization) {
  ExecutorFixture f;
  // Dequantizing would turn -128 into (-128 - 17) * 0.3 = -43.5, but the cast is expected to carry
  // the stored codes over and ignore the scales and zero points on both sides.
  TensorIndex i8 = f.add<int8_t>(sizes({3}), ElementType::new_int8(17, 0.3), {-128, 0, 127});
  // In four bits -1 is 0xF, so a missing sign extension would show up as 15.
  TensorIndex i4 = f.add(Tensor::create(sizes({3}), ElementType::new_int4(2, 0.5), Buffer::pack_int4(std::vector<int8_t>{-8, 7, -1})));
  TensorIndex out = f.add_empty(sizes({3}), ElementType::new_int32(2.0));
  EXPECT_EQ(output_of<int32_t>(calculate::calculate_output_buffer(op::Cast{i8, out}, f.map)),
            (std::vector<int32_t>{-128, 0, 127}));
  EXPECT_EQ(output_of<int32_t>(calculate::calculate_output_buffer(op::Cast{i4, out}, f.map)),
            (std::vector<int32_t>{-8, 7, -1}));
  TensorIndex empty_in = f.add<int8_t>(sizes({0, 3}), ElementType::new_int8(0, 1.0), {});
  TensorIndex empty_out = f.add_empty(sizes({0, 3}), ElementType::new_int32(1.0));
  EXPECT_EQ(calculate::calculate_output_buffer(op::Cast{empty_in, empty_out}, f.map).len(), 0u);
}

TEST(Cast, PairsWithoutAConversionAreRefusedByTheirTypes) {
  ExecutorFixture f;
  TensorIndex f32 = f.add<float>(sizes({1}), {}, {1});
  TensorIndex i8 = f.add<int8_t>(sizes({1}), ElementType::new_int8(0, 1.0), {1});
  TensorIndex b = f.add<uint8_t>(sizes({1}), ElementType(ElementKind::Bool), {1});
  TensorIndex bf_out = f.add_empty(sizes({1}), ElementType::bfloat16());
  TensorIndex f32_out = f.add_empty(sizes({1}));
  const std::string i8_text = ElementType::new_int8(0, 1.0).fmt_display();
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Cast{f32, i8}, f.map); }),
            "not yet implemented: Cast: f32 -> " + i8_text);
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Cast{f32, bf_out}, f.map); }),
            "not yet implemented: Cast: f32 -> bf16");
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Cast{b, f32_out}, f.map); }),
            "not yet implemented: Cast: bool -> f32");
  // From an Int8 input the message names only the output type, unlike the other refusals, which
  // name the pair.
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Cast{i8, f32_out}, f.map); }),
            "not yet implemented: Cast: f32");
  // An unknown output index is reported as a missing tensor, not as an unsupported conversion.
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Cast{f32, TensorIndex(99)}, f.map); }),
            "no tensor exists for 99");
}

TEST(Refused, ComparisonsLogicAndSelectionBeforeReadingAnyTensor) {
  ExecutorFixture f;
  // No tensor has this index. Looking it up would produce a missing-tensor error, so the expected
  // text shows that the refusal comes first.
  const TensorIndex none(50);
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Equal{none, none, none}, f.map); }),
            "not yet implemented: Equal");
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Where{none, none, none, none}, f.map); }),
            "not yet implemented: Where");
}

// ---- the conversions themselves ----

uint16_t bf16_nearest_even(uint32_t u) {
  const uint32_t lower = u & 0xFFFF, upper = u >> 16;
  // A carry out of the mantissa moves into the exponent by plain addition, which is still the next
  // value up. The largest finite f32 has the upper half 0x7F7F and so becomes 0x7F80, infinity.
  return static_cast<uint16_t>(upper + ((lower > 0x8000 || (lower == 0x8000 && (upper & 1))) ? 1 : 0));
}

TEST(Conversions, Bf16FromF32RoundsToNearestEvenOverEveryPatternAndItsNeighbours) {
  for (uint32_t b = 0; b < 65536; ++b) {
    // The lower halves stand at and beside each decision point: exact, just above exact, just
    // below the tie, the tie, just above it, and the last value before the next pattern.
    for (uint32_t low : {0x0000u, 0x0001u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu}) {
      const uint32_t u = (b << 16) | low;
      const uint16_t got = npu_alu::bf16::from_f32(std::bit_cast<float>(u)).bits;
      if ((u & 0x7FFFFFFF) > 0x7F800000) {
        // A NaN keeps its upper half and gains the quiet bit. Without that bit, 0x7F800001 would
        // shrink to 0x7F80 and read as infinity.
        ASSERT_EQ(got, static_cast<uint16_t>((u >> 16) | 0x40)) << std::hex << u;
      } else {
        ASSERT_EQ(got, bf16_nearest_even(u)) << std::hex << u;
      }
    }
  }
  // 1 + 2^-8 is a tie above the even 0x3F80 and stays there, whereas 1 + 3 * 2^-8 is a tie above
  // the odd 0x3F81 and goes up to 0x3F82.
  EXPECT_EQ(npu_alu::bf16::from_f32(1.0f + 0x1p-8f).bits, 0x3F80);
  EXPECT_EQ(npu_alu::bf16::from_f32(1.0f + 0x1p-8f + 0x1p-9f).bits, 0x3F81);
  EXPECT_EQ(npu_alu::bf16::from_f32(1.0f + 3 * 0x1p-8f).bits, 0x3F82);
  EXPECT_EQ(npu_alu::bf16::from_f32(std::numeric_limits<float>::max()).bits, 0x7F80);
}

TEST(Conversions, Bf16FromF64RoundsOnTheUpperHalfOnly) {
  struct Row {
    double x;
    uint16_t want;
  };
  // The upper half of a double holds 20 mantissa bits, so the added 2^-20 breaks the tie and 2^-40
  // does not. The small values cover subnormals in steps of 2^-133: 0x1.ffp-127 is 127.75 steps
  // and rounds up to 0x0080, the smallest normal.
  const std::vector<Row> rows = {
      {1.0 + 0x1p-8 + 0x1p-40, 0x3F80}, {1.0 + 0x1p-8 + 0x1p-20, 0x3F81}, {0x1p128, 0x7F80}, {-0x1p-142, 0x8000},
      {0x1p-133, 0x0001},               {-kInf, 0xFF80},                  {0x1p-127, 0x0040}, {0x1.ffp-127, 0x0080},
  };
  for (const Row& r : rows) EXPECT_EQ(npu_alu::bf16::from_f64(r.x).bits, r.want) << r.x;
  // A NaN whose payload lies only in the lower half is still a (quiet) NaN.
  EXPECT_EQ(npu_alu::bf16::from_f64(std::bit_cast<double>(0x7FF0000000000001ull)).bits, 0x7FC0);
  // Over normal values the rule is the f32 rounding of the value with its lower 32 bits cleared.
  std::mt19937_64 g(9);
  // The fixed seed makes the draws repeatable. Exponents are uniform over 2048 codes and 254 pass
  // the filter, so about one draw in eight is checked.
  for (int i = 0; i < 200000; ++i) {
    const uint64_t u = g();
    const int e = static_cast<int>((u >> 52) & 0x7FF) - 1023;
    // Outside these exponents the value is not a normal f32, and the narrowing in the reference
    // could round a second time.
    if (e < -126 || e > 127) continue;
    // Clearing the lower word leaves at most 20 mantissa bits, which an f32 holds exactly, so the
    // reference rounds only once.
    const double cut = std::bit_cast<double>(u & 0xFFFFFFFF00000000ull);
    ASSERT_EQ(npu_alu::bf16::from_f64(std::bit_cast<double>(u)).bits,
              bf16_nearest_even(std::bit_cast<uint32_t>(static_cast<float>(cut))))
        << std::hex << u;
  }
}

// Valid for finite half-precision patterns only, as exponent 31 gets no special treatment. For
// 0x3C00, e = 15 and m = 0 give 1024 * 2^-10 = 1.
float f16_value(uint16_t h) {
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(m | 0x400, e - 25);
  return static_cast<float>((h & 0x8000) ? -v : v);
}

TEST(Conversions, HalfAndF8NarrowingsRoundTripEveryFinitePattern) {
  for (uint32_t h = 0; h < 65536; ++h) {
    if (((h >> 10) & 0x1F) == 0x1F) continue;  // infinities and NaNs
    // Comparing patterns rather than values also checks that 0x8000, negative zero, survives.
    ASSERT_EQ(npu_alu::f32_to_f16(f16_value(static_cast<uint16_t>(h))), h) << h;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    const auto code = static_cast<uint8_t>(b);
    // Only 0x7F and 0xFF are skipped, the NaNs of this format.
    if ((b & 0x7F) != 0x7F) { ASSERT_EQ(npu_alu::f8_e4::from_f32(npu_alu::f8_e4::to_f32(code)), code) << b; }
    // From 0x7C upwards the codes are infinity and NaNs, so the finite patterns end at 0x7B.
    if ((b & 0x7F) < 0x7C) { ASSERT_EQ(npu_alu::f8_e5::from_f32(npu_alu::f8_e5::to_f32(code)), code) << b; }
  }
  // Overflow differs by format: e4 saturates at its largest finite value, 448, while e5 goes to
  // infinity and keeps the sign.
  EXPECT_EQ(npu_alu::f8_e4::from_f32(1e9f), 0x7E);
  EXPECT_EQ(npu_alu::f8_e5::from_f32(-1e9f), 0xFC);
}

}  // namespace
}  // namespace npu_executor_common::testing
