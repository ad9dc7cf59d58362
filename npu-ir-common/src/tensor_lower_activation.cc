// Activations between the labeled layout and the NPU's lowered activation layouts: the strided
// fast path of the standard pair, the general path and the complex unlowering.
#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <string>

#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_layout_rules.h"
#include "npu_utils/ndarray.h"
#include "tensor_storage.h"

namespace npu_ir_common {

namespace {
using ck = npu_utils::fail_checked;
using npu_utils::NdView;
using namespace tensor_detail;

std::string num(uint64_t v) { return std::to_string(v); }

// The position of a named axis, or "there is no `{}` in {}".
size_t position_of(const TensorShape& s, Axis a) {
  // The position is -1 for a missing axis, so the sign has to be tested before the cast to size_t.
  const int p = s.axes().position(a);
  if (p < 0) throw ShapeError("there is no `" + std::string(a.short_name()) + "` in " + s.to_string());
  return static_cast<size_t>(p);
}

// The strided copies read 4-bit data only unpacked: the packed form fails like its typed view.
void check_strided_copy_type(const ElementType& et) {
  if (et.kind() == ElementKind::Bool) throw npu::Error("not implemented");
  if (et.kind() == ElementKind::Int4) throw npu::Error(invalid_type_reference("npu_alu::types::i4", et));
}

// The standard lowered layout with a usable alignment; anything else would misplace data.
void check_standard_lowered(const LoweredActivationShape& t) {
  // The buffer functions compute block offsets from the fixed order batch, outer height, outer
  // channel, and do not look axes up by name in the lowered shape.
  if (t.axes() != AXES_LOWERED_ACTIVATION() || t.partition_ndim != 3 || t.last_dim_alignment == 0)
    throw npu::Error("lowered activation(" + t.to_string() + ") is not in the standard lowered layout");
}

// Puts each outer axis directly ahead of its inner one. In that order HeightOuter and Height are
// contiguous and can be read as one height, and likewise the channels.
const AxisSet& axes_read_out() {
  static const AxisSet s{Axis::Batch, Axis::HeightOuter, Axis::Height, Axis::ChannelOuter, Axis::Channel, Axis::Width};
  return s;
}
const AxisSet& axes_read_out_grouped() {
  // GroupOuter stands ahead of the channel pair, which matches the batch, height, group, channel,
  // width shape built in unlower_activation_complex.
  static const AxisSet s{Axis::Batch,        Axis::HeightOuter, Axis::Height, Axis::GroupOuter,
                         Axis::ChannelOuter, Axis::Channel,     Axis::Width};
  return s;
}

// The stored (aligned) form of a lowered tensor, row-major over TensorShape::sizes.
template <class W>
NdView<const W> stored_view(const Tensor& t) {
  return t.buffer().view<W>(StrideLayout::contiguous(t.shape().sizes()), 0);
}

// Every axis that the accessors of the complex unlowering read must be there.
void check_activation_axes(const LoweredActivationShape& l) {
  for (Axis a : {Axis::Batch, Axis::HeightOuter, Axis::Height, Axis::ChannelOuter, Axis::Channel, Axis::Width})
    if (!l.axis_size_map.contains(a))
      throw npu::Error("lowered activation(" + l.to_string() + ") has no `" + std::string(a.short_name()) + "` axis");
  if (l.last_dim_alignment == 0) throw npu::Error("lowered activation(" + l.to_string() + ") has a zero alignment");
}

// A lowering target whose partition axes the accessors read must stand where they look:
// HeightOuter at position 1, ChannelOuter at position partition_ndim - 1.
void check_lowering_layout(const LoweredActivationShape& t) {
  check_activation_axes(t);
  const AxisSizeMap& m = t.axis_size_map;
  // The range tests on partition_ndim come first because the || chain stops at the first failure,
  // which keeps both axis_at calls within the map.
  if (t.partition_ndim < 2 || t.partition_ndim >= m.len() || m.axis_at(AxisIndex(1)) != Axis::HeightOuter ||
      m.axis_at(AxisIndex::from_index(t.partition_ndim - 1)) != Axis::ChannelOuter)
    throw npu::Error("lowered activation(" + t.to_string() + ") does not have its partition axes in place");
}
}  // namespace

// out row j, column i = in row i, column j for an 8 x 8 block of bytes.
inline void transpose8x8(const uint8_t* in, int64_t is, uint8_t* out, int64_t os) {
  // Each load takes exactly 8 bytes and needs no alignment, so nothing beyond the block is read.
  // All rows are in registers before the first store.
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i * is));
  // Three rounds of interleaving, in units of 1, 2 and 4 bytes. After the first, t0 holds the
  // bytes of rows 0 and 1 in turn; after the second, u0 holds columns 0 to 3 of rows 0 to 3.
  const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]),
                t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1), u2 = _mm_unpacklo_epi16(t2, t3),
                u3 = _mm_unpackhi_epi16(t2, t3);
  // v[0] now holds columns 0 and 1 of all eight rows, v[1] columns 2 and 3, and so on.
  const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                        _mm_unpackhi_epi32(u1, u3)};
  for (int j = 0; j < 4; ++j) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * j) * os), v[j]);
    // The upper half is column 2j + 1, and the shift by 8 bytes brings it down to where the 64-bit
    // store takes it.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * j + 1) * os), _mm_srli_si128(v[j], 8));
  }
}

