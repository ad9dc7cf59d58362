// The quantized vector-op records, their per-element operations and their evaluation over
// broadcast tensors.
#include "npu_alu/vector_op.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace npu_alu {
namespace {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using npu_utils::testing::error_of;

// Zero points 0, scales lhs 0.5, rhs 0.25, output 0.5: the inputs 10 and 8 stand for 5.0 and 2.0.
TEST(VectorOpParams, WorkedElementResults) {
  const AddParams add = VectorOpParams::add(0, 0, 0, 0.5, 0.25, 0.5);
  EXPECT_EQ(add, (AddParams{0, 0, 0, 1 << 30, -1, 1 << 30, -18, 20}));
  const SubParams sub = VectorOpParams::sub(0, 0, 0, false, 0.5, 0.25, 0.5);
  const SubParams swapped = VectorOpParams::sub(0, 0, 0, true, 0.5, 0.25, 0.5);
  EXPECT_LT(swapped.output_multiplier, 0);
  EXPECT_LT(sub.rhs_multiplier, 0);
  const MulParams mul = VectorOpParams::mul(0, 0, 0, 0.5, 0.25, 0.5);
  const DivParams div = VectorOpParams::div(0, 0, 0, 0.5, 0.25, 0.5);
  const struct {
    const char* what;
    int got, want;
  } rows[] = {
      {"add", add.apply<std::uint8_t>(10, 8), 14},
      {"sub", sub.apply<std::uint8_t>(10, 8), 6},
      {"sub swapped", swapped.apply<std::int8_t>(10, 8), -6},
      {"mul", mul.apply<std::uint8_t>(10, 8), 20},
      {"mul f32", mul.apply_f32<std::uint8_t>(10, 8), 20},
      {"div", div.apply<std::uint8_t>(10, 8), 5},
      {"div by 0.75", div.apply<std::uint8_t>(10, 3), 13},
      {"div by zero", div.apply<std::uint8_t>(10, 0), 255},
      {"zero by zero", div.apply<std::uint8_t>(0, 0), 0},
      {"i8 div by zero", div.apply<std::int8_t>(10, 0), 127},
      {"i8 zero by zero", div.apply<std::int8_t>(0, 0), -128},
      {"zero dividend, right shift past the word", VectorOpParams::div(0, 0, 5, 1.0, 1.0, 1.0).apply<std::uint8_t>(0, 4), 5},
      {"mul f64", MulF64Params{0, 0, 0, 0.3}.apply<std::uint8_t>(3, 3), 2},
      {"mul f64 i8", MulF64Params{0, 0, 0, 0.3}.apply<std::int8_t>(-3, 3), -2},
      {"mul f64 zero points: (10 - 2)(3 - 1) 0.5 + 7", MulF64Params{2, 1, 7, 0.5}.apply<std::int8_t>(10, 3), 15},
      {"u8 add clamps 300", VectorOpParams::add(0, 0, 0, 1.0, 1.0, 1.0).apply<std::uint8_t>(200, 100), 255},
      {"i8 mul clamps -200", VectorOpParams::mul(0, 0, 0, 1.0, 1.0, 1.0).apply<std::int8_t>(-20, 10), -128},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(quantized_div(div, 10, 0), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(quantized_div(div, -10, 0), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(quantized_mul(VectorOpParams::mul(0, 0, 7, 1.0, 1.0, 1.0), 1000, 1000), 1000007);
  // The double-factor product over i32: truncated toward zero, saturated, NaN to 0, then the
  // output zero point (checked) and no clamp.
  EXPECT_EQ(quantized_mul(MulF64Params{0, 0, 5, 0.3}, -3, 3), -2 + 5);
  EXPECT_EQ(quantized_mul(MulF64Params{0, 0, 0, 1e10}, -1000, 1000), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(quantized_mul(MulF64Params{0, 0, -1, 1e10}, 1000, 1000), std::numeric_limits<std::int32_t>::max() - 1);
  EXPECT_EQ(quantized_mul(MulF64Params{0, 0, 9, std::nan("")}, 2, 2), 9);
  EXPECT_EQ(error_of([] { quantized_mul(MulF64Params{0, 0, 1, 1e10}, 1000, 1000); }), "attempt to add with overflow");
}

TEST(VectorOpParams, ConstructionFailures) {
  const double nan = std::nan("");
  const struct {
    std::function<void()> f;
    const char* text;
  } rows[] = {
      {[] { VectorOpParams::add(0, 0, 0, 0.25, 0.5, 1.0); }, "`lhs_scale(0.25)` should be greater than or equal to `rhs_scale(0.5)`."},
      {[] { VectorOpParams::sub(0, 0, 0, true, 0.25, 0.5, 1.0); }, "`lhs_scale(0.25)` should be greater than or equal to `rhs_scale(0.5)`."},
      {[nan] { VectorOpParams::add(0, 0, 0, nan, 0.5, 1.0); }, "`lhs_scale(NaN)` should be greater than or equal to `rhs_scale(0.5)`."},
      {[] { AddParams{0, 0, 0, 1, 0, 1, 0, 0}.apply<std::uint8_t>(1, 1); }, "left_shift(0) should be in 1..=31"},
      {[] { quantized_mul(VectorOpParams::mul(0, 0, 0, 1.0, 1.0, 1.0), 1 << 16, 1 << 16); }, "attempt to multiply with overflow"},
      {[] { quantized_div(VectorOpParams::div(std::numeric_limits<std::int32_t>::max(), 0, 0, 1, 1, 1), -5, 1); }, "attempt to subtract with overflow"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(r.f), r.text);
  // A zero output scale makes an infinite factor, which the multiplier cannot hold: the scales
  // come from outside, so the record is refused rather than an invariant broken.
  const std::function<void()> zero_output[] = {[] { VectorOpParams::add(0, 0, 0, 0.5, 0.25, 0.0); },
                                               [] { VectorOpParams::mul(0, 0, 0, 0.5, 0.25, 0.0); },
                                               [] { VectorOpParams::div(0, 0, 0, 0.5, 0.25, 0.0); },
                                               [] { VectorOpParams::unary(0, 0, 0.5, 0.0); }};
  for (const auto& f : zero_output) EXPECT_EQ(error_of(f), "assertion failed: q <= (1 << 31)");
  // A factor of 2^127 or more has no shift that fits.
  EXPECT_EQ(error_of([] { VectorOpParams::unary(0, 0, 1e30, 1e-30); }), "out of range integral type conversion attempted");
}

TEST(VectorOpParams, ScalesAreTakenAsGiven) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // The double factor holds whatever the scales make, infinite or NaN.
  EXPECT_EQ(VectorOpParams::mul_f64(0, 0, 0, 0.5, inf, 1.0).factor, inf);
  EXPECT_EQ(VectorOpParams::mul_f64(0, 0, 0, 0.5, 0.25, 0.0).factor, inf);
  EXPECT_TRUE(std::isnan(VectorOpParams::mul_f64(0, 0, 0, nan, 0.25, 1.0).factor));
  EXPECT_EQ(VectorOpParams::mul_f64(0, 0, 0, 0.5, inf, 1.0).apply<std::int8_t>(1, 1), 127);
  // A NaN factor quantizes to (0, 0); a negative one to a negative multiplier.
  const UnaryParams unary = VectorOpParams::unary(3, 4, nan, 1.0);
  EXPECT_EQ(std::pair(unary.multiplier, unary.shift), std::pair(0, std::int8_t{0}));
  const DivParams div = VectorOpParams::div(0, 0, 0, 0.5, -0.25, 1.0);
  EXPECT_EQ(std::pair(div.multiplier, div.shift), std::pair(-(1 << 30), std::int8_t{2}));
}

TEST(QuantizedParams, OrderOperandsByScale) {
  const ScaleZeroPoint big{0.5, 3}, small{0.25, 5}, out{1.0, 7};
  EXPECT_EQ(quantized_add_params(big, small, out), VectorOpParams::add(3, 5, 7, 0.5, 0.25, 1.0));
  EXPECT_EQ(quantized_add_params(small, big, out), VectorOpParams::add(3, 5, 7, 0.5, 0.25, 1.0));
  EXPECT_EQ(quantized_sub_params(big, small, out), VectorOpParams::sub(3, 5, 7, false, 0.5, 0.25, 1.0));
  EXPECT_EQ(quantized_sub_params(small, big, out), VectorOpParams::sub(3, 5, 7, true, 0.5, 0.25, 1.0));
  const ScaleZeroPoint same{0.5, 9};
  EXPECT_EQ(quantized_sub_params(same, big, out), VectorOpParams::sub(9, 3, 7, false, 0.5, 0.5, 1.0));
  EXPECT_EQ(quantized_div_params(small, big, out), VectorOpParams::div(5, 3, 7, 0.25, 0.5, 1.0));
  // Exchanged operands (the larger scale first) still give left minus right: 1.25 - 1.5 = -0.25.
  EXPECT_EQ(quantized_sub_params(ScaleZeroPoint{0.25, 0}, ScaleZeroPoint{0.5, 0}, ScaleZeroPoint{0.25, 0}).apply<std::int8_t>(3, 5), -1);
}

// Every element operation against the real-valued result it approximates, on random
// quantization parameters and inputs: within one step of the rounded real value.
template <class T>
void check_against_real_values(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> log_scale(-6.0, 2.0);
  std::uniform_int_distribution<int> code(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  auto clamp = [](double v) {
    return std::clamp(v, double{std::numeric_limits<T>::min()}, double{std::numeric_limits<T>::max()});
  };
  for (int i = 0; i < 3000; ++i) {
    double sl = std::exp2(log_scale(rng)), sr = std::exp2(log_scale(rng)), so = std::exp2(log_scale(rng) + 1);
    const int zl = code(rng) / 4, zr = code(rng) / 4, zo = code(rng) / 4;
    const T l = static_cast<T>(code(rng)), r = static_cast<T>(code(rng));
    const double rl = (l - zl) * sl, rr = (r - zr) * sr;
    const bool swap = sr > sl;
    const double big = swap ? sr : sl, small = swap ? sl : sr;
    const int zbig = swap ? zr : zl, zsmall = swap ? zl : zr;
    const T xbig = swap ? r : l, xsmall = swap ? l : r;
    const AddParams add = VectorOpParams::add(zbig, zsmall, zo, big, small, so);
    EXPECT_NEAR(add.apply<T>(xbig, xsmall), std::round(clamp(zo + (rl + rr) / so)), 1.0);
    const SubParams sub = VectorOpParams::sub(zbig, zsmall, zo, swap, big, small, so);
    EXPECT_NEAR(sub.apply<T>(xbig, xsmall), std::round(clamp(zo + (rl - rr) / so)), 1.0);
    const double prod = clamp(zo + rl * rr / so);
    EXPECT_NEAR(VectorOpParams::mul(zl, zr, zo, sl, sr, so).apply<T>(l, r), std::round(prod), 1.0);
    EXPECT_NEAR(VectorOpParams::mul(zl, zr, zo, sl, sr, so).apply_f32<T>(l, r), std::round(prod), 1.0);
    EXPECT_NEAR(VectorOpParams::mul_f64(zl, zr, zo, sl, sr, so).apply<T>(l, r), std::round(prod), 1.0);
    if (r != zr) {
      EXPECT_NEAR(VectorOpParams::div(zl, zr, zo, sl, sr, so).apply<T>(l, r), std::round(clamp(zo + rl / rr / so)), 1.0)
          << int(l) << " " << int(r);
    }
  }
}

TEST(VectorOpParams, ElementOperationsFollowTheRealValues) {
  check_against_real_values<std::uint8_t>(1);
  check_against_real_values<std::int8_t>(2);
}

// The plain reference: index arithmetic per position of the common shape.
template <class T, class Op>
NdArray<T> reference(const NdView<const T>& a, const NdView<const T>& b, const NdShape& shape, Op op) {
  return NdArray<T>::from_fn(shape, [&](const NdShape& idx) {
    auto pick = [&](const NdView<const T>& v) {
      NdShape i(v.ndim());
      for (std::size_t k = 0; k < v.ndim(); ++k) {
        const std::uint64_t at = idx[shape.size() - v.ndim() + k];
        i[k] = v.shape()[k] == 1 ? 0 : at;
      }
      return v.at(i);
    };
    return op(pick(a), pick(b));
  });
}

template <class T>
NdArray<T> random_array(NdShape shape, std::mt19937& rng) {
  std::uniform_int_distribution<int> code(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  return NdArray<T>::from_fn(std::move(shape), [&](const NdShape&) { return static_cast<T>(code(rng)); });
}

TEST(VectorOps, BroadcastEvaluationMatchesTheIndexReference) {
  std::mt19937 rng(9);
  const MulParams mul = VectorOpParams::mul(3, -2, 1, 0.02, 0.03, 0.05);
  const struct {
    NdShape a, b, out;
  } shapes[] = {{{2, 3}, {3}, {2, 3}},       {{2, 1}, {1, 3}, {2, 3}}, {{4, 1, 3}, {2, 1}, {4, 2, 3}},
                {{}, {}, {}},                {{0, 3}, {3}, {0, 3}},    {{0}, {1}, {0}},
                {{5, 7}, {5, 7}, {5, 7}},    {{1}, {33}, {33}},
                // Large enough that the results are looked up by operand pair.
                {{3, 40, 40}, {3, 1, 1}, {3, 40, 40}}, {{3, 1, 1}, {3, 40, 40}, {3, 40, 40}},
                {{70, 70}, {70, 70}, {70, 70}},
                // Each operand repeats along an axis the other one runs along, inner axes included.
                {{20, 1, 30}, {15, 1}, {20, 15, 30}},
                // An attention mask over the scores' last axis, either side.
                {{2, 64, 128}, {1, 1, 128}, {2, 64, 128}}, {{1, 1, 128}, {2, 64, 128}, {2, 64, 128}}};
  // The sum's rhs term comes from a table of every code, the direct route's and the walk's alike;
  // the second form's large shift fails some elements.
  const AddParams adds[] = {VectorOpParams::add(3, -7, 2, 0.5, 0.25, 0.3),
                            AddParams{0, 0, 0, std::numeric_limits<std::int32_t>::max(), 30, 1 << 30, 0, 24}};
  for (const auto& s : shapes) {
    const auto a = random_array<std::int8_t>(s.a, rng), b = random_array<std::int8_t>(s.b, rng);
    const auto got = vector_mul<std::int8_t>(mul, a.view(), b.view());
    EXPECT_EQ(got.shape(), s.out);
    const auto want = reference<std::int8_t>(a.view(), b.view(), s.out, [&](std::int8_t x, std::int8_t y) { return mul.apply(x, y); });
    EXPECT_EQ(got.view().to_vec(), want.view().to_vec());
    for (const AddParams& add : adds) {
      const auto ua = random_array<std::uint8_t>(s.a, rng), ub = random_array<std::uint8_t>(s.b, rng);
      const auto each = [&](auto x, auto y) { return add.apply(x, y); };
      const std::string want_s = error_of([&] { reference<std::int8_t>(a.view(), b.view(), s.out, each); });
      EXPECT_EQ(error_of([&] { vector_add<std::int8_t>(add, a.view(), b.view()); }), want_s);
      if (want_s == npu_utils::testing::kNoError) {
        EXPECT_EQ(vector_add<std::int8_t>(add, a.view(), b.view()).view().to_vec(),
                  reference<std::int8_t>(a.view(), b.view(), s.out, each).view().to_vec());
      }
      const std::string want_u = error_of([&] { reference<std::uint8_t>(ua.view(), ub.view(), s.out, each); });
      EXPECT_EQ(error_of([&] { vector_add<std::uint8_t>(add, ua.view(), ub.view()); }), want_u);
      if (want_u == npu_utils::testing::kNoError) {
        EXPECT_EQ(vector_add<std::uint8_t>(add, ua.view(), ub.view()).view().to_vec(),
                  reference<std::uint8_t>(ua.view(), ub.view(), s.out, each).view().to_vec());
      }
    }
  }
  // A transposed first operand combines by logical position; the result is row-major.
  for (const std::uint64_t rows : {3, 80}) {
    const auto base = random_array<std::uint8_t>({rows, 60}, rng);
    const auto t = base.view().permuted({1, 0});
    const auto rhs = random_array<std::uint8_t>({60, rows}, rng);
    const DivParams div = VectorOpParams::div(0, 0, 0, 0.1, 0.1, 0.1);
    const auto got = vector_div<std::uint8_t>(div, t, rhs.view());
    const auto want = reference<std::uint8_t>(t, rhs.view(), {60, rows}, [&](std::uint8_t x, std::uint8_t y) { return div.apply(x, y); });
    EXPECT_EQ(got.view().to_vec(), want.view().to_vec());
    EXPECT_TRUE(got.is_standard_layout());
    const MulParams umul = VectorOpParams::mul(7, 250, 3, 0.02, 0.03, 0.05);
    EXPECT_EQ(vector_mul<std::uint8_t>(umul, t, rhs.view()).view().to_vec(),
              reference<std::uint8_t>(t, rhs.view(), {60, rows}, [&](std::uint8_t x, std::uint8_t y) { return umul.apply(x, y); })
                  .view()
                  .to_vec());
  }
}

// Operands of one row-major shape are computed in blocks (three blocks and a tail here); each
// element as its operation gives it, and where any element fails, the failure is the first one
// of the element walk.
template <class T>
void check_same_shape_rows(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto a = random_array<T>({3, 70}, rng), b = random_array<T>({3, 70}, rng);
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const AddParams adds[] = {VectorOpParams::add(3, -7, 2, 0.5, 0.25, 0.3), VectorOpParams::add(0, 0, -5, 0.02, 0.02, 0.01),
                            // d_r · 2^31 leaves i32 for every nonzero difference
                            AddParams{0, 0, 0, 1 << 30, 0, 1 << 30, 0, 31},
                            // a sum past i32 only for some pairs
                            AddParams{0, 0, 0, kMax, 30, 1 << 30, 0, 24}, AddParams{0, 0, kMax, 1 << 30, 0, 1 << 30, 0, 20}};
  const MulParams muls[] = {VectorOpParams::mul(3, -2, 1, 0.02, 0.03, 0.05), VectorOpParams::mul(-128, 100, 0, 1, 1, 100),
                            MulParams{0, 0, kMax, 1 << 30, 0}, MulParams{1 << 30, 1 << 30, 0, 1 << 30, 0},
                            MulParams{0, 0, 0, 1 << 30, -31}, MulParams{0, 0, 0, 1 << 30, 30}};
  auto check = [&](auto got, auto want) {
    const std::string failure = error_of([&] { want(); });
    if (failure != error_of([] {})) {
      EXPECT_EQ(error_of([&] { got(); }), failure);
    } else {
      EXPECT_EQ(got().view().to_vec(), want().view().to_vec());
    }
  };
  for (const AddParams& p : adds)
    check([&] { return vector_add<T>(p, a.view(), b.view()); },
          [&] { return reference<T>(a.view(), b.view(), {3, 70}, [&](T x, T y) { return p.apply(x, y); }); });
  for (const MulParams& p : muls)
    check([&] { return vector_mul<T>(p, a.view(), b.view()); },
          [&] { return reference<T>(a.view(), b.view(), {3, 70}, [&](T x, T y) { return p.apply(x, y); }); });
  // Subtractions (negative multipliers, either operand subtracted, one that fails for some pairs),
  // also against a per-channel operand broadcast over the rows.
  const SubParams subs[] = {VectorOpParams::sub(3, -7, 2, false, 0.5, 0.25, 0.3),
                            VectorOpParams::sub(3, -7, 2, true, 0.5, 0.25, 0.3),
                            VectorOpParams::sub(0, 0, -5, false, 0.02, 0.02, 0.01),
                            SubParams{AddParams{0, 0, 0, -kMax, 30, -(1 << 30), 0, 24}}};
  // Planes of short rows (13 codes) beside a per-channel operand: blocks gathered across rows,
  // planes and channels, and a tail.
  const auto channel = random_array<T>({3, 1}, rng), planes = random_array<T>({3, 5, 13}, rng);
  const auto per_plane = random_array<T>({3, 1, 1}, rng);
  for (const SubParams& p : subs) {
    check([&] { return vector_sub<T>(p, a.view(), b.view()); },
          [&] { return reference<T>(a.view(), b.view(), {3, 70}, [&](T x, T y) { return p.apply(x, y); }); });
    check([&] { return vector_sub<T>(p, a.view(), channel.view()); },
          [&] { return reference<T>(a.view(), channel.view(), {3, 70}, [&](T x, T y) { return p.apply(x, y); }); });
    check([&] { return vector_sub<T>(p, planes.view(), per_plane.view()); },
          [&] { return reference<T>(planes.view(), per_plane.view(), {3, 5, 13}, [&](T x, T y) { return p.apply(x, y); }); });
  }
  for (const MulParams& p : muls)
    check([&] { return vector_mul<T>(p, per_plane.view(), planes.view()); },
          [&] { return reference<T>(per_plane.view(), planes.view(), {3, 5, 13}, [&](T x, T y) { return p.apply(x, y); }); });
}

TEST(VectorOps, SameShapeOperandsEvaluateAsEachElement) {
  check_same_shape_rows<std::int8_t>(12);
  check_same_shape_rows<std::uint8_t>(13);
}

// Where one operand follows from the other (x and clip(x + 3) in a hardswish), the results are
// looked up by operand pair: at awkward sizes, either operand following, through a transposed
// view, with the rule broken after the first elements, and with pairs that fail, each result and
// each failure is the element walk's.
template <class T>
void check_following_operands(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto f = [](T x) { return static_cast<T>(x / 4 + 3); };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const MulParams muls[] = {VectorOpParams::mul(3, -2, 1, 0.02, 0.03, 0.05), MulParams{0, 0, 0, 1 << 30, 30}};
  const AddParams adds[] = {VectorOpParams::add(3, -7, 2, 0.5, 0.25, 0.3), AddParams{0, 0, 0, kMax, 30, 1 << 30, 0, 24}};
  for (const NdShape& shape : {NdShape{4097}, NdShape{3, 37, 41}, NdShape{5000}}) {
    NdArray<T> x = random_array<T>(shape, rng);
    NdArray<T> y = NdArray<T>::from_fn(shape, [&](const NdShape& i) { return f(x.view().at(i)); });
    // The rule kept over the probe's elements only, then broken.
    if (shape.size() == 1 && shape[0] == 5000)
      for (std::uint64_t i = 2000; i < 5000; i += 7) y.view().data()[i] = static_cast<T>(rng());
    for (const bool transposed : {false, true}) {
      if (transposed && shape.size() != 3) continue;
      const NdView<const T> a = transposed ? x.view().permuted({2, 1, 0}) : NdView<const T>(x.view());
      const NdView<const T> b = transposed ? y.view().permuted({2, 1, 0}) : NdView<const T>(y.view());
      const NdShape out = a.shape();
      auto check = [&](auto got, auto want) {
        const std::string failure = error_of([&] { want(); });
        if (failure != error_of([] {})) EXPECT_EQ(error_of([&] { got(); }), failure);
        else EXPECT_EQ(got().view().to_vec(), want().view().to_vec());
      };
      for (const MulParams& p : muls)
        for (const bool swap : {false, true}) {
          const NdView<const T>& l = swap ? b : a;
          const NdView<const T>& r = swap ? a : b;
          check([&] { return vector_mul<T>(p, l, r); },
                [&] { return reference<T>(l, r, out, [&](T u, T v) { return p.apply(u, v); }); });
        }
      for (const AddParams& p : adds)
        check([&] { return vector_add<T>(p, a, b); },
              [&] { return reference<T>(a, b, out, [&](T u, T v) { return p.apply(u, v); }); });
    }
  }
}

TEST(VectorOps, OperandsThatFollowFromTheOtherEvaluateAsEachElement) {
  check_following_operands<std::int8_t>(21);
  check_following_operands<std::uint8_t>(22);
}

// The direct route gives the general operation's bytes wherever it serves, and declines the
// shapes it does not serve and every operation that fails somewhere (the general one then says
// why): each broadcast on each side, lower ranks, zero points, saturation, failing pairs.
template <class T>
void check_direct_route(std::uint32_t seed) {
  std::mt19937 rng(seed);
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const struct {
    NdShape a, b, out;
    bool serves;
  } shapes[] = {
      {{2, 3, 70}, {2, 3, 70}, {2, 3, 70}, true},   // one shape: one run
      {{1, 8, 16}, {}, {1, 8, 16}, true},          // a single value, rank 0
      {{1}, {3, 5}, {3, 5}, true},                 // a single value first
      {{2, 3, 70}, {2, 3, 1}, {2, 3, 70}, true},   // one value per row
      {{2, 1, 1}, {2, 5, 13}, {2, 5, 13}, true},   // one value per plane, first
      {{2, 3, 70}, {70}, {2, 3, 70}, true},        // rows repeated, lower rank
      {{1, 5, 13}, {4, 5, 13}, {4, 5, 13}, true},  // planes repeated, first
      {{8, 1}, {1, 16}, {8, 16}, false},           // neither operand whole
      {{4, 1, 3}, {4, 2, 3}, {4, 2, 3}, false},    // broadcast inside the shape
      {{2, 3}, {2, 3}, {1, 2, 3}, false},          // not the operands' own broadcast
      {{3, 40, 40}, {3, 1, 1}, {3, 40, 40}, false},  // the pair tables' sizes
      {{0, 3}, {3}, {0, 3}, false},                // empty
  };
  const AddParams adds[] = {VectorOpParams::add(3, -7, 2, 0.5, 0.25, 0.3), VectorOpParams::add(-128, 127, 5, 0.02, 0.02, 0.001),
                            AddParams{0, 0, 0, 1 << 30, 0, 1 << 30, 0, 31}, AddParams{0, 0, 0, kMax, 30, 1 << 30, 0, 24}};
  const SubParams subs[] = {VectorOpParams::sub(3, -7, 2, false, 0.5, 0.25, 0.3),
                            VectorOpParams::sub(3, -7, 2, true, 0.5, 0.25, 0.3)};
  const MulParams muls[] = {VectorOpParams::mul(3, -2, 1, 0.02, 0.03, 0.05), VectorOpParams::mul(-128, 100, 0, 1, 1, 100),
                            MulParams{0, 0, 0, 1 << 30, -31}, MulParams{1 << 30, 1 << 30, 0, 1 << 30, 0}};
  // Saturating quotients (divisors at the zero point among the codes), and one whose differences
  // leave i32.
  const DivParams divs[] = {VectorOpParams::div(3, -2, 1, 0.02, 0.03, 0.05), VectorOpParams::div(0, 100, -7, 0.5, 0.01, 0.02),
                            DivParams{kMax, 0, 0, 1 << 30, 0}};
  for (const auto& s : shapes) {
    const auto a = random_array<T>(s.a, rng), b = random_array<T>(s.b, rng);
    // Each operation with the operands either way round.
    for (const bool swap : {false, true}) {
      const NdView<const T> l = swap ? b.view() : a.view(), r = swap ? a.view() : b.view();
      const std::string shapes_text = npu_utils::nd_list_text(l.shape()) + " " + npu_utils::nd_list_text(r.shape());
      auto check = [&](auto direct, auto general) {
        std::vector<T> out(npu_utils::nd_volume(s.out) + 1, T{42});
        const bool served = direct(DirectOperands<T>{l.data(), l.shape(), r.data(), r.shape(), s.out, out.data()});
        if (error_of([&] { general(); }) != error_of([] {}) || !s.serves) {
          EXPECT_FALSE(served) << shapes_text;
          return;
        }
        ASSERT_TRUE(served) << shapes_text;
        EXPECT_EQ(out.back(), T{42}) << shapes_text;  // nothing past the result
        out.pop_back();
        EXPECT_EQ(out, general().view().to_vec()) << shapes_text;
      };
      for (const AddParams& p : adds)
        check([&](const DirectOperands<T>& d) { return vector_add_direct<T>(p, d); },
              [&] { return vector_add<T>(p, l, r); });
      for (const SubParams& p : subs)
        check([&](const DirectOperands<T>& d) { return vector_sub_direct<T>(p, d); },
              [&] { return vector_sub<T>(p, l, r); });
      for (const MulParams& p : muls)
        check([&](const DirectOperands<T>& d) { return vector_mul_direct<T>(p, d); },
              [&] { return vector_mul<T>(p, l, r); });
      // The quotient serves at any parameters and fails as the general walk fails.
      for (const DivParams& p : divs) {
        std::vector<T> out(npu_utils::nd_volume(s.out) + 1, T{42});
        bool served = false;
        const std::string failure = error_of([&] {
          served = vector_div_direct<T>(p, DirectOperands<T>{l.data(), l.shape(), r.data(), r.shape(), s.out, out.data()});
        });
        if (!s.serves) {
          EXPECT_FALSE(served) << shapes_text;
          continue;
        }
        EXPECT_EQ(failure, error_of([&] { vector_div<T>(p, l, r); })) << shapes_text;
        if (failure != error_of([] {})) continue;
        ASSERT_TRUE(served) << shapes_text;
        EXPECT_EQ(out.back(), T{42}) << shapes_text;
        out.pop_back();
        EXPECT_EQ(out, vector_div<T>(p, l, r).view().to_vec()) << shapes_text;
      }
    }
  }
}

TEST(VectorOps, TheDirectRouteGivesTheGeneralBytesOrDeclines) {
  check_direct_route<std::int8_t>(31);
  check_direct_route<std::uint8_t>(32);
}

TEST(VectorOps, EveryFormEvaluatesItsElementOperation) {
  std::mt19937 rng(4);
  const auto a = random_array<std::uint8_t>({3, 5}, rng), b = random_array<std::uint8_t>({5}, rng);
  const AddParams add = VectorOpParams::add(1, 2, 3, 0.5, 0.25, 0.3);
  const SubParams sub = VectorOpParams::sub(1, 2, 3, true, 0.5, 0.25, 0.3);
  const MulParams mul = VectorOpParams::mul(1, 2, 3, 0.5, 0.25, 0.3);
  const MulF64Params mulf = VectorOpParams::mul_f64(1, 2, 3, 0.5, 0.25, 0.3);
  auto check = [&](const NdArray<std::uint8_t>& got, auto op) {
    EXPECT_EQ(got.view().to_vec(), reference<std::uint8_t>(a.view(), b.view(), {3, 5}, op).view().to_vec());
  };
  check(vector_add<std::uint8_t>(add, a.view(), b.view()), [&](auto x, auto y) { return add.apply(x, y); });
  check(vector_sub<std::uint8_t>(sub, a.view(), b.view()), [&](auto x, auto y) { return sub.apply(x, y); });
  check(vector_mul_f32<std::uint8_t>(mul, a.view(), b.view()), [&](auto x, auto y) { return mul.apply_f32(x, y); });
  check(vector_mul<std::uint8_t>(mulf, a.view(), b.view()), [&](auto x, auto y) { return mulf.apply(x, y); });
}

// The quotient keeps the last divisor's reciprocal: runs of one divisor, a zero divisor between
// them, a divisor coming back and a broadcast scalar divisor all divide as each element alone.
TEST(VectorOps, QuotientsOverRepeatedDivisorsDivideAsEachElement) {
  std::mt19937 rng(5);
  const DivParams div = VectorOpParams::div(1, 2, 3, 0.5, 0.25, 0.3);
  const auto lhs = random_array<std::int8_t>({2, 8}, rng);
  const NdArray<std::int8_t> runs = NdArray<std::int8_t>::from_vec({8}, {9, 9, 9, 2, 9, -5, -5, 9});
  const NdArray<std::int8_t> scalar = NdArray<std::int8_t>::from_vec({}, {-40});
  for (const NdArray<std::int8_t>* rhs : {&runs, &scalar}) {
    const auto got = vector_div<std::int8_t>(div, lhs.view(), rhs->view());
    const auto want = reference<std::int8_t>(lhs.view(), rhs->view(), {2, 8}, [&](std::int8_t x, std::int8_t y) { return div.apply(x, y); });
    EXPECT_EQ(got.view().to_vec(), want.view().to_vec());
  }
}

TEST(VectorOps, ShapeFailures) {
  const MulParams mul = VectorOpParams::mul(0, 0, 0, 1, 1, 1);
  const NdArray<std::uint8_t> a({0}, 0), b({2}, 0), c({2, 3}, 0);
  EXPECT_EQ(error_of([&] { vector_mul<std::uint8_t>(mul, a.view(), b.view()); }), "incompatible shapes: [0], [2]");
  EXPECT_EQ(error_of([&] { vector_mul<std::uint8_t>(mul, c.view(), b.view()); }), "incompatible shapes: [2, 3], [2]");
  EXPECT_EQ(error_of([&] { vector_mul<std::uint8_t>(mul, b.view(), c.view()); }), "incompatible shapes: [2], [2, 3]");
  // [2^32] with [2^32, 1] broadcasts to 2^64 elements: the first operand is refused, no element read.
  const std::uint8_t one = 0;
  const NdView<const std::uint8_t> wide(&one, {std::uint64_t{1} << 32}, {0}), tall(&one, {std::uint64_t{1} << 32, 1}, {0, 0});
  EXPECT_EQ(error_of([&] { vector_mul<std::uint8_t>(mul, wide, tall); }),
            "[4294967296] failed to be broadcast into [4294967296, 4294967296]");
  // An element failure ends the evaluation, in a small tensor and in one whose results are looked
  // up by operand pair (the failing pair after many that do not fail).
  const DivParams bad = VectorOpParams::div(std::numeric_limits<std::int32_t>::max(), 0, 0, 1, 1, 1);
  for (const std::uint64_t n : {2, 5000}) {
    NdArray<std::int8_t> x({n}, 1);
    const NdArray<std::int8_t> y({n}, 1);
    x.view().data()[n - 1] = -128;
    EXPECT_EQ(error_of([&] { vector_div<std::int8_t>(bad, x.view(), y.view()); }), "attempt to subtract with overflow") << n;
  }
}

}  // namespace
}  // namespace npu_alu
