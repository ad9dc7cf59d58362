// Moving tensor data into, out of and between projection layouts.
#include <cstring>

#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_rebuild.h"
#include "tensor_storage.h"

namespace npu_ir_common {

using c = npu_utils::panic_checked;
using namespace tensor_detail;

namespace {

// Returns a reference into the tensor's own shape, so it must not be used after that shape is
// replaced. The callers below finish with it before they assign to the tensor.
const ProjectionShape& projection_of(const Tensor& t) {
  if (!t.shape().is_projection())
    throw npu::Error("tensor shape(" + t.shape().to_string() + ") should be a projection.");
  return t.shape().as_projection();
}

// The descriptor lists of two projections paired position by position: tags and sizes must
// correspond.
std::vector<AxisTagSize> pair_descriptors(const std::vector<AxisDesc>& a, const std::vector<AxisDesc>& b) {
  if (a.size() != b.size()) throw npu::Error("invalid axis match");
  std::vector<AxisTagSize> out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].tag == b[i].tag) || a[i].size != b[i].size) throw npu::Error("invalid axis match");
    out.emplace_back(a[i].tag, a[i].size);
  }
  return out;
}

// Copies `width`-byte elements from src[from[k]] to dst[to[k]], every access bounds-checked.
void move_elements(std::span<const uint8_t> src, std::span<uint8_t> dst, uint64_t width,
                   const std::function<uint64_t(uint64_t)>& from, const std::function<uint64_t(uint64_t)>& to,
                   uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    // Offsets count elements and are scaled to bytes here. The checked arithmetic panics on
    // overflow, so a wrapped value can't slip past the bounds test below.
    const uint64_t s = c::mul(from(k), width), d = c::mul(to(k), width);
    if (c::add(s, width) > src.size() || c::add(d, width) > dst.size())
      throw npu::Panic("index out of range: element outside the buffer");
    std::memcpy(dst.data() + d, src.data() + s, width);
  }
}

// A fresh buffer of the tensor's byte size (zero-filled).
Buffer fresh_buffer(const Tensor& t) { return Buffer::allocate(t.byte_size()); }

}  // namespace

// Lists the element offsets visited when the axes are walked in descriptor order, the last one
// fastest, rather than in the shape's own order. With sizes 2 and 3, strides 3 and 1 and offset 0,
// naming the second axis first gives 0, 3, 1, 4, 2, 5.
std::vector<uint64_t> Tensor::projection_walk(std::span<const AxisTagSize> descriptors) const {
  const ProjectionShape& p = projection_of(*this);
  const std::vector<AxisDesc> axes = p.axes();
  const auto [layout, offset] = shape_.stride_shape();
  std::vector<uint64_t> extents, strides;
  for (const auto& d : descriptors) {
    size_t k = 0;
    while (k < axes.size() && !(axes[k].tag == d.tag)) ++k;
    // A descriptor may be shorter than its axis, and then only the leading positions are visited.
    // A longer one would run into elements of other positions, so it is refused.
    if (k == axes.size() || d.size > axes[k].size) throw npu::Error("invalid axis match");
    extents.push_back(d.size);
    strides.push_back(layout.strides.at(k));
  }
  // UINT64_MAX matches no axis position, so every axis uses its stride and the empty table is
  // never read.
  return strided_offsets_with_table(offset, extents, strides, UINT64_MAX, {});
}

// Collects the visited elements into a dense buffer in descriptor order. Passing the same
// descriptors to scatter_projection puts element k back at the k-th offset, even under another
// layout.
Buffer Tensor::gather_projection(std::span<const AxisTagSize> descriptors) const {
  const auto offsets = projection_walk(descriptors);
  const uint64_t width = element_type_.size();
  Buffer out = Buffer::allocate(c::mul(offsets.size(), width));
  move_elements(buffer_.as_bytes(), out.as_bytes_mut(), width, [&](uint64_t k) { return offsets[k]; },
                [](uint64_t k) { return k; }, offsets.size());
  return out;
}

