// The f32 convolution engine behind every f32 convolution, fully connected layer and matrix
// product: register tiles of output pixels by output channels over a filter packed once, each
// output summed as the plain loop sums it (bias, then filter rows, filter columns, input channels;
// a rounded product and a rounded sum per tap). Speed comes from computing many outputs at once,
// never from reordering one output's sum, so every member and every worker count gives the plain
// loop's bits. Built without floating-point contraction (CMakeLists.txt).
#include "conv_f32.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "conv_engines.h"
#include "npu_alu/shape.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels {

namespace detail {

namespace {

using npu_utils::CpuLevel;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using u64 = std::uint64_t;

// One tile's operands: P pixels, kBlock channels of one group.
struct TileArgs {
  const float* in;         // the tile's first pixel at tap (0, 0), at its group's first channel
  std::ptrdiff_t pixel;    // input elements between the tile's pixels (column step · c)
  std::ptrdiff_t tap_row;  // between filter rows (row dilation · w · c)
  std::ptrdiff_t tap_col;  // between filter columns (column dilation · c)
  u64 kh, kw, c;           // c: the input channels of one group
  const float* filter;     // the packed block [kh][kw][c][kBlock]
  const float* bias;       // kBlock values, zeros past the channels
  float* out;              // the tile's first output
  std::ptrdiff_t out_pixel;
  u64 lanes;               // channels of the block that exist
};
using TileFn = void (*)(const TileArgs&);

namespace portable {
#define NPU_F32_VECTOR_BYTES 16
#include "conv_f32_tile.inc"
#undef NPU_F32_VECTOR_BYTES
// 8 accumulators, 2 filter vectors and the broadcast in SSE2's 16 registers.
constexpr u64 kPixels = 4;
constexpr auto kTiles = tiles(std::make_index_sequence<kPixels>());
}  // namespace portable

#if defined(__x86_64__)
// AVX2 without FMA: the separate multiply and add are what the sums need. Each region says
// fp-contract=off again: inside a target region GCC 12 did not keep the unit's flag (the AVX-512
// member came out with fused multiply-adds).
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC optimize("fp-contract=off")
namespace avx2 {
#define NPU_F32_VECTOR_BYTES 32
#include "conv_f32_tile.inc"
#undef NPU_F32_VECTOR_BYTES
// 12 accumulators, 2 filter vectors and the broadcast in 16 registers.
constexpr u64 kPixels = 6;
constexpr auto kTiles = tiles(std::make_index_sequence<kPixels>());
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
#pragma GCC optimize("fp-contract=off")
namespace avx512 {
#define NPU_F32_VECTOR_BYTES 64
#include "conv_f32_tile.inc"
#undef NPU_F32_VECTOR_BYTES
// 16 accumulators: a separate multiply and add keep the vector units busy with fewer pixels than
// a fused multiply-add needs, and 14-pixel tiles took 1.6 times the unit's build time.
constexpr u64 kPixels = 8;
constexpr auto kTiles = tiles(std::make_index_sequence<kPixels>());
}  // namespace avx512
#pragma GCC pop_options
#endif

struct Member {
  u64 block, pixels;
  const TileFn* tiles;  // tiles[p] computes p pixels, 1 <= p <= pixels
};

Member member_at(CpuLevel level) {
  if (static_cast<int>(level) > static_cast<int>(npu_utils::machine_cpu_level()))
    throw npu::Panic("assertion failed: an f32 engine member the processor has");
#if defined(__x86_64__)
  if (level == CpuLevel::Avx512) return {avx512::kBlock, avx512::kPixels, avx512::kTiles.data()};
  if (level == CpuLevel::Avx2) return {avx2::kBlock, avx2::kPixels, avx2::kTiles.data()};
#endif
  return {portable::kBlock, portable::kPixels, portable::kTiles.data()};
}

// Output pixels per pool item, about: a row of a typical feature map, or a slice of a long line.
constexpr u64 kLinePixels = 96;

// body(i0, i1) over [0, items) in pieces of `grain` (the last may be shorter), each piece taken by
// the next free worker from a shared counter. With the pool's own splitting four workers were busy
// 72% of a 3 x 3 convolution's tile loop (ranges handed out ahead, then stolen), with the counter
// 91%: whoever runs takes the next piece. Which worker computes a piece never changes what it
// writes.
void for_pieces(std::size_t items, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t pieces = (items + grain - 1) / grain;
  const std::size_t workers = std::min(npu_utils::parallel::worker_count(), pieces);
  if (workers < 2) {
    if (items > 0) body(0, items);
    return;
  }
  std::atomic<std::size_t> next{0};
  npu_utils::parallel::parallel_for(workers, 1, [&](std::size_t, std::size_t) {
    for (;;) {
      const std::size_t i0 = next.fetch_add(grain, std::memory_order_relaxed);
      if (i0 >= items) return;
      body(i0, std::min(items, i0 + grain));
    }
  });
}

// The sizes of an f32 convolution over an input already padded, checked as the engine's callers
// expect, and the bias cut to the output channels.
struct Geometry {
  u64 n, h, w, c, co, kh, kw, cg, groups, sh, sw, dh, dw, oh, ow;
  std::vector<float> bias;
};

Geometry geometry(const NdShape& in, const NdView<const float>& filter, const NdView<const float>& bias, u64 sh, u64 sw,
                  u64 dh, u64 dw, u64 groups) {
  if (in.size() != 4 || filter.ndim() != 4) throw npu::Panic("assertion failed: four-axis convolution operands");
  Geometry g{in[0], in[1], in[2], in[3], filter.shape()[0], filter.shape()[1], filter.shape()[2], filter.shape()[3],
             groups, sh, sw, dh, dw, 0, 0, {}};
  if (groups == 1 && g.cg != g.c)
    throw npu::Error("filter depth(" + std::to_string(g.cg) + ") is not equal to input depth(" + std::to_string(g.c) +
                     ").");
  if (groups == 0 || npu_utils::fail_checked::mul<u64>(g.cg, groups) != g.c || g.co % groups != 0)
    throw npu::Panic("assertion failed: channels that split into the groups");
  if (bias.ndim() != 1) throw npu::Panic("assertion failed: a bias of one axis");
  if (bias.shape()[0] < g.co)
    throw npu::Error("index out of bounds: the len is " + std::to_string(bias.shape()[0]) + " but the index is " +
                     std::to_string(bias.shape()[0]));
  g.oh = npu_alu::conv_output_size(g.h, g.kh, sh, dh).first;
  g.ow = npu_alu::conv_output_size(g.w, g.kw, sw, dw).first;
  g.bias = bias.slice({{0, static_cast<std::int64_t>(g.co), 1}}).to_vec();
  return g;
}

// The convolution of a contiguous [n, h, w, c] input (already padded) into `o` ([n, oh, ow, co],
// every element written, so it may be uninitialized), on the pool by pieces of output lines and
// channel blocks. A line is an output row, or all outputs at once where the input pixels of
// consecutive outputs lie a column step apart across rows and images too (1 x 1 windows at unit
// steps: the matrix products), so that short rows still fill whole tiles.
// `prepare`, when given, fills `x` first: its pieces 0 .. prepare_pieces - 1 run on the pool in one
// loop with the filter's packing (one start and one wait of the workers instead of two).
using Prepare = std::function<void(std::size_t piece)>;
void run_engine(const Member& m, const Geometry& g, const float* x, const NdView<const float>& filter, float* o,
                std::size_t prepare_pieces = 0, const Prepare& prepare = {}) {
  const u64 count = g.n * g.oh * g.ow;
  if (count == 0 || g.co == 0) return;
  const u64 taps = g.kh * g.kw * g.cg;
  if (taps == 0) {
    for (std::size_t p = 0; p < prepare_pieces; ++p) prepare(p);
    for (u64 q = 0; q < count; ++q) std::copy(g.bias.begin(), g.bias.end(), o + q * g.co);
    return;
  }
  const u64 bw = m.block, per_group = g.co / g.groups, blocks = (per_group + bw - 1) / bw;
  // The filter read through its strides, whatever its layout (a matrix product's right operand
  // lies [k, co]), into [group][block][kh][kw][cg][bw], zeros past the channels, pieces of taps on
  // the pool. Tap by tap, all channels: a [k, co] source is then read row after row.
  const auto packed = std::make_unique_for_overwrite<float[]>(
      npu_utils::fail_checked::mul<u64>(npu_utils::fail_checked::mul<u64>(g.groups * blocks, bw), taps));
  std::vector<float> bias_blocks(g.groups * blocks * bw, 0.0f);
  for (u64 oc = 0; oc < g.co; ++oc) bias_blocks[(oc / per_group) * blocks * bw + oc % per_group] = g.bias[oc];
  const std::ptrdiff_t so = filter.strides()[0], si = filter.strides()[1], sj = filter.strides()[2],
                       sc = filter.strides()[3];
  constexpr u64 kPackTaps = 64;
  const u64 pack_pieces = (taps + kPackTaps - 1) / kPackTaps;
  const auto pack = [&](u64 piece) {
    for (u64 t = piece * kPackTaps; t < std::min(taps, (piece + 1) * kPackTaps); ++t) {
      const u64 win = t / g.cg, ci = t % g.cg, i = win / g.kw, j = win % g.kw;
      const float* src = filter.data() + static_cast<std::ptrdiff_t>(i) * si + static_cast<std::ptrdiff_t>(j) * sj +
                         static_cast<std::ptrdiff_t>(ci) * sc;
      for (u64 gb = 0; gb < g.groups * blocks; ++gb) {
        const u64 gr = gb / blocks, blk = gb % blocks;
        float* dst = packed.get() + (gb * taps + t) * bw;
        const u64 lanes = std::min(bw, per_group - blk * bw);
        const float* col = src + static_cast<std::ptrdiff_t>(gr * per_group + blk * bw) * so;
        for (u64 l = 0; l < lanes; ++l) dst[l] = col[static_cast<std::ptrdiff_t>(l) * so];
        for (u64 l = lanes; l < bw; ++l) dst[l] = 0.0f;
      }
    }
  };
  // Small operands are prepared on the calling thread: waking workers would cost more.
  const u64 prepare_bytes = (g.n * g.h * g.w * g.c * (prepare_pieces > 0 ? 1 : 0) + g.groups * blocks * bw * taps) *
                            sizeof(float);
  const std::size_t preparing = prepare_pieces + pack_pieces;
  for_pieces(preparing, prepare_bytes < (u64{1} << 18) ? preparing : 1, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p) {
      if (p < prepare_pieces) prepare(p);
      else pack(p - prepare_pieces);
    }
  });
  const bool rows_join = g.oh <= 1 || g.sh * g.w == g.ow * g.sw;
  const bool images_join = rows_join && (g.n <= 1 || g.h * g.w == g.oh * g.ow * g.sw);
  const u64 line = images_join ? count : rows_join ? g.oh * g.ow : g.ow, lines = count / line;
  const u64 piece = (kLinePixels + m.pixels - 1) / m.pixels * m.pixels, pieces = (line + piece - 1) / piece;
  const auto pd = [](u64 v) { return static_cast<std::ptrdiff_t>(v); };
  const u64 items = lines * pieces * g.groups * blocks;
  const std::size_t grain = mac_grain(std::min(piece, line) * taps * bw);
  for_pieces(items, grain, [&](std::size_t i0, std::size_t i1) {
    TileArgs a{};
    a.pixel = pd(g.sw * g.c);
    a.tap_row = pd(g.dh * g.w * g.c);
    a.tap_col = pd(g.dw * g.c);
    a.kh = g.kh, a.kw = g.kw, a.c = g.cg;
    a.out_pixel = pd(g.co);
    for (std::size_t item = i0; item < i1; ++item) {
      const u64 gb = item % (g.groups * blocks), rest = item / (g.groups * blocks);
      const u64 gr = gb / blocks, blk = gb % blocks, ln = rest / pieces, pc = rest % pieces;
      const u64 q0 = ln * line + pc * piece, len = std::min(piece, line - pc * piece);
      const u64 b_n = q0 / (g.oh * g.ow), r = q0 % (g.oh * g.ow), y = r / g.ow, x0 = r % g.ow;
      a.filter = packed.get() + gb * taps * bw;
      a.bias = bias_blocks.data() + gb * bw;
      a.lanes = std::min(bw, per_group - blk * bw);
      const float* in = x + ((b_n * g.h + y * g.sh) * g.w + x0 * g.sw) * g.c + gr * g.cg;
      float* out = o + q0 * g.co + gr * per_group + blk * bw;
      // Tiles of the piece: as few as fit, their sizes at most one apart.
      const u64 tiles = (len + m.pixels - 1) / m.pixels, base = len / tiles, longer = len % tiles;
      u64 q = 0;
      for (u64 tile = 0; tile < tiles; ++tile) {
        const u64 pixels = base + (tile < longer ? 1 : 0);
        a.in = in + pd(q * g.sw * g.c);
        a.out = out + pd(q * g.co);
        m.tiles[pixels](a);
        q += pixels;
      }
    }
  });
}

// A row-major copy of a view unless it already is one.
const float* contiguous(const NdView<const float>& v, std::vector<float>& scratch) {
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

NdArray<float> conv2d_f32_at(CpuLevel level, const NdView<const float>& input, const NdView<const float>& filter,
                             const NdView<const float>& bias, u64 sh, u64 sw, u64 dh, u64 dw, u64 groups) {
  if (input.ndim() != 4) throw npu::Panic("assertion failed: four-axis convolution operands");
  const Geometry g = geometry(input.shape(), filter, bias, sh, sw, dh, dw, groups);
  const Member m = member_at(level);
  NdArray<float> out(NdShape{g.n, g.oh, g.ow, g.co}, 0.0f);
  if (out.size() == 0) return out;
  std::vector<float> scratch;
  const float* x = g.kh * g.kw * g.cg == 0 ? nullptr : contiguous(input, scratch);
  run_engine(m, g, x, filter, out.view().data());
  return out;
}

void matmul_f32(u64 m, u64 n, u64 k, const float* a, const float* b, float* c) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill(c, c + m * n, 0.0f);
    return;
  }
  // [m, k] rows as m pixels of k channels, [k, n] as n filters of one tap read down its columns.
  Geometry g{1, m, 1, k, n, 1, 1, k, 1, 1, 1, 1, 1, m, 1, std::vector<float>(n, 0.0f)};
  const NdView<const float> filter(b, NdShape{n, 1, 1, k}, {1, 0, 0, static_cast<std::int64_t>(n)});
  run_engine(member_at(npu_utils::cpu_level()), g, a, filter, c);
}

