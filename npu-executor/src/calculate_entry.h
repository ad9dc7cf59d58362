// The per-operator entry, written once over the tensor collection's words: the executor computes
// over a graph's map ("no tensor exists for 7"), the runtime over its run table ("no element exists
// for TensorIndex(7)"). Included only by the two units that instantiate it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "npu_executor_common/calculate/calculate.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_executor_common/calculate/pass_through.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_executor_common/commands/vantorin_command.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/operand_steps.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/log.h"

namespace npu_executor_common::calculate::entry {

// A collection's words are a type with these static members:
//   const Tensor& get(const TensorMap&, TensorIndex) and Tensor& get_mut(TensorMap&, TensorIndex):
//     the lookup, failing with the collection's missing-key error;
//   guard(f): runs f, a call into code that looks the map up itself, turning its lookup errors
//     into the collection's words;
//   dispatch(option, map): the output bytes of every kind the entry does not run itself;
//   command(map, option): the buffers of the VantorinCommand that option holds.

// An input holds its data, or has no element at all: a tensor of zero elements has nothing to
// wait for, though its buffer is empty. A dynamic shape counts once its writer determined it (a
// Loop of no trips gives its scan output a first size of 0).
inline bool is_ready(const npu_ir_common::Tensor& t) {
  if (t.has_data()) return true;
  const auto* dynamic = std::get_if<npu_ir_common::DynamicShape>(&t.shape().inner());
  return (dynamic == nullptr || dynamic->is_determined()) && t.byte_size() == 0;
}

template <class Words>
CalculatedOutputs sub_graph(const npu_ir::op::SubGraph& o, const npu_ir_common::TensorMap& tensors) {
  const npu_ir::SubGraph& body = o.inner;
  npu_ir::Graph inner(body.tensors, body.inputs, body.outputs, body.operators.operators);
  const size_t n_in = std::min(o.inputs.size(), body.inputs.size());
  for (size_t i = 0; i < n_in; ++i) {
    // The inner tensor first: a body whose input list names a tensor its own map lacks fails with
    // the graph's words whatever the outer table holds.
    npu_ir_common::Tensor& t = inner.tensors_mut().try_get_mut(body.inputs[i]);
    t.set_buffer_unchecked(Words::get(tensors, o.inputs[i]).buffer());
    t.verify();
  }
  const graph::Calculator calculator(inner);
  // Only the body's outputs are read back: its other results go as soon as they are read.
  calculator.calculate(inner, graph::Kept::outputs_and());
  CalculatedOutputs outputs;
  const size_t n_out = std::min(o.outputs.size(), body.outputs.size());
  for (size_t i = 0; i < n_out; ++i) {
    outputs.push_back({inner.tensors().try_get(body.outputs[i]).buffer(), o.outputs[i], std::nullopt});
  }
  return outputs;
}

template <class Words>
kernels::SubModelInputs sub_model_inputs(const npu_ir_common::TensorMap& tensors,
                                         std::span<const npu_ir_common::TensorIndex> indices) {
  return Words::guard([&] { return kernels::gather_sub_model_inputs(tensors, indices); });
}

template <class Words>
CalculatedOutputs tflite(const npu_ir::op::Tflite& o, const npu_ir_common::TensorMap& tensors) {
  const kernels::SubModelInputs inputs = sub_model_inputs<Words>(tensors, o.inputs);
  std::span<const uint8_t> bytes = Words::get(tensors, o.model).buffer().as_bytes();
  std::vector<npu_ir_common::Buffer> results =
      calculate_tflite(std::vector<uint8_t>(bytes.begin(), bytes.end()), inputs.buffers);
  if (results.size() != o.outputs.size()) {
    throw npu::Error("the tflite model gave " + std::to_string(results.size()) + " outputs, the operator has " +
                     std::to_string(o.outputs.size()));
  }
  return zip_outputs(o.outputs, results);
}

template <class Words>
CalculatedOutputs onnxruntime(const npu_ir::op::OnnxRuntime& o, const npu_ir_common::TensorMap& tensors,
                              OnnxRuntimeSessions* sessions) {
  const kernels::SubModelInputs inputs = sub_model_inputs<Words>(tensors, o.inputs);
  const npu_ir_common::Tensor& model = Words::get(tensors, o.model);
  OnnxRuntimeOutputs results =
      sessions ? calculate_onnxruntime(model.buffer().as_bytes(), inputs.buffers, inputs.tensors, *sessions)
               : calculate_onnxruntime(model.buffer().as_bytes(), inputs.buffers, inputs.tensors);
  CalculatedOutputs outputs;
  auto collected = Words::guard([&] {
    return kernels::collect_sub_model_outputs(tensors, o.outputs, std::move(results.buffers), results.shapes);
  });
  for (kernels::SubModelOutput& r : collected) outputs.push_back({std::move(r.buffer), r.index, std::move(r.new_shape)});
  return outputs;
}

// Attaches each output in list order; the first failure ends the walk and the outputs before it
// stay written.
template <class Words>
void install(const CalculatedOutputs& outputs, npu_ir_common::TensorMap& tensors) {
  for (const CalculatedOutput& record : outputs) {
    npu_ir_common::Tensor& t = Words::get_mut(tensors, record.index);
    if (record.shape && t.shape().is_dynamic()) t.set_shape(kernels::determined_shape_of(*record.shape));
    t.set_buffer_unchecked(record.buffer);
    t.verify();
  }
}

// Attaches one output: what install does for a record without a shape, without the list.
template <class Words>
void install_one(npu_ir_common::TensorIndex index, npu_ir_common::Buffer buffer, npu_ir_common::TensorMap& tensors) {
  npu_ir_common::Tensor& t = Words::get_mut(tensors, index);
  t.set_buffer_unchecked(std::move(buffer));
  t.verify();
}

// Whether the plan found the clip to keep every code of `like`'s type and `computed` holds
// `like`'s dense elements: the clip would give these bytes back.
inline bool clip_keeps_result(const OperandPlan& plan, const npu_ir_common::Tensor& like,
                              const npu_ir_common::Buffer& computed) {
  if (!plan.clip_keeps) return false;
  const npu_ir_common::TensorShape& shape = like.shape();
  if (!(shape.is_labeled() || shape.is_unlabeled())) return false;
  // A labeled or unlabeled shape's buffer holds its volume: the one count serves both checks.
  return computed.len() == shape.volume() && like.element_type() == *plan.clip_keeps;
}

// A computation on the operands. Their values, shapes and scales come from outside, and the
// device's arithmetic (the kernels' and the tensor-unit stage models') stops on some of them (a
// left shift of 64, a product past 64 bits, a factor with no quantized multiplier, a stage record
// that names an axis the tensor lacks): such a stop refuses the operator with its text
// (npu::Error) rather than end the caller as a broken invariant.
template <class F>
decltype(auto) computed_on_data(F&& compute) {
  try {
    return std::forward<F>(compute)();
  } catch (const npu::Panic& e) {
    throw npu::Error(e.what());
  }
}

// `sessions`, when given, keeps the OnnxRuntime operator's sessions; without, each call makes its own.
// `planned`, when given, is the option's OperandPlan, taken before; without, the call takes it.
template <class Words>
void calculate_host_operator(const npu_ir::OperatorOption& option, npu_ir_common::TensorMap& tensors,
                             OnnxRuntimeSessions* sessions = nullptr, const OperandPlan* planned = nullptr) {
  namespace op = npu_ir::op;
  using npu_ir_common::Buffer;
  using npu_ir_common::Tensor;
  using npu_ir_common::TensorIndex;
  if (option.is(npu_ir::OperatorKind::IsaInstruction)) {
    throw npu::Error("IsaInstruction should be handled as an executable.");
  }
  if (planned == nullptr) {
    // The plan taken here, in its own frame: the planned run's calls keep none on their stack.
    const OperandPlan own = OperandPlan::of(option);
    return calculate_host_operator<Words>(option, tensors, sessions, &own);
  }
  const OperandPlan& plan = *planned;
  for (TensorIndex t : plan.inputs) {
    if (!is_ready(Words::get(tensors, t))) {
      throw npu::Error("operator inputs are not ready. OperatorOption: " + npu_ir::debug_string(option) +
                       ", TensorIndex: " + t.debug());
    }
  }
  const TensorIndex first_output = plan.output();
  if (Words::guard([&] { return is_pass_through(option, tensors, AddressMap{}); })) {
    install_one<Words>(first_output, Words::get(tensors, plan.input()).buffer(), tensors);
    return;
  }
  const auto start = trace_start();
  CalculatedOutputs outputs;
  if (option.is(npu_ir::OperatorKind::VantorinCommand)) {
    // A command gets neither clipping nor the timing event.
    std::vector<Buffer> buffers = computed_on_data([&] { return Words::command(tensors, option); });
    install<Words>(zip_outputs(vantorin_command::outputs(option), buffers), tensors);
    return;
  }
  // The clipping of the result, read under the first output's shape and type.
  const auto clipped = [&](Buffer computed, const npu_ir_common::Clipping& clip) {
    const Tensor& like = Words::get(tensors, first_output);
    if (clip_keeps_result(plan, like, computed)) return computed;
    // The usual 8-bit result is clipped where it lies, without the temporary tensor.
    if (kernels::clip_in_place(computed, like, clip.min, clip.max)) return computed;
    Tensor temporary = Tensor::empty_like(like);
    temporary.set_buffer(std::move(computed));
    return kernels::calculate_requantize(temporary, temporary, clip.min, clip.max);
  };
  if (option.is(npu_ir::OperatorKind::Mlir)) {
    throw npu::Error("mlir feature is disabled");
  } else if (const auto* s = option.get_if<op::SubGraph>()) {
    outputs = computed_on_data([&] { return sub_graph<Words>(*s, tensors); });
  } else if (const auto* t = option.get_if<op::Tflite>()) {
    outputs = computed_on_data([&] { return tflite<Words>(*t, tensors); });
  } else if (const auto* r = option.get_if<op::OnnxRuntime>()) {
    outputs = computed_on_data([&] { return onnxruntime<Words>(*r, tensors, sessions); });
  } else {
    // The kinds of one output, most operators: no list.
    Buffer computed = computed_on_data([&] { return Words::dispatch(option, tensors); });
    if (plan.clipping) computed = clipped(std::move(computed), *plan.clipping);
    trace_elapsed(option, start);
    install_one<Words>(first_output, std::move(computed), tensors);
    return;
  }
  if (plan.clipping) {
    CalculatedOutput last = take_last_output(outputs);
    outputs = single_output(last.index, clipped(std::move(last.buffer), *plan.clipping));
  }
  trace_elapsed(option, start);
  install<Words>(outputs, tensors);
}

}  // namespace npu_executor_common::calculate::entry
