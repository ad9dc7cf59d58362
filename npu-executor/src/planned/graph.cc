// The graph calculator: the operators of a graph in dependency order, each computed through the
// per-operator entry, with the operator's index as the context of its failure.
// Planned (with kept sessions): the code tables, the step plans' forwarded buffers, native
// sub-models and ONNX Runtime groups, each tried in that order per step; a step none of them takes,
// or one that steps aside, goes to the per-operator entry with its step plan, which stays the
// oracle their tests compare with, byte for byte.
// Either way, a calculation that keeps only the outputs and the tensors asked for releases every
// other result once its last reader is computed: the plan of last uses is made with the order.
// Such a run, unwatched, does not even write a table step's result that only later steps of its
// group read (they look theirs up from the group's root): the floats either side of an
// element-wise ONNX Runtime model between a Dequantize and a Quantize, say.
#include "npu_executor_common/calculate/graph.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "code_tables.h"
#include "host_groups.h"
#include "kept_products.h"
#include "native_sub_models.h"
#include "step_plan.h"
#include "npu_executor_common/calculate/calculate.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_alu/shape.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/parallel.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"

namespace npu_executor_common::calculate::graph {

namespace {
constexpr std::string_view kTarget = "npu_executor_common::operator::calculate::graph";

// The planned ways of computing a step, as bits of Calculator::routes_: each is asked in this
// order, and only where its bit is set (a way without it would step aside, changing nothing).
enum Route : std::uint8_t { kTable = 1, kForward = 2, kNative = 4, kGroup = 8, kProduct = 16 };
}  // namespace

Kept Kept::outputs_and(std::vector<npu_ir_common::TensorIndex> tensors) {
  std::sort(tensors.begin(), tensors.end(), [](auto a, auto b) { return a.value < b.value; });
  return Kept(false, std::move(tensors));
}

bool Kept::keeps(npu_ir_common::TensorIndex t) const {
  return all_ || std::binary_search(tensors_.begin(), tensors_.end(), t,
                                    [](auto a, auto b) { return a.value < b.value; });
}

namespace {

// Per position of `order`: the tensors the order writes, other than the graph's inputs and
// outputs, whose last use (read or write) in the order is at that position. `extra` adds reads
// beyond the operators' own inputs (the code tables': a step reads its group's root).
std::vector<std::vector<npu_ir_common::TensorIndex>> last_uses(
    const npu_ir::Graph& graph, const std::vector<npu_ir::OperatorIndex>& order,
    std::span<const std::pair<std::size_t, npu_ir_common::TensorIndex>> extra = {}) {
  std::unordered_map<std::uint64_t, std::size_t> last;  // by tensor: the last position that uses it
  std::vector<npu_ir_common::TensorIndex> written, tensors;
  for (std::size_t step = 0; step < order.size(); ++step) {
    const npu_ir::OperatorOption& option = graph.operator_at(order[step]).option;
    tensors.clear();
    option.append_inputs(tensors);
    const std::size_t inputs = tensors.size();
    option.append_outputs(tensors);
    for (std::size_t k = 0; k < tensors.size(); ++k) {
      last[tensors[k].value] = step;
      if (k >= inputs) written.push_back(tensors[k]);
    }
  }
  for (const auto& [step, t] : extra) {
    if (auto it = last.find(t.value); it != last.end()) it->second = std::max(it->second, step);
  }
  std::vector<std::uint8_t> fixed;  // by tensor index: an input or output of the graph
  auto mark = [&](npu_ir_common::TensorIndex t) {
    if (t.value >= fixed.size()) fixed.resize(t.value + 1, 0);
    fixed[t.value] = 1;
  };
  for (npu_ir_common::TensorIndex t : graph.inputs()) mark(t);
  for (npu_ir_common::TensorIndex t : graph.outputs()) mark(t);
  std::vector<std::vector<npu_ir_common::TensorIndex>> out(order.size());
  std::sort(written.begin(), written.end(), [](auto a, auto b) { return a.value < b.value; });
  written.erase(std::unique(written.begin(), written.end(), [](auto a, auto b) { return a.value == b.value; }),
                written.end());
  for (npu_ir_common::TensorIndex t : written) {
    if (t.value < fixed.size() && fixed[t.value]) continue;
    out[last.at(t.value)].push_back(t);
  }
  return out;
}

}  // namespace

Calculator::Calculator(const npu_ir::Graph& graph, Sessions sessions)
    : Calculator(graph, sessions, OnnxRuntimeCalls::Combined) {}

Calculator::Calculator(const npu_ir::Graph& graph, Sessions sessions, OnnxRuntimeCalls calls)
    : sessions_(sessions == Sessions::Kept ? std::make_shared<OnnxRuntimeSessions>() : nullptr) {
  const npu_ir::OperatorView view = graph.operator_view();
  const auto& g = view.graph;
  const size_t n = g.nodes.size();
  std::vector<bool> ordered(n, false);
  std::vector<size_t> stack;
  for (size_t i = 0; i < n; ++i) {
    if (g.incoming[i].empty()) stack.push_back(i);
  }
  auto sources_ordered = [&](size_t node) {
    for (size_t e : g.incoming[node]) {
      if (!ordered[g.edges[e].from]) return false;
    }
    return true;
  };
  while (!stack.empty()) {
    const size_t node = stack.back();
    stack.pop_back();
    if (ordered[node]) continue;
    ordered[node] = true;
    order_.push_back(g.nodes[node]);
    // The most recently added edge first: decreasing consumer, then decreasing input position.
    const auto& out = g.outgoing[node];
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      const size_t target = g.edges[*it].to;
      if (sources_ordered(target)) stack.push_back(target);
    }
  }
  if (!sessions_) {
    last_uses_ = LastUses(last_uses(graph, order_));
    return;
  }
  plans_ = std::make_shared<const StepPlans>(graph, order_);
  tables_ = std::make_shared<const CodeTables>(graph, order_, sessions_.get());
  std::vector<std::pair<std::size_t, npu_ir_common::TensorIndex>> reads = tables_->extra_reads();
  last_uses_ = LastUses(last_uses(graph, order_, reads));
  if (const auto late = tables_->deferred_reads(); !late.empty()) {
    reads.insert(reads.end(), late.begin(), late.end());
    deferring_last_uses_ = LastUses(last_uses(graph, order_, reads));
  }
  // The sub-models' sessions are made with the plan, side by side, rather than by each one's first
  // call. A session that cannot be made is left to the calls, which fail with its error.
  std::vector<const npu_ir_common::Buffer*> models;
  for (npu_ir::OperatorIndex index : order_) {
    const auto* o = graph.operator_at(index).option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr || !graph.tensors().contains(o->model)) continue;
    const npu_ir_common::Tensor& model = graph.tensors().try_get(o->model);
    if (model.has_data()) models.push_back(&model.buffer());
  }
  npu_utils::parallel::parallel_for(models.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        sessions_->prepare(*models[i]);
      } catch (const std::exception&) {
      }
    }
  });
  native_ = std::make_shared<const NativeSubModels>(graph, order_, *sessions_);
  if (calls == OnnxRuntimeCalls::Combined) {
    groups_ = std::make_shared<const OnnxRuntimeGroups>(graph, order_, *sessions_, native_->steps());
  }
  // Which ways can take each step, once: a run then skips the others' look-ups (each a call and a
  // read of its own per-step table) at every step. A table serves only the operators it lists, the
  // groups only OnnxRuntime steps.
  std::vector<npu_ir::OperatorIndex> tabled = tables_->operators();
  std::sort(tabled.begin(), tabled.end(), [](auto a, auto b) { return a.value < b.value; });
  routes_.assign(order_.size(), 0);
  for (std::size_t step = 0; step < order_.size(); ++step) {
    std::uint8_t& r = routes_[step];
    if (std::binary_search(tabled.begin(), tabled.end(), order_[step],
                           [](auto a, auto b) { return a.value < b.value; }))
      r |= kTable;
    if (plans_->forwards(step)) r |= kForward;
    if (step < native_->steps().size() && native_->steps()[step]) r |= kNative;
    if (groups_ && graph.operator_at(order_[step]).option.is(npu_ir::OperatorKind::OnnxRuntime)) r |= kGroup;
  }
  marks_ = marks();
  plan_dead_steps(graph);
  // A Quantize of floats whose codes the very next step permutes: the input's channels-last floats
  // going to a channels-first network. One pass writes both steps' outputs.
  for (std::size_t step = 0; step + 1 < order_.size(); ++step) {
    const auto* q = graph.operator_at(order_[step]).option.get_if<npu_ir::op::Quantize>();
    const auto* p = graph.operator_at(order_[step + 1]).option.get_if<npu_ir::op::Permute>();
    if (q == nullptr || p == nullptr || p->input != q->output || routes_[step] != 0 || routes_[step + 1] != 0 ||
        plans_->operands(step).clipping || plans_->operands(step + 1).clipping)
      continue;
    if (splits_.empty()) splits_.assign(order_.size(), 0);
    splits_[step] = 1;
  }
  plan_channels_last(graph);
  // The few positions' products, of the steps left to the entry but for those laid out channels
  // last or split (their tensors' layouts are the run's).
  products_ = std::make_shared<const KeptProducts>(graph, order_, *plans_);
  for (std::size_t step = 0; step < order_.size(); ++step) {
    if (routes_[step] != 0 || !products_->serves(step) || (!splits_.empty() && (splits_[step] || (step && splits_[step - 1]))))
      continue;
    const auto* c = graph.operator_at(order_[step]).option.get_if<npu_ir::op::Conv2d>();
    const bool laid = std::any_of(channels_last_.begin(), channels_last_.end(), [&](const ChannelsLast& l) {
      return l.tensor == c->input || l.tensor == c->output;
    });
    if (!laid) routes_[step] |= kProduct;
  }
  // A convolution whose products go to the pool: the steps before the first such one then pass
  // while the workers wake.
  for (npu_ir::OperatorIndex index : order_) {
    const auto* c = graph.operator_at(index).option.get_if<npu_ir::op::Conv2d>();
    if (c != nullptr && graph.tensors().contains(c->output) && graph.tensors().contains(c->filter) &&
        kernels::conv2d_takes_pool(graph.tensors().try_get(c->filter), graph.tensors().try_get(c->output))) {
      calls_workers_ = true;
      break;
    }
  }
}

