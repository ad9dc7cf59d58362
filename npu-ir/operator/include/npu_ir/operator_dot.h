// Graphviz DOT text of operators, their tensors, operator groups and whole graphs. Texts that
// come from models (names, descriptions, labels) are escaped so they cannot break the drawing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/graphviz.h"

namespace npu_ir {

// The text with every line feed replaced by "<BR ALIGN='left'/>", so the lines of an HTML-like
// label are left-aligned; nothing else is changed (escape model texts before).
std::string dot_label_text(std::string_view text);

// Where a tensor stands in its graph's input and output lists (first occurrences).
struct GraphIoPosition {
  std::optional<uint64_t> input;
  std::optional<uint64_t> output;
  // "", "in#k", "out#l" or "in#k out#l".
  std::string to_string() const;
  bool is_none() const { return !input && !output; }
};

// The position of `t` in the two lists.
GraphIoPosition graph_io_position(TensorIndex t, const std::vector<TensorIndex>& inputs,
                                  const std::vector<TensorIndex>& outputs);

// The fill colour of an operator kind: "#" and the low 32 bits of SipHash-1-3 (key 0, 0) of the
// kind index as 8 little-endian bytes, in lowercase hex ("#58c79e45" for AveragePool2d).
std::string operator_colour(OperatorKind kind);

// The port cells of an operator node's input row and output row: one
// "<TD colspan='{colspan}' PORT='Input{i}'>Input{i}</TD>" per input (Output likewise), unseparated.
std::string input_port_cells(uint64_t count, uint64_t colspan);
std::string output_port_cells(uint64_t count, uint64_t colspan);

// The node names "{prefix}_operator{m}" of the group positions first .. end - 1, in order; the
// cluster writer joins consecutive ones by invisible edges that keep the operators in order.
std::vector<std::string> operator_node_names(std::string_view prefix, uint32_t first, uint32_t end);

// Appends one box node for a tensor.
void dot_tensor_node(std::string& out, std::string_view name, TensorIndex index,
                     const npu_ir_common::Tensor& tensor, const GraphIoPosition& io);

// Appends the node of an operator (an HTML-like table with one port per input and output).
// A SubGraph operator's inner graph is not drawn here; dot_operator_node below does that.
void dot_operator_node_only(std::string& out, std::string_view name, uint64_t index, uint64_t footprint,
                            const Operator& op);

// Appends an operator node, and for a SubGraph operator first its inner graph as a cluster.
// G is the dataflow graph type (constructible from tensors, inputs, outputs and operators).
template <class G>
void dot_operator_node(std::string& out, std::string_view name, uint64_t index, uint64_t footprint,
                       const Operator& op);

// Appends a cluster "subgraph cluster_{prefix}" with `ops` (operators of `graph`, drawn in order,
// operator m named {prefix}_operator{m}), their tensors and edges, labelled `label` (escaped).
// Edges the graph's indexes do not confirm are dotted and gray; tensors the graph does not hold
// are drawn as "missing" nodes instead of failing. With `ordering_edges`, consecutive operators
// are joined by invisible edges that keep them in list order.
template <class G>
void write_operator_group_cluster(const G& graph, const std::vector<Operator>& ops, std::string& out,
                                  std::string_view prefix, std::string_view label, bool ordering_edges = true);

// Appends the whole graph as "subgraph cluster_{name}" holding the cluster of its operators
// ({name}_subgraph0, without ordering edges), labelled `label` (escaped). Found by the graph
// logger through ADL.
template <class G>
void write_dot_cluster(const G& graph, std::string& out, std::string_view name, std::string_view label);

// ---- template bodies ----

namespace dot_detail {
void edge_end(std::string& out, bool confirmed);
void missing_tensor_node(std::string& out, std::string_view name, TensorIndex index);
void ordering_edges(std::string& out, std::string_view prefix, uint64_t count);
}  // namespace dot_detail

template <class G>
void dot_operator_node(std::string& out, std::string_view name, uint64_t index, uint64_t footprint,
                       const Operator& op) {
  if (const auto* sg = op.option.get_if<op::SubGraph>()) {
    G inner(sg->inner.tensors, sg->inner.inputs, sg->inner.outputs, sg->inner.operators.operators);
    write_dot_cluster(inner, out, name, name);
  }
  dot_operator_node_only(out, name, index, footprint, op);
}

template <class G>
void write_operator_group_cluster(const G& graph, const std::vector<Operator>& ops, std::string& out,
                                  std::string_view prefix, std::string_view label, bool ordering_edges) {
  out += "subgraph cluster_";
  out += prefix;
  out += " {\n";
  const auto& tensors = graph.tensors();
  for (uint64_t m = 0; m < ops.size(); ++m) {
    const Operator& op = ops[m];
    std::string op_name = operator_node_names(prefix, static_cast<uint32_t>(m), static_cast<uint32_t>(m + 1)).front();
    uint64_t footprint = 0;
    try {
      footprint = op.option.memory_footprint(tensors);
    } catch (const std::exception&) {
      footprint = 0;
    }
    dot_operator_node<G>(out, op_name, m, footprint, op);
    auto draw_tensor = [&](TensorIndex t) {
      std::string tname = std::string(prefix) + "_tensor" + std::to_string(t.value);
      if (tensors.contains(t)) {
        dot_tensor_node(out, tname, t, tensors.try_get(t), graph_io_position(t, graph.inputs(), graph.outputs()));
      } else {
        dot_detail::missing_tensor_node(out, tname, t);
      }
      return tname;
    };
    auto inputs = op.option.inputs();
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      TensorIndex t = inputs[j];
      std::string tname = draw_tensor(t);
      out += tname + " -> " + op_name + ":Input" + std::to_string(j);
      bool confirmed = false;
      for (const auto& c : graph.consumers_of(t)) confirmed = confirmed || c.value == m;
      dot_detail::edge_end(out, confirmed);
    }
    auto outputs = op.option.outputs();
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      TensorIndex t = outputs[k];
      std::string tname = draw_tensor(t);
      out += op_name + ":Output" + std::to_string(k) + " -> " + tname;
      auto producer = graph.producer_of(t);
      dot_detail::edge_end(out, producer && producer->value == m);
    }
  }
  if (ordering_edges) dot_detail::ordering_edges(out, prefix, ops.size());
  out += "  label = \"";
  out += npu_utils::dot_escape(label);
  out += "\";\n}\n";
}

template <class G>
void write_dot_cluster(const G& graph, std::string& out, std::string_view name, std::string_view label) {
  out += "subgraph cluster_";
  out += name;
  out += " {\n";
  std::string prefix = std::string(name) + "_subgraph0";
  write_operator_group_cluster(graph, graph.operators(), out, prefix, prefix, /*ordering_edges=*/false);
  out += "  label = \"";
  out += npu_utils::dot_escape(label);
  out += "\";\n}\n";
}

}  // namespace npu_ir
