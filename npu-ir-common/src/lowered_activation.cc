// The lowered activation shape: partition checks, aligned queries, buffer layout and lowering.
#include "npu_ir_common/axis_orders.h"
#include "npu_ir_common/shape.h"
#include "shape_math.h"

namespace npu_ir_common {

using npu::panic;

// Builds and queries the shape of an activation split over slices. The first partition_ndim axes
// of the ordered axis map are the partitions and the rest lie within a slice; the last axis has an
// alignment that the aligned_ queries apply. create_with assembles the shape first and validates
// it afterwards, so errors can print it. lowering_operations pads, splits and reorders a working
// projection while recording those steps, leading from a labeled shape to this one, and
// to_labeled_shape goes back by multiplying outer and inner parts.
LoweredActivationShape LoweredActivationShape::create_with(AxisSizeMap map, uint64_t partition_ndim,
                                                           uint64_t mac_width, uint64_t num_slices) {
  if (partition_ndim < 3) throw ShapeError("lowered activation shape should have three or more partitions");
  LoweredActivationShape s{std::move(map), partition_ndim, mac_width};
  try {
    s.check_partitions_with(num_slices);
  } catch (const ShapeError& e) {
    throw ShapeError(s.to_string(), e);
  }
  return s;
}

// Batch, HeightOuter and ChannelOuter must be present and powers of 2, and their product with the
// group count must equal num_slices: 1 x 2 x 1 x 4 fits 8 slices. The group count has no
// power-of-2 check of its own.
void LoweredActivationShape::check_partitions_with(uint64_t num_slices) const {
  auto need = [&](Axis a) {
    auto v = axis_size_map.try_size(a);
    if (!v) throw ShapeError(std::string(a.short_name()) + " axis is not found");
    return *v;
  };
  uint64_t b = need(Axis::Batch), ho = need(Axis::HeightOuter), co = need(Axis::ChannelOuter);
  uint64_t g = group_partitions();
  auto pow2 = [&](uint64_t v, const char* what) {
    // Zero has no bit set, so it is rejected here too.
    if (!std::has_single_bit(v))
      throw ShapeError(std::string("The expected ") + what + " axis should be a power of 2, but " + std::to_string(v) +
                       ", " + to_string());
  };
  pow2(b, "batch");
  pow2(ho, "outer_partitions");
  pow2(co, "inner_partitions");
  uint64_t p = panic_checked::mul<uint64_t>(panic_checked::mul<uint64_t>(panic_checked::mul<uint64_t>(b, ho), g), co);
  if (p != num_slices)
    throw ShapeError("partitions size(" + std::to_string(b) + "x" + std::to_string(ho) + "x" + std::to_string(g) + "x" +
                     std::to_string(co) + ") of lowered activation(" + to_string() + ") should be same as " +
                     std::to_string(num_slices));
}

// Padding applies to the last axis alone: with alignment 32, a last axis of 30 reports 32, while
// 30 anywhere else stays 30. nullopt means the axis is absent.
std::optional<uint64_t> LoweredActivationShape::aligned_size_of(Axis a) const {
  auto v = axis_size_map.try_size(a);
  if (!v) return std::nullopt;
  if (is_last_axis(a)) return npu_utils::align_up(*v, last_dim_alignment);
  return v;
}

std::vector<uint64_t> LoweredActivationShape::aligned_sizes() const {
  std::vector<uint64_t> v = axis_size_map.sizes();
  if (!v.empty()) v.back() = npu_utils::align_up(v.back(), last_dim_alignment);
  return v;
}

std::vector<uint64_t> LoweredActivationShape::aligned_slice_sizes() const {
  auto v = aligned_sizes();
  // Clamped so that a map with fewer axes than partition_ndim yields an empty list instead of an
  // iterator past the end.
  size_t from = std::min<uint64_t>(partition_ndim, v.size());
  return std::vector<uint64_t>(v.begin() + static_cast<ptrdiff_t>(from), v.end());
}

uint64_t LoweredActivationShape::aligned_product(size_t from, size_t to, uint64_t start) const {
  for (size_t i = from; i < to; ++i) {
    Axis a = axis_size_map.axis_at(AxisIndex::from_index(i));
    start = panic_checked::mul<uint64_t>(start, *aligned_size_of(a));
  }
  return start;
}

uint64_t LoweredActivationShape::aligned_slice_volume() const { return panic_checked::product(aligned_slice_sizes()); }

// Distance in elements between neighbours along the first in-slice axis. In-slice sizes 4, 3, 30
// with alignment 32 give a volume of 4 * 3 * 32 = 384, and 384 / 4 = 96.
uint64_t LoweredActivationShape::outermost_slice_stride() const {
  return panic_checked::div<uint64_t>(aligned_slice_volume(), axis_size_map.size_at(AxisIndex::from_index(partition_ndim)));
}

AxisSizeMap LoweredActivationShape::slice_shape() const { return AxisSizeMap(slice_entries()); }

std::vector<AxisSizeMap::Entry> LoweredActivationShape::slice_entries() const {
  auto [from, to] = slice_positions();
  return std::vector<AxisSizeMap::Entry>(axis_size_map.entries().begin() + static_cast<ptrdiff_t>(from),
                                         axis_size_map.entries().begin() + static_cast<ptrdiff_t>(to));
}

std::pair<size_t, size_t> LoweredActivationShape::slice_positions() const {
  size_t n = axis_size_map.len();
  return {std::min<uint64_t>(partition_ndim, n), n};
}

Axis LoweredActivationShape::outermost_slice_axis() const {
  return axis_size_map.axis_at(AxisIndex::from_index(partition_ndim));
}

uint64_t LoweredActivationShape::last_dim() const {
  if (axis_size_map.empty()) panic("lowered activation without axes");
  return axis_size_map.entries().back().second;
}

uint64_t LoweredActivationShape::aligned_last_dim() const { return npu_utils::align_up(last_dim(), last_dim_alignment); }

// A last dimension of 30 rounds up to 32; an access width of 8 leaves 32, and one of 64 raises it
// to 64. last_dim_alignment plays no part.
uint64_t LoweredActivationShape::last_dim_access_size_with(uint64_t sram_access_width) const {
  return std::max(panic_checked::next_power_of_two(last_dim()), sram_access_width);
}

uint64_t LoweredActivationShape::height() const {
  return panic_checked::mul<uint64_t>(axis_size_map.size_of(Axis::HeightOuter), axis_size_map.size_of(Axis::Height));
}
uint64_t LoweredActivationShape::channel() const {
  return panic_checked::mul<uint64_t>(axis_size_map.size_of(Axis::ChannelOuter), axis_size_map.size_of(Axis::Channel));
}
uint64_t LoweredActivationShape::aligned_width() const {
  auto v = aligned_size_of(Axis::Width);
  if (!v) panic("there is no `W` in " + to_string());
  return *v;
}
uint64_t LoweredActivationShape::aligned_channel() const {
  auto v = aligned_size_of(Axis::Channel);
  if (!v) panic("there is no `C` in " + to_string());
  return *v;
}
// Reads position 1 whatever axis is there. In the co_ho_chw layout that is the channel partition,
// and inner_partitions then returns the height partition.
uint64_t LoweredActivationShape::outer_partitions() const {
  if (axis_size_map.len() < 2) panic("lowered activation with fewer than two axes");
  return axis_size_map.size_at(AxisIndex(1));
}
uint64_t LoweredActivationShape::inner_partitions() const {
  if (partition_ndim == 0) panic("lowered activation without partition axes");
  return axis_size_map.size_at(AxisIndex::from_index(partition_ndim - 1));
}

// The layout tests compare the full axis order, so an added or missing axis makes them false.
bool LoweredActivationShape::is_default_layout() const { return axes() == AXES_LOWERED_ACTIVATION(); }
bool LoweredActivationShape::is_hwc_layout() const { return axes() == AXES_N_HO_CO_H_W_C(); }
bool LoweredActivationShape::is_whc_layout() const { return axes() == AXES_N_HO_CO_W_H_C(); }
bool LoweredActivationShape::is_wch_layout() const { return axes() == AXES_N_HO_CO_W_C_H(); }
bool LoweredActivationShape::is_chw_layout() const { return axes() == AXES_N_HO_CO_C_H_W(); }
bool LoweredActivationShape::is_cwh_layout() const { return axes() == AXES_N_HO_CO_C_W_H(); }
bool LoweredActivationShape::is_co_ho_chw_layout() const { return axes() == AXES_N_CO_HO_C_H_W(); }
bool LoweredActivationShape::is_grouped_hcw_layout() const { return axes() == AXES_N_HO_GO_CO_H_C_W(); }
bool LoweredActivationShape::is_grouped_hwc_layout() const { return axes() == AXES_N_HO_GO_CO_H_W_C(); }

// Compares the shared leading axes by position: labels must match, and sizes must be equal or 1 on
// one side. Sizes 4 and 1 pass, 4 and 2 fail. Extra trailing axes of the longer shape,
// partition_ndim and the alignment are not considered.
bool LoweredActivationShape::is_broadcast_compatible(const LoweredActivationShape& o) const {
  size_t n = std::min(ndim(), o.ndim());
  for (size_t i = 0; i < n; ++i) {
    const auto& [a, s] = axis_size_map.entries()[i];
    const auto& [b, t] = o.axis_size_map.entries()[i];
    if (a != b || !(s == t || s == 1 || t == 1)) return false;
  }
  return true;
}

// Folds the group partition into ChannelOuter: 2 groups with 4 become 8, so the partition product
// stays the same. partition_ndim must drop with the removed axis, or the first in-slice axis would
// count as a partition.
void LoweredActivationShape::merge_group_partitions() {
  auto g = axis_size_map.try_size(Axis::GroupOuter);
  if (!g) return;
  uint64_t& co = axis_size_map.size_of_mut(Axis::ChannelOuter);
  // Written before the removal, since co refers into the map and must not be used once entries
  // change.
  co = panic_checked::mul<uint64_t>(*g, co);
  axis_size_map.remove(Axis::GroupOuter);
  partition_ndim -= 1;
}

// Padding is not undone: a height of 5 lowered to 2 x 3 comes back as 6.
LabeledShape LoweredActivationShape::to_labeled_shape() const {
  const auto& m = axis_size_map;
  uint64_t n = m.size_of(Axis::Batch), w = m.size_of(Axis::Width);
  uint64_t h = panic_checked::mul<uint64_t>(m.size_of(Axis::HeightOuter), m.size_of(Axis::Height));
  uint64_t c = panic_checked::mul<uint64_t>(m.size_of(Axis::ChannelOuter), m.size_of(Axis::Channel));
  if (auto g = m.try_size(Axis::GroupOuter)) {
    uint64_t v[] = {n, h, w, *g, c};
    return LabeledShape::from_order(AXES_NHWGC(), v);
  }
  return LabeledShape::from_four_sizes(n, h, w, c);
}

BufferShape LoweredActivationShape::buffer_shape() const {
  if (ndim() <= partition_ndim) panic("lowered activation without in-slice axes");
  BufferShape b;
  for (size_t i = 0; i < partition_ndim; ++i)
    b.partitioning_shape.inner.push_back(axis_size_map.label_stride_entry(axis_size_map.entries()[i]));
  // With 6 axes and 3 partitions, positions 3 and 4 go here and position 5 becomes the tail, with
  // its alignment stored beside it.
  b.in_slice_shape.inner = axis_named_descriptors(axis_size_map, partition_ndim, ndim() - 1);
  b.tail_shape.inner = axis_named_descriptors(axis_size_map, ndim() - 1, ndim());
  b.tail_shape_alignment = last_dim_alignment;
  return b;
}

// Take H 5 and C 10 with HeightOuter 2, Height 3 and ChannelOuter 4. C is padded by 2 to 12 and H
// by 1 to 6, then H splits into 2 x 3 and C into 4 x 3, and a permute sets the order. Recorded
// positions refer to the view at that step, so the list must be applied in order.
AxisOperations LoweredActivationShape::lowering_operations(const LabeledShape& labeled) const {
  AxisOperations ops;
  Projection work = Projection::from_axis_size_map(labeled.axis_size_map);
  if (ndim() < 2) panic("lowered activation with fewer than two axes");
  uint64_t co, ho;
  if (is_co_ho_chw_layout()) {
    co = axis_size_map.size_at(AxisIndex(1));
    ho = axis_size_map.size_at(AxisIndex::from_index(partition_ndim - 1));
  } else {
    co = axis_size_map.size_at(AxisIndex::from_index(partition_ndim - 1));
    ho = axis_size_map.size_at(AxisIndex(1));
  }
  auto pos_of = [&](std::string_view label) -> size_t {
    for (size_t i = 0; i < work.ndim(); ++i)
      if (!work.axes()[i].tag.is_none() && work.axes()[i].tag.as_str() == label) return i;
    panic("there is no axis " + std::string(label) + " in the working view");
  };
  // Ceiling division gives the channels per partition: 10 over 4 is 3. Padding C to a multiple of
  // 4 gives 12 = 4 * 3, so the later split by 3 divides.
  uint64_t cper = npu_utils::div_ceil(work.find_axis(Axis::Channel).size, co);
  auto pad_step = [&](std::string_view label, uint64_t m) {
    size_t p = pos_of(label);
    // Read before align_axis changes it, since the recorded pad is the difference, 0 when the size
    // already fits.
    uint64_t old = work.axes()[p].size;
    work.align_axis(AxisLocator(uint64_t{p}), m);
    ops.inner.push_back(AxisOperation::Pad{p, work.axes()[p].size - old});
  };
  pad_step("C", co);
  uint64_t h = axis_size_map.size_of(Axis::Height);
  pad_step("H", panic_checked::mul<uint64_t>(ho, h));
  ops.inner.push_back(AxisOperation::Split{pos_of("H"), h});
  auto htags = work.split_axis(Axis(Axis::Height), h);
  if (!htags) panic("the height split does not divide");
  ops.inner.push_back(AxisOperation::Split{pos_of("C"), cper});
  auto ctags = work.split_axis(Axis(Axis::Channel), cper);
  if (!ctags) panic("the channel split does not divide");
  bool grouped = axis_size_map.contains(Axis::GroupOuter);
  if (grouped) pad_step("G", axis_size_map.size_of(Axis::GroupOuter));
  // Kept because the permute is recorded as positions in the order that held before it.
  Projection before = work;
  // Target order, by the first layout that holds.
  const AxisTag N = work.axes()[pos_of("N")].tag;
  const AxisTag W = work.axes()[pos_of("W")].tag;
  const AxisTag &Ho = htags->first, &H = htags->second, &Co = ctags->first, &C = ctags->second;
  std::vector<AxisTag> target;
  // The last branch takes whatever no test matched and looks up G, so a view without a G axis
  // panics there.
  if (is_hwc_layout()) target = {N, Ho, Co, H, W, C};
  else if (is_default_layout()) target = {N, Ho, Co, H, C, W};
  else if (is_grouped_hwc_layout()) target = {N, Ho, work.axes()[pos_of("G")].tag, Co, H, W, C};
  else if (is_wch_layout()) target = {N, Ho, Co, W, C, H};
  else if (is_whc_layout()) target = {N, Ho, Co, W, H, C};
  else if (is_chw_layout()) target = {N, Ho, Co, C, H, W};
  else if (is_cwh_layout()) target = {N, Ho, Co, C, W, H};
  else if (is_co_ho_chw_layout()) target = {N, Co, Ho, C, H, W};
  else target = {N, Ho, work.axes()[pos_of("G")].tag, Co, H, C, W};
  std::vector<uint64_t> perm;
  for (const auto& t : target) perm.push_back(work.position_of_tag(t));
  work.permute(perm);
  ops.inner.push_back(AxisOperation::Permute{Projection::positions_in(work, before)});
  return ops;
}

// The number in parentheses is the last axis alignment; the sizes before it are not rounded up.
std::string LoweredActivationShape::to_string() const {
  return "A_" + axis_size_map.to_string() + "(" + std::to_string(last_dim_alignment) + ")";
}

}  // namespace npu_ir_common
