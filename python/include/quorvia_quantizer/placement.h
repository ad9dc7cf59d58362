// What runs where in a quantized graph: the operators left to ONNX Runtime on the host, by ONNX
// kind with the importer's reasons, and how often data crosses between the NPU and the host.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"

namespace quorvia_quantizer {

struct Placement {
  // One ONNX kind left to the host: how many operators, and each reason with its count.
  struct HostKind {
    std::string kind;
    std::size_t count = 0;
    std::map<std::string, std::size_t> reasons;
    std::map<std::string, std::string> first;  // each reason's first text as the importer gave it
  };
  std::size_t operators = 0;       // every operator of the graph
  std::vector<HostKind> host;      // most operators first, then by kind
  std::size_t to_host = 0;         // tensors an NPU operator writes and a host operator reads
  std::size_t to_npu = 0;          // and the other way
  std::size_t host_operators() const;
};

// The placement of `graph` (quantized or not); `hints` are the import's refusal reasons by operator
// name. A reason naming its node ("<node> has dynamic shape") is counted as "<node> has dynamic
// shape" so that the nodes of one reason add up (placement_lines prints a reason met once as the
// importer gave it); an operator without a recorded reason counts under "no reason recorded".
Placement placement_of(const npu_ir::Graph& graph, const npu_ir::FallbackHints& hints);

// The printed form: a line for the host's share, one per kind with its reasons, and one for the
// crossings, e.g. "  Max 19: 'Max' cannot be accelerated yet (19)".
std::vector<std::string> placement_lines(const Placement& placement);

}  // namespace quorvia_quantizer
