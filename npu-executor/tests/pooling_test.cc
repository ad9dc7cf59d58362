// The pooling kernels and window rules: worked values, a scalar reference at awkward sizes, the
// quantized average pool as the NPU rounds it, and the maximum's NaN and padding rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "conv_fixtures.h"
#include "kernel_testing.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using namespace npu_executor_common::testing;
using npu_alu::bf16;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::testing::error_of;

TEST(AveragePoolWindow, WorkedValues) {
  const NdArray<float> a = NdArray<float>::from_vec({1, 2, 2, 1}, {1, 2, 3, 4});
  const uint64_t origin[] = {0, 0, 0, 0};
  EXPECT_EQ(average_pool_window_mean<float>(a.view(), 2, 2, 2, 2, origin), 2.5f);
  // A border window of two padded zeros and 1, 3 divides by the whole window.
  const NdArray<float> padded = NdArray<float>::from_vec({1, 2, 2, 1}, {0, 1, 0, 3});
  EXPECT_EQ(average_pool_window_mean<float>(padded.view(), 2, 2, 2, 2, origin), 1.0f);
  // bf16: 256 + 1 rounds back to 256 twice, and 256 / 3 rounds to 85.5.
  const NdArray<bf16> b = NdArray<bf16>::from_vec({1, 1, 3, 1}, {bf16::from_f32(256), bf16::from_f32(1), bf16::from_f32(1)});
  EXPECT_EQ(average_pool_window_mean<bf16>(b.view(), 1, 1, 1, 3, origin).to_f32(), 85.5f);
  // An empty window: 0 / 0.
  EXPECT_TRUE(std::isnan(average_pool_window_mean<float>(a.view(), 1, 1, 0, 0, origin)));
  // A 1 x 1 window turns -0.0 into 0.0 (the sum starts from zero).
  const NdArray<float> z = NdArray<float>::from_vec({1, 1, 1, 1}, {-0.0f});
  EXPECT_FALSE(std::signbit(average_pool_window_mean<float>(z.view(), 1, 1, 1, 1, origin)));
}

TEST(AveragePool2dFloat, MatchesPlainMeansAtAwkwardSizes) {
  std::mt19937 rng(2);
  for (uint64_t c : {1, 3, 9}) {
    for (uint64_t k : {1, 2, 3, 9}) {
      const uint64_t h = 11, w = 10, pad = k > 1 ? 1 : 0, s = 2;
      const uint64_t oh = (h + 2 * pad - k) / s + 1, ow = (w + 2 * pad - k) / s + 1;
      const auto x = random_floats(h * w * c, rng);
      std::vector<float> want;
      for (uint64_t y = 0; y < oh; ++y)
        for (uint64_t q = 0; q < ow; ++q)
          for (uint64_t ch = 0; ch < c; ++ch) {
            double sum = 0;
            for (uint64_t i = 0; i < k; ++i)
              for (uint64_t j = 0; j < k; ++j) {
                const int64_t yy = int64_t(y * s + i) - int64_t(pad), xx = int64_t(q * s + j) - int64_t(pad);
                if (yy >= 0 && xx >= 0 && yy < int64_t(h) && xx < int64_t(w)) sum += x[(yy * w + xx) * c + ch];
              }
            want.push_back(float(sum / double(k * k)));
          }
      const Buffer got = calculate_average_pool2d_float<float>(tensor_of(nhwc(1, h, w, c), {}, x),
                                                               Tensor::create(nhwc(1, oh, ow, c), {}, {}),
                                                               Padding::uniform(pad), s, s, k, k);
      expect_close(want, values_of<float>(got), 1e-6, 1e-6, "the reference sums in double");
    }
  }
}

