// The sub-model operators: a TensorFlow Lite model through the interpreter interface, built for the
// call and released before it returns; an ONNX model through ONNX Runtime, on a session of the
// call's own or one kept by the caller for many calls.
#include "npu_executor_common/calculate/sub_models.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "npu_ir/tflite.h"
#include "npu_onnx/divisor_guard.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/ort_session.h"

namespace npu_executor_common::calculate {

using npu_ir_common::Buffer;

namespace {

// No TensorFlow Lite interpreter can be linked in this build: reading the model works, running it
// is refused by name.
class UnavailableInterpreter final : public TfliteInterpreter {
 public:
  bool build_model(std::vector<uint8_t>) override {
    throw npu::Error("TensorFlow Lite interpreter is not available");
  }
  bool create_builder() override { return false; }
  bool build() override { return false; }
  bool allocate_tensors() override { return false; }
  std::optional<std::span<uint8_t>> tensor(int32_t) override { return std::nullopt; }
  bool invoke() override { return false; }
  std::vector<int32_t> outputs() override { return {}; }
};

std::span<uint8_t> tensor_data(TfliteInterpreter& interpreter, int32_t index) {
  std::optional<std::span<uint8_t>> data = interpreter.tensor(index);
  if (!data || (data->data() == nullptr && !data->empty())) {
    throw npu::Error("tflite tensor#" + std::to_string(index) + " has no data");
  }
  return *data;
}

}  // namespace

// A session over one model with what each call asks of it, read once.
struct ModelSession {
  npu_onnx::ort::UniqueSession session;
  size_t input_count = 0;
  std::vector<size_t> required;
  // Names and declared types of the inputs and outputs, asked of the session once, with the
  // output names and memory description every run passes.
  std::optional<npu_onnx::ort::KeptRun> kept;
  // The shapes of the kept run's fixed outputs, when it has them.
  std::vector<const npu_ir_common::TensorShape*> fixed_shapes;
  // The integer Div and Mod nodes whose divisor is an input of the model: ONNX Runtime's kernel
  // traps on a 0 there (SIGFPE), which nothing could survive, so each run looks first.
  struct Divisor {
    size_t position = 0;  // the session input
    size_t width = 0;     // bytes per element
    std::string node;     // as the model names it (node_text)
  };
  std::vector<Divisor> divisors;
  // The guards' flag outputs, last among the session's (divisor_guard::guard): the node each
  // watches. Every run asks for them and checks them; callers see only the model's own outputs.
  std::vector<std::string> flags;
  std::optional<npu_onnx::ort::SessionFacts> own_facts;  // the facts less the flags, when guarded
};

namespace {

// The integer divisions of the model's own graph whose divisor the caller feeds. Divisors computed
// inside the model are not seen: the operators the host hands over are single nodes.
std::vector<ModelSession::Divisor> fed_divisors(std::span<const uint8_t> bytes, const npu_onnx::ort::SessionFacts& facts) {
  std::vector<ModelSession::Divisor> out;
  // Most models name neither operator: their weights are not decoded again for nothing.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find("Div") == std::string_view::npos && text.find("Mod") == std::string_view::npos) return out;
  const npu_onnx::ModelProto model = npu_onnx::ModelProto::decode(bytes);
  if (!model.graph) return out;
  for (const npu_onnx::NodeProto& n : model.graph->node) {
    if (!npu_onnx::divides(n)) continue;
    for (size_t p = 0; p < facts.inputs.size(); ++p) {
      const npu_onnx::ort::SessionFacts::Input& in = facts.inputs[p];
      if (in.name != n.input[1] || !in.is_tensor) continue;
      const size_t width = npu_onnx::integer_element_bytes(static_cast<int32_t>(in.element));
      if (width != 0) out.push_back({p, width, npu_onnx::node_text(n)});
    }
  }
  return out;
}

// Whether a graph that a node of `g` holds, at any depth, has an integer Div or Mod.
bool holds_division(const npu_onnx::GraphProto& g) {
  const auto divides_in = [](const npu_onnx::GraphProto& h) {
    return std::ranges::any_of(h.node, [](const npu_onnx::NodeProto& n) { return npu_onnx::divides(n); }) ||
           holds_division(h);
  };
  for (const npu_onnx::NodeProto& n : g.node) {
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if ((a.g && divides_in(*a.g)) || std::ranges::any_of(a.graphs, divides_in)) return true;
    }
  }
  return false;
}

// Whether a division of the main graph reads a divisor that its nodes compute (no graph input, no
// constant).
bool computes_a_divisor(const npu_onnx::GraphProto& g) {
  for (const npu_onnx::NodeProto& n : g.node) {
    if (!npu_onnx::divides(n) || n.input[1].empty()) continue;
    const std::string& divisor = n.input[1];
    const auto named = [&](const auto& v) { return v.name == divisor; };
    const auto constant = [&](const npu_onnx::NodeProto& c) {
      return c.op_type == "Constant" && std::ranges::find(c.output, divisor) != c.output.end();
    };
    if (std::ranges::none_of(g.input, named) && std::ranges::none_of(g.initializer, named) &&
        std::ranges::none_of(g.node, constant)) {
      return true;
    }
  }
  return false;
}

// The model with guards on its integer divisions whose divisor it computes itself or reads inside
// an If, Loop or Scan, which ONNX Runtime's kernel would trap on at a 0; empty where it has none,
// so that such a model is handed over as it came. A division by a fed divisor of the model's own
// graph is checked before the run (check_divisors) and needs no guard of its own.
std::vector<uint8_t> guarded_model(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find("Div") == std::string_view::npos && text.find("Mod") == std::string_view::npos) return {};
  npu_onnx::ModelProto model = npu_onnx::ModelProto::decode(bytes);
  if (!model.graph || !npu_onnx::divisor_guard::needed(model)) return {};
  if (!holds_division(*model.graph) && !computes_a_divisor(*model.graph)) return {};
  npu_onnx::divisor_guard::guard(*model.graph, model.graph->output, npu_onnx::default_domain_opset(model));
  return model.encode_to_vec();
}