std::optional<npu_ir_common::Buffer> conv2d_f32_direct(const NdView<const float>& input, u64 top, u64 bottom, u64 left,
                                                       u64 right, const NdView<const float>& filter,
                                                       const NdView<const float>& bias, u64 sh, u64 sw, u64 dh,
                                                       u64 dw) {
  if (input.ndim() != 4 || input.size() == 0 || !input.is_standard_layout() || input.strides()[3] != 1)
    return std::nullopt;
  const NdShape& s = input.shape();
  const Geometry g = geometry(padded_hw_shape(s, top, bottom, left, right), filter, bias, sh, sw, dh, dw, 1);
  const u64 count = npu_utils::nd_volume({g.n, g.oh, g.ow, g.co});
  if (count == 0) return std::nullopt;
  const Member m = member_at(npu_utils::cpu_level());
  // The padded copy, by pieces of rows on the pool beside the filter's packing (the border too:
  // nothing is filled serially).
  std::unique_ptr<float[]> padded;
  const float* x = input.data();
  Prepare pad;
  u64 rows_per_piece = 0, pad_pieces = 0;
  if (top + bottom + left + right > 0) {
    padded = std::make_unique_for_overwrite<float[]>(g.n * g.h * g.w * g.c);
    const u64 h = s[1], w = s[2], c = g.c, rows = g.n * g.h;
    // Pieces of about 64 KiB: enough of them to share among the workers with the packing's.
    rows_per_piece = npu_utils::parallel::grain_for(std::size_t{1} << 16, g.w * c * sizeof(float));
    pad_pieces = (rows + rows_per_piece - 1) / rows_per_piece;
    pad = [&, h, w, c, rows](std::size_t piece) {
      for (u64 r = piece * rows_per_piece; r < std::min(rows, (piece + 1) * rows_per_piece); ++r) {
        float* dst = padded.get() + r * g.w * c;
        const u64 b_n = r / g.h, y = r % g.h;
        if (y < top || y >= top + h) {
          std::fill(dst, dst + g.w * c, 0.0f);
          continue;
        }
        std::fill(dst, dst + left * c, 0.0f);
        std::memcpy(dst + left * c, input.data() + (b_n * h + (y - top)) * w * c, w * c * sizeof(float));
        std::fill(dst + (left + w) * c, dst + g.w * c, 0.0f);
      }
    };
    x = padded.get();
  }
  // The result's memory is left uninitialized: the engine writes every element, each first touch
  // on the worker that computes it. Cache-line aligned: page alignment made many runs up to 1.5x
  // slower, and the vectors that held results before were not page-aligned either.
  const u64 bytes = npu_utils::fail_checked::mul<u64>(count, sizeof(float));
  void* mem = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (mem == nullptr) throw std::bad_alloc();
  npu_ir_common::Buffer out = npu_ir_common::Buffer::from_raw_parts(static_cast<std::uint8_t*>(mem), bytes,
                                                                    [](std::uint8_t* p, u64) { std::free(p); });
  run_engine(m, g, x, filter, static_cast<float*>(mem), pad_pieces, pad);
  return out;
}

}  // namespace detail

npu_utils::NdArray<float> conv2d_f32_fast(const npu_utils::NdView<const float>& input,
                                          const npu_utils::NdView<const float>& filter,
                                          const npu_utils::NdView<const float>& bias, std::uint64_t sh,
                                          std::uint64_t sw, std::uint64_t dh, std::uint64_t dw, std::uint64_t groups) {
  return detail::conv2d_f32_at(npu_utils::cpu_level(), input, filter, bias, sh, sw, dh, dw, groups);
}

}  // namespace npu_executor_common::kernels
