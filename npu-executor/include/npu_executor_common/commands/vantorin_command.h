// The second-generation tensor-unit command module: executes a VantorinCommand on the host.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "npu_ir/tu_units/command_fwd.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {
class OperatorOption;
}  // namespace npu_ir

namespace npu_ir::op {
struct VantorinCommand;
}

namespace npu_ir::tu_ops::vantorin {
struct VePass;
}  // namespace npu_ir::tu_ops::vantorin

namespace npu_executor_common::vantorin_command {

using Command = npu_ir::tu_ops::vantorin::Command;
using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;

// One buffer per command output, computed from the command's tensors in `tensors` (read only):
// calculate() over the operator's fields.
std::vector<Buffer> execute(const TensorMap& tensors, const npu_ir::op::VantorinCommand& command);
// The same for the VantorinCommand that `option` holds, and that command's output list: for the
// entry, which sees only the operator core.
std::vector<Buffer> execute(const TensorMap& tensors, const npu_ir::OperatorOption& option);
std::span<const TensorIndex> outputs(const npu_ir::OperatorOption& option);

// One buffer per entry of `outputs`, in order, each of its tensor's byte size unless a vector-
// register-file result took its place. The map is only read. Errors: "not yet implemented: case
// when multiple sram inputs (Interleaved Input)", "no sram input", the map's "no tensor exists
// for {index}", "only one output allowed for trf output", "no output to write", "no trf tensor",
// "assertion failed: shared_output_buffer.len() == output_buffer.len()", and the stages' and
// the pass's own errors unchanged.
std::vector<Buffer> calculate(const TensorMap& tensor_map, std::span<const TensorIndex> sram_inputs,
                              std::span<const TensorIndex> trfs, std::span<const TensorIndex> vrfs,
                              const std::optional<TensorIndex>& vacc, const std::optional<TensorIndex>& branch_log,
                              const std::optional<TensorIndex>& shared_output, std::span<const TensorIndex> outputs,
                              const Command& command);

// The store into the vector register file over `input`; on success `output` holds the result's
// storage (taken over, not copied). The store's errors unchanged.
void store_vrf(const Buffer& input, Buffer& output, const npu_ir::tu_ops::vantorin::CommandStoVrf& command);

// The vector-engine pass over the running value with the operands of `vrfs` (VrfId by position),
// `vacc` and `branch_log` (BrLogId 0): one tensor of the value's buffer shape, the pass's output
// element type and values, marked Sram, Vrf or VAcc by where the pass writes. Errors: "no tensor
// exists for {index}" (vrfs, then vacc, then branch_log), "unsupported type({type}) for
// LhsBuffer", "tensor shape({shape}) should be a buffer shape.", the pass's errors, and a result
// that fails verification (with the tensor's listing as context).
std::vector<Tensor> calculate_ve_pass(const npu_ir::tu_ops::vantorin::VePass& pass, const TensorMap& tensor_map,
                                      std::span<const TensorIndex> vrfs, const std::optional<TensorIndex>& vacc,
                                      const std::optional<TensorIndex>& branch_log, const Tensor& value);

}  // namespace npu_executor_common::vantorin_command
