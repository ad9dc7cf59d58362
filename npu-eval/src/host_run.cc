// The quantized graph's host runs: one run, the planned runner, digests and time by kind.
#include "npu_eval/host_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "npu_eval/figures.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_onnx/ort_failure.h"
#include "npu_onnx/ort_session.h"
#include "npu_onnx/type_words.h"
#include "npu_quantizer/onnx_runtime_executor.h"
#include "npu_utils/list_option.h"
#include "npu_utils/nan_scan.h"
#include "npu_utils/text.h"
#include "quorvia_quantizer/placement.h"
#include "run_steps.h"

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

bool enters_onnxruntime(const npu_ir::Graph& graph) {
  for (const npu_ir::Operator& op : graph.operators()) {
    if (op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::SubGraph)) return true;
  }
  return false;
}

namespace {

// Ends a run at the next operator once a stop is asked for (check_interrupt), telling `inner`
// (when given) of each operator otherwise.
// With `crossings` (HostRunner's), a NaN an operator left to ONNX Runtime hands on to the NPU side
// ends the run at that operator, before any reader makes a code of it.
class InterruptCheck final : public npu_executor_common::calculate::graph::Observer {
 public:
  // `writes`, by operator index: whether `crossings` holds any for it.
  explicit InterruptCheck(Observer* inner, const HostRunner::CrossingsByWriter* crossings = nullptr,
                          std::span<const std::uint8_t> writes = {}, const npu_ir::Graph* planned = nullptr,
                          const npu_onnx::GraphProto* model = nullptr, std::optional<std::size_t> sample = std::nullopt)
      : inner_(inner), writes_(writes), crossings_(crossings), planned_(planned), model_(model), sample_(sample) {}
  bool timed() const override { return inner_ != nullptr && inner_->timed(); }
  // The crossings' check reads a tensor's values in whatever order the run laid it out (a NaN is one
  // anywhere), so it leaves the run's layouts as they are.
  bool reads_tensors() const override { return inner_ != nullptr && inner_->reads_tensors(); }
  // Told of every operator of every run: most write no crossing, and cost a compare and a byte's
  // load here. Both ways end in a jump, the check out of line, so theirs sets up no frame (the
  // check inlined set one up for every operator, and the walk to a writer's list was paid by each:
  // 2-3% of a small block's run).
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) override {
    check_interrupt();
    if (index.value < writes_.size() && writes_[index.value] != 0) return checked_then_told(index, graph, seconds);
    if (inner_) inner_->computed(index, graph, seconds);
  }
  void looked_up(npu_ir::OperatorIndex index) override {
    if (inner_) inner_->looked_up(index);
  }

 private:
  [[gnu::noinline]] void checked_then_told(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) {
    check_crossings(index, graph);
    if (inner_) inner_->computed(index, graph, seconds);
  }
  void check_crossings(npu_ir::OperatorIndex index, const npu_ir::Graph& graph) const {
    for (const auto& [tensor, reader] : (*crossings_)[index.value]) {
      const npu_ir_common::Tensor& t = graph.tensor(tensor);
      if (!t.has_data()) continue;
      const std::optional<std::uint64_t> i = npu_utils::first_nan(t.buffer().as_bytes());
      if (!i) continue;
      // Of other dims than the plan's (dims a run gives), its element is not placed by them.
      const bool in_order = planned_ == nullptr || t.shape() == planned_->tensor(tensor).shape();
      throw nan_crossing(graph, model_, index, tensor, reader, in_order ? i : std::nullopt, sample_);
    }
  }
  Observer* inner_;
  std::span<const std::uint8_t> writes_;
  const HostRunner::CrossingsByWriter* crossings_;
  const npu_ir::Graph* planned_;  // the graph as planned, whose shapes give the order of values
  const npu_onnx::GraphProto* model_;
  std::optional<std::size_t> sample_;
};

