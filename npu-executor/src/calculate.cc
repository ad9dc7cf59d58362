// The executor's per-operator entry over a graph's tensor map, and the output-list helpers.
#include "npu_executor_common/calculate/calculate.h"

#include "calculate_entry.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/commands/vantorin_command.h"
#include "npu_utils/log.h"

namespace npu_executor_common::calculate {

namespace {

using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;

// Where the entry's own lines go.
constexpr std::string_view kEntryTarget = "npu_executor_common::operator::calculate";

// A graph's map in its own words.
struct MapWords {
  static const Tensor& get(const TensorMap& map, TensorIndex i) { return map.try_get(i); }
  static Tensor& get_mut(TensorMap& map, TensorIndex i) { return map.try_get_mut(i); }
  template <class F>
  static decltype(auto) guard(F&& f) {
    return f();
  }
  static Buffer dispatch(const npu_ir::OperatorOption& option, const TensorMap& map) {
    return calculate_output_buffer(option, map);
  }
  static std::vector<Buffer> command(const TensorMap& map, const npu_ir::OperatorOption& option) {
    return vantorin_command::execute(map, option);
  }
};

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

void trace_elapsed(const npu_ir::OperatorOption& option, std::chrono::system_clock::time_point start) {
  constexpr std::string_view kTarget = kEntryTarget;
  if (!npu_utils::log::enabled(npu_utils::log::Level::Trace, kTarget)) return;
  const auto now = std::chrono::system_clock::now();
  if (now < start) throw npu::Error("second time provided was later than self");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  NPU_TRACE(kTarget, "elapsed time for calculate " + std::string(option.variant_name()) + ": " + std::to_string(ms) + " ms");
}

std::optional<std::chrono::system_clock::time_point> trace_start() {
  if (!npu_utils::log::enabled(npu_utils::log::Level::Trace, kEntryTarget)) return std::nullopt;
  return std::chrono::system_clock::now();
}

void trace_elapsed(const npu_ir::OperatorOption& option, std::optional<std::chrono::system_clock::time_point> start) {
  if (start) trace_elapsed(option, *start);
}

OperandPlan OperandPlan::of(const npu_ir::OperatorOption& option) {
  OperandPlan plan;
  plan.inputs = option.inputs();
  if (!plan.inputs.empty()) plan.first_input = plan.inputs.front();
  std::vector<TensorIndex> outputs;
  option.append_outputs(outputs);
  if (!outputs.empty()) plan.first_output = outputs.front();
  if (const npu_ir_common::Clipping* clip = option.clipping()) plan.clipping = *clip;
  return plan;
}

TensorIndex OperandPlan::input() const {
  if (!first_input) throw npu::Error("invalid input index#0");
  return *first_input;
}

TensorIndex OperandPlan::output() const {
  if (!first_output) throw npu::Error("invalid output index#0");
  return *first_output;
}

void calculate(const npu_ir::OperatorOption& option, TensorMap& tensors, OnnxRuntimeSessions* sessions) {
  entry::calculate_host_operator<MapWords>(option, tensors, sessions);
}

void calculate(const npu_ir::OperatorOption& option, TensorMap& tensors, OnnxRuntimeSessions* sessions,
               const OperandPlan& plan) {
  entry::calculate_host_operator<MapWords>(option, tensors, sessions, &plan);
}

}  // namespace npu_executor_common::calculate
