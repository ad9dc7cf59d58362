// The f32 convolution engines: a direct AVX-512 kernel (register tiles of output pixels by
// channels over a filter packed once) or sgemm over blocks of output rows (the patch matrix of a
// block stays in cache, a whole-image one would cost as much as the product), on the shared pool.
#include "conv_engines.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conv_common.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_alu/shape.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels {

namespace {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using u64 = std::uint64_t;
using detail::copy_grain;
using detail::mac_grain;

// Output positions per pool task: enough work per sgemm call, few enough for the pool to balance.
constexpr u64 kPositionsPerTask = 256;
constexpr u64 kMinTasks = 16;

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

namespace detail {


void blocked_sgemm(u64 m, u64 n, u64 k, const float* a, u64 lda, const float* b, bool b_transposed, u64 ldb, float* c,
                   u64 ldc, const std::function<void(u64, u64, u64, u64)>& start) {
  if (m == 0 || n == 0) return;
  blas_single_threaded();
  const auto to_int = [](u64 v) { return static_cast<blasint>(npu_utils::fail_checked::narrow<int>(v)); };
  // Up to kMinTasks row blocks, none under 256 rows: every sgemm call packs its part of `b`
  // again, and a short one runs far below the kernel's speed.
  const u64 per_task = std::clamp<u64>(m / kMinTasks, 256, 512);
  const u64 row_tasks = (m + per_task - 1) / per_task;
  // Fewer row blocks than kSgemmSplitTasks: the columns split as well, in blocks of at least 64
  // (a multiple of 16), so that many workers have a piece.
  u64 col_tasks = 1;
  if (row_tasks < kSgemmSplitTasks && n >= 128)
    col_tasks = std::min((kSgemmSplitTasks + row_tasks - 1) / row_tasks, n / 64);
  const u64 per_col = ((n + col_tasks - 1) / col_tasks + 15) / 16 * 16;
  col_tasks = (n + per_col - 1) / per_col;
  const std::size_t grain = mac_grain(per_task * per_col * std::max<u64>(k, 1));
  npu_utils::parallel::parallel_for(row_tasks * col_tasks, grain, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 r0 = (t / col_tasks) * per_task, rows = std::min(per_task, m - r0);
      const u64 c0 = (t % col_tasks) * per_col, cols = std::min(per_col, n - c0);
      start(r0, rows, c0, cols);
      if (k == 0) continue;
      sgemm(CblasRowMajor, CblasNoTrans, b_transposed ? CblasTrans : CblasNoTrans, to_int(rows), to_int(cols),
            to_int(k), 1.0f, a + r0 * lda, to_int(lda), b_transposed ? b + c0 * ldb : b + c0, to_int(ldb), 1.0f,
            c + r0 * ldc + c0, to_int(ldc));
    }
  });
}
}  // namespace detail

