// Guards of the integer divisions whose divisor only a run computes, and their removal from a
// graph ONNX Runtime saved.
#include "npu_onnx/divisor_guard.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "npu_onnx/attributes.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/opset_imports.h"
#include "npu_utils/error.h"

namespace npu_onnx::divisor_guard {
namespace {

using npu_onnx::GraphProto;
using npu_onnx::ModelProto;
using npu_onnx::NodeProto;
using npu_onnx::TensorProto;
using npu_onnx::ValueInfoProto;

constexpr std::int32_t kInt32 = 6, kInt64 = 7;
constexpr std::string_view kFlag = "flag ";

bool guard_name(std::string_view name) { return name.substr(0, kPrefix.size()) == kPrefix; }

// The element types the graph (and `shape`, where given) describes, by tensor name.
std::unordered_map<std::string, std::int32_t> described_types(const GraphProto& graph, const GraphProto* shape) {
  std::unordered_map<std::string, std::int32_t> types;
  const auto add = [&](const std::vector<ValueInfoProto>& infos) {
    for (const ValueInfoProto& v : infos) {
      if (!v.type || !v.type->value) continue;
      if (const auto* t = std::get_if<npu_onnx::Tensor>(&*v.type->value); t && t->elem_type != 0) {
        types.emplace(v.name, t->elem_type);
      }
    }
  };
  for (const GraphProto* g : {&graph, shape}) {
    if (g == nullptr) continue;
    add(g->input);
    add(g->output);
    add(g->value_info);
  }
  for (const TensorProto& t : graph.initializer) types.emplace(t.name, t.data_type);
  return types;
}

// What a graph's nodes see: the element types and constants of its own and of the graphs around it
// (a branch or body reads the enclosing graphs' values), less the names its inputs shadow.
struct Scope {
  std::unordered_map<std::string, std::int32_t> types;
  std::unordered_set<std::string> constants;
};

Scope scope_of(const GraphProto& graph, const GraphProto* shape, const Scope* outer) {
  Scope s{described_types(graph, shape), {}};
  for (const TensorProto& t : graph.initializer) s.constants.insert(t.name);
  for (const NodeProto& n : graph.node) {
    if (n.op_type == "Constant" && npu_onnx::is_default_domain(n.domain)) s.constants.insert(n.output.begin(), n.output.end());
  }
  if (outer == nullptr) return s;
  std::unordered_set<std::string> own;
  for (const ValueInfoProto& v : graph.input) own.insert(v.name);
  for (const NodeProto& n : graph.node) own.insert(n.output.begin(), n.output.end());
  for (const auto& [name, type] : outer->types) {
    if (!own.count(name)) s.types.emplace(name, type);
  }
  for (const std::string& name : outer->constants) {
    if (!own.count(name)) s.constants.insert(name);
  }
  return s;
}

struct Division {
  std::size_t node = 0;
  std::int32_t type = 0;  // the divisor's element type
};

// The divisions a guard takes: integer, of a divisor that neither an initializer nor a Constant node gives
// (their zeros are refused before any session).
// Before opset 9 (no Where, no Sign) a guard adds the zeros' mask to the divisor, which takes the
// divisor's own type: only Int32 and Int64 are compared as they are (Equal of opset 7), and Div of
// opset 7 and 8 divides no narrower integer.
std::vector<Division> divisions(const GraphProto& graph, const Scope& scope, std::int64_t opset) {
  std::vector<Division> out;
  for (std::size_t k = 0; k < graph.node.size(); ++k) {
    const NodeProto& n = graph.node[k];
    if (!npu_onnx::divides(n) || n.input[1].empty() || scope.constants.count(n.input[1])) continue;
    // Both inputs and the result are of one type: whichever is described says it.
    std::int32_t type = 0;
    for (const std::string* name : {&n.input[1], &n.input[0], n.output.empty() ? nullptr : &n.output[0]}) {
      if (name == nullptr || type != 0) continue;
      if (const auto t = scope.types.find(*name); t != scope.types.end()) type = t->second;
    }
    if (npu_onnx::integer_element_bytes(type) != 0 && (opset >= 9 || type == kInt32 || type == kInt64)) {
      out.push_back({k, type});
    }
  }
  return out;
}

bool any_division(const GraphProto& graph) {
  for (const NodeProto& n : graph.node) {
    if (npu_onnx::divides(n)) return true;
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if (a.g && any_division(*a.g)) return true;
      for (const GraphProto& sub : a.graphs) {
        if (any_division(sub)) return true;
      }
    }
  }
  return false;
}

// The graphs a node holds that guards go into, with their attributes' indexes: an If's branches,
// a Loop's or Scan's body. Their outputs and carried values are what a flag can leave them by.
std::vector<std::size_t> held_graphs(const NodeProto& n, std::int64_t opset) {
  std::vector<std::size_t> out;
  // Scan of opset 8 scans a batch of sequences, whose states are not carried as a later one's.
  if (!npu_onnx::is_default_domain(n.domain) ||
      (n.op_type != "If" && n.op_type != "Loop" && (n.op_type != "Scan" || opset < 9))) {
    return out;
  }
  for (std::size_t j = 0; j < n.attribute.size(); ++j) {
    const npu_onnx::AttributeProto& a = n.attribute[j];
    if (!a.g) continue;
    if (n.op_type == "If" ? a.name == "then_branch" || a.name == "else_branch" : a.name == "body") out.push_back(j);
  }
  if (n.op_type == "If" && out.size() != 2) out.clear();
  return out;
}

// The graph `shape` describes in place of the one node `k` of `graph` holds in attribute `j`, where
// its nodes are the same.
const GraphProto* held_shape(const GraphProto* shape, const GraphProto& graph, std::size_t k, std::size_t j) {
  if (shape == nullptr || shape->node.size() != graph.node.size()) return nullptr;
  const NodeProto& n = shape->node[k];
  if (n.op_type != graph.node[k].op_type || j >= n.attribute.size() || !n.attribute[j].g) return nullptr;
  return &*n.attribute[j].g;
}

bool any_guarded(const GraphProto& graph, const GraphProto* shape, const Scope* outer, std::int64_t opset) {
  if (!any_division(graph)) return false;
  const Scope scope = scope_of(graph, shape, outer);
  if (!divisions(graph, scope, opset).empty()) return true;
  for (std::size_t k = 0; k < graph.node.size(); ++k) {
    for (std::size_t j : held_graphs(graph.node[k], opset)) {
      if (any_guarded(*graph.node[k].attribute[j].g, held_shape(shape, graph, k, j), &scope, opset)) return true;
    }
  }
  return false;
}

template <class T>
TensorProto constant(std::string name, std::int32_t type, std::vector<std::int64_t> dims, std::vector<T> values) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = type;
  t.dims = std::move(dims);
  t.raw_data.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(t.raw_data.data(), values.data(), t.raw_data.size());
  return t;
}

