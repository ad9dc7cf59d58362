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
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/runtime_forms.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/host_memory.h"

#include "npu_onnx/graph_reads.h"
#include "made_constants.h"
#include "node_order.h"
#include "constant_nodes.h"

namespace npu_onnx {
namespace {

using namespace constant_nodes;

// Whether a node may be folded at all, whatever its inputs.
bool may_fold(const NodeProto& n, const Names& graph_outputs) {
  if (!onnx_runtime_runs_domain(n.domain)) return false;
  // ONNX Runtime folds no DequantizeLinear itself, so that its fusions of quantized operators find
  // them: folding one here would change the kernels a session of the model runs.
  if (n.op_type == "DequantizeLinear" || n.op_type == "If" || n.op_type == "Loop" || n.op_type == "Scan") return false;
  if (!computed_once(n)) return false;  // a random generator, a holder of graphs, no output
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





// What one round decided: values known without computing, nodes for the sub-model, and nodes that
// a further round of shape inference may let fold.
struct Round {
  std::vector<std::size_t> folded;      // node positions, ascending
  std::vector<std::size_t> computed;    // those of them that the sub-model computes
  std::vector<TensorProto> values;      // of the others (Constant, Shape, Size)
  bool waiting = false;
};

// Calls f with the main-graph initializers and Constant nodes' values of `model` moved into
// `shaped` (shapes_from_values of it, whose initializers and nodes are the model's less those
// values), and moves them back after, f failing or not.
template <class F>
void with_weights_of(ModelProto& model, ModelProto& shaped, F&& f) {
  GraphProto& from = *model.graph;
  GraphProto& to = *shaped.graph;
  npu::check_invariant(from.initializer.size() == to.initializer.size() && from.node.size() == to.node.size(),
                       "shapes_from_values keeps the model's initializers and nodes");
  std::vector<std::size_t> constants;
  for (std::size_t k = 0; k < from.node.size(); ++k) {
    if (unread_constant_value(from.node[k]) != nullptr) constants.push_back(k);
  }
  const auto swap = [&] {
    std::swap(from.initializer, to.initializer);
    for (std::size_t k : constants) std::swap(*from.node[k].attribute[0].t, *to.node[k].attribute[0].t);
  };
  swap();
  try {
    f();
  } catch (...) {
    swap();
    throw;
  }
  swap();
}

// The model's shapes as inference derives them from its values, its own value information set
// aside (it may say [10] of a Range that computes 3e8 values); none when inference fails. Its main
// graph's initializers and Constant nodes hold no values that inference never reads (a copy of the
// weights otherwise): the same descriptions, since inference is given those values in no case
// (with_weights_of lends them where values are read).
std::optional<ModelProto> shapes_from_values(ModelProto& model) {
  GraphProto& g = *model.graph;
  std::vector<ValueInfoProto> declared = std::move(g.value_info);
  g.value_info.clear();
  std::optional<ModelProto> inferred;
  try {
    inferred = infer_onnx_shapes(described_copy(model, ConstantValues::LeftOut), false, 0, true);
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
      NodeProto& n = g_.node[i];
      if (!may_fold(n, graph_outputs_) || refused_.count(n.output[0])) continue;
      // Taken from the node, not copied (a weight held twice otherwise): a Constant planned is always
      // folded, since refuse() keeps in the round every node that computes nothing.
      std::optional<TensorProto> value = taken_constant_value(n);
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
      // The values only the sub-model reads are described too: the runtime forms read their dims
      // (a MatMul over K = 0 of a value computed in the same run, whose output ONNX Runtime would
      // otherwise leave unwritten).
      for (const std::string& o : n.output) {
        if (o.empty()) continue;
        ValueInfoProto out;
        out.name = o;
        const FixedType& t = types_.at(o);
        TensorShapeProto shape;
        for (std::int64_t d : t.dims) shape.dim.push_back(Dimension{"", d});
        out.type.emplace().value = Tensor{t.elem_type, std::move(shape)};
        (read.count(o) ? graph.output : graph.value_info).push_back(std::move(out));
      }
    }
    // Only the domains the nodes use: an import the bundled ONNX Runtime refuses and no node needs
    // stays out of the sub-model.
    sub.opset_import = model_.opset_import;
    sub.opset_import = used_opset_imports(sub);
    // The forms ONNX Runtime runs of the valid nodes it refuses (they mean the same).
    write_runtime_forms(graph, default_domain_opset(sub));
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
      } catch (const npu_utils::OutOfMemory&) {
        throw;  // memory, not the node: folding cannot go on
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

// Gives `value` a reader that `graph` outputs, so that the probe computes it (the folder computes
// only what reaches an output).
void read_value(const std::string& value, GraphProto& graph) {
  NodeProto reader;
  reader.op_type = "Identity";
  reader.input = {value};
  reader.output = {value + "/read"};
  graph.node.push_back(std::move(reader));
  ValueInfoProto out;
  out.name = value + "/read";
  graph.output.push_back(std::move(out));
}

// Each output of `n` read so, so that ONNX Runtime's division runs.
void read_outputs_of(const NodeProto& n, GraphProto& graph) {
  for (const std::string& o : n.output) read_value(o, graph);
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
  // The divisions of a value a run gives by a divisor of constants alone: only their divisor is
  // folded, and checked once it is a value.
  std::vector<std::size_t> of_divisor;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    const NodeProto& n = g.node[i];
    if ((n.op_type != "Div" && n.op_type != "Mod") || n.input.size() != 2 || !constant.count(n.input[1])) continue;
    const auto p = producer.find(n.input[1]);
    if (p == producer.end() || g.node[p->second].op_type == "Constant") continue;  // checked as a constant
    if (computed[i]) {
      pending.push_back(i);
    } else {
      of_divisor.push_back(i);
      pending.push_back(p->second);
    }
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
    if ((n.op_type != "Div" && n.op_type != "Mod") || !computed[i]) continue;
    read_outputs_of(n, graph);
  }
  Names divisors;
  for (std::size_t i : of_divisor) {
    const std::string& divisor = g.node[i].input[1];
    if (divisors.insert(divisor).second) read_value(divisor, graph);
  }
  Folder(probe).run();
  if (of_divisor.empty()) return;
  std::unordered_map<std::string, const TensorProto*> folded;
  for (const TensorProto& t : graph.initializer) {
    if (divisors.count(t.name)) folded.emplace(t.name, &t);
  }
  GraphProto divisions;
  for (std::size_t i : of_divisor) divisions.node.push_back(g.node[i]);
  check_constant_divisors(divisions, folded);
}

// How a division refusal names a value whose static shape a divisor is computed from:
// "input 'x' [1, 16]" (a graph input) or "value 'h' [4]".
std::string shaped_value_text(const ValueInfoProto& v, bool input) {
  std::string dims;
  const FixedType type = *fixed_type(v);
  for (std::int64_t d : type.dims) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
  return (input ? "input '" : "value '") + v.name + "' [" + dims + "]";
}

// The refusal of `n`, at `where` (held_graph_place; empty in the main graph), whose divisor computed
// from the static shapes `shapes` (shaped_value_text's, joined by " and ") holds 0.
npu::Error zero_divisor_from_shape(const NodeProto& n, const std::string& where, const std::string& shapes) {
  return npu::Error(node_text(n) + place_clause(where) + " divides by zero: its divisor '" + n.input[1] +
                    "' is computed from the static shape of " + shapes +
                    " and holds 0 for that shape, and an integer division by zero has no result: give the node a "
                    "divisor without zeros for that shape, or give the input another shape");
}

// Folds `probe`, the nodes computing `n`'s divisor from the static shapes `shapes`: folding's refusal
// of a division there is a 0 that those shapes give, refused as `n`'s. Any other failure (memory,
// ONNX Runtime's, a node refused) is not about the divisor and passes on as it is.
void fold_shape_divisor(ModelProto& probe, const NodeProto& n, const std::string& where, const std::string& shapes) {
  try {
    Folder(probe).run();
  } catch (const ZeroDivisorError&) {
    throw zero_divisor_from_shape(n, where, shapes);
  }
}

// check_computed_divisors for the divisions inside the graphs that nodes hold (an If's branches, a
// Loop's or Scan's body, at any depth) whose divisor nodes compute from constants alone (the held
// graph's own and those of the graphs around it) and the static shapes of the main graph's values
// (Shape, Size). ONNX Runtime folds a held graph's constants too when it makes its session, and
// would end the process on such a 0.
class NestedDivisors {
 public:
  explicit NestedDivisors(const ModelProto& model) : model_(model) {}

  void check() {
    const GraphProto& g = *model_.graph;
    if (!holds_division(g, false)) return;
    Scope scope;
    Names inputs;
    for (const ValueInfoProto& v : g.input) inputs.insert(v.name);
    // A graph input of an initializer's name replaces it from IR version 4 on: it is no constant.
    for (const TensorProto& t : g.initializer) {
      if (model_.ir_version < 4 || !inputs.count(t.name)) scope.values[t.name] = {nullptr, &t, 0};
    }
    // The main graph's values of a fixed type, whose Shape and Size a session computes once.
    for (const auto* list : {&g.input, &g.value_info}) {
      for (const ValueInfoProto& v : *list) {
        if (fixed_type(v) && !scope.values.count(v.name)) scope.typed.emplace(v.name, &v);
      }
    }
    enter(g, std::move(scope), "");
  }

 private:
  // Where a value of a scope comes from: the node computing it from constants, or a constant tensor;
  // `level` is the depth of the graph it belongs to (0: the main graph); `shape` where a static
  // shape is among what it is computed from.
  struct Value {
    const NodeProto* producer = nullptr;
    const TensorProto* tensor = nullptr;
    std::size_t level = 0;
    bool shape = false;
  };
  // What a graph sees: the values computed from constants, and the main graph's values of a fixed type.
  struct Scope {
    std::unordered_map<std::string, Value> values;
    std::unordered_map<std::string, const ValueInfoProto*> typed;
    void hide(const std::string& name) {
      values.erase(name);
      typed.erase(name);
    }
  };

  // Whether a graph held at any depth below `g` (or `g` itself, when `self`) holds a Div or Mod.
  static bool holds_division(const GraphProto& g, bool self) {
    for (const NodeProto& n : g.node) {
      if (self && (n.op_type == "Div" || n.op_type == "Mod") && is_default_domain(n.domain)) return true;
      for (const AttributeProto& a : n.attribute) {
        if (a.g && holds_division(*a.g, true)) return true;
        for (const GraphProto& sub : a.graphs) {
          if (holds_division(sub, true)) return true;
        }
      }
    }
    return false;
  }

  // `g` at the depth of scopes_.size() with `scope` as the values it sees, then the graphs its nodes hold.
  void enter(const GraphProto& g, Scope scope, const std::string& where) {
    const std::size_t level = scopes_.size();
    // The values computed from constants alone (nodes in any order: repeated to a fixed point).
    std::vector<bool> computed(g.node.size(), false);
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t i = 0; i < g.node.size(); ++i) {
        const NodeProto& n = g.node[i];
        if (computed[i] || !computed_once(n)) continue;
        const bool shape = of_typed(n, scope);
        if (!shape && !std::all_of(n.input.begin(), n.input.end(),
                                   [&](const std::string& in) { return in.empty() || scope.values.count(in); })) {
          continue;
        }
        const bool from_shape = shape || std::any_of(n.input.begin(), n.input.end(), [&](const std::string& in) {
          const auto it = scope.values.find(in);
          return it != scope.values.end() && it->second.shape;
        });
        computed[i] = grew = true;
        for (const std::string& o : n.output) scope.values[o] = {&n, nullptr, level, from_shape};
      }
    }
    for (std::size_t i = 0; i < g.node.size(); ++i) {
      for (const std::string& o : g.node[i].output) {
        if (!computed[i]) scope.values.erase(o);  // no constant, whatever is around
        scope.typed.erase(o);
      }
    }
    graphs_.push_back(&g);
    scopes_.push_back(std::move(scope));
    if (level > 0) {
      for (const NodeProto& n : g.node) {
        if ((n.op_type == "Div" || n.op_type == "Mod") && is_default_domain(n.domain) && n.input.size() == 2) {
          check_division(n, where);
        }
      }
    }
    for (const NodeProto& n : g.node) {
      for (const AttributeProto& a : n.attribute) {
        const std::string inside = held_graph_place(a, n, where);
        if (a.g) enter_held(*a.g, inside);
        for (const GraphProto& sub : a.graphs) enter_held(sub, inside);
      }
    }
    scopes_.pop_back();
    graphs_.pop_back();
  }

