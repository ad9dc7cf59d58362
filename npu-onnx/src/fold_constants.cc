// Folding of constant subgraphs: the nodes ONNX Runtime would compute once for every input are
// computed once here, on a sub-model of them, and become initializers.
#include "npu_onnx/fold_constants.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "npu_onnx/model_check.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/shape_inference.h"

#include "graph_reads.h"

namespace npu_onnx {
namespace {

using Names = std::unordered_set<std::string>;

// Values that differ from run to run: computing them once would change the model.
constexpr std::string_view kRandom[] = {"RandomNormal", "RandomUniform", "RandomNormalLike",
                                        "RandomUniformLike", "Multinomial", "Bernoulli"};
// The domains of the operators the bundled ONNX Runtime runs on the host.
constexpr std::string_view kRunDomains[] = {"", "ai.onnx", "ai.onnx.ml", "com.microsoft"};

bool holds_graph(const NodeProto& n) {
  return std::any_of(n.attribute.begin(), n.attribute.end(), [](const AttributeProto& a) {
    return a.type == AttributeType::Graph || a.type == AttributeType::Graphs || a.g || !a.graphs.empty();
  });
}

// Whether ONNX Runtime computes the node once, when it makes a session, if its inputs are constants:
// no random generator, no holder of graphs.
bool computed_once(const NodeProto& n) {
  return !holds_graph(n) && !n.output.empty() &&
         std::find(std::begin(kRandom), std::end(kRandom), n.op_type) == std::end(kRandom);
}

// Whether a node may be folded at all, whatever its inputs.
bool may_fold(const NodeProto& n, const Names& graph_outputs) {
  if (std::find(std::begin(kRunDomains), std::end(kRunDomains), n.domain) == std::end(kRunDomains)) return false;
  if (std::find(std::begin(kRandom), std::end(kRandom), n.op_type) != std::end(kRandom)) return false;
  // ONNX Runtime folds no DequantizeLinear itself, so that its fusions of quantized operators find
  // them: folding one here would change the kernels a session of the model runs.
  if (n.op_type == "DequantizeLinear" || n.op_type == "If" || n.op_type == "Loop" || n.op_type == "Scan") return false;
  if (holds_graph(n) || n.output.empty()) return false;
  return std::none_of(n.output.begin(), n.output.end(), [&](const std::string& o) { return graph_outputs.count(o) > 0; });
}

using detail::add_nested_reads;
using detail::add_read_names;

// A tensor type with every dimension fixed.
struct FixedType {
  std::int32_t elem_type = 0;
  std::vector<std::int64_t> dims;
};

std::optional<FixedType> fixed_type(const ValueInfoProto& v) {
  if (!v.type || !v.type->value) return std::nullopt;
  const auto* t = std::get_if<Tensor>(&*v.type->value);
  if (t == nullptr || !t->shape) return std::nullopt;
  FixedType out{t->elem_type, {}};
  for (const Dimension& d : t->shape->dim) {
    const auto* value = d.value ? std::get_if<std::int64_t>(&*d.value) : nullptr;
    if (value == nullptr || *value < 0) return std::nullopt;
    out.dims.push_back(*value);
  }
  return out;
}

// The bytes a tensor of the type holds; nullopt for types without a fixed element size
// (strings) and beyond the 64-bit range.
std::optional<std::uint64_t> bytes_of(const FixedType& t) {
  // A number past the runtime's types names none: no value of its enumeration.
  if (t.elem_type < 0 || t.elem_type > ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16) return std::nullopt;
  std::uint64_t n = ort::element_size(static_cast<ONNXTensorElementDataType>(t.elem_type));
  if (n == 0) return std::nullopt;
  for (std::int64_t d : t.dims) {
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n)) return std::nullopt;
  }
  return n;
}

TensorProto int64_tensor(const std::string& name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
  TensorProto t;
  t.name = name;
  t.data_type = static_cast<std::int32_t>(DataType::Int64);
  t.dims = std::move(dims);
  t.int64_data = std::move(values);
  return t;
}

