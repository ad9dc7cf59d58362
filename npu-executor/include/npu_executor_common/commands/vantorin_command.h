// The second-generation tensor-unit command module: executes a VantorinCommand on the host.
#pragma once

#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir::op {
struct VantorinCommand;
}

namespace npu_executor_common::vantorin_command {

// One buffer per command output, computed from the command's tensors in `tensors` (read only).
std::vector<npu_ir_common::Buffer> execute(const npu_ir_common::TensorMap& tensors,
                                           const npu_ir::op::VantorinCommand& command);

}  // namespace npu_executor_common::vantorin_command
