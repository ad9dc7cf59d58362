// The layout family's per-element-type members: one body per storage width, chosen once per call.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_ir_common/element_values.h"
#include "npu_ir_common/quantize_rows.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/checked.h"
#include "npu_utils/ndarray.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "layout_members.h"
#include "npu_executor_common/kernels/layout.h"

namespace npu_executor_common::kernels {

using npu_ir_common::ElementKind;

uint64_t family_width(const npu_ir_common::ElementType& element_type) {
  const ElementKind kind = element_type.kind();
  if (kind == ElementKind::Bool) throw npu::Error("not implemented");
  if (kind == ElementKind::Int4)
    throw npu::Error(npu_ir_common::invalid_type_reference(npu_ir_common::value_type_name(kind), element_type));
  return npu_ir_common::storage_width(kind);
}

namespace {
// Copies the elements of a row-major array in the order of the row-major walk over the permuted
// axes: output axis i runs over dims[i] elements, `from[i]` elements apart in the source.
template <class W>
void permute_walk(const W* src, std::size_t n, const std::uint64_t* dims, const std::uint64_t* from, W* dst) {
  std::uint64_t idx[8] = {};
  const std::uint64_t inner = dims[n - 1], s = from[n - 1];
  const W* row = src;
  while (true) {
    for (std::uint64_t j = 0; j < inner; ++j) *dst++ = row[j * s];
    // The next row: the last axis but one that has not run out moves on, those after it restart.
    std::size_t k = n - 1;
    while (true) {
      if (k == 0) return;
      --k;
      row += from[k];
      if (++idx[k] < dims[k]) break;
      row -= from[k] * dims[k];
      idx[k] = 0;
    }
  }
}
// dst[k · stride + p] = src[p · c + k] for p < positions, k < c: interleaved channels (an image's
// pixels, channels last) split into one row each, the rows `stride` apart.
template <class W>
__attribute__((always_inline)) inline void deinterleave_loop(const W* __restrict src, std::uint64_t positions,
                                                             std::uint64_t c, W* __restrict dst, std::uint64_t stride) {
  for (std::uint64_t k = 0; k < c; ++k)
    for (std::uint64_t p = 0; p < positions; ++p) dst[k * stride + p] = src[p * c + k];
}
void deinterleave_bytes_portable(const std::uint8_t* src, std::uint64_t positions, std::uint64_t c, std::uint8_t* dst,
                                 std::uint64_t stride) {
  deinterleave_loop(src, positions, c, dst, stride);
}
#if defined(__x86_64__)
// Sixteen positions a step for 2 to 8 channels (two such steps side by side in the halves of one
// vector where 32 positions remain): row k's 16 bytes gather from the c vectors of the
// step's 16 · c source bytes, one byte shuffle of each (its mask zeroing what another vector
// gives), then the plain loop for the last positions. kC = c unrolls the step (0: any c).
template <std::uint64_t kC>
__attribute__((target("avx2"), always_inline)) inline void deinterleave_steps_avx2(const std::uint8_t* src,
                                                                                  std::uint64_t positions,
                                                                                  std::uint64_t c, std::uint8_t* dst,
                                                                                  std::uint64_t stride) {
  constexpr std::uint64_t kMax = 8;
  if constexpr (kC != 0) c = kC;
  alignas(16) std::uint8_t mask_bytes[kMax][kMax][16] = {};  // [row k][source vector v]
  for (std::uint64_t k = 0; k < c; ++k)
    for (std::uint64_t v = 0; v < c; ++v)
      for (std::uint64_t j = 0; j < 16; ++j) {
        const std::uint64_t at = j * c + k;
        mask_bytes[k][v][j] = at / 16 == v ? static_cast<std::uint8_t>(at % 16) : 0x80;
      }
  // Thirty-two positions a step first: each 128-bit lane takes the step of 16 above for its own
  // half (the lanes' loads 16 · c bytes apart), so that a row's 32 bytes come out in order.
  const std::uint64_t pairs = positions / 32 * 32;
  for (std::uint64_t p = 0; p < pairs; p += 32) {
    __m256i in[kMax] = {};
#pragma GCC unroll 8
    for (std::uint64_t v = 0; v < c; ++v)
      in[v] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(src + (p + 16) * c + 16 * v),
                                  reinterpret_cast<const __m128i*>(src + p * c + 16 * v));
#pragma GCC unroll 8
    for (std::uint64_t k = 0; k < c; ++k) {
      const auto mask = [&](std::uint64_t v) __attribute__((target("avx2"), always_inline)) {
        return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mask_bytes[k][v])));
      };
      __m256i row = _mm256_shuffle_epi8(in[0], mask(0));
#pragma GCC unroll 8
      for (std::uint64_t v = 1; v < c; ++v) row = _mm256_or_si256(row, _mm256_shuffle_epi8(in[v], mask(v)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k * stride + p), row);
    }
  }
  const std::uint64_t whole = positions / 16 * 16;
  for (std::uint64_t p = pairs; p < whole; p += 16) {
    __m128i in[kMax] = {};
#pragma GCC unroll 8
    for (std::uint64_t v = 0; v < c; ++v)
      in[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + p * c + 16 * v));