// The float tensors an operator left to ONNX Runtime writes that an operator of the NPU side
// reads, by writer (its operator index; none past the last writer that has one), each with the
// first such reader.
HostRunner::CrossingsByWriter crossings_of(const npu_ir::Graph& graph) {
  HostRunner::CrossingsByWriter crossings;
  std::unordered_map<std::uint64_t, npu_ir::OperatorIndex> host_writer;
  for (std::size_t k = 0; k < graph.operator_count(); ++k) {
    const npu_ir::OperatorIndex index{k};
    const npu_ir::Operator& op = graph.operator_at(index);
    if (!op.option.is(npu_ir::OperatorKind::OnnxRuntime)) continue;
    for (npu_ir_common::TensorIndex t : op.option.outputs()) {
      if (graph.tensors().contains(t) && graph.tensor(t).element_type().kind() == npu_ir_common::ElementKind::Float32) {
        host_writer.emplace(t.value, index);
      }
    }
  }
  for (std::size_t k = 0; k < graph.operator_count() && !host_writer.empty(); ++k) {
    const npu_ir::OperatorIndex index{k};
    const npu_ir::Operator& op = graph.operator_at(index);
    if (quorvia_quantizer::runs_on_host(op)) continue;
    for (npu_ir_common::TensorIndex t : op.option.inputs()) {
      const auto writer = host_writer.find(t.value);
      if (writer == host_writer.end()) continue;
      if (writer->second.value >= crossings.size()) crossings.resize(writer->second.value + 1);
      auto& read = crossings[writer->second.value];
      // One reader names the crossing.
      if (std::none_of(read.begin(), read.end(), [&](const auto& c) { return c.first == t; })) read.emplace_back(t, index);
    }
  }
  return crossings;
}

// The types ONNX Runtime's layer passes in and out of a call, in their order.
const npu_onnx::TypeReader& host_run_passes() {
  const std::vector<npu_onnx::DataType>& types = ort_passed_types();
  static const npu_onnx::TypeReader reader{"the host run", "passes", "quantize", types};
  return reader;
}

// A float16 or bfloat16 value in or out of an operator left to ONNX Runtime (a graph quantized with
// ranges given by hand, which no calibration of such a model gives) fails every run with the
// layer's text alone ("not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16"), naming neither
// the tensor nor what to do. Refused before the run is planned: that text outermost, beneath it the
// tensor, its ONNX node (from the operator's model, decoded only then) and the remedy.
void refuse_unpassed_values(const npu_ir::Graph& graph) {
  using npu_ir_common::ElementKind;
  for (const npu_ir::Operator& op : graph.operators()) {
    const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr) continue;
    const auto unpassed = [&](npu_ir_common::TensorIndex t) -> std::optional<npu_onnx::DataType> {
      if (t == o->model || !graph.tensors().contains(t)) return std::nullopt;
      const ElementKind kind = graph.tensor(t).element_type().kind();
      if (kind == ElementKind::Float16) return npu_onnx::DataType::Float16;
      if (kind == ElementKind::Bfloat16) return npu_onnx::DataType::Bfloat16;
      return std::nullopt;
    };
    std::vector<npu_ir_common::TensorIndex> values = op.option.outputs();
    const auto inputs = op.option.inputs();
    values.insert(values.end(), inputs.begin(), inputs.end());
    for (npu_ir_common::TensorIndex t : values) {
      const std::optional<npu_onnx::DataType> dt = unpassed(t);
      if (!dt) continue;
      const std::string& name = graph.tensor(t).name();
      std::string node;
      if (graph.tensor(o->model).has_data()) {
        try {
          const npu_onnx::ModelProto sub = npu_onnx::ModelProto::decode(graph.tensor(o->model).buffer().as_bytes());
          const auto named = [](const npu_onnx::NodeProto& n) { return "node '" + n.name + "' (" + n.op_type + ")"; };
          for (const npu_onnx::NodeProto& n : sub.graph ? sub.graph->node : std::vector<npu_onnx::NodeProto>{}) {
            if (std::find(n.output.begin(), n.output.end(), name) != n.output.end()) {
              node = " (the output of " + named(n) + ")";
              break;
            }
            if (node.empty() && std::find(n.input.begin(), n.input.end(), name) != n.input.end()) {
              node = " (read by " + named(n) + ")";
            }
          }
        } catch (const std::exception&) {
          // A model that does not decode names no node: the tensor is named all the same.
        }
      }
      throw npu_utils::ErrorReport("tensor '" + name + "'" + node + " is " + std::string(npu_onnx::type_word(*dt)) +
                                   ", and " + npu_onnx::unread_type_text(host_run_passes(), *dt, npu_onnx::TensorPlace::Between))
          .context("not implemented: " +
                   std::string(npu_onnx::ort::element_type_name(static_cast<ONNXTensorElementDataType>(*dt))));
    }
  }
}

std::atomic<std::size_t> host_runners_made{0};

}  // namespace