namespace {

// The sizes of an f32 convolution over an input already padded, checked as the engine's callers
// expect, and the bias cut to the output channels.
struct F32Geometry {
  u64 n, h, w, c, co, kh, kw, sh, sw, dh, dw, oh, ow;
  std::vector<float> bias;
};

F32Geometry f32_geometry(const NdShape& in, const NdView<const float>& filter, const NdView<const float>& bias, u64 sh,
                         u64 sw, u64 dh, u64 dw) {
  if (in.size() != 4 || filter.ndim() != 4) throw npu::Panic("assertion failed: four-axis convolution operands");
  F32Geometry g{in[0], in[1], in[2], in[3], filter.shape()[0], filter.shape()[1], filter.shape()[2], sh, sw, dh, dw,
                0, 0, {}};
  if (filter.shape()[3] != g.c)
    throw npu::Error("filter depth(" + std::to_string(filter.shape()[3]) + ") is not equal to input depth(" +
                     std::to_string(g.c) + ").");
  if (bias.ndim() != 1) throw npu::Panic("assertion failed: a bias of one axis");
  if (bias.shape()[0] < g.co)
    throw npu::Error("index out of bounds: the len is " + std::to_string(bias.shape()[0]) + " but the index is " +
                     std::to_string(bias.shape()[0]));
  g.oh = npu_alu::conv_output_size(g.h, g.kh, sh, dh).first;
  g.ow = npu_alu::conv_output_size(g.w, g.kw, sw, dw).first;
  g.bias = bias.slice({{0, static_cast<std::int64_t>(g.co), 1}}).to_vec();
  return g;
}

#if defined(__x86_64__)
// The direct f32 kernel: a register tile of up to kDirectPixels output pixels of one row by
// kDirectBlock output channels (28 accumulators and two filter vectors fill the 32 vector
// registers) sums all kh * kw * c taps at once, so every output is written once, against a filter
// packed once as [channel block][kh][kw][c][kDirectBlock].
constexpr u64 kDirectPixels = 14, kDirectBlock = 32;

struct DirectTileArgs {
  const float* in;        // the tile's first pixel at tap (0, 0)
  std::ptrdiff_t pixel;   // input elements between the tile's pixels (column step · c)
  std::ptrdiff_t tap_row; // between filter rows (row dilation · w · c)
  std::ptrdiff_t tap_col; // between filter columns (column dilation · c)
  u64 kh, kw, c;
  const float* filter;    // the packed block
  const float* bias;      // kDirectBlock values, zeros past the channels
  float* out;             // the tile's first output
  std::ptrdiff_t out_pixel;
  __mmask16 lo, hi;       // lanes of the block that are channels
};

template <int P>
__attribute__((target("avx512f"))) void direct_tile(const DirectTileArgs& t) {
  __m512 acc0[P], acc1[P];
  const __m512 b0 = _mm512_loadu_ps(t.bias), b1 = _mm512_loadu_ps(t.bias + 16);
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) acc0[p] = b0, acc1[p] = b1;
  const float* wp = t.filter;
  const std::ptrdiff_t pixel = t.pixel;
  for (u64 i = 0; i < t.kh; ++i)
    for (u64 j = 0; j < t.kw; ++j) {
      const float* a = t.in + static_cast<std::ptrdiff_t>(i) * t.tap_row + static_cast<std::ptrdiff_t>(j) * t.tap_col;
      for (u64 ci = 0; ci < t.c; ++ci, wp += kDirectBlock) {
        const __m512 w0 = _mm512_loadu_ps(wp), w1 = _mm512_loadu_ps(wp + 16);
#pragma GCC unroll 16
        for (int p = 0; p < P; ++p) {
          const __m512 x = _mm512_set1_ps(a[p * pixel + static_cast<std::ptrdiff_t>(ci)]);
          acc0[p] = _mm512_fmadd_ps(x, w0, acc0[p]);
          acc1[p] = _mm512_fmadd_ps(x, w1, acc1[p]);
        }
      }
    }
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) {
    _mm512_mask_storeu_ps(t.out + p * t.out_pixel, t.lo, acc0[p]);
    _mm512_mask_storeu_ps(t.out + p * t.out_pixel + 16, t.hi, acc1[p]);
  }
}

using DirectTile = void (*)(const DirectTileArgs&);
template <std::size_t... P>
constexpr std::array<DirectTile, sizeof...(P) + 1> direct_tiles(std::index_sequence<P...>) {
  return {nullptr, &direct_tile<static_cast<int>(P + 1)>...};
}
constexpr auto kDirectTiles = direct_tiles(std::make_index_sequence<kDirectPixels>());

// Windows larger than one pixel, or steps, go to the direct kernel where the processor has
// AVX-512; a 1 x 1 unit-step window is a plain matrix product, sgemm's own ground.
bool direct_applies(const F32Geometry& g) {
  static const bool avx512 = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx512);
  return avx512 && g.kh * g.kw * g.c > 0 && !(g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1);
}