#pragma GCC unroll 8
    for (std::uint64_t k = 0; k < c; ++k) {
      const auto mask = [&](std::uint64_t v) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(mask_bytes[k][v]));
      };
      __m128i row = _mm_shuffle_epi8(in[0], mask(0));
#pragma GCC unroll 8
      for (std::uint64_t v = 1; v < c; ++v) row = _mm_or_si128(row, _mm_shuffle_epi8(in[v], mask(v)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * stride + p), row);
    }
  }
  for (std::uint64_t k = 0; k < c; ++k)
    for (std::uint64_t p = whole; p < positions; ++p) dst[k * stride + p] = src[p * c + k];
}
__attribute__((target("avx2"))) void deinterleave_bytes_avx2(const std::uint8_t* src, std::uint64_t positions,
                                                             std::uint64_t c, std::uint8_t* dst, std::uint64_t stride) {
  if (c < 2 || c > 8 || positions < 16) return deinterleave_loop(src, positions, c, dst, stride);
  if (c == 3) return deinterleave_steps_avx2<3>(src, positions, c, dst, stride);
  if (c == 4) return deinterleave_steps_avx2<4>(src, positions, c, dst, stride);
  if (c == 2) return deinterleave_steps_avx2<2>(src, positions, c, dst, stride);
  deinterleave_steps_avx2<0>(src, positions, c, dst, stride);
}
#endif
// The split at `level` as far as the process allows (the AVX-512 level runs the AVX2 member: the
// shuffles are of 16 bytes).
void deinterleave_at(npu_utils::CpuLevel level, const std::uint8_t* src, std::uint64_t positions, std::uint64_t c,
                     std::uint8_t* dst, std::uint64_t stride) {
#if defined(__x86_64__)
  if (std::min(level, npu_utils::cpu_level()) >= npu_utils::CpuLevel::Avx2)
    return deinterleave_bytes_avx2(src, positions, c, dst, stride);
#endif
  deinterleave_bytes_portable(src, positions, c, dst, stride);
}
void deinterleave_bytes(const std::uint8_t* src, std::uint64_t positions, std::uint64_t c, std::uint8_t* dst) {
  deinterleave_at(npu_utils::CpuLevel::Avx512, src, positions, c, dst, positions);
}

// The split of the last axis out of a row-major array: perm moves the last axis to position k and
// keeps the others in order (channels last to channels first). The source is then `outer` blocks
// of [positions, c], each becoming [c, positions].
struct LastAxisSplit {
  std::uint64_t outer = 1, positions = 1, c = 1;
};
std::optional<LastAxisSplit> last_axis_split(std::span<const uint64_t> sizes, std::span<const uint64_t> perm) {
  const std::size_t n = sizes.size();
  std::size_t k = 0;
  while (k < n && perm[k] != n - 1) ++k;
  if (k + 1 >= n) return std::nullopt;  // the last axis stays last (or the list is no permutation)
  LastAxisSplit split;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < k ? perm[i] != i : (i > k && perm[i] != i - 1)) return std::nullopt;
    if (i < k) split.outer *= sizes[i];
    else if (i + 1 < n) split.positions *= sizes[i];
  }
  split.c = sizes[n - 1];
  return split;
}