  void enter_held(const GraphProto& h, const std::string& where) {
    if (!holds_division(h, true)) return;
    Scope scope = scopes_.back();
    for (const ValueInfoProto& v : h.input) scope.hide(v.name);
    for (const TensorProto& t : h.initializer) {
      scope.hide(t.name);
      scope.values[t.name] = {nullptr, &t, scopes_.size()};
    }
    enter(h, std::move(scope), where);
  }

  // Whether `n` is a Shape or Size of a value of a fixed type in `scope` (no constant).
  static bool of_typed(const NodeProto& n, const Scope& scope) {
    return (n.op_type == "Shape" || n.op_type == "Size") && n.domain.empty() && n.input.size() == 1 &&
           scope.typed.count(n.input[0]) && !scope.values.count(n.input[0]);
  }

  // Folds the nodes that compute the divisor of `n` on a model of their own and refuses a 0.
  void check_division(const NodeProto& n, const std::string& where) {
    const auto d = scopes_.back().values.find(n.input[1]);
    if (d == scopes_.back().values.end() || d->second.producer == nullptr || d->second.producer->op_type == "Constant") {
      return;  // a constant tensor or Constant node: check_constant_divisors' (check_divisors_in)
    }
    // The nodes it needs and the constants and shaped values they read, each input looked up where
    // its node is.
    std::unordered_set<const NodeProto*> nodes;
    std::vector<const TensorProto*> tensors;
    std::unordered_set<const TensorProto*> taken;
    std::vector<const ValueInfoProto*> shaped;
    for (std::vector<Value> pending{d->second}; !pending.empty();) {
      const Value v = pending.back();
      pending.pop_back();
      if (v.tensor != nullptr) {
        if (taken.insert(v.tensor).second) tensors.push_back(v.tensor);
        continue;
      }
      if (!nodes.insert(v.producer).second) continue;
      const Scope& where_read = scopes_[v.level];
      if (of_typed(*v.producer, where_read)) {
        const ValueInfoProto* t = where_read.typed.at(v.producer->input[0]);
        if (std::find(shaped.begin(), shaped.end(), t) == shaped.end()) shaped.push_back(t);
        continue;  // its input is a graph input of the probe
      }
      for (const std::string& in : v.producer->input) {
        if (in.empty()) continue;
        const auto it = where_read.values.find(in);
        if (it == where_read.values.end()) return;  // not found where it should be: left to the run
        pending.push_back(it->second);
      }
    }
    ModelProto probe;
    probe.ir_version = std::max<std::int64_t>(model_.ir_version, 4);  // initializers need not be inputs
    probe.opset_import = model_.opset_import;
    GraphProto& graph = probe.graph.emplace();
    graph.name = "divisors";
    // One model of values from several graphs: a name two of them define is not folded here.
    Names defined;
    std::string shapes;  // "input 'x' [1, 16]", for each shaped value
    for (const ValueInfoProto* v : shaped) {
      if (!defined.insert(v->name).second) return;
      graph.input.push_back(*v);
      const bool input = std::any_of(model_.graph->input.begin(), model_.graph->input.end(),
                                     [&](const ValueInfoProto& i) { return i.name == v->name; });
      shapes += (shapes.empty() ? "" : " and ") + shaped_value_text(*v, input);
    }
    for (const TensorProto* t : tensors) {
      if (!defined.insert(t->name).second) return;
      graph.initializer.push_back(*t);
    }
    for (const GraphProto* g : graphs_) {
      for (const NodeProto& m : g->node) {
        if (!nodes.count(&m)) continue;
        for (const std::string& o : m.output) {
          if (!o.empty() && !defined.insert(o).second) return;
        }
        graph.node.push_back(m);
      }
    }
    NodeProto reader;
    reader.op_type = "Identity";
    reader.input = {n.input[1]};
    reader.output = {n.input[1] + "/read"};
    graph.node.push_back(std::move(reader));
    ValueInfoProto out;
    out.name = n.input[1] + "/read";
    graph.output.push_back(std::move(out));
    if (d->second.shape) {
      fold_shape_divisor(probe, n, where, shapes);
    } else {
      Folder(probe).run();
    }
    std::unordered_map<std::string, const TensorProto*> folded;
    for (const TensorProto& t : graph.initializer) {
      if (t.name == n.input[1]) folded.emplace(t.name, &t);
    }
    GraphProto division;
    division.node.push_back(n);
    if (!d->second.shape) {
      check_constant_divisors(division, folded, where);
      return;
    }
    try {
      check_constant_divisors(division, folded, where);
    } catch (const ZeroDivisorError&) {
      throw zero_divisor_from_shape(n, where, shapes);
    }
  }

