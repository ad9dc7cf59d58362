// The float model on ONNX Runtime and the references of the evaluation samples.
#include "npu_eval/float_run.h"

#include <algorithm>
#include <array>
#include <atomic>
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

#include "run_steps.h"
#include "sample_progress.h"
#include "npu_eval/models.h"
#include "npu_eval/run_memory.h"
#include "npu_onnx/graph_reads.h"
#include "npu_onnx/shape_inference.h"
#include "npu_onnx/type_words.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/topological_order.h"

namespace npu_eval {

bool reference_at_basic_level(const FloatModel& model) {
  for (const auto& node : model.reference().graph->node) {
    if (node.op_type == "QuantizeLinear" || node.op_type == "DequantizeLinear" ||
        npu_quantizer::is_integer_operator(node.op_type)) {
      return true;
    }
  }
  return false;
}

namespace {

const std::string& level_text() {
  static const std::string text =
      "the float reference runs at ONNX Runtime's basic optimisation level: the model holds "
      "QuantizeLinear/DequantizeLinear or integer operators, whose fusions at the full level would replace "
      "its own arithmetic";
  return text;
}

}  // namespace

std::optional<std::string> reference_level_line(const FloatModel& model) {
  if (!reference_at_basic_level(model)) return std::nullopt;
  return level_text();
}

std::vector<std::string> float_reference_lines(const FloatModel& model) {
  static const std::string kGiven =
      "the float reference is ONNX Runtime's run of the model as given: the import takes its dynamically quantized "
      "operators made float, which moves the outputs by their activations' rounding";
  std::vector<std::string> lines;
  if (model.given) lines.push_back(kGiven);
  if (reference_at_basic_level(model)) lines.push_back(level_text());
  return lines;
}

namespace {

// The types value_element_size passes on this thread now.
std::vector<npu_onnx::DataType> passed_types() {
  std::vector<npu_onnx::DataType> out;
  for (std::int32_t v = 1; v <= static_cast<std::int32_t>(npu_onnx::DataType::Bfloat16); ++v) {
    if (npu_onnx::ort::value_element_size(static_cast<ONNXTensorElementDataType>(v)) != 0)
      out.push_back(static_cast<npu_onnx::DataType>(v));
  }
  return out;
}

}  // namespace

const std::vector<npu_onnx::DataType>& ort_passed_types() {
  static const std::vector<npu_onnx::DataType> types = passed_types();
  return types;
}

namespace {

// The float run reads what our ONNX Runtime layer hands over alone.
const npu_onnx::TypeReader& float_run_reads(bool all_value_types) {
  const std::vector<npu_onnx::DataType>& types = ort_passed_types();
  static const npu_onnx::TypeReader reader{"the float run", "reads", "run", types};
  // The run of a model as it is (run_float): every type NumPy holds.
  static const std::vector<npu_onnx::DataType> all_types = [] {
    const npu_onnx::ort::AllValueTypes scope;
    return passed_types();
  }();
  static const npu_onnx::TypeReader all{"the float run", "reads", "run", all_types};
  return all_value_types ? all : reader;
}

// The layer refuses any other type as the run returns it, with its text alone ("not implemented:
// ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16"), naming no tensor. Refused before the session is made,
// that text outermost and beneath it the first such tensor (`order` holds the `declared` outputs
// first), in ONNX's words, with what to give instead.
void refuse_unread_types(const std::vector<npu_onnx::ValueInfoProto>& all, const std::vector<std::size_t>& order,
                         std::size_t declared, bool all_value_types) {
  const npu_onnx::TypeReader& reads = float_run_reads(all_value_types);
  using npu_onnx::DataType;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const npu_onnx::ValueInfoProto& info = all[order[i]];
    const npu_onnx::Tensor* t = tensor_type_of(info);
    const std::optional<DataType> dt = t ? npu_onnx::data_type_from_i32(t->elem_type) : std::nullopt;
    if (!dt || *dt == DataType::Undefined || reads.takes(*dt)) continue;
    const npu_onnx::TensorPlace place = i < declared ? npu_onnx::TensorPlace::Output : npu_onnx::TensorPlace::Between;
    throw npu_utils::ErrorReport("tensor '" + info.name + "' is " + std::string(npu_onnx::type_word(*dt)) + ", and " +
                                 npu_onnx::unread_type_text(reads, *dt, place))
        .context("not implemented: " +
                 std::string(npu_onnx::ort::element_type_name(static_cast<ONNXTensorElementDataType>(*dt))));
  }
}

}  // namespace

