// The tensor-data operations every lowering is built from: slice, reshape, axis repetition,
// fitting to sizes and diagonal expansion. One body per storage width serves every element type.
#include <algorithm>
#include <string>

#include "npu_utils/align.h"

#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_rebuild.h"
#include "npu_utils/ndarray.h"
#include "tensor_lowering_steps.h"
#include "tensor_storage.h"

namespace npu_ir_common {

namespace {
using ck = npu_utils::fail_checked;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::SliceRange;
using namespace tensor_detail;

std::string num(uint64_t v) { return std::to_string(v); }

// The array range of one request against a dimension of extent `extent`. Requests that would
// select positions outside the dimension are refused here rather than read past the data.
SliceRange slice_range(const SliceSpec& s, uint64_t extent) {
  // Together with the zero-size return below, this guarantees extent >= 1 from there on, so extent
  // - 1 cannot wrap around.
  if (s.size > extent) throw npu::Error("sliced size must be smaller or equal to original size");
  if (s.size == 0) return SliceRange{0, 0, 1};
  if (s.step == 0) throw npu::Error("slice step should not be zero");
  // A start at or past the last position is taken as the last one.
  const int64_t start = ck::to_i64(std::min(s.start, extent - 1));
  // The positions run evenly from start to last, so checking last is enough once start is clamped.
  // With extent 8, a start of 10 becomes 7: size 1 selects position 7, while size 2 with step 1
  // gives last = 8 and is refused.
  const int64_t last = ck::add(start, ck::mul(s.step, ck::to_i64(s.size - 1)));
  // The sign is tested first because the cast would turn a negative position into a huge unsigned
  // one.
  if (last < 0 || static_cast<uint64_t>(last) >= extent)
    throw npu::Error("slice range(start: " + num(static_cast<uint64_t>(start)) + ", size: " + num(s.size) + ", step: " +
                     std::to_string(s.step) + ") leaves the dimension of size " + num(extent));
  // A range is given as low bound, exclusive high bound and step, also when walking backwards.
  // Start 6, size 3, step -2 gives last = 2 and the range {2, 7, -2}, which visits 6, 4, 2.
  return s.step > 0 ? SliceRange{start, last + 1, s.step} : SliceRange{last, start + 1, s.step};
}

// The shape with the sizes of the array's dimensions, the data stored in its layout (padding of
// lowered layouts zero), verified; committed by the caller.
template <class W>
void store_sized(Tensor& next, const NdArray<W>& a) {
  // The shape has to be set before the data is stored, because the layout to store into comes from
  // next.
  TensorShape shape = next.shape();
  shape.set_sizes(a.shape());
  next.set_shape(std::move(shape));
  store_storage<W>(next, a.view());
  next.verify();
}
}  // namespace

uint64_t Tensor::fill_bits() const { return zero_fill_bits(element_type_); }

// Turns the specs into one range per dimension plus the resulting shape, then hands both to the
// rebuild. The other slice overloads and slice_by end up here.
void Tensor::slice(std::span<const SliceSpec> specs) {
  const std::vector<uint64_t> extents = shape_.stored_sizes();
  std::vector<SliceRange> ranges(extents.size());
  // Every dimension starts with its full range, so axes without a spec pass through whole.
  for (size_t d = 0; d < extents.size(); ++d) ranges[d] = SliceRange{0, ck::to_i64(extents[d]), 1};
  TensorShape new_shape = shape_;
  for (const SliceSpec& s : specs) {
    if (s.axis >= extents.size())
      throw npu::Error("slice axis position(" + num(s.axis) + ") is out of range for " + num(extents.size()) +
                       " dimensions");
    // Each spec is measured against the original extent, and range and size are overwritten
    // together. Two specs for one axis therefore do not combine: sizes 4 and then 2 give 2, taken
    // from the original positions.
    ranges[s.axis] = slice_range(s, extents[s.axis]);
    new_shape.index_mut(AxisIndex(s.axis)) = s.size;
  }
  rebuild_stepped_slice(*this, std::move(new_shape), ranges);
}

void Tensor::slice(std::initializer_list<SliceSpec> specs) {
  slice(std::span<const SliceSpec>(specs.begin(), specs.size()));
}

// An absent spec still goes through the main overload, with no specs and therefore full ranges.
void Tensor::slice(std::optional<SliceSpec> spec) {
  if (spec)
    slice(std::span<const SliceSpec>(&*spec, 1));
  else
    slice(std::span<const SliceSpec>());
}

// Entry p addresses dimension p. The shorter of starts and sizes sets how many dimensions are cut,
// and missing steps count as 1: starts {2, 0}, sizes {3, 4} and steps {-1} cut dimension 0
// backwards and dimension 1 forwards.
void Tensor::slice_by(std::span<const uint64_t> starts, std::span<const uint64_t> sizes,
                      std::span<const int64_t> steps) {
  std::vector<SliceSpec> specs;
  for (size_t p = 0; p < std::min(starts.size(), sizes.size()); ++p) {
    // The axis is stored in a uint8_t, so position 256 would otherwise wrap to 0 and cut the wrong
    // dimension.
    if (p > UINT8_MAX) throw npu::Error("slice position(" + num(p) + ") is out of range for 256 dimensions");
    specs.push_back(SliceSpec{starts[p], sizes[p], static_cast<uint8_t>(p), p < steps.size() ? steps[p] : 1});
  }
  slice(specs);
}

// Cuts the positions in [first, last) to the leading part given by the size at the same position
// in sizes. With first >= last there are no cuts.
void Tensor::slice(uint64_t first, uint64_t last, const AxisSizeMap& sizes) {
  std::vector<SliceSpec> specs;
  for (uint64_t p = first; p < last; ++p) {
    if (p >= sizes.len() || p > UINT8_MAX)
      throw npu::Error("slice position(" + num(p) + ") is out of range for " + sizes.to_string());
    specs.push_back(SliceSpec{0, sizes.size_at(AxisIndex(static_cast<uint8_t>(p))), static_cast<uint8_t>(p), 1});
  }
  slice(specs);
}

// Relabels the same elements, so it requires equal buffer volumes. Callers that change the element
// count fit the tensor first, as split_by_rule does.
void Tensor::reshape(TensorShape new_shape) {
  if (new_shape.buffer_volume() != shape_.buffer_volume())
    throw npu::Error("invalid new shape(" + new_shape.to_string() + ") for " + shape_.to_string());
  shape_.reshape(std::move(new_shape));
}

// Lays whole copies of the tensor one after another along the axis: {a, b} with count 2 becomes
// {a, b, a, b}, not {a, a, b, b}.
void Tensor::repeat_axis(AxisIndex axis, uint64_t count) {
  dispatch_storage(element_type_.kind(), [&](auto w) {
    using W = decltype(w);
    if (axis.value >= shape_.ndim())
      throw npu::Error("repeat axis position(" + num(axis.value) + ") is out of range for " + num(shape_.ndim()) +
                       " dimensions");
    if (count == 0) throw npu::Error("repeat count should be at least 1");
    const NdArray<W> a = read_storage<W>(*this);
    const uint64_t n = a.shape()[axis.value];
    NdShape extents = a.shape();
    extents[axis.value] = ck::mul(n, count);
    NdArray<W> out(extents, W{});
    for (uint64_t k = 0; k < count; ++k) {
      // k * n needs no checked multiply: k < count, and n * count has already passed ck::mul
      // above.
      const int64_t lo = ck::to_i64(k * n);
      out.view().slice_axis(axis.value, SliceRange{lo, lo + ck::to_i64(n), 1}).assign(a.view());
    }
    Tensor next = *this;
    store_sized<W>(next, out);
    *this = std::move(next);
  });
}

// Cuts the dimensions that are too long, then pads the short ones at the end. Sizes {5, 3} fitted
// to {4, 6} become {4, 3} and then {4, 6}.
void Tensor::fit_to_sizes(std::span<const uint64_t> sizes) {
  const uint64_t n = shape_.ndim();
  if (sizes.size() != n) throw npu::Error("number of dimensions should be " + num(n) + ".");
  // The targets serve as alignments further down, where zero is not allowed.
  for (uint64_t t : sizes)
    if (t == 0) throw npu::Error("fit target sizes should be at least 1");
  const std::vector<uint64_t> extents = shape_.stored_sizes();
  std::vector<SliceSpec> cuts;
  for (size_t i = 0; i < n; ++i)
    if (extents[i] > sizes[i]) cuts.push_back(SliceSpec{0, sizes[i], static_cast<uint8_t>(i), 1});
  slice(cuts);
  // The cut stays when the padding fails (an axis of size 0 cannot be padded up).
  std::vector<std::pair<AxisIndex, uint64_t>> align(n);
  // After the cut each size is at most its target, so aligning a non-empty dimension to its target
  // lands exactly on it: 3 aligned to 6 is 6. The cut has to come first, since 7 aligned to 6
  // would grow to 12.
  for (size_t i = 0; i < n; ++i) align[i] = {AxisIndex(static_cast<uint8_t>(i)), sizes[i]};
  pad_to_align(align, false);
}

namespace {
// The new shape and per-axis pairs of a pad: sizes read from the shape before the call, a later
// entry for an axis replacing an earlier one.
std::pair<TensorShape, std::vector<std::pair<int64_t, int64_t>>> pad_plan(const TensorShape& shape,
                                                                          std::span<const AxisPadding> entries) {
  TensorShape next = shape;
  const uint64_t n = shape.ndim();
  std::vector<std::pair<int64_t, int64_t>> pairs(n);
  for (const AxisPadding& e : entries) {
    if (e.axis.value >= n)
      throw npu::Error("pad axis position(" + num(e.axis.value) + ") is out of range for " + num(n) + " dimensions");
    // Reading from shape rather than next keeps repeated entries from adding up. For a size of 5,
    // the entries (1, 0) and then (0, 2) give 7 and the pair (0, 2), not 8.
    next.index_mut(e.axis) = ck::add(ck::add(shape.index(e.axis), e.before), e.after);
    pairs[e.axis.value] = {ck::to_i64(e.before), ck::to_i64(e.after)};
  }
  return {std::move(next), std::move(pairs)};
}
}  // namespace

// The plan is made before any data is read, so a bad axis or an overflowing size fails with the
// tensor unchanged. The other pad functions reduce their arguments to this entry list.
void Tensor::pad(std::span<const AxisPadding> entries, bool fill_lowest) {
  auto [new_shape, pairs] = pad_plan(shape_, entries);
  dispatch_storage(element_type_.kind(), [&](auto w) {
    using W = decltype(w);
    const W fill = static_cast<W>(pad_fill_bits(element_type_, fill_lowest));
    const NdArray<W> a = read_storage<W>(*this);
    commit_array<W>(*this, std::move(new_shape), npu_utils::pad_array(a.view(), pairs, fill));
  });
}

void Tensor::pad(std::initializer_list<AxisPadding> entries, bool fill_lowest) {
  pad(std::span<const AxisPadding>(entries.begin(), entries.size()), fill_lowest);
}

// Pair k pads dimension k, and dimensions beyond the last pair keep their size.
void Tensor::pad_pairs(std::span<const std::pair<uint64_t, uint64_t>> pairs, bool fill_lowest) {
  std::vector<AxisPadding> entries;
  for (size_t k = 0; k < pairs.size(); ++k)
    entries.push_back(AxisPadding{AxisIndex::try_from(k), pairs[k].first, pairs[k].second});
  pad(entries, fill_lowest);
}

// Pads at the end by the difference between the two lists. The current sizes are the caller's and
// are not compared with the shape, so the result has the target sizes only if current matches the
// tensor.
void Tensor::pad_to_sizes(std::span<const uint64_t> current, std::span<const uint64_t> target) {
  if (current.size() != target.size())
    throw npu::Error("pad to sizes of " + num(current.size()) + " dimensions given " + num(target.size()) + " targets");
  std::vector<AxisPadding> entries;
  for (size_t k = 0; k < current.size(); ++k) {
    // Refusing a smaller target keeps the unsigned subtraction below from wrapping into a huge
    // padding.
    if (target[k] < current[k])
      throw npu::Error("pad target size(" + num(target[k]) + ") is below the size(" + num(current[k]) + ")");
    entries.push_back(AxisPadding{AxisIndex::try_from(k), 0, target[k] - current[k]});
  }
  pad(entries, false);
}

// Rounds the named axes up to a multiple of their alignment, adding elements at the end: size 10
// with alignment 8 gets 6 more and becomes 16.
void Tensor::pad_to_align(std::span<const std::pair<AxisIndex, uint64_t>> alignments, bool fill_lowest) {
  std::vector<AxisPadding> entries;
  for (const auto& [axis, alignment] : alignments) {
    if (axis.value >= shape_.ndim())
      throw npu::Error("pad axis position(" + num(axis.value) + ") is out of range for " + num(shape_.ndim()) +
                       " dimensions");
    if (alignment == 0) throw npu::Error("alignment should be at least 1");
    entries.push_back(AxisPadding{axis, 0, npu_utils::padding_to_align(shape_.index(axis), alignment)});
  }
  pad(entries, fill_lowest);
}

// Reverses the listed axes by chaining views over one array, with the elements copied out at the
// end. An axis listed twice is reversed twice and ends up in its original order.
void Tensor::flip_axes(std::vector<AxisIndex> axes) {
  dispatch_storage(element_type_.kind(), [&](auto w) {
    using W = decltype(w);
    const NdArray<W> a = read_storage<W>(*this);
    npu_utils::NdView<const W> v = a.view();
    for (AxisIndex axis : axes) {
      if (axis.value >= v.ndim())
        throw npu::Error("flip axis position(" + num(axis.value) + ") is out of range for " + num(v.ndim()) +
                         " dimensions");
      // v points into the data of a, so a has to stay alive until to_owned() below has copied the
      // result.
      v = v.slice_axis(axis.value, SliceRange{0, std::nullopt, -1});
    }
    commit_array<W>(*this, shape_, v.to_owned());
  });
}

// Scales both axes by factor while the other dimensions keep their stored sizes: sizes 3 and 4
// with factor 2 become 6 and 8. The old sizes go along as the divisors of the rebuild.
void Tensor::expand_diagonal(AxisIndex a, AxisIndex b, uint64_t factor) {
  if (a.value >= shape_.ndim() || b.value >= shape_.ndim())
    throw npu::Error("diagonal positions(" + num(a.value) + ", " + num(b.value) + ") are out of range for " +
                     num(shape_.ndim()) + " dimensions");
  const uint64_t size_a = shape_.index(a), size_b = shape_.index(b);
  NdShape extents = shape_.stored_sizes();
  extents[a.value] = ck::mul(size_a, factor);
  extents[b.value] = ck::mul(factor, size_b);
  const std::vector<int32_t> zps = element_type_.zero_points();
  for (int32_t z : zps)
    if (z != zps.front()) throw npu::Error("all the zero-points should be the same");
  // An empty dimension gives an empty result; the divisors only matter for reached elements.
  rebuild_expand_diagonal(*this, extents, a.value, b.value, std::max<uint64_t>(size_a, 1),
                          std::max<uint64_t>(size_b, 1));
}

}  // namespace npu_ir_common

