// The fast convolution engines: f32 by sgemm over blocks of output rows (the patch matrix of a
// block stays in cache, a whole-image one would cost as much as the product), 8-bit by an int16
// dot-product kernel with i32 sums where their bound is proven, on the shared pool.
#include "conv_engines.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_alu/fixed_point.h"
#include "npu_alu/shape.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels {

namespace {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using u64 = std::uint64_t;
using i32 = std::int32_t;

// OpenBLAS runs on the caller's thread: our pool is the only source of parallelism.
void blas_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Output positions per pool task: enough work per sgemm call, few enough for the pool to balance.
constexpr u64 kPositionsPerTask = 96;

// A row-major copy of a view unless it already is one.
template <class T>
const T* contiguous(const NdView<const T>& v, std::vector<T>& scratch) {
  if (v.is_standard_layout() && v.size() > 0) {
    bool positive = true;
    for (std::size_t i = 0; i < v.ndim(); ++i)
      if (v.shape()[i] > 1 && v.strides()[i] < 0) positive = false;
    if (positive) return v.data();
  }
  scratch = v.to_vec();
  return scratch.data();
}

}  // namespace

NdArray<float> conv2d_f32_fast(const NdView<const float>& input, const NdView<const float>& filter,
                               const NdView<const float>& bias, u64 sh, u64 sw, u64 dh, u64 dw) {
  if (input.ndim() != 4 || filter.ndim() != 4) throw npu::Panic("assertion failed: four-axis convolution operands");
  const u64 n = input.shape()[0], h = input.shape()[1], w = input.shape()[2], c = input.shape()[3];
  const u64 co = filter.shape()[0], kh = filter.shape()[1], kw = filter.shape()[2];
  if (filter.shape()[3] != c)
    throw npu::Error("filter depth(" + std::to_string(filter.shape()[3]) + ") is not equal to input depth(" +
                     std::to_string(c) + ").");
  if (bias.ndim() != 1) throw npu::Panic("assertion failed: a bias of one axis");
  if (bias.shape()[0] < co)
    throw npu::Error("index out of bounds: the len is " + std::to_string(bias.shape()[0]) + " but the index is " +
                     std::to_string(bias.shape()[0]));
  const u64 oh = npu_alu::conv_output_size(h, kh, sh, dh).first;
  const u64 ow = npu_alu::conv_output_size(w, kw, sw, dw).first;
  NdArray<float> out(NdShape{n, oh, ow, co}, 0.0f);
  if (out.size() == 0) return out;
  float* o = out.view().data();
  const std::vector<float> b = bias.slice({{0, static_cast<std::int64_t>(co), 1}}).to_vec();
  for (u64 p = 0; p < n * oh * ow; ++p) std::memcpy(o + p * co, b.data(), co * sizeof(float));
  const u64 k = kh * kw * c;
  if (k == 0) return out;
  blas_single_threaded();
  std::vector<float> in_scratch, w_scratch;
  const float* x = contiguous(input, in_scratch);
  const float* wt = contiguous(filter, w_scratch);  // [co, k] row-major
  const auto to_int = [](u64 v) { return static_cast<blasint>(npu_utils::fail_checked::narrow<int>(v)); };
  const blasint kk = to_int(k), nco = to_int(co);
  // A 1 x 1 window with unit steps reads the input rows as they are: no patch matrix at all.
  if (kh == 1 && kw == 1 && sh == 1 && sw == 1) {
    const u64 m = n * oh * ow;
    const u64 tasks = (m + kPositionsPerTask - 1) / kPositionsPerTask;
    npu_utils::parallel::parallel_for(tasks, 1, [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        const u64 p0 = t * kPositionsPerTask, rows = std::min(kPositionsPerTask, m - p0);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, to_int(rows), nco, kk, 1.0f, x + p0 * c, kk, wt, kk, 1.0f,
                    o + p0 * co, nco);
      }
    });
    return out;
  }
  const u64 rows_per_task = std::max<u64>(1, kPositionsPerTask / ow);
  const u64 row_blocks = (oh + rows_per_task - 1) / rows_per_task;
  npu_utils::parallel::parallel_for(n * row_blocks, 1, [&](std::size_t t0, std::size_t t1) {
    thread_local std::vector<float> patches;
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 b_n = t / row_blocks, r0 = (t % row_blocks) * rows_per_task, rows = std::min(rows_per_task, oh - r0);
      const u64 m = rows * ow;
      patches.resize(m * k);
      float* a = patches.data();
      for (u64 r = 0; r < rows; ++r)
        for (u64 q = 0; q < ow; ++q) {
          float* dst = a + (r * ow + q) * k;
          for (u64 i = 0; i < kh; ++i) {
            const u64 y = (r0 + r) * sh + i * dh;
            for (u64 j = 0; j < kw; ++j) {
              const u64 xx = q * sw + j * dw;
              std::memcpy(dst, x + ((b_n * h + y) * w + xx) * c, c * sizeof(float));
              dst += c;
            }
          }
        }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, to_int(m), nco, kk, 1.0f, a, kk, wt, kk, 1.0f,
                  o + ((b_n * oh + r0) * ow) * co, nco);
    }
  });
  return out;
}

