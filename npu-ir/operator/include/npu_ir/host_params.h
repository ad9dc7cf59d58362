// Lowering parameters for host kernels: dummy-channel counts of lowered activations.
#pragma once

#include <cstdint>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/ndarray.h"

namespace npu_ir {

// The count map (batch, height partition, row in partition, aligned width) of a lowered
// activation whose original shape is `original`: D = PI * LA - C at positions inside the original
// height, PI * LA beyond it. npu::Error "out of range integral type conversion attempted" when a
// count does not fit 32 bits, and for fewer slots than channels or rows than the height; the
// shapes' axis errors are passed on.
npu_utils::NdArray<int32_t> dummy_channel_counts(const npu_ir_common::LabeledShape& original,
                                                 const npu_ir_common::LoweredActivationShape& lowered);

// The operands of a quantized element-wise vector operation in the order the arithmetic unit's
// parameter builders take them: zero points (first, second, output), then scales.
struct QuantizedOperands {
  int32_t first_zero_point = 0;
  int32_t second_zero_point = 0;
  int32_t output_zero_point = 0;
  double first_scale = 1.0;
  double second_scale = 1.0;
  double output_scale = 1.0;
  // True when rhs comes first (its scale is the larger); the subtraction keeps lhs - rhs.
  bool swapped = false;
  friend bool operator==(const QuantizedOperands&, const QuantizedOperands&) = default;
};

// Add and subtract: the operand with the larger scale first (lhs on equal scales). The element
// types' per-tensor scale and zero point errors are passed on.
QuantizedOperands quantized_add_operands(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                         const npu_ir_common::ElementType& output);
QuantizedOperands quantized_sub_operands(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                         const npu_ir_common::ElementType& output);
// Divide: lhs, rhs, output without reordering.
QuantizedOperands quantized_div_operands(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                         const npu_ir_common::ElementType& output);

}  // namespace npu_ir
