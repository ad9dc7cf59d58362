// Host execution of a first-generation tensor-unit command: the stage models run one after the
// other over the command's input and register-file tensors.
#include "npu_executor_common/commands/ostrel_command.h"

#include <cstring>
#include <string>
#include <variant>

#include "npu_ir/tu_units/ostrel.h"
#include "npu_utils/error.h"
#include "npu_utils/overloaded.h"
#include "stage_chain.h"

namespace npu_executor_common::ostrel_command {

namespace {

using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
namespace ostrel = npu_ir::tu_ops::ostrel;

const Tensor& input_of(const TensorMap& tensors, std::span<const TensorIndex> inputs) {
  const Tensor* input = commands::first_present(tensors, inputs);
  if (input == nullptr) throw npu::Error("no input tensor");
  return *input;
}

void store_trf(const TensorMap& tensors, std::span<const TensorIndex> inputs, std::span<const TensorIndex> trfs,
               const ostrel::CommandStoTrf& command, Buffer& output) {
  for (TensorIndex t : trfs) {
    if (tensors.contains(t)) throw npu::Error("number of input trf_buffers should be 0 for stotrf");
  }
  const Tensor& input = input_of(tensors, inputs);
  const Tensor loaded = command.load_tensor_register_file.load_register_file.calculate(input.buffer());
  const std::span<const uint8_t> bytes = loaded.buffer().as_bytes();
  if (bytes.size() != output.len()) {
    throw npu::Error("the tensor register file load gives " + std::to_string(bytes.size()) +
                     " bytes where the output holds " + std::to_string(output.len()));
  }
  if (!bytes.empty()) std::memcpy(output.as_bytes_mut().data(), bytes.data(), bytes.size());
}

void execute(const TensorMap& tensors, std::span<const TensorIndex> inputs, std::span<const TensorIndex> trfs,
             const ostrel::CommandTuExec& command, Buffer& output) {
  const Tensor& input = input_of(tensors, inputs);
  Tensor value = command.fetch_unit.fetch_sequencer.calculate(input.buffer());
  value = command.fetch_unit.fetch_network.calculate(value.buffer());
  if (command.operation_unit) {
    const Tensor* trf = commands::first_present(tensors, trfs);
    if (trf == nullptr) throw npu::Error("no trf tensor");
    value = commands::run_operation_unit(*command.operation_unit, trf->buffer(), value);
  }
  if (command.global_adder_tree) value = command.global_adder_tree->calculate(value.buffer());
  if (command.transpose_engine) value = command.transpose_engine->calculate(value.buffer());
  command.commit_unit.calculate(value.buffer(), output);
}

}  // namespace

Buffer calculate(const TensorMap& tensor_map, std::span<const TensorIndex> inputs, std::span<const TensorIndex> trfs,
                 TensorIndex output, const Command& command) {
  Buffer out = Buffer::allocate(tensor_map.try_get(output).byte_size());
  std::visit(npu_utils::Overloaded{
                 [&](const Command::TuExec& c) { execute(tensor_map, inputs, trfs, c.inner, out); },
                 [&](const Command::StoTrf& c) { store_trf(tensor_map, inputs, trfs, c.inner, out); },
                 [&](const Command::StoVrf&) { throw npu::Error("not yet implemented"); },
             },
             command.command);
  return out;
}

}  // namespace npu_executor_common::ostrel_command
