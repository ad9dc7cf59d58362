// The per-operator entry: readiness, pass-through, routing by kind, clipping, the timing event,
// and installing the outputs in the tensor map.
#include "npu_executor_common/calculate/calculate.h"

#include <chrono>
#include <string>

#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_executor_common/calculate/pass_through.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_executor_common/commands/vantorin_command.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/operand_steps.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator.h"
#include "npu_utils/log.h"

namespace npu_executor_common::calculate {

namespace {

using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorShape;
namespace op = npu_ir::op;

constexpr std::string_view kTarget = "npu_executor_common::operator::calculate";

CalculatedOutputs calculate_sub_graph(const op::SubGraph& o, const TensorMap& tensors) {
  const npu_ir::SubGraph& body = o.inner;
  npu_ir::Graph inner(body.tensors, body.inputs, body.outputs, body.operators.operators);
  const size_t n_in = std::min(o.inputs.size(), body.inputs.size());
  for (size_t i = 0; i < n_in; ++i) {
    const Buffer& outer = tensors.try_get(o.inputs[i]).buffer();
    // A body whose input list names a tensor its map lacks is malformed: an error, not a crash.
    Tensor& t = inner.tensors_mut().try_get_mut(body.inputs[i]);
    t.set_buffer_unchecked(outer);
    t.verify();
  }
  const graph::Calculator calculator(inner);
  for (npu_ir::OperatorIndex index : calculator.order()) graph::Calculator::calculate_operator(index, inner);
  CalculatedOutputs outputs;
  const size_t n_out = std::min(o.outputs.size(), body.outputs.size());
  for (size_t i = 0; i < n_out; ++i) {
    outputs.push_back({inner.tensors().try_get(body.outputs[i]).buffer(), o.outputs[i], std::nullopt});
  }
  return outputs;
}

CalculatedOutputs calculate_tflite_operator(const op::Tflite& o, const TensorMap& tensors) {
  const kernels::SubModelInputs inputs = kernels::gather_sub_model_inputs(tensors, o.inputs);
  std::span<const uint8_t> bytes = tensors.try_get(o.model).buffer().as_bytes();
  std::vector<Buffer> results = calculate_tflite(std::vector<uint8_t>(bytes.begin(), bytes.end()), inputs.buffers);
  if (results.size() != o.outputs.size()) {
    throw npu::Error("the tflite model gave " + std::to_string(results.size()) + " outputs, the operator has " +
                     std::to_string(o.outputs.size()));
  }
  return zip_outputs(o.outputs, results);
}

CalculatedOutputs calculate_onnxruntime_operator(const op::OnnxRuntime& o, const TensorMap& tensors) {
  const kernels::SubModelInputs inputs = kernels::gather_sub_model_inputs(tensors, o.inputs);
  const Tensor& model = tensors.try_get(o.model);
  OnnxRuntimeOutputs results = calculate_onnxruntime(model.buffer().as_bytes(), inputs.buffers, inputs.tensors);
  CalculatedOutputs outputs;
  for (kernels::SubModelOutput& r :
       kernels::collect_sub_model_outputs(tensors, o.outputs, std::move(results.buffers), results.shapes)) {
    outputs.push_back({std::move(r.buffer), r.index, std::move(r.new_shape)});
  }
  return outputs;
}

// An input holds its data, or has no element at all: a tensor of zero elements has nothing to
// wait for, though its buffer is empty.
bool is_ready(const Tensor& t) { return t.has_data() || (!t.shape().is_dynamic() && t.byte_size() == 0); }

// The kernel's result. The operands' values, shapes and scales come from outside, and the
// device's arithmetic stops on some of them (a left shift of 64, a product past 64 bits, a factor
// with no quantized multiplier): such a stop refuses the operator with its text (npu::Error)
// rather than end the caller as a broken invariant.
Buffer computed_on_data(const npu_ir::OperatorOption& option, const TensorMap& tensors) {
  try {
    return calculate_output_buffer(option, tensors);
  } catch (const npu::Panic& e) {
    throw npu::Error(e.what());
  }
}

void install(const CalculatedOutputs& outputs, TensorMap& tensors) {
  for (const CalculatedOutput& record : outputs) {
    Tensor& t = tensors.try_get_mut(record.index);
    if (record.shape && t.shape().is_dynamic()) t.set_shape(kernels::determined_shape_of(*record.shape));
    t.set_buffer_unchecked(record.buffer);
    t.verify();
  }
}

}  // namespace

CalculatedOutputs single_output(TensorIndex index, Buffer buffer) {
  CalculatedOutputs out;
  out.push_back({std::move(buffer), index, std::nullopt});
  return out;
}

CalculatedOutputs zip_outputs(std::span<const TensorIndex> indices, std::span<const Buffer> buffers) {
  CalculatedOutputs out;
  const size_t n = std::min(indices.size(), buffers.size());
  for (size_t i = 0; i < n; ++i) out.push_back({buffers[i], indices[i], std::nullopt});
  return out;
}

CalculatedOutput take_last_output(CalculatedOutputs& outputs) {
  if (outputs.empty()) throw npu::Error("No output tensor yet");
  CalculatedOutput last = std::move(outputs.back());
  outputs.pop_back();
  return last;
}

void calculate(const npu_ir::OperatorOption& option, TensorMap& tensors) {
  if (option.is(npu_ir::OperatorKind::IsaInstruction)) {
    throw npu::Error("IsaInstruction should be handled as an executable.");
  }
  for (TensorIndex t : option.inputs()) {
    if (!is_ready(tensors.try_get(t))) {
      throw npu::Error("operator inputs are not ready. OperatorOption: " + npu_ir::debug_string(option) +
                       ", TensorIndex: " + t.debug());
    }
  }
  const TensorIndex first_output = option.first_output();
  if (is_pass_through(option, tensors, AddressMap{})) {
    install(single_output(first_output, tensors.try_get(option.first_input()).buffer()), tensors);
    return;
  }
  const auto start = std::chrono::system_clock::now();
  CalculatedOutputs outputs;
  if (const auto* v = option.get_if<op::VantorinCommand>()) {
    std::vector<Buffer> buffers = vantorin_command::execute(tensors, *v);
    install(zip_outputs(v->outputs, buffers), tensors);
    return;
  }
  if (const auto* s = option.get_if<op::SubGraph>()) {
    outputs = calculate_sub_graph(*s, tensors);
  } else if (const auto* t = option.get_if<op::Tflite>()) {
    outputs = calculate_tflite_operator(*t, tensors);
  } else if (const auto* r = option.get_if<op::OnnxRuntime>()) {
    outputs = calculate_onnxruntime_operator(*r, tensors);
  } else if (option.is(npu_ir::OperatorKind::Mlir)) {
    throw npu::Error("mlir feature is disabled");
  } else {
    outputs = single_output(first_output, computed_on_data(option, tensors));
  }
  if (const npu_ir_common::Clipping* clip = option.clipping()) {
    CalculatedOutput last = take_last_output(outputs);
    Tensor temporary = Tensor::empty_like(tensors.try_get(first_output));
    temporary.set_buffer(std::move(last.buffer));
    Buffer clipped = kernels::calculate_requantize(temporary, temporary, clip->min, clip->max);
    outputs = single_output(last.index, std::move(clipped));
  }
  if (npu_utils::log::enabled(npu_utils::log::Level::Trace, kTarget)) {
    const auto now = std::chrono::system_clock::now();
    if (now < start) throw npu::Error("second time provided was later than self");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    NPU_TRACE(kTarget, "elapsed time for calculate " + std::string(option.variant_name()) + ": " +
                           std::to_string(ms) + " ms");
  }
  install(outputs, tensors);
}

}  // namespace npu_executor_common::calculate
