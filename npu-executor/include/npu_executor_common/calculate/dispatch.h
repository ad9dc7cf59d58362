// The dispatcher over every operator kind.
#pragma once

#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::calculate {

// The bytes of the operator's first output, computed by the arm of its kind from the tensors in
// `map` (read only). Errors of the arm are returned unchanged.
npu_ir_common::Buffer calculate_output_buffer(const npu_ir::OperatorOption& option,
                                              const npu_ir_common::TensorMap& map);

}  // namespace npu_executor_common::calculate