namespace {

std::atomic<std::size_t> runners_alive{0};
std::atomic<std::size_t> runners_most_alive{0};

}  // namespace

FloatRunner::Counted::Counted() {
  const std::size_t now = runners_alive.fetch_add(1) + 1;
  std::size_t most = runners_most_alive.load();
  while (most < now && !runners_most_alive.compare_exchange_weak(most, now)) {
  }
}

FloatRunner::Counted::Counted(const Counted&) : Counted() {}

FloatRunner::Counted::~Counted() { runners_alive.fetch_sub(1); }

std::size_t FloatRunner::alive() { return runners_alive.load(); }

std::size_t FloatRunner::most_alive() { return runners_most_alive.load(); }

void FloatRunner::reset_most_alive() { runners_most_alive.store(runners_alive.load()); }

FloatRunner::FloatRunner(const FloatModel& model, bool all_tensors, std::size_t threads, bool fused)
    : FloatRunner(model, all_tensors, threads, fused, nullptr) {}

FloatRunner::FloatRunner(FloatModel& model, std::size_t threads, DroppingWeights)
    : FloatRunner(model, false, threads, false, model.given ? &*model.given : &model.proto) {}

FloatRunner::FloatRunner(const FloatModel& model, bool all_tensors, std::size_t threads, bool fused,
                         npu_onnx::ModelProto* dropped)
    : threads_(std::max<std::size_t>(threads, 1)) {
  // Where its node outputs are exposed, a copy of the model without its weights, which describes
  // the session the model's own weights make (session_model_bytes of both).
  std::optional<npu_onnx::ModelProto> exposing;
  if (all_tensors) exposing = npu_onnx::described_copy(model.reference());
  const npu_onnx::ModelProto& exposed = exposing ? *exposing : model.reference();
  std::vector<std::string> declared;
  for (const auto& out : model.reference().graph->output) declared.push_back(out.name);
  declared_ = declared.size();
  // Every value the model computes (an omitted optional output names none).
  if (exposing) exposing->expose_computed_outputs();
  const std::vector<npu_onnx::ValueInfoProto>& all = exposed.graph->output;
  // The declared outputs first, in their order, then every other exposed tensor.
  std::vector<bool> taken(all.size(), false);
  for (std::size_t d = 0; d < declared.size(); ++d) {
    const std::string& name = declared[d];
    // An output listed again is the same value (an exposing copy lists it once): both read it.
    const auto earlier = std::find(declared.begin(), declared.begin() + static_cast<std::ptrdiff_t>(d), name);
    if (earlier != declared.begin() + static_cast<std::ptrdiff_t>(d)) {
      order_.push_back(order_[static_cast<std::size_t>(earlier - declared.begin())]);
      // The model's own list holds the name again: that entry is this one, not another tensor.
      for (std::size_t p = 0; p < all.size(); ++p) {
        if (!taken[p] && all[p].name == name) {
          taken[p] = true;
          break;
        }
      }
      continue;
    }
    std::size_t p = 0;
    while (p < all.size() && (taken[p] || all[p].name != name)) ++p;
    if (p == all.size()) throw npu::Error("output '" + name + "' is no node output of the model");
    taken[p] = true;
    order_.push_back(p);
  }
  for (std::size_t p = 0; p < all.size(); ++p) {
    if (!taken[p]) order_.push_back(p);
  }
  // Each run computes on the thread that calls it, and the samples run side by side on the pool:
  // a session's own workers were woken and put to sleep for every run of this small model (a run
  // that goes alone takes `threads`: float_run_threads). Its
  // memory comes from the pool the calibration's sessions share (a session's own pool beside its
  // memory pattern's block nearly doubled a large model's second run), which each run reuses,
  // when twice a run's bytes fit what a sample may hold (sample_memory_bound: the pool, keeping
  // each size of tensor apart, holds up to twice a run's live values, and what it grew to stays
  // for the process, beside the calibration when the references run first). A run beyond that but
  // within twice the memory budget takes ONNX Runtime's plain allocator, which frees each value
  // after its last reader, at the price of fresh pages for every run (a U-Net of 1024x1024 inputs,
  // its evaluation alone: 0.86 GB with the pool, 0.49 GB without). The budget is the tools' or,
  // when that is smaller, the bound of the samples in flight: a small NPU_CALIBRATION_MEMORY sent
  // the U-Net's run back to the pool (at 128M, npu_eval 0.77 GB against 0.48 GB at 256M, and
  // growing with the samples). A larger run keeps to no budget either way: the pool reuses its
  // memory, and its failures name the bytes asked for.
  const bool all_value_types = model.sample_types == SampleTypes::FloatRun;
  refuse_unread_types(all, order_, declared_, all_value_types);
  npu_quantizer::SessionMaking making;
  making.all_value_types = all_value_types;
  making.plain_memory = float_run_in_plain_memory(float_run_bytes(model));
  making.shared_memory = !making.plain_memory;
  // The reference gives the model's own outputs, a Double one too: what the evaluation cannot
  // compare it names itself.
  making.any_output_type = true;
  const GraphOptimizationLevel level = !fused && reference_at_basic_level(model) ? ORT_ENABLE_BASIC : ORT_ENABLE_ALL;
  std::vector<std::uint8_t> exposed_bytes;
  std::function<std::vector<std::uint8_t>()> exposed_bytes_again;
  using Executor = npu_quantizer::OnnxRuntimeExecutor;
  // A model load_model made has passed the session's checks and shape inference already.
  const auto bytes_of = [&](const npu_onnx::ModelProto* shape) {
    if (model.checked) {
      return shape ? Executor::checked_session_model_bytes(model.reference(), *shape, making)
                   : Executor::checked_session_model_bytes(model.reference(), making);
    }
    return shape ? Executor::session_model_bytes(model.reference(), *shape, making)
                 : Executor::session_model_bytes(model.reference(), making);
  };
  // The executor lets the bytes go before ONNX Runtime reads a file of them.
  const auto executor_of = [&](std::vector<std::uint8_t>& bytes) {
    return Executor::create_letting_bytes_go(exposed, bytes, model.checked, npu_quantizer::Threading::Single, threads,
                                             level, making);
  };
  try {
    if (exposing) {
      exposed_bytes = bytes_of(&exposed);
      executor_ = executor_of(exposed_bytes);
      // Gone to ONNX Runtime's file: made again where the parts need them.
      if (exposed_bytes.empty()) exposed_bytes_again = [&] { return bytes_of(&exposed); };
    } else {
      // With `dropped`, `exposed` is the model it names: described alone once its bytes are made, as
      // the calibrator's session is made.
      // Its weights go as their encoding is written.
      std::vector<std::uint8_t> bytes =
          dropped != nullptr ? Executor::session_model_bytes_dropping_weights(*dropped, model.checked, making)
                             : bytes_of(nullptr);
      // Back to the system before ONNX Runtime takes its copies: the heap would keep the pages.
      if (dropped != nullptr) npu_utils::give_back_freed_heap(bytes.size(), true);
      executor_ = executor_of(bytes);
    }
  } catch (const npu::Error&) {
    // ONNX Runtime refusing an integer operator says so, as the calibrator does.
    throw npu_quantizer::IntegerOperators(exposed).explain(npu_utils::ErrorReport::from_current());
  }
  for (std::size_t p : order_) {
    infos_.push_back(all[p]);
    names_.push_back(all[p].name);
    shapes_.push_back(executor_->output_shapes().at(p));
  }
  for (std::size_t k = 0; k < declared_; ++k) rows_.push_back(output_rows(model.proto, names_[k], shapes_[k]));
  for (std::size_t k = 0; k < declared_; ++k) {
    deciders_.push_back(model.proto.graph ? output_deciders(*model.proto.graph, names_[k]) : std::vector<std::string>{});
  }
  if (all_tensors && (fused || !reference_at_basic_level(model))) {
    make_parts(model, exposed, std::move(exposed_bytes), exposed_bytes_again);
  }
}

