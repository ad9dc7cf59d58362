// An If whose condition is a constant runs one branch for every input: that branch's nodes take the
// If's place, so that the importer sees (and can take to the NPU) what it computes.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "constant_nodes.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/graph_reads.h"

namespace npu_onnx {
namespace {

using constant_nodes::Names;

// The value of a one-element Bool tensor as a condition; none for any other (more elements,
// external data, another type: left to ONNX Runtime, which reads or refuses it as it does).
std::optional<bool> condition_value(const TensorProto& t) {
  if (t.data_location == DataLocation::External || t.segment) return std::nullopt;
  std::int64_t count = 1;
  for (std::int64_t d : t.dims) count *= d;
  if (count != 1 || t.data_type != static_cast<std::int32_t>(DataType::Bool)) return std::nullopt;
  if (!t.raw_data.empty()) return t.raw_data.size() == 1 ? std::optional<bool>(t.raw_data[0] != 0) : std::nullopt;
  if (t.int32_data.size() == 1) return t.int32_data[0] != 0;
  return std::nullopt;
}

// The constant tensors of one graph that the graphs it holds may read: its initializers (in the main
// graph only those no graph input may replace) and its Constant nodes' values.
struct Scope {
  const GraphProto* graph = nullptr;
  Names defined;  // every value the graph defines: a nearer definition hides an outer constant
  std::unordered_map<std::string, std::optional<bool>> conditions;
};

Scope scope_of(const GraphProto& g, const Names* replaceable) {
  Scope s;
  s.graph = &g;
  detail::for_each_defined_value(g, [&](const std::string& v) { s.defined.insert(v); });
  for (const TensorProto& t : g.initializer) {
    if (replaceable == nullptr || !replaceable->contains(t.name)) s.conditions.emplace(t.name, condition_value(t));
  }
  for (const NodeProto& n : g.node) {
    if (auto v = constant_nodes::constant_value(n)) s.conditions.emplace(n.output[0], condition_value(*v));
  }
  return s;
}

// The constant value of `name` as read in the innermost of `scopes`; none when a graph defines it
// otherwise or it is no one-element Bool.
std::optional<bool> lookup(const std::vector<Scope>& scopes, const std::string& name) {
  for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
    if (const auto c = s->conditions.find(name); c != s->conditions.end()) return c->second;
    if (s->defined.contains(name)) return std::nullopt;
  }
  return std::nullopt;
}

// Renames the reads of `names` in a graph and the graphs it holds, except where a held graph defines
// a name itself (its own value, not the renamed one).
void rename_reads(GraphProto& g, const std::unordered_map<std::string, std::string>& names);

void rename_in_node(NodeProto& n, const std::unordered_map<std::string, std::string>& names) {
  for (std::string& i : n.input) {
    if (auto r = names.find(i); r != names.end()) i = r->second;
  }
  for (AttributeProto& a : n.attribute) {
    const auto enter = [&](GraphProto& sub) {
      std::unordered_map<std::string, std::string> seen = names;
      detail::for_each_defined_value(sub, [&](const std::string& v) { seen.erase(v); });
      rename_reads(sub, seen);
    };
    if (a.g) enter(*a.g);
    for (GraphProto& sub : a.graphs) enter(sub);
  }
}

void rename_reads(GraphProto& g, const std::unordered_map<std::string, std::string>& names) {
  if (names.empty()) return;
  for (NodeProto& n : g.node) rename_in_node(n, names);
  for (ValueInfoProto& v : g.output) {
    if (auto r = names.find(v.name); r != names.end()) v.name = r->second;
  }
}

// Every value and node name of the model, at any depth: a new name taken by none of them neither
// meets an outer value nor hides one from a held graph.
void collect_names(const GraphProto& g, Names& values, Names& nodes) {
  detail::for_each_defined_value(g, [&](const std::string& v) { values.insert(v); });
  for (const ValueInfoProto& v : g.output) values.insert(v.name);
  for (const ValueInfoProto& v : g.value_info) values.insert(v.name);
  for (const NodeProto& n : g.node) {
    if (!n.name.empty()) nodes.insert(n.name);
    for (const std::string& i : n.input) values.insert(i);
    for (const AttributeProto& a : n.attribute) {
      if (a.g) collect_names(*a.g, values, nodes);
      for (const GraphProto& sub : a.graphs) collect_names(sub, values, nodes);
    }
  }
}

// `base` where the model has no such name, else `<base>_<k>` that neither the model nor the branch
// (`held`: its names at any depth, so that no graph it holds reads or defines the new name) has.
std::string unique_name(const std::string& base, Names& taken, const Names& held) {
  if (taken.insert(base).second) return base;
  for (std::size_t k = 1;; ++k) {
    std::string name = base + "_" + std::to_string(k);
    if (!held.contains(name) && taken.insert(name).second) return name;
  }
}

class BranchTaker {
 public:
  explicit BranchTaker(ModelProto& model) : model_(model) {}