// The direct kernel's convolution of a contiguous [n, h, w, c] input (already padded), on the
// pool by output rows and channel blocks. Every output element is written, so `o` may be
// uninitialized.
void run_direct(const F32Geometry& g, const float* x, const NdView<const float>& filter, float* o) {
  const u64 blocks = (g.co + kDirectBlock - 1) / kDirectBlock, taps = g.kh * g.kw * g.c;
  // Uninitialized scratch: the pool writes all of it (zeros past the channels), so no serial fill.
  const auto packed = std::make_unique_for_overwrite<float[]>(npu_utils::fail_checked::mul<u64>(blocks * kDirectBlock, taps));
  std::vector<float> bias_blocks(blocks * kDirectBlock, 0.0f);
  std::copy(g.bias.begin(), g.bias.end(), bias_blocks.begin());
  // The filter read through its strides, whatever its layout (a matrix product's right operand
  // lies [k, co]): [co][kh][kw][c] into [block][kh][kw][c][kDirectBlock], pieces of taps on the
  // pool. Tap by tap, all channels: a [k, co] source is then read row after row.
  const std::ptrdiff_t so = filter.strides()[0], si = filter.strides()[1], sj = filter.strides()[2],
                       sc = filter.strides()[3];
  npu_utils::parallel::parallel_for(taps, 64, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 win = t / g.c, ci = t % g.c, i = win / g.kw, j = win % g.kw;
      const float* src = filter.data() + static_cast<std::ptrdiff_t>(i) * si + static_cast<std::ptrdiff_t>(j) * sj +
                         static_cast<std::ptrdiff_t>(ci) * sc;
      for (u64 blk = 0; blk < blocks; ++blk) {
        float* dst = packed.get() + (blk * taps + t) * kDirectBlock;
        const u64 lanes = std::min(kDirectBlock, g.co - blk * kDirectBlock);
        const float* col = src + static_cast<std::ptrdiff_t>(blk * kDirectBlock) * so;
        for (u64 l = 0; l < lanes; ++l) dst[l] = col[static_cast<std::ptrdiff_t>(l) * so];
        for (u64 l = lanes; l < kDirectBlock; ++l) dst[l] = 0.0f;
      }
    }
  });
  // Pixel tiles of a row: as few as fit, their sizes at most one apart.
  const u64 tiles = (g.ow + kDirectPixels - 1) / kDirectPixels, base = g.ow / tiles, longer = g.ow % tiles;
  const auto pd = [](u64 v) { return static_cast<std::ptrdiff_t>(v); };
  const std::size_t grain = mac_grain(g.ow * taps * kDirectBlock);
  npu_utils::parallel::parallel_for(g.n * g.oh * blocks, grain, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t item = i0; item < i1; ++item) {
      const u64 row = item / blocks, blk = item % blocks, b_n = row / g.oh, y = row % g.oh;
      const u64 lanes = std::min(kDirectBlock, g.co - blk * kDirectBlock);
      DirectTileArgs a{};
      a.pixel = pd(g.sw * g.c);
      a.tap_row = pd(g.dh * g.w * g.c);
      a.tap_col = pd(g.dw * g.c);
      a.kh = g.kh, a.kw = g.kw, a.c = g.c;
      a.filter = packed.get() + blk * taps * kDirectBlock;
      a.bias = bias_blocks.data() + blk * kDirectBlock;
      a.out_pixel = pd(g.co);
      a.lo = static_cast<__mmask16>(lanes >= 16 ? 0xFFFFu : (1u << lanes) - 1);
      a.hi = static_cast<__mmask16>(lanes <= 16 ? 0u : lanes >= 32 ? 0xFFFFu : (1u << (lanes - 16)) - 1);
      u64 q = 0;
      for (u64 tile = 0; tile < tiles; ++tile) {
        const u64 pixels = base + (tile < longer ? 1 : 0);
        a.in = x + ((b_n * g.h + y * g.sh) * g.w + q * g.sw) * g.c;
        a.out = o + ((b_n * g.oh + y) * g.ow + q) * g.co + blk * kDirectBlock;
        kDirectTiles[pixels](a);
        q += pixels;
      }
    }
  });
}

#endif

}  // namespace