void FloatRunner::make_parts(const FloatModel& model, const npu_onnx::ModelProto& exposed,
                             std::vector<std::uint8_t> exposed_bytes,
                             const std::function<std::vector<std::uint8_t>()>& bytes_again) {
  // A tensor whose size only the run gives (a NonZero's, a Loop's stacked trips, what follows from
  // them) counts in no sum: the run is split when the sizes known pass the bound.
  const std::vector<std::optional<std::uint64_t>> sizes = executor_->output_bytes();
  std::uint64_t total = 0;
  for (const std::optional<std::uint64_t>& b : sizes) total = npu_utils::saturating_add(total, b.value_or(0));
  const std::uint64_t bound = sample_memory_bound();
  if (total <= bound) return;
  try {
    npu_onnx::ModelProto optimized = npu_onnx::ModelProto::decode(
        [&] {
          // Freed once the graph is saved.
          std::vector<std::uint8_t> bytes = bytes_again ? bytes_again() : std::move(exposed_bytes);
          return npu_quantizer::OnnxRuntimeExecutor::optimized_model_of_bytes(exposed, bytes,
                                                                              npu_quantizer::Threading::Single, threads_);
        }());
    if (!optimized.graph) return;
    npu_onnx::GraphProto& graph = *optimized.graph;
    std::unordered_map<std::string, std::size_t> producer;
    for (std::size_t n = 0; n < graph.node.size(); ++n) {
      // An output left out is named "", which names no tensor: no node waits for it.
      for (const std::string& out : graph.node[n].output) {
        if (!out.empty()) producer.emplace(out, n);
      }
    }
    // What each node reads: its inputs, and for a node holding graphs (If, Loop, Scan) the values of
    // this graph that they read by name at any depth, which its inputs do not name. Such a node runs
    // whole in one part, beside the nodes of everything its graphs read.
    std::vector<std::vector<std::string>> reads(graph.node.size());
    for (std::size_t n = 0; n < graph.node.size(); ++n) {
      const npu_onnx::NodeProto& node = graph.node[n];
      reads[n] = node.input;
      std::unordered_set<std::string> seen(node.input.begin(), node.input.end());
      npu_onnx::detail::for_each_outer_read(node, [&](const std::string& name) {
        const auto it = producer.find(name);
        // Its own output read by a graph it holds would be no earlier value.
        if (it != producer.end() && it->second == n) return;
        if (seen.insert(name).second) reads[n].push_back(name);
      });
    }
    // The graph's outputs, which each part replaces by its own.
    const std::vector<npu_onnx::ValueInfoProto> exposed_outputs = graph.output;
    std::unordered_map<std::string, const npu_onnx::ValueInfoProto*> described;
    for (const npu_onnx::ValueInfoProto& info : exposed_outputs) described.emplace(info.name, &info);
    // The nodes in an order that computes each tensor before it is read (ONNX Runtime saves its
    // graph in the order of its own node indexes, which its fusions leave out of that order).
    std::vector<std::size_t> step(graph.node.size(), 0), waiting(graph.node.size(), 0);
    std::vector<std::vector<std::size_t>> readers(graph.node.size());
    for (std::size_t n = 0; n < graph.node.size(); ++n) {
      for (const std::string& in : reads[n]) {
        if (const auto it = producer.find(in); it != producer.end()) {
          readers[it->second].push_back(n);
          ++waiting[n];
        }
      }
    }
    const std::vector<std::size_t> ran = npu_utils::kahn_order(
        std::move(waiting), [&](std::size_t n, const auto& ready) {
          for (std::size_t r : readers[n]) ready(r);
        },
        npu_utils::LastReadyFirst{});
    if (ran.size() != graph.node.size()) return;
    for (std::size_t k = 0; k < ran.size(); ++k) step[ran[k]] = k + 1;
    // The exposed tensors in that order (those no node makes first), cut into parts of at most half
    // of `bound` bytes (a larger tensor in a part of its own): a part's tensors are held beside what
    // its run computes on the way to them and the host run's tensors compared with them. A tensor of
    // a size only the run gives starts a part of such tensors, which the next ones of either kind join
    // while the known sizes fit: the parts of known sizes alone keep to the bound whatever the run
    // gives, and a tail behind a NonZero is not a part per tensor, each running all before it again.
    const std::uint64_t part_bound = bound / 2;
    const auto made_at = [&](std::size_t k) {
      const auto it = producer.find(names_[k]);
      return it == producer.end() ? std::size_t{0} : step[it->second];
    };
    std::vector<std::size_t> ks(names_.size());
    for (std::size_t k = 0; k < ks.size(); ++k) ks[k] = k;
    std::stable_sort(ks.begin(), ks.end(), [&](std::size_t a, std::size_t b) { return made_at(a) < made_at(b); });
    std::vector<std::vector<std::size_t>> cut;
    std::uint64_t held = 0;
    bool cut_unsized = false;  // the last part holds tensors of a size only the run gives
    for (std::size_t k : ks) {
      if (!described.count(names_[k])) return;
      const std::optional<std::uint64_t> b = sizes[order_[k]];
      if (cut.empty() || (b ? npu_utils::saturating_add(held, *b) > part_bound : !cut_unsized)) {
        cut.emplace_back();
        held = 0;
        cut_unsized = false;
      }
      cut.back().push_back(k);
      held = npu_utils::saturating_add(held, b.value_or(0));
      cut_unsized = cut_unsized || !b;
    }
    if (cut.size() <= 1) return;
    std::unordered_map<std::string, std::size_t> sample_input;
    for (std::size_t i = 0; i < model.inputs.size(); ++i) sample_input.emplace(model.inputs[i].name, i);
    std::vector<Part> parts;
    std::vector<std::size_t> part_of(names_.size());
    for (std::size_t p = 0; p < cut.size(); ++p) {
      // The part's tensors as the graph's outputs, and the nodes they need.
      npu_quantizer::CalibrationGroup group;
      std::vector<bool> needed(graph.node.size(), false);
      std::vector<std::size_t> todo;
      graph.output.clear();
      for (std::size_t k : cut[p]) {
        part_of[k] = p;
        graph.output.push_back(*described.at(names_[k]));
        if (const auto it = producer.find(names_[k]); it != producer.end()) todo.push_back(it->second);
        else group.first = true;
      }
      while (!todo.empty()) {
        const std::size_t n = todo.back();
        todo.pop_back();
        if (needed[n]) continue;
        needed[n] = true;
        for (const std::string& in : reads[n]) {
          if (const auto it = producer.find(in); it != producer.end() && !needed[it->second]) todo.push_back(it->second);
        }
      }
      for (std::size_t n = 0; n < needed.size(); ++n) {
        if (needed[n]) group.nodes.push_back(n);
      }
      std::sort(group.nodes.begin(), group.nodes.end(), [&](std::size_t a, std::size_t b) { return step[a] < step[b]; });
      const npu_onnx::ModelProto made = npu_quantizer::group_model(optimized, group);
      if (made.graph->output.size() != cut[p].size()) throw npu::Error("a part of the float run lacks an output");
      Part part;
      for (const npu_onnx::ValueInfoProto& in : made.graph->input) {
        const auto it = sample_input.find(in.name);
        if (it == sample_input.end()) throw npu::Error("a part of the float run reads '" + in.name + "'");
        part.inputs.push_back(it->second);
      }
      // The whole run's session took every open dimension for the run's (it refuses any other).
      part.executor = std::make_shared<const npu_quantizer::OnnxRuntimeExecutor>(npu_quantizer::OnnxRuntimeExecutor::create(
          made, npu_quantizer::Threading::Single, threads_, ORT_ENABLE_ALL,
          npu_quantizer::SessionMaking{.plain_memory = true, .optimized = true, .open_dims_by_runs = true}));
      if (part.executor->required_inputs().size() != part.inputs.size()) {
        throw npu::Error("a part of the float run reads other inputs than its model's");
      }
      part.sizes = part.executor->output_buffer_sizes();
      std::unordered_map<std::string, std::size_t> position;
      for (std::size_t k : cut[p]) position.emplace(names_[k], order_[k]);
      for (const npu_onnx::ValueInfoProto& out : part.executor->output_descriptions()) {
        part.positions.push_back(position.at(out.name));
      }
      parts.push_back(std::move(part));
    }
    parts_ = std::move(parts);
    part_of_ = std::move(part_of);
  } catch (const npu::Error&) {
    // A graph ONNX Runtime cannot save or run in parts runs whole, as before there were parts.
  }
}

