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
#include <thread>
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

// The most pixels a tile of any member computes.
constexpr int kMaxPixels = 8;

// One tile's operands: P consecutive output pixels (in [n, oh, ow] order, so they may run on into
// the next row or image), kBlock channels of one group.
struct TileArgs {
  const float* in;                  // the input at its group's first channel
  std::ptrdiff_t off[kMaxPixels];   // from `in` to each pixel's tap (0, 0)
  std::ptrdiff_t tap_row;           // between filter rows (row dilation · w · c)
  std::ptrdiff_t tap_col;           // between filter columns (column dilation · c)
  u64 kh, kw, c;                    // c: the input channels of one group
  // A tile with a window that reaches into the padding: each pixel's tap (0, 0) as a row and a
  // column of its image (negative above or left of it); a tap outside [0, h) x [0, w) reads the
  // c zeros at `zeros`.
  bool border;
  std::int64_t row0[kMaxPixels], col0[kMaxPixels];
  u64 dh, dw, h, w;
  const float* zeros;
  const float* filter;              // the packed block [kh][kw][c][kBlock]
  const float* bias;                // kBlock values, zeros past the channels
  float* out;                       // the tile's first output
  std::ptrdiff_t out_pixel;
  u64 lanes;                        // channels of the block that exist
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
// member came out with fused multiply-adds). clang knows none of GCC's region pragmas (it would
// build every member for plain x86-64): its region gives the target to each function, and it
// keeps the unit's -ffp-contract=off.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC optimize("fp-contract=off")
#endif
namespace avx2 {
#define NPU_F32_VECTOR_BYTES 32
#include "conv_f32_tile.inc"
#undef NPU_F32_VECTOR_BYTES
// 12 accumulators, 2 filter vectors and the broadcast in 16 registers.
constexpr u64 kPixels = 6;
constexpr auto kTiles = tiles(std::make_index_sequence<kPixels>());
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#pragma GCC optimize("fp-contract=off")
#endif
namespace avx512 {
#define NPU_F32_VECTOR_BYTES 64
#include "conv_f32_tile.inc"
#undef NPU_F32_VECTOR_BYTES
// 16 accumulators: a separate multiply and add keep the vector units busy with fewer pixels than
// a fused multiply-add needs, and 14-pixel tiles took 1.6 times the unit's build time.
constexpr u64 kPixels = 8;
constexpr auto kTiles = tiles(std::make_index_sequence<kPixels>());
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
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

// Multiply-adds per pool item, about: some 20 us on one core; few enough that handing them out
// costs nothing, enough that four workers finish within a small part of an item of each other.
constexpr u64 kItemMacs = u64{1} << 20;
// Packed filter blocks of at most this many bytes in all stay in a core's second-level cache while
// every tile of a piece reads them, block after block.
constexpr u64 kCachedFilterBytes = u64{256} << 10;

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

// The sizes of an f32 convolution, checked as the engine's callers expect, and the bias cut to the
// output channels. h and w are the padded input's, which the output sizes follow; the input itself
// is stored [n, ih, iw, c] with `top` rows and `left` columns of zeros before it (and the rest of
// the padding after it) left implicit.
struct Geometry {
  u64 n, h, w, c, co, kh, kw, cg, groups, sh, sw, dh, dw, oh, ow;
  std::vector<float> bias;
  u64 top = 0, left = 0, ih = 0, iw = 0;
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
  g.ih = g.h, g.iw = g.w;
  return g;
}

// Room for a packed filter: the calling thread's own buffer, kept from call to call up to
// kKeptPackedBytes (a fresh one of a megabyte often came back from the allocator as new pages,
// faulted in again on every call), or a new one while that is in use (a convolution run from a
// pool task while the thread waits in another) or when it is too large to keep.
constexpr u64 kKeptPackedBytes = u64{2} << 20;
class PackedFilter {
 public:
  explicit PackedFilter(u64 count) {
    Kept& kept = kept_buffer();
    if (!kept.busy && count <= kKeptPackedBytes / sizeof(float)) {
      if (kept.count < count) kept.data = std::make_unique_for_overwrite<float[]>(count), kept.count = count;
      kept.busy = true;
      kept_ = &kept;
      data_ = kept.data.get();
    } else {
      own_ = std::make_unique_for_overwrite<float[]>(count);
      data_ = own_.get();
    }
  }
  PackedFilter(const PackedFilter&) = delete;
  PackedFilter& operator=(const PackedFilter&) = delete;
  ~PackedFilter() {
    if (kept_ != nullptr) kept_->busy = false;
  }
  float* get() const { return data_; }