void Calculator::plan_channels_last(const npu_ir::Graph& graph) {
  const auto entry_step = [&](std::size_t step) {
    return routes_[step] == 0 && (splits_.empty() || (!splits_[step] && (step == 0 || !splits_[step - 1])));
  };
  const auto tabled_read = tables_->extra_reads();
  // Where the conv entry takes the engine for a channels-first result (few positions over long
  // windows), the engine works channels last, and a result laid out so saves both copies. So does
  // a result between convolutions that all leave their windows to the engine (many taps into many
  // channels): it went from rows to planes and back to rows. A convolution reads and writes either
  // layout with the same bytes.
  constexpr std::size_t kMost = 64;  // a run marks the ones it laid out in one word
  // A convolution whose output has the sizes its input, window, strides and padding give, over the
  // filter's channels. One that does not fails naming its tensors' shapes, which must be the graph's,
  // not those of a layout the run chose.
  const auto sizes_agree = [&](const npu_ir::OperatorOption& option) {
    const auto* conv = option.get_if<npu_ir::op::Conv2d>();
    const npu_ir_common::TensorMap& tensors = graph.tensors();
    if (conv == nullptr || !tensors.contains(conv->input) || !tensors.contains(conv->filter) ||
        !tensors.contains(conv->output))
      return false;
    const npu_ir_common::TensorShape &in = tensors.try_get(conv->input).shape(),
                                     &filter = tensors.try_get(conv->filter).shape(),
                                     &out = tensors.try_get(conv->output).shape();
    // The four labels, in any order.
    const auto four = [](const npu_ir_common::TensorShape& s) {
      if (!s.is_labeled() || s.as_labeled().axis_size_map.len() != 4) return false;
      using npu_ir_common::Axis;
      unsigned seen = 0;
      for (const auto& [axis, size] : s.as_labeled().axis_size_map)
        seen |= axis == Axis::Batch     ? 1u
                : axis == Axis::Channel ? 2u
                : axis == Axis::Height  ? 4u
                : axis == Axis::Width   ? 8u
                                        : 16u;
      return seen == 15u;
    };
    if (!four(in) || !four(filter) || !four(out)) return false;
    // Sizes along one axis: none where the window passes the padded input (sizes of a stored
    // program may be anything: saturating, and the sweep's own overflow checks).
    const auto along = [](std::uint64_t size, std::uint64_t before, std::uint64_t after, std::uint64_t kernel,
                          std::uint64_t stride, std::uint64_t dilation) -> std::optional<std::uint64_t> {
      const std::uint64_t padded = npu_utils::saturating_add(npu_utils::saturating_add(size, before), after);
      if (kernel == 0 || stride == 0 || dilation == 0 || padded == std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
      try {
        return npu_alu::conv_output_size(padded, kernel, stride, dilation).first;
      } catch (const npu::Error&) {
        return std::nullopt;
      }
    };
    const std::optional<std::uint64_t> h = along(in.height(), conv->padding.top, conv->padding.bottom, filter.height(),
                                                 conv->stride.height, conv->dilation.height),
                                       w = along(in.width(), conv->padding.left, conv->padding.right, filter.width(),
                                                 conv->stride.width, conv->dilation.width);
    return h && w && *h == out.height() && *w == out.width() && in.batch() == out.batch() &&
           filter.batch() == out.channel() && npu_utils::saturating_mul(filter.channel(), conv->groups) == in.channel();
  };
  std::vector<npu_ir_common::TensorIndex> ins;
  for (std::size_t step = 0; step < order_.size() && channels_last_.size() < kMost; ++step) {
    const auto* c = graph.operator_at(order_[step]).option.get_if<npu_ir::op::Conv2d>();
    if (c == nullptr || !entry_step(step) || !graph.tensors().contains(c->output) ||
        !graph.tensors().contains(c->filter))
      continue;
    const npu_ir_common::TensorIndex t = c->output;
    const npu_ir_common::Tensor& out = graph.tensors().try_get(t);
    const npu_ir_common::TensorShape& shape = out.shape();
    if (out.has_data() || !shape.is_labeled() || !shape.is_nchw() || shape.ndim() != 4 ||
        !out.element_type().is_per_tensor_quantized() || shape.channel() < 2)
      continue;
    const bool few = kernels::few_outputs_long_windows(graph.tensors().try_get(c->filter), out);
    const auto engine_rows = [&](const npu_ir::op::Conv2d& conv) {
      return conv.groups == 1 && graph.tensors().contains(conv.filter) &&
             kernels::engine_takes_window(graph.tensors().try_get(conv.filter));
    };
    // A pointwise reader whose products gather the positions' channels as they lie.
    const auto pointwise_rows = [&](const npu_ir::op::Conv2d& conv) {
      return conv.groups == 1 && conv.stride == npu_ir_common::HeightWidth::ones() && conv.padding.is_zero() &&
             graph.tensors().contains(conv.filter) &&
             kernels::pointwise_reads_channels_last(graph.tensors().try_get(conv.filter));
    };
    if (!few && !engine_rows(*c)) continue;
    if (!sizes_agree(graph.operator_at(order_[step]).option)) continue;
    const auto is_t = [&](npu_ir_common::TensorIndex x) { return x.value == t.value; };
    if (std::any_of(graph.inputs().begin(), graph.inputs().end(), is_t) ||
        std::any_of(graph.outputs().begin(), graph.outputs().end(), is_t) ||
        std::any_of(tabled_read.begin(), tabled_read.end(), [&](const auto& r) { return is_t(r.second); }))
      continue;
    // Every other step that reads it is a convolution of one group taking it as its input alone;
    // none writes it.
    bool readers_agree = true;
    std::size_t readers = 0;
    for (std::size_t r = 0; r < order_.size() && readers_agree; ++r) {
      if (r == step) continue;
      const npu_ir::OperatorOption& option = graph.operator_at(order_[r]).option;
      ins.clear();
      option.append_inputs(ins);
      option.append_outputs(ins);
      if (std::none_of(ins.begin(), ins.end(), is_t)) continue;
      const auto* reader = option.get_if<npu_ir::op::Conv2d>();
      readers_agree = reader != nullptr && entry_step(r) && is_t(reader->input) && !is_t(reader->filter) &&
                      !is_t(reader->bias) && !is_t(reader->output) && reader->groups == 1 &&
                      (few || engine_rows(*reader) || pointwise_rows(*reader)) && sizes_agree(option);
      ++readers;
    }
    if (!readers_agree || readers == 0) continue;
    channels_last_.push_back(
        {t, shape, npu_ir_common::TensorShape::from_four_sizes(shape.batch(), shape.height(), shape.width(), shape.channel())});
  }
}

void Calculator::plan_dead_steps(const npu_ir::Graph& graph) {
  // A tensor some step reads, or the tables read beside the steps' own inputs, lives past its writer.
  std::vector<std::uint8_t> read;
  const auto mark = [&](npu_ir_common::TensorIndex t) {
    if (t.value >= read.size()) read.resize(t.value + 1, 0);
    read[t.value] = 1;
  };
  // By tensor index: how many steps write it (a tensor another step writes too is that step's to
  // release).
  std::vector<std::uint32_t> writers;
  std::vector<npu_ir_common::TensorIndex> ins;
  for (npu_ir::OperatorIndex index : order_) {
    ins.clear();
    graph.operator_at(index).option.append_inputs(ins);
    for (npu_ir_common::TensorIndex t : ins) mark(t);
    ins.clear();
    graph.operator_at(index).option.append_outputs(ins);
    for (npu_ir_common::TensorIndex t : ins) {
      if (t.value >= writers.size()) writers.resize(t.value + 1, 0);
      ++writers[t.value];
    }
  }
  for (const auto& [step, t] : tables_->extra_reads()) mark(t);
  for (const auto& [step, t] : tables_->deferred_reads()) mark(t);
  for (npu_ir_common::TensorIndex t : graph.outputs()) mark(t);
  for (npu_ir_common::TensorIndex t : graph.inputs()) mark(t);
  const auto fixed_bytes = [&](npu_ir_common::TensorIndex t) -> std::uint64_t {
    const std::uint64_t bytes = tensor_bytes(graph, t);
    return bytes != 0 && !graph.tensors().try_get(t).has_data() ? bytes : 0;
  };
  for (std::size_t step = 0; step < order_.size(); ++step) {
    if (!(routes_[step] & kForward)) continue;
    const OperandPlan& plan = plans_->operands(step);
    const npu_ir_common::TensorIndex in = plan.inputs.front(), out = *plan.first_output;
    if ((out.value < read.size() && read[out.value]) || writers[out.value] != 1) continue;
    const std::uint64_t bytes = fixed_bytes(in);
    if (bytes == 0 || fixed_bytes(out) != bytes) continue;
    if (dead_.empty()) dead_.assign(order_.size(), 0);
    dead_[step] = bytes;
  }
}

bool Calculator::skips(std::size_t step, const npu_ir::Graph& graph, const Kept& kept, bool skipping) const {
  if (!skipping || dead_.empty() || dead_[step] == 0) return false;
  const OperandPlan& plan = plans_->operands(step);
  if (kept.keeps(*plan.first_output)) return false;
  // Data, as forward() takes it: with none the step goes on to meet its failure.
  const npu_ir_common::TensorMap& tensors = graph.tensors();
  const npu_ir_common::TensorIndex in = plan.inputs.front();
  return tensors.contains(in) && tensors.try_get(in).buffer().len() == dead_[step];
}

// Lays out channels last, for one run, the planned results that the run releases, and puts their
// shapes back when it ends. A run that fails before releasing one drops its bytes with the shape
// put back: they are in the other order.
class Calculator::ChannelsLastScope {
 public:
  ChannelsLastScope(const Calculator& calculator, npu_ir::Graph& graph, const Kept& kept, const Observer* observer)
      : calculator_(calculator), graph_(graph) {
    const auto& planned = calculator.channels_last_;
    if (planned.empty() || kept.all() || (observer != nullptr && observer->reads_tensors())) return;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      if (kept.keeps(planned[i].tensor) || !graph.tensors().contains(planned[i].tensor)) continue;
      npu_ir_common::Tensor& t = graph.tensor_mut(planned[i].tensor);
      if (t.has_data() || !(t.shape() == planned[i].given)) continue;
      // Assigned in place: the sizes' list is the same length, so no heap call (a run's steady
      // state makes none).
      t.shape_mut() = planned[i].last;
      laid_ |= std::uint64_t{1} << i;
    }
  }
  ~ChannelsLastScope() {
    for (std::size_t i = 0; laid_ != 0; ++i, laid_ >>= 1) {
      if ((laid_ & 1) == 0) continue;
      npu_ir_common::Tensor& t = graph_.tensor_mut(calculator_.channels_last_[i].tensor);
      if (t.has_data()) t.set_buffer_unchecked(npu_ir_common::Buffer());
      t.shape_mut() = calculator_.channels_last_[i].given;
    }
  }
  ChannelsLastScope(const ChannelsLastScope&) = delete;
  ChannelsLastScope& operator=(const ChannelsLastScope&) = delete;

 private:
  const Calculator& calculator_;
  npu_ir::Graph& graph_;
  std::uint64_t laid_ = 0;  // bit i: channels_last_[i] laid out by this run
};

