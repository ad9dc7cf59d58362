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
  constexpr std::string_view kTarget = "npu_executor_common::operator::calculate";
  if (!npu_utils::log::enabled(npu_utils::log::Level::Trace, kTarget)) return;
  const auto now = std::chrono::system_clock::now();
  if (now < start) throw npu::Error("second time provided was later than self");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  NPU_TRACE(kTarget, "elapsed time for calculate " + std::string(option.variant_name()) + ": " + std::to_string(ms) + " ms");
}

void calculate(const npu_ir::OperatorOption& option, TensorMap& tensors, OnnxRuntimeSessions* sessions) {
  entry::calculate_host_operator<MapWords>(option, tensors, sessions);
}

}  // namespace npu_executor_common::calculate
