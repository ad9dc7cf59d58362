// The quantized graph's host runs: one run, the planned runner, digests and time by kind.
#include "npu_eval/host_run.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/onnx_context.h"
#include "npu_ir/onnx_errors.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"
#include "npu_utils/text.h"
#include "quorvia_quantizer/placement.h"
#include "quorvia_quantizer/progress_text.h"
#include "quorvia_quantizer/quantize_graph.h"
#include "npu_onnx/model_check.h"
#include "quorvia_quantizer/sample_data.h"

#include "run_steps.h"
#include "values.h"

namespace npu_eval {

std::vector<std::pair<std::uint64_t, std::uint64_t>> tensor_digests(const npu_ir::Graph& run) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [index, tensor] : run.tensors()) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : tensor.buffer().as_bytes()) h = (h ^ b) * 1099511628211ull;
    out.emplace_back(index.value, h ^ tensor.buffer().len());
  }
  return out;
}

npu_ir::Graph run_on_host(const npu_ir::Graph& graph, const FloatModel& model, const Sample& sample,
                          npu_executor_common::calculate::graph::Observer* observer) {
  npu_ir::Graph g = graph;
  feed(g, model, sample);
  calculate(npu_executor_common::calculate::graph::Calculator(g), g, observer);
  return g;
}

namespace {

// Whether a run of the graph can enter ONNX Runtime: an operator left to it, or a sub-graph, whose
// body may hold one.
bool enters_onnxruntime(const npu_ir::Graph& graph) {
  for (const npu_ir::Operator& op : graph.operators()) {
    if (op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::SubGraph)) return true;
  }
  return false;
}

}  // namespace

HostRunner::HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept)
    : graph_(graph),
      model_(model),
      calculator_(graph, npu_executor_common::calculate::graph::Calculator::Sessions::Kept),
      kept_(std::move(kept)),
      enters_onnxruntime_(enters_onnxruntime(graph)) {}

HostRunner::~HostRunner() = default;

std::uint64_t HostRunner::run_bytes() const { return calculator_.peak_bytes(graph_, kept_); }

void HostRunner::run(const Sample& sample, npu_executor_common::calculate::graph::Observer* observer,
                     const std::function<void(const npu_ir::Graph&)>& use, std::optional<std::size_t> number) const {
  // Operators left to ONNX Runtime run inside it. A run that cannot enter ONNX Runtime has nothing
  // for it to name, and skips its two thread-id calls and its walk of the table.
  std::optional<npu_onnx::ort::StepScope> step;
  if (enters_onnxruntime_) step.emplace(npu_onnx::ort::RunStep::HostRun, number);
  std::unique_ptr<npu_ir::Graph> work;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      work = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!work) work = std::make_unique<npu_ir::Graph>(graph_);
  // Whatever happens, the copy goes back as a fresh copy would be, its results released.
  struct Return {
    const HostRunner& runner;
    std::unique_ptr<npu_ir::Graph>& work;
    ~Return() {
      runner.calculator_.reset(*work, runner.graph_);
      const std::lock_guard<std::mutex> lock(runner.mutex_);
      runner.free_.push_back(std::move(work));
    }
  } give_back{*this, work};
  feed(*work, model_, sample);
  calculate(calculator_, *work, observer, kept_);
  use(*work);
}

void KindTimes::computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) {
  const auto kind = static_cast<std::size_t>(graph.operator_at(index).option.kind());
  seconds_.at(kind) += seconds;
  ++computed_.at(kind);
}

void KindTimes::merge(const KindTimes& other) {
  for (std::size_t k = 0; k < seconds_.size(); ++k) {
    seconds_[k] += other.seconds_[k];
    computed_[k] += other.computed_[k];
  }
}

std::vector<KindTime> KindTimes::table(std::size_t runs) const {
  std::vector<KindTime> out;
  for (std::size_t k = 0; k < seconds_.size(); ++k) {
    if (computed_[k] == 0) continue;
    out.push_back({std::string(npu_ir::kOperatorKindNames[k]), runs ? computed_[k] / runs : computed_[k], seconds_[k]});
  }
  std::sort(out.begin(), out.end(), [](const KindTime& a, const KindTime& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.kind < b.kind;
  });
  return out;
}

std::vector<std::string> profile_lines(const std::vector<KindTime>& table, std::size_t samples) {
  double total = 0;
  std::size_t operators = 0;
  for (const KindTime& k : table) {
    total += k.seconds;
    operators += k.operators;
  }
  const double per_sample = samples ? 1e3 / static_cast<double>(samples) : 0.0;
  std::vector<std::string> lines;
  char buf[256];
  for (const KindTime& k : table) {
    std::snprintf(buf, sizeof buf, "%-24s %4zu operator(s) %9.3f ms per sample %5.1f%%", k.kind.c_str(), k.operators,
                  k.seconds * per_sample, total > 0 ? 100.0 * k.seconds / total : 0.0);
    lines.emplace_back(buf);
  }
  std::snprintf(buf, sizeof buf, "%-24s %4zu operator(s) %9.3f ms per sample", "total", operators, total * per_sample);
  lines.emplace_back(buf);
  return lines;
}

}  // namespace npu_eval