// Each operator's model is decoded with its weights left in place.
void refuse_unreadable_opsets(const npu_ir::Graph& graph) {
  for (const npu_ir::Operator& op : graph.operators()) {
    const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr || !graph.tensors().contains(o->model) || !graph.tensor(o->model).has_data()) continue;
    npu_onnx::DeferredModel sub;
    try {
      sub = npu_onnx::DeferredModel::decode(graph.tensor(o->model).buffer().as_bytes());
    } catch (const std::exception&) {
      continue;  // the run says what is wrong with it
    }
    try {
      npu_quantizer::check_opsets_readable(sub.model);
    } catch (const npu::Error& e) {
      const bool named = sub.model.graph && !sub.model.graph->node.empty();
      throw npu_utils::ErrorReport((named ? npu_onnx::node_text(sub.model.graph->node.front()) : "an operator") +
                                   " is left to ONNX Runtime, which runs it on the host")
          .context(e.what());
    }
  }
}

HostRunner::HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept)
    : HostRunner(graph, model, std::move(kept), OnnxRuntimeCalls::Combined) {}

HostRunner::HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept, OnnxRuntimeCalls calls)
    : graph_((refuse_unpassed_values(graph), graph)),
      model_(model),
      calculator_(graph, npu_executor_common::calculate::graph::Calculator::Sessions::Kept, calls),
      kept_(std::move(kept)),
      enters_onnxruntime_(enters_onnxruntime(graph)) {
  host_runners_made.fetch_add(1, std::memory_order_relaxed);
  crossings_ = crossings_of(graph);
  crossing_writers_.resize(crossings_.size(), 0);
  for (std::size_t writer = 0; writer < crossings_.size(); ++writer) crossing_writers_[writer] = !crossings_[writer].empty();
}

std::size_t HostRunner::made() { return host_runners_made.load(std::memory_order_relaxed); }

HostRunner::~HostRunner() { delete spare_.load(std::memory_order_acquire); }

std::uint64_t HostRunner::run_bytes() const { return calculator_.peak_bytes(graph_, kept_); }

bool HostRunner::combines_calls() const { return !calculator_.onnxruntime_groups().empty(); }

std::uint64_t onnxruntime_call_bytes(const npu_ir::Graph& graph,
                                     const std::vector<std::vector<npu_ir::OperatorIndex>>& combined) {
  const auto bytes = [&](npu_ir_common::TensorIndex t) {
    return npu_executor_common::calculate::graph::Calculator::tensor_bytes(graph, t);
  };
  const auto outputs_of = [&](const npu_ir::Operator& op) {
    std::uint64_t sum = 0;
    for (npu_ir_common::TensorIndex t : op.option.outputs()) sum = npu_utils::saturating_add(sum, bytes(t));
    return sum;
  };
  const auto working = [&](const npu_ir::Operator& op) {
    std::uint64_t sum = outputs_of(op);
    for (npu_ir_common::TensorIndex t : op.option.inputs()) {
      // The sub-model itself is an input of the operator, not a value of the run.
      if (const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>(); o && t == o->model) continue;
      sum = npu_utils::saturating_add(sum, bytes(t));
    }
    return sum;
  };
  std::uint64_t most = 0;
  for (const npu_ir::Operator& op : graph.operators()) {
    if (op.option.is(npu_ir::OperatorKind::OnnxRuntime)) most = std::max(most, working(op));
  }
  // A combined call installs every member's outputs at once, beside the working values of its
  // largest member; its outputs are counted in run_bytes() one member at a time.
  for (const std::vector<npu_ir::OperatorIndex>& group : combined) {
    std::uint64_t outputs = 0, largest = 0;
    for (npu_ir::OperatorIndex index : group) {
      const npu_ir::Operator& op = graph.operator_at(index);
      outputs = npu_utils::saturating_add(outputs, outputs_of(op));
      largest = std::max(largest, working(op));
    }
    most = std::max(most, npu_utils::saturating_add(outputs, largest));
  }
  return most;
}

std::uint64_t HostRunner::onnxruntime_bytes() const {
  return enters_onnxruntime_ ? onnxruntime_call_bytes(graph_, calculator_.onnxruntime_groups()) : 0;
}