bool Calculator::calculate_split(std::size_t step, npu_ir::Graph& graph) const {
  // A traced run keeps the entry's lines of each step.
  if (trace_start()) return false;
  const auto* q = graph.operator_at(order_[step]).option.get_if<npu_ir::op::Quantize>();
  const auto* p = graph.operator_at(order_[step + 1]).option.get_if<npu_ir::op::Permute>();
  if (q == nullptr || p == nullptr) return false;
  npu_ir_common::TensorMap& tensors = graph.tensors_mut();
  if (!tensors.contains(q->input) || !tensors.contains(q->output) || !tensors.contains(p->output)) return false;
  const npu_ir_common::Tensor& codes_like = tensors.try_get(q->output);
  const npu_ir_common::Tensor& split_like = tensors.try_get(p->output);
  std::optional<kernels::QuantizedSplit> out;
  try {
    // Each output's buffer must be what its entry's check accepts: one byte a code.
    if (codes_like.shape().is_dynamic() || split_like.shape().is_dynamic()) return false;
    out = kernels::quantized_split(tensors.try_get(q->input), codes_like, p->perm, npu_utils::cpu_level());
    if (!out || codes_like.byte_size() != out->codes.len() || split_like.byte_size() != out->split.len()) return false;
  } catch (const npu::Error&) {
    return false;  // the steps apart then report it
  }
  tensors.try_get_mut(q->output).set_buffer_unchecked(std::move(out->codes));
  tensors.try_get_mut(p->output).set_buffer_unchecked(std::move(out->split));
  return true;
}

