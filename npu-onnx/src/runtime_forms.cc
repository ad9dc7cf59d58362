// The equivalent forms ONNX Runtime 1.13 runs of valid nodes it refuses.
#include "npu_onnx/runtime_forms.h"

#include <algorithm>
#include <string>

#include "constant_nodes.h"
#include "npu_onnx/shape_inference.h"

namespace npu_onnx {

namespace {

using constant_nodes::attribute;

bool default_domain(const NodeProto& node) { return node.domain.empty() || node.domain == "ai.onnx"; }

// A ReduceSum whose output is its input: noop_with_empty_axes set and no axes given (an axes
// attribute belongs to the opsets before the flag, and leaves the node as it is).
bool noop_reduce_sum(const NodeProto& node) {
  if (node.op_type != "ReduceSum" || !default_domain(node) || node.input.empty() || node.output.empty()) return false;
  const AttributeProto* noop = attribute(node, "noop_with_empty_axes");
  if (!noop || noop->i == 0 || attribute(node, "axes")) return false;
  return node.input.size() < 2 || node.input[1].empty();
}

std::optional<std::string> einsum_equation_to_write(const NodeProto& node) {
  if (node.op_type != "Einsum" || !default_domain(node)) return std::nullopt;
  const AttributeProto* a = attribute(node, "equation");
  return a ? explicit_einsum_equation(std::string(a->s.begin(), a->s.end())) : std::nullopt;
}

bool holds_form_to_write(const NodeProto& node) {
  if (noop_reduce_sum(node) || einsum_equation_to_write(node)) return true;
  for (const AttributeProto& a : node.attribute) {
    if (a.g && runtime_forms_to_write(*a.g)) return true;
    for (const GraphProto& sub : a.graphs) {
      if (runtime_forms_to_write(sub)) return true;
    }
  }
  return false;
}

bool write_form(NodeProto& node) {
  if (noop_reduce_sum(node)) {
    NodeProto identity;
    identity.name = node.name;
    identity.op_type = "Identity";
    identity.input = {node.input[0]};
    identity.output = {node.output[0]};
    node = std::move(identity);
    return true;
  }
  bool changed = false;
  if (std::optional<std::string> e = einsum_equation_to_write(node)) {
    for (AttributeProto& a : node.attribute) {
      if (a.name == "equation") a.s.assign(e->begin(), e->end());
    }
    changed = true;
  }
  for (AttributeProto& a : node.attribute) {
    if (a.g) changed = write_runtime_forms(*a.g) || changed;
    for (GraphProto& sub : a.graphs) changed = write_runtime_forms(sub) || changed;
  }
  return changed;
}

}  // namespace

bool runtime_forms_to_write(const GraphProto& graph) {
  return std::any_of(graph.node.begin(), graph.node.end(), holds_form_to_write);
}

bool write_runtime_forms(GraphProto& graph) {
  bool changed = false;
  for (NodeProto& node : graph.node) changed = write_form(node) || changed;
  return changed;
}

std::optional<NodeProto> in_runtime_form(const NodeProto& node) {
  if (!holds_form_to_write(node)) return std::nullopt;
  NodeProto copy = node;
  write_form(copy);
  return copy;
}

}  // namespace npu_onnx