NodeProto node(std::string op, std::string name, std::vector<std::string> inputs, std::string output,
               std::vector<npu_onnx::AttributeProto> attributes = {}) {
  NodeProto n;
  n.op_type = std::move(op);
  n.name = std::move(name);
  n.input = std::move(inputs);
  n.output = {std::move(output)};
  n.attribute = std::move(attributes);
  return n;
}

// A Constant node of `t`, its output named as it.
NodeProto constant_node(TensorProto t) {
  std::string name = t.name;
  npu_onnx::AttributeProto value;
  value.name = "value";
  value.type = npu_onnx::AttributeType::Tensor;
  value.t = std::move(t);
  return node("Constant", name, {}, name, {std::move(value)});
}

npu_onnx::ValueInfoProto flag_info(std::string name) {
  npu_onnx::TensorShapeProto two;
  two.dim.push_back({"", std::int64_t{2}});
  npu_onnx::TypeProto flag_type;
  flag_type.value = npu_onnx::Tensor{kInt64, std::move(two)};
  return {std::move(name), std::move(flag_type), ""};
}

// A flag of a graph: the value that holds it there, and the text of the division it watches.
struct Flag {
  std::string value;
  std::string node;
};

// Guards the divisions of one graph and of the graphs its If, Loop and Scan nodes hold, at any
// depth, and gives the graph's flags. `id` tells the graph's guard names from those of every other
// graph of the model (empty for the main one, whose names stay as they always were); `place` is
// where the graph is (npu_onnx::held_graph_place, empty for the main one). A graph a node holds
// gets its constants as Constant nodes: ONNX Runtime reads a held graph's initializers by the
// model's IR version's rules.
class Guarding {
 public:
  explicit Guarding(std::int64_t opset) : opset_(opset) {}
  std::vector<Flag> graph(GraphProto& graph, const GraphProto* shape, const Scope* outer, const std::string& id,
                          const std::string& place);