Calculator::LastUses::LastUses(const std::vector<std::vector<npu_ir_common::TensorIndex>>& by_step) : at(1, 0) {
  for (const auto& step : by_step) {
    tensors.insert(tensors.end(), step.begin(), step.end());
    at.push_back(tensors.size());
  }
}

void Calculator::calculate_operator(npu_ir::OperatorIndex index, npu_ir::Graph& graph) {
  calculate_operator(index, graph, nullptr);
}

void Calculator::calculate_operator(npu_ir::OperatorIndex index, npu_ir::Graph& graph, OnnxRuntimeSessions* sessions,
                                    const OperandPlan* plan) {
  NPU_TRACE(kTarget, "graph::Calculator::calculate_operator(" + std::to_string(index.value) + ")");
  if (index.index() >= graph.operator_count()) {
    throw npu::Panic("operator index " + std::to_string(index.value) + " is outside the graph's operators");
  }
  // Read in place: the entry changes the graph's tensor map, never its operator list.
  const npu_ir::OperatorOption& option = graph.operator_at(index).option;
  try {
    if (plan) {
      calculate::calculate(option, graph.tensors_mut(), sessions, *plan);
    } else {
      calculate::calculate(option, graph.tensors_mut(), sessions);
    }
  } catch (const npu::Error&) {
    // The index alone says little to whoever reads the report: the operator's kind and name come
    // right below it, above the entry's own chain.
    const std::string& name = graph.operator_at(index).name;
    throw npu_utils::ErrorReport::from_current()
        .context("operator " + std::string(option.variant_name()) + (name.empty() ? " (unnamed)" : " '" + name + "'"))
        .context(OperatorFailure(index));
  }
}

