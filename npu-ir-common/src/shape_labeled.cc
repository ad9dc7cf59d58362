// Labeled, unlabeled and dynamic shapes, and the original-shape form.
#include <algorithm>
#include <functional>

#include "npu_ir_common/axis_orders.h"
#include "npu_ir_common/shape.h"
#include "shape_math.h"

namespace npu_ir_common {

using npu::panic;

namespace {
// Output size of a convolution on a padded input.
uint64_t conv_out(uint64_t input, uint64_t kernel, uint64_t stride, uint64_t dilation) {
  // Kernel and stride are checked before any arithmetic: a kernel of 0 would wrap kernel - 1 to a
  // huge unsigned number, and a stride of 0 would divide by zero in the last step.
  if (kernel < 1) panic("kernel(" + std::to_string(kernel) + ") > 0");
  if (stride < 1) panic("assertion failed: stride >= 1");
  // The span the kernel covers once dilation spreads its elements apart: kernel 3 with dilation 2
  // covers 2 * 2 + 1 = 5 input positions.
  uint64_t k = panic_checked::add<uint64_t>(panic_checked::mul<uint64_t>(kernel - 1, dilation), 1);
  // The subtraction below is unsigned, so an input shorter than the dilated kernel has to stop
  // here rather than wrap.
  if (input < k) panic("input(" + std::to_string(input) + ") >= kernel(" + std::to_string(k) + ")");
  // The division rounds down, so trailing positions that do not fill a whole stride are dropped:
  // input 10, k 5 and stride 2 give 5 / 2 + 1 = 3.
  return (input - k) / stride + 1;
}
// Smallest input of a transposed convolution that gives `output`.
uint64_t conv_in(uint64_t output, uint64_t kernel, uint64_t stride, uint64_t dilation) {
  if (stride < 1) panic("assertion failed: stride >= 1");
  if (kernel < 1) panic("kernel(" + std::to_string(kernel) + ") > 0");
  // An output of 0 has no matching input and would wrap output - 1 below.
  if (output < 1) panic("output should be greater than 0");
  uint64_t k = panic_checked::add<uint64_t>(panic_checked::mul<uint64_t>(kernel - 1, dilation), 1);
  // Inverts conv_out with no remainder left over: output 3, stride 2 and k 5 give 2 * 2 + 5 = 9.
  // An input of 10 would also give 3 in conv_out, which is why the result is the smallest one.
  return panic_checked::add<uint64_t>(panic_checked::mul<uint64_t>(output - 1, stride), k);
}
// Indexing a std::span is unchecked, so the per-axis parameter lists are read through this helper.
// A list with too few entries then panics with its length and index instead of reading past the
// end.
template <class T>
const T& at(std::span<const T> v, size_t i) {
  if (i >= v.size()) panic("index out of bounds: the len is " + std::to_string(v.size()) + " but the index is " + std::to_string(i));
  return v[i];
}
}  // namespace

uint64_t UnlabeledShape::index(AxisIndex i) const { return at<uint64_t>(sizes, i.to_index()); }

// Position 0 is copied, position 1 becomes out_channels, and the positions from 2 on are treated
// as spatial. The parameter lists cover the spatial axes alone, so entry j belongs to axis j + 2,
// and surplus entries are ignored.
UnlabeledShape UnlabeledShape::conv_output_shape(std::span<const uint64_t> kernel, uint64_t out_channels,
                                                 std::span<const uint64_t> strides,
                                                 std::span<const GeneralPadding> pads,
                                                 std::span<const uint64_t> dilations) const {
  // Position 1 is written without a further check. With exactly two sizes the loop does not run
  // and only the channel count changes.
  if (sizes.size() < 2) panic("assertion failed: sizes.len() >= 2");
  UnlabeledShape out{sizes};
  out.sizes[1] = out_channels;
  for (size_t i = 2; i < sizes.size(); ++i) {
    size_t j = i - 2;
    const auto& p = at(pads, j);
    // Both paddings are added with overflow checks before conv_out compares the input with the
    // dilated kernel, so a small axis may still pass thanks to its padding.
    uint64_t padded = panic_checked::add<uint64_t>(panic_checked::add<uint64_t>(sizes[i], p.begin), p.end);
    out.sizes[i] = conv_out(padded, at(kernel, j), at(strides, j), at(dilations, j));
  }
  return out;
}

UnlabeledShape UnlabeledShape::conv_transpose_output_shape(std::span<const uint64_t> kernel, uint64_t out_channels,
                                                           std::span<const uint64_t> strides,
                                                           std::span<const GeneralPadding> pads,
                                                           std::span<const uint64_t> dilations) const {
  // The axis layout and the indexing of the parameter lists are the same as in conv_output_shape.
  if (sizes.size() < 2) panic("assertion failed: sizes.len() >= 2");
  UnlabeledShape out{sizes};
  out.sizes[1] = out_channels;
  for (size_t i = 2; i < sizes.size(); ++i) {
    size_t j = i - 2;
    uint64_t full = conv_in(sizes[i], at(kernel, j), at(strides, j), at(dilations, j));
    const auto& p = at(pads, j);
    // Here padding shrinks the result. Size 3 with kernel 3, stride 2, dilation 1 and padding 1 on
    // both ends gives 2 * 2 + 3 = 7, then 7 - 1 - 1 = 5. The checked subtraction catches padding
    // larger than the full size.
    out.sizes[i] = panic_checked::sub<uint64_t>(panic_checked::sub<uint64_t>(full, p.begin), p.end);
  }
  return out;
}

std::string UnlabeledShape::to_string() const { return detail::list_text(sizes); }

LabeledShape LabeledShape::from_axis_sizes(std::span<const AxisSizeMap::Entry> pairs) {
  return LabeledShape(AxisSizeMap(pairs));
}

LabeledShape::LabeledShape(AxisSizeMap m) : axis_size_map(std::move(m)) {}

LabeledShape LabeledShape::from_single_dim(uint64_t d) {
  uint64_t v[] = {d};
  return from_dims(v);
}

// Callable on an rvalue only, so it chains onto a builder call and moves the shape out instead of
// copying it.
LabeledShape LabeledShape::with_filter_hw_broadcasted(bool flag) && {
  filter_hw_broadcasted = flag;
  return std::move(*this);
}

LabeledShape LabeledShape::from_dims(std::span<const uint64_t> dims) {
  // Axes are handed out by position from all_axes(), so fewer than four sizes label just the
  // leading axes. An empty list gives an empty map.
  if (dims.size() > 4) panic("the length of `dims` should be at most 4.");
  AxisSizeMap m;
  for (size_t i = 0; i < dims.size(); ++i) m.insert(all_axes()[i], dims[i]);
  return LabeledShape(std::move(m));
}

LabeledShape LabeledShape::from_order(const AxisSet& order, std::span<const uint64_t> sizes) {
  return LabeledShape(AxisSizeMap::from_axes_sizes(order, sizes));
}

// In this group of builders the argument order, the local array and the AXES constant must agree,
// because from_order pairs sizes with axes by position. Swapping two entries would silently label
// the sizes wrongly.
LabeledShape LabeledShape::from_four_sizes(uint64_t n, uint64_t h, uint64_t w, uint64_t c) {
  uint64_t v[] = {n, h, w, c};
  return from_order(AXES_NHWC(), v);
}
LabeledShape LabeledShape::from_four_sizes_nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  uint64_t v[] = {n, c, h, w};
  return from_order(AXES_NCHW(), v);
}
LabeledShape LabeledShape::from_four_sizes_nhcw(uint64_t n, uint64_t h, uint64_t c, uint64_t w) {
  uint64_t v[] = {n, h, c, w};
  return from_order(AXES_NHCW(), v);
}
LabeledShape LabeledShape::from_four_sizes_chwn(uint64_t c, uint64_t h, uint64_t w, uint64_t n) {
  uint64_t v[] = {c, h, w, n};
  return from_order(AXES_CHWN(), v);
}
LabeledShape LabeledShape::from_five_sizes_nhgcw(uint64_t n, uint64_t h, uint64_t g, uint64_t c, uint64_t w) {
  uint64_t v[] = {n, h, g, c, w};
  return from_order(AXES_NHGCW(), v);
}
LabeledShape LabeledShape::try_from_size_slice(std::span<const uint64_t> sizes) {
  // A wrong count throws ShapeError here, which a caller can catch, while from_dims panics on too
  // many sizes.
  if (sizes.size() != 4) throw ShapeError("sizes should be 4.");
  return from_order(AXES_NHWC(), sizes);
}
LabeledShape LabeledShape::try_from_four_sizes(std::vector<uint64_t> sizes) { return try_from_size_slice(sizes); }
LabeledShape LabeledShape::try_from_four_sizes_nchw(std::vector<uint64_t> sizes) {
  if (sizes.size() != 4) throw ShapeError("sizes should be 4.");
  return from_order(AXES_NCHW(), sizes);
}

