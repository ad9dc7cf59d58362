// The names a graph's nodes read, nested graphs included (a body reads the enclosing values by name).
#pragma once

#include <string>
#include <unordered_set>

#include "npu_onnx/onnx.h"

namespace npu_onnx::detail {

// Every name the nodes of the graph read, at any depth (a nested graph reads the enclosing
// graphs' values by name).
inline void add_read_names(const GraphProto& g, std::unordered_set<std::string>& out) {
  for (const NodeProto& n : g.node) {
    for (const std::string& i : n.input) out.insert(i);
    for (const AttributeProto& a : n.attribute) {
      if (a.g) add_read_names(*a.g, out);
      for (const GraphProto& sub : a.graphs) add_read_names(sub, out);
    }
  }
}

// The names nested graphs of the node read.
inline void add_nested_reads(const NodeProto& n, std::unordered_set<std::string>& out) {
  for (const AttributeProto& a : n.attribute) {
    if (a.g) add_read_names(*a.g, out);
    for (const GraphProto& sub : a.graphs) add_read_names(sub, out);
  }
}

}  // namespace npu_onnx::detail