void HostRunner::run(const Sample& sample, npu_executor_common::calculate::graph::Observer* observer,
                     const std::function<void(const npu_ir::Graph&)>& use, std::optional<std::size_t> number) const {
  // Operators left to ONNX Runtime run inside it. A run that cannot enter ONNX Runtime has nothing
  // for it to name, and skips its two thread-id calls and its walk of the table.
  std::optional<npu_onnx::ort::StepScope> step;
  if (enters_onnxruntime_) step.emplace(npu_onnx::ort::RunStep::HostRun, number);
  std::unique_ptr<npu_ir::Graph> work(spare_.exchange(nullptr, std::memory_order_acquire));
  if (!work) {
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
      npu_ir::Graph* empty = nullptr;
      if (runner.spare_.compare_exchange_strong(empty, work.get(), std::memory_order_acq_rel,
                                                std::memory_order_relaxed)) {
        work.release();
        return;
      }
      const std::lock_guard<std::mutex> lock(runner.mutex_);
      runner.free_.push_back(std::move(work));
    }
  } give_back{*this, work};
  feed(*work, model_, sample);
  InterruptCheck checked(observer, &crossings_, crossing_writers_, &graph_,
                         model_.proto.graph ? &*model_.proto.graph : nullptr, number);
  try {
    calculate(calculator_, *work, &checked, kept_);
  } catch (const npu_utils::ErrorReport& r) {
    // A divisor the sample makes 0 is the sample's fault, not the operator's: its text is the failure.
    if (const auto* zero = r.root_as<npu_onnx::ort::DivisionByZero>()) throw *zero;
    throw;
  }
  use(*work);
}

namespace {

// The ONNX names a tensor of the graph stands for (its sources), none for a tensor the graph lacks.
std::vector<std::string> onnx_sources(const npu_ir::Graph& graph, npu_ir_common::TensorIndex t) {
  std::vector<std::string> names;
  if (!graph.tensors().contains(t)) return names;
  for (const npu_ir_common::TensorUid& uid : graph.tensor(t).source().uids()) {
    if (const auto* onnx = std::get_if<npu_ir_common::TensorUid::Onnx>(&uid.inner)) names.push_back(onnx->name);
  }
  return names;
}

// The ONNX node an operator of the graph came from (host_refusals says which), or null.
const npu_onnx::NodeProto* onnx_node_of(const npu_ir::Graph& graph, const npu_ir::Operator& op,
                                        const npu_onnx::GraphProto& model) {
  std::unordered_map<std::string_view, std::size_t> writer;
  for (std::size_t k = 0; k < model.node.size(); ++k) {
    for (const std::string& out : model.node[k].output) writer.emplace(out, k);
  }
  std::unordered_set<std::string> inputs, constants;
  for (npu_ir_common::TensorIndex t : op.option.inputs()) {
    const bool constant = graph.tensors().contains(t) && graph.tensor(t).has_data();
    for (std::string& name : onnx_sources(graph, t)) {
      if (constant) constants.insert(name);
      inputs.insert(std::move(name));
    }
  }
  std::vector<std::string> outputs;
  for (npu_ir_common::TensorIndex t : op.option.outputs()) {
    for (std::string& name : onnx_sources(graph, t)) outputs.push_back(std::move(name));
  }
  // The nodes between: back from the outputs' sources to the inputs', each node once.
  std::vector<std::uint8_t> between(model.node.size(), 0);
  std::vector<std::string_view> todo(outputs.begin(), outputs.end());
  while (!todo.empty()) {
    const std::string_view name = todo.back();
    todo.pop_back();
    const auto w = writer.find(name);
    if (inputs.contains(std::string(name)) || w == writer.end() || std::exchange(between[w->second], 1)) continue;
    for (const std::string& in : model.node[w->second].input) todo.push_back(in);
  }
  for (std::size_t k = 0; k < model.node.size(); ++k) {
    if (!between[k]) continue;
    for (const std::string& in : model.node[k].input) {
      if (constants.contains(in)) return &model.node[k];
    }
  }
  if (outputs.empty()) return nullptr;
  const auto w = writer.find(outputs.front());
  return w == writer.end() ? nullptr : &model.node[w->second];
}

// The keep-float entry that keeps a crossing tensor in float: the ONNX name it stands for, else its own.
std::string crossing_entry(const npu_ir::Graph& graph, npu_ir_common::TensorIndex t) {
  const std::vector<std::string> sources = onnx_sources(graph, t);
  return sources.empty() ? graph.tensor(t).name() : sources.front();
}

}  // namespace

