// Projection shapes: three strided parts over the NPU's slices, their checks and builders.
#include <algorithm>
#include <map>

#include "npu_ir_common/shape.h"
#include "shape_math.h"
#include "npu_utils/text_table.h"

namespace npu_ir_common {

using npu::panic;

namespace {
// The part holding position `pos` and the position inside it.
template <class PS>
auto locate(PS& ps, uint64_t pos) {
  using P = std::conditional_t<std::is_const_v<PS>, const Projection, Projection>;
  // Positions count through the three parts laid end to end, and each part passed over is
  // subtracted. With 2, 3 and 1 axes, position 4 becomes index 2 of the in-slice part. A position
  // past the end yields a null part, which callers must test.
  for (P* part : {&ps.partitioning_shape, &ps.in_slice_shape, &ps.tail_shape}) {
    if (pos < part->ndim()) return std::pair<P*, size_t>(part, pos);
    pos -= part->ndim();
  }
  return std::pair<P*, size_t>(nullptr, 0);
}
// Keeps tag and size but drops the strides, so a buffer shape built from this cannot restore the
// original strides.
TaggedShape tagged_of(const Projection& p) {
  TaggedShape t;
  for (const auto& d : p.axes()) t.inner.emplace_back(d.tag, d.size);
  return t;
}
}  // namespace

size_t ProjectionShape::ndim() const {
  return panic_checked::add<uint64_t>(panic_checked::add<uint64_t>(partitioning_shape.ndim(), in_slice_shape.ndim()), tail_shape.ndim());
}

// Returns null for a position past the last axis, where axis() panics. The pointer refers into
// this shape and is invalidated when window or split_ceil_axis inserts an axis.
const AxisDesc* ProjectionShape::get_axis(uint64_t pos) const {
  auto [part, i] = locate(*this, pos);
  return part ? &part->axes()[i] : nullptr;
}

const AxisDesc& ProjectionShape::axis(AxisIndex i) const {
  const AxisDesc* d = get_axis(i.to_index());
  if (!d) panic("axis index out of range: " + i.to_string());
  return *d;
}

// The copies are joined in the same part order that locate walks, so index i here is position i
// there.
std::vector<AxisDesc> ProjectionShape::axes() const {
  std::vector<AxisDesc> v;
  for (const Projection* p : {&partitioning_shape, &in_slice_shape, &tail_shape})
    v.insert(v.end(), p->axes().begin(), p->axes().end());
  return v;
}

// The base is set to 0 whatever the parts hold; verify_with is what insists on zero bases.
Projection ProjectionShape::to_strided_shape() const { return Projection(axes(), 0); }

BufferShape ProjectionShape::to_buffer_shape() const {
  return BufferShape{tagged_of(partitioning_shape), tagged_of(in_slice_shape), tagged_of(tail_shape),
                     tail_shape_alignment};
}

uint64_t ProjectionShape::slice_volume() const {
  // Only the tail is padded up to the alignment, and the partitioning part is left out. In-slice
  // volume 6, tail volume 5 and alignment 8 give 6 * 8 = 48.
  return panic_checked::mul<uint64_t>(in_slice_shape.volume(), npu_utils::align_up(tail_shape.volume(), tail_shape_alignment));
}

uint64_t ProjectionShape::buffer_volume() const { return to_buffer_shape().buffer_volume(); }

StrideLayout ProjectionShape::stride_layout() const {
  StrideLayout l;
  for (const auto& d : axes()) l.dims.push_back(d.size);
  // The strides come from the dense layout of the equivalent buffer shape, not from the strides
  // stored in this shape. Dims and strides pair up by position.
  for (const auto& d : quorops::dense_projection_shape(to_buffer_shape()).axes())
    l.strides.push_back(panic_checked::to_u64(d.stride));
  return l;
}

void ProjectionShape::verify_with(uint64_t num_slices) const {
  for (const Projection* p : {&partitioning_shape, &in_slice_shape, &tail_shape})
    if (p->base() != 0) throw ShapeError("base must be 0");
  uint64_t prod = 1;
  // Each partitioning axis takes a power-of-two number of slices, so sizes 3 and 2 fill 4 * 2 = 8
  // slices although their plain product is 6.
  for (const auto& d : partitioning_shape.axes()) prod = panic_checked::mul<uint64_t>(prod, panic_checked::next_power_of_two(d.size));
  if (prod != num_slices) throw ShapeError("invalid partitioning shape volume");
}

ProjectionShape ProjectionShape::from_strided_shape_with(const Projection& view, uint64_t alignment, uint64_t t,
                                                         uint64_t num_slices) {
  if (view.base() != 0) throw ShapeError("base must be 0");
  const auto& d = view.axes();
  size_t p = 0;
  uint64_t c = 1;
  for (size_t k = 0;; ++k) {
    // Tested before the bounds check, so a prefix that uses up all axes is still found. The first
    // match ends the search; with num_slices 1 the partitioning part is empty.
    if (c == num_slices) {
      p = k;
      break;
    }
    if (k >= d.size()) throw ShapeError("cannot find partitioning axis: " + view.to_string());
    // The product so far is rounded up before the next size multiplies it. Sizes 3 and 2 give 3
    // and then 2 * 4 = 8, so for 8 slices both axes are partitioning.
    c = panic_checked::mul<uint64_t>(d[k].size, panic_checked::next_power_of_two(c));
  }
  // The tail takes the last t axes, and this keeps it from reaching into the partitioning prefix,
  // where the in-slice range would run backwards.
  if (d.size() - p < t) panic("assertion failed: not enough axes for the tail");
  ProjectionShape out;
  out.partitioning_shape = Projection(std::vector<AxisDesc>(d.begin(), d.begin() + p));
  out.in_slice_shape = Projection(std::vector<AxisDesc>(d.begin() + p, d.end() - t));
  out.tail_shape = Projection(std::vector<AxisDesc>(d.end() - t, d.end()));
  out.tail_shape_alignment = alignment;
  try {
    // The prefix search does not round its last size, so it can accept what this check refuses:
    // sizes 3 and 3 reach 3 * 4 = 12, but verify_with computes 4 * 4 = 16. The error is rethrown
    // with the full shape text.
    out.verify_with(num_slices);
  } catch (const ShapeError& e) {
    throw ShapeError(out.to_string(), e);
  }
  return out;
}

void ProjectionShape::window(size_t pos, uint64_t n) {
  auto [part, i] = locate(*this, pos);
  if (!part) panic("axis index out of range: " + std::to_string(pos));
  AxisDesc& d = part->axes_mut()[i];
  // The suffix calls below return optionals that are dereferenced at once, so other tag kinds have
  // to stop here.
  if (!d.tag.is_label_stride()) panic("window needs a LabelStride tag, got " + d.tag.to_string());
  AxisTag f = *d.tag.with_f_suffix(), w = *d.tag.with_w_suffix();
  // Must run before the insert, which may reallocate the vector and leave d dangling. The new axis
  // goes right after d in the same part, so later positions shift by one.
  AxisDesc inner = d.window(n, std::move(f), std::move(w));
  part->axes_mut().insert(part->axes_mut().begin() + static_cast<ptrdiff_t>(i + 1), std::move(inner));
}

void ProjectionShape::split_ceil_axis(size_t pos, uint64_t n) {
  auto [part, i] = locate(*this, pos);
  if (!part) panic("axis index out of range: " + std::to_string(pos));
  // Unlike window, the returned axis goes in front of the one it was split from. It is held by
  // value, so the insert may reallocate freely.
  AxisDesc outer = part->axes_mut()[i].split_ceil(n);
  part->axes_mut().insert(part->axes_mut().begin() + static_cast<ptrdiff_t>(i), std::move(outer));
}

std::vector<AxisDesc> ProjectionShape::sorted_axes() const {
  auto v = axes();
  std::stable_sort(v.begin(), v.end(), [](const AxisDesc& a, const AxisDesc& b) {
    if (auto c = a.tag <=> b.tag; c != 0) return c < 0;
    if (a.stride != b.stride) return a.stride < b.stride;
    return a.size < b.size;
  });
  std::vector<AxisDesc> merged;
  for (const auto& d : v) {
    // Equal tags are adjacent after the sort, so comparing with the last entry is enough. The
    // merged axis keeps the smallest stride: stride 1 size 4 and stride 4 size 3 with one tag
    // become stride 1 size 12.
    if (!merged.empty() && merged.back().tag == d.tag) merged.back().size = panic_checked::mul<uint64_t>(merged.back().size, d.size);
    else merged.push_back(d);
  }
  auto absval = [](int64_t s) {
    // INT64_MIN has no positive counterpart in int64_t, so negating it would overflow.
    if (s == INT64_MIN) panic("attempt to negate with overflow");
    return s < 0 ? -s : s;
  };
  std::stable_sort(merged.begin(), merged.end(),
                   [&](const AxisDesc& a, const AxisDesc& b) { return absval(a.stride) > absval(b.stride); });
  return merged;
}

ProjectionShape ProjectionShape::from_buffer_shape(const BufferShape& b) {
  for (const auto& e : b.axes())
    if (e.tag.is_none()) throw ShapeError("all axis should be labeled");
  // Volumes of the labels whose strided parts chain densely.
  std::map<std::string, uint64_t> volume_of_base;
  for (const auto& [label, group] : b.axes_by_label()) {
    int64_t e = 1;
    uint64_t vol = 1;
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
      // Walking from the innermost axis, each tag stride must equal the product of the sizes
      // inside it. Sizes 3 and 4 pass when their tag strides are 4 and 1.
      if (it->tag.stride_or_one() != e) throw ShapeError("not supported shape conversion: " + b.to_string());
      e = panic_checked::mul<int64_t>(e, panic_checked::to_i64(it->size));
      vol = panic_checked::mul<uint64_t>(vol, it->size);
    }
    auto& v = volume_of_base[AxisTagLabel::base(label)];
    // A new map entry starts at 0, which is read as 1 here; further labels with the same base
    // multiply into it.
    v = panic_checked::mul<uint64_t>(v == 0 ? 1 : v, vol);
  }
  // Base strides: labels in ascending byte order of their base.
  std::map<std::string, int64_t> base_stride;
  int64_t r = 1;
  for (const auto& [base, vol] : volume_of_base) {
    base_stride[base] = r;
    // Each base starts where the previous one ends: volumes 12 and 5 give starting strides 1 and
    // 12.
    r = panic_checked::mul<int64_t>(r, panic_checked::to_i64(vol));
  }
  // The dense projection supplies the parts and the axis order; its strides are overwritten below.
  // The pointers collected next stay valid because no axis is inserted or removed afterwards.
  ProjectionShape dense = quorops::dense_projection_shape(b);
  // Within each base, descriptors by ascending tag stride get chained strides.
  std::vector<std::pair<AxisDesc*, size_t>> all;
  size_t order = 0;
  for (Projection* p : {&dense.partitioning_shape, &dense.in_slice_shape, &dense.tail_shape})
    for (auto& d : p->axes_mut()) all.emplace_back(&d, order++);
  std::map<std::string, std::vector<AxisDesc*>> by_base;
  for (auto& [d, i] : all) {
    if (d->tag.is_none()) throw ShapeError("cannot get label");
    by_base[AxisTagLabel::base(d->tag.as_str())].push_back(d);
  }
  for (auto& [base, list] : by_base) {
    std::stable_sort(list.begin(), list.end(),
                     [](const AxisDesc* x, const AxisDesc* y) { return x->tag.stride_or_one() < y->tag.stride_or_one(); });
    // A label whose axes all have size 0 or 1 has no group; it starts from stride 1.
    int64_t s = base_stride.count(base) ? base_stride[base] : 1;
    for (AxisDesc* d : list) {
      // Each stride is the base's start times the sizes already passed: start 5 with sizes 4 and 3
      // gives strides 5 and 20.
      d->stride = s;
      s = panic_checked::mul<int64_t>(s, panic_checked::to_i64(d->size));
    }
  }
  return dense;
}

std::string ProjectionShape::to_string() const {
  return partitioning_shape.debug() + "\n" + in_slice_shape.debug() + "\n" + tail_shape.debug() +
         "\ntail_shape_alignment: " + std::to_string(tail_shape_alignment);
}

}  // namespace npu_ir_common