// What permuted_row_major reads and walks for a tensor of this shape, type and buffer length.
struct PermutePlan {
  std::size_t n = 0;
  uint64_t width = 0, volume = 0;
  std::uint64_t dims[8] = {}, from[8] = {};
  // The shape's sizes, read in place (a list of them would be the step's allocation).
  PlainSizes sizes;
};
std::optional<PermutePlan> permute_plan(const npu_ir_common::TensorShape& shape, const npu_ir_common::ElementType& type,
                                        uint64_t len, std::span<const uint64_t> perm) {
  if (!(shape.is_labeled() || shape.is_unlabeled())) return std::nullopt;
  const ElementKind kind = type.kind();
  if (kind == ElementKind::Bool || kind == ElementKind::Int4) return std::nullopt;
  PermutePlan plan;
  const std::optional<PlainSizes> sizes = plain_sizes(shape);
  if (!sizes) return std::nullopt;
  plan.sizes = *sizes;
  const std::size_t n = plan.n = plan.sizes.rank;
  if (n == 0 || n > 8 || perm.size() != n) return std::nullopt;
  const uint64_t width = plan.width = npu_ir_common::storage_width(kind);
  const uint64_t volume = plan.volume = shape.volume();
  if ((width != 1 && width != 2 && width != 4 && width != 8) || volume == 0 || len != volume * width ||
      type.bytes_for_elements(volume) != volume * width)
    return std::nullopt;
  std::uint64_t stride[8];
  bool seen[8] = {};
  for (std::size_t i = n, s = 1; i-- > 0;) stride[i] = s, s *= plan.sizes.size[i];
  for (std::size_t i = 0; i < n; ++i) {
    if (perm[i] >= n || seen[perm[i]]) return std::nullopt;
    seen[perm[i]] = true;
    plan.dims[i] = plan.sizes.size[perm[i]];
    plan.from[i] = stride[perm[i]];
  }
  // A labeled shape reorders its axes by name: the sizes it takes must be the permuted ones.
  if (shape.is_labeled()) {
    const std::vector<uint64_t> permuted = shape.permute(perm).sizes();
    if (!std::equal(permuted.begin(), permuted.end(), plan.dims, plan.dims + n)) return std::nullopt;
  }
  return plan;
}

// The floats of one run of a quantized split: positions enough for whole vector steps of the
// split, few enough that a run's floats and codes stay in the first cache level.
constexpr std::uint64_t kSplitRunBytes = 12 << 10;


}  // namespace

std::optional<npu_ir_common::Buffer> permuted_row_major(const npu_ir_common::Tensor& t, std::span<const uint64_t> perm) {
  const std::optional<PermutePlan> plan = permute_plan(t.shape(), t.element_type(), t.buffer().len(), perm);
  if (!plan) return std::nullopt;
  const uint64_t width = plan->width, volume = plan->volume;
  // Left unfilled (every element is written below), from the thread's cache of released blocks.
  std::optional<npu_ir_common::Buffer> made = npu_ir_common::Buffer::try_allocate_unfilled(volume * width);
  if (!made) return std::nullopt;  // the entry's own path then reports it
  npu_ir_common::Buffer result = std::move(*made);
  std::uint8_t* const out = result.as_bytes_mut().data();
  const std::uint8_t* src = t.buffer().as_bytes().data();
  if (const auto split = last_axis_split(plan->sizes.span(), perm); split && width == 1) {
    const std::uint64_t block = split->positions * split->c;
    for (std::uint64_t o = 0; o < split->outer; ++o)
      deinterleave_bytes(src + o * block, split->positions, split->c, out + o * block);
    return result;
  }
  npu_ir_common::visit_storage_width(width, [&](auto w) {
    using W = decltype(w);
    permute_walk<W>(reinterpret_cast<const W*>(src), plan->n, plan->dims, plan->from, reinterpret_cast<W*>(out));
  });
  return result;
}