 private:
  std::int64_t opset_;
  std::vector<NodeProto>* nodes_ = nullptr;
  GraphProto* graph_ = nullptr;
  bool main_ = true;

  void add_constant(TensorProto t) {
    if (main_) {
      graph_->initializer.push_back(std::move(t));
    } else {
      nodes_->push_back(constant_node(std::move(t)));
    }
  }
  void division(NodeProto& division, std::int32_t type, const std::string& p, const std::string& text,
                std::vector<Flag>& flags);
  void held(NodeProto& n, const std::string& id, std::vector<std::vector<Flag>> inner, std::vector<Flag>& flags);
};

void Guarding::division(NodeProto& division, std::int32_t type, const std::string& p, const std::string& text,
                        std::vector<Flag>& flags) {
  std::vector<NodeProto>& nodes = *nodes_;
  const std::string divisor = division.input[1];
  // Equal and Where of ONNX Runtime take 32- and 64-bit integers: other widths are compared as
  // Int64 (every integer's zero stays zero), and the divisor cast back.
  const bool wide = type == kInt32 || type == kInt64;
  const std::int32_t compared = wide ? type : kInt64;
  std::string value = divisor, tested = divisor;
  if (!wide) {
    nodes.push_back(node("Cast", p + "widen", {divisor}, p + "wide", {npu_onnx::int_attribute("to", kInt64)}));
    value = p + "wide";
    // The zeros are found from the divisor's signs, not from its widened copy: ONNX Runtime takes a
    // Cast back to the type a Cast narrowed from for no Cast at all, so that a 256 narrowed to an
    // int8 0 was compared as 256 and the division trapped. The value made safe may be so widened:
    // narrowed again it is the divisor.
    nodes.push_back(node("Sign", p + "sign", {divisor}, p + "signs"));
    nodes.push_back(node("Cast", p + "widen_signs", {p + "signs"}, p + "wide_signs",
                         {npu_onnx::int_attribute("to", kInt64)}));
    tested = p + "wide_signs";
  }
  if (compared == kInt32) {
    add_constant(constant<std::int32_t>(p + "zero", kInt32, {}, {0}));
    if (opset_ >= 9) add_constant(constant<std::int32_t>(p + "one", kInt32, {}, {1}));
  } else {
    add_constant(constant<std::int64_t>(p + "zero", kInt64, {}, {0}));
    if (opset_ >= 9) add_constant(constant<std::int64_t>(p + "one", kInt64, {}, {1}));
  }
  add_constant(constant<std::int64_t>(p + "all", kInt64, {1}, {-1}));
  add_constant(constant<std::int32_t>(p + "end", kInt32, {1}, {1}));
  add_constant(constant<std::int64_t>(p + "row", kInt64, {1}, {1}));
  nodes.push_back(node("Equal", p + "equal", {tested, p + "zero"}, p + "is_zero"));
  if (opset_ >= 9) {
    nodes.push_back(node("Where", p + "where", {p + "is_zero", p + "one", value}, p + "safe"));
  } else {
    // The divisor plus its zeros' mask: 1 where it is 0, itself elsewhere.
    nodes.push_back(node("Cast", p + "bump", {p + "is_zero"}, p + "bumps", {npu_onnx::int_attribute("to", type)}));
    nodes.push_back(node("Add", p + "add", {value, p + "bumps"}, p + "safe"));
  }
  std::string safe = p + "safe";
  if (!wide) {
    nodes.push_back(node("Cast", p + "narrow", {safe}, p + "safe_t", {npu_onnx::int_attribute("to", type)}));
    safe = p + "safe_t";
  }
  // The first zero: the first 1 of the zeros' mask with a 1 after its end (ArgMax takes the
  // first of equal values), beside the element count it equals where there is none.
  nodes.push_back(node("Cast", p + "mask", {p + "is_zero"}, p + "ints", {npu_onnx::int_attribute("to", kInt32)}));
  nodes.push_back(node("Reshape", p + "flatten", {p + "ints", p + "all"}, p + "flat"));
  nodes.push_back(node("Concat", p + "close", {p + "flat", p + "end"}, p + "ends", {npu_onnx::int_attribute("axis", 0)}));
  nodes.push_back(node("ArgMax", p + "first", {p + "ends"}, p + "first_zero",
                       {npu_onnx::int_attribute("axis", 0), npu_onnx::int_attribute("keepdims", 1)}));
  nodes.push_back(node("Size", p + "size", {divisor}, p + "count"));
  nodes.push_back(node("Reshape", p + "row_of_count", {p + "count", p + "row"}, p + "counted"));
  const std::string flag = p + std::string(kFlag) + text;
  nodes.push_back(node("Concat", p + "flag", {p + "first_zero", p + "counted"}, flag, {npu_onnx::int_attribute("axis", 0)}));
  division.input[1] = safe;
  nodes.push_back(std::move(division));
  flags.push_back({flag, text});
}