std::span<const npu_onnx::ort::TensorView> FloatRunner::run_part(const Sample& sample, std::size_t part,
                                                                 PartOutputs& outputs,
                                                                 std::optional<std::size_t> number) const {
  outputs.buffers.clear();
  outputs.placed = {};
  outputs.views.assign(names_.size(), {});
  const Part& p = parts_.at(part);
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::FloatReference, number);
  std::vector<const Buffer*> inputs;
  for (std::size_t i : p.inputs) inputs.push_back(&sample.at(i));
  if (!p.sizes) {
    // Sizes only the run gives: ONNX Runtime places the outputs.
    outputs.placed = p.executor->run_in_place(inputs);
    for (std::size_t j = 0; j < p.positions.size(); ++j) outputs.views.at(p.positions[j]) = outputs.placed.views.at(j);
    return outputs.views;
  }
  for (std::uint64_t b : *p.sizes) outputs.buffers.push_back(Buffer::allocate_unfilled(b));  // every byte is written
  p.executor->run_into(inputs, outputs.buffers);
  for (std::size_t j = 0; j < p.positions.size(); ++j) {
    outputs.views.at(p.positions[j]) = {outputs.buffers[j].as_bytes(),
                                        npu_ir_common::TensorShape::unlabeled_from_sizes(p.executor->output_shapes().at(j))};
  }
  return outputs.views;
}

