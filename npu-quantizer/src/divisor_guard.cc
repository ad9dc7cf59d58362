// Guards of the integer divisions whose divisor only a run computes, and their removal from a
// graph ONNX Runtime saved.
#include "divisor_guard.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "npu_onnx/attributes.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/opset_imports.h"
#include "npu_utils/error.h"

namespace npu_quantizer::divisor_guard {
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

struct Division {
  std::size_t node = 0;
  std::int32_t type = 0;  // the divisor's element type
};

// The divisions a guard takes: integer, of a divisor that neither an initializer nor a Constant node gives
// (their zeros are refused before any session).
std::vector<Division> divisions(const GraphProto& graph, const GraphProto* shape) {
  std::vector<Division> out;
  bool any = false;
  for (const NodeProto& n : graph.node) any = any || npu_onnx::divides(n);
  if (!any) return out;
  const std::unordered_map<std::string, std::int32_t> types = described_types(graph, shape);
  std::unordered_set<std::string> constants;
  for (const TensorProto& t : graph.initializer) constants.insert(t.name);
  for (const NodeProto& n : graph.node) {
    if (n.op_type == "Constant" && npu_onnx::is_default_domain(n.domain)) constants.insert(n.output.begin(), n.output.end());
  }
  for (std::size_t k = 0; k < graph.node.size(); ++k) {
    const NodeProto& n = graph.node[k];
    if (!npu_onnx::divides(n) || n.input[1].empty() || constants.count(n.input[1])) continue;
    // Both inputs and the result are of one type: whichever is described says it.
    std::int32_t type = 0;
    for (const std::string* name : {&n.input[1], &n.input[0], n.output.empty() ? nullptr : &n.output[0]}) {
      if (name == nullptr || type != 0) continue;
      if (const auto t = types.find(*name); t != types.end()) type = t->second;
    }
    if (npu_onnx::integer_element_bytes(type) != 0) out.push_back({k, type});
  }
  return out;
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

}  // namespace

bool uses_guard_names(const GraphProto& graph) {
  for (const NodeProto& n : graph.node) {
    if (guard_name(n.name)) return true;
    for (const std::string& name : n.output) {
      if (guard_name(name)) return true;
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

bool needed(const ModelProto& model, const ModelProto* shape) {
  if (!model.graph || npu_onnx::default_domain_opset(model) < 9) return false;
  const GraphProto* described = shape != nullptr && shape->graph ? &*shape->graph : nullptr;
  return !divisions(*model.graph, described).empty() && !uses_guard_names(*model.graph);
}

void guard(GraphProto& graph, std::vector<ValueInfoProto>& outputs, std::int64_t opset, const GraphProto* shape) {
  if (opset < 9 || uses_guard_names(graph)) return;
  const std::vector<Division> found = divisions(graph, shape);
  if (found.empty()) return;
  std::vector<NodeProto> nodes;
  nodes.reserve(graph.node.size() + found.size() * 14);
  std::size_t next = 0;
  for (std::size_t k = 0; k < graph.node.size(); ++k) {
    if (next == found.size() || found[next].node != k) {
      nodes.push_back(std::move(graph.node[k]));
      continue;
    }
    NodeProto& division = graph.node[k];
    const std::int32_t type = found[next++].type;
    const std::string p = std::string(kPrefix) + std::to_string(k) + "/";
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
      graph.initializer.push_back(constant<std::int32_t>(p + "zero", kInt32, {}, {0}));
      graph.initializer.push_back(constant<std::int32_t>(p + "one", kInt32, {}, {1}));
    } else {
      graph.initializer.push_back(constant<std::int64_t>(p + "zero", kInt64, {}, {0}));
      graph.initializer.push_back(constant<std::int64_t>(p + "one", kInt64, {}, {1}));
    }
    graph.initializer.push_back(constant<std::int64_t>(p + "all", kInt64, {1}, {-1}));
    graph.initializer.push_back(constant<std::int32_t>(p + "end", kInt32, {1}, {1}));
    graph.initializer.push_back(constant<std::int64_t>(p + "row", kInt64, {1}, {1}));
    nodes.push_back(node("Equal", p + "equal", {tested, p + "zero"}, p + "is_zero"));
    nodes.push_back(node("Where", p + "where", {p + "is_zero", p + "one", value}, p + "safe"));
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
    const std::string flag = p + std::string(kFlag) + npu_onnx::node_text(division);
    nodes.push_back(node("Concat", p + "flag", {p + "first_zero", p + "counted"}, flag, {npu_onnx::int_attribute("axis", 0)}));
    division.input[1] = safe;
    nodes.push_back(std::move(division));
    npu_onnx::TensorShapeProto two;
    two.dim.push_back({"", std::int64_t{2}});
    npu_onnx::TypeProto flag_type;
    flag_type.value = npu_onnx::Tensor{kInt64, std::move(two)};
    outputs.push_back({flag, std::move(flag_type), ""});
  }
  graph.node = std::move(nodes);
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

void strip(GraphProto& graph) {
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
  std::vector<NodeProto> kept;
  for (NodeProto& n : graph.node) {
    if (guard_name(n.name)) continue;
    for (std::string& in : n.input) {
      if (!guard_name(in) || !is_safe(in)) continue;
      if (std::optional<std::string> d = divisor_of(in)) in = std::move(*d);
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

}  // namespace npu_quantizer::divisor_guard