void Tensor::scatter_projection(std::span<const AxisTagSize> descriptors, const Buffer& source) {
  const auto offsets = projection_walk(descriptors);
  // Existing data is kept, so elements the walk does not reach retain their values; an empty
  // buffer starts as zeros. Working on a local buffer leaves the tensor unchanged if a copy
  // panics.
  Buffer b = buffer_.len() == 0 ? fresh_buffer(*this) : buffer_;
  move_elements(source.as_bytes(), b.as_bytes_mut(), element_type_.size(), [](uint64_t k) { return k; },
                [&](uint64_t k) { return offsets[k]; }, offsets.size());
  buffer_ = std::move(b);
}

// Treats the source as laid out with the strides recorded in the descriptors and rewrites it in
// the tensor's own buffer layout. The parts are appended as partitioning, in-slice, tail, and that
// order decides which axis varies fastest.
void Tensor::densify_projection(const Buffer& source) {
  const ProjectionShape& p = projection_of(*this);
  StridedShape strided;
  for (const Projection* part : {&p.partitioning_shape, &p.in_slice_shape, &p.tail_shape})
    for (const auto& d : part->axes()) strided.axes.push_back(AxisTagSizeStride{d.tag, d.size, d.stride});
  copy_from_strided(strided, source);
}

// Fills a new buffer of this tensor's current shape with the source elements that the layout
// visits in row-major order. The shape must therefore be set before the call, with the layout's
// axes in the same order.
void Tensor::copy_from_strided(const StridedShape& layout, const Buffer& source) {
  const ElementKind k = element_type_.kind();
  dispatch_storage(k, [&](auto w) {
    using W = decltype(w);
    if (k == ElementKind::Int4) throw npu::Error(invalid_type_reference("npu_alu::types::i4", element_type_));
    std::vector<uint64_t> extents, strides;
    for (const auto& a : layout.axes) {
      // The walk adds unsigned offsets, so a negative stride would turn into a huge one after the
      // cast.
      if (a.stride < 0) throw npu::Panic("Only supports stride >= 0, but got " + std::to_string(a.stride));
      extents.push_back(a.size);
      strides.push_back(static_cast<uint64_t>(a.stride));
    }
    // The source may be a buffer that belongs to a tensor being rewritten, so the result is built
    // in a copy and replaces this tensor only once the gather has succeeded.
    Tensor next = *this;
    next.buffer_ = fresh_buffer(next);
    auto dest = next.raw_view_mut<W>();
    std::span<const W> src = source.as_slice<W>();
    const auto offsets = strided_offsets_with_table(layout.offset, extents, strides, UINT64_MAX, {});
    strided_gather(dest, offsets, src);
    *this = std::move(next);
  });
}

namespace {
// The tensor's dense strided layout (sizes and buffer strides) and the tagged axis position.
std::pair<StridedShape, size_t> tagged_layout(const Tensor& t, const AxisTag& tag) {
  // The reference points into t, so callers must take this layout before they change the shape; it
  // describes where the existing data lies.
  const ProjectionShape& p = projection_of(t);
  const BufferShape b = p.to_buffer_shape();
  const StrideLayout l = b.stride_shape();
  const std::vector<AxisDesc> axes = p.axes();
  size_t pos = 0;
  while (pos < axes.size() && !(axes[pos].tag == tag)) ++pos;
  // When several axes share a tag, the search stops at the first of them.
  if (pos == axes.size()) throw npu::Error("tag(" + tag.to_string() + ") not found");
  StridedShape s;
  const auto strides = l.effective_strides();
  for (size_t i = 0; i < l.dims.size(); ++i)
    s.axes.push_back(AxisTagSizeStride{i < axes.size() ? axes[i].tag : AxisTag(), l.dims[i], c::to_i64(strides[i])});
  return {std::move(s), pos};
}
}  // namespace

