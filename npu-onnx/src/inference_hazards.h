// The nodes that would make libonnx's shape inference divide by zero or read a missing sub-graph,
// found alike in our records and in the library's own parse of the same bytes.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "npu_onnx/opset_imports.h"

namespace npu_onnx::detail {

// The op types whose shape inference divides by every value of their "strides" attribute.
inline constexpr std::string_view kStridedOps[] = {"Conv",    "ConvInteger", "QLinearConv",
                                                   "MaxPool", "AveragePool", "LpPool"};

// The graph-valued attributes each control-flow op requires, and Scan's count of scanned inputs.
// The library's inference reads them without checking they are there, so a model without one
// would crash it.
struct RequiredGraphs {
  std::string_view op_type;
  std::string_view names[2];
  std::string_view count = {};  // a required attribute that is not a graph
};
inline constexpr RequiredGraphs kRequiredGraphs[] = {
    {"Scan", {"body"}, "num_scan_inputs"}, {"Loop", {"body"}}, {"If", {"then_branch", "else_branch"}}};

// `A` reads one kind of model records: for a node domain(n), op_type(n), name(n), output_count(n)
// and attributes(n); for an attribute attr_name(a), graph(a) (null when none), graphs(a) and
// ints(a); for a graph nodes(g); for a model root(m) (null without a graph).

// The reason the library could not infer the node without dividing by zero or reading a missing
// sub-graph, or empty.
template <class A, class Node>
std::string inference_hazard(const Node& node) {
  const auto& domain = A::domain(node);
  if (!is_default_domain(domain)) return {};
  const auto& op_type = A::op_type(node);
  const auto& attrs = A::attributes(node);
  auto named = [&](std::string_view name) {
    return std::find_if(attrs.begin(), attrs.end(), [&](const auto& at) { return A::attr_name(at) == name; });
  };
  for (const RequiredGraphs& r : kRequiredGraphs) {
    if (op_type != r.op_type) continue;
    for (std::string_view name : r.names) {
      if (name.empty()) continue;
      auto a = named(name);
      if (a == attrs.end()) return "Required attribute '" + std::string(name) + "' is missing.";
      if (!A::graph(*a)) return "attribute '" + std::string(name) + "' holds no graph";
    }
    if (!r.count.empty() && named(r.count) == attrs.end()) {
      return "Required attribute '" + std::string(r.count) + "' is missing.";
    }
    return {};
  }
  if (op_type == "Split" && A::output_count(node) == 0) return "Split has no outputs to split its input into";
  if (std::find(std::begin(kStridedOps), std::end(kStridedOps), op_type) == std::end(kStridedOps)) return {};
  for (const auto& a : attrs) {
    const auto& ints = A::ints(a);
    if (A::attr_name(a) == "strides" && std::find(ints.begin(), ints.end(), 0) != ints.end()) {
      return "attribute 'strides' holds 0; every stride must be positive";
    }
  }
  return {};
}

// The library's failure text for the first hazardous node of the model's graphs, or empty.
// Sub-graphs are walked with an explicit stack, so nesting costs no call depth.
template <class A, class Model>
std::string first_inference_hazard(const Model& model) {
  using Graph = std::remove_cvref_t<decltype(*A::root(model))>;
  std::vector<const Graph*> pending;
  if (const Graph* root = A::root(model)) pending.push_back(root);
  while (!pending.empty()) {
    const Graph* g = pending.back();
    pending.pop_back();
    for (const auto& node : A::nodes(*g)) {
      std::string reason = inference_hazard<A>(node);
      if (!reason.empty()) {
        // The library's way of naming a node.
        std::string label = "(op_type:" + std::string(A::op_type(node));
        if (!A::name(node).empty()) label += ", node name: " + std::string(A::name(node));
        return "[ShapeInferenceError] " + label + "): " + reason;
      }
      for (const auto& a : A::attributes(node)) {
        if (const Graph* sub = A::graph(a)) pending.push_back(sub);
        for (const auto& sub : A::graphs(a)) pending.push_back(&sub);
      }
    }
  }
  return {};
}

// Whether a node of the model's main graph holds a graph in an attribute.
template <class A, class Model>
bool has_subgraphs(const Model& model) {
  const auto* g = A::root(model);
  if (!g) return false;
  for (const auto& node : A::nodes(*g)) {
    for (const auto& a : A::attributes(node)) {
      if (A::graph(a) || !A::graphs(a).empty()) return true;
    }
  }
  return false;
}

}  // namespace npu_onnx::detail