// These predicates compare the axes alone; the sizes play no part.
bool LabeledShape::is_nchw() const { return axis_size_map.axes() == AXES_NCHW(); }
bool LabeledShape::is_nhcw() const { return axis_size_map.axes() == AXES_NHCW(); }
bool LabeledShape::is_ngchw() const { return axis_size_map.axes() == AXES_NGCHW(); }
bool LabeledShape::is_nhwgc() const { return axis_size_map.axes() == AXES_NHWGC(); }
bool LabeledShape::is_nhgcw() const { return axis_size_map.axes() == AXES_NHGCW(); }

LabeledShape LabeledShape::into_implicit_groups_shape() const {
  LabeledShape out = *this;
  // A shape without a Group axis counts as one group, so its channel size stays as it is. With 4
  // groups of 8 channels the channel size becomes 32.
  uint64_t g = axis_size_map.try_size(Axis::Group).value_or(1);
  uint64_t& c = out.axis_size_map.get_mut(Axis::Channel);
  // The product is written through the reference before Group is removed, since changing the map's
  // entries could leave that reference dangling.
  c = panic_checked::mul<uint64_t>(g, c);
  out.axis_size_map.remove(Axis::Group);
  // The order tests look at this shape, which still has its Group axis, and not at out, which has
  // lost it. A grouped shape in some other order throws, while a shape with no Group is returned
  // unchanged.
  if (is_nhgcw()) out.axis_size_map = out.axis_size_map.transpose(AXES_NHCW());
  else if (is_nhwgc()) out.axis_size_map = out.axis_size_map.transpose(AXES_NHWC());
  else if (is_ngchw()) out.axis_size_map = out.axis_size_map.transpose(AXES_NCHW());
  else if (axis_size_map.contains(Axis::Group))
    throw ShapeError(to_string() + " is not supported into_implicit_groups_shape");
  return out;
}