TEST(AveragePool2dQuantized, FilterLevelAndTheNpuRounding) {
  struct Level {
    uint64_t window, h;
  } levels[] = {{1, 255}, {9, 255}, {33000, 255}, {40000, 210}, {8421504, 1}, {8421505, 1}, {100000000, 1}};
  for (auto [e, h] : levels) EXPECT_EQ(average_pool_filter_level(e), h) << e;
  // Int8 3 x 3 pool: filter codes 127 with zero point -128 and scale 1/2295, so every tap is the
  // level 255, as for Uint8 (the kernel's own reading). The dispatcher's restatement (level at most
  // 127, zero point 0, scale 1/1143) means the same 1/9 but rounds some outputs differently: it is
  // computed here to show the two readings apart.
  std::mt19937 rng(4);
  const uint64_t h = 30, w = 30, c = 6;
  const auto x = random_values<int8_t>(h * w * c, rng, -128, 127);
  const int32_t zp_in = -5, zp_out = 7;
  auto plain = [&](int32_t level, double s_in, double s_out) {
    const auto [m, sh] = npu_alu::quantize_multiplier(1.0 / (9.0 * level) * s_in / s_out);
    std::vector<int8_t> want;
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t q = 0; q < w; ++q)
        for (uint64_t ch = 0; ch < c; ++ch) {
          int32_t acc = 0;
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
              const int64_t yy = int64_t(y) + i - 1, xx = int64_t(q) + j - 1;
              if (yy >= 0 && xx >= 0 && yy < int64_t(h) && xx < int64_t(w)) acc += level * (x[(yy * w + xx) * c + ch] - zp_in);
            }
          want.push_back(int8_t(std::clamp(npu_alu::multiply_by_quantized_multiplier(acc, m, sh) + zp_out, -128, 127)));
        }
    return want;
  };
  std::size_t differ = 0;
  for (const auto& [s_in, s_out] : std::vector<std::pair<double, double>>{{0.1, 0.05}, {0.0371, 0.0123}}) {
    const Buffer got = calculate_average_pool2d_quantized<int8_t>(tensor_of(nhwc(1, h, w, c), i8(zp_in, s_in), x),
                                                                  Tensor::create(nhwc(1, h, w, c), i8(zp_out, s_out), {}),
                                                                  Padding::uniform(1), 1, 1, 1, 1, 3, 3);
    const std::vector<int8_t> level_255 = plain(255, s_in, s_out), level_127 = plain(127, s_in, s_out);
    EXPECT_EQ(values_of<int8_t>(got), level_255) << s_in << " " << s_out;
    for (std::size_t i = 0; i < level_255.size(); ++i) differ += level_255[i] != level_127[i];
  }
  EXPECT_GT(differ, 0u) << "the two readings of the Int8 filter agree on these inputs";
}

