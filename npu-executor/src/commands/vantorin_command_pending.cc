// The VantorinCommand module until its host execution lands: refused by name, never skipped.
#include "npu_executor_common/commands/vantorin_command.h"

#include "npu_utils/error.h"

namespace npu_executor_common::vantorin_command {

std::vector<npu_ir_common::Buffer> execute(const npu_ir_common::TensorMap&, const npu_ir::op::VantorinCommand&) {
  throw npu::Error("not yet implemented: VantorinCommand");
}

}  // namespace npu_executor_common::vantorin_command