NdArray<float> conv2d_f32_fast(const NdView<const float>& input, const NdView<const float>& filter,
                               const NdView<const float>& bias, u64 sh, u64 sw, u64 dh, u64 dw) {
  if (input.ndim() != 4) throw npu::Panic("assertion failed: four-axis convolution operands");
  const F32Geometry g = f32_geometry(input.shape(), filter, bias, sh, sw, dh, dw);
  const u64 n = g.n, h = g.h, w = g.w, c = g.c, co = g.co, kh = g.kh, kw = g.kw, oh = g.oh, ow = g.ow;
  const u64 k = kh * kw * c;
  const std::vector<float>& b = g.bias;
  NdArray<float> out(NdShape{n, oh, ow, co}, 0.0f);
  if (out.size() == 0) return out;
  float* o = out.view().data();
  // Output positions [p0, p0 + count) start as the bias (sgemm adds the products to it); each
  // task sets its own rows.
  auto bias_rows = [&](float* dst, u64 count) {
    for (u64 p = 0; p < count; ++p) std::memcpy(dst + p * co, b.data(), co * sizeof(float));
  };
  if (k == 0) {
    bias_rows(o, n * oh * ow);
    return out;
  }
#if defined(__x86_64__)
  if (direct_applies(g)) {
    std::vector<float> in_scratch;
    run_direct(g, contiguous(input, in_scratch), filter, o);
    return out;
  }
#endif
  blas_single_threaded();
  const auto to_int = [](u64 v) { return static_cast<blasint>(npu_utils::fail_checked::narrow<int>(v)); };
  const blasint kk = to_int(k), nco = to_int(co);
  std::vector<float> in_scratch, w_scratch;
  const float* x = contiguous(input, in_scratch);
  // The filter as [co, k] rows, or as it lies when it is a [k, co] matrix (a matrix product's
  // right operand read through its labels): sgemm then reads it untransposed.
  const bool k_major = kh == 1 && kw == 1 && co > 1 && c > 1 && filter.strides()[0] == 1 &&
                       filter.strides()[3] == static_cast<std::int64_t>(co);
  const float* wt = k_major ? filter.data() : contiguous(filter, w_scratch);
  const CBLAS_TRANSPOSE wtrans = k_major ? CblasNoTrans : CblasTrans;
  const blasint ldw = k_major ? nco : kk;
  // A 1 x 1 window with unit steps reads the input rows as they are: no patch matrix at all.
  if (kh == 1 && kw == 1 && sh == 1 && sw == 1) {
    const u64 m = n * oh * ow;
    detail::blocked_sgemm(m, co, k, x, k, wt, !k_major, ldw, o, co, [&](u64 r0, u64 rows, u64 c0, u64 cols) {
      for (u64 r = r0; r < r0 + rows; ++r) std::memcpy(o + r * co + c0, b.data() + c0, cols * sizeof(float));
    });
    return out;
  }
  const u64 rows_per_task = std::clamp<u64>(n * oh / kMinTasks, 1, std::max<u64>(1, kPositionsPerTask / ow));
  const u64 row_blocks = (oh + rows_per_task - 1) / rows_per_task;
  if (sw == 1) {
    // Unit column step: for one tap, the inputs of consecutive output positions of a row are
    // consecutive input pixels, so a block of rows is one strided matrix of the input itself (its
    // rows run on past each output row's end into the next; those sums are dropped). Nine
    // products with K = C replace the patch matrix, and nothing is copied before sgemm.
    const std::size_t grain = mac_grain(rows_per_task * w * k * co);
    npu_utils::parallel::parallel_for(n * row_blocks, grain, [&](std::size_t t0, std::size_t t1) {
      thread_local std::vector<float> acc;
      for (std::size_t t = t0; t < t1; ++t) {
        const u64 b_n = t / row_blocks, r0 = (t % row_blocks) * rows_per_task, rows = std::min(rows_per_task, oh - r0);
        const u64 m = (rows - 1) * w + ow;  // the last row stops at its last output
        acc.resize(m * co);
        float* cbuf = acc.data();
        for (u64 p = 0; p < m; ++p) std::memcpy(cbuf + p * co, b.data(), co * sizeof(float));
        for (u64 i = 0; i < kh; ++i)
          for (u64 j = 0; j < kw; ++j) {
            const float* a = x + ((b_n * h + r0 * sh + i * dh) * w + j * dw) * c;
            const float* wtap = k_major ? wt : wt + (i * kw + j) * c;
            // Rows of the block are sh input rows apart: one product per output row then.
            if (sh == 1) {
              detail::sgemm(CblasRowMajor, CblasNoTrans, wtrans, to_int(m), nco, to_int(c), 1.0f, a, to_int(c), wtap,
                            ldw, 1.0f, cbuf, nco);
            } else {
              for (u64 r = 0; r < rows; ++r)
                detail::sgemm(CblasRowMajor, CblasNoTrans, wtrans, to_int(ow), nco, to_int(c), 1.0f, a + r * sh * w * c,
                              to_int(c), wtap, ldw, 1.0f, cbuf + r * w * co, nco);
            }
          }
        for (u64 r = 0; r < rows; ++r)
          std::memcpy(o + ((b_n * oh + r0 + r) * ow) * co, cbuf + r * w * co, ow * co * sizeof(float));
      }
    });
    return out;
  }
  const std::size_t grain = mac_grain(rows_per_task * ow * k * co);
  npu_utils::parallel::parallel_for(n * row_blocks, grain, [&](std::size_t t0, std::size_t t1) {
    thread_local std::vector<float> patches;
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 b_n = t / row_blocks, r0 = (t % row_blocks) * rows_per_task, rows = std::min(rows_per_task, oh - r0);
      const u64 m = rows * ow;
      bias_rows(o + ((b_n * oh + r0) * ow) * co, m);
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
      detail::sgemm(CblasRowMajor, CblasNoTrans, wtrans, to_int(m), nco, kk, 1.0f, a, kk, wt, ldw, 1.0f,
                    o + ((b_n * oh + r0) * ow) * co, nco);
    }
  });
  return out;
}