std::optional<QuantizedSplit> quantized_split(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& codes_like,
                                              std::span<const uint64_t> perm, npu_utils::CpuLevel level) {
  const std::optional<DenseFloats> floats = dense_float_conversion(input, codes_like);
  if (!floats) return std::nullopt;
  const std::optional<PermutePlan> plan =
      permute_plan(codes_like.shape(), codes_like.element_type(), floats->count, perm);
  if (!plan || plan->width != 1) return std::nullopt;
  const std::optional<LastAxisSplit> split = last_axis_split(plan->sizes.span(), perm);
  if (!split) return std::nullopt;
  std::optional<npu_ir_common::Buffer> codes_room = npu_ir_common::Buffer::try_allocate_unfilled(floats->count);
  std::optional<npu_ir_common::Buffer> split_room =
      codes_room ? npu_ir_common::Buffer::try_allocate_unfilled(floats->count) : std::nullopt;
  if (!split_room) return std::nullopt;  // the steps apart then meet the shortage and report it
  std::optional<QuantizedSplit> out(QuantizedSplit{*std::move(codes_room), *std::move(split_room)});
  std::uint8_t* codes = out->codes.as_bytes_mut().data();
  std::uint8_t* rows = out->split.as_bytes_mut().data();
  const CodeParameters& p = floats->parameters;
  const std::uint64_t c = split->c, block = split->positions * c;
  // A run of positions at a time: its codes are split while the first cache level still holds them.
  const std::uint64_t run = std::max<std::uint64_t>(32, kSplitRunBytes / (c * sizeof(float)) / 32 * 32);
  for (std::uint64_t o = 0; o < split->outer; ++o) {
    for (std::uint64_t at = 0; at < split->positions; at += run) {
      const std::uint64_t positions = std::min(run, split->positions - at);
      const std::uint64_t first = o * block + at * c;
      if (p.is_signed)
        npu_ir_common::quantize_f32_row(floats->values + first, positions * c, p.zero_point, p.scale,
                                        reinterpret_cast<std::int8_t*>(codes + first), level);
      else
        npu_ir_common::quantize_f32_row(floats->values + first, positions * c, p.zero_point, p.scale, codes + first, level);
      deinterleave_at(level, codes + first, positions, c, rows + o * block + at, split->positions);
    }
  }
  return out;
}

}  // namespace npu_executor_common::kernels