const AttributeProto* attribute(const NodeProto& n, std::string_view name) {
  for (const AttributeProto& a : n.attribute) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The value of a Constant node that needs no computing: its tensor, float or integer attribute.
// Strings and sparse tensors are left to ONNX Runtime.
std::optional<TensorProto> constant_value(const NodeProto& n) {
  if (n.op_type != "Constant" || n.attribute.size() != 1 || n.output.size() != 1) return std::nullopt;
  const AttributeProto& a = n.attribute[0];
  TensorProto t;
  if (a.name == "value" && a.t) {
    if (a.t->data_location == DataLocation::External || a.t->segment) return std::nullopt;
    t = *a.t;
  } else if (a.name == "value_float") {
    t.data_type = static_cast<std::int32_t>(DataType::Float);
    t.float_data = {a.f};
  } else if (a.name == "value_floats") {
    t.data_type = static_cast<std::int32_t>(DataType::Float);
    t.dims = {static_cast<std::int64_t>(a.floats.size())};
    t.float_data = a.floats;
  } else if (a.name == "value_int") {
    t = int64_tensor("", {}, {a.i});
  } else if (a.name == "value_ints") {
    t = int64_tensor("", {static_cast<std::int64_t>(a.ints.size())}, a.ints);
  } else {
    return std::nullopt;
  }
  t.name = n.output[0];
  return t;
}

// Shape or Size of a tensor of fixed dimensions, as the operators define them (Shape's start and
// end counted from the back when negative and clamped to the rank).
std::optional<TensorProto> shape_value(const NodeProto& n, const std::vector<std::int64_t>& dims) {
  if (n.output.size() != 1) return std::nullopt;
  if (n.op_type == "Size") {
    std::int64_t count = 1;
    for (std::int64_t d : dims) {
      if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
    }
    return int64_tensor(n.output[0], {}, {count});
  }
  const auto rank = static_cast<std::int64_t>(dims.size());
  auto bound = [&](const char* name, std::int64_t fallback) {
    const AttributeProto* a = attribute(n, name);
    std::int64_t v = a ? a->i : fallback;
    if (v < 0) v += rank;
    return std::clamp<std::int64_t>(v, 0, rank);
  };
  const std::int64_t start = bound("start", 0), end = std::max(start, bound("end", rank));
  std::vector<std::int64_t> values(dims.begin() + start, dims.begin() + end);
  return int64_tensor(n.output[0], {end - start}, std::move(values));
}

// What one round decided: values known without computing, nodes for the sub-model, and nodes that
// a further round of shape inference may let fold.
struct Round {
  std::vector<std::size_t> folded;      // node positions, ascending
  std::vector<std::size_t> computed;    // those of them that the sub-model computes
  std::vector<TensorProto> values;      // of the others (Constant, Shape, Size)
  bool waiting = false;
};

// The model's shapes as inference derives them from its values, its own value information set
// aside (it may say [10] of a Range that computes 3e8 values); none when inference fails.
std::optional<ModelProto> shapes_from_values(ModelProto& model) {
  GraphProto& g = *model.graph;
  std::vector<ValueInfoProto> declared = std::move(g.value_info);
  g.value_info.clear();
  std::optional<ModelProto> inferred;
  try {
    inferred = infer_onnx_shapes(model, false, 0, true);
  } catch (const ShapeInferenceError&) {
    // Known as far as what reads them computes; the import reports the failure.
  }
  g.value_info = std::move(declared);
  return inferred;
}

class Folder {
 public:
  explicit Folder(ModelProto& model) : model_(model), g_(*model.graph) {
    for (const ValueInfoProto& v : g_.output) graph_outputs_.insert(v.name);
    for (const ValueInfoProto& v : g_.input) graph_inputs_.insert(v.name);
    for (const TensorProto& t : g_.initializer) given_initializers_.insert(t.name);
  }

  // Whether some node may fold once shapes are known: a Constant, a Shape or Size, or a node whose
  // inputs are all fixed initializers (any chain of constant nodes starts with one of these).
  bool has_candidates() const {
    const auto fixed = fixed_initializers();
    return std::any_of(g_.node.begin(), g_.node.end(), [&](const NodeProto& n) {
      if (!may_fold(n, graph_outputs_)) return false;
      if (n.op_type == "Constant" || n.op_type == "Shape" || n.op_type == "Size") return true;
      return std::all_of(n.input.begin(), n.input.end(),
                         [&](const std::string& name) { return name.empty() || fixed.count(name) > 0; });
    });
  }

  // Folds; `shaped`, when given, is shapes_from_values of the model as it is, for the first round.
  ConstantFolding run(std::optional<ModelProto>* shaped = nullptr) {
    ConstantFolding result;
    std::map<std::string, std::size_t> kinds;
    for (bool first = true;; first = false) {
      // Most models hold nothing to fold: they are not given to shape inference at all.
      if (first && !has_candidates()) break;
      // The sizes folding trusts are those inference derives from the values.
      std::optional<ModelProto> inferred = first && shaped ? std::move(*shaped) : shapes_from_values(model_);
      if (!inferred) break;  // folded as far as shapes were known; the import reports the failure
      read_types(*inferred);
      Round round = plan();
      if (!round.computed.empty()) compute(round);
      if (round.folded.empty()) break;
      for (std::size_t i : round.folded) ++kinds[g_.node[i].op_type];
      result.folded += round.folded.size();
      apply(round);
      if (!round.waiting) break;
    }
    result.removed = remove_unread();
    for (const auto& [kind, n] : kinds) result.kinds.emplace_back(kind, n);
    std::stable_sort(result.kinds.begin(), result.kinds.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const TensorProto& t : g_.initializer) result.initializers += given_initializers_.count(t.name) ? 0 : 1;
    return result;
  }

 private:
  // Every value's type as inference left it: graph inputs, outputs and value information.
  void read_types(const ModelProto& inferred) {
    types_.clear();
    for (const auto* list : {&inferred.graph->input, &inferred.graph->output, &inferred.graph->value_info}) {
      for (const ValueInfoProto& v : *list) {
        if (auto t = fixed_type(v)) types_.emplace(v.name, std::move(*t));
      }
    }
  }

  // The initializers whose values are fixed: not external, and not overridable (a graph input of
  // the same name replaces an initializer from IR version 4 on).
  std::unordered_map<std::string, const TensorProto*> fixed_initializers() const {
    std::unordered_map<std::string, const TensorProto*> out;
    for (const TensorProto& t : g_.initializer) {
      if (t.data_location == DataLocation::External || t.segment) continue;
      if (model_.ir_version >= 4 && graph_inputs_.count(t.name)) continue;
      out.emplace(t.name, &t);
    }
    return out;
  }

  std::optional<std::vector<std::int64_t>> dims_of(const std::string& name,
                                                   const std::unordered_map<std::string, const TensorProto*>& fixed) const {
    if (const auto it = fixed.find(name); it != fixed.end()) return it->second->dims;
    if (const auto it = types_.find(name); it != types_.end()) return it->second.dims;
    return std::nullopt;
  }

  Round plan() {
    Round round;
    const auto fixed = fixed_initializers();
    Names known;  // outputs of nodes folded in this round
    std::uint64_t spent = spent_;
    Names computed_here;  // outputs of the nodes the round's sub-model computes
    auto is_known = [&](const std::string& name) { return name.empty() || fixed.count(name) || known.count(name); };
    for (std::size_t i = 0; i < g_.node.size(); ++i) {
      const NodeProto& n = g_.node[i];
      if (!may_fold(n, graph_outputs_) || refused_.count(n.output[0])) continue;
      std::optional<TensorProto> value = constant_value(n);
      if (!value && (n.op_type == "Shape" || n.op_type == "Size") && n.input.size() == 1) {
        if (const auto dims = dims_of(n.input[0], fixed)) {
          value = shape_value(n, *dims);
        } else {
          round.waiting = true;
        }
      }
      if (value) {
        round.values.push_back(std::move(*value));
      } else if (!std::all_of(n.input.begin(), n.input.end(), is_known)) {
        continue;
      } else if ((n.op_type == "Div" || n.op_type == "Mod") && n.input.size() == 2 && computed_here.count(n.input[1])) {
        // Its divisor is checked for a 0 before ONNX Runtime divides by it: once it is a value.
        round.waiting = true;
        continue;
      } else if (const auto bytes = fitting_bytes(n); bytes && *bytes <= kFoldedBytesBudget - spent) {
        spent += *bytes;
        round.computed.push_back(i);
        computed_here.insert(n.output.begin(), n.output.end());
      } else {
        // A value no shape is inferred for yet may have one once its inputs are initializers.
        round.waiting = round.waiting || !typed(n);
        continue;
      }
      round.folded.push_back(i);
      for (const std::string& o : n.output) known.insert(o);
    }
    spent_ = spent;
    return round;
  }

  // The bytes of the node's outputs when each has a fixed size and together they are within the
  // bound.
  std::optional<std::uint64_t> fitting_bytes(const NodeProto& n) const {
    std::uint64_t total = 0;
    for (const std::string& o : n.output) {
      if (o.empty()) continue;
      const auto t = types_.find(o);
      if (t == types_.end()) return std::nullopt;
      const auto bytes = bytes_of(t->second);
      if (!bytes || __builtin_add_overflow(total, *bytes, &total)) return std::nullopt;
    }
    if (total > kFoldedBytesBound) return std::nullopt;
    return total;
  }

  bool typed(const NodeProto& n) const {
    return std::all_of(n.output.begin(), n.output.end(), [&](const std::string& o) { return o.empty() || types_.count(o); });
  }

  // The names that the nodes not folded in this round read, the graph's outputs and what nested
  // graphs read.
  Names read_after(const Round& round) const {
    Names read(graph_outputs_);
    std::size_t next = 0;
    for (std::size_t i = 0; i < g_.node.size(); ++i) {
      if (next < round.folded.size() && round.folded[next] == i) {
        ++next;
        continue;
      }
      for (const std::string& name : g_.node[i].input) read.insert(name);
      add_nested_reads(g_.node[i], read);
    }
    return read;
  }

  // Runs the sub-model of the round's computed nodes; its outputs join the round's values. When
  // ONNX Runtime refuses it, those nodes stay in the model (a session of the model then reports
  // why) and are not tried again.
  void compute(Round& round) {
    const Names read = read_after(round);
    const auto fixed = fixed_initializers();
    std::unordered_map<std::string, const TensorProto*> values;
    for (const TensorProto& t : round.values) values.emplace(t.name, &t);
    ModelProto sub;
    sub.ir_version = std::max<std::int64_t>(model_.ir_version, 4);  // initializers need not be inputs
    GraphProto& graph = sub.graph.emplace();
    graph.name = "constant_subgraph";
    Names given;
    for (std::size_t i : round.computed) {
      const NodeProto& n = g_.node[i];
      for (const std::string& in : n.input) {
        if (in.empty() || !given.insert(in).second) continue;
        const auto v = values.find(in);
        const auto f = fixed.find(in);
        if (v != values.end()) graph.initializer.push_back(*v->second);
        else if (f != fixed.end()) graph.initializer.push_back(*f->second);
      }
      graph.node.push_back(n);
      for (const std::string& o : n.output) {
        if (o.empty() || !read.count(o)) continue;
        ValueInfoProto out;
        out.name = o;
        const FixedType& t = types_.at(o);
        TensorShapeProto shape;
        for (std::int64_t d : t.dims) shape.dim.push_back(Dimension{"", d});
        out.type.emplace().value = Tensor{t.elem_type, std::move(shape)};
        graph.output.push_back(std::move(out));
      }
    }
    // Only the domains the nodes use: an import the bundled ONNX Runtime refuses and no node needs
    // stays out of the sub-model.
    sub.opset_import = model_.opset_import;
    sub.opset_import = used_opset_imports(sub);
    // ONNX Runtime would end the process on an integer division by a 0 that folding computed.
    std::unordered_map<std::string, const TensorProto*> given_values;
    for (const TensorProto& t : graph.initializer) given_values.emplace(t.name, &t);
    check_constant_divisors(graph, given_values);
    std::vector<TensorProto> computed;
    if (!graph.output.empty()) {
      try {
        computed = run_sub_model(sub);
      } catch (const ort::OrtError&) {
        if (!ort_loaded()) throw;
        refuse(round);
        return;
      } catch (const npu::Error&) {  // the checker's refusal of a node
        refuse(round);
        return;
      }
    }
    for (TensorProto& t : computed) round.values.push_back(std::move(t));
  }

  static bool ort_loaded() {
    try {
      ort::api();
      return true;
    } catch (const ort::OrtError&) {
      return false;
    }
  }

  // Takes the computed nodes out of the round and keeps them from being tried again.
  // (The round's other values stay valid: Constant, Shape and Size read no computed value.)
  void refuse(Round& round) {
    for (std::size_t i : round.computed) refused_.insert(g_.node[i].output[0]);
    std::vector<std::size_t> kept;
    std::set_difference(round.folded.begin(), round.folded.end(), round.computed.begin(), round.computed.end(),
                        std::back_inserter(kept));
    round.folded = std::move(kept);
    round.computed.clear();
  }

  std::vector<TensorProto> run_sub_model(const ModelProto& sub) {
    const Bytes bytes = sub.encode_to_vec();
    // The nodes come from outside: the library is not given one it could crash on.
    ort::check_model_nodes(bytes);
    // One environment for the process: the library makes it once (its threads and logging), and
    // the sessions that follow (the calibrator's) find it made.
    static const ort::Env env = [] {
      ort::Env made("", ORT_LOGGING_LEVEL_ERROR);
      ort::check(ort::api().DisableTelemetryEvents(made.get()));
      return made;
    }();
    // A session of the model's own settings (all graph rewrites), so that the rewrites ONNX
    // Runtime makes before folding constants itself are made here too; one thread suffices.
    ort::SessionSettings settings;
    settings.intra_op_threads = 1;
    settings.inter_op_threads = 1;
    settings.optimization = ORT_ENABLE_BASIC;
    settings.log_level = ORT_LOGGING_LEVEL_ERROR;
    const ort::Session session(env, bytes, settings);
    std::vector<TensorProto> out;
    for (ort::NamedTensor& v : session.run({})) {
      TensorProto t;
      t.name = std::move(v.name);
      t.data_type = static_cast<std::int32_t>(v.type);
      t.dims = std::move(v.shape);
      t.raw_data.assign(v.data.begin(), v.data.end());
      out.push_back(std::move(t));
    }
    return out;
  }

  // Replaces the round's nodes by the initializers that the rest of the model reads.
  void apply(Round& round) {
    const Names read = read_after(round);
    for (TensorProto& t : round.values) {
      if (read.count(t.name)) g_.initializer.push_back(std::move(t));
    }
    Names gone;
    std::vector<NodeProto> kept;
    std::size_t next = 0;
    for (std::size_t i = 0; i < g_.node.size(); ++i) {
      if (next < round.folded.size() && round.folded[next] == i) {
        ++next;
        for (const std::string& o : g_.node[i].output) gone.insert(o);
        continue;
      }
      kept.push_back(std::move(g_.node[i]));
    }
    g_.node = std::move(kept);
    forget(gone);
  }

  // Drops the value information of values no node writes any more (initializers carry their type).
  void forget(const Names& gone) {
    std::erase_if(g_.value_info, [&](const ValueInfoProto& v) { return gone.count(v.name) > 0; });
  }

  // Removes the nodes none of whose outputs anything reads, and the initializers nothing reads
  // (but those a graph input names); returns how many nodes went. Nodes need not be in order.
  std::size_t remove_unread() {
    std::unordered_map<std::string, std::size_t> producer;
    for (std::size_t i = 0; i < g_.node.size(); ++i) {
      for (const std::string& o : g_.node[i].output) {
        if (!o.empty()) producer.emplace(o, i);
      }
    }
    std::vector<bool> live(g_.node.size(), false);
    Names read;
    std::vector<std::string> pending(graph_outputs_.begin(), graph_outputs_.end());
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      if (!read.insert(name).second) continue;
      const auto p = producer.find(name);
      if (p == producer.end() || live[p->second]) continue;
      live[p->second] = true;
      const NodeProto& n = g_.node[p->second];
      Names reads(n.input.begin(), n.input.end());
      add_nested_reads(n, reads);
      for (const std::string& r : reads) {
        if (!read.count(r)) pending.push_back(r);
      }
    }
    Names gone;
    std::vector<NodeProto> kept;
    for (std::size_t i = 0; i < g_.node.size(); ++i) {
      if (live[i]) {
        kept.push_back(std::move(g_.node[i]));
      } else {
        for (const std::string& o : g_.node[i].output) gone.insert(o);
      }
    }
    const std::size_t removed = g_.node.size() - kept.size();
    g_.node = std::move(kept);
    forget(gone);
    std::erase_if(g_.initializer, [&](const TensorProto& t) { return !read.count(t.name) && !graph_inputs_.count(t.name); });
    return removed;
  }

  ModelProto& model_;
  GraphProto& g_;
  Names graph_outputs_, graph_inputs_, given_initializers_;
  Names refused_;  // the first output of each node ONNX Runtime refused in a sub-model
  std::uint64_t spent_ = 0;  // of kFoldedBytesBudget, by the nodes computed so far
  std::unordered_map<std::string, FixedType> types_;
};