std::string HostRefusal::operator_text() const {
  std::string text = "operator " + kind + (name.empty() ? " (unnamed)" : " '" + name + "'");
  if (!op_type.empty()) text += " from " + npu_onnx::node_text(node, op_type, output);
  return text;
}

std::vector<HostRefusal> host_refusals(const npu_ir::Graph& graph, const npu_onnx::GraphProto* model) {
  std::vector<HostRefusal> refusals;
  for (std::size_t k = 0; k < graph.operator_count(); ++k) {
    const npu_ir::OperatorIndex index{static_cast<std::uint32_t>(k)};
    const npu_ir::Operator& op = graph.operator_at(index);
    std::optional<std::string> reason = npu_executor_common::calculate::host_refusal(op.option);
    if (!reason) continue;
    HostRefusal& r = refusals.emplace_back();
    r.index = index;
    r.kind = std::string(op.option.variant_name());
    r.name = op.name;
    r.reason = std::move(*reason);
    if (const npu_onnx::NodeProto* node = model ? onnx_node_of(graph, op, *model) : nullptr) {
      r.node = node->name;
      r.op_type = node->op_type;
      if (!node->output.empty()) r.output = node->output.front();
    }
  }
  return refusals;
}

namespace {

// The calculator's report of an operator's failure (its outermost layer, the operator's, then the
// entry's chain) rebuilt from the root out with the operator's layer in the words `layer` gives for
// it, the typed outer layer added back; none where it is no such report or `layer` gives none.
std::optional<npu_utils::ErrorReport> with_operator_layer(
    const std::exception& failure,
    const std::function<std::optional<std::string>(const npu_utils::ErrorReport&,
                                                   const npu_executor_common::calculate::graph::OperatorFailure&)>& layer) {
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&failure);
  const auto* failed = report ? report->find<npu_executor_common::calculate::graph::OperatorFailure>() : nullptr;
  if (!failed || report->chain().size() < 3) return std::nullopt;
  std::optional<std::string> said = layer(*report, *failed);
  if (!said) return std::nullopt;
  const std::vector<std::string>& chain = report->chain();
  npu_utils::ErrorReport named(chain.back());
  for (std::size_t k = chain.size() - 1; k-- > 2;) named.add_context(chain[k]);
  named.add_context(std::move(*said));
  named.add_context(*failed);
  return named;
}

}  // namespace

std::optional<npu_utils::ErrorReport> scale_gap_report(const std::exception& failure, const npu_ir::Graph& graph) {
  return with_operator_layer(failure, [&](const npu_utils::ErrorReport& report,
                                          const npu_executor_common::calculate::graph::OperatorFailure& failed)
                                          -> std::optional<std::string> {
    if (failed.index.index() >= graph.operator_count()) return std::nullopt;
    if (report.root_message().find(" with overflow") == std::string::npos) return std::nullopt;
    const npu_ir::Operator& op = graph.operator_at(failed.index);
    struct Scaled {
      npu_ir_common::TensorIndex t;
      double scale;
    };
    std::optional<Scaled> finest, coarsest;
    std::vector<npu_ir_common::TensorIndex> tensors = op.option.inputs();
    for (npu_ir_common::TensorIndex t : op.option.outputs()) tensors.push_back(t);
    for (npu_ir_common::TensorIndex t : tensors) {
      if (!graph.tensors().contains(t)) continue;
      const npu_ir_common::Tensor& tensor = graph.tensor(t);
      // Weights carry scales of their own that their products take apart: activations only.
      if (tensor.has_data() || !tensor.element_type().is_per_tensor_quantized()) continue;
      const double scale = tensor.element_type().scale();
      if (!(scale > 0) || !std::isfinite(scale)) continue;
      if (!finest || scale < finest->scale) finest = Scaled{t, scale};
      if (!coarsest || scale > coarsest->scale) coarsest = Scaled{t, scale};
    }
    if (!finest || !(coarsest->scale / finest->scale > 2147483648.0)) return std::nullopt;
    // A range of (0, 0) is stored as (0, f64 epsilon): said as given.
    const auto range_of = [&](npu_ir_common::TensorIndex t) {
      const auto [lo, hi] = graph.tensor(t).element_type().value_range_per_tensor();
      const bool point = lo == 0 && hi == std::numeric_limits<double>::epsilon();
      return "'" + npu_utils::escaped(graph.tensor(t).name(), '\'') + "' (" + npu_utils::display_f64(lo) + ", " +
             (point ? std::string("0") : npu_utils::display_f64(hi)) + ")" +
             (point ? " (its samples held no other value than 0)" : "");
    };
    return report.chain()[1] + " requantizes between the ranges of " + range_of(finest->t) + " and " +
           range_of(coarsest->t) + ", whose steps lie too far apart for the NPU's 32-bit multiplier: calibrate on "
           "samples on which both spread their values, or give them ranges of like widths";
  });
}

