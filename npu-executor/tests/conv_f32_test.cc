// The f32 convolution engine bit for bit against the plain loop: every member the processor has,
// on 1, 2 and 8 workers, over windows with padding, steps, dilation, groups and odd channel
// counts, and the matrix product and the direct entry that share it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../src/kernels/convolution/conv_engines.h"
#include "../src/kernels/convolution/conv_f32.h"
#include "conv_fixtures.h"
#include "kernel_testing.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels::detail {
namespace {

using namespace npu_executor_common::testing;
using npu_utils::CpuLevel;
using npu_utils::NdShape;
using npu_utils::NdView;

using Case = PlainConvSizes;

std::string text(const Case& k) {
  return std::to_string(k.n) + "x" + std::to_string(k.h) + "x" + std::to_string(k.w) + "x" + std::to_string(k.c) +
         " -> " + std::to_string(k.co) + ", " + std::to_string(k.kh) + "x" + std::to_string(k.kw) + " step " +
         std::to_string(k.sh) + "," + std::to_string(k.sw) + " dilation " + std::to_string(k.dh) + "," +
         std::to_string(k.dw) + " groups " + std::to_string(k.groups) + " pads " + std::to_string(k.top) + "," +
         std::to_string(k.bottom) + "," + std::to_string(k.left) + "," + std::to_string(k.right);
}

// The loop as the operator defines it, over the zero-padded input: acc = bias, then for kh, for
// kw, for ci of the group, acc = acc + filter × input, the product rounded before the sum.
std::vector<float> plain_conv(const Case& k, const std::vector<float>& x, const std::vector<float>& f,
                              const std::vector<float>& b) {
  return plain_conv_loop<float>(
      k, [&](uint64_t o) { return b[o]; },
      [&](float acc, uint64_t, uint64_t fi, bool inside, uint64_t xi) {
        const float product = f[fi] * (inside ? x[xi] : 0.0f);
        return acc + product;
      });
}

// Values of many magnitudes (so that another order of the sums, or a fused multiply-add, changes
// the last bits), with a few zeros of both signs.
std::vector<float> awkward_floats(std::size_t count, std::mt19937& rng) {
  std::vector<float> v = random_floats(count, rng);
  std::uniform_int_distribution<int> e(-6, 6);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = std::ldexp(v[i], e(rng));
    if (i % 97 == 5) v[i] = -0.0f;
    if (i % 89 == 7) v[i] = 0.0f;
  }
  return v;
}

std::vector<float> floats_in(const npu_ir_common::Buffer& buffer) {
  std::vector<float> values(buffer.as_bytes().size() / sizeof(float));
  std::memcpy(values.data(), buffer.as_bytes().data(), values.size() * sizeof(float));
  return values;
}

// Each member of the engine in its own test, skipped with the reason where the machine or
// NPU_CPU_LEVEL does not allow it.
class ConvF32Members : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (const auto why = missing_level(GetParam())) GTEST_SKIP() << *why;
  }
};
INSTANTIATE_TEST_SUITE_P(Levels, ConvF32Members, ::testing::ValuesIn(every_level()), level_name);