// Gives each output of `n` a reader that `graph` outputs, so that the probe computes the node (the
// folder computes only what reaches an output) and ONNX Runtime's division runs.
void read_outputs_of(const NodeProto& n, GraphProto& graph) {
  for (const std::string& o : n.output) {
    NodeProto reader;
    reader.op_type = "Identity";
    reader.input = {o};
    reader.output = {o + "/read"};
    graph.node.push_back(std::move(reader));
    ValueInfoProto out;
    out.name = o + "/read";
    graph.output.push_back(std::move(out));
  }
}

// The initializers of the main graph that hold constants: all of them before IR version 4, else
// those that no graph input of the same name may replace.
Names initializer_constants(const ModelProto& model) {
  const GraphProto& g = *model.graph;
  Names inputs, constant;
  for (const ValueInfoProto& v : g.input) inputs.insert(v.name);
  for (const TensorProto& t : g.initializer) {
    if (model.ir_version < 4 || !inputs.count(t.name)) constant.insert(t.name);
  }
  return constant;
}

// check_computed_divisors for the divisors computed from constants alone.
void check_divisors_of_constants(const ModelProto& model) {
  if (!model.graph) return;
  const GraphProto& g = *model.graph;
  // The values computed from constants alone (nodes in any order: repeated to a fixed point).
  Names constant = initializer_constants(model);
  std::vector<bool> computed(g.node.size(), false);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < g.node.size(); ++i) {
      const NodeProto& n = g.node[i];
      if (computed[i] || !computed_once(n) ||
          !std::all_of(n.input.begin(), n.input.end(), [&](const std::string& in) { return in.empty() || constant.count(in); })) {
        continue;
      }
      computed[i] = grew = true;
      constant.insert(n.output.begin(), n.output.end());
    }
  }
  // The divisions whose divisor a node computes from constants: ONNX Runtime computes them when it
  // makes its session, before anything could look at the divisor.
  std::unordered_map<std::string, std::size_t> producer;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    for (const std::string& o : g.node[i].output) producer.emplace(o, i);
  }
  std::vector<bool> needed(g.node.size(), false);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    const NodeProto& n = g.node[i];
    if ((n.op_type != "Div" && n.op_type != "Mod") || n.input.size() != 2 || !computed[i]) continue;
    const auto p = producer.find(n.input[1]);
    if (p == producer.end() || g.node[p->second].op_type == "Constant") continue;  // checked as a constant
    pending.push_back(i);
  }
  if (pending.empty()) return;
  // With every node they read from.
  while (!pending.empty()) {
    const std::size_t i = pending.back();
    pending.pop_back();
    if (needed[i]) continue;
    needed[i] = true;
    for (const std::string& in : g.node[i].input) {
      if (const auto p = producer.find(in); p != producer.end() && !needed[p->second]) pending.push_back(p->second);
    }
  }
  // Folded as a model of those nodes alone, whose divisions are read by nodes that stay: folding
  // checks each divisor once it is a value and refuses a 0 with the division's name.
  ModelProto probe;
  probe.ir_version = model.ir_version;
  probe.opset_import = model.opset_import;
  GraphProto& graph = probe.graph.emplace();
  graph.name = "divisors";
  // Only the weights those nodes read: a copy of every weight would double the model's memory.
  std::unordered_set<std::string> read;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    if (!needed[i]) continue;
    read.insert(g.node[i].input.begin(), g.node[i].input.end());
    add_nested_reads(g.node[i], read);
  }
  for (const TensorProto& t : g.initializer) {
    if (read.count(t.name)) graph.initializer.push_back(t);
  }
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    if (!needed[i]) continue;
    graph.node.push_back(g.node[i]);
    const NodeProto& n = g.node[i];
    if (n.op_type != "Div" && n.op_type != "Mod") continue;
    read_outputs_of(n, graph);
  }
  Folder(probe).run();
}