// Refuses a run whose guards found a 0 divisor, naming the first node in the session's order of
// flags, and takes the flags out of the outputs.
void check_flags(const ModelSession& session, npu_onnx::ort::SessionOutputs& out) {
  if (session.flags.empty()) return;
  const size_t own = out.buffers.size() - session.flags.size();
  for (size_t k = 0; k < session.flags.size(); ++k) {
    if (const auto at = npu_onnx::divisor_guard::first_zero(out.buffers[own + k].as_bytes())) {
      throw npu_onnx::ort::DivisionByZero(npu_onnx::ort::division_by_zero_text(session.flags[k], size_t(*at)));
    }
  }
  out.buffers.resize(own);
  if (out.shapes.size() > own) out.shapes.resize(own);
}

// Refuses inputs that hold a 0 where a fed divisor reads them, naming the node.
void check_divisors(const ModelSession& session, std::span<const SessionInput> inputs) {
  for (const ModelSession::Divisor& d : session.divisors) {
    for (const SessionInput& in : inputs) {
      if (in.position != d.position || in.buffer == nullptr) continue;
      const std::span<const uint8_t> bytes = in.buffer->as_bytes();
      static constexpr uint8_t kZero[8] = {};
      for (size_t at = 0; at + d.width <= bytes.size(); at += d.width) {
        if (std::memcmp(bytes.data() + at, kZero, d.width) == 0) {
          throw npu_onnx::ort::DivisionByZero(npu_onnx::ort::division_by_zero_text(d.node, at / d.width));
        }
      }
    }
  }
}