void Guarding::held(NodeProto& n, const std::string& id, std::vector<std::vector<Flag>> inner, std::vector<Flag>& flags) {
  const std::vector<std::size_t> graphs = held_graphs(n, opset_);
  std::size_t count = 0;
  for (const std::vector<Flag>& f : inner) count += f.size();
  if (count == 0) {
    nodes_->push_back(std::move(n));
    return;
  }
  // Each flag leaves the node as an output of its own, named as a main graph's flag is where the
  // node is in the main graph.
  std::vector<std::string> outer;
  std::vector<const Flag*> all;
  for (const std::vector<Flag>& f : inner) {
    for (const Flag& flag : f) {
      const std::string base = std::string(kPrefix) + id + "~" + std::to_string(outer.size()) + "/";
      outer.push_back(base + std::string(kFlag) + flag.node);
      all.push_back(&flag);
    }
  }
  const auto none = [&](const std::string& name) { return constant<std::int64_t>(name, kInt64, {2}, {0, 0}); };
  if (n.op_type == "If") {
    // Each branch gives every flag: its own divisions', and "no zero" for the other branch's.
    for (std::size_t b = 0; b < graphs.size(); ++b) {
      GraphProto& branch = *n.attribute[graphs[b]].g;
      std::size_t i = 0;
      for (std::size_t owner = 0; owner < inner.size(); ++owner) {
        for (const Flag& flag : inner[owner]) {
          if (owner == b) {
            branch.output.push_back(flag_info(flag.value));
          } else {
            const std::string name = std::string(kPrefix) + id + "~" + std::to_string(b) + "~" + std::to_string(i) + "/none";
            branch.node.push_back(constant_node(none(name)));
            branch.output.push_back(flag_info(name));
          }
          ++i;
        }
      }
    }
    for (const std::string& o : outer) n.output.push_back(o);
  } else {
    // A Loop's or Scan's body carries the first flag that found a zero through its iterations (the
    // first iteration's element), from "no zero" before the first: a state after the node's own.
    GraphProto& body = *n.attribute[graphs[0]].g;
    std::size_t states = 0;
    if (n.op_type == "Loop") {
      states = body.input.size() >= 2 ? body.input.size() - 2 : 0;
    } else {
      std::int64_t scanned = 0;
      for (const npu_onnx::AttributeProto& a : n.attribute) {
        if (a.name == "num_scan_inputs") scanned = a.i;
      }
      states = n.input.size() >= static_cast<std::size_t>(scanned) ? n.input.size() - static_cast<std::size_t>(scanned) : 0;
    }
    const std::size_t body_out = n.op_type == "Loop" ? 1 + states : states;
    if (n.output.size() < states) n.output.resize(states);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string base = std::string(kPrefix) + id + "~" + std::to_string(i) + "/";
      body.input.insert(body.input.begin() + static_cast<std::ptrdiff_t>(n.op_type == "Loop" ? 2 + states + i : states + i),
                        flag_info(base + "before"));
      body.node.push_back(constant_node(constant<std::int64_t>(base + "first_at", kInt64, {}, {0})));
      body.node.push_back(constant_node(constant<std::int64_t>(base + "count_at", kInt64, {}, {1})));
      body.node.push_back(node("Gather", base + "first", {base + "before", base + "first_at"}, base + "first"));
      body.node.push_back(node("Gather", base + "count", {base + "before", base + "count_at"}, base + "count"));
      if (opset_ >= 9) {
        body.node.push_back(node("Less", base + "found", {base + "first", base + "count"}, base + "found"));
        body.node.push_back(node("Where", base + "so_far", {base + "found", base + "before", all[i]->value}, base + "so_far"));
      } else {
        // Less and Where of opset 7 and 8 take no Int64: the flag kept is before times found plus
        // this one times not found (a flag's first zero equals its count where it found none).
        body.node.push_back(constant_node(constant<std::int64_t>(base + "one", kInt64, {}, {1})));
        body.node.push_back(node("Equal", base + "none_yet", {base + "first", base + "count"}, base + "none_yet"));
        body.node.push_back(node("Cast", base + "not_found", {base + "none_yet"}, base + "not_found",
                                 {npu_onnx::int_attribute("to", kInt64)}));
        body.node.push_back(node("Sub", base + "found", {base + "one", base + "not_found"}, base + "found"));
        body.node.push_back(node("Mul", base + "kept", {base + "before", base + "found"}, base + "kept"));
        body.node.push_back(node("Mul", base + "taken", {all[i]->value, base + "not_found"}, base + "taken"));
        body.node.push_back(node("Add", base + "so_far", {base + "kept", base + "taken"}, base + "so_far"));
      }
      body.output.insert(body.output.begin() + static_cast<std::ptrdiff_t>(body_out + i), flag_info(base + "so_far"));
      add_constant(none(base + "none"));
      n.input.insert(n.input.begin() + static_cast<std::ptrdiff_t>(n.op_type == "Loop" ? n.input.size() : states + i),
                     base + "none");
      n.output.insert(n.output.begin() + static_cast<std::ptrdiff_t>(states + i), outer[i]);
    }
    if (n.op_type == "Loop" && !body.output.empty()) {
      // A zero made 1 may keep the body's condition true for ever, and the flag is read only after
      // the run: the loop also stops at the first iteration that finds one (Equal and And of opset 7).
      std::string cond = body.output[0].name;
      for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string base = std::string(kPrefix) + id + "~" + std::to_string(i) + "/";
        body.node.push_back(node("Gather", base + "first_after", {base + "so_far", base + "first_at"}, base + "first_after"));
        body.node.push_back(node("Gather", base + "count_after", {base + "so_far", base + "count_at"}, base + "count_after"));
        body.node.push_back(node("Equal", base + "none_after", {base + "first_after", base + "count_after"}, base + "none_after"));
        body.node.push_back(node("And", base + "go_on", {cond, base + "none_after"}, base + "go_on"));
        cond = base + "go_on";
      }
      body.output[0].name = cond;
    }
  }
  nodes_->push_back(std::move(n));
  for (std::size_t i = 0; i < outer.size(); ++i) flags.push_back({outer[i], all[i]->node});
}