// A division whose divisor nodes compute from constants and the static shapes of values (Shape,
// Size), as ONNX Runtime computes it when it makes its session: each such division is folded on a
// model of the nodes it needs, with the shaped values as typed graph inputs, and a 0 is refused
// with the shape named.
void check_divisors_of_shapes(const ModelProto& model) {
  const GraphProto& g = *model.graph;
  std::unordered_map<std::string, const ValueInfoProto*> typed;
  for (const auto* list : {&g.input, &g.value_info}) {
    for (const ValueInfoProto& v : *list) {
      if (fixed_type(v)) typed.emplace(v.name, &v);
    }
  }
  Names constant = initializer_constants(model), inputs;
  for (const ValueInfoProto& v : g.input) inputs.insert(v.name);
  auto shape_of_typed = [&](const NodeProto& n) {
    return (n.op_type == "Shape" || n.op_type == "Size") && n.domain.empty() && n.input.size() == 1 &&
           typed.count(n.input[0]) && !constant.count(n.input[0]);
  };
  Names from_shape;  // the values computed with a shape among their constants
  std::vector<bool> computed(g.node.size(), false);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < g.node.size(); ++i) {
      const NodeProto& n = g.node[i];
      if (computed[i] || !computed_once(n)) {
        continue;
      }
      const bool shape = shape_of_typed(n);
      if (!shape && !std::all_of(n.input.begin(), n.input.end(),
                                 [&](const std::string& in) { return in.empty() || constant.count(in); })) {
        continue;
      }
      computed[i] = grew = true;
      constant.insert(n.output.begin(), n.output.end());
      if (shape || std::any_of(n.input.begin(), n.input.end(), [&](const std::string& in) { return from_shape.count(in); })) {
        from_shape.insert(n.output.begin(), n.output.end());
      }
    }
  }
  std::unordered_map<std::string, std::size_t> producer;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    for (const std::string& o : g.node[i].output) producer.emplace(o, i);
  }
  // Each division with the nodes it needs; an inner division's needs are fewer, so it goes first.
  std::vector<std::pair<std::size_t, std::vector<bool>>> divisions;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    const NodeProto& n = g.node[i];
    if ((n.op_type != "Div" && n.op_type != "Mod") || n.input.size() != 2 || !computed[i] || !from_shape.count(n.input[1])) {
      continue;
    }
    std::vector<bool> needed(g.node.size(), false);
    for (std::vector<std::size_t> pending{i}; !pending.empty();) {
      const std::size_t k = pending.back();
      pending.pop_back();
      if (needed[k]) continue;
      needed[k] = true;
      if (shape_of_typed(g.node[k])) continue;  // its input is a graph input of the probe
      for (const std::string& in : g.node[k].input) {
        if (const auto p = producer.find(in); p != producer.end() && !needed[p->second]) pending.push_back(p->second);
      }
    }
    divisions.emplace_back(i, std::move(needed));
  }
  std::stable_sort(divisions.begin(), divisions.end(), [](const auto& a, const auto& b) {
    return std::count(a.second.begin(), a.second.end(), true) < std::count(b.second.begin(), b.second.end(), true);
  });
  for (const auto& [division, needed] : divisions) {
    ModelProto probe;
    probe.ir_version = model.ir_version;
    probe.opset_import = model.opset_import;
    GraphProto& graph = probe.graph.emplace();
    graph.name = "divisors";
    Names read, given;
    std::string shapes;  // "input 'x' [1, 16]", for each shaped value
    for (std::size_t i = 0; i < g.node.size(); ++i) {
      if (!needed[i]) continue;
      const NodeProto& n = g.node[i];
      graph.node.push_back(n);
      read.insert(n.input.begin(), n.input.end());
      if (shape_of_typed(n) && given.insert(n.input[0]).second) {
        const ValueInfoProto& v = *typed.at(n.input[0]);
        graph.input.push_back(v);
        std::string dims;
        const FixedType type = *fixed_type(v);
        for (std::int64_t d : type.dims) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
        shapes += std::string(shapes.empty() ? "" : " and ") + (inputs.count(v.name) ? "input '" : "value '") + v.name +
                  "' [" + dims + "]";
      }
    }
    for (const TensorProto& t : g.initializer) {
      if (read.count(t.name) && !given.count(t.name)) graph.initializer.push_back(t);
    }
    const NodeProto& n = g.node[division];
    read_outputs_of(n, graph);
    try {
      Folder(probe).run();
    } catch (const ort::OrtError&) {
      throw;
    } catch (const npu::Error&) {
      // Folding refused the division: its divisor, computed from the static shapes, holds 0.
      throw npu::Error("node '" + n.name + "' (" + n.op_type + ") divides by zero: its divisor '" + n.input[1] +
                       "' is computed from the static shape of " + shapes +
                       " and holds 0 for that shape, and an integer division by zero has no result: give the node a "
                       "divisor without zeros for that shape, or give the input another shape");
    }
  }
}

// What check_made_constant_bytes knows of the values computed from constants alone.

// A dim past the 64-bit range (a chain of doublings reaches it soon): products saturate there.
constexpr std::int64_t kPastRange = INT64_MAX;
// The most elements of a computed value whose values are followed: enough for shapes, repeats,
// limits and sizes, few enough that following them costs nothing.
constexpr std::uint64_t kFollowedValues = 4096;

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kPastRange : out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kPastRange : out;
}

// A value's element type, its dims (-1 for an open one; none when not even the rank is known) and,
// for a small numeric value, its elements.
struct Known {
  std::int32_t elem_type = 0;
  std::optional<std::vector<std::int64_t>> dims;
  std::optional<std::vector<double>> values;
};

bool fully_known(const Known& k) {
  return k.dims && std::all_of(k.dims->begin(), k.dims->end(), [](std::int64_t d) { return d >= 0; });
}

// The elements a value holds at least (an open dim counts as 1), UINT64_MAX past the range.
std::uint64_t least_elements(const std::vector<std::int64_t>& dims) {
  if (std::find(dims.begin(), dims.end(), 0) != dims.end()) return 0;
  std::uint64_t n = 1;
  for (std::int64_t d : dims) {
    if (d == kPastRange || __builtin_mul_overflow(n, static_cast<std::uint64_t>(std::max<std::int64_t>(d, 1)), &n)) {
      return UINT64_MAX;
    }
  }
  return n;
}

// A count as a dim, saturated at kPastRange.
std::int64_t dim_of(std::uint64_t count) {
  return count >= static_cast<std::uint64_t>(kPastRange) ? kPastRange : static_cast<std::int64_t>(count);
}

std::uint64_t least_bytes(const Known& k) {
  const std::uint64_t n = least_elements(*k.dims);
  std::uint64_t size = 1;
  if (k.elem_type > 0 && k.elem_type <= ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16) {
    size = std::max<std::uint64_t>(1, ort::element_size(static_cast<ONNXTensorElementDataType>(k.elem_type)));
  }
  std::uint64_t bytes = 0;
  return n == UINT64_MAX || __builtin_mul_overflow(n, size, &bytes) ? UINT64_MAX : bytes;
}

Known known_of(const ValueInfoProto& v) {
  Known k;
  if (!v.type || !v.type->value) return k;
  const auto* t = std::get_if<Tensor>(&*v.type->value);
  if (t == nullptr) return k;
  k.elem_type = t->elem_type;
  if (!t->shape) return k;
  k.dims.emplace();
  for (const Dimension& d : t->shape->dim) {
    const auto* value = d.value ? std::get_if<std::int64_t>(&*d.value) : nullptr;
    k.dims->push_back(value == nullptr || *value < 0 ? -1 : *value);
  }
  return k;
}

template <class T>
std::vector<double> raw_values(const Bytes& raw, std::size_t count) {
  std::vector<double> out(count);
  for (std::size_t k = 0; k < count; ++k) {
    T v{};
    std::memcpy(&v, raw.data() + k * sizeof(T), sizeof(T));  // little-endian, as the format stores it
    out[k] = static_cast<double>(v);
  }
  return out;
}

template <class T>
std::vector<double> listed_values(const std::vector<T>& list) {
  return std::vector<double>(list.begin(), list.end());
}

// The elements of a small numeric tensor held in the model; none for others and for a tensor whose
// data does not fit its dims.
std::optional<std::vector<double>> numeric_values(const TensorProto& t) {
  if (t.data_location == DataLocation::External || t.segment) return std::nullopt;
  const std::uint64_t count = least_elements(t.dims);
  if (std::any_of(t.dims.begin(), t.dims.end(), [](std::int64_t d) { return d < 0; }) || count > kFollowedValues) {
    return std::nullopt;
  }
  const auto type = static_cast<DataType>(t.data_type);
  const bool raw = !t.raw_data.empty();
  std::optional<std::vector<double>> out;
  auto from = [&]<class R, class L>(const std::vector<L>& list) {
    if (raw ? t.raw_data.size() == count * sizeof(R) : list.size() == count) {
      out = raw ? raw_values<R>(t.raw_data, count) : listed_values(list);
    }
  };
  if (type == DataType::Float) from.operator()<float>(t.float_data);
  else if (type == DataType::Double) from.operator()<double>(t.double_data);
  else if (type == DataType::Int64) from.operator()<std::int64_t>(t.int64_data);
  else if (type == DataType::Int32) from.operator()<std::int32_t>(t.int32_data);
  else if (type == DataType::Int16) from.operator()<std::int16_t>(t.int32_data);
  else if (type == DataType::Int8) from.operator()<std::int8_t>(t.int32_data);
  else if (type == DataType::Uint8 || type == DataType::Bool) from.operator()<std::uint8_t>(t.int32_data);
  else if (type == DataType::Uint16) from.operator()<std::uint16_t>(t.int32_data);
  else if (type == DataType::Uint32) from.operator()<std::uint32_t>(t.uint64_data);
  else if (type == DataType::Uint64) from.operator()<std::uint64_t>(t.uint64_data);
  return out;
}

