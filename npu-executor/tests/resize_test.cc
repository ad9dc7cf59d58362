// The resize kernel: worked coordinates and nearest choices, the bilinear sum, the quantized
// four-tap convolution against its plain form, and the refusals in their order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "conv_fixtures.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using namespace npu_executor_common::testing;
using npu_ir::ResizeCoordinateTransformationMode;
using npu_ir::ResizeMode;
using npu_ir::ResizeNearestMode;
using npu_utils::testing::error_of;

Buffer resize(const Tensor& in, const Tensor& out, std::vector<float> scales, ResizeCoordinateTransformationMode ctm,
              ResizeMode mode, ResizeNearestMode nm = ResizeNearestMode::RoundPreferFloor) {
  npu_ir::op::Resize op;
  op.input = npu_ir_common::TensorIndex(0);
  op.output = npu_ir_common::TensorIndex(1);
  op.scales = std::move(scales);
  op.coordinate_transformation_mode = ctm;
  op.mode = mode;
  op.nearest_mode = nm;
  op.cubic_coeff_a = -0.75f;  // never read
  return calculate::calculate_arm(op, npu_ir_common::TensorMap::from_tensors({in, out}));
}

Tensor column(std::vector<float> v) {
  const uint64_t n = v.size();
  return tensor_of(unlabeled({1, 1, n, 1}), {}, std::move(v));
}
Tensor column_out(uint64_t n) { return Tensor::create(unlabeled({1, 1, n, 1}), {}, {}); }

TEST(ResizeNearest, CoordinatesAndRoundingModes) {
  using C = ResizeCoordinateTransformationMode;
  // HalfPixel upscaling by 2: rows 0..3 map to -0.25, 0.25, 0.75, 1.25 and read 0, 0, 1, 1.
  EXPECT_EQ(values_of<float>(resize(column({10, 11}), column_out(4), {1, 1, 2, 1}, C::HalfPixel, ResizeMode::Nearest)),
            (std::vector<float>{10, 10, 11, 11}));
  // A coordinate exactly halfway (0.5): floor-preferring modes take 0, ceiling-preferring ones 1.
  struct Row {
    ResizeNearestMode mode;
    float want;
  } rows[] = {{ResizeNearestMode::RoundPreferFloor, 10},
              {ResizeNearestMode::RoundPreferCeil, 11},
              {ResizeNearestMode::Floor, 10},
              {ResizeNearestMode::Ceil, 11}};
  for (const Row& r : rows)
    EXPECT_EQ(values_of<float>(resize(column({10, 11}), column_out(1), {1, 1, 0.5f, 1}, C::HalfPixel, ResizeMode::Nearest,
                                      r.mode))[0],
              r.want);
  // AlignCorners 3 -> 5: positions 0, 2, 4 read 0, 1, 2.
  const auto ac = values_of<float>(resize(column({1, 2, 3}), column_out(5), {1, 1, 5.0f / 3, 1}, C::AlignCorners,
                                          ResizeMode::Nearest));
  EXPECT_EQ(ac[0], 1);
  EXPECT_EQ(ac[2], 2);
  EXPECT_EQ(ac[4], 3);
  // Batch and channel may change too; quantized bytes are copied whatever the output's type.
  const Tensor q = tensor_of(unlabeled({1, 1, 1, 2}), u8(3, 0.5), std::vector<uint8_t>{7, 9});
  EXPECT_EQ(values_of<uint8_t>(resize(q, Tensor::create(unlabeled({2, 1, 1, 2}), u8(100, 2.0), {}), {2, 1, 1, 1},
                                      C::Asymmetric, ResizeMode::Nearest)),
            (std::vector<uint8_t>{7, 9, 7, 9}));
}

