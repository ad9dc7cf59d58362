// Lowering parameters for host kernels: dummy-channel counts of lowered activations and the
// quantized element-wise records.
#pragma once

#include <cstdint>

#include "npu_alu/fixed_point.h"
#include "npu_ir_common/axis_operation.h"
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

// The host kernels' quantized add, subtract and divide records from the operands' element types
// (their per-tensor scale and zero point; an element type without them is that accessor's
// error). The operand order is npu_alu's: add and sub put the larger scale first.
npu_alu::AddParams quantized_add_params(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                        const npu_ir_common::ElementType& output);
npu_alu::SubParams quantized_sub_params(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                        const npu_ir_common::ElementType& output);
npu_alu::DivParams quantized_div_params(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                        const npu_ir_common::ElementType& output);

// Whether the host kernels compute a transposed convolution of `dilation`: only of 1 x 1. The
// executor refuses any other, and the importer leaves such a node to ONNX Runtime.
bool host_computes_transpose_dilation(const npu_ir_common::HeightWidth& dilation);

// Whether the host kernels compute a transposed convolution over `spatial` axes: only over 2
// (Conv2dTranspose). The executor's general ConvTranspose computes none, and the importer leaves
// such a node to ONNX Runtime.
bool host_computes_transpose_axes(std::uint64_t spatial);

}  // namespace npu_ir
