// The equivalent forms ONNX Runtime 1.13 runs of valid nodes it refuses.
#include "npu_onnx/runtime_forms.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "constant_nodes.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"

namespace npu_onnx {

namespace {

using constant_nodes::attribute;
using Names = std::unordered_set<std::string>;

// A ReduceSum whose output is its input: noop_with_empty_axes set and no axes given (an axes
// attribute belongs to the opsets before the flag, and leaves the node as it is).
bool noop_reduce_sum(const NodeProto& node) {
  if (node.op_type != "ReduceSum" || !is_default_domain(node.domain) || node.input.empty() || node.output.empty()) return false;
  const AttributeProto* noop = attribute(node, "noop_with_empty_axes");
  if (!noop || noop->i == 0 || attribute(node, "axes")) return false;
  return node.input.size() < 2 || node.input[1].empty();
}

std::optional<std::string> einsum_equation_to_write(const NodeProto& node) {
  if (node.op_type != "Einsum" || !is_default_domain(node.domain)) return std::nullopt;
  const AttributeProto* a = attribute(node, "equation");
  return a ? explicit_einsum_equation(std::string(a->s.begin(), a->s.end())) : std::nullopt;
}

// An RNN, GRU or LSTM of layout 1 (batch first).
bool batchwise_recurrence(const NodeProto& node) {
  if (!is_default_domain(node.domain) || (node.op_type != "RNN" && node.op_type != "GRU" && node.op_type != "LSTM")) return false;
  const AttributeProto* layout = attribute(node, "layout");
  return layout && layout->i == 1 && !node.input.empty();
}

// A Loop given a trip count and no condition, whose body computes its condition output: ONNX
// ignores that output (a for loop), ONNX Runtime 1.13 ends the loop where it is false. A body that
// gives out the condition it takes passes on the true that ONNX Runtime feeds it.
bool counted_loop_with_computed_condition(const NodeProto& node) {
  if (node.op_type != "Loop" || !is_default_domain(node.domain) || node.input.empty() || node.input[0].empty()) return false;
  if (node.input.size() > 1 && !node.input[1].empty()) return false;
  const AttributeProto* body = attribute(node, "body");
  if (!body || !body->g || body->g->output.empty()) return false;
  const GraphProto& g = *body->g;
  const std::string& given = g.output[0].name;
  if (g.input.size() > 1 && given == g.input[1].name) return false;
  // The form written: a Constant true.
  return std::none_of(g.node.begin(), g.node.end(), [&](const NodeProto& n) {
    if (n.op_type != "Constant" || n.output.size() != 1 || n.output[0] != given) return false;
    const AttributeProto* value = attribute(n, "value");
    return value && value->t && value->t->data_type == 9 && value->t->dims.empty() &&
           value->t->int32_data == std::vector<std::int32_t>{1};
  });
}

// Whether ONNX Runtime 1.13 gives out the body input at `index` of a graph of a `holder` node
// wrongly where the body gives it out as it is, without a word: a Scan body's inputs as stale
// bytes, a Loop body's trip counter as the last trip's (a Loop's carried values and condition it
// passes on right).
bool input_given_out_wrongly(std::string_view holder, std::size_t index) {
  return holder == "Scan" || (holder == "Loop" && index == 0);
}

// The positions of the outputs of a nested graph (one of a node of op type `holder`) that are
// values of an enclosing graph (neither its nodes compute them nor does it take them as inputs or
// initializers), inputs of its own that ONNX Runtime gives out wrongly as they are, or a value
// given out at an earlier place too.
std::vector<std::size_t> outer_outputs(const GraphProto& g, std::string_view holder) {
  Names own;
  for (const NodeProto& n : g.node) own.insert(n.output.begin(), n.output.end());
  for (std::size_t k = 0; k < g.input.size(); ++k) {
    if (!input_given_out_wrongly(holder, k)) own.insert(g.input[k].name);
  }
  for (const TensorProto& t : g.initializer) own.insert(t.name);
  for (const SparseTensorProto& t : g.sparse_initializer) {
    if (t.values) own.insert(t.values->name);
  }
  // A value given out at several places: ONNX Runtime 1.13 gives an If's first of them as stale
  // bytes and a Scan's wrongly; each place after the first takes its own Identity.
  Names given;
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < g.output.size(); ++k) {
    const std::string& name = g.output[k].name;
    if (name.empty()) continue;
    if (!own.count(name) || !given.insert(name).second) out.push_back(k);
  }
  return out;
}

bool nested_forms_to_write(const GraphProto& sub, std::string_view holder) {
  return !outer_outputs(sub, holder).empty() || runtime_forms_to_write(sub);
}

bool holds_form_to_write(const NodeProto& node) {
  if (noop_reduce_sum(node) || einsum_equation_to_write(node) || batchwise_recurrence(node) ||
      counted_loop_with_computed_condition(node)) {
    return true;
  }
  for (const AttributeProto& a : node.attribute) {
    if (a.g && nested_forms_to_write(*a.g, node.op_type)) return true;
    for (const GraphProto& sub : a.graphs) {
      if (nested_forms_to_write(sub, node.op_type)) return true;
    }
  }
  return false;
}

void add_names(const GraphProto& graph, Names& names);

// Node names too: a bridging Identity takes its value's name as its own.
void add_names(const NodeProto& node, Names& names) {
  names.insert(node.input.begin(), node.input.end());
  names.insert(node.output.begin(), node.output.end());
  names.insert(node.name);
  for (const AttributeProto& a : node.attribute) {
    if (a.g) add_names(*a.g, names);
    for (const GraphProto& sub : a.graphs) add_names(sub, names);
  }
}

void add_names(const GraphProto& graph, Names& names) {
  for (const auto* list : {&graph.input, &graph.output, &graph.value_info}) {
    for (const ValueInfoProto& v : *list) names.insert(v.name);
  }
  for (const TensorProto& t : graph.initializer) names.insert(t.name);
  for (const NodeProto& node : graph.node) add_names(node, names);
}

// A name made from `base` that no value of the model has, taken from then on.
std::string fresh_name(const std::string& base, Names& taken) {
  std::string name = base + "_time_major";
  for (int k = 1; taken.count(name); ++k) name = base + "_time_major_" + std::to_string(k);
  taken.insert(name);
  return name;
}

NodeProto transpose(std::string from, std::string to, std::vector<std::int64_t> perm) {
  NodeProto t;
  t.op_type = "Transpose";
  t.input = {std::move(from)};
  t.output = {std::move(to)};
  AttributeProto a;
  a.name = "perm";
  a.type = AttributeType::Ints;
  a.ints = std::move(perm);
  t.attribute.push_back(std::move(a));
  return t;
}

// The batch-first recurrence in the time-major layout ONNX Runtime 1.13 runs ("Batchwise recurrent
// operations (layout == 1) are not supported."): its sequence input X and initial states (inputs
// 5 and 6) transposed from [batch, ...] to [seq or directions, batch, ...], the node of layout 0,
// then its outputs transposed back (Y from [seq, directions, batch, hidden], the last states from
// [directions, batch, hidden]).
void write_time_major(NodeProto node, Names& taken, std::vector<NodeProto>& out) {
  for (std::size_t k : {std::size_t{0}, std::size_t{5}, std::size_t{6}}) {
    if (k >= node.input.size() || node.input[k].empty() || (k == 6 && node.op_type != "LSTM")) continue;
    std::string time_major = fresh_name(node.input[k], taken);
    out.push_back(transpose(node.input[k], time_major, {1, 0, 2}));
    node.input[k] = std::move(time_major);
  }
  for (AttributeProto& a : node.attribute) {
    if (a.name == "layout") a.i = 0;
  }
  std::vector<NodeProto> after;
  for (std::size_t k = 0; k < node.output.size() && k < 3; ++k) {
    if (node.output[k].empty()) continue;
    std::string time_major = fresh_name(node.output[k], taken);
    after.push_back(transpose(time_major, node.output[k], k == 0 ? std::vector<std::int64_t>{2, 0, 1, 3}
                                                                 : std::vector<std::int64_t>{1, 0, 2}));
    node.output[k] = std::move(time_major);
  }
  out.push_back(std::move(node));
  for (NodeProto& t : after) out.push_back(std::move(t));
}

bool write_forms(GraphProto& graph, Names& taken);

// The nested graph's outputs that are values of an enclosing graph ("Subgraph output (a) is an outer
// scope value being returned directly"), inputs of its own that ONNX Runtime gives out wrongly, and
// the second and later places of a value given out at several, given out through an Identity of
// each, under a new name; whether there was any.
bool bridge_outer_outputs(GraphProto& sub, std::string_view holder, Names& taken) {
  const std::vector<std::size_t> outer = outer_outputs(sub, holder);
  for (std::size_t at : outer) {
    ValueInfoProto& out = sub.output[at];
    std::string fresh = out.name + "_given";
    for (std::size_t n = 2; taken.count(fresh); ++n) fresh = out.name + "_given" + std::to_string(n);
    taken.insert(fresh);
    NodeProto identity;
    identity.op_type = "Identity";
    identity.name = fresh;
    identity.input = {out.name};
    identity.output = {fresh};
    sub.node.push_back(std::move(identity));
    out.name = std::move(fresh);
  }
  return !outer.empty();
}

// The counted loop's body giving out a constant true as its condition (the value it computed stays
// for the body's other readers), under a name no value of the model has.
void ignore_computed_condition(GraphProto& body, Names& taken) {
  std::string fresh = body.output[0].name + "_ignored";
  for (std::size_t n = 2; taken.count(fresh); ++n) fresh = body.output[0].name + "_ignored" + std::to_string(n);
  taken.insert(fresh);
  TensorProto yes;
  yes.data_type = 9;  // BOOL
  yes.int32_data = {1};
  AttributeProto value;
  value.name = "value";
  value.type = AttributeType::Tensor;
  value.t = std::move(yes);
  NodeProto constant;
  constant.op_type = "Constant";
  constant.name = fresh;
  constant.output = {fresh};
  constant.attribute.push_back(std::move(value));
  body.node.push_back(std::move(constant));
  body.output[0].name = std::move(fresh);
}

// Appends the node's runtime form (one node, or several) to `out`; whether it differs from the node.
bool write_form(NodeProto node, Names& taken, std::vector<NodeProto>& out) {
  if (noop_reduce_sum(node)) {
    NodeProto identity;
    identity.name = node.name;
    identity.op_type = "Identity";
    identity.input = {node.input[0]};
    identity.output = {node.output[0]};
    out.push_back(std::move(identity));
    return true;
  }
  if (batchwise_recurrence(node)) {
    write_time_major(std::move(node), taken, out);
    return true;
  }
  bool changed = false;
  if (counted_loop_with_computed_condition(node)) {
    for (AttributeProto& a : node.attribute) {
      if (a.name == "body" && a.g) ignore_computed_condition(*a.g, taken);
    }
    changed = true;
  }
  if (std::optional<std::string> e = einsum_equation_to_write(node)) {
    for (AttributeProto& a : node.attribute) {
      if (a.name == "equation") a.s.assign(e->begin(), e->end());
    }
    changed = true;
  }
  const auto nested = [&](GraphProto& sub) {
    changed = write_forms(sub, taken) || changed;
    changed = bridge_outer_outputs(sub, node.op_type, taken) || changed;
  };
  for (AttributeProto& a : node.attribute) {
    if (a.g) nested(*a.g);
    for (GraphProto& sub : a.graphs) nested(sub);
  }
  out.push_back(std::move(node));
  return changed;
}

// One walk over the graph and its nested graphs (no look ahead at each level, which would be
// quadratic in the nesting depth).
bool write_forms(GraphProto& graph, Names& taken) {
  std::vector<NodeProto> nodes;
  nodes.reserve(graph.node.size());
  bool changed = false;
  for (NodeProto& node : graph.node) changed = write_form(std::move(node), taken, nodes) || changed;
  graph.node = std::move(nodes);
  return changed;
}

}  // namespace

bool runtime_forms_to_write(const GraphProto& graph) {
  return std::any_of(graph.node.begin(), graph.node.end(), holds_form_to_write);
}

bool write_runtime_forms(GraphProto& graph) {
  return write_runtime_forms_into(graph, [&graph]() -> GraphProto& { return graph; });
}

bool write_runtime_forms_into(const GraphProto& graph, const std::function<GraphProto&()>& copy) {
  if (!runtime_forms_to_write(graph)) return false;
  GraphProto& out = copy();
  Names taken;
  add_names(out, taken);
  return write_forms(out, taken);
}

std::optional<std::vector<NodeProto>> in_runtime_form(const NodeProto& node) {
  if (!holds_form_to_write(node)) return std::nullopt;
  Names taken;
  add_names(node, taken);
  std::vector<NodeProto> out;
  write_form(node, taken, out);
  return out;
}

}  // namespace npu_onnx