TEST(ResizeLinear, FloatSumsInDoubleAndBorders) {
  using C = ResizeCoordinateTransformationMode;
  const Tensor in = tensor_of(unlabeled({1, 1, 1, 2}), {}, std::vector<float>{4, 8});
  // HalfPixel by 2 along the width: -0.25 clamps to the border value; 0.25 weighs 0.75 and 0.25.
  EXPECT_EQ(values_of<float>(resize(in, Tensor::create(unlabeled({1, 1, 1, 4}), {}, {}), {1, 1, 1, 2}, C::HalfPixel,
                                    ResizeMode::Linear)),
            (std::vector<float>{4, 5, 7, 8}));
  // Asymmetric by 2: position 2 lands on 1.0 and reads element 1 exactly.
  const auto asym = values_of<float>(resize(in, Tensor::create(unlabeled({1, 1, 1, 4}), {}, {}), {1, 1, 1, 2},
                                            C::Asymmetric, ResizeMode::Linear));
  EXPECT_EQ(asym[2], 8);
  // AlignCorners onto an axis of extent 1 samples position 0 (no 0 / 0 coordinate).
  EXPECT_EQ(values_of<float>(resize(in, Tensor::create(unlabeled({1, 1, 1, 1}), {}, {}), {1, 1, 1, 0.5f}, C::AlignCorners,
                                    ResizeMode::Linear)),
            std::vector<float>{4});
  // PytorchHalfPixel with an output extent of 1 maps to 0 as well.
  EXPECT_EQ(values_of<float>(resize(in, Tensor::create(unlabeled({1, 1, 1, 1}), {}, {}), {1, 1, 1, 0.5f},
                                    C::PytorchHalfPixel, ResizeMode::Linear)),
            std::vector<float>{4});
}

TEST(ResizeLinear, QuantizedIsAFourTapConvolution) {
  std::mt19937 rng(6);
  const uint64_t h = 3, w = 4;
  const auto x = random_values<uint8_t>(h * w, rng, 0, 255);
  const double s_in = 0.1, s_out = 0.07;
  const int32_t z_in = 12, z_out = 30;
  const Tensor in = tensor_of(unlabeled({1, 1, h, w}), u8(z_in, s_in), x);
  const Buffer got = resize(in, Tensor::create(unlabeled({1, 1, 2 * h, 2 * w}), u8(z_out, s_out), {}), {1, 1, 2, 2},
                            ResizeCoordinateTransformationMode::HalfPixel, ResizeMode::Linear);
  const auto [m, sh] = npu_alu::quantize_multiplier(1.0 / 255 * s_in / s_out);
  std::vector<uint8_t> want;
  auto taps = [](uint64_t o, uint64_t n, uint64_t* lo, uint64_t* hi, double* r) {
    const double c = (o + 0.5) / 2 - 0.5;
    const double f = std::floor(c);
    *lo = c <= 0 ? 0 : std::min<uint64_t>(uint64_t(f), n - 1);
    *hi = c <= 0 ? 0 : std::min<uint64_t>(uint64_t(f) + 1, n - 1);
    *r = c <= 0 ? c + 1 : c - double(*lo);
  };
  for (uint64_t oy = 0; oy < 2 * h; ++oy)
    for (uint64_t ox = 0; ox < 2 * w; ++ox) {
      uint64_t y0, y1, x0, x1;
      double ry, rx;
      taps(oy, h, &y0, &y1, &ry);
      taps(ox, w, &x0, &x1, &rx);
      const double wts[4] = {(1 - ry) * (1 - rx), (1 - ry) * rx, ry * (1 - rx), ry * rx};
      const uint8_t v[4] = {x[y0 * w + x0], x[y0 * w + x1], x[y1 * w + x0], x[y1 * w + x1]};
      int32_t acc = 0;
      for (int k = 0; k < 4; ++k) acc += (v[k] - z_in) * npu_alu::quantize_u8(wts[k], 0, 1.0 / 255);
      want.push_back(uint8_t(std::clamp(npu_alu::multiply_by_quantized_multiplier(acc, m, sh) + z_out, 0, 255)));
    }
  EXPECT_EQ(values_of<uint8_t>(got), want);
}

