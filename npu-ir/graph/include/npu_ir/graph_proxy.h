// The protobuf messages of the stored graph forms: npu_ir.dfg.Graph (a dataflow graph's body),
// npu_ir.ldfg.LoweredGraph and npu_ir.cdfg.ClusteredGraph.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "npu_utils/proto.h"

namespace npu_ir::proxy::dfg {

// The type path that conversion errors of the message name.
inline constexpr std::string_view kGraphPath = "crate :: proxy :: dfg :: Graph";

// Fields 1 to 4. The nested messages travel as their encoded bytes: `tensors` is a bytes field
// by definition (an encoded TensorMap), and the OperatorGroup of `operators` is length-delimited
// like bytes on the wire.
struct Graph {
  npu_utils::proto::Bytes tensors;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::optional<npu_utils::proto::Bytes> operators;
  NPU_FIELDS(Graph, NPU_FIELD(tensors, 1), NPU_FIELD(inputs, 2), NPU_FIELD(outputs, 3), NPU_FIELD(operators, 4))
};

}  // namespace npu_ir::proxy::dfg

namespace npu_ir::proxy::ldfg {

inline constexpr std::string_view kLoweredGraphPath = "crate :: proxy :: ldfg :: LoweredGraph";

// Field 1 holds the lowered graph's body, written when present.
struct LoweredGraph {
  std::optional<dfg::Graph> graph;
  NPU_FIELDS(LoweredGraph, NPU_FIELD(graph, 1))
};

}  // namespace npu_ir::proxy::ldfg

namespace npu_ir::proxy::cdfg {

inline constexpr std::string_view kClusteredGraphPath = "crate :: proxy :: cdfg :: ClusteredGraph";

// Fields 1 to 3 as in dfg::Graph; 4: one OperatorGroup per cluster, in order; 5: the
// OperatorGroup of the operators outside every cluster (presence tracked).
struct ClusteredGraph {
  npu_utils::proto::Bytes tensors;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::vector<npu_utils::proto::Bytes> subgraphs;
  std::optional<npu_utils::proto::Bytes> external_operators;
  NPU_FIELDS(ClusteredGraph, NPU_FIELD(tensors, 1), NPU_FIELD(inputs, 2), NPU_FIELD(outputs, 3),
             NPU_FIELD(subgraphs, 4), NPU_FIELD(external_operators, 5))
};

}  // namespace npu_ir::proxy::cdfg
