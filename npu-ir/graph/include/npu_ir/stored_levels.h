// The stored IR levels below the dataflow graph: the lowered graph ("ldfg") and the clustered
// graph ("cdfg"), with their payload codecs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/quorvia_ir.h"

namespace npu_ir {

// The lowered graph: the same record as Graph. Only the body is stored; the indexes are rebuilt
// when it is read.
struct LoweredGraph final : IrValue {
  Graph graph;

  LoweredGraph() = default;
  explicit LoweredGraph(Graph g) : graph(std::move(g)) {}

  // The npu_ir.ldfg.LoweredGraph message of a copy. Errors: ProxyError TryFromError naming
  // "crate :: proxy :: ldfg :: LoweredGraph" around "graph" and the failing body field.
  std::vector<uint8_t> to_bytes() const;
  // Reads the message; the body is checked like a dataflow graph read from bytes (references,
  // whole-graph check). Errors: the decode error, conversion errors naming the type, the checks'.
  static LoweredGraph from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_payload() const override { return to_bytes(); }
};

// The clustered graph: tensors, graph inputs and outputs, the clusters and the operators outside
// every cluster. No producer or consumer index is kept for this form.
struct ClusteredGraph final : IrValue {
  TensorMap tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  // A cluster is stored as its operator list alone; all tensors live in `tensors`.
  std::vector<SubGraph> subgraphs;
  std::vector<Operator> external_operators;

  // The npu_ir.cdfg.ClusteredGraph message of a copy. Errors: ProxyError TryFromError naming
  // "crate :: proxy :: cdfg :: ClusteredGraph" around the failing field; a cluster holding
  // tensors, inputs or outputs of its own fails under "subgraphs" (the message cannot carry them).
  std::vector<uint8_t> to_bytes() const;
  // Reads the message and checks that every index it names is one of its tensors. Errors: the
  // decode error, conversion errors naming the type and the field, the reference check's.
  static ClusteredGraph from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_payload() const override { return to_bytes(); }
};

// The graph IR ("gir"): tensors, graph inputs and outputs, operator streams, the operators outside
// every stream and a cluster map that is stored and restored verbatim.
struct GraphIr final : IrValue {
  TensorMap tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  std::vector<std::vector<Operator>> streams;
  std::vector<Operator> external_operators;
  std::vector<uint64_t> cluster_map;

  // The npu_ir.gir.GraphIr message of a copy. Errors: ProxyError TryFromError naming
  // "crate :: proxy :: gir :: GraphIr" around the failing field ("tensors", "inputs", "outputs",
  // "streams", "external_operators").
  std::vector<uint8_t> to_bytes() const;
  // Reads the message (no external_operators: none) and checks that every index it names is one
  // of its tensors. Errors: the decode error, conversion errors naming the type and the field,
  // the reference check's.
  static GraphIr from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_payload() const override { return to_bytes(); }
};

}  // namespace npu_ir