Known known_of(const TensorProto& t, bool constant) {
  return Known{t.data_type, t.dims, constant ? numeric_values(t) : std::nullopt};
}

bool integer_type(std::int32_t type) {
  const auto t = static_cast<DataType>(type);
  return t != DataType::Float && t != DataType::Double && t != DataType::Float16 && t != DataType::Bfloat16;
}

// Two dims broadcast as ONNX broadcasts them (from the right; an open dim stays open unless the other is
// more than 1); none when they do not broadcast.
std::optional<std::vector<std::int64_t>> broadcast(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::vector<std::int64_t> out(std::max(a.size(), b.size()));
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::int64_t x = k < a.size() ? a[a.size() - 1 - k] : 1, y = k < b.size() ? b[b.size() - 1 - k] : 1;
    std::int64_t& d = out[out.size() - 1 - k];
    if (x == 1 || x == y) d = y;
    else if (y == 1) d = x;
    else if (x < 0 || y < 0) d = std::max(x, y) > 1 ? std::max(x, y) : -1;
    else return std::nullopt;
  }
  return out;
}

// The values of a node's input, or none.
const std::vector<double>* values_at(const std::vector<const Known*>& in, std::size_t i) {
  return i < in.size() && in[i] && in[i]->values ? &*in[i]->values : nullptr;
}

const std::vector<std::int64_t>* dims_at(const std::vector<const Known*>& in, std::size_t i) {
  return i < in.size() && in[i] && in[i]->dims ? &*in[i]->dims : nullptr;
}

// An axis counted from the back when negative; none out of [0, rank).
std::optional<std::size_t> axis_in(std::int64_t axis, std::size_t rank) {
  if (axis < 0) axis += static_cast<std::int64_t>(rank);
  if (axis < 0 || axis >= static_cast<std::int64_t>(rank)) return std::nullopt;
  return static_cast<std::size_t>(axis);
}

std::vector<std::int64_t> whole(const std::vector<double>& values) {
  std::vector<std::int64_t> out;
  for (double v : values) {
    // A NaN (a Range of infinities) counts nothing.
    out.push_back(std::isnan(v) ? 0 : v >= 9.2e18 ? kPastRange : v <= -9.2e18 ? -kPastRange : static_cast<std::int64_t>(v));
  }
  return out;
}

// Axes from an attribute (older opsets) or from the input at `position`.
std::optional<std::vector<std::int64_t>> axes_of(const NodeProto& n, const std::vector<const Known*>& in, std::size_t position) {
  if (const AttributeProto* a = attribute(n, "axes")) return a->ints;
  if (const auto* v = values_at(in, position)) return whole(*v);
  if (position < n.input.size() && !n.input[position].empty()) return std::nullopt;
  return std::vector<std::int64_t>{};
}

constexpr std::string_view kSameShape[] = {"Identity", "Cast", "Neg", "Abs", "Floor", "Ceil", "Round", "Relu", "Sigmoid",
                                           "Tanh", "Exp", "Log", "Sqrt", "Reciprocal", "Sign", "Not", "Erf", "Softmax",
                                           "LogSoftmax", "CumSum", "EyeLike", "IsNaN", "IsInf", "Clip", "LeakyRelu"};
constexpr std::string_view kBroadcast[] = {"Add", "Sub", "Mul", "Div", "Mod", "Pow", "Max", "Min", "Sum", "Mean", "And",
                                           "Or", "Xor", "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual",
                                           "BitShift", "Where", "PRelu"};
constexpr std::string_view kComparisons[] = {"And", "Or", "Xor", "Equal", "Less", "Greater", "LessOrEqual",
                                             "GreaterOrEqual", "Not", "IsNaN", "IsInf"};

// The operators whose output holds as many elements as their first input.
constexpr std::string_view kKeepCount[] = {"Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose"};

bool one_of(std::string_view op, std::span<const std::string_view> ops) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// The values of an element-wise operator on two inputs of known values (the same count, or one
// of them a single value).
std::optional<std::vector<double>> elementwise(const std::string& op, const std::vector<double>& a,
                                               const std::vector<double>& b, std::uint64_t count, bool integer) {
  if ((a.size() != count && a.size() != 1) || (b.size() != count && b.size() != 1)) return std::nullopt;
  std::vector<double> out(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double x = a[a.size() == 1 ? 0 : k], y = b[b.size() == 1 ? 0 : k];
    if (op == "Add") out[k] = x + y;
    else if (op == "Sub") out[k] = x - y;
    else if (op == "Mul") out[k] = x * y;
    else if (op == "Div" && y != 0) out[k] = integer ? std::trunc(x / y) : x / y;
    else if (op == "Max") out[k] = std::max(x, y);
    else if (op == "Min") out[k] = std::min(x, y);
    else return std::nullopt;
  }
  return out;
}