std::vector<Buffer> FloatRunner::run(const Sample& sample, std::optional<std::size_t> number) const {
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::FloatReference, number);  // named if ONNX Runtime traps
  std::vector<Buffer> outputs = executor_->run(sample);
  std::vector<Buffer> ordered;
  for (std::size_t p : order_) ordered.push_back(outputs.at(p));  // shared: an output listed twice reads one
  return ordered;
}

npu_onnx::ort::SessionValues FloatRunner::run_in_place(const Sample& sample, std::optional<std::size_t> number) const {
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::FloatReference, number);
  return executor_->run_in_place(sample);
}

void FloatRunner::check_divisors(const Sample& sample, std::size_t number) const {
  executor_->check_divisors(sample, number);
}

std::span<const npu_onnx::ort::TensorView> FloatRunner::run_into(const Sample& sample, Outputs& outputs,
                                                                 std::optional<std::size_t> number) const {
  const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::FloatReference, number);
  if (outputs.in_place) {
    try {
      if (!outputs.written) outputs.written = executor_->allocate_outputs();
      if (outputs.written) {
        executor_->run_into(sample, *outputs.written);
        return outputs.written->views();
      }
    } catch (const npu_onnx::ort::DivisionByZero&) {
      throw;  // the sample's, however it runs: the outputs stay in place for the next one
    } catch (const npu::Error&) {
      // An output that shape inference got wrong, or a sample that fails however it runs: ONNX
      // Runtime's own placement tells them apart and says what is wrong, if anything.
    }
    outputs.in_place = false;
    outputs.written.reset();
  }
  outputs.placed = executor_->run_in_place(sample);
  return outputs.placed.views;
}