  const ModelProto& model_;
  std::vector<const GraphProto*> graphs_;  // the graph at each depth down to the current one
  std::vector<Scope> scopes_;              // the values each of them sees
};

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
        shapes += (shapes.empty() ? "" : " and ") + shaped_value_text(v, inputs.count(v.name) > 0);
      }
    }
    for (const TensorProto& t : g.initializer) {
      if (read.count(t.name) && !given.count(t.name)) graph.initializer.push_back(t);
    }
    const NodeProto& n = g.node[division];
    read_outputs_of(n, graph);
    fold_shape_divisor(probe, n, {}, shapes);
  }
}

// made_constant_refusal: made_constants.h.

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
  if (!shaped) return false;
  // The check follows values: it reads the model's, lent to the shaped copy for it.
  bool refused = false;
  with_weights_of(model, *shaped, [&] { refused = made_constant_refusal(*shaped).has_value(); });
  if (!refused) return false;
  g.value_info = shaped->graph->value_info;
  return true;
}

// Takes the branches of the Ifs whose conditions are constants now (take_constant_branches) and
// folds what they bring, while there are such Ifs. A model without one is as folding left it.
void take_branches_and_fold(ModelProto& model, ConstantFolding& result) {
  std::map<std::string, std::size_t> kinds(result.kinds.begin(), result.kinds.end());
  // Each round takes every If a constant decides; one nested in a taken branch may need its own.
  for (std::size_t round = 0; round <= kGraphNestingLimit; ++round) {
    const std::size_t taken = take_constant_branches(model);
    if (taken == 0) break;
    result.taken_branches += taken;
    ConstantFolding next;
    std::optional<ModelProto> shaped;
    if (!Folder(model).has_candidates()) {
      next = Folder(model).run();
    } else if (!makes_too_much(model, shaped)) {
      next = Folder(model).run(&shaped);
    } else {
      break;  // left for check_made_constant_bytes to refuse
    }
    result.folded += next.folded;
    result.removed += next.removed;
    result.initializers += next.initializers;
    for (const auto& [kind, count] : next.kinds) kinds[kind] += count;
  }
  if (result.taken_branches == 0) return;
  result.kinds.assign(kinds.begin(), kinds.end());
  std::stable_sort(result.kinds.begin(), result.kinds.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
}

}  // namespace