// What the node's first output holds, from what its inputs hold, as the operator defines it; none
// for operators not followed here (inference's types stand for them).
std::optional<Known> computed(const NodeProto& n, const std::vector<const Known*>& in, std::int64_t opset) {
  if (!(n.domain.empty() || n.domain == "ai.onnx")) return std::nullopt;
  const std::string& op = n.op_type;
  const std::vector<std::int64_t>* d0 = dims_at(in, 0);
  const std::vector<double>* v0 = values_at(in, 0);
  Known out;
  out.elem_type = !in.empty() && in[0] ? in[0]->elem_type : 0;
  auto int_attr_or = [&](const char* name, std::int64_t fallback) {
    const AttributeProto* a = attribute(n, name);
    return a ? a->i : fallback;
  };
  if (op == "Shape" || op == "Size") {
    if (!d0 || !fully_known(*in[0])) return std::nullopt;
    const std::optional<TensorProto> value = shape_value(n, *d0);
    if (!value) return std::nullopt;
    return Known{static_cast<std::int32_t>(DataType::Int64), value->dims, listed_values(value->int64_data)};
  }
  if (op == "ConstantOfShape") {
    if (!v0) return std::nullopt;
    const AttributeProto* value = attribute(n, "value");
    out.elem_type = value && value->t ? value->t->data_type : static_cast<std::int32_t>(DataType::Float);
    out.dims = whole(*v0);
  } else if (op == "Range") {
    const std::vector<double>*start = values_at(in, 0), *limit = values_at(in, 1), *delta = values_at(in, 2);
    if (!start || !limit || !delta || start->size() != 1 || limit->size() != 1 || delta->size() != 1 || (*delta)[0] == 0) {
      return std::nullopt;
    }
    const double count = std::max(std::ceil(((*limit)[0] - (*start)[0]) / (*delta)[0]), 0.0);
    out.dims = whole({count});
    if (count <= static_cast<double>(kFollowedValues)) {
      out.values.emplace();
      for (std::int64_t k = 0; k < (*out.dims)[0]; ++k) out.values->push_back((*start)[0] + static_cast<double>(k) * (*delta)[0]);
    }
    return out;
  } else if (!d0) {
    return std::nullopt;
  } else if (one_of(op, kSameShape)) {
    out.dims = *d0;
    if (op == "Cast") out.elem_type = static_cast<std::int32_t>(int_attr_or("to", 0));
    if (one_of(op, kComparisons)) out.elem_type = static_cast<std::int32_t>(DataType::Bool);
    if (v0 && (op == "Identity" || op == "Cast" || op == "Neg" || op == "Abs")) {
      out.values = *v0;
      for (double& v : *out.values) {
        if (op == "Neg") v = -v;
        if (op == "Abs") v = std::abs(v);
        if (op == "Cast" && integer_type(out.elem_type)) v = std::trunc(v);
      }
    }
  } else if (one_of(op, kBroadcast)) {
    std::vector<std::int64_t> dims = *d0;
    for (std::size_t i = 1; i < in.size(); ++i) {
      const std::vector<std::int64_t>* d = dims_at(in, i);
      if (!d) return std::nullopt;
      const auto b = broadcast(dims, *d);
      if (!b) return std::nullopt;
      dims = *b;
    }
    out.dims = std::move(dims);
    if (op == "Where" && in.size() > 1 && in[1]) out.elem_type = in[1]->elem_type;
    if (one_of(op, kComparisons)) out.elem_type = static_cast<std::int32_t>(DataType::Bool);
    const std::vector<double>* v1 = values_at(in, 1);
    if (in.size() == 2 && v0 && v1 && fully_known(out)) {
      out.values = elementwise(op, *v0, *v1, least_elements(*out.dims), integer_type(out.elem_type));
    }
    return out;
  } else if (op == "Expand" || op == "Tile") {
    const std::vector<double>* v1 = values_at(in, 1);
    if (!v1) return std::nullopt;
    const std::vector<std::int64_t> operand = whole(*v1);
    if (op == "Expand") {
      out.dims = broadcast(*d0, operand);
    } else if (operand.size() == d0->size()) {
      out.dims.emplace();
      for (std::size_t k = 0; k < operand.size(); ++k) out.dims->push_back((*d0)[k] < 0 ? -1 : saturating_mul((*d0)[k], operand[k]));
    }
  } else if (op == "Concat") {
    const auto axis = axis_in(int_attr_or("axis", 0), d0->size());
    if (!axis) return std::nullopt;
    std::vector<std::int64_t> dims = *d0;
    bool with_values = true;
    for (std::size_t i = 1; i < in.size(); ++i) {
      const std::vector<std::int64_t>* d = dims_at(in, i);
      if (!d || d->size() != dims.size()) return std::nullopt;
      dims[*axis] = dims[*axis] < 0 || (*d)[*axis] < 0 ? -1 : saturating_add(dims[*axis], (*d)[*axis]);
    }
    out.dims = std::move(dims);
    if (least_elements(*out.dims) <= kFollowedValues) {
      out.values.emplace();
      for (std::size_t i = 0; i < in.size() && with_values; ++i) {
        const std::vector<double>* v = values_at(in, i);
        with_values = v && in[i]->dims->size() == 1;
        if (with_values) out.values->insert(out.values->end(), v->begin(), v->end());
      }
      if (!with_values) out.values.reset();
    }
  } else if (op == "Reshape") {
    const std::vector<double>* v1 = values_at(in, 1);
    if (!v1) return std::nullopt;
    std::vector<std::int64_t> dims = whole(*v1);
    const bool allow_zero = int_attr_or("allowzero", 0) != 0;
    std::int64_t rest = -1;
    for (std::size_t k = 0; k < dims.size(); ++k) {
      if (dims[k] == 0 && !allow_zero) dims[k] = k < d0->size() ? (*d0)[k] : -1;
      if (dims[k] == -1 && rest < 0 && fully_known(*in[0])) rest = static_cast<std::int64_t>(k);
    }
    if (rest >= 0) {
      std::vector<std::int64_t> others = dims;
      others.erase(others.begin() + rest);
      const std::uint64_t all = least_elements(*d0), each = least_elements(others);
      const bool open = std::any_of(others.begin(), others.end(), [](std::int64_t d) { return d < 0; });
      dims[static_cast<std::size_t>(rest)] = open || each == 0 || (each == UINT64_MAX && all != UINT64_MAX) ? -1
                                                                                                : dim_of(all / each);
    }
    out.dims = std::move(dims);
    out.values = in[0]->values;
  } else if (op == "Unsqueeze" || op == "Squeeze") {
    const auto axes = axes_of(n, in, 1);
    if (!axes) return std::nullopt;
    std::vector<std::int64_t> dims = *d0;
    if (op == "Unsqueeze") {
      const std::size_t rank = dims.size() + axes->size();
      std::vector<bool> inserted(rank, false);
      for (std::int64_t a : *axes) {
        const auto at = axis_in(a, rank);
        if (!at) return std::nullopt;
        inserted[*at] = true;
      }
      dims.clear();
      std::size_t next = 0;
      for (std::size_t k = 0; k < rank; ++k) dims.push_back(inserted[k] ? 1 : next < d0->size() ? (*d0)[next++] : 1);
    } else {
      std::vector<bool> removed(dims.size(), axes->empty());
      for (std::int64_t a : *axes) {
        const auto at = axis_in(a, dims.size());
        if (!at) return std::nullopt;
        removed[*at] = true;
      }
      dims.clear();
      for (std::size_t k = 0; k < d0->size(); ++k) {
        if (!removed[k] || (axes->empty() && (*d0)[k] != 1)) dims.push_back((*d0)[k]);
      }
    }
    out.dims = std::move(dims);
    out.values = in[0]->values;
  } else if (op == "Transpose") {
    std::vector<std::int64_t> perm;
    if (const AttributeProto* a = attribute(n, "perm")) perm = a->ints;
    for (std::size_t k = 0; perm.empty() && k < d0->size(); ++k) perm.insert(perm.begin(), static_cast<std::int64_t>(k));
    if (perm.size() != d0->size()) return std::nullopt;
    out.dims.emplace();
    for (std::int64_t p : perm) {
      const auto at = axis_in(p, d0->size());
      if (!at) return std::nullopt;
      out.dims->push_back((*d0)[*at]);
    }
    if (d0->size() <= 1) out.values = in[0]->values;
  } else if (op == "Flatten") {
    const auto axis = axis_in(int_attr_or("axis", 1), d0->size() + 1);
    if (!axis) return std::nullopt;
    const std::vector<std::int64_t> front(d0->begin(), d0->begin() + static_cast<std::ptrdiff_t>(*axis)),
        back(d0->begin() + static_cast<std::ptrdiff_t>(*axis), d0->end());
    auto joined = [](const std::vector<std::int64_t>& dims) {
      const std::uint64_t n = least_elements(dims);
      const bool open = std::any_of(dims.begin(), dims.end(), [](std::int64_t d) { return d < 0; });
      return open && n != 0 ? std::int64_t{-1} : dim_of(n);
    };
    out.dims = std::vector<std::int64_t>{joined(front), joined(back)};
    out.values = in[0]->values;
  } else if (op == "Pad") {
    std::optional<std::vector<std::int64_t>> pads;
    if (opset < 11) {
      if (const AttributeProto* a = attribute(n, "pads")) pads = a->ints;
    } else if (const auto* v = values_at(in, 1)) {
      pads = whole(*v);
    }
    if (!pads || pads->size() != 2 * d0->size() || (in.size() > 3 && n.input[3] != "")) return std::nullopt;
    out.dims = *d0;
    for (std::size_t k = 0; k < d0->size(); ++k) {
      const std::int64_t d = saturating_add(saturating_add((*d0)[k], (*pads)[k]), (*pads)[k + d0->size()]);
      (*out.dims)[k] = (*d0)[k] < 0 ? -1 : std::max<std::int64_t>(d, 0);
    }
  } else if (op == "Resize" || op == "Upsample") {
    // Sizes when given, else each dim times its scale, rounded down.
    const std::vector<double>* sizes = op == "Resize" && opset >= 11 ? values_at(in, 3) : nullptr;
    const std::vector<double>* scales = values_at(in, op == "Resize" && opset >= 11 ? 2 : 1);
    std::vector<double> scale_list;
    if (op == "Upsample" && opset < 9) {
      if (const AttributeProto* a = attribute(n, "scales")) scale_list.assign(a->floats.begin(), a->floats.end());
      scales = &scale_list;
    }
    if (sizes && sizes->size() == d0->size()) {
      out.dims = whole(*sizes);
    } else if (scales && scales->size() == d0->size()) {
      out.dims.emplace();
      for (std::size_t k = 0; k < d0->size(); ++k) {
        const double d = std::floor(static_cast<double>((*d0)[k]) * (*scales)[k]);
        out.dims->push_back((*d0)[k] < 0 ? -1 : whole({d})[0]);
      }
    }
  } else if (op == "OneHot") {
    const std::vector<double>* depth = values_at(in, 1);
    if (!depth || depth->size() != 1) return std::nullopt;
    std::vector<std::int64_t> dims = *d0;
    const auto axis = axis_in(int_attr_or("axis", -1), dims.size() + 1);
    if (!axis) return std::nullopt;
    dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(*axis), whole(*depth)[0]);
    out.dims = std::move(dims);
    if (in.size() > 2 && in[2]) out.elem_type = in[2]->elem_type;
  } else if (op == "Slice") {
    std::optional<std::vector<std::int64_t>> starts, ends, axes, steps;
    if (opset < 10) {
      if (const AttributeProto* a = attribute(n, "starts")) starts = a->ints;
      if (const AttributeProto* a = attribute(n, "ends")) ends = a->ints;
      axes = axes_of(n, in, n.input.size());
    } else {
      if (const auto* v = values_at(in, 1)) starts = whole(*v);
      if (const auto* v = values_at(in, 2)) ends = whole(*v);
      axes = axes_of(n, in, 3);
      if (const auto* v = values_at(in, 4)) steps = whole(*v);
      else if (n.input.size() <= 4 || n.input[4].empty()) steps.emplace();
    }
    if (!starts || !ends || !axes || !steps || ends->size() != starts->size() ||
        (!axes->empty() && axes->size() != starts->size()) || (!steps->empty() && steps->size() != starts->size())) {
      return std::nullopt;
    }
    out.dims = *d0;
    std::vector<std::int64_t> picked;  // of a 1-D value's elements, when they are known
    for (std::size_t k = 0; k < starts->size(); ++k) {
      const auto axis = axis_in(axes->empty() ? static_cast<std::int64_t>(k) : (*axes)[k], d0->size());
      const std::int64_t step = steps->empty() ? 1 : (*steps)[k];
      if (!axis || step == 0) return std::nullopt;
      const std::int64_t d = (*d0)[*axis];
      if (d <= 0) {
        (*out.dims)[*axis] = d;
        continue;
      }
      auto from_back = [d](std::int64_t v) { return v < 0 ? saturating_add(v, d) : v; };
      const std::int64_t first = std::clamp<std::int64_t>(from_back((*starts)[k]), 0, step > 0 ? d : d - 1);
      const std::int64_t last = std::clamp<std::int64_t>(from_back((*ends)[k]), step > 0 ? 0 : -1, step > 0 ? d : d - 1);
      const std::int64_t span = step > 0 ? last - first : first - last, stride = step > 0 ? step : -step;
      (*out.dims)[*axis] = span <= 0 ? 0 : 1 + (span - 1) / stride;
      const bool listed = v0 && d0->size() == 1 && v0->size() == static_cast<std::uint64_t>(d);
      for (std::int64_t i = first; listed && (step > 0 ? i < last : i > last);) {
        picked.push_back(i);
        if (__builtin_add_overflow(i, step, &i)) break;
      }
    }
    if (v0 && d0->size() == 1 && starts->size() == 1 && fully_known(out)) {
      out.values.emplace();
      for (std::int64_t i : picked) out.values->push_back((*v0)[static_cast<std::size_t>(i)]);
      if (out.values->size() != static_cast<std::uint64_t>((*out.dims)[0])) out.values.reset();
    }
  } else if (op == "Gather") {
    const std::vector<std::int64_t>* d1 = dims_at(in, 1);
    const auto axis = axis_in(int_attr_or("axis", 0), d0->size());
    if (!d1 || !axis) return std::nullopt;
    std::vector<std::int64_t> dims(d0->begin(), d0->begin() + static_cast<std::ptrdiff_t>(*axis));
    dims.insert(dims.end(), d1->begin(), d1->end());
    dims.insert(dims.end(), d0->begin() + static_cast<std::ptrdiff_t>(*axis) + 1, d0->end());
    out.dims = std::move(dims);
    const std::vector<double>* v1 = values_at(in, 1);
    if (v0 && v1 && d0->size() == 1) {
      out.values.emplace();
      for (std::int64_t i : whole(*v1)) {
        const std::int64_t at = i < 0 ? saturating_add(i, static_cast<std::int64_t>(v0->size())) : i;
        if (at < 0 || at >= static_cast<std::int64_t>(v0->size())) return out.values.reset(), out;
        out.values->push_back((*v0)[static_cast<std::size_t>(at)]);
      }
    }
  } else {
    return std::nullopt;
  }
  if (!out.dims) return std::nullopt;
  return out;
}

