// Test support of the lowered window operators: lowered filter and bias layouts for labeled
// filters and biases, and output tensors that only describe their shape and type.
#pragma once

#include <cstdint>
#include <type_traits>

#include "npu_config/config.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/align.h"

namespace npu_executor_common::testing {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::ElementType;
using npu_ir_common::LoweredBiasShape;
using npu_ir_common::LoweredFilterShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
using u64 = std::uint64_t;

// The three window operators of the lowered layout.
enum class Body { Conv, Depthwise, MaxPool };

// The element type of a lowered test's data: f32, bf16, or 8-bit codes with zero points -26
// (Int8) and 102 (Uint8), (min, max) = (-0.2, 0.3) over 255 levels.
template <class T>
ElementType lowered_element_type() {
  if constexpr (std::is_integral_v<T>) {
    constexpr auto kind = std::is_signed_v<T> ? npu_ir_common::ElementKind::Int8 : npu_ir_common::ElementKind::Uint8;
    return ElementType(kind, npu_ir_common::QuantizationInfo{{{-0.2, 0.3}}, {}});
  } else if constexpr (std::is_same_v<T, float>) {
    return ElementType::float32();
  } else {
    return ElementType::bfloat16();
  }
}

// A batch-partitioned lowered filter for a labeled [N, KH, KW, C] filter of `groups` groups (C
// channels and N / groups output channels each).
inline LoweredFilterShape filter_layout(u64 n, u64 kh, u64 kw, u64 c, u64 groups = 1) {
  const npu_config::Config& config = npu_config::global_config();
  const u64 f = config.fetch_width_floor();
  LoweredFilterShape t;
  t.filter_layout = npu_ir_common::FilterLayout::BatchPartitioned;
  t.reg_slices = 1;
  t.reg_slice_out_slices = 1;
  t.reg_slice_out_slice_batch = n / groups;
  t.dpe_slice_original_batch = n / groups;
  t.dpe_slice_channel_outer = 1;
  t.dpe_slice_channel_inner = c;
  t.dpe_slice_height = kh;
  t.dpe_slice_width = kw;
  t.width_dilation = 1;
  t.original_groups = groups;
  t.original_groups_join = 1;
  t.original_groups_fork = 1;
  auto map = [&](u64 wo) {
    return AxisSizeMap{{Axis::HeightOuter, 1}, {Axis::GroupOuter, t.group_partitions()}, {Axis::ChannelOuter, 1},
                       {Axis::BatchOuter, 1},  {Axis::WidthOuter, wo}, {Axis::Width, f}};
  };
  t.axis_size_map = map(1);
  t.axis_size_map = map(npu_utils::align_up(t.filter_volume_with(config.mac_width), f) / f);
  return t;
}

// A lowered bias of `groups` groups of n / groups entries.
inline LoweredBiasShape bias_layout(u64 n, u64 groups = 1) {
  LoweredBiasShape b;
  b.original_group = groups;
  b.original_width = n / groups;
  b.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 1}, {Axis::GroupOuter, groups}, {Axis::WidthOuter, 1},
                                {Axis::Width, n / groups}, {Axis::Height, 1},     {Axis::Channel, 1}};
  return b;
}

inline Tensor described(TensorShape shape, ElementType et) {
  Tensor t;
  t.set_shape(std::move(shape));
  t.set_element_type(std::move(et));
  return t;
}

}  // namespace npu_executor_common::testing
