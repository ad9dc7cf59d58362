// The quantized graph on the host calculator: one run, the runner planned for many, tensor
// digests and the time by operator kind.
#pragma once

#include <array>
#include <atomic>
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
#include <unordered_map>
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
#include "npu_utils/error_report.h"
#include "quorvia_quantizer/sample_data.h"

#include "npu_eval/models.h"

namespace npu_eval {

// One run of the quantized graph on the host: a copy of `graph` with the sample in its inputs,
// every operator computed, each told to `observer` when one is given. Throws the calculator's error
// report when an operator fails.
npu_ir::Graph run_on_host(const npu_ir::Graph& graph, const FloatModel& model, const Sample& sample,
                          npu_executor_common::calculate::graph::Observer* observer = nullptr);

// Per input of `graph`: whether the graph makes codes of its values, which a NaN has none of: a
// quantized input, or a float one that reaches an operator on the NPU side, through operators left
// to ONNX Runtime too (an input that only ONNX Runtime reads, such as an attention mask, is not).
// Without `through_host_operators`, only inputs whose own values are quantized (a quantized input,
// or one an operator of the NPU side reads).
std::vector<bool> inputs_made_codes(const npu_ir::Graph& graph, bool through_host_operators = true);

// Whether a run of the graph can enter ONNX Runtime: an operator left to it, or a sub-graph, whose
// body may hold one. Such a call can take any time, and only the stop (request_interrupt) ends it.
bool enters_onnxruntime(const npu_ir::Graph& graph);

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
  // The same, its runs of adjacent operators left to ONNX Runtime called as `calls` says.
  using OnnxRuntimeCalls = npu_executor_common::calculate::graph::Calculator::OnnxRuntimeCalls;
  HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept, OnnxRuntimeCalls calls);
  // An estimate of the bytes one run holds at its peak (Calculator::peak_bytes).
  std::uint64_t run_bytes() const;
  // An estimate of what a run's calls into ONNX Runtime hold beyond run_bytes(), at the largest:
  // a call's working values, about its inputs and outputs again (layout copies of them), and a
  // combined call's outputs of every member at once.
  std::uint64_t onnxruntime_bytes() const;
  // Whether runs of adjacent operators left to ONNX Runtime are called as one.
  bool combines_calls() const;
  // The host runners made in the process: each is a graph planned for its runs.
  static std::size_t made();
  ~HostRunner();
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;
  // Runs the sample as run_on_host does and hands the computed graph to `use`, for the time of
  // that call only. Safe to call from several threads at once. Throws what run_on_host throws,
  // and what `use` throws; Interrupted at the next operator once a stop is asked for
  // (request_interrupt). `number` as FloatRunner::run's.
  void run(const Sample& sample, npu_executor_common::calculate::graph::Observer* observer,
           const std::function<void(const npu_ir::Graph&)>& use, std::optional<std::size_t> number = std::nullopt) const;
  // By operator index: the float tensors it writes that the NPU side reads, each with its first
  // such reader (none for an operator that writes no crossing).
  using CrossingsByWriter = std::vector<std::vector<std::pair<npu_ir_common::TensorIndex, npu_ir::OperatorIndex>>>;

 private:
  const npu_ir::Graph& graph_;
  const FloatModel& model_;
  npu_executor_common::calculate::graph::Calculator calculator_;
  Kept kept_;
  bool enters_onnxruntime_;  // whether a run can call into ONNX Runtime (its step is named then)
  // The float tensors an operator left to ONNX Runtime writes that an operator of the NPU side
  // reads (a crossing into its Quantize), by writer: a NaN there would be made a code without a
  // word, so a run refuses it (nan_crossing_text). Empty for most graphs, whose runs check nothing.
  // By index, not in a map: a look-up for every operator of every run was 3-4% of a small block's.
  CrossingsByWriter crossings_;
  std::vector<std::uint8_t> crossing_writers_;  // by operator index: whether crossings_ holds any
  // One working copy taken and put back without the lock (the one a run on one thread meets every
  // time), the others under it.
  mutable std::atomic<npu_ir::Graph*> spare_{nullptr};
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<npu_ir::Graph>> free_;
};