namespace detail {

bool accumulation_fits_i32(u64 taps, u64 max_x, u64 max_w, std::int64_t max_abs_bias) {
  using npu_utils::saturating_add;
  using npu_utils::saturating_mul;
  const u64 bound = saturating_add(saturating_mul(saturating_mul(taps, max_x), max_w), static_cast<u64>(max_abs_bias));
  return bound <= static_cast<u64>(std::numeric_limits<i32>::max());
}

namespace {

// Channels per packed filter block and positions per register tile of the dot-product kernel.
constexpr u64 kChannelBlock = 32;
constexpr u64 kTile = 8;

// acc[r][j] = Σ_k a[r][k] · b[k][j] for kTile patch rows of `kp` int16 (kp even) and one packed
// filter block b[kp / 2][kChannelBlock][2].
void dot_tile_portable(const std::int16_t* a, u64 kp, const std::int16_t* b, i32* acc) {
  for (u64 r = 0; r < kTile; ++r) {
    i32 sums[kChannelBlock] = {};
    const std::int16_t* ar = a + r * kp;
    for (u64 q = 0; q < kp / 2; ++q) {
      const i32 a0 = ar[2 * q], a1 = ar[2 * q + 1];
      const std::int16_t* bq = b + q * kChannelBlock * 2;
      for (u64 j = 0; j < kChannelBlock; ++j) sums[j] += a0 * bq[2 * j] + a1 * bq[2 * j + 1];
    }
    std::memcpy(acc + r * kChannelBlock, sums, sizeof sums);
  }
}

#if defined(__x86_64__)
// The same with AVX-512 VNNI: each step multiplies a broadcast pair of patch values with the
// pairs of 32 channels and adds into 16 accumulators.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dot_tile_vnni(const std::int16_t* a, u64 kp,
                                                                            const std::int16_t* b, i32* acc) {
  __m512i c[kTile][2];
  for (u64 r = 0; r < kTile; ++r) c[r][0] = c[r][1] = _mm512_setzero_si512();
  for (u64 q = 0; q < kp / 2; ++q) {
    const __m512i b0 = _mm512_loadu_si512(b + q * kChannelBlock * 2);
    const __m512i b1 = _mm512_loadu_si512(b + q * kChannelBlock * 2 + 32);
    for (u64 r = 0; r < kTile; ++r) {
      i32 pair;
      std::memcpy(&pair, a + r * kp + 2 * q, sizeof pair);
      const __m512i av = _mm512_set1_epi32(pair);
      c[r][0] = _mm512_dpwssd_epi32(c[r][0], av, b0);
      c[r][1] = _mm512_dpwssd_epi32(c[r][1], av, b1);
    }
  }
  for (u64 r = 0; r < kTile; ++r) {
    _mm512_storeu_si512(acc + r * kChannelBlock, c[r][0]);
    _mm512_storeu_si512(acc + r * kChannelBlock + 16, c[r][1]);
  }
}
#endif

using DotTile = void (*)(const std::int16_t*, u64, const std::int16_t*, i32*);
DotTile pick_dot_tile() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw")) return dot_tile_vnni;
#endif
  return dot_tile_portable;
}

template <class T>
u64 max_distance(i32 zero_point) {
  const i32 lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  return static_cast<u64>(std::max<std::int64_t>(std::abs(std::int64_t{lo} - zero_point), std::abs(std::int64_t{hi} - zero_point)));
}

}  // namespace