namespace npu_executor_common::kernels {

namespace {
using npu_ir_common::Buffer;
using npu_ir_common::Storage;
using npu_ir_common::Tensor;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using npu_utils::SliceRange;
using ck = npu_utils::fail_checked;

// The member of the element type: its width's storage type, refusals as family_width.
template <class F>
decltype(auto) member_of(const npu_ir_common::ElementType& et, F&& f) {
  return npu_ir_common::visit_storage_width(family_width(et), std::forward<F>(f));
}

using detail::aligned;
using detail::aligned_mut;

void check_permutation(const std::vector<uint64_t>& perm, size_t n) {
  std::vector<bool> seen(n, false);
  if (perm.size() != n) throw npu::Error("each axis must be listed exactly once");
  for (uint64_t p : perm) {
    if (p >= n || seen[p]) throw npu::Error("each axis must be listed exactly once");
    seen[p] = true;
  }
}

[[noreturn]] void cannot_broadcast(const NdShape& from, const NdShape& to) {
  throw npu::Error("cannot broadcast " + npu_utils::nd_list_text(from) + " to " + npu_utils::nd_list_text(to));
}
}  // namespace

Buffer permuted_copy(const Tensor& t, std::vector<uint64_t> shape, std::vector<uint64_t> perm) {
  return member_of(t.element_type(), [&](auto w) {
    using W = decltype(w);
    const NdView<const W> view = aligned<W>(t);
    uint64_t count = 1;
    for (uint64_t s : shape) count = ck::mul(count, s);
    if (count != view.size()) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
    check_permutation(perm, shape.size());
    const std::vector<size_t> order(perm.begin(), perm.end());
    NdArray<W> out = view.reshaped(shape).permuted(std::span<const size_t>(order)).to_owned();
    return Storage::from_array(std::move(out));
  });
}

Buffer broadcast_to_output(const std::vector<uint64_t>& sizes, const Tensor& t) {
  return member_of(t.element_type(), [&](auto w) {
    using W = decltype(w);
    const NdView<const W> view = aligned<W>(t);
    auto b = view.broadcast_to(sizes);
    if (!b) cannot_broadcast(view.shape(), sizes);
    return Storage::from_array(b->to_owned());
  });
}

void low_level_broadcast(const Tensor& output, Tensor& t) {
  const std::vector<uint64_t> sizes = output.shape().stored_sizes();
  // The 4-bit kinds move one value per byte: a packed copy is decoded first and packed again.
  const bool packed = t.element_type().kind() == npu_ir_common::ElementKind::Int4;
  Tensor next = packed ? Tensor(t).into_unpacked_int4() : t;
  member_of(next.element_type(), [&](auto w) {
    using W = decltype(w);
    auto [layout, offset] = next.shape().stride_shape();
    const NdView<const W> view = next.buffer().view<W>(layout, offset);
    auto b = view.broadcast_to(sizes);
    if (!b) cannot_broadcast(view.shape(), sizes);
    npu_ir_common::TensorShape shape = next.shape();
    if (shape.ndim() != sizes.size()) throw npu::Error("invalid new sizes");
    shape.set_sizes(sizes);
    Buffer out = Buffer::allocate(npu_ir_common::buffer_byte_size(shape, next.element_type()));
    auto [out_layout, out_offset] = shape.stride_shape();
    out.view_mut<W>(out_layout, out_offset).assign(*b);
    next.set_shape(std::move(shape));
    next.set_buffer(std::move(out));
  });
  t = packed ? std::move(next).into_packed_int4() : std::move(next);
}

Buffer image_to_column(const std::array<uint64_t, 6>& sizes, uint64_t sh, uint64_t sw, uint64_t dh, uint64_t dw,
                       const Tensor& padded) {
  return member_of(padded.element_type(), [&](auto w) {
    using W = decltype(w);
    const NdView<const W> view = aligned<W>(padded);
    if (view.ndim() != 4) throw npu::Error("image to column needs a four-axis input");
    const NdShape out_shape(sizes.begin(), sizes.end());
    uint64_t idx[4];
    NdArray<W> out = NdArray<W>::from_fn(out_shape, [&](const NdShape& i) {
      idx[0] = i[0];
      idx[1] = i[1];
      idx[2] = ck::add(ck::mul(i[4], sh), ck::mul(i[2], dh));
      idx[3] = ck::add(ck::mul(i[5], sw), ck::mul(i[3], dw));
      if (idx[2] >= view.shape()[2] || idx[3] >= view.shape()[3])
        throw npu::Error("image to column window (" + std::to_string(idx[2]) + ", " + std::to_string(idx[3]) +
                         ") lies outside the padded input");
      return view.at(std::span<const uint64_t>(idx, 4));
    });
    return Storage::from_array(std::move(out));
  });
}

void parallelogram_clear_tail(Tensor& t, uint64_t rows_in, uint64_t rows_out, const npu_ir_common::ElementType& zero_of) {
  const uint64_t fill = npu_ir_common::zero_fill_bits(zero_of);
  member_of(t.element_type(), [&](auto w) {
    using W = decltype(w);
    const uint64_t d = ck::sub(rows_out, rows_in);
    auto view = aligned_mut<W>(t);
    if (view.ndim() != 6) throw npu::Error("a parallelogram copy needs the six-axis lowered layout");
    const int64_t s = ck::to_i64(ck::sub(view.shape()[1], uint64_t{1}));
    if (d == 0) return;
    view.slice_axis(1, SliceRange{s, s + 1, 1})
        .slice_axis(3, SliceRange{ck::to_i64(rows_in), ck::to_i64(rows_out), 1})
        .fill(static_cast<W>(fill));
  });
}

void parallelogram_copy_rows(Tensor& t, RowRange src_slices, RowRange src_rows, RowRange dst_slices, RowRange dst_rows) {
  member_of(t.element_type(), [&](auto w) {
    using W = decltype(w);
    auto view = aligned_mut<W>(t);
    if (view.ndim() != 6) throw npu::Error("a parallelogram copy needs the six-axis lowered layout");
    auto region = [&](RowRange slices, RowRange rows) {
      for (auto [r, extent] : {std::pair{slices, view.shape()[1]}, std::pair{rows, view.shape()[3]}})
        if (r.first > r.second || r.second > extent)
          throw npu::Error("range " + std::to_string(r.first) + ".." + std::to_string(r.second) +
                           " is out of range for an axis of " + std::to_string(extent));
      return view.slice_axis(1, SliceRange{ck::to_i64(slices.first), ck::to_i64(slices.second), 1})
          .slice_axis(3, SliceRange{ck::to_i64(rows.first), ck::to_i64(rows.second), 1});
    };
    const NdArray<W> block = region(src_slices, src_rows).to_owned();
    auto dst = region(dst_slices, dst_rows);
    if (dst.shape() != block.shape()) cannot_broadcast(block.shape(), dst.shape());
    dst.assign(block.view());
  });
}

std::optional<npu_ir_common::Buffer> padded_row_major(const npu_ir_common::Tensor& t,
                                                      std::span<const std::pair<uint64_t, uint64_t>> pairs,
                                                      bool fill_lowest) {
  const npu_ir_common::TensorShape& shape = t.shape();
  if (!(shape.is_labeled() || shape.is_unlabeled())) return std::nullopt;
  const ElementKind kind = t.element_type().kind();
  if (kind != ElementKind::Int8 && kind != ElementKind::Uint8) return std::nullopt;
  const std::vector<uint64_t> sizes = shape.sizes();
  const std::size_t n = sizes.size();
  const uint64_t volume = shape.volume();
  if (n == 0 || n > 8 || pairs.size() > n || volume == 0 || t.buffer().len() != volume) return std::nullopt;
  // The padded sizes; any that would pass 2^40 elements go to the tensor's own pad, which checks.
  constexpr uint64_t kLimit = uint64_t{1} << 40;
  uint64_t before[8] = {}, dims[8], out_stride[8], total = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t b = i < pairs.size() ? pairs[i].first : 0, a = i < pairs.size() ? pairs[i].second : 0;
    if (b >= kLimit || a >= kLimit) return std::nullopt;
    before[i] = b;
    dims[i] = sizes[i] + b + a;
    if (dims[i] >= kLimit || total >= kLimit / dims[i]) return std::nullopt;
    total *= dims[i];
  }
  for (std::size_t i = n, s = 1; i-- > 0;) out_stride[i] = s, s *= dims[i];
  std::optional<npu_ir_common::Buffer> result = npu_ir_common::Buffer::try_allocate_unfilled(total);
  if (!result) return std::nullopt;  // the general pad meets the same lack of memory and says so
  std::uint8_t* const out = result->as_bytes_mut().data();
  std::memset(out, static_cast<int>(static_cast<std::uint8_t>(npu_ir_common::pad_fill_bits(t.element_type(), fill_lowest))),
              total);
  // Each row of the last axis where it lands, the walk over the outer axes in row-major order.
  const std::uint8_t* src = t.buffer().as_bytes().data();
  const uint64_t inner = sizes[n - 1];
  uint64_t idx[8] = {};
  for (uint64_t row = 0; row < volume / inner; ++row, src += inner) {
    uint64_t at = before[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) at += (idx[i] + before[i]) * out_stride[i];
    std::memcpy(out + at, src, inner);
    for (std::size_t i = n - 1; i-- > 0;) {
      if (++idx[i] < sizes[i]) break;
      idx[i] = 0;
    }
  }
  return result;
}

}  // namespace npu_executor_common::kernels
