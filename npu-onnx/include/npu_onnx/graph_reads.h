// The names a graph's nodes read, nested graphs included (a body reads the enclosing values by name).
#pragma once

#include <string>
#include <unordered_set>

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

// Every name the nodes of the graph read, at any depth.
inline void add_read_names(const GraphProto& g, std::unordered_set<std::string>& out) {
  for_each_read_name(g, [&out](const std::string& name) { out.insert(name); });
}

// The names nested graphs of the node read.
inline void add_nested_reads(const NodeProto& n, std::unordered_set<std::string>& out) {
  for_each_nested_read(n, [&out](const std::string& name) { out.insert(name); });
}

}  // namespace npu_onnx::detail