// dst[r dr + k dc] = src[r sr + k sc] for r < rows, k < cols.
template <class W>
void copy_plane(W* dst, int64_t dr, int64_t dc, const W* src, int64_t sr, int64_t sc, uint64_t rows, uint64_t cols) {
  // Strides count elements, not bytes. The function picks among a row-wise memcpy, a blocked byte
  // transpose and tiled scalar copies; the choice affects speed and not the result. Source and
  // destination must not overlap.
  if (rows == 0 || cols == 0) return;
  // Both sides are contiguous along k, so each row is one block of bytes.
  if (dc == 1 && sc == 1) {
    for (uint64_t r = 0; r < rows; ++r)
      std::memcpy(dst + static_cast<int64_t>(r) * dr, src + static_cast<int64_t>(r) * sr, cols * sizeof(W));
    return;
  }
  // Copies the sub-rectangle [r0, r1) x [k0, k1) element by element. The transpose uses it for its
  // edges and the tiling for each tile.
  auto scalar = [&](uint64_t r0, uint64_t r1, uint64_t k0, uint64_t k1) {
    for (uint64_t r = r0; r < r1; ++r) {
      W* d = dst + static_cast<int64_t>(r) * dr + static_cast<int64_t>(k0) * dc;
      const W* s = src + static_cast<int64_t>(r) * sr + static_cast<int64_t>(k0) * sc;
      for (uint64_t k = k0; k < k1; ++k, d += dc, s += sc) *d = *s;
    }
  };
  if constexpr (sizeof(W) == 1) {
    // Byte planes with one contiguous side are a transpose: 8 x 8 blocks in registers.
    const bool src_rows_dense = dc == 1 && sr == 1, dst_rows_dense = dr == 1 && sc == 1;
    // In the first case the source is contiguous along r and the destination along k, in the
    // second it is the other way round. The input rows of the 8 x 8 block are therefore the k
    // lines in the first case and the r lines in the second.
    if (src_rows_dense || dst_rows_dense) {
      // The part covered by whole blocks: 20 rows and 35 columns give R = 16 and K = 32.
      const uint64_t R = rows / 8 * 8, K = cols / 8 * 8;
      for (uint64_t r0 = 0; r0 < R; r0 += 8)
        for (uint64_t k0 = 0; k0 < K; k0 += 8) {
          const int64_t r = static_cast<int64_t>(r0), k = static_cast<int64_t>(k0);
          if (src_rows_dense)
            transpose8x8(reinterpret_cast<const uint8_t*>(src + r + k * sc), sc,
                         reinterpret_cast<uint8_t*>(dst + r * dr + k), dr);
          else
            transpose8x8(reinterpret_cast<const uint8_t*>(src + r * sr + k), sr,
                         reinterpret_cast<uint8_t*>(dst + r + k * dc), dc);
        }
      // The two calls cover the remainder without overlap: first the columns from K on beside the
      // blocks, then the rows from R on over their full width. In the 20 x 35 example these are 16
      // x 3 and 4 x 35 elements.
      scalar(0, R, K, cols);
      scalar(R, rows, 0, cols);
      return;
    }
  }
  // Tiles keep both sides in cache when one of them walks with a long stride.
  constexpr uint64_t kTile = 32;
  for (uint64_t r0 = 0; r0 < rows; r0 += kTile)
    for (uint64_t k0 = 0; k0 < cols; k0 += kTile) scalar(r0, std::min(rows, r0 + kTile), k0, std::min(cols, k0 + kTile));
}