const Kept* Calculator::deferring(const Kept& kept, const Observer* observer) const {
  if (kept.all() || !tables_ || marks_ == 0 || (observer != nullptr && observer->reads_tensors()) || trace_start())
    return nullptr;
  return &kept;
}

void Calculator::write_deferred(std::size_t step, npu_ir::Graph& graph, std::vector<std::uint8_t>& looked_up) const {
  for (std::size_t p : tables_->producers(step)) {
    if (p >= looked_up.size() || looked_up[p] != CodeTables::kDeferred) continue;
    looked_up[p] = 0;
    calculate_step(p, graph, looked_up);
  }
}

bool Calculator::calculate_step(std::size_t step, npu_ir::Graph& graph, std::vector<std::uint8_t>& looked_up,
                                const Kept* deferring) const {
  const std::uint8_t route = step < routes_.size() ? routes_[step] : 0;
  if (route == 0) {
    calculate_operator(order_[step], graph, sessions_.get(), plans_ ? &plans_->operands(step) : nullptr);
    return false;
  }
  const auto start = trace_start();
  const bool defer =
      deferring != nullptr && (route & kTable) && tables_->defers(step) && !deferring->keeps(tables_->output_of(step));
  const bool tabled = (route & kTable) && tables_->compute(step, graph, looked_up, defer);
  if ((route & kTable) && !tabled) write_deferred(step, graph, looked_up);
  // A forwarded buffer takes no time line from the entry where it passes through: the entry writes
  // the lines while they are asked for.
  if (tabled || (!start && (route & kForward) && plans_->forward(step, graph)) ||
      ((route & kNative) && native_->compute(step, graph)) ||
      ((route & kProduct) && products_->compute(step, graph)) ||
      ((route & kGroup) && groups_->compute(step, graph, looked_up))) {
    if (tabled) looked_up[step] = defer ? CodeTables::kDeferred : 1;
    // The lines the entry's computation would have traced.
    NPU_TRACE(kTarget, "graph::Calculator::calculate_operator(" + std::to_string(order_[step].value) + ")");
    trace_elapsed(graph.operator_at(order_[step]).option, start);
    return tabled;
  }
  calculate_operator(order_[step], graph, sessions_.get(), plans_ ? &plans_->operands(step) : nullptr);
  return false;
}

