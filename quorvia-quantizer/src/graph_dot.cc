// The Python Graph object's two forms: Graphviz text and IR container bytes.
#include "quorvia_quantizer/graph_dot.h"

#include <unordered_map>

#include "npu_ir/graph.h"
#include "npu_ir/operator_dot.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_utils/error.h"

namespace quorvia_quantizer {

using npu_ir::Graph;
using npu_ir::Operator;
using npu_ir::TensorIndex;

std::string graph_to_dot(const Graph& graph) {
  std::string out = "digraph DAG {\n";
  const auto& tensors = graph.tensors();
  // A tensor's node is written again at each of its edges; its text (a description of the tensor
  // each) is made at the first.
  std::unordered_map<uint64_t, std::string> tensor_nodes;
  auto tensor_node = [&](TensorIndex t) {
    // Verified graphs only name tensors they hold.
    if (!tensors.contains(t)) throw npu::Panic("tensor " + std::to_string(t.value) + " is not in the graph");
    std::string name = "tensor_" + std::to_string(t.value);
    auto [node, first] = tensor_nodes.try_emplace(t.value);
    if (first) {
      npu_ir::dot_tensor_node(node->second, name, t, tensors.try_get(t),
                              npu_ir::graph_io_position(t, graph.inputs(), graph.outputs()));
    }
    out += node->second;
    return name;
  };
  const auto& ops = graph.operators();
  for (uint64_t i = 0; i < ops.size(); ++i) {
    const Operator& op = ops[i];
    const std::string op_name = "operator_" + std::to_string(i);
    uint64_t footprint = 0;
    try {
      footprint = op.option.memory_footprint(tensors);
    } catch (const std::exception&) {
      footprint = 0;  // the drawing shows 0 rather than failing
    }
    npu_ir::dot_operator_node<Graph>(out, op_name, i, footprint, op);
    const auto inputs = op.option.inputs();
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      out += tensor_node(inputs[k]) + " -> " + op_name + ":Input" + std::to_string(k) + ";\n";
    }
    for (TensorIndex t : op.option.extra_tensors()) out += tensor_node(t) + " -> " + op_name + ";\n";
    for (TensorIndex t : op.option.outputs()) out += op_name + " -> " + tensor_node(t) + ";\n";
  }
  out += "}\n";
  return out;
}

std::vector<uint8_t> graph_to_ir_bytes(const Graph& graph) {
  return npu_ir::QuorviaIr::graph_bytes(graph);
}

}  // namespace quorvia_quantizer
