// The Graphviz text of a whole dataflow graph, as the Python Graph object draws it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu_ir {
class Graph;
}  // namespace npu_ir

namespace quorvia_quantizer {

// "digraph DAG {\n", then per operator i (in list order) its node "operator_i", and per input,
// extra and output tensor J its node "tensor_J" and the edge to port "Input<k>" (inputs), to the
// node (extra tensors) or from the node (outputs); then "}\n". A tensor index that the graph
// lacks is a broken invariant (Panic).
std::string graph_to_dot(const npu_ir::Graph& graph);

// The IR container of the graph (kind "dfg"). Throws the writer's error.
std::vector<uint8_t> graph_to_ir_bytes(const npu_ir::Graph& graph);

}  // namespace quorvia_quantizer