// The NaN that an operator left to ONNX Runtime wrote into a tensor that the NPU side reads, found
// by a run: "node 'softmax' (Softmax), left to ONNX Runtime, makes NaN on sample 1 of samples
// (counted from 0) at element [1, 0] of 'p' [2, 4], which the NPU side reads (node 'sig' (Sigmoid)):
// a NaN has no code, and it would be read as the zero point's value: keep 'p' in float: --keep-float
// p keeps it on ONNX Runtime with its readers, or leave out the samples on which the model makes NaN
// there". A keep-float trial that makes one counts as its candidate failing, where any other
// failure of a run ends the search.
class NanCrossing : public npu::Error {
 public:
  using Advice = std::string (*)(const std::string& entry);
  struct Parts {
    std::string writer;                  // "node 'softmax' (Softmax)", or "the Softmax operator 'p'" without a model
    bool writer_node = false;            // `writer` names the model's node
    std::optional<std::size_t> sample;   // the run's number, when it had one
    std::string where;                   // "at element [1, 0] of 'p' [2, 4]", or "in 'p' [2, 4]"
    std::string reader;                  // "node 'sig' (Sigmoid)", or the operator without a model
    std::string entry;                   // the keep-float entry that keeps the tensor in float: "p"
  };
  // `sample_name` names the sample ("sample 1 (counted from 0)" by its number where empty); `keep`
  // words the remedy for an entry (keep_float_advice by default).
  explicit NanCrossing(Parts parts, std::string sample_name = "", Advice keep = nullptr);
  const Parts& parts() const { return parts_; }
  bool sample_named() const { return !sample_name_.empty(); }
  // The same with the sample as the caller names it, or the remedy in other words.
  NanCrossing named(std::string sample_name) const { return NanCrossing(parts_, std::move(sample_name), keep_); }
  NanCrossing advised(Advice keep) const { return NanCrossing(parts_, sample_name_, keep); }

 private:
  Parts parts_;
  std::string sample_name_;
  Advice keep_;
};

// The crossing of a NaN that `writer`, an operator left to ONNX Runtime, wrote into `tensor`, which
// `reader` on the NPU side reads (element `element` of it, counted in order; none where the run gave
// the tensor other dims than the plan's, and the text says "in 'p' [2, 4]"), on sample `sample`
// when known; `model` (the ONNX graph quantized into `graph`), when given, names the ONNX nodes that
// write and read it (else the operators).
NanCrossing nan_crossing(const npu_ir::Graph& graph, const npu_onnx::GraphProto* model, npu_ir::OperatorIndex writer,
                         npu_ir_common::TensorIndex tensor, npu_ir::OperatorIndex reader,
                         std::optional<std::uint64_t> element, std::optional<std::size_t> sample = std::nullopt);
// The ONNX names of the tensors that an operator left to ONNX Runtime writes and the NPU side
// reads: the keep-float entries a NaN crossing's remedy names.
std::vector<std::string> crossing_entries(const npu_ir::Graph& graph);

// What a run's calls into ONNX Runtime hold beyond Calculator::peak_bytes, at the largest: a
// call's working values, about its inputs and outputs again (layout copies of them), and, for each
// of `combined` (operators called as one), every member's outputs at once (HostRunner's estimate).
std::uint64_t onnxruntime_call_bytes(const npu_ir::Graph& graph,
                                     const std::vector<std::vector<npu_ir::OperatorIndex>>& combined);

// An operator of a quantized graph that the host model cannot compute whatever its inputs hold
// (npu_executor_common::calculate::host_refusal): the NPU may take it, but no host run, and so no
// evaluation, can check it.
struct HostRefusal {
  npu_ir::OperatorIndex index;
  std::string kind, name;     // the operator's kind and name in the graph
  std::string node, op_type;  // the ONNX node it came from (its name, empty when unnamed): none found, both empty
  std::string output;         // that node's first output, which names a node without a name
  std::string reason;         // the kernel's own text
  // The --keep-float entry that keeps the node on ONNX Runtime (its name, else its op type);
  // empty when no node was found.
  std::string keep() const { return node.empty() ? op_type : node; }
  // "operator Conv2dTranspose 'y' from node 'up' (ConvTranspose)", or "... from a ConvTranspose
  // without a name, writing 'y'" (npu_onnx::node_text).
  std::string operator_text() const;
};
// The operators of `graph` that the host model cannot compute, in operator order; with `model`
// (the ONNX graph quantized into `graph`) each with its node: of the nodes between the sources of
// its inputs and those of its outputs, the first that reads a constant input's source (the
// weights pick a convolution out of the activations fused into it), else the writer of its
// first output's source.
std::vector<HostRefusal> host_refusals(const npu_ir::Graph& graph, const npu_onnx::GraphProto* model);
// The warning that a check of the placed graph gives, `keep` the form of the advice for the
// refusal's --keep-float entry ("--keep-float up keeps it on ONNX Runtime"):
// "the host model cannot compute operator ... : <reason>: the NPU takes it, but no host run can
// check it (npu_eval, run_on_host); <keep>".
std::string host_refusal_warning(const HostRefusal& refusal, const std::string& keep);
// Refuses a graph with an operator left to ONNX Runtime whose model imports an opset the bundled
// ONNX Runtime does not read (a graph quantized with ranges given by hand, which no calibration of
// such a model gives): its first run failed with ONNX Runtime's refusal of a node under the newest
// opset it knows ("Node () has input size 2 not in range [min=1, max=1]"), naming neither the
// operator nor what to do. The opset's text outermost, as the calibration says it, beneath it the
// operator's ONNX node. A model loaded by load_model is refused there already: the callers that
// take a graph from outside call it once, not each HostRunner.
void refuse_unreadable_opsets(const npu_ir::Graph& graph);
// A host run's failure with the ONNX node named: when `failure` is the calculator's report of the
// failure of a refused operator for its refusal, the same layers with the operator's (the one
// below the outermost "calculating operator#2 failed.", which stays outermost) saying which ONNX
// node it came from, that the host model cannot compute it and what keeps it on ONNX Runtime
// (`keep` of the entry); else none.
std::optional<npu_utils::ErrorReport> refusal_report(const std::exception& failure,
                                                     const std::vector<HostRefusal>& refusals,
                                                     const std::function<std::string(const std::string&)>& keep);
