// The first-generation tensor-unit command module: executes an OstrelCommand on the host.
#pragma once

#include <span>

#include "npu_ir_common/buffer.h"
#include "npu_ir/tu_units/command_fwd.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::ostrel_command {

using Command = npu_ir::tu_ops::ostrel::Command;

// The output tensor's new data (exactly its byte size), computed by the command's stages from the
// first present tensor of `inputs` and, for an operation unit, of `trfs`; the map is only read.
// Errors: the map's "no tensor exists for {output}", "not yet implemented" (StoVrf),
// "number of input trf_buffers should be 0 for stotrf", "no input tensor", "no trf tensor", a
// StoTrf load whose size differs from the output's, and the stages' own errors unchanged.
npu_ir_common::Buffer calculate(const npu_ir_common::TensorMap& tensor_map,
                                std::span<const npu_ir_common::TensorIndex> inputs,
                                std::span<const npu_ir_common::TensorIndex> trfs, npu_ir_common::TensorIndex output,
                                const Command& command);

}  // namespace npu_executor_common::ostrel_command