void Calculator::release_after(std::size_t step, npu_ir::Graph& graph, const Kept& kept, bool deferring) const {
  if (kept.all()) return;
  const LastUses& plan = deferring && !deferring_last_uses_.tensors.empty() ? deferring_last_uses_ : last_uses_;
  for (npu_ir_common::TensorIndex t : plan.after(step)) {
    if (kept.keeps(t) || !graph.tensors().contains(t)) continue;
    // A buffer another tensor still shares (a forwarded one) lives on there.
    graph.tensor_mut(t).set_buffer_unchecked(npu_ir_common::Buffer());
  }
}

std::uint64_t Calculator::tensor_bytes(const npu_ir::Graph& graph, npu_ir_common::TensorIndex t) {
  if (!graph.tensors().contains(t)) return 0;
  const npu_ir_common::Tensor& tensor = graph.tensors().try_get(t);
  if (tensor.shape().is_dynamic()) return 0;
  try {
    return tensor.byte_size();
  } catch (const npu::Error&) {
    return 0;
  }
}

std::uint64_t Calculator::peak_bytes(const npu_ir::Graph& graph, const Kept& kept, const Observer* observer) const {
  const auto bytes = [&](npu_ir_common::TensorIndex t) { return tensor_bytes(graph, t); };
  // The plan the run takes: one that defers leaves its deferrable table steps' outputs unwritten
  // and releases their inputs by its own last uses.
  const Kept* defer = deferring(kept, observer);
  const LastUses& plan = defer && !deferring_last_uses_.tensors.empty() ? deferring_last_uses_ : last_uses_;
  std::uint64_t live = 0, peak = 0;
  for (npu_ir_common::TensorIndex t : graph.inputs()) live += bytes(t);
  // By tensor index: 1 once written (and counted), 2 once released.
  std::vector<std::uint8_t> state;
  const auto at = [&](npu_ir_common::TensorIndex t) -> std::uint8_t& {
    if (t.value >= state.size()) state.resize(t.value + 1, 0);
    return state[t.value];
  };
  std::vector<npu_ir_common::TensorIndex> outputs;
  for (std::size_t step = 0; step < order_.size(); ++step) {
    outputs.clear();
    graph.operator_at(order_[step]).option.append_outputs(outputs);
    const bool deferred = defer != nullptr && step < routes_.size() && (routes_[step] & kTable) &&
                          tables_->defers(step) && !defer->keeps(tables_->output_of(step));
    for (npu_ir_common::TensorIndex t : outputs) {
      if (deferred && t == tables_->output_of(step)) continue;
      if (at(t) == 0) {
        at(t) = 1;
        live += bytes(t);
      }
    }
    peak = std::max(peak, live);
    if (kept.all()) continue;
    for (npu_ir_common::TensorIndex t : plan.after(step)) {
      if (kept.keeps(t) || at(t) != 1) continue;
      at(t) = 2;
      live -= bytes(t);
    }
  }
  return std::max(peak, live);
}

