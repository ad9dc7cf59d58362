// The shape operations that read the process-wide hardware configuration afresh on each call.
#include "npu_config/config.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_register_file.h"

namespace npu_ir_common {
namespace {
// Returns a reference and keeps nothing here, so the wrappers below pick up whatever the global
// configuration holds when they are called. The calculations sit in the _with variants, which take
// the hardware numbers as arguments and are the ones to use when a result must not depend on
// global state.
const npu_config::Config& hw() { return npu_config::global_config(); }
}  // namespace
}  // namespace npu_ir_common

namespace npu_ir_common {


void BufferShape::validate() const { validate_with(hw().num_slices); }
// Takes the slice count from the given configuration, so this overload does not touch the global
// one.
void BufferShape::validate(const npu_config::Config& config) const { validate_with(config.num_slices); }
void BufferShape::check_partitioning_volume() const { check_partitioning_volume_with(hw().num_slices); }

void ProjectionShape::verify() const { verify_with(hw().num_slices); }
// The alignment and tail_ndim come from the caller; the slice count alone is taken from the global
// configuration.
ProjectionShape ProjectionShape::from_strided_shape(const Projection& view, uint64_t alignment, uint64_t tail_ndim) {
  return from_strided_shape_with(view, alignment, tail_ndim, hw().num_slices);
}
ProjectionShape ProjectionShape::from_view_with_operations(const AxisOperations& ops, const TaggedShape& view,
                                                           uint64_t alignment, uint64_t tail_ndim) {
  // The view becomes a strided projection first, because the operations are applied to that
  // projection in place. The result is split into a ProjectionShape last, so the split sees the
  // axes as the operations left them.
  Projection p = Projection::from_tagged_shape(view);
  p.apply_operations(ops);
  return from_strided_shape(p, alignment, tail_ndim);
}

// The three overloads form a chain: this one supplies the global configuration, the next picks
// mac_width and num_slices out of it, and create_with does the work. A change to the construction
// rules belongs in create_with, so that all entry points follow it.
LoweredActivationShape LoweredActivationShape::create(AxisSizeMap map, uint64_t partition_ndim) {
  return create(std::move(map), partition_ndim, hw());
}
LoweredActivationShape LoweredActivationShape::create(AxisSizeMap map, uint64_t partition_ndim,
                                                      const npu_config::Config& config) {
  return create_with(std::move(map), partition_ndim, config.mac_width, config.num_slices);
}
// The map keeps the argument order, and the partition_ndim of 3 covers its first three entries:
// Batch, HeightOuter and ChannelOuter. Height, Channel and Width follow as the remaining axes.
LoweredActivationShape LoweredActivationShape::from_sizes_hcw(uint64_t n, uint64_t ho, uint64_t co, uint64_t h,
                                                              uint64_t c, uint64_t w) {
  return create(AxisSizeMap{{Axis::Batch, n}, {Axis::HeightOuter, ho}, {Axis::ChannelOuter, co}, {Axis::Height, h},
                            {Axis::Channel, c}, {Axis::Width, w}},
                3);
}
// Differs from from_sizes_hcw in the order of the last two axes, both in the map and in the
// parameters. All parameters have the same type, so mixing the two up still compiles: final
// arguments 5, 6 mean Width 5 and Channel 6 here, but Channel 5 and Width 6 there.
LoweredActivationShape LoweredActivationShape::from_sizes_hwc(uint64_t n, uint64_t ho, uint64_t co, uint64_t h,
                                                              uint64_t w, uint64_t c) {
  return create(AxisSizeMap{{Axis::Batch, n}, {Axis::HeightOuter, ho}, {Axis::ChannelOuter, co}, {Axis::Height, h},
                            {Axis::Width, w}, {Axis::Channel, c}},
                3);
}
// Starts from the unlowered, labeled axes and replays on them the operations that lead to the
// lowered form, so the strides come out of the operations rather than from the lowered sizes. The
// tail is one axis, aligned to the MAC width, and the slice count is read from the global
// configuration further down the call.
ProjectionShape ProjectionShape::from_lowered_activation(const LoweredActivationShape& lowered,
                                                         const LabeledShape& labeled) {
  return from_view_with_operations(lowered.lowering_operations(labeled), TaggedShape::from_axis_size_map(labeled.axis_size_map),
                                   hw().mac_width, 1);
}
uint64_t LoweredActivationShape::last_dim_access_size() const { return last_dim_access_size_with(hw().sram_access_width); }
void LoweredActivationShape::check_partitions() const { check_partitions_with(hw().num_slices); }

// Needs the MAC width as well as the slice count, unlike the activation, bias and table checks,
// which take the slice count alone.
void LoweredFilterShape::check_partitions() const { check_partitions_with(hw().num_slices, hw().mac_width); }
AxisSizeMap LoweredFilterShape::unlowered_axis_size_map() const { return unlowered_axis_size_map_with(hw().mac_width); }
// Goes through the map above, so it depends on the global MAC width too, although no configuration
// value appears here.
AxisSet LoweredFilterShape::unlowered_axes() const { return unlowered_axis_size_map().axes(); }
std::string LoweredFilterShape::to_string() const { return to_string_with(hw().mac_width); }
uint64_t LoweredFilterShape::batch_groups() const { return batch_groups_with(hw().mac_width); }
uint64_t LoweredFilterShape::batch_group_size() const { return batch_group_size_with(hw().mac_width); }
uint64_t LoweredFilterShape::aligned_dpe_slice_channel_inner() const {
  return aligned_dpe_slice_channel_inner_with(hw().mac_width);
}
uint64_t LoweredFilterShape::dpe_slice_volume() const { return dpe_slice_volume_with(hw().mac_width); }
uint64_t LoweredFilterShape::broadcast_factor() const { return broadcast_factor_with(hw().mac_width); }
uint64_t LoweredFilterShape::filter_volume() const { return filter_volume_with(hw().mac_width); }
LabeledShape LoweredFilterShape::labeled_shape() const { return labeled_shape_with(hw().mac_width); }

void LoweredBiasShape::check_partitions() const { check_partitions_with(hw().num_slices); }
void LoweredTableShape::check_partitions() const { check_partitions_with(hw().num_slices); }
LoweredTableShape LoweredTableShape::create(uint64_t no, uint64_t wo, uint64_t h, uint64_t w) {
  return create_with(no, wo, h, w, hw().num_slices);
}

AxisSizeMap TensorShape::lowered_table_axis_size_map(uint64_t a, uint64_t b) {
  // One reference serves all three values, so they are taken from the same configuration object.
  const auto& c = hw();
  return lowered_table_axis_size_map_with(a, b, c.num_slices, c.num_table_ports, c.fetch_network_width);
}

}  // namespace npu_ir_common

#include "npu_utils/text.h"

namespace npu_ir_common {

// The alternate form shows the part tables only for a shape that passes the partition check.
void BufferShape::fmt_debug(npu_utils::Formatter& f) const { f.write(debug_with(hw().num_slices, f.alternate())); }

}  // namespace npu_ir_common

namespace npu_ir_common {

// Flattens the partitioning axes into a single untagged axis of the same volume: sizes 4 and 64
// become one axis of 256. The in-slice part stays as default-constructed, and the tail is one
// untagged axis with alignment 1, so it asks for no padding. Validation runs last, once all parts
// are filled in, and against the slice count passed in.
BufferShape register_file_load_shape(const ProjectionShape& output_shape, uint64_t tail_size, uint64_t num_slices) {
  BufferShape b;
  b.partitioning_shape.inner.emplace_back(AxisTag(), output_shape.partitioning_shape.volume());
  b.tail_shape.inner.emplace_back(AxisTag(), tail_size);
  b.tail_shape_alignment = 1;
  b.validate_with(num_slices);
  return b;
}

BufferShape register_file_load_shape(const ProjectionShape& output_shape, uint64_t tail_size) {
  return register_file_load_shape(output_shape, tail_size, hw().num_slices);
}

}  // namespace npu_ir_common