// The pool of dense channel planes without padding (its own window sums, requantized by the
// plane route's row step) gives the depthwise convolution's bytes, which the same values laid out
// channels last take: windows of one tap to 3 x 3 and global ones, strides, odd sizes, two images,
// both types, and requantizations shifting left and right (and past the row step's range, where it
// declines).
template <class T>
void check_pool_of_planes(std::mt19937& rng, ElementType (*type)(int32_t, double)) {
  const struct {
    uint64_t n, c, h, w, kh, kw, sh, sw;
  } shapes[] = {{1, 8, 16, 16, 2, 2, 2, 2}, {2, 3, 9, 11, 2, 2, 2, 2}, {1, 5, 7, 6, 3, 3, 1, 1},
                {1, 4, 8, 9, 3, 2, 2, 1}, {1, 2, 5, 5, 1, 1, 1, 1}, {1, 3, 4, 17, 2, 3, 1, 3},
                {2, 32, 25, 5, 25, 5, 1, 1}, {1, 3, 1, 40, 1, 40, 1, 1}};
  const struct {
    int32_t zp_in, zp_out;
    double s_in, s_out;
  } params[] = {{-5, 7, 0.1, 0.05}, {100, -100, 0.0371, 0.0123}, {0, 3, 1.0, 1e-4}, {12, 0, 1e-3, 50.0},
                {-128, 127, 0.5, 1e-12}};
  for (const auto& s : shapes)
    for (const auto& p : params) {
      const auto x = random_values<T>(s.n * s.c * s.h * s.w, rng, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      std::vector<T> x_last(x.size());
      for (uint64_t b = 0; b < s.n; ++b)
        for (uint64_t ch = 0; ch < s.c; ++ch)
          for (uint64_t i = 0; i < s.h * s.w; ++i) x_last[(b * s.h * s.w + i) * s.c + ch] = x[(b * s.c + ch) * s.h * s.w + i];
      const uint64_t oh = (s.h - s.kh) / s.sh + 1, ow = (s.w - s.kw) / s.sw + 1;
      const auto pool = [&](const Tensor& in, const Tensor& out) -> std::pair<std::vector<T>, std::string> {
        try {
          return {values_of<T>(calculate_average_pool2d_quantized<T>(in, out, Padding{}, s.sh, s.sw, 1, 1, s.kh, s.kw)), ""};
        } catch (const std::exception& e) {
          return {{}, e.what()};
        }
      };
      const auto [got, got_error] = pool(tensor_of(nchw(s.n, s.c, s.h, s.w), type(p.zp_in, p.s_in), x),
                                         Tensor::create(nchw(s.n, s.c, oh, ow), type(p.zp_out, p.s_out), {}));
      const auto [last, want_error] = pool(tensor_of(nhwc(s.n, s.h, s.w, s.c), type(p.zp_in, p.s_in), x_last),
                                           Tensor::create(nhwc(s.n, oh, ow, s.c), type(p.zp_out, p.s_out), {}));
      const std::string what = std::to_string(s.c) + "x" + std::to_string(s.h) + "x" + std::to_string(s.w) + " window " +
                               std::to_string(s.kh) + "x" + std::to_string(s.kw) + " scales " + std::to_string(p.s_in) +
                               " " + std::to_string(p.s_out);
      ASSERT_EQ(got_error, want_error) << what;
      if (!want_error.empty()) continue;
      std::vector<T> want(last.size());
      for (uint64_t b = 0; b < s.n; ++b)
        for (uint64_t ch = 0; ch < s.c; ++ch)
          for (uint64_t i = 0; i < oh * ow; ++i) want[(b * s.c + ch) * oh * ow + i] = last[(b * oh * ow + i) * s.c + ch];
      EXPECT_EQ(got, want) << what;
    }
}

TEST(AveragePool2dQuantized, PlanesGiveTheDepthwiseConvolutionsBytes) {
  std::mt19937 rng(12);
  check_pool_of_planes<int8_t>(rng, i8);
  check_pool_of_planes<uint8_t>(rng, u8);
}

TEST(MaxPoolWindow, WalkOrderNanAndSignedZeroRules) {
  struct Row {
    std::vector<double> window;  // one row of the window, in walking order
    double want;
  } rows[] = {{{1.0, NAN, 3.0}, 3.0}, {{5.0, NAN, 3.0}, 3.0}, {{1.0, 3.0, NAN}, NAN},
              {{3.0, 1.0}, 3.0},      {{-0.0, 0.0}, 0.0},     {{0.0, -0.0}, -0.0}};
  for (const Row& r : rows) {
    const NdArray<double> a = NdArray<double>::from_vec({1, 1, r.window.size(), 1}, r.window);
    const uint64_t origin[] = {0, 0, 0, 0};
    const double got = max_pool_window_max(a.view(), 1, 1, 1, r.window.size(), 1, 1, origin);
    if (std::isnan(r.want)) EXPECT_TRUE(std::isnan(got));
    else {
      EXPECT_EQ(got, r.want);
      EXPECT_EQ(std::signbit(got), std::signbit(r.want));
    }
  }
  // Dilation 2: a 2 x 2 window reads rows 0, 2 and columns 0, 2.
  const NdArray<double> g = NdArray<double>::from_fn({1, 3, 3, 1}, [](const NdShape& i) { return double(i[1] * 3 + i[2]); });
  const uint64_t origin[] = {0, 0, 0, 0};
  EXPECT_EQ(max_pool_window_max(g.view(), 1, 1, 2, 2, 2, 2, origin), 8.0);
  EXPECT_EQ(error_of([&] { max_pool_window_max(g.view(), 1, 1, 0, 2, 1, 1, origin); }), "attempt to subtract with overflow");
  // The lowered partitions' maximum: signed and unsigned comparison, and no empty window.
  const NdArray<int8_t> s8 = NdArray<int8_t>::from_vec({1, 3, 1}, {-5, -3, -128});
  const NdArray<uint8_t> u8v = NdArray<uint8_t>::from_vec({1, 2, 1}, {200, 7});
  const uint64_t o3[] = {0, 0, 0};
  EXPECT_EQ(max_pool_window<int8_t>(s8.view(), 1, 1, 1, 3, o3), -3);
  EXPECT_EQ(max_pool_window<uint8_t>(u8v.view(), 1, 1, 1, 2, o3), 200);
  EXPECT_EQ(error_of([&] { max_pool_window<int8_t>(s8.view(), 1, 1, 0, 1, o3); }), "the max pooling window is empty");
}

// The pooled array against the window rule at each output position: strides, dilations,
// padding, NaNs and signed zeros in the input; and a window past the padded input refused.
TEST(MaxPool2d, StridedDilatedWindowsMatchTheWindowRule) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> pick(-8, 8);
  const NdArray<double> x = NdArray<double>::from_fn({2, 9, 11, 3}, [&](const NdShape&) {
    const int v = pick(rng);
    return v == 8 ? NAN : v == -8 ? -0.0 : double(v);
  });
  const Padding padding{1, 2, 2, 1};
  const npu_ir_common::HeightWidth stride{2, 3}, dilation{2, 1};
  const uint64_t kh = 2, kw = 3;
  // (9 + 3 - 3) / 2 + 1 = 5 rows, (11 + 3 - 3) / 3 + 1 = 4 columns
  const Tensor out = Tensor::create(nhwc(2, 5, 4, 3), {}, {});
  const NdArray<double> got = calculate_max_pool2d(x.view(), out, padding, stride, dilation, -1.5, kh, kw);
  const std::pair<std::int64_t, std::int64_t> pads[] = {{0, 0}, {1, 2}, {2, 1}, {0, 0}};
  const NdArray<double> padded = npu_utils::pad_array(x.view(), std::span<const std::pair<std::int64_t, std::int64_t>>(pads), -1.5);
  const NdArray<double> want = NdArray<double>::from_fn({2, 5, 4, 3}, [&](const NdShape& p) {
    return max_pool_window_max(padded.view(), stride.height, stride.width, kh, kw, dilation.height, dilation.width, p);
  });
  ASSERT_EQ(got.shape(), want.shape());
  const std::vector<double> g = got.view().to_vec(), w = want.view().to_vec();
  for (size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(std::isnan(g[i]), std::isnan(w[i])) << i;
    if (!std::isnan(w[i])) {
      EXPECT_TRUE(g[i] == w[i] && std::signbit(g[i]) == std::signbit(w[i])) << i;
    }
  }
  EXPECT_EQ(error_of([&] { calculate_max_pool2d(x.view(), Tensor::create(nhwc(2, 6, 4, 3), {}, {}), padding, stride, dilation, 0.0, kh, kw); }),
            "the pooling window [10, 13) reaches past the padded input of 12");
}

