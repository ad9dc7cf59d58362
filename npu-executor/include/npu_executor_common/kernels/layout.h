// The layout family's kernels: joining tensors, and the element-type selection that every
// data-moving family of the executor shares.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_executor_common::kernels {

// Joins the inputs along the dimension at position `axis` into a tensor of `shape` and
// `element_type`. Inputs of the result's element type joined where every size before `axis` is
// 1 are laid byte after byte ("failed to write whole buffer" when they hold more bytes than the
// result); otherwise the typed path (Float32, Int32, Int64, Bfloat16, Bool, the 8-bit floats,
// Float16: values as stored) or the dequantizing path (Uint8, Int8, Int4Decoded, Int16: through
// doubles, quantized with the result's parameters). Packed Int4 and DoubleInt4 first inputs of
// the general path: "not implemented: concatenate for i4" / "... for double i4".
npu_ir_common::Tensor concatenate(const std::vector<npu_ir_common::Tensor>& inputs, npu_ir_common::TensorShape shape,
                                  npu_ir_common::ElementType element_type, npu_ir_common::AxisIndex axis);

// The storage width in bytes that a data-moving family member of this kind reads and writes,
// chosen once per call (DoubleInt4 and Int4Decoded move one byte per element). Bool: "not implemented"; packed Int4: the 4-bit view's refusal
// "Invalid type reference of `npu_alu::types::i4` to tensor of type `{element_type}`".
uint64_t family_width(const npu_ir_common::ElementType& element_type);

// The name a typed access of this kind carries in its messages ("f32", "bf16", "u8", ...).
std::string_view typed_access_name(npu_ir_common::ElementKind kind);

}  // namespace npu_executor_common::kernels