// Replaces the axis by a start position and a position inside the window. Both step by the old
// stride, so entry (i, j) reads old element i + j and elements are repeated between windows. Size
// 5 with width 3 gives 3 starts of 3 elements: 0 1 2, 1 2 3, 2 3 4.
void Tensor::window_tagged_axis(const AxisTag& tag, uint64_t width) {
  auto [layout, pos] = tagged_layout(*this, tag);
  AxisTagSizeStride a = layout.axes.at(pos);
  // The upper limit also keeps the unsigned a.size - width + 1 from wrapping.
  if (width == 0 || width > a.size) throw npu::Panic("assertion failed: 0 < width <= axis size");
  layout.axes[pos] = AxisTagSizeStride{a.tag, a.size - width + 1, a.stride};
  layout.axes.insert(layout.axes.begin() + static_cast<ptrdiff_t>(pos + 1), AxisTagSizeStride{a.tag, width, a.stride});
  Tensor next = *this;
  ProjectionShape p = shape_.as_projection();
  // The shape gets the same change as the layout at the same position, since copy_from_strided
  // sizes the destination from the shape and the reads from the layout.
  p.window(pos, width);
  next.shape_ = std::move(p);
  next.copy_from_strided(layout, buffer_);
  *this = std::move(next);
}

// Replaces the axis by an outer axis of blocks and an inner one of count elements, the outer
// stepping count times the old stride. Size 12 with stride 2 and count 4 becomes 3 by 4 with
// strides 8 and 2.
void Tensor::split_tagged_axis(const AxisTag& tag, uint64_t count) {
  auto [layout, pos] = tagged_layout(*this, tag);
  AxisTagSizeStride a = layout.axes.at(pos);
  if (count == 0 || a.size == 0) throw npu::Panic("assertion failed: count >= 1 && size >= 1");
  // Rounds the size up to a multiple of count: size 10 with count 4 gives 12, hence 3 blocks.
  const uint64_t rounded = c::mul((a.size + count - 1) / count, count);
  layout.axes[pos] = AxisTagSizeStride{a.tag, rounded / count, c::mul(a.stride, c::to_i64(count))};
  layout.axes.insert(layout.axes.begin() + static_cast<ptrdiff_t>(pos + 1), AxisTagSizeStride{a.tag, count, a.stride});
  Tensor next = *this;
  ProjectionShape p = shape_.as_projection();
  p.split_ceil_axis(pos, count);
  next.shape_ = std::move(p);
  next.copy_from_strided(layout, buffer_);
  *this = std::move(next);
}

// Unlowers into the labeled shape both sides come from, then lowers into the target's layout
// (tensor_lower_activation.cc).
void unlower_into_lowered_activation(Tensor& t, const LoweredActivationShape& target);

// Rearranges the data into the target's layout while keeping this tensor's element type; only the
// target's shape is used. Both shapes must be of the same kind, and a mixed pair is an error.
void Tensor::unlower_into(const Tensor& target) {
  auto projections = [&]() -> std::optional<std::pair<ProjectionShape, ProjectionShape>> {
    if (shape_.is_projection() && target.shape_.is_projection())
      return std::make_pair(shape_.as_projection(), target.shape_.as_projection());
    if (shape_.is_buffer_shape() && target.shape_.is_buffer_shape())
      return std::make_pair(ProjectionShape::from_buffer_shape(shape_.as_buffer_shape()),
                            ProjectionShape::from_buffer_shape(target.shape_.as_buffer_shape()));
    return std::nullopt;
  }();
  if (!projections && shape_.is_lowered_activation() && target.shape_.is_lowered_activation())
    return unlower_into_lowered_activation(*this, target.shape_.as_lowered_activation());
  if (!projections) throw npu::Error("not implemented");
  auto& [from, to] = *projections;
  // Sorting brings the axes of both sides into a common order, so layouts that differ only in axis
  // order still pair up.
  const auto descriptors = pair_descriptors(from.sorted_axes(), to.sorted_axes());
  Tensor source = *this;
  source.shape_ = std::move(from);
  const Buffer dense = source.gather_projection(descriptors);
  Tensor next = *this;
  next.shape_ = std::move(to);
  // The copy still holds the old buffer, which scatter_projection would reuse because it isn't
  // empty. A new one is allocated to the target layout's size instead.
  next.buffer_ = Buffer::allocate(next.element_type_.kind() == ElementKind::Int4
                                      ? next.byte_size()
                                      : c::mul(next.shape_.buffer_volume(), next.element_type_.size()));
  next.scatter_projection(descriptors, dense);
  *this = std::move(next);
}

}  // namespace npu_ir_common