template <class T>
NdArray<T> quantized_conv2d(const npu_alu::ConvRequantParams& params, const NdView<const T>& input,
                            const NdView<const T>& filter, const NdView<const i32>& bias, u64 sh, u64 sw, u64 dh,
                            u64 dw, u64 groups) {
  auto checked = [&] { return npu_alu::quantized_grouped_conv2d<T>(params, input, filter, bias, sh, sw, dh, dw, groups); };
  // Anything unusual goes to the checked convolution, which reports it as the NPU's model does.
  if (input.ndim() != 4 || filter.ndim() != 4 || groups == 0 || bias.ndim() != 1 || sh == 0 || sw == 0 || dh == 0 ||
      dw == 0)
    return checked();
  const u64 n = input.shape()[0], h = input.shape()[1], w = input.shape()[2], c = input.shape()[3];
  const u64 co = filter.shape()[0], kh = filter.shape()[1], kw = filter.shape()[2], cg = filter.shape()[3];
  if (kh == 0 || kw == 0 || cg * groups != c || co % groups != 0 || bias.shape()[0] < co) return checked();
  const u64 dkh = (kh - 1) * dh + 1, dkw = (kw - 1) * dw + 1;
  if (dkh > h || dkw > w) return checked();
  const npu_alu::ExpandedRequant tables = npu_alu::expand_requant(params, co);
  const u64 taps = kh * kw * cg;
  const u64 max_x = max_distance<T>(params.input_zero_point);
  std::vector<i32> bias_v(co);
  for (u64 j = 0; j < co; ++j) bias_v[j] = bias.at({j});
  for (u64 j = 0; j < co; ++j) {
    const i32 zw = tables.weight_zero_points[j];
    if (zw < std::numeric_limits<std::int16_t>::min() / 2 || zw > std::numeric_limits<std::int16_t>::max() / 2)
      return checked();
    if (!accumulation_fits_i32(taps, max_x, max_distance<T>(zw), std::abs(std::int64_t{bias_v[j]}))) return checked();
  }
  const u64 oh = (h - dkh) / sh + 1, ow = (w - dkw) / sw + 1;
  NdArray<T> out(NdShape{n, oh, ow, co}, T{});
  if (out.size() == 0) return out;
  // Operands as int16 with their zero points taken off: the products are exact in i32.
  std::vector<std::int16_t> x(n * h * w * c);
  {
    std::size_t i = 0;
    const i32 zx = params.input_zero_point;
    input.for_each([&](const T& v) { x[i++] = static_cast<std::int16_t>(static_cast<i32>(v) - zx); });
  }
  const u64 per_group = co / groups, kp = (taps + 1) / 2 * 2;
  const u64 blocks = (per_group + kChannelBlock - 1) / kChannelBlock;
  // Packed filter per group and channel block: [kp / 2][32][2], zeros past the taps and channels.
  std::vector<std::int16_t> packed(groups * blocks * kp * kChannelBlock, 0);
  for (u64 g = 0; g < groups; ++g)
    for (u64 j = 0; j < per_group; ++j) {
      const u64 oc = g * per_group + j, blk = j / kChannelBlock, lane = j % kChannelBlock;
      std::int16_t* base = packed.data() + (g * blocks + blk) * kp * kChannelBlock;
      u64 t = 0;
      for (u64 i = 0; i < kh; ++i)
        for (u64 l = 0; l < kw; ++l)
          for (u64 ci = 0; ci < cg; ++ci, ++t)
            base[(t / 2) * kChannelBlock * 2 + lane * 2 + t % 2] =
                static_cast<std::int16_t>(static_cast<i32>(filter.at({oc, i, l, ci})) - tables.weight_zero_points[oc]);
    }
  static const DotTile dot = pick_dot_tile();
  T* o = out.view().data();
  const u64 tiles = (ow + kTile - 1) / kTile;
  npu_utils::parallel::parallel_for(n * oh, 1, [&](std::size_t t0, std::size_t t1) {
    std::vector<std::int16_t> patches(tiles * kTile * kp);
    std::vector<i32> acc(kTile * kChannelBlock);
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 b_n = t / oh, y0 = t % oh;
      for (u64 g = 0; g < groups; ++g) {
        std::fill(patches.begin(), patches.end(), 0);
        for (u64 q = 0; q < ow; ++q) {
          std::int16_t* dst = patches.data() + q * kp;
          for (u64 i = 0; i < kh; ++i)
            for (u64 l = 0; l < kw; ++l) {
              const std::int16_t* src = x.data() + ((b_n * h + y0 * sh + i * dh) * w + q * sw + l * dw) * c + g * cg;
              std::memcpy(dst, src, cg * sizeof(std::int16_t));
              dst += cg;
            }
        }
        for (u64 blk = 0; blk < blocks; ++blk) {
          const std::int16_t* bp = packed.data() + (g * blocks + blk) * kp * kChannelBlock;
          for (u64 tile = 0; tile < tiles; ++tile) {
            dot(patches.data() + tile * kTile * kp, kp, bp, acc.data());
            for (u64 r = 0; r < kTile && tile * kTile + r < ow; ++r) {
              const u64 q = tile * kTile + r;
              T* dst = o + ((b_n * oh + y0) * ow + q) * co;
              for (u64 lane = 0; lane < kChannelBlock && blk * kChannelBlock + lane < per_group; ++lane) {
                const u64 oc = g * per_group + blk * kChannelBlock + lane;
                // Proven in range: the sum in any order equals the checked sum.
                const i32 sum = bias_v[oc] + acc[r * kChannelBlock + lane];
                const i32 v = npu_utils::fail_checked::add<i32>(
                    npu_alu::multiply_by_quantized_multiplier(sum, tables.multipliers[oc], tables.left_shifts[oc]),
                    params.output_offset);
                dst[oc] = npu_utils::saturating_cast<T>(v);
              }
            }
          }
        }
      }
    }
  });
  return out;
}

template NdArray<std::uint8_t> quantized_conv2d<std::uint8_t>(const npu_alu::ConvRequantParams&,
                                                              const NdView<const std::uint8_t>&,
                                                              const NdView<const std::uint8_t>&, const NdView<const i32>&,
                                                              u64, u64, u64, u64, u64);
template NdArray<std::int8_t> quantized_conv2d<std::int8_t>(const npu_alu::ConvRequantParams&,
                                                            const NdView<const std::int8_t>&,
                                                            const NdView<const std::int8_t>&, const NdView<const i32>&,
                                                            u64, u64, u64, u64, u64);

}  // namespace detail

}  // namespace npu_executor_common::kernels