namespace {
// A run's marks of the steps computed by tables and groups, borrowed from the thread's last run and
// given back at its end, so that a thread's runs after its first allocate none. A run that starts
// on the thread while another is under way there (a task the pool hands a waiting thread) finds
// the slot empty and makes its own.
thread_local std::vector<std::uint8_t> tls_marks;
class RunMarks {
 public:
  explicit RunMarks(std::size_t n) : marks_(std::move(tls_marks)) {
    tls_marks = {};
    marks_.assign(n, 0);
  }
  ~RunMarks() {
    if (marks_.capacity() > tls_marks.capacity()) tls_marks = std::move(marks_);
  }
  RunMarks(const RunMarks&) = delete;
  RunMarks& operator=(const RunMarks&) = delete;
  std::vector<std::uint8_t>& get() { return marks_; }

 private:
  std::vector<std::uint8_t> marks_;
};
}  // namespace

std::size_t Calculator::marks() const {
  // Only tables and groups read or write a run's marks: without either, a run allocates none.
  return std::any_of(routes_.begin(), routes_.end(), [](std::uint8_t r) { return (r & (kTable | kGroup)) != 0; })
             ? order_.size()
             : 0;
}

void Calculator::calculate(npu_ir::Graph& graph, const Kept& kept) const {
  if (calls_workers_) npu_utils::parallel::call_workers();
  const ChannelsLastScope laid(*this, graph, kept, nullptr);
  RunMarks marks(marks_);
  std::vector<std::uint8_t>& looked_up = marks.get();
  const Kept* defer = deferring(kept, nullptr);
  const bool skipping = !dead_.empty() && !kept.all() && !trace_start();
  for (std::size_t step = 0; step < order_.size(); ++step) {
    if (!splits_.empty() && splits_[step] && calculate_split(step, graph)) {
      release_after(step, graph, kept, defer != nullptr);
      release_after(++step, graph, kept, defer != nullptr);
      continue;
    }
    // A step left out still ends its input's last use.
    if (!skips(step, graph, kept, skipping)) calculate_step(step, graph, looked_up, defer);
    release_after(step, graph, kept, defer != nullptr);
  }
}

void Calculator::calculate(npu_ir::Graph& graph, Observer& observer, const Kept& kept) const {
  using Clock = std::chrono::steady_clock;
  const bool timed = observer.timed();
  if (calls_workers_) npu_utils::parallel::call_workers();
  const ChannelsLastScope laid(*this, graph, kept, &observer);
  RunMarks marks(marks_);
  std::vector<std::uint8_t>& looked_up = marks.get();
  const Kept* defer = deferring(kept, &observer);
  const bool skipping = !dead_.empty() && !kept.all() && !observer.reads_tensors() && !trace_start();
  for (std::size_t step = 0; step < order_.size(); ++step) {
    if (skips(step, graph, kept, skipping)) {
      observer.computed(order_[step], graph, 0.0);
      release_after(step, graph, kept, defer != nullptr);
      continue;
    }
    const Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
    if (!splits_.empty() && splits_[step] && calculate_split(step, graph)) {
      // Told as the two steps, the pass's time the first's.
      observer.computed(order_[step], graph, timed ? std::chrono::duration<double>(Clock::now() - start).count() : 0.0);
      release_after(step, graph, kept, defer != nullptr);
      observer.computed(order_[++step], graph, 0.0);
      release_after(step, graph, kept, defer != nullptr);
      continue;
    }
    if (calculate_step(step, graph, looked_up, defer)) observer.looked_up(order_[step]);
    observer.computed(order_[step], graph, timed ? std::chrono::duration<double>(Clock::now() - start).count() : 0.0);
    release_after(step, graph, kept, defer != nullptr);
  }
}

