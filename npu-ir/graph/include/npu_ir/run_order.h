// Data dependencies between the operators of a graph: the run-order tracker, the operator graph
// and the operator-list helpers that sit beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_ir/operator_index.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_ir {

// Hands out operators in an order that respects their input tensors: an operator becomes ready
// once every tensor it reads has been completed.
class RunOrderTracker {
 public:
  // Operators without inputs are ready at once (handed out last index first); every other
  // operator, with or without outputs, waits for each of its inputs.
  explicit RunOrderTracker(std::span<const Operator> operators);

  // Marks t as computed and releases the operators that waited only for it. Returns whether any
  // operator stopped waiting for t (false for a tensor nobody reads). npu::Error
  // "tensor {t} completed twice" for a second completion.
  bool complete(npu_ir_common::TensorIndex t);
  // The most recently released ready operator, or none.
  std::optional<uint64_t> next_ready();
  // Succeeds when no operator is still waiting; otherwise npu::Error
  // "operators still waiting for their inputs: [i, ...]" (ascending), so that a run that cannot
  // reach an operator is reported instead of ending early.
  void finish() const;

 private:
  std::unordered_map<uint64_t, std::vector<npu_ir_common::TensorIndex>, FxHash> pending_;
  std::unordered_map<npu_ir_common::TensorIndex, std::vector<uint64_t>, TensorIndexHash> consumers_;
  std::unordered_set<npu_ir_common::TensorIndex, TensorIndexHash> completed_;
  std::vector<uint64_t> ready_;
};

// The operators as a directed graph: node i carries operator index i; an edge producer -> reader
// per input read from another operator's output, weighted by the input position.
struct OperatorGraph {
  DiGraph<uint64_t, uint64_t> graph;

  // Edges in reader order, then input order. npu::Error when the nodes or edges would not fit
  // the graph's 32-bit indices.
  static OperatorGraph from_operators(std::span<const Operator> operators);
};

// The operator at index i; npu::Error "index out of bounds: the len is {n} but the index is {i}".
const Operator& operators_try_get(std::span<const Operator> operators, uint64_t i);

// start + the sum of |x - zero_point| over the view (x sign-extended), in unsigned 64 bits; an
// overflow is npu::Panic "attempt to add with overflow".
uint64_t abs_deviation_sum(const npu_utils::NdView<const int8_t>& view, int32_t zero_point, uint64_t start);

}  // namespace npu_ir
