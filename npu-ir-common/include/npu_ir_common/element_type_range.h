// Replacing the single quantization range of a per-tensor quantized element type.
#pragma once

#include <utility>

#include "npu_ir_common/element_type.h"

namespace npu_ir_common {

// Replaces the single parameter of a per-tensor quantized type by QuantizationParameter::create(min,
// max) and returns the stored (min, max). Throws npu::Error for any other type (the caller reports
// it) and create's errors for a range it refuses; the type is unchanged then.
std::pair<double, double> set_per_tensor_range(ElementType& type, double min, double max);

// set_per_tensor_range for a type that must be quantized per tensor (npu::Panic otherwise), as
// ElementType::set_value_range does.
void set_quantization_range(ElementType& type, double min, double max);

}  // namespace npu_ir_common