std::optional<npu_utils::ErrorReport> named_run_failure(
    const std::exception& failure, const std::function<std::vector<std::shared_ptr<const npu_onnx::ModelProto>>()>& models) {
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&failure);
  const std::vector<std::string> chain = report ? report->chain() : std::vector<std::string>{failure.what()};
  const bool unnamed = std::any_of(chain.begin(), chain.end(),
                                   [](const std::string& layer) { return layer.find(" node writing '") != std::string::npos; });
  // A node the failure names that no model holds is ONNX Runtime's own (a fusion of the model's nodes).
  const bool ran = std::any_of(chain.begin(), chain.end(), [](const std::string& layer) {
    return layer.find(") failed when ONNX Runtime ran it") != std::string::npos;
  });
  if (!unnamed && !ran) return std::nullopt;
  std::vector<std::string> named = chain;
  const std::vector<std::shared_ptr<const npu_onnx::ModelProto>> all = models();
  for (const std::shared_ptr<const npu_onnx::ModelProto>& model : all) {
    for (std::string& layer : named) layer = npu_onnx::ort::named_writers(std::move(layer), *model);
  }
  std::vector<const npu_onnx::ModelProto*> held;
  for (const std::shared_ptr<const npu_onnx::ModelProto>& model : all) held.push_back(model.get());
  for (std::string& layer : named) layer = npu_onnx::ort::runtime_nodes_named(std::move(layer), held);
  const auto* failed = report ? report->find<npu_executor_common::calculate::graph::OperatorFailure>() : nullptr;
  const bool typed = failed != nullptr && named.size() > 1 && named.front() == failed->what();
  // The host run's layer of an operator left to ONNX Runtime ("operator OnnxRuntime 'y'", our kind and
  // the tensor it writes) above the layer naming the model's node that failed in it says nothing the
  // user's model knows: the node's layer follows the outermost text alone.
  static constexpr std::string_view kLeftOperator = "operator OnnxRuntime ";
  if (typed && named.size() > 2 && named[1].starts_with(kLeftOperator) &&
      named[2].find(" failed when ONNX Runtime ran it") != std::string::npos) {
    named.erase(named.begin() + 1);
  }
  if (named == chain) return std::nullopt;
  // The layers rebuilt from the root out; the calculator's outermost one typed again.
  npu_utils::ErrorReport out(named.back());
  for (std::size_t k = named.size() - 1; k-- > (typed ? 1 : 0);) out.add_context(named[k]);
  if (typed) out.add_context(*failed);
  return out;
}

std::optional<npu_utils::ErrorReport> named_run_failure(const std::exception& failure, const npu_onnx::ModelProto& model) {
  return named_run_failure(failure, [&] {
    return std::vector<std::shared_ptr<const npu_onnx::ModelProto>>{
        std::shared_ptr<const npu_onnx::ModelProto>(&model, [](const npu_onnx::ModelProto*) {})};
  });
}

std::vector<std::shared_ptr<const npu_onnx::ModelProto>> models_of_host_operators(const npu_ir::Graph& graph) {
  std::vector<std::shared_ptr<const npu_onnx::ModelProto>> models;
  for (const npu_ir::Operator& op : graph.operators()) {
    const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr || !graph.tensor(o->model).has_data()) continue;
    try {
      models.push_back(std::make_shared<const npu_onnx::ModelProto>(
          npu_onnx::ModelProto::decode(graph.tensor(o->model).buffer().as_bytes())));
    } catch (const std::exception&) {
      // A model that does not decode names no node: the failure's words stay as they are.
    }
  }
  return models;
}

std::string keep_float_advice(const std::string& entry) {
  return "--keep-float " + npu_utils::shell_word(npu_utils::list_option_text({entry})) + " keeps it on ONNX Runtime";
}

std::string host_refusal_warning(const HostRefusal& refusal, const std::string& keep) {
  return "the host model cannot compute " + refusal.operator_text() + ": " + refusal.reason +
         ": the NPU takes it, but no host run can check it (npu_eval, run_on_host)" + (keep.empty() ? "" : "; " + keep);
}