const std::vector<Case>& cases() {
  static const std::vector<Case> v = {
      // n, h, w, c, co, kh, kw, sh, sw, dh, dw, groups, top, bottom, left, right
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
      {1, 7, 9, 5, 19, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {2, 11, 10, 3, 17, 3, 2, 2, 3, 2, 1, 1, 2, 0, 1, 3},
      {1, 6, 31, 7, 33, 3, 3, 1, 1, 1, 2, 1, 1, 1, 2, 2},     // rows of several tiles, a partial block
      {2, 6, 6, 8, 6, 3, 3, 1, 1, 1, 1, 2, 1, 1, 1, 1},       // two groups of 4 channels, 3 outputs each
      {1, 5, 4, 6, 12, 2, 2, 1, 2, 1, 1, 6, 0, 1, 1, 0},      // depthwise-like: one channel per group
      {3, 2, 5, 33, 40, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},     // 1 x 1: rows and images join in one line
      {2, 10, 12, 9, 70, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},    // a joined line of 240 pixels: many pieces
      {1, 5, 13, 64, 33, 1, 1, 2, 2, 1, 1, 1, 0, 0, 0, 0},    // 1 x 1 with steps: rows stay apart
      {1, 3, 130, 2, 5, 1, 3, 1, 1, 1, 1, 1, 0, 0, 1, 1},     // a row longer than one piece
      {1, 4, 4, 0, 3, 2, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0},       // no input channels: the bias alone
      {1, 1, 1, 3, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},       // a single pixel, all but one tap padded
      {3, 1, 2, 5, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},      // rows of 2: tiles across rows and images
      {2, 3, 2, 4, 9, 2, 2, 1, 1, 2, 1, 1, 0, 1, 0, 1},       // short rows, padding after only
      {1, 2, 3, 2, 5, 2, 2, 1, 1, 1, 1, 1, 3, 3, 2, 2},       // rows and columns of padding alone
      {1, 9, 8, 6, 17, 3, 3, 2, 1, 1, 1, 1, 2, 1, 0, 2},      // uneven padding under steps
  };
  return v;
}

TEST_P(ConvF32Members, EveryWorkerCountGivesThePlainLoopsBits) {
  std::mt19937 rng(21);
  for (const Case& k : cases()) {
    const uint64_t cg = k.c / k.groups;
    const auto x = awkward_floats(k.n * k.h * k.w * k.c, rng), f = awkward_floats(k.co * k.kh * k.kw * cg, rng),
               b = awkward_floats(k.co, rng);
    const std::vector<float> want = plain_conv(k, x, f, b);
    const NdView<const float> xv(x.data(), NdShape{k.n, k.h, k.w, k.c}), fv(f.data(), NdShape{k.co, k.kh, k.kw, cg}),
        bv(b.data(), NdShape{k.co});
    // (The padding step refuses an empty input: the case without channels has no padding.)
    const bool pads = k.top + k.bottom + k.left + k.right > 0;
    const auto padded = pads ? pad_hw<float>(xv, k.top, k.bottom, k.left, k.right, 0.0f) : xv.to_owned();
    const CpuLevel level = GetParam();
    for (std::size_t workers : {1, 2, 8}) {
      const std::string what = text(k) + " at " + std::string(npu_utils::cpu_level_name(level)) + ", " +
                               std::to_string(workers) + " workers";
      npu_utils::parallel::with_workers(workers, [&] {
        const auto got = conv2d_f32_at(level, std::as_const(padded).view(), fv, bv, k.sh, k.sw, k.dh, k.dw, k.groups);
        expect_same_bits(want, got.view().to_vec(), what);
      });
    }
  }
}

TEST_P(ConvF32Members, FiltersAndInputsReadThroughAnyStrides) {
  // A filter stored [kw][co][c][kh] and an input read with its rows backwards: the same bits as
  // their row-major copies.
  std::mt19937 rng(22);
  const Case k{1, 6, 7, 5, 18, 2, 3, 1, 2, 2, 1, 1, 0, 0, 0, 0};
  const auto x = awkward_floats(6 * 7 * 5, rng), b = awkward_floats(18, rng);
  std::vector<float> f(18 * 2 * 3 * 5), stored(f.size());
  for (auto& v : f) v = awkward_floats(1, rng)[0];
  for (uint64_t o = 0; o < 18; ++o)
    for (uint64_t i = 0; i < 2; ++i)
      for (uint64_t j = 0; j < 3; ++j)
        for (uint64_t c = 0; c < 5; ++c) stored[((j * 18 + o) * 5 + c) * 2 + i] = f[((o * 2 + i) * 3 + j) * 5 + c];
  const NdView<const float> fv(stored.data(), NdShape{18, 2, 3, 5}, {10, 1, 180, 2});
  std::vector<float> flipped(x.size());
  for (uint64_t y = 0; y < 6; ++y)
    for (uint64_t e = 0; e < 7 * 5; ++e) flipped[(5 - y) * 35 + e] = x[y * 35 + e];
  const NdView<const float> xv(flipped.data() + 5 * 35, NdShape{1, 6, 7, 5}, {210, -35, 5, 1});
  const NdView<const float> bv(b.data(), NdShape{18});
  const CpuLevel level = GetParam();
  expect_same_bits(plain_conv(k, x, f, b), conv2d_f32_at(level, xv, fv, bv, 1, 2, 2, 1, 1).view().to_vec(),
                   std::string(npu_utils::cpu_level_name(level)));
}

TEST_P(ConvF32Members, NonFiniteValuesAndSignedZerosFollowThePlainLoop) {
  // An infinity times a padded zero is NaN, -0 + -0 stays -0 and +0 + -0 is +0: only a sum made
  // tap by tap, never skipping a padded tap, keeps them.
  const Case k{1, 2, 2, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, 0, 1};
  const std::vector<float> x = {-0.0f, 1.0f, 2.0f, -0.0f, 3.0f, 0.5f, -1.0f, 4.0f};
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> f(3 * 2 * 2 * 2, -0.0f);
  f[0] = inf;    // channel 0 meets the padded row above: NaN where it does
  f[9] = 1e-45f; // a subnormal weight
  f[17] = -3.0f;
  const std::vector<float> b = {1.0f, -0.0f, 0.0f};
  const std::vector<float> want = plain_conv(k, x, f, b);
  const NdView<const float> xv(x.data(), NdShape{1, 2, 2, 2}), fv(f.data(), NdShape{3, 2, 2, 2}),
      bv(b.data(), NdShape{3});
  const auto padded = pad_hw<float>(xv, 1, 0, 0, 1, 0.0f);
  const CpuLevel level = GetParam();
  expect_same_bits(want, conv2d_f32_at(level, std::as_const(padded).view(), fv, bv, 1, 1, 1, 1, 1).view().to_vec(),
                   std::string(npu_utils::cpu_level_name(level)));
  // The same padded taps left implicit: still computed as 0 × filter.
  const auto direct = conv2d_f32_direct_at(level, xv, 1, 0, 0, 1, fv, bv, 1, 1, 1, 1);
  ASSERT_TRUE(direct.has_value());
  expect_same_bits(want, floats_in(*direct), std::string(npu_utils::cpu_level_name(level)) + ", padding left implicit");
  EXPECT_TRUE(std::isnan(want[0]));
}

TEST_P(ConvF32Members, ImplicitPaddedTapsAddAPositiveZeroTimesTheFilter) {
  // -0 filters over positive inputs: every product is -0 and -0 + -0 stays -0 as long as a padded
  // tap multiplies by +0 (a -0 there would give +0); an infinite filter over padding gives NaN.
  const Case k{2, 2, 3, 2, 9, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2, 1};
  const std::vector<float> x(2 * 2 * 3 * 2, 0.5f);
  std::vector<float> f(9 * 3 * 3 * 2, -0.0f), b(9, -0.0f);
  f[8 * 18 + 1] = std::numeric_limits<float>::infinity();  // channel 8, tap (0, 0): padding for the top row
  const std::vector<float> want = plain_conv(k, x, f, b);
  const NdView<const float> xv(x.data(), NdShape{2, 2, 3, 2}), fv(f.data(), NdShape{9, 3, 3, 2}), bv(b.data(), NdShape{9});
  const CpuLevel level = GetParam();
  const auto got = conv2d_f32_direct_at(level, xv, 1, 2, 2, 1, fv, bv, 1, 1, 1, 1);
  ASSERT_TRUE(got.has_value());
  expect_same_bits(want, floats_in(*got), std::string(npu_utils::cpu_level_name(level)));
  EXPECT_TRUE(std::signbit(want[0]) && want[0] == 0.0f);
  EXPECT_TRUE(std::isnan(want[8]));
}

TEST_P(ConvF32Members, TheDirectEntryPadsAndMatchesThePlainLoop) {
  // The padding is never copied: the tiles read zeros for the taps that fall in it, at every member.
  std::mt19937 rng(23);
  for (const Case& k : cases()) {
    if (k.groups != 1 || k.c == 0) continue;
    const auto x = awkward_floats(k.n * k.h * k.w * k.c, rng), f = awkward_floats(k.co * k.kh * k.kw * k.c, rng),
               b = awkward_floats(k.co, rng);
    const std::vector<float> want = plain_conv(k, x, f, b);
    const NdView<const float> xv(x.data(), NdShape{k.n, k.h, k.w, k.c}), fv(f.data(), NdShape{k.co, k.kh, k.kw, k.c}),
        bv(b.data(), NdShape{k.co});
    const CpuLevel level = GetParam();
    for (std::size_t workers : {1, 2, 8})
      npu_utils::parallel::with_workers(workers, [&] {
        const std::string what = text(k) + " at " + std::string(npu_utils::cpu_level_name(level)) + ", " +
                                 std::to_string(workers) + " workers";
        const auto got =
            conv2d_f32_direct_at(level, xv, k.top, k.bottom, k.left, k.right, fv, bv, k.sh, k.sw, k.dh, k.dw);
        ASSERT_TRUE(got.has_value()) << what;
        expect_same_bits(want, floats_in(*got), what);
      });
  }
}

TEST(ConvF32Engine, ConvolutionsRunFromPoolTasksKeepTheirOwnPackedFilters) {
  // Convolutions with different filters started at once from the pool's tasks: a thread that
  // waits for its own pieces may take another task, and with it a second packing while its first
  // is still in use (and the other filter, of another size, would not fit in it). Each result is the
  // plain loop's.
  std::mt19937 rng(26);
  const std::array<Case, 2> ks = {Case{1, 24, 24, 16, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                  Case{1, 20, 26, 16, 72, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
  std::array<std::vector<float>, 2> x, f, b, want;
  for (std::size_t i = 0; i < 2; ++i) {
    const Case& k = ks[i];
    x[i] = awkward_floats(k.n * k.h * k.w * k.c, rng), f[i] = awkward_floats(k.co * k.kh * k.kw * k.c, rng);
    b[i] = awkward_floats(k.co, rng);
    want[i] = plain_conv(k, x[i], f[i], b[i]);
  }
  std::vector<std::vector<float>> got(64);
  npu_utils::parallel::with_workers(4, [&] {
    npu_utils::parallel::parallel_for(got.size(), 1, [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        const Case& k = ks[t % 2];
        const NdView<const float> xv(x[t % 2].data(), NdShape{k.n, k.h, k.w, k.c}),
            fv(f[t % 2].data(), NdShape{k.co, k.kh, k.kw, k.c}), bv(b[t % 2].data(), NdShape{k.co});
        got[t] = floats_in(*conv2d_f32_direct(xv, k.top, k.bottom, k.left, k.right, fv, bv, k.sh, k.sw, k.dh, k.dw));
      }
    });
  });
  for (std::size_t t = 0; t < got.size(); ++t) expect_same_bits(want[t % 2], got[t], "task " + std::to_string(t));
}

TEST(ConvF32Engine, MatrixProductsSumFromZeroInContractionOrder) {
  std::mt19937 rng(24);
  const std::vector<std::array<uint64_t, 3>> sizes = {{1, 1, 1}, {7, 5, 17}, {300, 40, 150}, {6, 0, 3}, {64, 513, 33}};
  for (const auto& [m, k, n] : sizes) {
    const auto a = awkward_floats(m * k, rng), b = awkward_floats(k * n, rng);
    std::vector<float> want(m * n);
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t j = 0; j < n; ++j) {
        float s = 0.0f;
        for (uint64_t t = 0; t < k; ++t) {
          const float product = a[i * k + t] * b[t * n + j];
          s = s + product;
        }
        want[i * n + j] = s;
      }
    for (std::size_t workers : {1, 2, 8})
      npu_utils::parallel::with_workers(workers, [&] {
        std::vector<float> got(m * n, 42.0f);
        matmul_f32(m, n, k, a.data(), b.data(), got.data());
        expect_same_bits(want, got, std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n));
      });
  }
}

}  // namespace
}  // namespace npu_executor_common::kernels::detail
