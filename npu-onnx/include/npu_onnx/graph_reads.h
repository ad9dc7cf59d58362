// The names a graph's nodes read, nested graphs included (a body reads the enclosing values by name).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx::detail {

template <class F>
void for_each_defined_value(const GraphProto& g, F&& f);

// The one walk of what held graphs read. With `scopes`, a name a held graph defines itself (an
// input, an initializer, a node's output) is its own there and in the graphs it holds in turn, and
// no read of the enclosing value: only the reads of the graphs around the node reach `f`, empty
// names left out. Without, every name reaches `f`, whatever defines it.
template <class F>
void walk_nested_reads(const NodeProto& n, std::vector<std::unordered_set<std::string_view>>* scopes, F& f) {
  const auto enter = [&](const GraphProto& sub) {
    if (scopes) {
      std::unordered_set<std::string_view>& own = scopes->emplace_back();
      for_each_defined_value(sub, [&own](const std::string& v) { own.insert(v); });
    }
    const auto read = [&](const std::string& name) {
      if (scopes && (name.empty() || std::any_of(scopes->begin(), scopes->end(),
                                                  [&](const auto& scope) { return scope.contains(name); }))) {
        return;
      }
      f(name);
    };
    // A graph's outputs are reads too: it may give an enclosing value out as it is.
    for (const ValueInfoProto& v : sub.output) read(v.name);
    for (const NodeProto& inner : sub.node) {
      for (const std::string& i : inner.input) read(i);
      walk_nested_reads(inner, scopes, f);
    }
    if (scopes) scopes->pop_back();
  };
  for (const AttributeProto& a : n.attribute) {
    if (a.g) enter(*a.g);
    for (const GraphProto& sub : a.graphs) enter(sub);
  }
}

// Calls `f` with every name the nodes of the graph read, at any depth, in the order they appear
// (repeats included). A nested graph reads the enclosing graphs' values by name, and may give one
// out as it is: its outputs are read too. The graph's own outputs are the caller's.
template <class F>
void for_each_read_name(const GraphProto& g, F&& f) {
  for (const NodeProto& n : g.node) {
    for (const std::string& i : n.input) f(i);
    walk_nested_reads(n, nullptr, f);
  }
}

// Calls `f` with every name the graphs the node holds read, their outputs first, a name one of
// them defines itself included.
template <class F>
void for_each_nested_read(const NodeProto& n, F&& f) {
  walk_nested_reads(n, nullptr, f);
}

// Calls `f` with each name the graphs the node holds read from the graphs around the node, at any
// depth, in the order they appear: a body's own initializer 'r' is no read of the outer 'r'.
template <class F>
void for_each_outer_read(const NodeProto& n, F&& f) {
  std::vector<std::unordered_set<std::string_view>> scopes;
  walk_nested_reads(n, &scopes, f);
}

// Calls `f` with every graph the node holds, at any depth (a Loop body inside an If's branch too),
// each once, depth first in the order they appear.
template <class F>
void for_each_nested_graph(const NodeProto& n, F&& f) {
  std::vector<const GraphProto*> pending;
  const auto enter = [&pending](const NodeProto& holder) {
    for (auto a = holder.attribute.rbegin(); a != holder.attribute.rend(); ++a) {
      for (auto sub = a->graphs.rbegin(); sub != a->graphs.rend(); ++sub) pending.push_back(&*sub);
      if (a->g) pending.push_back(&*a->g);
    }
  };
  enter(n);
  while (!pending.empty()) {
    const GraphProto* sub = pending.back();
    pending.pop_back();
    f(*sub);
    for (auto inner = sub->node.rbegin(); inner != sub->node.rend(); ++inner) enter(*inner);
  }
}

// Calls `f` with every value a graph defines itself: its inputs, its initializers and its nodes'
// outputs (not those of graphs its nodes hold). Names left empty (an optional output left out) are
// no values.
template <class F>
void for_each_defined_value(const GraphProto& g, F&& f) {
  for (const ValueInfoProto& v : g.input) {
    if (!v.name.empty()) f(v.name);
  }
  for (const TensorProto& t : g.initializer) {
    if (!t.name.empty()) f(t.name);
  }
  for (const NodeProto& node : g.node) {
    for (const std::string& o : node.output) {
      if (!o.empty()) f(o);
    }
  }
}

// Calls `f` with every value the graphs the node holds define, at any depth: a body's inputs (trip
// number, condition, carried values), its own initializers and its nodes' outputs.
template <class F>
void for_each_nested_value(const NodeProto& n, F&& f) {
  for_each_nested_graph(n, [&f](const GraphProto& sub) { for_each_defined_value(sub, f); });
}

// Every name the nodes of the graph read, at any depth.
inline void add_read_names(const GraphProto& g, std::unordered_set<std::string>& out) {
  for_each_read_name(g, [&out](const std::string& name) { out.insert(name); });
}

// Every name the nodes of the graph read from it: their inputs, and what their nested graphs read
// of the scopes around them (a body's own value of a name is no read of the outer one).
inline void add_outer_read_names(const GraphProto& g, std::unordered_set<std::string>& out) {
  for (const NodeProto& node : g.node) {
    out.insert(node.input.begin(), node.input.end());
    for_each_outer_read(node, [&out](const std::string& name) { out.insert(name); });
  }
}

// The names nested graphs of the node read.
inline void add_nested_reads(const NodeProto& n, std::unordered_set<std::string>& out) {
  for_each_nested_read(n, [&out](const std::string& name) { out.insert(name); });
}

// What a value's description declares of a tensor: its element type (0 for a value that is no
// tensor) and, where it gives a shape, its dims (-1 for an open one).
struct DeclaredTensor {
  std::int32_t elem_type = 0;
  std::optional<std::vector<std::int64_t>> dims;
};

inline DeclaredTensor declared_tensor(const ValueInfoProto& v) {
  DeclaredTensor out;
  const Tensor* t = v.type && v.type->value ? std::get_if<Tensor>(&*v.type->value) : nullptr;
  if (t == nullptr) return out;
  out.elem_type = t->elem_type;
  if (!t->shape) return out;
  out.dims.emplace();
  for (const Dimension& d : t->shape->dim) {
    const std::int64_t* n = d.value ? std::get_if<std::int64_t>(&*d.value) : nullptr;
    out.dims->push_back(n != nullptr && *n >= 0 ? *n : -1);
  }
  return out;
}

}  // namespace npu_onnx::detail