TEST(Resize, RefusalsInTheirOrder) {
  using C = ResizeCoordinateTransformationMode;
  const Tensor in = column({1, 2});
  const Tensor out = column_out(4);
  struct Row {
    std::vector<float> scales;
    C ctm;
    ResizeMode mode;
    const char* text;
  } rows[] = {
      {{1, 1, 2}, C::HalfPixel, ResizeMode::Nearest, "scales should have 4 dimensions"},
      {{1.0000001f, 1, 2, 1}, C::HalfPixel, ResizeMode::Linear, "Resize can not calculate batch wise scale"},
      {{1, 2, 2, 1}, C::HalfPixel, ResizeMode::Linear, "Resize can not calculate channel wise scale"},
      {{1, 1, 2, 1}, C::HalfPixel, ResizeMode::Cubic, "calculate_resize not implemented"},
      {{1, 1, 2, 1}, C::TfCropAndResize, ResizeMode::Nearest, "not supported coordinate_transformation_mode"},
      {{1, 1, 0.1f, 1}, C::HalfPixel, ResizeMode::Linear, "assertion failed: 0.0 < y_ratio && y_ratio <= 1.0"},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of([&] { resize(in, out, r.scales, r.ctm, r.mode); }), r.text);
  EXPECT_EQ(error_of([&] { resize(tensor_of(unlabeled({1, 2}), {}, std::vector<float>{1, 2}), out, {1, 1, 1, 1}, C::HalfPixel,
                                  ResizeMode::Nearest); }),
            "input should have 4 dimensions");
  const Tensor i16 = Tensor::create(unlabeled({1, 1, 1, 1}), npu_ir_common::ElementType::new_int32(1.0), {});
  EXPECT_EQ(error_of([&] { resize(i16, out, {1, 1, 1, 1}, C::HalfPixel, ResizeMode::Cubic); }),
            "calculate_resize not implemented");
  const std::string e = error_of([&] { resize(i16, out, {1, 1, 1, 1}, C::HalfPixel, ResizeMode::Nearest); });
  EXPECT_EQ(e.rfind("Resize does not support this element type Int32", 0), 0u) << e;
}