 private:
  struct Kept {
    std::unique_ptr<float[]> data;
    u64 count = 0;
    bool busy = false;
  };
  static Kept& kept_buffer() {
    thread_local Kept kept;
    return kept;
  }
  Kept* kept_ = nullptr;
  std::unique_ptr<float[]> own_;
  float* data_ = nullptr;
};

// The convolution of a contiguous [n, ih, iw, c] input into `o` ([n, oh, ow, co], every element
// written, so it may be uninitialized), on the pool by pieces of output pixels and channel blocks.
// The pixels are numbered across rows and images, so that short rows still fill whole tiles; each
// tile finds its pixels' inputs itself, the padding included.
void run_engine(const Member& m, const Geometry& g, const float* x, const NdView<const float>& filter, float* o) {
  const u64 count = g.n * g.oh * g.ow;
  if (count == 0 || g.co == 0) return;
  const u64 taps = g.kh * g.kw * g.cg;
  if (taps == 0) {
    for (u64 q = 0; q < count; ++q) std::copy(g.bias.begin(), g.bias.end(), o + q * g.co);
    return;
  }
  const u64 bw = m.block, per_group = g.co / g.groups, blocks = (per_group + bw - 1) / bw;
  // The filter read through its strides, whatever its layout (a matrix product's right operand
  // lies [k, co]), into [group][block][kh][kw][cg][bw], zeros past the channels, by pieces on the
  // pool. Within a block the source is read along whichever of its two axes lies closer together:
  // taps for a [co, kh, kw, cg] filter, channels for [k, co].
  const PackedFilter packed(
      npu_utils::fail_checked::mul<u64>(npu_utils::fail_checked::mul<u64>(g.groups * blocks, bw), taps));
  std::vector<float> bias_blocks(g.groups * blocks * bw, 0.0f);
  for (u64 oc = 0; oc < g.co; ++oc) bias_blocks[(oc / per_group) * blocks * bw + oc % per_group] = g.bias[oc];
  const std::ptrdiff_t so = filter.strides()[0];
  std::vector<std::ptrdiff_t> tap_at(taps);
  for (u64 t = 0; t < taps; ++t) {
    const u64 win = t / g.cg, ci = t % g.cg, i = win / g.kw, j = win % g.kw;
    tap_at[t] = static_cast<std::ptrdiff_t>(i) * filter.strides()[1] + static_cast<std::ptrdiff_t>(j) * filter.strides()[2] +
                static_cast<std::ptrdiff_t>(ci) * filter.strides()[3];
  }
  const bool along_taps = taps < 2 || std::abs(tap_at[1] - tap_at[0]) <= std::abs(so);
  // A piece packs one block whole where the source runs along the taps (each of its rows read
  // from end to end: short runs of many rows at once came from the caches too slowly to hide,
  // a thirtieth of a 3 x 3 convolution's time), else kPackTaps taps of every block.
  constexpr u64 kPackTaps = 16;
  const u64 pack_pieces = along_taps ? g.groups * blocks : (taps + kPackTaps - 1) / kPackTaps;
  // Block blk of group gr, taps [t0, t1).
  const auto pack_block = [&](u64 gr, u64 blk, u64 t0, u64 t1) {
    const u64 lanes = std::min(bw, per_group - blk * bw);
    const float* src = filter.data() + static_cast<std::ptrdiff_t>(gr * per_group + blk * bw) * so;
    float* dst = packed.get() + (gr * blocks + blk) * taps * bw;
    if (along_taps) {
      for (u64 l = 0; l < lanes; ++l)
        for (u64 t = t0; t < t1; ++t) dst[t * bw + l] = src[static_cast<std::ptrdiff_t>(l) * so + tap_at[t]];
    } else if (so == 1) {
      // Whole vectors at a time: a copy made element by element took a tenth of a 512 x 512
      // matrix product.
      for (u64 t = t0; t < t1; ++t) std::copy_n(src + tap_at[t], lanes, dst + t * bw);
    } else {
      for (u64 t = t0; t < t1; ++t)
        for (u64 l = 0; l < lanes; ++l) dst[t * bw + l] = src[static_cast<std::ptrdiff_t>(l) * so + tap_at[t]];
    }
    for (u64 t = t0; t < t1; ++t) std::fill(dst + t * bw + lanes, dst + (t + 1) * bw, 0.0f);
  };
  const auto pack = [&](u64 piece) {
    if (along_taps) return pack_block(piece / blocks, piece % blocks, 0, taps);
    const u64 t0 = piece * kPackTaps, t1 = std::min(taps, t0 + kPackTaps);
    // Channels that lie together are read a whole source row at a time (one stream to fetch).
    const bool by_rows = so == 1;
    for (u64 t = t0; t < t1; t = by_rows ? t + 1 : t1)
      for (u64 gr = 0; gr < g.groups; ++gr)
        for (u64 blk = 0; blk < blocks; ++blk) pack_block(gr, blk, t, by_rows ? t + 1 : t1);
  };
  // What a padded tap reads: one group's channels of zeros.
  const std::vector<float> zeros(g.cg, 0.0f);
  // Items of work: the packing's pieces first, then pieces of output pixels by runs of blocks of
  // one group, as many blocks as keep their packed filter in a core's second-level cache (a tile's
  // inputs are then read once for all of them), about kItemMacs each. The pieces of one run come
  // one after another, so that the workers share that run's filter.
  const u64 block_bytes = bw * taps * sizeof(float);
  const u64 block_run = std::clamp<u64>(kCachedFilterBytes / block_bytes, 1, blocks);
  const u64 runs = (blocks + block_run - 1) / block_run;
  const u64 piece = std::max<u64>(1, kItemMacs / (taps * bw * block_run) / m.pixels) * m.pixels;
  const u64 pieces = (count + piece - 1) / piece, items = pack_pieces + g.groups * runs * pieces;
  const auto pd = [](u64 v) { return static_cast<std::ptrdiff_t>(v); };
  const auto sd = [](u64 v) { return static_cast<std::int64_t>(v); };
  // A window lies inside the input where its first row r0 and first column c0 have
  // 0 <= r0 <= ih - 1 - span_h and 0 <= c0 <= iw - 1 - span_w.
  const u64 span_h = (g.kh - 1) * g.dh, span_w = (g.kw - 1) * g.dw;
  const bool windows_fit = span_h < g.ih && span_w < g.iw;
  const u64 last_row = windows_fit ? g.ih - 1 - span_h : 0, last_col = windows_fit ? g.iw - 1 - span_w : 0;
  const std::int64_t column_step = sd(g.sw * g.c);
  // Pieces are handed out in order, so a worker that reaches the products finds every piece of the
  // packing taken, and waits only for those still running.
  std::atomic<u64> packed_pieces{0};
  // Less work than a worker is worth runs on the calling thread, the packing included.
  const std::size_t grain = mac_grain(std::min(piece, count) * taps * bw * block_run);
  const std::size_t handed = items - pack_pieces <= grain ? items : grain;
  for_pieces(items, handed, [&](std::size_t i0, std::size_t i1) {
    TileArgs a{};
    a.tap_row = pd(g.dh * g.iw * g.c);
    a.tap_col = pd(g.dw * g.c);
    a.kh = g.kh, a.kw = g.kw, a.c = g.cg;
    a.dh = g.dh, a.dw = g.dw, a.h = g.ih, a.w = g.iw;
    a.zeros = zeros.data();
    a.out_pixel = pd(g.co);
    for (std::size_t item = i0; item < i1; ++item) {
      if (item < pack_pieces) {
        pack(item);
        packed_pieces.fetch_add(1, std::memory_order_release);
        continue;
      }
      while (packed_pieces.load(std::memory_order_acquire) < pack_pieces) std::this_thread::yield();
      const u64 pc = (item - pack_pieces) % pieces, group_run = (item - pack_pieces) / pieces;
      const u64 gr = group_run / runs, blk0 = group_run % runs * block_run, blk1 = std::min(blocks, blk0 + block_run);
      const u64 q0 = pc * piece, len = std::min(piece, count - q0);
      a.in = x + gr * g.cg;
      float* out = o + q0 * g.co + gr * per_group;
      // The pixels walked in order: their window origins move a column step at a time, and start
      // over at each new output row.
      u64 b_n = q0 / (g.oh * g.ow), y = q0 % (g.oh * g.ow) / g.ow, xo = q0 % g.ow;
      std::int64_t r0 = 0, c0 = sd(xo * g.sw) - sd(g.left), off = 0;
      bool row_inside = false;
      const auto start_row = [&] {
        r0 = sd(y * g.sh) - sd(g.top);
        row_inside = windows_fit && static_cast<u64>(r0) <= last_row;
        off = ((sd(b_n * g.ih) + r0) * sd(g.iw) + c0) * sd(g.c);
      };
      start_row();
      // Tiles of the piece: as few as fit, their sizes at most one apart.
      const u64 tiles = (len + m.pixels - 1) / m.pixels, base = len / tiles, longer = len % tiles;
      for (u64 tile = 0; tile < tiles; ++tile) {
        const u64 pixels = base + (tile < longer ? 1 : 0);
        bool inside = true;
        for (u64 p = 0; p < pixels; ++p) {
          a.row0[p] = r0, a.col0[p] = c0, a.off[p] = off;
          inside &= row_inside & (static_cast<u64>(c0) <= last_col);
          if (++xo < g.ow) {
            c0 += sd(g.sw), off += column_step;
          } else {
            xo = 0, c0 = -sd(g.left);
            if (++y == g.oh) y = 0, ++b_n;
            start_row();
          }
        }
        a.border = !inside;
        for (u64 blk = blk0; blk < blk1; ++blk) {
          const u64 gb = gr * blocks + blk;
          a.filter = packed.get() + gb * taps * bw;
          a.bias = bias_blocks.data() + gb * bw;
          a.lanes = std::min(bw, per_group - blk * bw);
          a.out = out + blk * bw;
          m.tiles[pixels](a);
        }
        out += pixels * g.co;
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
  g.ih = m, g.iw = 1;
  const NdView<const float> filter(b, NdShape{n, 1, 1, k}, {1, 0, 0, static_cast<std::int64_t>(n)});
  run_engine(member_at(npu_utils::cpu_level()), g, a, filter, c);
}

std::optional<npu_ir_common::Buffer> conv2d_f32_direct(const NdView<const float>& input, u64 top, u64 bottom, u64 left,
                                                       u64 right, const NdView<const float>& filter,
                                                       const NdView<const float>& bias, u64 sh, u64 sw, u64 dh,
                                                       u64 dw) {
  return conv2d_f32_direct_at(npu_utils::cpu_level(), input, top, bottom, left, right, filter, bias, sh, sw, dh, dw);
}

std::optional<npu_ir_common::Buffer> conv2d_f32_direct_at(CpuLevel level, const NdView<const float>& input, u64 top,
                                                          u64 bottom, u64 left, u64 right,
                                                          const NdView<const float>& filter,
                                                          const NdView<const float>& bias, u64 sh, u64 sw, u64 dh,
                                                          u64 dw) {
  if (input.ndim() != 4 || input.size() == 0 || !input.is_standard_layout() || input.strides()[3] != 1)
    return std::nullopt;
  const NdShape& s = input.shape();
  Geometry g = geometry(padded_hw_shape(s, top, bottom, left, right), filter, bias, sh, sw, dh, dw, 1);
  const u64 count = npu_utils::nd_volume({g.n, g.oh, g.ow, g.co});
  if (count == 0) return std::nullopt;
  const Member m = member_at(level);
  // The padding stays implicit: the tiles read zeros for the taps that fall in it.
  g.top = top, g.left = left, g.ih = s[1], g.iw = s[2];
  // The result's memory is left uninitialized: the engine writes every element, each first touch
  // on the worker that computes it. Cache-line aligned: page alignment made many runs up to 1.5x
  // slower, and the vectors that held results before were not page-aligned either.
  const u64 bytes = npu_utils::fail_checked::mul<u64>(count, sizeof(float));
  void* mem = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  if (mem == nullptr) throw std::bad_alloc();
  npu_ir_common::Buffer out = npu_ir_common::Buffer::from_raw_parts(static_cast<std::uint8_t*>(mem), bytes,
                                                                    [](std::uint8_t* p, u64) { std::free(p); });
  run_engine(m, g, input.data(), filter, static_cast<float*>(mem));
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