void check_computed_divisors(const ModelProto& model) {
  if (!model.graph) return;
  check_divisors_of_constants(model);
  // The main graph's first: a held graph's divisor may be the quotient of one of them, which its
  // own check would take for the 0.
  check_divisors_of_shapes(model);
  NestedDivisors(model).check();
}

void read_external_constants(ModelProto& model, const std::filesystem::path& folder) {
  if (!model.graph) return;
  // A Constant's value or an initializer (a model saved with its weights beside it) read in place.
  const auto read = [&](TensorProto& t, const std::string& holder) {
    if (!stored_apart(t)) return;
    std::string location;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;
    for (const StringStringEntryProto& e : t.external_data) {
      auto number = [&]() -> std::uint64_t {
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(e.value.data(), e.value.data() + e.value.size(), v);
        // A number past 64 bits is a whole number still: said so, not called malformed.
        if (ec == std::errc::result_out_of_range && end == e.value.data() + e.value.size()) {
          throw npu::Error(holder + " gives its external value's " + e.key + " as '" + e.value +
                           "', more bytes than any file holds: save the model again with onnx.save_model");
        }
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
  };
  // Nested graphs' too: ONNX writes a Loop body's or an If branch's weights apart as it does the
  // main graph's, and a session of the model's bytes has no folder to find them in.
  for_each_stored_value(*model.graph, [&](TensorProto& t, const std::string& holder, bool, bool) { read(t, holder); });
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
      take_branches_and_fold(model, result);
    } else if (!makes_too_much(model, shaped)) {
      result = Folder(model).run(&shaped);
      take_branches_and_fold(model, result);
    }
  }
  result.simplification = simplify_onnx_model(model);
  result.model = std::move(model);
  return result;
}