namespace npu_ir_common::lowering {

// Splits axes into several and fits the data to the products first, so that the reshape finds
// equal volumes. With Height split into HeightOuter 2 and Height 4, a height of 7 is padded to 8
// and then read as 2 x 4.
void split_by_rule(Tensor& t, const SplitRule& rule) {
  std::vector<uint64_t> extents;
  AxisSizeMap map;
  size_t pairs = 0;
  for (const auto& [a, s] : t.shape().axis_size_map()) {
    const AxisSizes* parts = nullptr;
    // The search does not stop at a match, so the last entry for an axis wins.
    for (const auto& [b, p] : rule)
      if (b == a) parts = &p;
    const AxisSizes keep{{a, s}};
    // Starting at 1 means that an axis with an empty part list is fitted to size 1 and then
    // disappears from the map.
    uint64_t e = 1;
    for (const auto& [b, size] : parts ? *parts : keep) {
      e = ck::mul(e, size);
      map.insert(b, size);
      ++pairs;
    }
    extents.push_back(e);
  }
  // Every insertion was counted, so a map shorter than the count means that two parts shared an
  // axis name. Checking here, before the fit, leaves t unchanged.
  if (map.len() != pairs) throw npu::Error("splitting " + t.shape().to_string() + " names an axis twice");
  // The fit stays applied when the reshape then fails.
  t.fit_to_sizes(extents);
  t.reshape(TensorShape(LabeledShape(std::move(map))));
}

// Works on the shape alone and returns a labeled one. The parts take the place of a in the order,
// and their product is not compared with the old size, so fitting the data is up to the caller. If
// a is absent, the axes and sizes stay as they are.
TensorShape with_axis_replaced(const TensorShape& s, Axis a, const AxisSizes& parts) {
  AxisSizeMap map;
  size_t pairs = 0;
  for (const auto& [b, size] : s.axis_size_map()) {
    const AxisSizes keep{{b, size}};
    for (const auto& [c, n] : b == a ? parts : keep) {
      map.insert(c, n);
      ++pairs;
    }
  }
  if (map.len() != pairs) throw npu::Error("replacing an axis of " + s.to_string() + " names an axis twice");
  return TensorShape(LabeledShape(std::move(map)));
}

}  // namespace npu_ir_common::lowering