// What one walk gives: the bytes, or the text of its failure.
struct Outcome {
  std::vector<uint8_t> bytes;
  std::string error;
};
template <class F>
Outcome outcome_of(F&& f) {
  Outcome o;
  try {
    const Buffer b = f();
    const auto bytes = b.as_bytes();
    o.bytes.assign(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  return o;
}

// The row walk against the element walk on awkward shapes: extents of 1, primes, up and down,
// rows shorter and longer than the gather's sixteen codes and outputs around its blocks of eight
// (a downscale past 2 gathers one by one), batch and channel changes (nearest), scales that
// disagree with the extents (linear ratios outside (0, 1]), zero, NaN and tiny scales (infinite,
// NaN and huge coordinates, where the neighbour search's ties decide), empty outputs and inputs,
// every coordinate mode and nearest mode, each element type (8-bit per-tensor, per-channel,
// output types that overflow the requantization or do not match): the same bytes, or the same
// failure. Each case runs twice, the second time from the plan the first one kept, between
// cases that differ in one parameter only.
TEST(ResizeRows, GiveTheElementWalksBytesAndFailures) {
  using C = ResizeCoordinateTransformationMode;
  struct Shape {
    std::vector<uint64_t> in, out;
    std::vector<float> scales;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Shape shapes[] = {
      {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}},
      {{1, 2, 3, 5}, {1, 2, 7, 11}, {1, 1, 7.0f / 3, 11.0f / 5}},
      {{2, 3, 7, 5}, {2, 3, 3, 2}, {1, 1, 3.0f / 7, 2.0f / 5}},
      {{1, 1, 13, 1}, {1, 1, 26, 1}, {1, 1, 2, 1}},
      {{1, 3, 4, 4}, {1, 3, 8, 8}, {1, 1, 2, 2}},
      {{1, 2, 8, 8}, {1, 2, 16, 16}, {1, 1, 2, 2}},
      {{1, 2, 5, 3}, {1, 2, 1, 1}, {1, 1, 0.2f, 1.0f / 3}},
      {{1, 1, 4, 4}, {1, 1, 6, 6}, {1, 1, 0.5f, 3}},
      {{2, 3, 2, 2}, {3, 5, 4, 3}, {1.5f, 5.0f / 3, 2, 1.5f}},
      {{1, 1, 3, 3}, {1, 1, 4, 4}, {1, 1, 0, nan}},
      {{1, 1, 5, 4}, {1, 1, 3, 3}, {1, 1, 1e-20f, 1e-30f}},
      {{1, 1, 2, 2}, {1, 1, 0, 3}, {1, 1, 0, 1.5f}},
      {{1, 1, 0, 2}, {1, 1, 2, 2}, {1, 1, 2, 1}},
      {{1, 2, 5, 21}, {1, 2, 9, 43}, {1, 1, 9.0f / 5, 43.0f / 21}},
      {{1, 1, 3, 64}, {1, 1, 2, 9}, {1, 1, 2.0f / 3, 9.0f / 64}},
  };
  struct Types {
    const char* name;
    ElementType in, out;
  };
  const double channel_scales[] = {0.02, 0.05, 0.01};
  const Types types[] = {
      {"f32", ElementType::float32(), ElementType::float32()},
      {"bf16", ElementType::bfloat16(), ElementType::bfloat16()},
      {"u8", u8(7, 0.05), u8(130, 0.031)},
      {"u8 same type", u8(0, 0.1), u8(0, 0.1)},
      {"i8", i8(-3, 0.02), i8(5, 0.07)},
      {"i8 per channel", ElementType::new_int8_per_axis(channel_scales, npu_ir_common::AxisIndex(1)), i8(0, 0.1)},
      {"u8 offset overflow", u8(7, 0.05), u8(2147483000, 1e-6)},
      {"u8 tiny ratio", u8(7, 1e-13), u8(0, 0.5)},
      {"u8 into i8", u8(7, 0.05), i8(0, 0.05)},
  };
  std::mt19937 rng(11);
  std::size_t compared = 0;
  for (const Shape& sh : shapes)
    for (const Types& ty : types) {
      if (ty.in.is_per_axis_quantized() && sh.in[1] != 3) continue;
      const std::size_t n = std::accumulate(sh.in.begin(), sh.in.end(), std::size_t{1}, std::multiplies<>());
      Tensor in;
      const ElementKind kind = ty.in.kind();
      if (kind == ElementKind::Float32) in = tensor_of(unlabeled(sh.in), ty.in, random_floats(n, rng));
      else if (kind == ElementKind::Bfloat16) in = tensor_of(unlabeled(sh.in), ty.in, to_bf16(random_floats(n, rng)));
      else if (kind == ElementKind::Uint8) in = tensor_of(unlabeled(sh.in), ty.in, random_values<uint8_t>(n, rng, 0, 255));
      else in = tensor_of(unlabeled(sh.in), ty.in, random_values<int8_t>(n, rng, -128, 127));
      const Tensor out = Tensor::create(unlabeled(sh.out), ty.out, {});
      for (const C ctm : {C::HalfPixel, C::PytorchHalfPixel, C::AlignCorners, C::Asymmetric, C::TfCropAndResize})
        for (int m = 0; m < 5; ++m) {
          const ResizeMode mode = m < 4 ? ResizeMode::Nearest : ResizeMode::Linear;
          const auto nm = static_cast<uint8_t>(m < 4 ? m : 0);
          const auto args = [&](auto kernel) {
            return [&, kernel] {
              return kernel(in, sh.scales, out, static_cast<uint8_t>(ctm), static_cast<uint8_t>(mode), nm);
            };
          };
          const Outcome want = outcome_of(args(calculate_resize_reference));
          for (const char* run : {"first", "kept"}) {
            const Outcome got = outcome_of(args(calculate_resize));
            const std::string where = std::string(ty.name) + ", " + ::testing::PrintToString(sh.in) + " -> " +
                                      ::testing::PrintToString(sh.out) + ", mode " + std::to_string(m) + ", ctm " +
                                      std::to_string(static_cast<int>(ctm)) + ", " + run;
            ASSERT_EQ(got.error, want.error) << where;
            ASSERT_EQ(got.bytes.size(), want.bytes.size()) << where;
            for (std::size_t i = 0; i < want.bytes.size(); ++i)
              ASSERT_EQ(int(got.bytes[i]), int(want.bytes[i])) << where << ", byte " << i;
          }
          ++compared;
        }
    }
  EXPECT_GT(compared, 400u);
  // More distinct (y, x) ratio pairs than the 8-bit weight table holds: its weights a row at a time.
  const Tensor big = tensor_of(unlabeled({1, 1, 200, 200}), u8(7, 0.05), random_values<uint8_t>(40000, rng, 0, 255));
  const Tensor big_out = Tensor::create(unlabeled({1, 1, 131, 131}), u8(130, 0.031), {});
  const std::vector<float> big_scales = {1, 1, 131.0f / 200, 131.0f / 200};
  for (const C ctm : {C::HalfPixel, C::AlignCorners}) {
    const auto args = [&](auto kernel) {
      return [&, kernel] {
        return kernel(big, big_scales, big_out, static_cast<uint8_t>(ctm), static_cast<uint8_t>(ResizeMode::Linear), 0);
      };
    };
    const Outcome want = outcome_of(args(calculate_resize_reference));
    ASSERT_EQ(want.error, "");
    EXPECT_TRUE(outcome_of(args(calculate_resize)).bytes == want.bytes) << static_cast<int>(ctm);
  }
}

}  // namespace
}  // namespace npu_executor_common::kernels