std::vector<Flag> Guarding::graph(GraphProto& graph, const GraphProto* shape, const Scope* outer, const std::string& id,
                                  const std::string& place) {
  std::vector<Flag> flags;
  if (!any_division(graph)) return flags;
  const Scope scope = scope_of(graph, shape, outer);
  const std::vector<Division> found = divisions(graph, scope, opset_);
  // The held graphs first, while the nodes holding them are where the shape's are.
  std::vector<std::vector<std::vector<Flag>>> inner(graph.node.size());
  for (std::size_t k = 0; k < graph.node.size(); ++k) {
    NodeProto& n = graph.node[k];
    for (std::size_t j : held_graphs(n, opset_)) {
      const std::string sub = (id.empty() ? "" : id + ".") + std::to_string(k) + "." + std::to_string(j);
      inner[k].push_back(this->graph(*n.attribute[j].g, held_shape(shape, graph, k, j), &scope, sub,
                                     npu_onnx::held_graph_place(n.attribute[j], n, place)));
    }
  }
  std::vector<NodeProto> nodes;
  nodes.reserve(graph.node.size() + found.size() * 14);
  std::vector<NodeProto>* saved_nodes = nodes_;
  GraphProto* saved_graph = graph_;
  const bool saved_main = main_;
  nodes_ = &nodes;
  graph_ = &graph;
  main_ = id.empty();
  std::size_t next = 0;
  for (std::size_t k = 0; k < graph.node.size(); ++k) {
    const std::string node_id = (id.empty() ? "" : id + ".") + std::to_string(k);
    if (next < found.size() && found[next].node == k) {
      const std::string text = npu_onnx::node_text(graph.node[k]) + npu_onnx::place_clause(place);
      division(graph.node[k], found[next++].type, std::string(kPrefix) + node_id + "/", text, flags);
    } else if (!inner[k].empty()) {
      held(graph.node[k], node_id, std::move(inner[k]), flags);
    } else {
      nodes.push_back(std::move(graph.node[k]));
    }
  }
  graph.node = std::move(nodes);
  nodes_ = saved_nodes;
  graph_ = saved_graph;
  main_ = saved_main;
  return flags;
}

