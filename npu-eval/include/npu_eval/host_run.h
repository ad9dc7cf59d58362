// The quantized graph on the host calculator: one run, the runner planned for many, tensor
// digests and the time by operator kind.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/onnx.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/graph_quantization.h"
#include "quorvia_quantizer/sample_data.h"

#include "npu_eval/models.h"

namespace npu_eval {

// One run of the quantized graph on the host: a copy of `graph` with the sample in its inputs,
// every operator computed, each told to `observer` when one is given. Throws the calculator's error
// report when an operator fails.
npu_ir::Graph run_on_host(const npu_ir::Graph& graph, const FloatModel& model, const Sample& sample,
                          npu_executor_common::calculate::graph::Observer* observer = nullptr);

// The digest of every tensor of a computed graph: (index, FNV-1a of its bytes and its length), in
// index order. What the host-run guard and npu_host_run_digests compare.
std::vector<std::pair<std::uint64_t, std::uint64_t>> tensor_digests(const npu_ir::Graph& run);

// The quantized graph planned for many host runs: its calculation order worked out once, the
// sessions of its ONNX Runtime operators made once, and working copies of the graph that the runs
// reuse (one per run going on at the same time), each put back as a fresh copy after its run,
// instead of a copy of the whole graph, its order and its sessions for every sample.
// Gives the bytes run_on_host gives, in the tensors that `kept` keeps.
class HostRunner {
 public:
  using Kept = npu_executor_common::calculate::graph::Kept;
  // Keeps references to both, which must outlive it. A run's graph holds what `kept` says: every
  // tensor, or the outputs and the tensors named, the others released after their last reader.
  HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept = Kept::everything());
  // An estimate of the bytes one run holds at its peak (Calculator::peak_bytes).
  std::uint64_t run_bytes() const;
  ~HostRunner();
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;
  // Runs the sample as run_on_host does and hands the computed graph to `use`, for the time of
  // that call only. Safe to call from several threads at once. Throws what run_on_host throws,
  // and what `use` throws. `number` as FloatRunner::run's.
  void run(const Sample& sample, npu_executor_common::calculate::graph::Observer* observer,
           const std::function<void(const npu_ir::Graph&)>& use, std::optional<std::size_t> number = std::nullopt) const;

 private:
  const npu_ir::Graph& graph_;
  const FloatModel& model_;
  npu_executor_common::calculate::graph::Calculator calculator_;
  Kept kept_;
  bool enters_onnxruntime_;  // whether a run can call into ONNX Runtime (its step is named then)
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<npu_ir::Graph>> free_;
};

// Where the host runs' time goes: the seconds of the operators of one kind, summed over the
// samples, and how many operators of that kind the graph has.
struct KindTime {
  std::string kind;
  std::size_t operators = 0;
  double seconds = 0;
};
// Adds each operator's time to its kind's figure, over every run it observes (one thread at a time).
class KindTimes final : public npu_executor_common::calculate::graph::Observer {
 public:
  bool timed() const override { return true; }
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) override;
  // Adds the figures of another set of runs.
  void merge(const KindTimes& other);
  // The kinds that ran, by decreasing time (then by name), for `runs` runs observed: `operators`
  // is the computations of the kind per run.
  std::vector<KindTime> table(std::size_t runs) const;

 private:
  std::vector<double> seconds_ = std::vector<double>(npu_ir::kOperatorKindCount, 0.0);
  std::vector<std::size_t> computed_ = std::vector<std::size_t>(npu_ir::kOperatorKindCount, 0);
};
// The table's printed lines: one per kind with its share of the total, then the total per sample.
std::vector<std::string> profile_lines(const std::vector<KindTime>& table, std::size_t samples);

}  // namespace npu_eval