std::optional<npu_utils::ErrorReport> refusal_report(const std::exception& failure,
                                                     const std::vector<HostRefusal>& refusals,
                                                     const std::function<std::string(const std::string&)>& keep) {
  return with_operator_layer(failure, [&](const npu_utils::ErrorReport& report,
                                          const npu_executor_common::calculate::graph::OperatorFailure& failed)
                                          -> std::optional<std::string> {
    for (const HostRefusal& r : refusals) {
      if (r.index.value != failed.index.value || report.root_message() != r.reason) continue;
      // The operator's layer in the words of the refusal.
      const std::string entry = r.keep();
      return r.operator_text() + ", which the host model cannot compute" + (entry.empty() ? "" : " (" + keep(entry) + ")");
    }
    return std::nullopt;
  });
}

void KindTimes::computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) {
  const auto kind = static_cast<std::size_t>(graph.operator_at(index).option.kind());
  seconds_.at(kind) += seconds;
  ++computed_.at(kind);
}

void KindTimes::merge(const KindTimes& other) {
  runs_ += other.runs_;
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
    std::snprintf(buf, sizeof buf, "%-24s %4zu %-11s %9.3f ms per sample %5.1f%%", k.kind.c_str(), k.operators,
                  k.operators == 1 ? "operator" : "operators", k.seconds * per_sample, total > 0 ? 100.0 * k.seconds / total : 0.0);
    lines.emplace_back(buf);
  }
  std::snprintf(buf, sizeof buf, "%-24s %4zu %-11s %9.3f ms per sample", "total", operators,
                operators == 1 ? "operator" : "operators", total * per_sample);
  lines.emplace_back(buf);
  return lines;
}

std::string profile_heading(std::size_t runs, std::optional<double> first_seconds) {
  std::string text = "host run by operator kind (" + count_text(runs, "sample") + ", each run alone";
  if (first_seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", *first_seconds * 1e3);
    text += ", after a first run of " + std::string(buf) + " ms that made the plans and first memory, not counted";
  }
  return text + "):";
}

NanCrossing::NanCrossing(Parts parts, std::string sample_name, Advice keep)
    : npu::Error([&] {
        const std::string on = !parts.sample ? ""
                               : sample_name.empty() ? " on sample " + std::to_string(*parts.sample) + " (counted from 0)"
                                                     : " on " + sample_name;
        const std::string who = parts.writer + (parts.writer_node ? ", left to ONNX Runtime," : " left to ONNX Runtime");
        return who + " makes NaN" + on + " " + parts.where + ", which the NPU side reads (" + parts.reader +
               "): a NaN has no code, and it would be read as the zero point's value: keep " + quoted_name(parts.entry) +
               " in float: " + (keep ? keep : keep_float_advice)(parts.entry) +
               " with its readers, or leave out the samples on which the model makes NaN there";
      }()),
      parts_(std::move(parts)),
      sample_name_(std::move(sample_name)),
      keep_(keep) {}