Buffer pool_arm(const Tensor& in, const Tensor& out, bool min_pad, uint64_t k, uint64_t pad) {
  npu_ir::op::MaxPool2d op;
  op.input = npu_ir_common::TensorIndex(0);
  op.output = npu_ir_common::TensorIndex(1);
  op.padding = Padding::uniform(pad);
  op.stride = op.dilation = npu_ir_common::HeightWidth::ones();
  op.kernel = {k, k};
  op.pad_value = min_pad ? npu_ir_common::PadValue::Min : npu_ir_common::PadValue::Zero;
  return calculate::calculate_arm(op, npu_ir_common::TensorMap::from_tensors({in, out}));
}

TEST(MaxPool2d, PadValueAndQuantizedOutputs) {
  // A 1 x 1 pool with padding 1: the border windows lie wholly in the padding.
  const Tensor in = tensor_of(nhwc(1, 1, 1, 1), {}, std::vector<float>{-2.0f});
  const auto lowest = values_of<float>(pool_arm(in, Tensor::create(nhwc(1, 3, 3, 1), {}, {}), true, 1, 1));
  EXPECT_EQ(lowest[0], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(lowest[4], -2.0f);
  const auto zero = values_of<float>(pool_arm(in, Tensor::create(nhwc(1, 3, 3, 1), {}, {}), false, 1, 1));
  EXPECT_EQ(zero[0], 0.0f);
  // A 2 x 2 pool of an all-negative input with zero padding: border windows give 0.
  const Tensor neg = tensor_of(nhwc(1, 2, 2, 1), {}, std::vector<float>{-1, -2, -3, -4});
  EXPECT_EQ(values_of<float>(pool_arm(neg, Tensor::create(nhwc(1, 3, 3, 1), {}, {}), false, 2, 1)),
            (std::vector<float>{0, 0, 0, 0, -1, 0, 0, 0, 0}));
  // Uint8 output with the lowest pad: the padding never wins over real data.
  const Tensor q = tensor_of(nhwc(1, 1, 2, 1), u8(10, 0.5), std::vector<uint8_t>{0, 3});
  EXPECT_EQ(values_of<uint8_t>(pool_arm(q, Tensor::create(nhwc(1, 1, 2, 1), u8(10, 0.5), {}), true, 2, 1)),
            (std::vector<uint8_t>{0, 3}));
}

// An 8-bit pool whose input and output share their parameters is computed on the codes: the
// same bytes as the pool of the real values quantized back, for both pads, [N, C, H, W] and
// [N, H, W, C] inputs, several windows (strides, a dilation, uneven padding, an output that covers
// only part of the input, a plain 2 x 2 pool, a width stride past the width), and for parameters that keep the real route (other
// output parameters, a zero point no int8 code holds, a negative scale).
template <class T>
void check_pool_of_codes(std::uint32_t seed, ElementType (*type)(int32_t, double)) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  std::vector<T> x(2 * 5 * 9 * 11);
  for (T& v : x) v = static_cast<T>(code(rng));
  const struct {
    ElementType in, out;
  } params[] = {{type(3, 0.07), type(3, 0.07)}, {type(-20, 1.5), type(-20, 1.5)}, {type(3, 0.07), type(4, 0.07)},
                {type(200, 0.07), type(200, 0.07)}, {type(3, -0.07), type(3, -0.07)}};
  const struct {
    Padding padding;
    npu_ir_common::HeightWidth stride, dilation, kernel;
    uint64_t oh, ow;
  } windows[] = {{Padding{1, 2, 2, 1}, {2, 3}, {1, 2}, {3, 2}, 5, 4}, {Padding{}, {2, 2}, {1, 1}, {2, 2}, 4, 5},
                 {Padding{0, 3, 1, 0}, {1, 1}, {2, 1}, {2, 3}, 8, 6}, {Padding{2, 2, 2, 2}, {3, 2}, {1, 1}, {1, 1}, 4, 7},
                 {Padding{}, {1, 12}, {1, 1}, {2, 1}, 8, 1}};
  for (const auto& wnd : windows)
    for (const bool channels_last : {false, true})
      for (std::size_t k = 0; k < std::size(params); ++k)
        for (const bool min_pad : {true, false}) {
          const auto& pr = params[k];
          const Tensor in = channels_last ? tensor_of(nhwc(2, 9, 11, 5), pr.in, x) : tensor_of(nchw(2, 5, 9, 11), pr.in, x);
          const Tensor out = Tensor::create(nchw(2, 5, wnd.oh, wnd.ow), pr.out, {});
          npu_ir::op::MaxPool2d op;
          op.input = npu_ir_common::TensorIndex(0);
          op.output = npu_ir_common::TensorIndex(1);
          op.padding = wnd.padding;
          op.stride = wnd.stride;
          op.dilation = wnd.dilation;
          op.kernel = wnd.kernel;
          op.pad_value = min_pad ? npu_ir_common::PadValue::Min : npu_ir_common::PadValue::Zero;
          const Buffer got = calculate::calculate_arm(op, npu_ir_common::TensorMap::from_tensors({in, out}));
          // The real route, step by step.
          const std::vector<std::uint64_t> p =
              npu_ir_common::AxisSet::permutation_between(in.shape().axes(), npu_ir_common::AXES_NHWC());
          const npu_utils::NdArray<double> reals = in.to_f64_array();
          const double pad = min_pad ? out.element_type().value_range_per_tensor().first : 0.0;
          Tensor want = out;
          want.set_f64_array(calculate_max_pool2d<double>(reals.view().permuted(std::vector<std::size_t>(p.begin(), p.end())),
                                                          out, op.padding, op.stride, op.dilation, pad, wnd.kernel.height,
                                                          wnd.kernel.width));
          EXPECT_EQ(values_of<T>(got), values_of<T>(want.buffer()))
              << k << " " << min_pad << " " << channels_last << " " << wnd.oh << "x" << wnd.ow;
        }
}

