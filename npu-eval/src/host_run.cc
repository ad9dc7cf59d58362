// The quantized graph's host runs: one run, the planned runner, digests and time by kind.
#include "npu_eval/host_run.h"

#include <algorithm>
#include <array>
#include <atomic>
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

#include "npu_executor_common/calculate/dispatch.h"
#include "npu_onnx/ort_failure.h"
#include "npu_utils/list_option.h"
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

namespace {

// Whether a run of the graph can enter ONNX Runtime: an operator left to it, or a sub-graph, whose
// body may hold one.
bool enters_onnxruntime(const npu_ir::Graph& graph) {
  for (const npu_ir::Operator& op : graph.operators()) {
    if (op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::SubGraph)) return true;
  }
  return false;
}

// Ends a run at the next operator once a stop is asked for (check_interrupt), telling `inner`
// (when given) of each operator otherwise.
class InterruptCheck final : public npu_executor_common::calculate::graph::Observer {
 public:
  explicit InterruptCheck(Observer* inner) : inner_(inner) {}
  bool timed() const override { return inner_ != nullptr && inner_->timed(); }
  bool reads_tensors() const override { return inner_ != nullptr && inner_->reads_tensors(); }
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) override {
    check_interrupt();
    if (inner_) inner_->computed(index, graph, seconds);
  }
  void looked_up(npu_ir::OperatorIndex index) override {
    if (inner_) inner_->looked_up(index);
  }

 private:
  Observer* inner_;
};

std::atomic<std::size_t> host_runners_made{0};

}  // namespace

HostRunner::HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept)
    : HostRunner(graph, model, std::move(kept), OnnxRuntimeCalls::Combined) {}

HostRunner::HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept, OnnxRuntimeCalls calls)
    : graph_(graph),
      model_(model),
      calculator_(graph, npu_executor_common::calculate::graph::Calculator::Sessions::Kept, calls),
      kept_(std::move(kept)),
      enters_onnxruntime_(enters_onnxruntime(graph)) {
  host_runners_made.fetch_add(1, std::memory_order_relaxed);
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
  InterruptCheck checked(observer);
  calculate(calculator_, *work, &checked, kept_);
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
  if (named == chain) return std::nullopt;
  // The layers rebuilt from the root out; the calculator's outermost one typed again.
  const auto* failed = report ? report->find<npu_executor_common::calculate::graph::OperatorFailure>() : nullptr;
  const bool typed = failed != nullptr && named.size() > 1 && named.front() == failed->what();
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
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&failure);
  const auto* failed = report ? report->find<npu_executor_common::calculate::graph::OperatorFailure>() : nullptr;
  // The calculator's report: its outermost layer, the operator's, then the entry's chain.
  if (!failed || report->chain().size() < 3) return std::nullopt;
  for (const HostRefusal& r : refusals) {
    if (r.index.value != failed->index.value || report->root_message() != r.reason) continue;
    // The layers rebuilt from the root out, the operator's in the words of the refusal.
    const std::vector<std::string>& chain = report->chain();
    npu_utils::ErrorReport named(chain.back());
    for (std::size_t k = chain.size() - 1; k-- > 2;) named.add_context(chain[k]);
    const std::string entry = r.keep();
    named.add_context(r.operator_text() + ", which the host model cannot compute" +
                      (entry.empty() ? "" : " (" + keep(entry) + ")"));
    named.add_context(*failed);
    return named;
  }
  return std::nullopt;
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
    std::snprintf(buf, sizeof buf, "%-24s %4zu operator(s) %9.3f ms per sample %5.1f%%", k.kind.c_str(), k.operators,
                  k.seconds * per_sample, total > 0 ? 100.0 * k.seconds / total : 0.0);
    lines.emplace_back(buf);
  }
  std::snprintf(buf, sizeof buf, "%-24s %4zu operator(s) %9.3f ms per sample", "total", operators, total * per_sample);
  lines.emplace_back(buf);
  return lines;
}

std::string profile_heading(std::size_t runs, std::optional<double> first_seconds) {
  std::string text = "host run by operator kind (" + std::to_string(runs) + " sample(s), each run alone";
  if (first_seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", *first_seconds * 1e3);
    text += ", after a first run of " + std::string(buf) + " ms that made the plans and first memory, not counted";
  }
  return text + "):";
}

}  // namespace npu_eval