bool uses_names(const GraphProto& graph) {
  for (const NodeProto& n : graph.node) {
    if (guard_name(n.name)) return true;
    for (const std::string& name : n.output) {
      if (guard_name(name)) return true;
    }
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if (a.g && uses_names(*a.g)) return true;
      for (const GraphProto& sub : a.graphs) {
        if (uses_names(sub)) return true;
      }
    }
  }
  for (const ValueInfoProto& v : graph.input) {
    if (guard_name(v.name)) return true;
  }
  for (const TensorProto& t : graph.initializer) {
    if (guard_name(t.name)) return true;
  }
  return false;
}

}  // namespace

bool uses_guard_names(const GraphProto& graph) { return uses_names(graph); }

bool needed(const ModelProto& model, const ModelProto* shape) {
  const std::int64_t opset = npu_onnx::default_domain_opset(model);
  if (!model.graph || opset < 7) return false;
  const GraphProto* described = shape != nullptr && shape->graph ? &*shape->graph : nullptr;
  return any_guarded(*model.graph, described, nullptr, opset) && !uses_guard_names(*model.graph);
}

void guard(GraphProto& graph, std::vector<ValueInfoProto>& outputs, std::int64_t opset, const GraphProto* shape) {
  if (opset < 7 || uses_guard_names(graph)) return;
  for (Flag& flag : Guarding(opset).graph(graph, shape, nullptr, "", "")) outputs.push_back(flag_info(std::move(flag.value)));
}

