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
LoweredFilterShape filter_layout(u64 n, u64 kh, u64 kw, u64 c, u64 groups = 1);

// A lowered bias of `groups` groups of n / groups entries.
LoweredBiasShape bias_layout(u64 n, u64 groups = 1);

Tensor described(TensorShape shape, ElementType et);

}  // namespace npu_executor_common::testing
