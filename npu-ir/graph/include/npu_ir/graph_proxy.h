// The protobuf messages of the stored graph forms: npu_ir.dfg.Graph (a dataflow graph's body),
// npu_ir.ldfg.LoweredGraph and npu_ir.cdfg.ClusteredGraph.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "npu_utils/proto.h"

namespace npu_ir::proxy {

// An OperatorGroup message kept as its encoded fields (the operator messages belong to the
// protobuf mirror). Reading appends every field it meets, so repeated occurrences of a group
// merge as protobuf messages do: their operators are appended in order.
struct OperatorGroupBytes {
  static constexpr std::string_view record_name = "OperatorGroup";
  npu_utils::proto::Bytes raw;

  void merge_field(uint32_t number, npu_utils::proto::WireType wt, npu_utils::proto::Cursor& c, uint32_t budget) {
    const uint8_t* start = c.pos;
    npu_utils::proto::skip_field(wt, number, c, budget);
    npu_utils::proto::encode_key(number, wt, raw);
    raw.insert(raw.end(), start, c.pos);
  }
  void encode_raw(npu_utils::proto::Bytes& out) const { out.insert(out.end(), raw.begin(), raw.end()); }
  uint64_t encoded_len() const { return raw.size(); }
  friend bool operator==(const OperatorGroupBytes&, const OperatorGroupBytes&) = default;
};

}  // namespace npu_ir::proxy

namespace npu_ir::proxy::dfg {

// The type path that conversion errors of the message name.
inline constexpr std::string_view kGraphPath = "crate :: proxy :: dfg :: Graph";

// Fields 1 to 4: `tensors` is a bytes field holding an encoded TensorMap; the operator group's
// presence is tracked (a graph always writes it).
struct Graph {
  npu_utils::proto::Bytes tensors;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::optional<OperatorGroupBytes> operators;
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
  std::vector<OperatorGroupBytes> subgraphs;
  std::optional<OperatorGroupBytes> external_operators;
  NPU_FIELDS(ClusteredGraph, NPU_FIELD(tensors, 1), NPU_FIELD(inputs, 2), NPU_FIELD(outputs, 3),
             NPU_FIELD(subgraphs, 4), NPU_FIELD(external_operators, 5))
};

}  // namespace npu_ir::proxy::cdfg

namespace npu_ir::proxy::gir {

inline constexpr std::string_view kGraphIrPath = "crate :: proxy :: gir :: GraphIr";

// Fields 1 to 3 as in dfg::Graph; 4: one OperatorGroup per stream; 5: the external operators
// (always written); 6: the cluster map, verbatim.
struct GraphIr {
  npu_utils::proto::Bytes tensors;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::vector<OperatorGroupBytes> streams;
  std::optional<OperatorGroupBytes> external_operators;
  std::vector<uint64_t> cluster_map;
  NPU_FIELDS(GraphIr, NPU_FIELD(tensors, 1), NPU_FIELD(inputs, 2), NPU_FIELD(outputs, 3), NPU_FIELD(streams, 4),
             NPU_FIELD(external_operators, 5), NPU_FIELD(cluster_map, 6))
};

}  // namespace npu_ir::proxy::gir

// The messages of this header, each message's codec instantiated once in stored_levels.cc and
// only called elsewhere (build cost). A new message joins this list.
#define NPU_GRAPH_MESSAGES(X)            \
  X(npu_ir::proxy::OperatorGroupBytes)   \
  X(npu_ir::proxy::dfg::Graph)           \
  X(npu_ir::proxy::ldfg::LoweredGraph)   \
  X(npu_ir::proxy::cdfg::ClusteredGraph) \
  X(npu_ir::proxy::gir::GraphIr)
NPU_GRAPH_MESSAGES(NPU_PROTO_EXTERN_CODEC)

// Equality of these records is instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_GRAPH_PROXY(X) \
  X(npu_ir::proxy::dfg::Graph) \
  X(npu_ir::proxy::ldfg::LoweredGraph) \
  X(npu_ir::proxy::cdfg::ClusteredGraph) \
  X(npu_ir::proxy::gir::GraphIr)
NPU_RECORDS_GRAPH_PROXY(NPU_EXTERN_RECORD_EQUAL)