// Makes the session of a model: its own single-threaded options, on the given environment.
std::shared_ptr<const ModelSession> make_session(const npu_onnx::ort::Env& env, std::span<const uint8_t> model) {
  namespace ort = npu_onnx::ort;
  // The model comes with the operator, from outside: the library is not given one it could crash on.
  ort::check_model_nodes(model);
  const OrtApi& a = ort::api();
  OrtSessionOptions* raw_options = nullptr;
  ort::check(a.CreateSessionOptions(&raw_options));
  ort::UniqueSessionOptions options(raw_options);
  // The executor runs on the caller's thread: a session thread pool would also be started and
  // joined for every run, which costs more than the small models these operators carry.
  ort::check(a.SetIntraOpNumThreads(options.get(), 1));
  ort::check(a.SetInterOpNumThreads(options.get(), 1));
  // The pattern of a run's intermediate allocations is looked up by every run, under a lock, and
  // saves nothing where a model's values are a few small tensors.
  ort::check(a.DisableMemPattern(options.get()));
  // Nor an arena of the session's own: it keeps the largest values of every run at once for as
  // long as the plan lives, and samples run side by side in one session, so it grew with the
  // samples in flight (100 MB on a text detector of four) where the heap gives them back.
  ort::check(a.DisableCpuMemArena(options.get()));
  const std::vector<uint8_t> guarded = guarded_model(model);
  const std::span<const uint8_t> given = guarded.empty() ? model : std::span<const uint8_t>(guarded);
  OrtSession* raw_session = nullptr;
  ort::check(a.CreateSessionFromArray(env.get(), given.data(), given.size(), options.get(), &raw_session),
             ort::kCreatingSession, model);
  auto made = std::make_shared<ModelSession>();
  made->session.reset(raw_session);
  made->kept.emplace(raw_session);
  if (!guarded.empty()) {
    ort::SessionFacts own = made->kept->facts;
    while (!own.output_names.empty()) {
      std::optional<std::string> node = npu_onnx::divisor_guard::flagged_node(own.output_names.back());
      if (!node) break;
      made->flags.insert(made->flags.begin(), std::move(*node));
      own.output_names.pop_back();
    }
    made->own_facts.emplace(std::move(own));
  }
  if (made->kept->fixed_outputs) {
    for (const npu_onnx::ort::KeptRun::Output& o : *made->kept->fixed_outputs) made->fixed_shapes.push_back(&o.shape);
  }
  made->input_count = made->kept->facts.inputs.size();
  made->required = ort::required_input_positions(raw_session);
  made->divisors = fed_divisors(model, made->kept->facts);
  return made;
}

// Whether the session input is bound with the tensor's own sizes: when its declared dimensions
// are open (-1), of unknown rank, or hold another element count. Fully declared dimensions of the
// same count are kept, since the tensor may carry the importer's four labeled axes for them.
bool binds_tensor_sizes(const ModelSession& session, size_t position, const npu_ir_common::TensorShape& shape) {
  const npu_onnx::ort::SessionFacts::Input& input = session.kept->facts.inputs.at(position);
  if (!input.is_tensor || shape.is_dynamic()) return true;
  uint64_t count = 1;
  for (int64_t d : input.dims) {
    if (d < 0) return true;
    count *= static_cast<uint64_t>(d);
  }
  return count != shape.volume();
}

}  // namespace

// Keyed by the model's bytes, so that a session serves only the very model it was made from; ONNX
// Runtime runs one session from several threads at once. A failed session is not kept: each call
// then fails with the same error.
struct OnnxRuntimeSessions::Impl {
  // Made with the first session, so that sessions kept for a graph without sub-models never load
  // ONNX Runtime.
  const npu_onnx::ort::Env& environment() {
    if (!env) {
      npu_onnx::ort::Env made("", ORT_LOGGING_LEVEL_ERROR);  // the library's warnings are about its own clean-up
      npu_onnx::ort::check(npu_onnx::ort::api().DisableTelemetryEvents(made.get()));
      env.emplace(std::move(made));
    }
    return *env;
  }
  struct Entry {
    size_t key;
    std::vector<uint8_t> model;
    std::shared_ptr<const ModelSession> session;
  };
  std::shared_ptr<const ModelSession> find(size_t key, std::span<const uint8_t> model) {
    for (const Entry& e : entries) {
      if (e.key == key && std::ranges::equal(e.model, model)) return e.session;
    }
    for (const Prepared& p : prepared) {
      if (p.key == key && std::ranges::equal(p.model.as_bytes(), model)) return p.session;
    }
    return nullptr;
  }
  // A model prepared from a plan's buffer: calls over the very bytes of that buffer find its session
  // by their address. The kept share holds the storage, so its address is not reused and no
  // writer changes its bytes (a write to a shared storage copies it first); memory that a caller
  // lent (released by nothing or by the caller) may change behind it and is not kept so.
  // It also serves calls over the same bytes elsewhere, as an entry does, without a copy of them
  // (a graph's kept weights were held twice so).
  struct Prepared {
    npu_ir_common::Buffer model;
    size_t key;
    std::shared_ptr<const ModelSession> session;
  };
  std::shared_ptr<const ModelSession> find_prepared(std::span<const uint8_t> model) const {
    for (const Prepared& p : prepared) {
      const std::span<const uint8_t> bytes = p.model.as_bytes();
      if (bytes.data() == model.data() && bytes.size() == model.size()) return p.session;
    }
    return nullptr;
  }
  std::optional<npu_onnx::ort::Env> env;
  std::mutex mutex;
  std::vector<Entry> entries;
  std::vector<Prepared> prepared;
};

