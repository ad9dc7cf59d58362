// Host execution of a second-generation tensor-unit command: the stage models over the command's
// input, register-file and vector operands, committed to memory or to the tensor register file.
#include "npu_executor_common/commands/vantorin_command.h"

#include <string>
#include <utility>
#include <variant>

#include "npu_executor_common/kernels/core_closures.h"
#include "npu_ir/operator.h"
#include "npu_ir/pass_ops/ve_pass_state.h"
#include "npu_ir/tu_units/vantorin.h"
#include "npu_utils/error.h"
#include "npu_utils/overloaded.h"
#include "stage_chain.h"

namespace npu_executor_common::vantorin_command {

namespace {

namespace vantorin = npu_ir::tu_ops::vantorin;
using npu_ir_common::BufferType;

void require_one_output(const std::vector<Buffer>& outputs) {
  if (outputs.size() != 1) throw npu::Error("only one output allowed for trf output");
}
void require_an_output(const std::vector<Buffer>& outputs) {
  if (outputs.empty()) throw npu::Error("no output to write");
}

struct Operands {
  const TensorMap& tensors;
  std::span<const TensorIndex> trfs;
  std::span<const TensorIndex> vrfs;
  const std::optional<TensorIndex>& vacc;
  const std::optional<TensorIndex>& branch_log;
  const Buffer* shared_output;
};

void execute_tu(const Operands& operands, const Tensor& input, const vantorin::CommandTuExec& command,
                std::vector<Buffer>& outputs) {
  Tensor value = command.fetch_unit.fetch_sequencer.calculate(input.buffer());
  // A commit into the tensor register file is a load of the fetched data: nothing else runs.
  if (const auto* trf = std::get_if<vantorin::commit_to::Trf>(&command.commit_to)) {
    const vantorin::LoadTensorRegisterFile load =
        commands::register_file_load_of(trf->write_to_tensor_register_file, command.fetch_unit.fetch_network);
    require_one_output(outputs);
    load.calculate(value.buffer(), outputs[0]);
    return;
  }
  value = command.fetch_unit.fetch_network.calculate(value.buffer());
  if (command.operation_unit) {
    const Tensor* trf = commands::first_present(operands.tensors, operands.trfs);
    if (trf == nullptr) throw npu::Error("no trf tensor");
    value = commands::run_operation_unit(*command.operation_unit, trf->buffer(), value);
  }
  if (command.pass_op) {
    std::vector<Tensor> results = calculate_ve_pass(*command.pass_op, operands.tensors, operands.vrfs, operands.vacc,
                                                    operands.branch_log, value);
    for (size_t i = 0; i < std::min(outputs.size(), results.size()); ++i) {
      const std::optional<BufferType> mark = results[i].buffer_type();
      if (mark == BufferType::Vrf || mark == BufferType::VAcc) outputs[i] = results[i].buffer();
    }
    if (results.empty() || results[0].buffer_type() != BufferType::Sram) return;
    value = std::move(results[0]);
  }
  if (command.global_adder_tree) value = command.global_adder_tree->calculate(value.buffer());
  if (command.cast_compaction) value = command.cast_compaction->calculate(value.buffer());
  if (command.transpose_engine) value = command.transpose_engine->calculate(value.buffer());
  const auto& sram = std::get<vantorin::commit_to::Sram>(command.commit_to);
  require_an_output(outputs);
  if (operands.shared_output != nullptr) {
    if (operands.shared_output->len() != outputs[0].len()) {
      throw npu::Error("assertion failed: shared_output_buffer.len() == output_buffer.len()");
    }
    // The commit writes over a copy of the shared tensor's data (copy-on-write): bytes it leaves
    // keep that tensor's values, and the tensor itself stays as it is.
    outputs[0] = *operands.shared_output;
  }
  sram.commit_unit.calculate(value.buffer(), outputs[0]);
}

}  // namespace

std::vector<Buffer> execute(const TensorMap& tensors, const npu_ir::op::VantorinCommand& command) {
  return calculate(tensors, command.sram_inputs, command.trfs, command.vrfs, command.vacc, command.branch_log,
                   command.shared_output, command.outputs, command.inner);
}

std::vector<Buffer> execute(const TensorMap& tensors, const npu_ir::OperatorOption& option) {
  return execute(tensors, *option.get_if<npu_ir::op::VantorinCommand>());
}

std::span<const TensorIndex> outputs(const npu_ir::OperatorOption& option) {
  return option.get_if<npu_ir::op::VantorinCommand>()->outputs;
}

std::vector<Buffer> calculate(const TensorMap& tensor_map, std::span<const TensorIndex> sram_inputs,
                              std::span<const TensorIndex> trfs, std::span<const TensorIndex> vrfs,
                              const std::optional<TensorIndex>& vacc, const std::optional<TensorIndex>& branch_log,
                              const std::optional<TensorIndex>& shared_output, std::span<const TensorIndex> outputs,
                              const Command& command) {
  if (sram_inputs.size() > 1) {
    throw npu::Error("not yet implemented: case when multiple sram inputs (Interleaved Input)");
  }
  if (sram_inputs.empty()) throw npu::Error("no sram input");
  const Tensor& input = tensor_map.try_get(sram_inputs[0]);
  const Buffer* shared = shared_output ? &tensor_map.try_get(*shared_output).buffer() : nullptr;
  std::vector<Buffer> buffers;
  buffers.reserve(outputs.size());
  for (TensorIndex t : outputs) buffers.push_back(Buffer::allocate(tensor_map.try_get(t).byte_size()));

  const Operands operands{tensor_map, trfs, vrfs, vacc, branch_log, shared};
  std::visit(npu_utils::Overloaded{
                 [&](const Command::TuExec& c) { execute_tu(operands, input, c.inner, buffers); },
                 [&](const Command::StoTrf& c) {
                   require_one_output(buffers);
                   c.inner.load_tensor_register_file.calculate(input.buffer(), buffers[0]);
                 },
                 [&](const Command::StoVrf& c) {
                   require_an_output(buffers);
                   store_vrf(input.buffer(), buffers[0], c.inner);
                 },
             },
             command.command);
  return buffers;
}

void store_vrf(const Buffer& input, Buffer& output, const vantorin::CommandStoVrf& command) {
  output = command.calculate(input).buffer();
}

std::vector<Tensor> calculate_ve_pass(const vantorin::VePass& pass, const TensorMap& tensor_map,
                                      std::span<const TensorIndex> vrfs, const std::optional<TensorIndex>& vacc,
                                      const std::optional<TensorIndex>& branch_log, const Tensor& value) {
  std::vector<std::pair<vantorin::RhsId, Tensor>> operands;
  for (size_t i = 0; i < vrfs.size(); ++i) {
    operands.emplace_back(vantorin::rhs_id::Vrf{vantorin::VrfId{i}}, tensor_map.try_get(vrfs[i]));
  }
  if (vacc) operands.emplace_back(vantorin::rhs_id::Vacc{vantorin::VaccId{0}, 0}, tensor_map.try_get(*vacc));
  std::vector<std::pair<vantorin::BrLogId, std::vector<uint8_t>>> logs;
  if (branch_log) {
    const std::span<const uint8_t> bytes = tensor_map.try_get(*branch_log).buffer().as_bytes();
    logs.emplace_back(vantorin::BrLogId{0}, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  vantorin::LhsBuffer lanes = vantorin::LhsBuffer::from_tensor(value);
  const npu_ir_common::BufferShape shape = value.shape().as_buffer_shape();

  vantorin::VePassState state = pass.initial_state(std::move(lanes));
  state.shape = shape;
  state.operands = std::move(operands);
  state.branch_logs = std::move(logs);
  vantorin::VePass::evaluate(state, pass);
  npu_ir_common::ElementType element_type = pass.get_output_element_type();

  Tensor result;
  result.set_shape(npu_ir_common::TensorShape(shape));
  result.set_element_type(std::move(element_type));
  result.set_buffer_unchecked(state.lhs_buffer.into_buffer());
  result = kernels::checked_construction(std::move(result));
  result.set_buffer_type(pass.output_buffer_type());
  std::vector<Tensor> results;
  results.push_back(std::move(result));
  return results;
}

}  // namespace npu_executor_common::vantorin_command