namespace {

// Values of so few bytes are kept for every sample whatever the float run's size.
constexpr std::uint64_t kKeptValueBytes = std::uint64_t{4} << 20;

// The threads of the references' runner: a run too large to go beside its host run computes on
// every worker, which would wait for it; any other on the one core that calls it.
std::size_t references_threads(const FloatModel& model) {
  return float_run_threads(float_run_bytes(model), npu_utils::parallel::worker_count());
}

// With `dropping` (the model itself, declared outputs only) the runner lets its weights go.
References float_references_of(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors,
                               std::uint64_t budget, FloatModel* dropping = nullptr, std::uint64_t kept_at_least = 0) {
  References refs;
  // The declared outputs come from a session that exposes only them: the samples run side by
  // side, and each run then holds only its outputs.
  const std::size_t threads = references_threads(model);
  refs.weights_dropped = dropping != nullptr;
  auto runner = dropping ? std::make_shared<const FloatRunner>(*dropping, threads, FloatRunner::DroppingWeights{})
                         : std::make_shared<const FloatRunner>(model, false, threads);
  refs.declared = runner->declared_outputs();
  refs.names.assign(runner->names().begin(), runner->names().begin() + refs.declared);
  refs.shapes.assign(runner->shapes().begin(), runner->shapes().begin() + refs.declared);
  for (std::size_t k = 0; k < refs.declared; ++k) refs.rows.push_back(runner->rows(k));
  for (std::size_t k = 0; k < refs.declared; ++k) refs.dims_known.push_back(runner->dims_known(k));
  for (std::size_t k = 0; k < refs.declared; ++k) refs.deciders.push_back(runner->deciders(k));
  for (const auto& dims : refs.shapes) {
    refs.output_bytes += npu_utils::saturating_mul(element_count(dims), std::uint64_t{sizeof(double)});
  }
  refs.output_bytes = npu_utils::saturating_mul(refs.output_bytes, std::uint64_t(samples.size()));
  // Kept values are the one part of the evaluation that grows with the samples: a large output
  // (a 1024x1024 image's, say) streams even for one sample, and the peak is the same at any count.
  refs.kept_bytes = std::min(budget, std::max({kKeptValueBytes, float_run_bytes(model) / 8, kept_at_least}));
  if (all_tensors || refs.output_bytes > refs.kept_bytes) {
    // Compared as the samples stream, the declared outputs (with the rest, for every tensor):
    // nothing is kept per sample.
    refs.all_tensors = all_tensors;
    if (all_tensors) {
      runner.reset();  // not beside the session of every tensor
      refs.runner = std::make_shared<const FloatRunner>(model, true, threads);
    } else {
      refs.runner = runner;
    }
    refs.names = refs.runner->names();
    refs.shapes = refs.runner->shapes();
    return refs;
  }
  const Clock::time_point start = Clock::now();
  // The first failure in sample order is the one reported.
  refs.values.resize(samples.size());
  std::vector<std::exception_ptr> failures(samples.size());
  SampleProgress progress(samples.size(), "float run");
  run_in_flight(samples.size(),
                threads > 1 ? 1
                            : samples_in_flight(float_run_bytes(model), npu_utils::parallel::worker_count(),
                                                samples.size(), budget),
                [&](std::size_t i) {
                  try {
                    samples.with(i, [&](const Sample& sample) {
                      runner->check_divisors(sample, i);
                      const npu_onnx::ort::SessionValues outputs = runner->run_in_place(sample, i);
                      for (std::size_t k = 0; k < refs.declared; ++k) {
                        refs.values[i].push_back(
                            values_of(outputs.views.at(runner->position(k)).bytes, runner->infos()[k]));
                      }
                    });
                  } catch (...) {
                    failures[i] = std::current_exception();
                  }
                  progress.add_one();
                });
  progress.finish();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  refs.seconds = seconds_since(start);
  return refs;
}

}  // namespace