std::optional<std::string> flagged_node(std::string_view name) {
  if (!guard_name(name)) return std::nullopt;
  const std::size_t slash = name.find('/', kPrefix.size());
  if (slash == std::string_view::npos || name.substr(slash + 1, kFlag.size()) != kFlag) return std::nullopt;
  return std::string(name.substr(slash + 1 + kFlag.size()));
}

std::optional<std::int64_t> first_zero(std::span<const std::uint8_t> flag) {
  std::int64_t v[2] = {0, 0};
  if (flag.size() != sizeof v) throw npu::Panic("a divisor guard's flag holds " + std::to_string(flag.size()) + " bytes");
  std::memcpy(v, flag.data(), sizeof v);
  if (v[0] < v[1]) return v[0];
  return std::nullopt;
}

namespace {

void strip_graph(GraphProto& graph) {
  // A held graph's guards first: what carried a flag through its node goes with them (the
  // node's own inputs and outputs of guard names, the body's inputs of them).
  for (NodeProto& n : graph.node) {
    for (npu_onnx::AttributeProto& a : n.attribute) {
      if (a.g) strip_graph(*a.g);
      for (GraphProto& sub : a.graphs) strip_graph(sub);
    }
    if (!guard_name(n.name)) {
      std::erase_if(n.input, [](const std::string& name) { return guard_name(name) && name.ends_with("/none"); });
      std::erase_if(n.output, [](const std::string& name) { return guard_name(name); });
    }
  }
  // The divisor a guard's safe value stands for, found back from it through the guard's nodes by
  // their operators: ONNX Runtime merges the like nodes of guards of one divisor (the one left
  // serves both) and takes a widening Cast after the divisor's own narrowing one for none, so
  // neither a node's name nor the widened copy's input says it. A narrow divisor's Sign reads it,
  // a wide one is the value the Where keeps.
  std::unordered_map<std::string, const NodeProto*> producer;
  for (const NodeProto& n : graph.node) {
    if (!guard_name(n.name)) continue;
    for (const std::string& out : n.output) {
      if (guard_name(out)) producer.emplace(out, &n);
    }
  }
  const auto divisor_of = [&](const std::string& safe) -> std::optional<std::string> {
    std::optional<std::string> kept_value;
    std::vector<std::string> pending = {safe};
    std::unordered_set<std::string> seen;
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      if (!seen.insert(name).second) continue;
      const auto made = producer.find(name);
      if (made == producer.end()) continue;
      const NodeProto& n = *made->second;
      const auto follow = [&](std::size_t i) {
        if (i < n.input.size() && guard_name(n.input[i])) pending.push_back(n.input[i]);
      };
      if (n.op_type == "Sign" && !n.input.empty() && !guard_name(n.input[0])) return n.input[0];
      if (n.op_type == "Add" && n.input.size() == 2 && !guard_name(n.input[0])) return n.input[0];
      if (n.op_type == "Where" && n.input.size() == 3) {
        if (!guard_name(n.input[2])) kept_value = n.input[2];
        follow(0);
        follow(2);
      } else if (n.op_type == "Cast" || n.op_type == "Equal") {
        follow(0);
      }
    }
    return kept_value;
  };
  const auto is_safe = [](const std::string& name) {
    const std::size_t slash = name.find('/', kPrefix.size());
    if (slash == std::string::npos) return false;
    const std::string_view rest = std::string_view(name).substr(slash + 1);
    return rest == "safe" || rest == "safe_t";
  };
  // A divisor of constants alone (Add of two, a static shape's) ONNX Runtime folds with its guard:
  // the division reads the safe value as an initializer, and the flag is one too. Where the flag
  // says no zero, the safe value is the divisor itself, and stays under a name of the model's.
  std::unordered_map<std::string, TensorProto*> initializers;
  std::unordered_set<std::string> names;
  for (TensorProto& t : graph.initializer) {
    initializers.emplace(t.name, &t);
    names.insert(t.name);
  }
  for (const NodeProto& n : graph.node) names.insert(n.output.begin(), n.output.end());
  for (const ValueInfoProto& v : graph.input) names.insert(v.name);
  const auto folded_divisor = [&](const std::string& safe, const NodeProto& division) -> std::optional<std::string> {
    const auto value = initializers.find(safe);
    if (value == initializers.end()) return std::nullopt;
    const std::string flag_start = safe.substr(0, safe.find('/', kPrefix.size()) + 1) + std::string(kFlag);
    const TensorProto* flag = nullptr;
    for (const auto& [name, t] : initializers) {
      if (name.starts_with(flag_start)) flag = t;
    }
    if (flag == nullptr || flag->data_type != kInt64) return std::nullopt;
    std::int64_t v[2] = {0, 0};
    if (flag->raw_data.size() == sizeof v) {
      std::memcpy(v, flag->raw_data.data(), sizeof v);
    } else if (flag->raw_data.empty() && flag->int64_data.size() == 2) {
      v[0] = flag->int64_data[0];
      v[1] = flag->int64_data[1];
    } else {
      return std::nullopt;
    }
    if (v[0] < v[1]) return std::nullopt;  // a zero: every run is refused, whole
    std::string name = (division.output.empty() ? division.name : division.output[0]) + "/divisor";
    while (names.count(name)) name += "'";
    names.insert(name);
    TensorProto* divisor = value->second;  // taken before its entry goes
    divisor->name = name;
    initializers.erase(value);
    initializers.emplace(name, divisor);
    return name;
  };
  // A Loop body's condition the guards joined to their flags: the body gives the model's own again
  // (while the guards' nodes the producers point at are still there).
  for (ValueInfoProto& out : graph.output) {
    std::string name = out.name;
    for (auto made = producer.find(name); made != producer.end() && made->second->op_type == "And" &&
                                          made->second->input.size() == 2;
         made = producer.find(name)) {
      name = made->second->input[0];
    }
    if (!guard_name(name)) out.name = std::move(name);
  }
  std::unordered_map<std::string, std::string> renamed;
  std::vector<NodeProto> kept;
  for (NodeProto& n : graph.node) {
    if (guard_name(n.name)) continue;
    for (std::string& in : n.input) {
      if (!guard_name(in) || !is_safe(in)) continue;
      if (std::optional<std::string> d = divisor_of(in)) {
        in = std::move(*d);
      } else if (const auto r = renamed.find(in); r != renamed.end()) {
        in = r->second;
      } else if (std::optional<std::string> folded = folded_divisor(in, n)) {
        renamed.emplace(in, *folded);
        in = std::move(*folded);
      }
    }
    kept.push_back(std::move(n));
  }
  graph.node = std::move(kept);
  const auto drop = [](auto& list) {
    std::erase_if(list, [](const auto& item) { return guard_name(item.name); });
  };
  drop(graph.initializer);
  drop(graph.value_info);
  drop(graph.output);
  drop(graph.input);
  for (const NodeProto& n : graph.node) {
    for (const std::vector<std::string>* names : {&n.input, &n.output}) {
      for (const std::string& name : *names) {
        if (guard_name(name)) {
          throw npu::Error("ONNX Runtime's saved graph holds a divisor guard in a form of its own ('" + name + "')");
        }
      }
    }
  }
}

}  // namespace

void strip(GraphProto& graph) { strip_graph(graph); }

}  // namespace npu_onnx::divisor_guard
