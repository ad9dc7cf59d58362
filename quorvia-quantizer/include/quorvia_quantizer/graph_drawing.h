// A drawing of a quantized graph for people: where each operator runs, where data crosses between
// the NPU and ONNX Runtime, and, after an evaluation, where the error enters.
#pragma once

#include <map>
#include <string>

namespace npu_ir {
class Graph;
}  // namespace npu_ir

namespace quorvia_quantizer {

// Graphviz text of `graph` (Graphviz's dot renders it): one rounded box per operator with its kind
// (a host operator's ONNX op type), its first output's shape ("1x16x8x8", "?" for a dim not known)
// and its node's name as the tooltip, filled by where it runs (NPU or ONNX Runtime), the host's
// connected operators in a cluster each, a graph of more than 80 operators cut into columns of its
// calculation order headed "operators 1-47", left to right in that order; an arrow per tensor from its producer to each reader (constants left out), with the
// graph's inputs and outputs as ovals; dashed bold arrows where data crosses between the NPU and the
// host; and a legend. `tensor_sqnr` gives figures by ONNX tensor name (npu_eval --tensors): an
// operator whose output has one shows it ("SQNR 23.5 dB") and its box outline and arrows out take
// the colour of its band. `title` heads the drawing when not empty. Figures are rounded to one
// decimal; names are escaped, so no model text can change the drawing's structure.
std::string graph_drawing(const npu_ir::Graph& graph, const std::map<std::string, double>& tensor_sqnr = {},
                          const std::string& title = "");

}  // namespace quorvia_quantizer