std::vector<std::string> output_deciders(const npu_onnx::GraphProto& graph, const std::string& output) {
  std::unordered_map<std::string, std::size_t> producer;
  for (std::size_t i = 0; i < graph.node.size(); ++i) {
    for (const std::string& o : graph.node[i].output) {
      if (!o.empty()) producer.emplace(o, i);
    }
  }
  // What computes the output, nearest first.
  std::vector<std::size_t> holders;
  std::vector<bool> seen(graph.node.size(), false);
  std::vector<std::string> pending{output};
  for (std::size_t next = 0; next < pending.size(); ++next) {
    const auto p = producer.find(pending[next]);
    if (p == producer.end() || seen[p->second]) continue;
    seen[p->second] = true;
    const npu_onnx::NodeProto& n = graph.node[p->second];
    if (n.op_type == "If" || n.op_type == "Loop") holders.push_back(p->second);
    pending.insert(pending.end(), n.input.begin(), n.input.end());
  }
  std::vector<std::string> names;
  const auto add = [&](const npu_onnx::NodeProto& n) {
    if (!n.name.empty() && std::find(names.begin(), names.end(), n.name) == names.end()) names.push_back(n.name);
  };
  for (std::size_t h : holders) add(graph.node[h]);
  // Every node the deciding values are computed from, nearest first: keeping only the nearest in
  // float leaves what it reads quantized, and the condition may still come out otherwise.
  std::fill(seen.begin(), seen.end(), false);
  for (std::size_t h : holders) {
    const npu_onnx::NodeProto& n = graph.node[h];
    const std::size_t deciding = n.op_type == "If" ? std::min<std::size_t>(1, n.input.size()) : n.input.size();
    std::vector<std::string> reads(n.input.begin(), n.input.begin() + static_cast<std::ptrdiff_t>(deciding));
    for (std::size_t next = 0; next < reads.size(); ++next) {
      const auto p = producer.find(reads[next]);
      if (p == producer.end() || seen[p->second]) continue;
      seen[p->second] = true;
      add(graph.node[p->second]);
      reads.insert(reads.end(), graph.node[p->second].input.begin(), graph.node[p->second].input.end());
    }
  }
  return names;
}