// Copies a four-axis activation block by block into a new buffer. The source axes are found by
// name and walked by stride, so their order is free, while the destination has the fixed order
// batch, outer height, outer channel, inner height, channel, width. Positions without a source
// element keep what allocate put there.
template <class W>
Buffer lower_activation_buffer(const NdView<const W>& src, const TensorShape& shape, const LoweredActivationShape& t) {
  check_standard_lowered(t);
  const size_t pN = position_of(shape, Axis::Batch), pC = position_of(shape, Axis::Channel),
               pH = position_of(shape, Axis::Height), pW = position_of(shape, Axis::Width);
  const uint64_t N = src.shape()[pN], C = src.shape()[pC], H = src.shape()[pH], Wd = src.shape()[pW];
  const int64_t sN = src.strides()[pN], sC = src.strides()[pC], sH = src.strides()[pH], sW = src.strides()[pW];
  const uint64_t B = t.batch(), HO = t.outer_partitions(), CO = t.inner_partitions(), h = t.inner_height(),
                 c = t.aligned_channel(), w = t.aligned_width();
  // A batch beyond the lowered buffer's would be written past its end.
  if (N > B) throw npu::Error("target batch: " + num(B) + " ==  orig batch: " + num(N));
  const uint64_t total = t.aligned_product(0, t.ndim(), 1);
  Buffer out = Buffer::allocate(ck::mul(total, sizeof(W)));
  // Leaves before a pointer into the empty buffer is taken.
  if (total == 0) return out;
  W* base = out.as_slice_mut<W>().data();
  const uint64_t wcopy = std::min(Wd, w);
  // The number of elements in one block, that is, one inner height by aligned channel by aligned
  // width.
  const uint64_t slice = ck::mul(ck::mul(h, c), w);
  for (uint64_t n = 0; n < N; ++n) {
    for (uint64_t ho = 0; ho < HO; ++ho) {
      const uint64_t r0 = ho * h;
      // The target may have more partitions than the data fills, and the remaining ones receive
      // nothing.
      if (r0 >= H) break;
      // The last partition may be partly filled: H = 10 and h = 4 give 4, 4 and 2 rows.
      const uint64_t rows = std::min(r0 + h, H) - r0;
      for (uint64_t co = 0; co < CO; ++co) {
        const uint64_t k0 = co * c;
        if (k0 >= C) break;
        // Channels are dealt out in steps of the aligned channel count, so C = 70 and c = 32 give
        // 32, 32 and 6.
        const uint64_t count = std::min(k0 + c, C) - k0;
        // Row-major block number times block size: with HO = 2 and CO = 3, n = 1, ho = 1, co = 2
        // is block (1 * 2 + 1) * 3 + 2 = 11.
        W* block = base + ((n * HO + ho) * CO + co) * slice;
        const W* s = src.data() + static_cast<int64_t>(n) * sN + static_cast<int64_t>(r0) * sH + static_cast<int64_t>(k0) * sC;
        // Each inner height row is one plane of channels by width. If the source is contiguous
        // along width, copy_plane uses memcpy; if byte data is contiguous along channel, it uses
        // the transpose.
        for (uint64_t y = 0; y < rows; ++y)
          copy_plane<W>(block + y * c * w, static_cast<int64_t>(w), 1, s + static_cast<int64_t>(y) * sH, sC, sW, count,
                        wcopy);
      }
    }
  }
  return out;
}

