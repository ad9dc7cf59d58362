// Operands of the arms over lowered activations that were broadcast before lowering.
#pragma once

#include "npu_ir_common/shape_kinds.h"
#include "npu_ir_common/tensor.h"

namespace npu_executor_common::kernels {

// Cuts a lowered operand to its first entry along HeightOuter, ChannelOuter and its innermost axis
// where it was broadcast before lowering (its original Height / Channel differ from the output's,
// or its lowered innermost size differs). The shape errors of the lookups and of the slice.
void shrink_broadcast_axes(npu_ir_common::Tensor& operand, const npu_ir_common::Tensor& output,
                           const npu_ir_common::LabeledShape& original,
                           const npu_ir_common::LabeledShape& original_output);

}  // namespace npu_executor_common::kernels
