// Lowered filter, bias and table shapes: partition checks and derived sizes.
#include "npu_ir_common/axis_orders.h"
#include "npu_ir_common/shape.h"
#include "shape_math.h"

namespace npu_ir_common {

using npu::panic;

namespace {
// The text is built only on failure: building it can itself fail for a shape missing axes.
template <class Text>
void check_pow2_or_text(uint64_t v, Text&& text) {
  // Zero has no bit set, so it is refused along with sizes such as 3 or 6.
  if (!std::has_single_bit(v)) throw ShapeError(text());
}
}  // namespace

// ---- LoweredFilterShape ----

void LoweredFilterShape::check_partitions_with(uint64_t num_slices, uint64_t mac_width) const {
  // The three partition counts must multiply to num_slices exactly: HeightOuter 2, three groups
  // rounded up to 4, and ChannelOuter 8 describe 64 slices. mac_width plays no part in the check;
  // it only shapes the failure text.
  uint64_t ho = axis_size_map.size_of(Axis::HeightOuter);
  check_pow2_or_text(ho, [&] { return to_string_with(mac_width); });
  uint64_t co = axis_size_map.size_of(Axis::ChannelOuter);
  check_pow2_or_text(co, [&] { return to_string_with(mac_width); });
  // The group count needs no power-of-two check of its own, since it comes out of
  // next_power_of_two.
  uint64_t g = group_partitions();
  if (panic_checked::mul<uint64_t>(panic_checked::mul<uint64_t>(ho, g), co) != num_slices)
    throw ShapeError("partition layout (" + std::to_string(ho) + " x " + std::to_string(g) + " x " + std::to_string(co) +
                     ") for filter is invalid, which should be same as " + std::to_string(num_slices));
}

// Groups occupy a power-of-two number of partitions, so 5 original groups take 8 and the surplus
// partitions still count towards the slice total.
uint64_t LoweredFilterShape::group_partitions() const { return panic_checked::next_power_of_two(original_groups); }
uint64_t LoweredFilterShape::group_join_partitions() const { return panic_checked::next_power_of_two(original_groups_join); }
uint64_t LoweredFilterShape::group_fork_partitions() const { return panic_checked::next_power_of_two(original_groups_fork); }

// Padding applies only when batch is the innermost axis: a batch of 10 with mw 8 becomes 16, and
// otherwise stays 10.
uint64_t LoweredFilterShape::aligned_batch_with(uint64_t mw) const {
  return batch_last ? npu_utils::align_up(reg_slice_out_slice_batch, mw) : reg_slice_out_slice_batch;
}
// Counts the runs of mw that the batch is split into, 2 for a batch of 10 with mw 8. Without
// batch_last the whole batch is one group.
uint64_t LoweredFilterShape::batch_groups_with(uint64_t mw) const {
  return batch_last ? npu_utils::div_ceil(reg_slice_out_slice_batch, mw) : 1;
}
// For a nonzero batch under batch_last the quotient is mw itself: 10 with mw 8 gives 16 / 2 = 8.
uint64_t LoweredFilterShape::batch_group_size_with(uint64_t mw) const {
  return panic_checked::div<uint64_t>(aligned_batch_with(mw), batch_groups_with(mw));
}
// The alignment is the smaller of mw and the next power of two, so small channel counts are not
// padded to a full mw. With mw 32, 5 channels become 8, while 40 channels become 64.
uint64_t LoweredFilterShape::aligned_dpe_slice_channel_inner_with(uint64_t mw) const {
  if (!dp_channel_last) return dpe_slice_channel_inner;
  return npu_utils::align_up(dpe_slice_channel_inner, std::min(panic_checked::next_power_of_two(dpe_slice_channel_inner), mw));
}
// Uses the aligned inner channel count, so padding elements are part of the volume.
uint64_t LoweredFilterShape::dpe_slice_volume_with(uint64_t mw) const {
  return panic_checked::mul<uint64_t>(panic_checked::mul<uint64_t>(panic_checked::mul<uint64_t>(dpe_slice_channel_outer, aligned_dpe_slice_channel_inner_with(mw)),
                                 dpe_slice_height),
                     dpe_slice_width);
}

// Rebuilds the filter axes from the lowered sizes and the slice fields. The lowered BatchOuter
// becomes WidthOuter in each branch, while the lowered ChannelOuter becomes ChannelOuter for a
// channel-partitioned layout and BatchOuter otherwise. HeightOuter is not carried over, and
// GroupOuter comes from the rounded group count rather than from the map.
AxisSizeMap LoweredFilterShape::unlowered_axis_size_map_with(uint64_t mw) const {
  uint64_t low_co = axis_size_map.size_of(Axis::ChannelOuter), low_no = axis_size_map.size_of(Axis::BatchOuter);
  uint64_t g = group_partitions();
  using A = Axis;
  bool cp = filter_layout == FilterLayout::ChannelPartitioned;
  if (dp_channel_last) {
    uint64_t cin = aligned_dpe_slice_channel_inner_with(mw), batch = aligned_batch_with(mw);
    // BatchOuter is free to hold reg_slice_out_slices here because the lowered ChannelOuter keeps
    // its own name. That also takes the ChannelOuter slot, so dpe_slice_channel_outer has to be
    // folded into Channel.
    if (cp)
      return {{A::GroupOuter, g}, {A::ChannelOuter, low_co}, {A::WidthOuter, low_no}, {A::BatchOuter, reg_slice_out_slices},
              {A::Batch, batch}, {A::Height, dpe_slice_height}, {A::Width, dpe_slice_width},
              {A::Channel, panic_checked::mul<uint64_t>(dpe_slice_channel_outer, cin)}};
    // BatchOuter now holds the lowered ChannelOuter, which leaves the ChannelOuter slot for
    // dpe_slice_channel_outer, and Channel keeps just the aligned inner count.
    return {{A::GroupOuter, g}, {A::BatchOuter, low_co}, {A::WidthOuter, low_no}, {A::Batch, batch},
            {A::ChannelOuter, dpe_slice_channel_outer}, {A::Height, dpe_slice_height}, {A::Width, dpe_slice_width},
            {A::Channel, cin}};
  }
  // No alignment is needed from here on: channels are padded only when dp_channel_last is set.
  uint64_t cfull = panic_checked::mul<uint64_t>(dpe_slice_channel_outer, dpe_slice_channel_inner);
  if (cp) {
    if (batch_last) throw ShapeError("not supported yet");
    return {{A::GroupOuter, g}, {A::ChannelOuter, low_co}, {A::WidthOuter, low_no}, {A::BatchOuter, reg_slice_out_slices},
            {A::Batch, reg_slice_out_slice_batch}, {A::Channel, cfull}, {A::Height, dpe_slice_height},
            {A::Width, dpe_slice_width}};
  }
  if (!batch_last)
    return {{A::GroupOuter, g}, {A::BatchOuter, low_co}, {A::WidthOuter, low_no}, {A::Batch, reg_slice_out_slice_batch},
            {A::ChannelOuter, dpe_slice_channel_outer}, {A::Channel, dpe_slice_channel_inner},
            {A::Height, dpe_slice_height}, {A::Width, dpe_slice_width}};
  // The batch is split around the other axes: a batch of 10 with mw 8 gives 2 groups and an
  // innermost Batch of 8. The groups sit in the ChannelOuter slot, so both channel parts are
  // merged into Channel.
  return {{A::GroupOuter, g}, {A::BatchOuter, low_co}, {A::WidthOuter, low_no},
          {A::ChannelOuter, npu_utils::div_ceil(reg_slice_out_slice_batch, mw)}, {A::Channel, cfull},
          {A::Height, dpe_slice_height}, {A::Width, dpe_slice_width}, {A::Batch, batch_group_size_with(mw)}};
}

LabeledShape LoweredFilterShape::labeled_shape_with(uint64_t mw) const {
  LabeledShape l(unlowered_axis_size_map_with(mw));
  l.filter_hw_broadcasted = hw_broadcasted;
  // A diagonal count of 1 means no broadcast, hence the strict comparison.
  l.filter_diag_broadcasted = reg_slice_out_slice_diag_broadcasted > 1;
  return l;
}

// Tells how many elements share one stored value. A broadcast 3 x 3 height and width with diag() 2
// gives 18; with neither broadcast the factor is 1.
uint64_t LoweredFilterShape::broadcast_factor_with(uint64_t mw) const {
  uint64_t f = 1;
  if (hw_broadcasted) {
    LabeledShape l = labeled_shape_with(mw);
    f = panic_checked::mul<uint64_t>(l.axis_size_map.size_of(Axis::Height), l.axis_size_map.size_of(Axis::Width));
  }
  return panic_checked::mul<uint64_t>(f, diag());
}

uint64_t LoweredFilterShape::filter_volume_with(uint64_t mw) const {
  uint64_t b = aligned_batch_with(mw) / diag();
  return panic_checked::mul<uint64_t>(panic_checked::mul<uint64_t>(reg_slice_out_slices, b),
                     panic_checked::div<uint64_t>(dpe_slice_volume_with(mw), broadcast_factor_with(mw)));
}

// check_partitions_with calls this while building its own error, so an exception escaping from
// here would hide the partition failure being reported.
std::string LoweredFilterShape::to_string_with(uint64_t mw) const {
  std::string unlowered;
  // A text form never fails: a map that cannot be unlowered (an axis missing) prints its error.
  try {
    unlowered = unlowered_axis_size_map_with(mw).to_string();
  } catch (const npu::Error& e) {
    unlowered = e.what();
  } catch (const npu::Panic& e) {
    unlowered = e.what();
  }
  return "F_" + axis_size_map.to_string() + "\n" + unlowered + "\nreg_slices: " + std::to_string(reg_slices);
}

// ---- LoweredBiasShape ----

void LoweredBiasShape::check_partitions_with(uint64_t num_slices) const {
  // Same rule as for filters, but the third factor is WidthOuter: HeightOuter 2, 4 group
  // partitions and WidthOuter 8 match 64 slices.
  uint64_t ho = axis_size_map.size_of(Axis::HeightOuter);
  check_pow2_or_text(ho, [&] { return to_string(); });
  uint64_t wo = axis_size_map.size_of(Axis::WidthOuter);
  check_pow2_or_text(wo, [&] { return to_string(); });
  uint64_t g = group_partitions();
  if (panic_checked::mul<uint64_t>(panic_checked::mul<uint64_t>(ho, g), wo) != num_slices)
    throw ShapeError("invalid partition layout (" + std::to_string(ho) + " x " + std::to_string(g) + " x " +
                     std::to_string(wo) + ") for bias, should be same as " + std::to_string(num_slices));
}

uint64_t LoweredBiasShape::group_partitions() const { return panic_checked::next_power_of_two(original_group); }
// The positions are looked up in one fixed axis order, not in this shape's map, which is why these
// methods are static.
uint64_t LoweredBiasShape::width_position() { return AXES_HO_GO_WO_W_H_C().position(Axis::Width); }
uint64_t LoweredBiasShape::height_position() { return AXES_HO_GO_WO_W_H_C().position(Axis::Height); }
uint64_t LoweredBiasShape::outer_height_position() { return AXES_HO_GO_WO_W_H_C().position(Axis::HeightOuter); }
uint64_t LoweredBiasShape::outer_group_position() { return AXES_HO_GO_WO_W_H_C().position(Axis::GroupOuter); }

// ---- LoweredTableShape ----

LoweredTableShape LoweredTableShape::create_with(uint64_t no, uint64_t wo, uint64_t h, uint64_t w, uint64_t num_slices) {
  LoweredTableShape t{AxisSizeMap{{Axis::BatchOuter, no}, {Axis::WidthOuter, wo}, {Axis::Height, h}, {Axis::Width, w}}};
  // The check runs before the table is returned, so a caller gets either a matching layout or an
  // exception. The sizes h and w are stored without a check here.
  t.check_partitions_with(num_slices);
  return t;
}

// Tables have no group factor: BatchOuter 4 and WidthOuter 16 must cover 64 slices by themselves.
void LoweredTableShape::check_partitions_with(uint64_t num_slices) const {
  uint64_t no = axis_size_map.size_of(Axis::BatchOuter);
  check_pow2_or_text(no, [&] { return to_string(); });
  uint64_t wo = axis_size_map.size_of(Axis::WidthOuter);
  check_pow2_or_text(wo, [&] { return to_string(); });
  if (panic_checked::mul<uint64_t>(no, wo) != num_slices)
    throw ShapeError("invalid partition layout (" + std::to_string(no) + " x " + std::to_string(wo) +
                     ") for table, should be same as " + std::to_string(num_slices));
}


// These accessors read a plain axis map directly and run no partition check on it.
uint64_t lowered_table_width(const AxisSizeMap& m) { return m.size_of(Axis::Width); }
uint64_t lowered_table_outer_height(const AxisSizeMap& m) { return m.size_of(Axis::HeightOuter); }
uint64_t lowered_table_height(const AxisSizeMap& m) { return m.size_of(Axis::Height); }
uint64_t lowered_table_outer_channel(const AxisSizeMap& m) { return m.size_of(Axis::ChannelOuter); }
uint64_t lowered_table_channel(const AxisSizeMap& m) { return m.size_of(Axis::Channel); }
uint64_t lowered_table_outer_width(const AxisSizeMap& m) { return m.size_of(Axis::WidthOuter); }
uint64_t lowered_table_batch(const AxisSizeMap& m) { return m.size_of(Axis::Batch); }
uint64_t lowered_table_outer_batch(const AxisSizeMap& m) { return m.size_of(Axis::BatchOuter); }

}  // namespace npu_ir_common