TEST(MaxPool2d, PoolsOfCodesGiveThePoolOfRealValues) {
  check_pool_of_codes<int8_t>(31, i8);
  check_pool_of_codes<uint8_t>(32, u8);
}

TEST(JoinBatchPieces, RowsInPartitionOrderAndTheRefusals) {
  std::vector<NdArray<int8_t>> pieces;
  pieces.push_back(NdArray<int8_t>::from_fn({2, 4, 8}, [](const NdShape& i) { return int8_t(i[0] * 32 + i[1] * 8 + i[2]); }));
  pieces.push_back(NdArray<int8_t>({3, 4, 8}, int8_t(-1)));
  const NdArray<int8_t> joined = join_batch_pieces(std::move(pieces));
  EXPECT_EQ(joined.shape(), (NdShape{1, 5, 4, 8}));
  EXPECT_EQ((joined[{0, 1, 3, 7}]), 63);
  EXPECT_EQ((joined[{0, 2, 0, 0}]), -1);
  EXPECT_NE(error_of([] { join_batch_pieces(std::vector<NdArray<int8_t>>{}); }), "");
  std::vector<NdArray<float>> mismatched;
  mismatched.push_back(NdArray<float>({1, 4, 8}, 0.0f));
  mismatched.push_back(NdArray<float>({1, 4, 7}, 0.0f));
  EXPECT_EQ(error_of([&] { join_batch_pieces(std::move(mismatched)); }),
            "joining the pieces along rows: ShapeError/IncompatibleShape: cannot join [1, 4, 7] to [1, 4, 8]");
}

TEST(AveragePool2d, UnsupportedTypesAreRefused) {
  npu_ir::op::AveragePool2d op;
  op.input = npu_ir_common::TensorIndex(0);
  op.output = npu_ir_common::TensorIndex(1);
  op.stride = op.kernel = op.dilation = npu_ir_common::HeightWidth::ones();
  const Tensor t = tensor_of(nhwc(1, 1, 1, 1), i32(1.0), std::vector<int32_t>{1});
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op, npu_ir_common::TensorMap::from_tensors({t, t})); }),
            "not implemented: AveragePool2D");
}

}  // namespace
}  // namespace npu_executor_common::kernels