References float_references(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors) {
  return float_references(model, samples, all_tensors, evaluation_memory_budget());
}

References float_references(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors,
                            std::uint64_t budget, std::uint64_t kept_at_least) {
  return onnx_runtime_step(model,
                           [&] { return float_references_of(model, samples, all_tensors, budget, nullptr, kept_at_least); });
}

void release_runner(References& references, const FloatModel& model) {
  if (!references.runner) return;
  references.runner.reset();
  references.released = true;
  // Its working values and ONNX Runtime's copies of the weights: back to the system, as the heap
  // would keep the pages for whatever comes next.
  npu_utils::give_back_freed_heap(npu_utils::saturating_add(float_run_bytes(model), model.proto.encoded_len()));
}

bool release_between_methods(const FloatModel& model) {
  return model.proto.encoded_len() >= (std::uint64_t{16} << 20);
}

void restore_runner(References& references, const FloatModel& model) {
  if (!references.released) return;
  if (references.weights_dropped) throw npu::Panic("the float session of references without the model's weights remade");
  auto runner = onnx_runtime_step(
      model, [&] { return std::make_shared<const FloatRunner>(model, references.all_tensors, references_threads(model)); });
  if (runner->names() != references.names || runner->shapes() != references.shapes) {
    throw npu::Panic("the float session remade describes other tensors");
  }
  references.runner = std::move(runner);
  references.released = false;
}

References float_references_dropping_weights(FloatModel& model, const EvaluationSamples& samples) {
  return onnx_runtime_step(
      model, [&] { return float_references_of(model, samples, false, evaluation_memory_budget(), &model); });
}

}  // namespace npu_eval