// A run's failure in an operator whose quantized activations' scales lie more than 2^31 apart (a
// range of (0, 0) from samples on which a tensor took no other value, or one of +-1e30), for an
// overflow: no 32-bit multiplier and shift join them, so its requantization overflows. The same
// layers with the operator's saying which two ranges and what to do, the outermost kept; else none.
std::optional<npu_utils::ErrorReport> scale_gap_report(const std::exception& failure, const npu_ir::Graph& graph);
// A run's failure whose layers name a node only as the one writing an output (ONNX Runtime's own
// form of the node, read where the run had no model at hand: "the Conv node writing 'y'") with
// that node named as the ONNX models name it ("node 'conv' (Conv)", npu_onnx::ort::named_writers),
// the calculator's typed outer layer kept, and below it, where the layer of an operator left to
// ONNX Runtime ("operator OnnxRuntime 'y'") tops the layer of the node that failed in it, that
// node's layer alone; none where no layer names a node so. `models` gives
// the models to look in: the float model, or the ONNX Runtime operators' models of a graph
// (models_of_host_operators), decoded only for such a failure.
std::optional<npu_utils::ErrorReport> named_run_failure(
    const std::exception& failure, const std::function<std::vector<std::shared_ptr<const npu_onnx::ModelProto>>()>& models);
// The same in one model, lent (its weights not copied).
std::optional<npu_utils::ErrorReport> named_run_failure(const std::exception& failure, const npu_onnx::ModelProto& model);
// Runs `step`, a run of `model` on ONNX Runtime: its failure thrown with the node named as the model
// names it (named_run_failure), where a layer names one by ONNX Runtime's form; else as it is.
template <class Step>
auto with_nodes_named(const npu_onnx::ModelProto& model, const Step& step) -> decltype(step()) {
  try {
    return step();
  } catch (const npu::Error& e) {
    if (std::optional<npu_utils::ErrorReport> named = named_run_failure(e, model)) throw *named;
    throw;
  }
}
// The models of the graph's ONNX Runtime operators, decoded (those that do not decode left out).
std::vector<std::shared_ptr<const npu_onnx::ModelProto>> models_of_host_operators(const npu_ir::Graph& graph);
// The text npu_eval and the main job give for the entry: "--keep-float up keeps it on ONNX Runtime".
std::string keep_float_advice(const std::string& entry);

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
  bool reads_tensors() const override { return false; }
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) override;
  // One more run observed to its end (its caller says so).
  void add_run() { ++runs_; }
  std::size_t runs() const { return runs_; }
  // Adds the figures of another set of runs.
  void merge(const KindTimes& other);
  // The kinds that ran, by decreasing time (then by name), for `runs` runs observed: `operators`
  // is the computations of the kind per run.
  std::vector<KindTime> table(std::size_t runs) const;

 private:
  std::vector<double> seconds_ = std::vector<double>(npu_ir::kOperatorKindCount, 0.0);
  std::vector<std::size_t> computed_ = std::vector<std::size_t>(npu_ir::kOperatorKindCount, 0);
  std::size_t runs_ = 0;
};
// The table's printed lines: one per kind with its share of the total, then the total per sample.
std::vector<std::string> profile_lines(const std::vector<KindTime>& table, std::size_t samples);
// The table's heading: the runs it times, and the first run before them that it leaves out (none
// when that run failed).
std::string profile_heading(std::size_t runs, std::optional<double> first_seconds);

}  // namespace npu_eval