// The reverse of lower_activation_buffer: the same block walk, but the target's axes are found by
// name and written by stride, and the alignment padding is left out.
template <class W>
Buffer unlower_activation_buffer(const NdView<const W>& src, const LoweredActivationShape& l, const TensorShape& target) {
  const uint64_t N = target.size_of(Axis::Batch), C = target.size_of(Axis::Channel), H = target.size_of(Axis::Height),
                 Wd = target.size_of(Axis::Width);
  const uint64_t B = l.batch(), HO = l.outer_partitions(), CO = l.inner_partitions(), HI = l.inner_height(),
                 CI = l.aligned_channel(), WA = l.aligned_width();
  // Targets beyond the lowered extents would read past the stored rows or leave holes.
  if (N > B || H > ck::mul(HO, HI) || C > ck::mul(CO, CI) || Wd > WA)
    throw npu::Error("unlowering target(" + target.to_string() + ") exceeds the lowered extents of " + l.to_string());
  const size_t pN = position_of(target, Axis::Batch), pC = position_of(target, Axis::Channel),
               pH = position_of(target, Axis::Height), pW = position_of(target, Axis::Width);
  const uint64_t volume = target.buffer_volume();
  Buffer out = Buffer::allocate(ck::mul(volume, sizeof(W)));
  // The target may be strided, so the offset and strides come from its own layout instead of being
  // derived from the sizes.
  auto [layout, offset] = target.stride_shape();
  NdView<W> dst = out.view_mut<W>(layout, offset);
  // Leaves before any strides or data pointers of an empty view are used.
  if (dst.empty()) return out;
  const int64_t SN = dst.strides()[pN], SC = dst.strides()[pC], SH = dst.strides()[pH], SW = dst.strides()[pW];
  const W* s = src.data();
  const uint64_t slice = HI * CI * WA;
  for (uint64_t b = 0; b < N; ++b)
    for (uint64_t ho = 0; ho < HO; ++ho) {
      const uint64_t y0 = ho * HI;
      if (y0 >= H) break;
      const uint64_t rows = std::min(y0 + HI, H) - y0;
      for (uint64_t co = 0; co < CO; ++co) {
        const uint64_t c0 = co * CI;
        if (c0 >= C) break;
        const uint64_t count = std::min(c0 + CI, C) - c0;
        // The offset formula has to match the one in lower_activation_buffer, or the blocks would
        // be read in another order than they were written.
        const W* block = s + ((b * HO + ho) * CO + co) * slice;
        W* d = dst.data() + static_cast<int64_t>(b) * SN + static_cast<int64_t>(y0) * SH + static_cast<int64_t>(c0) * SC;
        // The plane has the same rows and columns as in the lowering, with the strides swapped
        // between the sides. Copying Wd of the WA stored columns drops the padding at the end of
        // each row.
        for (uint64_t hi = 0; hi < rows; ++hi)
          copy_plane<W>(d + static_cast<int64_t>(hi) * SH, SC, SW, block + hi * CI * WA, static_cast<int64_t>(WA), 1,
                        count, Wd);
      }
    }
  return out;
}

// Checks the target, then chooses between the strided copy and the general route through the axis
// map. The checks come first because both routes rely on them.
void Tensor::lower(const LoweredActivationShape& target) {
  check_lowering_layout(target);
  TensorShape::check_lowering_target(shape_, TensorShape(target));
  if (shape_.is_standard_activation_pair(target))
    lower_activation(target);
  else
    lower_by_axis_map(target);
}

// Can be called directly, so it repeats the pair test that lower has already made.
void Tensor::lower_activation(const LoweredActivationShape& target) {
  check_strided_copy_type(element_type_);
  if (!shape_.is_standard_activation_pair(target)) {
    // Gives the more specific message when the target layout is the cause; otherwise the next line
    // blames the tensor's shape.
    check_standard_lowered(target);
    throw npu::Error("tensor shape(" + shape_.to_string() + ") is not a four-axis activation for the strided lowering");
  }
  Tensor next = *this;
  dispatch_storage(element_type_.kind(), [&](auto w) {
    using W = decltype(w);
    auto [layout, offset] = shape_.stride_shape();
    // Reads from this tensor's buffer and shape while writing to next, so the source view stays
    // valid during the copy.
    next.buffer_ = lower_activation_buffer<W>(buffer_.view<W>(layout, offset), shape_, target);
  });
  next.shape_ = target;
  next.verify();
  *this = std::move(next);
}