namespace {
// Shared by both convolution directions: f maps one spatial size to its new size, and its flag is
// true for height and false for width. Sizes are read from in, so writes to out cannot affect the
// second call.
LabeledShape conv_common(const LabeledShape& in, uint64_t out_channels, const std::function<uint64_t(uint64_t, bool)>& f) {
  LabeledShape out = in;
  uint64_t h = in.axis_size_map.get(Axis::Height);
  out.axis_size_map.size_of_mut(Axis::Height) = f(h, true);
  uint64_t w = in.axis_size_map.get(Axis::Width);
  out.axis_size_map.size_of_mut(Axis::Width) = f(w, false);
  // The group axis goes away because out_channels stands for the whole channel count of the
  // result.
  out.axis_size_map.remove(Axis::Group);
  out.axis_size_map.size_of_mut(Axis::Channel) = out_channels;
  return out;
}
}  // namespace

LabeledShape LabeledShape::conv_output_shape(uint64_t kh, uint64_t kw, uint64_t out_channels, uint64_t sh, uint64_t sw,
                                             const Padding& pad, uint64_t dh, uint64_t dw) const {
  // The flag selects a matching set of kernel, stride, dilation and padding; height uses top and
  // bottom, width uses left and right. Height 224 with padding 3 + 3, kernel 7, stride 2 and
  // dilation 1 gives (230 - 7) / 2 + 1 = 112.
  return conv_common(*this, out_channels, [&](uint64_t x, bool is_h) {
    return is_h ? conv_out(panic_checked::add<uint64_t>(panic_checked::add<uint64_t>(x, pad.top), pad.bottom), kh, sh, dh)
                : conv_out(panic_checked::add<uint64_t>(panic_checked::add<uint64_t>(x, pad.left), pad.right), kw, sw, dw);
  });
}