// A knowledge of a value from its own computation, completed by inference's: dims this check
// computed stand (inference's may have wrapped past the 64-bit range), else inference's fixed ones.
Known merged(std::optional<Known> own, const Known* typed) {
  if (!own) return typed ? *typed : Known{};
  if (typed && own->elem_type == 0) own->elem_type = typed->elem_type;
  if (typed && !fully_known(*own) && fully_known(*typed)) own->dims = typed->dims;
  if (typed && !own->dims) own->dims = typed->dims;
  return *own;
}

std::int64_t default_opset(const ModelProto& model) {
  for (const OperatorSetIdProto& o : model.opset_import) {
    if (o.domain.empty() || o.domain == "ai.onnx") return o.version;
  }
  return 1;
}

// The positions of the nodes, each after those that write what it reads, as ONNX Runtime sorts
// them (nodes on a cycle, which it refuses, left out).
std::vector<std::size_t> sorted_nodes(const GraphProto& g) {
  std::unordered_map<std::string_view, std::size_t> producer;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    for (const std::string& o : g.node[i].output) {
      if (!o.empty()) producer.emplace(o, i);
    }
  }
  std::vector<std::vector<std::size_t>> readers(g.node.size());
  std::vector<std::size_t> waiting(g.node.size(), 0);
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    for (const std::string& in : g.node[i].input) {
      if (const auto p = producer.find(in); p != producer.end()) {
        readers[p->second].push_back(i);
        ++waiting[i];
      }
    }
  }
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    if (waiting[i] == 0) order.push_back(i);
  }
  for (std::size_t next = 0; next < order.size(); ++next) {
    for (std::size_t r : readers[order[next]]) {
      if (--waiting[r] == 0) order.push_back(r);
    }
  }
  return order;
}

// A node that makes values from constants alone, and the bytes it makes.
struct MadeBy {
  const NodeProto* node;
  std::uint64_t bytes;
};

// The nodes of the main graph whose outputs ONNX Runtime computes from constants alone when it
// makes a session (and the import makes constants), with the bytes each makes: of every such
// output of more elements than all the values the node reads together (a ConstantOfShape's
// whatever its count), the values a model's few bytes amplify.
std::vector<MadeBy> made_constant_nodes(const ModelProto& model) {
  const GraphProto& g = *model.graph;
  const std::int64_t opset = default_opset(model);
  std::unordered_map<std::string, Known> typed, known;
  for (const auto* list : {&g.input, &g.value_info, &g.output}) {
    for (const ValueInfoProto& v : *list) typed.emplace(v.name, known_of(v));
  }
  Names constant = initializer_constants(model);
  for (const TensorProto& t : g.initializer) known[t.name] = known_of(t, constant.count(t.name) > 0);
  auto lookup = [&](const std::string& name) -> const Known* {
    if (const auto k = known.find(name); k != known.end()) return &k->second;
    if (const auto t = typed.find(name); t != typed.end()) return &t->second;
    return nullptr;
  };
  std::vector<MadeBy> out;
  // In ONNX Runtime's order: a node after those that write what it reads.
  for (std::size_t i : sorted_nodes(g)) {
    const NodeProto& n = g.node[i];
    if (!computed_once(n)) continue;
    const bool shaped = (n.op_type == "Shape" || n.op_type == "Size") && n.input.size() == 1 && lookup(n.input[0]) &&
                        fully_known(*lookup(n.input[0]));
    if (!shaped && !std::all_of(n.input.begin(), n.input.end(),
                                [&](const std::string& in) { return in.empty() || constant.count(in); })) {
      continue;
    }
    std::vector<const Known*> in;
    for (const std::string& name : n.input) in.push_back(name.empty() ? nullptr : lookup(name));
    std::optional<Known> first;
    if (n.op_type == "Constant" && n.attribute.size() == 1 && n.attribute[0].name == "value" && n.attribute[0].t) {
      first = known_of(*n.attribute[0].t, true);  // a weight, read in place
    } else if (const std::optional<TensorProto> value = constant_value(n)) {
      first = known_of(*value, true);
    } else if (n.op_type != "Constant") {
      first = computed(n, in, opset);
    }
    for (std::size_t k = 0; k < n.output.size(); ++k) {
      if (n.output[k].empty()) continue;
      const auto t = typed.find(n.output[k]);
      known[n.output[k]] = merged(k == 0 ? first : std::nullopt, t == typed.end() ? nullptr : &t->second);
      constant.insert(n.output[k]);
    }
    if (n.op_type == "Constant") continue;  // its value is in the model already
    // The elements the node reads, each value once (a Concat of a value with itself doubles it).
    std::uint64_t read_elements = 0;
    Names read;
    for (const std::string& name : n.input) {
      if (name.empty() || !read.insert(name).second) continue;
      const Known* k = lookup(name);
      const std::uint64_t elements = k && k->dims ? least_elements(*k->dims) : 1;
      read_elements = elements > UINT64_MAX - read_elements ? UINT64_MAX : read_elements + elements;
    }
    std::uint64_t bytes = 0;
    bool makes = false;
    for (const std::string& o : n.output) {
      if (o.empty()) continue;
      const Known& k = known[o];
      if (!k.dims) continue;  // of no known size: nothing known made
      const std::uint64_t elements = least_elements(*k.dims);
      // A ConstantOfShape makes its values from a shape alone, whatever their count; what keeps
      // the count of what it reads makes nothing (bounds of open or saturated dims may say more).
      if (one_of(n.op_type, kSameShape) || one_of(n.op_type, kKeepCount) ||
          (n.op_type != "ConstantOfShape" && elements <= read_elements)) {
        continue;
      }
      makes = true;
      const std::uint64_t b = least_bytes(k);
      bytes = b > UINT64_MAX - bytes ? UINT64_MAX : bytes + b;
    }
    if (makes) out.push_back({&n, bytes});
  }
  return out;
}