OnnxRuntimeSessions::OnnxRuntimeSessions() : impl_(std::make_unique<Impl>()) {}
OnnxRuntimeSessions::~OnnxRuntimeSessions() = default;

namespace {
size_t model_key(std::span<const uint8_t> model) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(model.data()), model.size()));
}
}  // namespace

std::shared_ptr<const ModelSession> OnnxRuntimeSessions::session(std::span<const uint8_t> model) {
  return session_of(model, nullptr);
}

std::shared_ptr<const ModelSession> OnnxRuntimeSessions::session(std::vector<uint8_t>&& model) {
  return session_of(model, &model);
}

std::shared_ptr<const ModelSession> OnnxRuntimeSessions::session_of(std::span<const uint8_t> model,
                                                                    std::vector<uint8_t>* owned) {
  {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto found = impl_->find_prepared(model)) return found;
  }
  const size_t key = model_key(model);
  const npu_onnx::ort::Env* env = nullptr;
  {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto found = impl_->find(key, model)) return found;
    env = &impl_->environment();
  }
  std::shared_ptr<const ModelSession> made = make_session(*env, model);
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  if (auto found = impl_->find(key, model)) return found;  // made by another thread meanwhile
  // A model handed over is kept as it is, not copied beside itself.
  impl_->entries.push_back({key, owned ? std::move(*owned) : std::vector<uint8_t>(model.begin(), model.end()), made});
  return made;
}

void OnnxRuntimeSessions::prepare(const Buffer& model) {
  if (!model.storage().owns_memory()) {
    session(model.as_bytes());
    return;
  }
  // The kept share holds the bytes: no entry keeps a copy of them beside it.
  const std::span<const uint8_t> bytes = model.as_bytes();
  const size_t key = model_key(bytes);
  std::shared_ptr<const ModelSession> made;
  const npu_onnx::ort::Env* env = nullptr;
  {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->find_prepared(bytes)) return;
    made = impl_->find(key, bytes);
    env = &impl_->environment();
  }
  if (!made) made = make_session(*env, bytes);
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->find_prepared(bytes)) return;
  // Made by another thread meanwhile from the same bytes elsewhere: that one serves both.
  if (auto found = impl_->find(key, bytes)) made = found;
  impl_->prepared.push_back({model, key, made});
}

std::uint64_t OnnxRuntimeSessions::copied_bytes() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  std::uint64_t bytes = 0;
  for (const Impl::Entry& e : impl_->entries) bytes += e.model.size();
  return bytes;
}

