// The names a graph's nodes read, nested graphs included (a body reads the enclosing values by name).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx::detail {

template <class F>
void for_each_nested_read(const NodeProto& n, F&& f);

// Calls `f` with every name the nodes of the graph read, at any depth, in the order they appear
// (repeats included). A nested graph reads the enclosing graphs' values by name, and may give one
// out as it is: its outputs are read too. The graph's own outputs are the caller's.
template <class F>
void for_each_read_name(const GraphProto& g, F&& f) {
  for (const NodeProto& n : g.node) {
    for (const std::string& i : n.input) f(i);
    for_each_nested_read(n, f);
  }
}

// Calls `f` with every name the graphs the node holds read, their outputs first.
template <class F>
void for_each_nested_read(const NodeProto& n, F&& f) {
  const auto enter = [&f](const GraphProto& sub) {
    for (const ValueInfoProto& v : sub.output) f(v.name);
    for_each_read_name(sub, f);
  };
  for (const AttributeProto& a : n.attribute) {
    if (a.g) enter(*a.g);
    for (const GraphProto& sub : a.graphs) enter(sub);
  }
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

// The names nested graphs of the node read.
inline void add_nested_reads(const NodeProto& n, std::unordered_set<std::string>& out) {
  for_each_nested_read(n, [&out](const std::string& name) { out.insert(name); });
}

}  // namespace npu_onnx::detail
