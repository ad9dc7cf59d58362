// Reheight and repartition views of tensor shapes.
#include "npu_ir/reheight.h"

#include <string>

#include "npu_config/config.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_ir {

using npu_ir_common::AxisTagSize;
using npu_ir_common::BufferShape;

namespace {

uint64_t product(const std::vector<AxisTagSize>& entries, std::size_t begin, std::size_t end) {
  uint64_t p = 1;
  // Sizes of a stored shape: an overflow is an npu::Error.
  for (std::size_t i = begin; i < end; ++i) p = npu_utils::fail_checked::mul<uint64_t>(p, entries[i].size);
  return p;
}

BufferShape checked_buffer(const ProjectionShape& shape, uint64_t element_size, uint64_t mac_width) {
  BufferShape b = shape.to_buffer_shape();
  if (element_size != 1 || b.tail_shape_alignment != mac_width) {
    throw npu::Error("cannot convert to LoweredActivationShape");
  }
  return b;
}

uint64_t global_mac_width() { return npu_config::global_config().mac_width; }

// The default layout N, Ho, Co, H, C, W with three partitioning axes, unchecked: the partition
// checks belong to the verification rules that use the view.
LoweredActivationShape hcw(uint64_t n, uint64_t ho, uint64_t co, uint64_t h, uint64_t c, uint64_t w,
                           uint64_t mac_width) {
  using npu_ir_common::Axis;
  LoweredActivationShape s;
  s.axis_size_map = npu_ir_common::AxisSizeMap{{Axis::Batch, n}, {Axis::HeightOuter, ho}, {Axis::ChannelOuter, co},
                                               {Axis::Height, h},   {Axis::Channel, c},      {Axis::Width, w}};
  s.partition_ndim = 3;
  s.last_dim_alignment = mac_width;
  return s;
}

}  // namespace

LoweredActivationShape reheight_projection_with(const ProjectionShape& shape, uint64_t element_size,
                                                uint64_t mac_width) {
  BufferShape b = checked_buffer(shape, element_size, mac_width);
  const auto& part = b.partitioning_shape.inner;
  const auto& slice = b.in_slice_shape.inner;
  const auto& tail = b.tail_shape.inner;
  if (slice.empty()) throw npu::Error("invalid projection shape");
  npu_ir_common::AxisTag base = slice[0].tag.base();
  std::size_t k = part.size();
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (npu_ir_common::AxisTag::same_label(base, part[i].tag)) {
      k = i;
      break;
    }
  }
  if (k == part.size()) throw npu::Error("no outer partitining axis");
  return hcw(product(part, 0, k), part[k].size, product(part, k + 1, part.size()), slice[0].size,
             product(slice, 1, slice.size()), product(tail, 0, tail.size()), mac_width);
}

LoweredActivationShape repartition_projection_with(const ProjectionShape& shape, uint64_t element_size,
                                                   uint64_t mac_width) {
  BufferShape b = checked_buffer(shape, element_size, mac_width);
  const auto& part = b.partitioning_shape.inner;
  const auto& slice = b.in_slice_shape.inner;
  const auto& tail = b.tail_shape.inner;
  if (part.size() < 2 || slice.size() < 2) throw npu::Error("ndim must be >= 2");
  std::size_t n = part.size();
  return hcw(product(part, 0, n - 2), part[n - 2].size, part[n - 1].size, slice[0].size, slice[1].size,
             product(tail, 0, tail.size()), mac_width);
}

LoweredActivationShape reheight_projection(const ProjectionShape& shape, uint64_t element_size) {
  return reheight_projection_with(shape, element_size, global_mac_width());
}

LoweredActivationShape repartition_projection(const ProjectionShape& shape, uint64_t element_size) {
  return repartition_projection_with(shape, element_size, global_mac_width());
}

LoweredActivationShape reheight_shape(const TensorShape& shape, uint64_t element_size) {
  if (shape.is_lowered_activation()) {
    LoweredActivationShape s = shape.as_lowered_activation();
    s.merge_group_partitions();
    return s;
  }
  if (shape.is_projection()) return reheight_projection(shape.as_projection(), element_size);
  throw npu::Error("unsupported shape");
}

LoweredActivationShape repartition_shape(const TensorShape& shape, uint64_t element_size) {
  if (shape.is_lowered_activation()) return shape.as_lowered_activation();
  if (shape.is_projection()) return repartition_projection(shape.as_projection(), element_size);
  throw npu::Error("unsupported shape");
}

}  // namespace npu_ir