// The general route: split the axes as the target needs, fit the data to the products, relabel,
// reorder, and paste the result into the target's stored layout. The steps run on x and next, so a
// failure leaves this tensor unchanged.
void Tensor::lower_by_axis_map(const LoweredActivationShape& target) {
  check_lowering_layout(target);
  Tensor x = *this;
  // A short tensor is read by position, as the device does: its sizes, padded with 1 at the end
  // to four, become Batch, Height, Width and Channel whatever its labels were.
  if (x.shape_.ndim() < 4) {
    // Sizes {2, 5} are extended to {2, 5, 1, 1}, that is, batch 2, height 5, width 1 and channel
    // 1.
    std::vector<uint64_t> sizes = x.shape_.sizes();
    sizes.resize(4, 1);
    x.reshape(TensorShape(LabeledShape::from_four_sizes(sizes[0], sizes[1], sizes[2], sizes[3])));
  }
  if (!x.shape_.is_labeled())
    throw npu::Error("tensor shape(" + x.shape_.to_string() + ") cannot be lowered by its axis map");
  std::vector<uint64_t> extents;
  AxisSizeMap split;
  for (const auto& [a, s] : x.shape_.axis_size_map()) {
    // Tested before the call below because activation_axes panics on outer axes, whereas this
    // gives an ordinary error naming the axis.
    if (a.is_outer()) throw npu::Error("a labeled tensor cannot hold the outer axis `" + std::string(a.short_name()) + "`");
    // The product of the parts is the size the axis must have before it can be split: a height of
    // 5 for 2 partitions of 3 rows is padded to 6.
    uint64_t e = 1;
    for (const auto& [b, size] : activation_axes(a, s, target)) {
      e = ck::mul(e, size);
      split.insert(b, size);
    }
    extents.push_back(e);
  }
  x.fit_to_sizes(extents);
  x.reshape(TensorShape(LabeledShape(std::move(split))));
  // The split has left the outer axes beside their inner ones, so the data still has to be moved
  // into the target's axis order.
  x.to_axis_order(target.axes());
  if (!(x.shape_.axis_size_map() == target.axis_size_map))
    throw npu::Error("lowered axes(" + x.shape_.axis_size_map().to_string() + ") do not match the target " +
                     target.to_string());
  Tensor next = *this;
  // The shape is set before the allocation because byte_size() is taken from next, which must
  // already have the target's layout.
  next.shape_ = target;
  next.buffer_ = Buffer::allocate(next.byte_size());
  // The all-zero position is the origin. x is pasted there as a block, and the target's layout
  // decides where each element is stored.
  next.paste_at(std::vector<uint64_t>(x.shape_.ndim(), 0), x);
  next.verify();
  *this = std::move(next);
}

// The counterpart of lower, with the same test for the standard pair but with the target and the
// stored shape in swapped roles.
void Tensor::unlower(const TensorShape& target) {
  if (!shape_.is_lowered_activation())
    throw npu::Error("tensor(" + shape_.to_string() + ") should be a lowered activation");
  if (target.is_standard_activation_pair(shape_.as_lowered_activation()))
    unlower_activation(target);
  else
    unlower_activation_complex(target);
}

void Tensor::unlower_activation(const TensorShape& target) {
  check_strided_copy_type(element_type_);
  // l refers into this tensor's shape, which stays in place until the final move; until then only
  // next is changed.
  const LoweredActivationShape& l = shape_.as_lowered_activation();
  check_standard_lowered(l);
  if (!target.is_standard_activation_pair(l))
    throw npu::Error("unlowering target(" + target.to_string() + ") should be a four-axis labeled or strided shape");
  // Called for the exception alone: a missing axis is reported here, before any buffer is
  // allocated.
  for (Axis a : {Axis::Batch, Axis::Channel, Axis::Height, Axis::Width}) position_of(target, a);
  Tensor next = *this;
  dispatch_storage(element_type_.kind(), [&](auto w) {
    using W = decltype(w);
    next.buffer_ = unlower_activation_buffer<W>(stored_view<W>(*this), l, target);
  });
  next.shape_ = target;
  next.verify();
  *this = std::move(next);
}