namespace detail {

std::optional<npu_ir_common::Buffer> conv2d_f32_direct(const NdView<const float>& input, u64 top, u64 bottom, u64 left,
                                                       u64 right, const NdView<const float>& filter,
                                                       const NdView<const float>& bias, u64 sh, u64 sw, u64 dh,
                                                       u64 dw) {
#if defined(__x86_64__)
  if (input.ndim() != 4 || input.size() == 0 || !input.is_standard_layout() || input.strides()[3] != 1)
    return std::nullopt;
  const NdShape& s = input.shape();
  const F32Geometry g = f32_geometry(detail::padded_hw_shape(s, top, bottom, left, right), filter, bias, sh, sw, dh, dw);
  const u64 count = npu_utils::nd_volume({g.n, g.oh, g.ow, g.co});
  if (!direct_applies(g) || count == 0) return std::nullopt;
  // The padded copy, row by row on the pool (the border too: nothing is filled serially).
  std::unique_ptr<float[]> padded;
  const float* x = input.data();
  if (top + bottom + left + right > 0) {
    padded = std::make_unique_for_overwrite<float[]>(g.n * g.h * g.w * g.c);
    const u64 h = s[1], w = s[2], c = g.c;
    const std::size_t grain = copy_grain(g.w * c * sizeof(float));
    npu_utils::parallel::parallel_for(g.n * g.h, grain, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        float* dst = padded.get() + r * g.w * c;
        const u64 b_n = r / g.h, y = r % g.h;
        if (y < top || y >= top + h) {
          std::fill(dst, dst + g.w * c, 0.0f);
          continue;
        }
        std::fill(dst, dst + left * c, 0.0f);
        std::memcpy(dst + left * c, x + (b_n * h + (y - top)) * w * c, w * c * sizeof(float));
        std::fill(dst + (left + w) * c, dst + g.w * c, 0.0f);
      }
    });
    x = padded.get();
  }
  // The result's memory is left uninitialized: the kernel writes every element, each first touch
  // on the worker that computes it. Cache-line aligned: page alignment made many runs up to 1.5x
  // slower, and the vectors that held results before were not page-aligned either.
  const u64 bytes = npu_utils::fail_checked::mul<u64>(count, sizeof(float));
  void* mem = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (mem == nullptr) throw std::bad_alloc();
  npu_ir_common::Buffer out =
      npu_ir_common::Buffer::from_raw_parts(static_cast<std::uint8_t*>(mem), bytes, [](std::uint8_t* p, u64) { std::free(p); });
  run_direct(g, x, filter, static_cast<float*>(mem));
  return out;
#else
  (void)input, (void)top, (void)bottom, (void)left, (void)right, (void)filter, (void)bias, (void)sh, (void)sw, (void)dh,
      (void)dw;
  return std::nullopt;
#endif
}

}  // namespace detail

}  // namespace npu_executor_common::kernels