NanCrossing nan_crossing(const npu_ir::Graph& graph, const npu_onnx::GraphProto* model, npu_ir::OperatorIndex writer,
                         npu_ir_common::TensorIndex tensor, npu_ir::OperatorIndex reader,
                         std::optional<std::uint64_t> element, std::optional<std::size_t> sample) {
  const npu_ir::Operator& made = graph.operator_at(writer);
  const npu_ir::Operator& reads = graph.operator_at(reader);
  const auto* o = made.option.get_if<npu_ir::op::OnnxRuntime>();
  const std::string kind = o ? o->name : std::string(made.option.variant_name());
  NanCrossing::Parts parts;
  parts.sample = sample;
  const npu_ir_common::Tensor& t = graph.tensor(tensor);
  parts.entry = crossing_entry(graph, tensor);
  if (const npu_onnx::NodeProto* node = model ? onnx_node_of(graph, made, *model) : nullptr) {
    parts.writer = npu_onnx::node_text(*node);
    parts.writer_node = true;
  } else {
    parts.writer = "the " + kind + " operator " + quoted_name(made.name);
  }
  // The reader the NPU side has is often an operator of its own (the Quantize of the tensor): the
  // ONNX node named is one that reads the tensor and whose output an NPU operator reached from that
  // reader writes, past the operators that stand for the tensor itself. Not any NPU operator's: a
  // node left to ONNX Runtime whose own output later crosses has a Quantize of it too.
  parts.reader = std::string(reads.option.variant_name()) + " " + quoted_name(reads.name);
  if (model) {
    std::unordered_map<std::uint64_t, std::vector<npu_ir::OperatorIndex>> readers;
    for (std::size_t k = 0; k < graph.operator_count(); ++k) {
      const npu_ir::OperatorIndex index{k};
      const npu_ir::Operator& op = graph.operator_at(index);
      if (quorvia_quantizer::runs_on_host(op)) continue;
      for (npu_ir_common::TensorIndex in : op.option.inputs()) readers[in.value].push_back(index);
    }
    std::unordered_set<std::string> npu_written;
    std::unordered_set<std::uint64_t> seen{reader.value};
    std::vector<npu_ir::OperatorIndex> todo{reader};
    while (!todo.empty()) {
      const npu_ir::Operator& op = graph.operator_at(todo.back());
      todo.pop_back();
      for (npu_ir_common::TensorIndex out : op.option.outputs()) {
        std::vector<std::string> names = onnx_sources(graph, out);
        if (std::find(names.begin(), names.end(), parts.entry) == names.end()) {
          for (std::string& name : names) npu_written.insert(std::move(name));
          continue;
        }
        const auto next = readers.find(out.value);
        if (next == readers.end()) continue;
        for (npu_ir::OperatorIndex r : next->second) {
          if (seen.insert(r.value).second) todo.push_back(r);
        }
      }
    }
    for (const npu_onnx::NodeProto& node : model->node) {
      const bool reads_it = std::find(node.input.begin(), node.input.end(), parts.entry) != node.input.end();
      if (reads_it && std::any_of(node.output.begin(), node.output.end(),
                                  [&](const std::string& out) { return npu_written.contains(out); })) {
        parts.reader = npu_onnx::node_text(node);
        break;
      }
    }
  }
  const std::vector<std::uint64_t> dims = t.shape().sizes();
  std::string at = element ? "at element " + std::to_string(*element) + " " : "";
  if (element && element_count(dims) * sizeof(float) == t.buffer().as_bytes().size()) {
    std::vector<std::uint64_t> index(dims.size());
    std::uint64_t rest = *element;
    for (std::size_t j = dims.size(); j-- > 0;) {
      index[j] = dims[j] ? rest % dims[j] : 0;
      rest = dims[j] ? rest / dims[j] : 0;
    }
    at = "at element " + dims_text(index) + " ";
  }
  parts.where = at + (at.empty() ? "in " : "of ") + quoted_name(parts.entry) + " " + dims_text(dims);
  return NanCrossing(std::move(parts));
}

std::vector<std::string> crossing_entries(const npu_ir::Graph& graph) {
  std::vector<std::string> entries;
  for (const auto& read : crossings_of(graph)) {
    for (const auto& [tensor, reader] : read) entries.push_back(crossing_entry(graph, tensor));
  }
  return entries;
}

// Through operators left to ONNX Runtime too: a NaN they hand on to the NPU side is made a code there.
std::vector<bool> inputs_made_codes(const npu_ir::Graph& graph, bool through_host_operators) {
  std::unordered_map<std::uint64_t, std::vector<const npu_ir::Operator*>> readers;
  for (const npu_ir::Operator& op : graph.operators()) {
    for (npu_ir_common::TensorIndex t : op.option.inputs()) readers[t.value].push_back(&op);
  }
  std::vector<bool> coded(graph.inputs().size(), false);
  for (std::size_t i = 0; i < coded.size(); ++i) {
    const npu_ir_common::TensorIndex input = graph.inputs()[i];
    if (graph.tensors().contains(input) && graph.tensor(input).element_type().is_quantized()) {
      coded[i] = true;
      continue;
    }
    std::unordered_set<std::uint64_t> reached{input.value};
    std::vector<std::uint64_t> next{input.value};
    while (!next.empty() && !coded[i]) {
      const std::uint64_t t = next.back();
      next.pop_back();
      const auto found = readers.find(t);
      if (found == readers.end()) continue;
      for (const npu_ir::Operator* op : found->second) {
        if (!quorvia_quantizer::runs_on_host(*op)) {
          coded[i] = true;
          break;
        }
        if (!through_host_operators) continue;
        for (npu_ir_common::TensorIndex out : op->option.outputs()) {
          if (reached.insert(out.value).second) next.push_back(out.value);
        }
      }
    }
  }
  return coded;
}

}  // namespace npu_eval
