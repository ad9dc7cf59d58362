// The runtime's dispatch of the operators that a loaded program leaves to the host.
#pragma once

#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::runtime {

// The bytes of the operator's single output, computed from the tensors in `map` (read only) by
// the executor's arm of the option's kind. What the runtime reports differently from the executor
// is mended here and nowhere else: a tensor missing from the map is named in the lookup's debug
// form, "no element exists for TensorIndex(7)". Every other failure is the arm's npu::Error,
// unchanged.
npu_ir_common::Buffer calculate_option(const npu_ir::OperatorOption& option, const npu_ir_common::TensorMap& map);

}  // namespace npu_executor_common::runtime