// The text check_made_constant_bytes refuses the model with, if it does.
std::optional<std::string> made_constant_refusal(const ModelProto& model);

// Whether the model as folding gets it makes more than kMadeConstantBytesBudget from constants:
// first by what check_made_constant_bytes computes alone, the model's own value information set
// aside (inference's own propagation of values would compute a Concat chain's doublings itself),
// then on `shaped`, shapes_from_values of the model, which it sets. When only inference's shapes
// tell, they become the model's value information, so that the check refuses what folding returns.
bool makes_too_much(ModelProto& model, std::optional<ModelProto>& shaped) {
  GraphProto& g = *model.graph;
  std::vector<ValueInfoProto> declared = std::move(g.value_info);
  g.value_info.clear();
  const bool alone = made_constant_refusal(model).has_value();
  g.value_info = std::move(declared);
  if (alone) return true;
  shaped = shapes_from_values(model);
  if (!shaped || !made_constant_refusal(*shaped)) return false;
  g.value_info = shaped->graph->value_info;
  return true;
}

}  // namespace

void check_computed_divisors(const ModelProto& model) {
  if (!model.graph) return;
  check_divisors_of_constants(model);
  check_divisors_of_shapes(model);
}

void read_external_constants(ModelProto& model, const std::filesystem::path& folder) {
  if (!model.graph) return;
  for (NodeProto& n : model.graph->node) {
    if (n.op_type != "Constant" || n.attribute.size() != 1 || !n.attribute[0].t) continue;
    TensorProto& t = *n.attribute[0].t;
    if (t.data_location != DataLocation::External && t.external_data.empty()) continue;
    const std::string holder = "Constant node '" + n.name + "'";
    std::string location;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;
    for (const StringStringEntryProto& e : t.external_data) {
      auto number = [&]() -> std::uint64_t {
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(e.value.data(), e.value.data() + e.value.size(), v);
        if (ec != std::errc() || end != e.value.data() + e.value.size()) {
          throw npu::Error(holder + " gives its external value's " + e.key + " as '" + e.value +
                           "', not a whole number of bytes: save the model again with onnx.save_model");
        }
        return v;
      };
      if (e.key == "location") location = e.value;
      if (e.key == "offset") offset = number();
      if (e.key == "length") length = number();
    }
    const std::filesystem::path file = external_file(folder, location, holder);
    std::optional<std::uint64_t> expected = bytes_of(FixedType{t.data_type, t.dims});
    if (!expected || std::any_of(t.dims.begin(), t.dims.end(), [](std::int64_t d) { return d < 0; })) {
      throw npu::Error(holder + " has an external value of no fixed size: give it fixed dims and a numeric type");
    }
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(file, ec);
    if (ec || (length && *length != *expected) || offset > size || size - offset < *expected) {
      throw npu::Error(holder + " needs " + std::to_string(*expected) + " bytes at offset " + std::to_string(offset) +
                       " of its external file '" + location + "', which holds " + std::to_string(ec ? 0 : size) +
                       (length && *length != *expected ? " (and its length says " + std::to_string(*length) + ")" : "") +
                       ": save the model again with onnx.save_model");
    }
    std::ifstream in(file, std::ios::binary);
    Bytes bytes(*expected);
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
      throw npu::Error(holder + " cannot read its external file '" + location + "'");
    }
    t.raw_data = std::move(bytes);
    t.external_data.clear();
    t.data_location = DataLocation::Default;
  }
}

ConstantFolding fold_onnx_constants(ModelProto model, const std::optional<std::filesystem::path>& folder) {
  ConstantFolding result;
  if (folder) read_external_constants(model, *folder);
  check_model_for_runtime(model);
  if (model.graph) {
    // Folding's sub-models are sessions too: a model making too much from constants is left as
    // given, for check_made_constant_bytes to refuse before any session.
    std::optional<ModelProto> shaped;
    if (!Folder(model).has_candidates()) {
      result = Folder(model).run();
    } else if (!makes_too_much(model, shaped)) {
      result = Folder(model).run(&shaped);
    }
  }
  result.simplification = simplify_onnx_model(model);
  result.model = std::move(model);
  return result;
}

Bytes fold_onnx_constants(std::span<const std::uint8_t> model) {
  return fold_onnx_constants(ModelProto::decode(model)).model.encode_to_vec();
}

void check_made_constant_bytes(const ModelProto& model) {
  if (std::optional<std::string> refusal = made_constant_refusal(model)) throw npu::Error(std::move(*refusal));
}

namespace {

std::optional<std::string> made_constant_refusal(const ModelProto& model) {
  if (!model.graph) return std::nullopt;
  std::vector<MadeBy> made = made_constant_nodes(model);
  std::uint64_t total = 0;
  bool past = false;  // past the 64-bit range: past the budget too
  std::map<std::string, std::size_t> kinds;
  for (const MadeBy& m : made) {
    past = past || m.bytes == UINT64_MAX || __builtin_add_overflow(total, m.bytes, &total);
    ++kinds[m.node->op_type];
  }
  if (!past && total <= kMadeConstantBytesBudget) return std::nullopt;
  std::stable_sort(made.begin(), made.end(), [](const MadeBy& a, const MadeBy& b) { return a.bytes > b.bytes; });
  constexpr std::size_t kNamed = 3;
  std::string named;
  for (std::size_t k = 0; k < made.size() && k < kNamed; ++k) {
    const std::string size = made[k].bytes == UINT64_MAX ? "more than 2^64" : std::to_string(made[k].bytes);
    named += (k ? ", node '" : "node '") + made[k].node->name + "' (" + made[k].node->op_type + ") " + (k ? "" : "makes ") +
             size + " bytes";
  }
  if (made.size() > kNamed) named += ", and " + std::to_string(made.size() - kNamed) + " more";
  // "17 ConstantOfShape nodes" when one kind makes them all, else "200 nodes (Expand 100, Reshape 100)".
  const bool shapes_alone = kinds.size() == 1 && kinds.begin()->first == "ConstantOfShape";
  std::string nodes = std::to_string(made.size()) + (kinds.size() == 1 ? " " + kinds.begin()->first : "") + " node" +
                      (made.size() == 1 ? "" : "s");
  if (kinds.size() > 1) {
    std::vector<std::pair<std::string, std::size_t>> by_count(kinds.begin(), kinds.end());
    std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t k = 0; k < by_count.size(); ++k) {
      nodes += (k ? ", " : " (") + by_count[k].first + " " + std::to_string(by_count[k].second);
    }
    nodes += ")";
  }
  return "the model's " + nodes + (made.size() == 1 ? " makes " : " make ") +
         (past ? "more than 2^64" : std::to_string(total)) + " bytes of values from " +
         (shapes_alone ? "their shapes" : "constants") + " alone, more than the " +
         std::to_string(kMadeConstantBytesBudget) +
         " bytes a model may make so (ONNX Runtime holds them in each of its sessions and the import makes them "
         "constants): " + named +
         (shapes_alone ? ": give them smaller shapes" : ": give them smaller shapes, repeats, limits or sizes") +
         ", or read such values from an input";
}

}  // namespace

std::string folding_line(const ConstantFolding& folding) {
  const std::string simplified = simplification_clause(folding.simplification);
  if (folding.folded == 0 && folding.removed == 0) return "no constant operators to fold before the import" + simplified;
  std::string line = "folded " + std::to_string(folding.folded) + " constant operator" + (folding.folded == 1 ? "" : "s");
  if (!folding.kinds.empty()) {
    constexpr std::size_t kShown = 8;
    line += " (";
    for (std::size_t k = 0; k < folding.kinds.size() && k < kShown; ++k) {
      line += (k ? ", " : "") + folding.kinds[k].first + " " + std::to_string(folding.kinds[k].second);
    }
    line += folding.kinds.size() > kShown ? ", ...)" : ")";
  }
  line += " into " + std::to_string(folding.initializers) + " initializer" + (folding.initializers == 1 ? "" : "s") +
          " before the import";
  if (folding.removed > 0) {
    line += ", and removed " + std::to_string(folding.removed) + " operator" + (folding.removed == 1 ? "" : "s") +
            " whose outputs nothing reads";
  }
  return line + simplified;
}

}  // namespace npu_onnx
