// Small builders of graphs and operators shared by the graph tests.
#pragma once

#include <string>
#include <vector>

#include "npu_ir/graph.h"

namespace npu_ir::testing {

inline TensorIndex T(uint64_t i) { return TensorIndex(i); }

inline OperatorOption add(TensorIndex a, TensorIndex b, TensorIndex out) {
  op::Add o;
  o.lhs = a;
  o.rhs = b;
  o.output = out;
  return o;
}

inline OperatorOption sigmoid(TensorIndex in, TensorIndex out) {
  op::Sigmoid o;
  o.input = in;
  o.output = out;
  return o;
}

inline OperatorOption dequantize(TensorIndex in, TensorIndex out) {
  op::Dequantize o;
  o.input = in;
  o.output = out;
  return o;
}

// A single-input, single-output operator of kind K.
template <class K>
Operator unary(TensorIndex in, TensorIndex out, std::string name = "") {
  K k;
  k.input = in;
  k.output = out;
  return Operator(std::move(name), k);
}

// An Int8 type quantized for the range [min, max].
inline npu_ir_common::ElementType i8(double min, double max) {
  return npu_ir_common::ElementType::int8_from_range(min, max);
}

// Accepts every operator while alive: these tests are about the graph's bookkeeping, and the
// operator rules have tests of their own.
class AcceptAllOperators {
 public:
  AcceptAllOperators() : saved_(operator_verifier()) { set_operator_verifier({}); }
  ~AcceptAllOperators() { set_operator_verifier(saved_); }

 private:
  OperatorVerifier saved_;
};

// A Float32 tensor of two elements holding data.
inline Tensor constant_tensor() {
  uint64_t sizes[] = {2};
  return Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(sizes), npu_ir_common::ElementType(),
                        npu_ir_common::Buffer::allocate(8));
}

// A graph of n default tensors (indexes 0..n-1), the given inputs and outputs, no operators.
inline Graph graph_with_tensors(size_t n, std::vector<TensorIndex> inputs, std::vector<TensorIndex> outputs) {
  std::vector<Tensor> tensors(n);
  return Graph(TensorMap::from_tensors(std::move(tensors)), std::move(inputs), std::move(outputs), {});
}

}  // namespace npu_ir::testing