std::vector<Buffer> calculate_tflite(std::vector<uint8_t> model, std::span<const Buffer> inputs,
                                     TfliteInterpreter& interpreter) {
  const std::unique_ptr<tflite::ModelT> parsed = npu_ir::load_tflite_model(model);
  std::vector<int32_t> model_inputs;
  if (!parsed->subgraphs.empty() && parsed->subgraphs.front()) model_inputs = parsed->subgraphs.front()->inputs;
  if (!interpreter.build_model(std::move(model))) throw npu::Error("failed to build model");
  if (!interpreter.create_builder()) throw npu::Error("failed to create InterpreterBuilder");
  if (!interpreter.build()) throw npu::Error("failed to build");
  if (!interpreter.allocate_tensors()) throw npu::Error("failed to allocate tensors");
  const size_t n = std::min(model_inputs.size(), inputs.size());
  for (size_t i = 0; i < n; ++i) {
    const int32_t index = model_inputs[i];
    std::span<uint8_t> data = tensor_data(interpreter, index);
    const uint64_t length = inputs[i].len();
    if (data.size() != length) {
      throw npu::Error("input tensor#" + std::to_string(index) + "(" + std::to_string(data.size()) +
                       "B) has given invalid buffer(" + std::to_string(length) + "B)");
    }
    if (length != 0) std::memcpy(data.data(), inputs[i].as_bytes().data(), length);
  }
  if (!interpreter.invoke()) throw npu::Error("failed to invoke interpreter");
  std::vector<Buffer> results;
  for (int32_t index : interpreter.outputs()) {
    std::span<uint8_t> data = tensor_data(interpreter, index);
    results.push_back(Buffer::from_slice<uint8_t>(std::span<const uint8_t>(data.data(), data.size())));
  }
  return results;
}

std::vector<Buffer> calculate_tflite(std::vector<uint8_t> model, std::span<const Buffer> inputs) {
  UnavailableInterpreter interpreter;
  return calculate_tflite(std::move(model), inputs, interpreter);
}

OnnxRuntimeOutputs calculate_onnxruntime(std::span<const uint8_t> model, std::span<const Buffer> inputs,
                                         std::span<const npu_ir_common::Tensor* const> tensors) {
  // An environment and a session of the call's own, released when it returns.
  OnnxRuntimeSessions own;
  return calculate_onnxruntime(model, inputs, tensors, own);
}

SessionFeed session_feed(const ModelSession& session, std::span<const npu_ir_common::Tensor* const> tensors) {
  const size_t count = session.input_count;
  const std::vector<size_t>& required = session.required;
  SessionFeed out;
  for (size_t i = 0; i < tensors.size(); ++i) out.inputs.push_back(i);
  if (out.inputs.size() != count && out.inputs.size() != required.size()) {
    std::vector<size_t> unique;
    for (size_t i = 0; i < tensors.size(); ++i) {
      bool seen = false;
      for (size_t j : unique) seen |= tensors[j] == tensors[i];
      if (!seen) unique.push_back(i);
    }
    if (unique.size() == count || unique.size() == required.size()) out.inputs = std::move(unique);
  }
  if (out.inputs.size() == count) {
    for (size_t i = 0; i < count; ++i) out.positions.push_back(i);
  } else {
    out.positions = required;
  }
  if (out.positions.size() != out.inputs.size()) {
    throw npu::Error("the model takes " + std::to_string(out.positions.size()) + " inputs, " +
                     std::to_string(out.inputs.size()) + " are given");
  }
  return out;
}

const npu_onnx::ort::SessionFacts& session_facts(const ModelSession& session) {
  return session.own_facts ? *session.own_facts : session.kept->facts;
}

std::optional<std::vector<int64_t>> bound_sizes(const ModelSession& session, size_t position,
                                                const npu_ir_common::TensorShape& tensor) {
  const npu_onnx::ort::SessionFacts::Input& input = session.kept->facts.inputs.at(position);
  if (!input.is_tensor) return std::nullopt;
  if (!binds_tensor_sizes(session, position, tensor)) return input.dims;
  std::vector<int64_t> given;
  for (uint64_t s : tensor.sizes()) {
    if (s > uint64_t(INT64_MAX)) return std::nullopt;
    given.push_back(int64_t(s));
  }
  if (input.dims.empty()) return given;
  if (given.size() != input.dims.size()) return std::nullopt;
  for (size_t i = 0; i < given.size(); ++i) {
    if (input.dims[i] != -1 && input.dims[i] != given[i]) return std::nullopt;
  }
  return given;
}