std::vector<npu_ir::OperatorIndex> Calculator::table_driven() const {
  return tables_ ? tables_->operators() : std::vector<npu_ir::OperatorIndex>{};
}

std::vector<std::vector<npu_ir::OperatorIndex>> Calculator::onnxruntime_groups() const {
  return groups_ ? groups_->groups() : std::vector<std::vector<npu_ir::OperatorIndex>>{};
}

std::vector<npu_ir::OperatorIndex> Calculator::native_sub_models() const {
  std::vector<npu_ir::OperatorIndex> out;
  if (!native_) return out;
  for (std::size_t step = 0; step < order_.size(); ++step) {
    if (native_->steps()[step]) out.push_back(order_[step]);
  }
  return out;
}

std::vector<npu_ir::OperatorIndex> Calculator::quantized_splits() const {
  std::vector<npu_ir::OperatorIndex> out;
  for (std::size_t step = 0; step < splits_.size(); ++step)
    if (splits_[step]) out.push_back(order_[step]);
  return out;
}

std::vector<npu_ir::OperatorIndex> Calculator::unread_forwards() const {
  std::vector<npu_ir::OperatorIndex> out;
  for (std::size_t step = 0; step < dead_.size(); ++step)
    if (dead_[step] != 0) out.push_back(order_[step]);
  return out;
}

std::vector<npu_ir::OperatorIndex> Calculator::few_positions_products() const {
  std::vector<npu_ir::OperatorIndex> out;
  for (std::size_t step = 0; step < routes_.size(); ++step)
    if (routes_[step] & kProduct) out.push_back(order_[step]);
  return out;
}

std::vector<npu_ir_common::TensorIndex> Calculator::channels_last() const {
  std::vector<npu_ir_common::TensorIndex> out;
  for (const ChannelsLast& c : channels_last_) out.push_back(c.tensor);
  return out;
}

void Calculator::reset(npu_ir::Graph& work, const npu_ir::Graph& original) const {
  const auto put_back = [&](npu_ir_common::TensorIndex t) {
    if (!original.tensors().contains(t) || !work.tensors().contains(t)) return;
    const npu_ir_common::Tensor& was = original.tensor(t);
    npu_ir_common::Tensor& tensor = work.tensor_mut(t);
    if (was.shape().is_dynamic()) tensor.set_shape(was.shape());
    tensor.set_buffer_unchecked(was.buffer());
  };
  if (plans_) {
    const std::vector<npu_ir_common::TensorIndex>& written = plans_->written();
    const npu_ir_common::Buffer none;
    for (std::size_t k = 0; k < written.size(); ++k) {
      if (!plans_->written_empty(k)) {
        put_back(written[k]);
        continue;
      }
      // The original holds no data and a fixed shape: the copy's buffer goes, the original unread.
      if (!work.tensors().contains(written[k])) continue;
      npu_ir_common::Tensor& tensor = work.tensor_mut(written[k]);
      if (!tensor.buffer().shares_storage_with(none) || tensor.buffer().len() != 0) tensor.set_buffer_unchecked(none);
    }
    return;
  }
  for (npu_ir::OperatorIndex index : order_) {
    for (npu_ir_common::TensorIndex t : original.operator_at(index).option.outputs()) put_back(t);
  }
}

void Calculator::calculate_ignoring_failures(npu_ir::Graph& graph) const {
  for (std::size_t step = 0; step < order_.size(); ++step) {
    const npu_ir::OperatorIndex index = order_[step];
    try {
      calculate_operator(index, graph, sessions_.get(), plans_ ? &plans_->operands(step) : nullptr);
    } catch (const npu::Error&) {
      // Operators whose inputs never get data fail in turn and stay uncomputed. The entry keeps
      // a result its tensor refused; here that output goes back to holding no data, so that its
      // consumers fail as not ready rather than meet a buffer of the wrong length.
      for (npu_ir_common::TensorIndex t : graph.operator_at(index).option.outputs()) {
        if (!graph.tensors().contains(t)) continue;
        npu_ir_common::Tensor& tensor = graph.tensor_mut(t);
        try {
          tensor.verify();
        } catch (const npu::Error&) {
          tensor.set_buffer_unchecked(npu_ir_common::Buffer());
        }
      }
    }
  }
}

}  // namespace npu_executor_common::calculate::graph