Bytes fold_onnx_constants(std::span<const std::uint8_t> model) {
  return fold_onnx_constants(ModelProto::decode(model)).model.encode_to_vec();
}

std::unordered_set<std::string> outputs_computed_from_constants(const ModelProto& model,
                                                                const std::unordered_set<std::string>& graph_outputs) {
  Names out;
  if (!model.graph) return out;
  Names constant = initializer_constants(model);
  const GraphProto& g = *model.graph;
  // In ONNX Runtime's order every node's writers come first: one pass finds them all.
  for (const std::size_t i : sorted_nodes(g)) {
    const NodeProto& n = g.node[i];
    if (!may_fold(n, graph_outputs) ||
        !std::all_of(n.input.begin(), n.input.end(), [&](const std::string& in) { return in.empty() || constant.count(in); })) {
      continue;
    }
    constant.insert(n.output.begin(), n.output.end());
    out.insert(n.output.begin(), n.output.end());
  }
  return out;
}

std::string folding_line(const ConstantFolding& folding) {
  const std::string simplified = simplification_clause(folding.simplification);
  const std::string branches =
      folding.taken_branches == 0
          ? std::string()
          : "; took the branch of " + std::to_string(folding.taken_branches) + " If operator" +
                (folding.taken_branches == 1 ? "" : "s") + " whose condition is a constant";
  if (folding.folded == 0 && folding.removed == 0) {
    return "no constant operators to fold before the import" + branches + simplified;
  }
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
  return line + branches + simplified;
}

}  // namespace npu_onnx