  std::size_t run() {
    GraphProto& g = *model_.graph;
    Names replaceable;
    for (const ValueInfoProto& v : g.input) replaceable.insert(v.name);
    // Before IR version 4 every initializer may be replaced by the graph input it also is.
    if (model_.ir_version < 4) {
      for (const TensorProto& t : g.initializer) replaceable.insert(t.name);
    }
    std::vector<Scope> scopes;
    take_in(g, replaceable, scopes);
    return taken_;
  }

 private:
  // Takes the constant branches of `g`, then those of the graphs its nodes hold.
  void take_in(GraphProto& g, const Names& replaceable, std::vector<Scope>& scopes) {
    scopes.push_back(scope_of(g, &replaceable));
    for (std::size_t i = 0; i < g.node.size(); ++i) {
      const NodeProto& n = g.node[i];
      if (n.op_type != "If" || !(n.domain.empty() || n.domain == "ai.onnx") || n.input.empty()) continue;
      const std::optional<bool> cond = lookup(scopes, n.input[0]);
      if (!cond || !take(g, i, *cond, scopes)) continue;
      ++taken_;
      // The branch's nodes are looked at in turn (an If of them may read a constant of the branch).
      scopes.back() = scope_of(g, &replaceable);
      --i;
    }
    const Names none;
    for (NodeProto& n : g.node) {
      for (AttributeProto& a : n.attribute) {
        if (a.g) take_in(*a.g, none, scopes);
        for (GraphProto& sub : a.graphs) take_in(sub, none, scopes);
      }
    }
    scopes.pop_back();
  }