LabeledShape LabeledShape::conv_transpose_output_shape(uint64_t kh, uint64_t kw, uint64_t out_channels, uint64_t sh,
                                                       uint64_t sw, const Padding& pad, uint64_t dh,
                                                       uint64_t dw) const {
  // The steps run in the reverse order of conv_output_shape: conv_in first gives the unpadded
  // size, then the padding of that direction is cut off with checked subtraction.
  return conv_common(*this, out_channels, [&](uint64_t x, bool is_h) {
    return is_h ? panic_checked::sub<uint64_t>(panic_checked::sub<uint64_t>(conv_in(x, kh, sh, dh), pad.top), pad.bottom)
                : panic_checked::sub<uint64_t>(panic_checked::sub<uint64_t>(conv_in(x, kw, sw, dw), pad.left), pad.right);
  });
}

LabeledShape LabeledShape::intersect(const LabeledShape& other) const {
  // The entries are copied, so sorting them leaves both shapes untouched. Sorting by axis lets
  // shapes with different axis orders match, and the result takes the sorted order. {H 4, W 6}
  // with {W 3, H 8} gives H 4 and W 3.
  auto a = axis_size_map.entries(), b = other.axis_size_map.entries();
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // Equal lengths are needed before the loop, which indexes b by the length of a.
  if (a.size() != b.size()) throw ShapeError("invalid axis match");
  AxisSizeMap m;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) throw ShapeError("invalid axis match");
    m.insert(a[i].first, std::min(a[i].second, b[i].second));
  }
  // The result is built from the map alone, so the broadcast flags of the two inputs are not
  // carried over.
  return LabeledShape(std::move(m));
}

uint64_t DynamicShape::ndim() const {
  if (const auto* u = std::get_if<Undetermined>(&inner)) return u->ndim;
  return std::get<Determined>(inner).sizes.size();
}

const std::vector<uint64_t>& DynamicShape::sizes() const {
  // Callers have to test is_determined() first. The returned reference points into this shape and
  // lives no longer than it does.
  if (!is_determined()) panic("Undetermined DynamicShape does not have sizes.");
  return std::get<Determined>(inner).sizes;
}

std::string DynamicShape::to_string() const {
  if (const auto* u = std::get_if<Undetermined>(&inner)) {
    std::string s = "[";
    // The rank is known even when the sizes are not: ndim 3 prints "[?, ?, ?] (dynamic)" and ndim
    // 0 prints "[] (dynamic)".
    for (uint64_t i = 0; i < u->ndim; ++i) s += i ? ", ?" : "?";
    return s + "] (dynamic)";
  }
  return detail::list_text(std::get<Determined>(inner).sizes) + " (dynamic)";
}

// Covers the half-open range [from, to), so from >= to gives an empty list. The lookup through
// at() is bounds-checked, and each tag gets stride 1.
std::vector<AxisTagSize> axis_named_descriptors(const AxisSizeMap& map, size_t from, size_t to) {
  std::vector<AxisTagSize> out;
  for (size_t i = from; i < to; ++i) {
    const auto& [a, s] = map.entries().at(i);
    out.emplace_back(AxisTag::label_stride(std::string(a.short_name()), 1), s);
  }
  return out;
}

// Numbering starts at p, so a slice of a larger shape can keep its original positions: p = 2 with
// two sizes labels them as positions 2 and 3.
std::vector<AxisTagSize> position_labelled_descriptors(std::span<const uint64_t> sizes, uint64_t p) {
  std::vector<AxisTagSize> out;
  for (size_t k = 0; k < sizes.size(); ++k)
    out.emplace_back(AxisTag::label_stride(AxisTag::position_label(panic_checked::add<uint64_t>(p, k)), 1), sizes[k]);
  return out;
}

std::string OriginalShape::to_string() const { return TaggedShape(inner).to_string(); }

OriginalShape OriginalShape::from_tensor_shape(const TensorShape& shape) {
  OriginalShape out;
  if (shape.is_labeled()) {
    // Labeled axes become plain label tags, while the positional branch below produces
    // label-stride tags with stride 1.
    for (const auto& [a, s] : shape.as_labeled().axis_size_map) out.inner.emplace_back(AxisTag::from_label(a.short_name()), s);
  } else if (shape.is_unlabeled()) {
    out.inner = position_labelled_descriptors(shape.as_unlabeled().sizes, 0);
  } else if (shape.is_tagged()) {
    out.inner = shape.as_tagged().inner;
  } else {
    panic("cannot convert into OriginalShape from " + shape.to_string());
  }
  return out;
}

}  // namespace npu_ir_common