namespace {
// The lists a run takes, on the stack for the few inputs of the usual sub-model: a call's
// allocations are a good part of its fixed cost.
class RunLists {
 public:
  explicit RunLists(std::span<const SessionInput> inputs) {
    const size_t n = inputs.size();
    const bool on_stack = n <= kOnStack;
    if (!on_stack) {
      heap_positions_.resize(n);
      heap_buffers_.resize(n);
      heap_shapes_.resize(n);
    }
    positions = on_stack ? std::span<size_t>(stack_positions_).first(n) : heap_positions_;
    buffers = on_stack ? std::span<const Buffer*>(stack_buffers_).first(n) : heap_buffers_;
    shapes = on_stack ? std::span<const npu_ir_common::TensorShape*>(stack_shapes_).first(n) : heap_shapes_;
    for (size_t k = 0; k < n; ++k) {
      const SessionInput& in = inputs[k];
      positions[k] = in.position;
      buffers[k] = in.buffer;
      const npu_ir_common::Tensor& t = *in.tensor;
      shapes[k] = binds_tensor_sizes(*in.declared, in.declared_position, t.shape()) ? &t.shape() : nullptr;
    }
  }
  RunLists(const RunLists&) = delete;
  RunLists& operator=(const RunLists&) = delete;
  std::span<size_t> positions;
  std::span<const Buffer*> buffers;
  std::span<const npu_ir_common::TensorShape*> shapes;

 private:
  static constexpr size_t kOnStack = 8;
  std::array<size_t, kOnStack> stack_positions_;
  std::array<const Buffer*, kOnStack> stack_buffers_;
  std::array<const npu_ir_common::TensorShape*, kOnStack> stack_shapes_;
  std::vector<size_t> heap_positions_;
  std::vector<const Buffer*> heap_buffers_;
  std::vector<const npu_ir_common::TensorShape*> heap_shapes_;
};
}  // namespace

OnnxRuntimeOutputs run_kept_session(const ModelSession& session, std::span<const SessionInput> inputs) {
  check_divisors(session, inputs);
  const RunLists lists(inputs);
  npu_onnx::ort::SessionOutputs out = npu_onnx::ort::run_onnx_session(
      *session.kept, session.session.get(), lists.positions, lists.buffers,
      std::span<const npu_ir_common::TensorShape* const>(lists.shapes));
  check_flags(session, out);
  return {std::move(out.buffers), std::move(out.shapes)};
}

std::optional<std::span<const npu_ir_common::TensorShape* const>> fixed_output_shapes(const ModelSession& session) {
  // A guarded session's flags are checked on the outputs run_kept_session returns.
  if (!session.kept->fixed_outputs || !session.flags.empty()) return std::nullopt;
  return session.fixed_shapes;
}

bool run_kept_session_into(const ModelSession& session, std::span<const SessionInput> inputs, std::span<Buffer> outputs) {
  if (!session.kept->fixed_outputs || !session.flags.empty()) return false;
  check_divisors(session, inputs);
  const RunLists lists(inputs);
  return npu_onnx::ort::run_onnx_session_into_fixed(*session.kept, session.session.get(), lists.positions,
                                                    lists.buffers,
                                                    std::span<const npu_ir_common::TensorShape* const>(lists.shapes),
                                                    outputs);
}

OnnxRuntimeOutputs calculate_onnxruntime(std::span<const uint8_t> model, std::span<const Buffer> inputs,
                                         std::span<const npu_ir_common::Tensor* const> tensors,
                                         OnnxRuntimeSessions& sessions) {
  const std::shared_ptr<const ModelSession> made = sessions.session(model);
  if (tensors.size() != inputs.size()) throw npu::Panic("one input tensor per input buffer");
  const SessionFeed feed = session_feed(*made, tensors);
  std::vector<SessionInput> fed;
  for (size_t k = 0; k < feed.inputs.size(); ++k) {
    fed.push_back({feed.positions[k], &inputs[feed.inputs[k]], tensors[feed.inputs[k]], made.get(), feed.positions[k]});
  }
  return run_kept_session(*made, fed);
}

}  // namespace npu_executor_common::calculate