  // Replaces the If at g.node[i] by its branch; false (the If left as it is) when the branch cannot
  // stand in its place as it is.
  bool take(GraphProto& g, std::size_t i, bool cond, const std::vector<Scope>& scopes) {
    NodeProto& n = g.node[i];
    const std::string_view which = cond ? "then_branch" : "else_branch";
    auto attr = std::find_if(n.attribute.begin(), n.attribute.end(),
                             [&](const AttributeProto& a) { return a.name == which; });
    if (attr == n.attribute.end() || !attr->g) return false;
    const GraphProto& given = *attr->g;
    // Inputs of a branch, sparse initializers and fewer outputs than the If's are left to ONNX
    // Runtime, which refuses or reads them as it does; so are initializers of a model before IR
    // version 4, which would have to become graph inputs.
    if (!given.input.empty() || !given.sparse_initializer.empty() || given.output.size() < n.output.size() ||
        (model_.ir_version < 4 && !given.initializer.empty())) {
      return false;
    }
    // ONNX Runtime reads the enclosing value where a branch's initializer has its name: which one the
    // branch means is not clear, so such an If stays.
    for (const TensorProto& t : given.initializer) {
      if (std::any_of(scopes.begin(), scopes.end(), [&](const Scope& s) { return s.defined.contains(t.name); })) return false;
    }
    GraphProto branch = std::move(*attr->g);
    n.attribute.clear();  // the If goes: neither branch takes a name from the other
    Names values, node_names;
    collect_names(*model_.graph, values, node_names);
    Names held_values, held_nodes;
    collect_names(branch, held_values, held_nodes);

    // The branch's own values keep their names where the model has none of them, else get new
    // ones; an output of the If that one node of the branch writes, given out once, is written
    // under the If's name for it.
    Names node_outputs;
    for (const NodeProto& inner : branch.node) node_outputs.insert(inner.output.begin(), inner.output.end());
    std::unordered_map<std::string, std::size_t> uses;
    for (std::size_t k = 0; k < n.output.size(); ++k) ++uses[branch.output[k].name];
    std::unordered_map<std::string, std::string> renamed;
    Names written;
    for (std::size_t k = 0; k < n.output.size(); ++k) {
      const std::string& y = branch.output[k].name;
      if (!n.output[k].empty() && node_outputs.contains(y) && uses[y] == 1) {
        renamed.emplace(y, n.output[k]);
        written.insert(y);
      }
    }
    detail::for_each_defined_value(branch, [&](const std::string& v) {
      if (!renamed.contains(v)) renamed.emplace(v, unique_name(v, values, held_values));
    });
    for (auto r = renamed.begin(); r != renamed.end();) {
      r = r->first == r->second ? renamed.erase(r) : std::next(r);
    }
    for (NodeProto& inner : branch.node) {
      for (std::string& o : inner.output) {
        if (auto r = renamed.find(o); r != renamed.end()) o = r->second;
      }
      rename_in_node(inner, renamed);
    }
    for (TensorProto& t : branch.initializer) {
      if (auto r = renamed.find(t.name); r != renamed.end()) t.name = r->second;
    }
    // An output of the If no node writes as such (an outer value or an initializer given out, one
    // value given twice): an Identity of it.
    std::vector<NodeProto> nodes = std::move(branch.node);
    for (std::size_t k = 0; k < n.output.size(); ++k) {
      const std::string& y = branch.output[k].name;
      if (n.output[k].empty() || written.contains(y)) continue;
      NodeProto id;
      id.op_type = "Identity";
      id.name = n.name.empty() ? std::string() : n.name + "/" + n.output[k];
      const auto r = renamed.find(y);
      id.input = {r != renamed.end() ? r->second : y};
      id.output = {n.output[k]};
      nodes.push_back(std::move(id));
    }
    for (NodeProto& inner : nodes) {
      if (!inner.name.empty()) inner.name = unique_name(inner.name, node_names, held_nodes);
    }
    // The types of the If's outputs: the branch's where it gives one, else the If's own description;
    // a graph output keeps the graph's.
    const auto described = [](const std::vector<ValueInfoProto>& list, const std::string& name) {
      return std::find_if(list.begin(), list.end(), [&](const ValueInfoProto& v) { return v.name == name; });
    };
    for (std::size_t k = 0; k < n.output.size(); ++k) {
      const ValueInfoProto& y = branch.output[k];
      if (n.output[k].empty() || !y.type || !y.type->value || described(g.output, n.output[k]) != g.output.end()) continue;
      auto v = g.value_info.begin() + (described(g.value_info, n.output[k]) - g.value_info.cbegin());
      if (v == g.value_info.end()) {
        g.value_info.push_back(ValueInfoProto{n.output[k], y.type, {}});
      } else {
        v->type = y.type;
      }
    }
    Names own;
    detail::for_each_defined_value(branch, [&](const std::string& v) { own.insert(v); });
    for (ValueInfoProto& v : branch.value_info) {
      if (!own.contains(v.name)) continue;  // an outer value: its graph describes it
      if (auto r = renamed.find(v.name); r != renamed.end()) v.name = r->second;
      if (described(g.value_info, v.name) != g.value_info.end() || described(g.output, v.name) != g.output.end()) continue;
      g.value_info.push_back(std::move(v));
    }
    for (TensorProto& t : branch.initializer) g.initializer.push_back(std::move(t));
    g.node.erase(g.node.begin() + static_cast<std::ptrdiff_t>(i));
    g.node.insert(g.node.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(nodes.begin()),
                  std::make_move_iterator(nodes.end()));
    return true;
  }

  ModelProto& model_;
  std::size_t taken_ = 0;
};

}  // namespace

std::size_t take_constant_branches(ModelProto& model) {
  if (!model.graph) return 0;
  return BranchTaker(model).run();
}

}  // namespace npu_onnx
