// The per-operator entry of the host executor: computes one operator and writes its outputs into
// the tensor map. Every caller (the graph calculator, constant folding, the runtime) goes through it.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::calculate {

class OnnxRuntimeSessions;

// One computed output: its bytes, the output tensor it belongs to, and a shape that is used only to
// resolve an output whose shape in the map is dynamic.
struct CalculatedOutput {
  npu_ir_common::Buffer buffer;
  npu_ir_common::TensorIndex index;
  std::optional<npu_ir_common::TensorShape> shape;
};
using CalculatedOutputs = std::vector<CalculatedOutput>;

// What the entry reads from an operator's record before it looks at any tensor: its inputs, its
// first input and output (absent where the record has none: the entry then fails as the record's
// accessors do) and its clipping. A calculator that computes the same operators run after run
// takes them once per operator.
struct OperandPlan {
  std::vector<npu_ir_common::TensorIndex> inputs;
  std::optional<npu_ir_common::TensorIndex> first_input;
  std::optional<npu_ir_common::TensorIndex> first_output;
  std::optional<npu_ir_common::Clipping> clipping;
  // The 8-bit type of the first output under which the clipping keeps every code as it is, where
  // a calculator's plan found so by clipping each code: the entry then leaves a result of that
  // type that is its output's dense elements as computed, which are the bytes the clip gives.
  std::optional<npu_ir_common::ElementType> clip_keeps;

  static OperandPlan of(const npu_ir::OperatorOption& option);
  // The first input or output, or the record's own error ("invalid input index#0", "invalid
  // output index#0").
  npu_ir_common::TensorIndex input() const;
  npu_ir_common::TensorIndex output() const;
};

// Computes the operator from the tensors of `tensors` and installs every computed output there
// (buffers shared, never copied). Errors: "IsaInstruction should be handled as an executable.",
// the map's "no tensor exists for {index}", "operator inputs are not ready. OperatorOption: {option},
// TensorIndex: {index}", "mlir feature is disabled", and the errors of the arms, the sub-model
// runners, the command module, the requantize clipping and Tensor::verify, unchanged. Outputs
// written before a failure stay written. An OnnxRuntime operator runs in the session `sessions`
// keeps for its model when given, else in a session made for the call.
void calculate(const npu_ir::OperatorOption& option, npu_ir_common::TensorMap& tensors,
               OnnxRuntimeSessions* sessions = nullptr);
// The same with the operator's plan taken before (OperandPlan::of(option)).
void calculate(const npu_ir::OperatorOption& option, npu_ir_common::TensorMap& tensors, OnnxRuntimeSessions* sessions,
               const OperandPlan& plan);

// The trace line of an operator computed from `start` until now ("elapsed time for calculate
// {kind}: {ms} ms"), written where the operator's target traces: by the entry, and by whoever
// computes an operator in its place (a planned calculator's code tables), so that a trace reads
// the same either way.
void trace_elapsed(const npu_ir::OperatorOption& option, std::chrono::system_clock::time_point start);
// The start to give trace_elapsed: the time now where its line would be written, else nothing
// (and no clock read: every operator of a run asks).
std::optional<std::chrono::system_clock::time_point> trace_start();
// trace_elapsed from a start of trace_start(); nothing without one.
void trace_elapsed(const npu_ir::OperatorOption& option, std::optional<std::chrono::system_clock::time_point> start);

// The list of one output (no shape).
CalculatedOutputs single_output(npu_ir_common::TensorIndex index, npu_ir_common::Buffer buffer);
// Pairs the i-th index with a share of the i-th buffer, up to the shorter list (no shapes).
CalculatedOutputs zip_outputs(std::span<const npu_ir_common::TensorIndex> indices,
                              std::span<const npu_ir_common::Buffer> buffers);
// Removes and returns the last record; npu::Error "No output tensor yet" for an empty list.
CalculatedOutput take_last_output(CalculatedOutputs& outputs);

}  // namespace npu_executor_common::calculate
