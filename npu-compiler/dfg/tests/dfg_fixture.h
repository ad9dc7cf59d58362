// Small graph builders for the reifier and optimizer tests: tensors with real element types
// and data, operators inserted through the verifying insertion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/shape_from_dims.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/testing.h"

namespace npu_compiler::dfg::testing {

using npu_ir::Graph;
using npu_ir::Operator;
using npu_ir::OperatorKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorShape;
using npu_utils::testing::error_of;

// The tensors of a graph under construction; build() makes the graph, whose tensor indexes are
// the order of the tensor() calls.
struct GraphBuilder {
  std::vector<Tensor> tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;

  // A tensor of `shape` and `type`, holding `values` when given.
  TensorIndex tensor(TensorShape shape, ElementType type = {}, std::optional<std::vector<double>> values = {},
                     std::string name = "") {
    Tensor t = Tensor::create(std::move(shape), std::move(type), npu_ir_common::Buffer());
    t.set_name(std::move(name));
    if (values) t.set_f64_array(npu_utils::NdArray<double>::from_vec(t.shape().sizes(), *values));
    tensors.push_back(std::move(t));
    return TensorIndex(tensors.size() - 1);
  }
  // An unlabeled shape of the sizes.
  static TensorShape sizes(std::vector<uint64_t> s) { return TensorShape::unlabeled_from_sizes(s); }
  // A labeled shape of at most four sizes (Batch, Channel, Height, Width from the back).
  static TensorShape dims(std::vector<uint64_t> s) { return npu_ir::try_from_dims(s); }

  // The graph; `unchecked` operators enter without the operator checks (for forms the checks
  // refuse on this architecture but a rule must still handle).
  Graph build(std::vector<Operator> unchecked = {}) {
    return Graph(npu_ir_common::TensorMap::from_tensors(tensors), inputs, outputs, std::move(unchecked));
  }
};

// The operators of the graph of a kind, in list order.
inline std::vector<const Operator*> operators_of(const Graph& g, OperatorKind kind) {
  std::vector<const Operator*> out;
  for (const Operator& op : g.operators()) {
    if (op.option.is(kind)) out.push_back(&op);
  }
  return out;
}

// The values of a tensor as 64-bit floats, row-major.
inline std::vector<double> values_of(const Graph& g, TensorIndex t) { return g.tensor(t).to_f64_array().view().to_vec(); }

// An Int8 or Uint8 per-tensor type over (min, max).
inline ElementType int8(double min, double max) { return ElementType::int8_from_range(min, max); }
inline ElementType uint8(double min, double max) { return ElementType::uint8_from_range(min, max); }

}  // namespace npu_compiler::dfg::testing