// Reads the lowered data out as a dense labeled tensor of 2 to 5 axes: bring the split axes
// together, drop the alignment gaps, relabel, reorder, and cut to the target sizes.
void Tensor::unlower_activation_complex(const TensorShape& target) {
  if (!target.is_labeled()) throw npu::Error("Unlower activation complex only supports LabeledShape.");
  const LabeledShape& goal = target.as_labeled();
  const uint64_t n = goal.axis_size_map.len();
  if (n < 2 || n > 5) throw npu::Error("Error: unsupported target shape for unlower complex");
  Tensor x = *this;
  const LoweredActivationShape lowered = x.shape_.as_lowered_activation();
  check_activation_axes(lowered);
  // With fewer than four target axes the stored order is kept, as the axes are then read by
  // position into new labels.
  if (n >= 4) x.to_axis_order(lowered.has_group_partitions() ? axes_read_out_grouped() : axes_read_out());
  // Taken again after the reordering, and valid only until x.shape_ is replaced below. The extents
  // are copied into locals for that reason.
  const LoweredActivationShape& l = x.shape_.as_lowered_activation();
  const uint64_t B = l.batch(), H = l.height(), C = l.channel(), Wd = l.width(), G = l.group_partitions();
  TensorShape intermediate;
  if (n >= 4) {
    intermediate = l.has_group_partitions() ? TensorShape::from_five_sizes_nhgcw(B, H, G, C, Wd)
                                            : TensorShape::from_four_sizes_nhcw(B, H, C, Wd);
  } else if (n == 3) {
    // Three axes have no place for a channel extent, so it has to be 1. The batch then takes the
    // Channel label.
    if (C != 1) throw npu::Error("unlowered channel should be one");
    intermediate = LabeledShape(AxisSizeMap{{Axis::Channel, B}, {Axis::Height, H}, {Axis::Width, Wd}});
  } else {
    // The batch becomes the height and everything else one row: H = 2, C = 3 and width 4 give a
    // width of 24.
    intermediate = LabeledShape(AxisSizeMap{{Axis::Height, B}, {Axis::Width, ck::mul(ck::mul(H, C), Wd)}});
  }
  check_strided_copy_type(element_type_);
  dispatch_storage(element_type_.kind(), [&](auto w) {
    using W = decltype(w);
    // Has to run while x still has its lowered shape, since read_storage needs that shape to find
    // the logical elements.
    x.buffer_ = Buffer::from_array(read_storage<W>(x));  // logical extents: the gaps stay behind
  });
  x.shape_ = std::move(intermediate);
  x.verify();
  x.to_axis_order(goal.axis_size_map.axes());
  // Cuts the first n axes to the target sizes, which removes the elements that the lowering added
  // to fill up partitions.
  x.slice(0, n, goal.axis_size_map);
  if (!(x.shape_.axis_size_map() == goal.axis_size_map))
    throw npu::Error("unlowered axes(" + x.shape_.axis_size_map().to_string() + ") do not match the target " +
                     target.to_string());
  x.shape_ = target;
  *this = std::move(x);
}

// The lowered-activation pair of Tensor::unlower_into: through the labeled shape both sides
// come from, then into the target's layout.
void unlower_into_lowered_activation(Tensor& t, const LoweredActivationShape& target) {
  // The labeled shape in the middle is the meeting point: the first layout is undone down to it
  // and the second built up from it, so the partitionings of the two sides need not match.
  const LabeledShape mid =
      t.shape().as_lowered_activation().to_labeled_shape().intersect(target.to_labeled_shape());
  Tensor next = t;
  // Both steps act on the copy, so when lower fails after a successful unlower, t still holds its
  // original layout.
  next.unlower(TensorShape(mid));
  next.lower(target);
  t = std::move(next);
}

}  // namespace npu_ir_common
