// Arithmetic: Add, Sub, Mul, Div and Pow on two operands, Sum on any number of them; on the model's own
// integers it stays with ONNX Runtime (refuse_integer_arithmetic).
#include "operand_kinds.h"

namespace npu_ir {

namespace {

// Add, Sub, Mul or Div on other kinds than floats and 8-bit codes (the Int64 arithmetic of shape
// computations, say) stays with ONNX Runtime (refuse_uncomputed_kinds).
template <class K>
std::vector<Operator> convert_arithmetic(const ConvertArgs& a) {
  std::vector<Operator> ops = convert_binary<K>(a);
  refuse_uncomputed_kinds(a, {a.input_index(0), a.input_index(1), a.output_index(0)});
  refuse_integer_arithmetic(a);
  return ops;
}

}  // namespace

std::vector<Operator> convert_add(const ConvertArgs& a) { return convert_arithmetic<op::Add>(a); }
std::vector<Operator> convert_sub(const ConvertArgs& a) { return convert_arithmetic<op::Sub>(a); }
std::vector<Operator> convert_mul(const ConvertArgs& a) { return convert_arithmetic<op::Mul>(a); }
std::vector<Operator> convert_div(const ConvertArgs& a) { return convert_arithmetic<op::Div>(a); }
std::vector<Operator> convert_pow(const ConvertArgs& a) {
  refuse_integer_arithmetic(a);
  return convert_binary<op::Pow>(a);
}

std::vector<Operator> convert_sum(const ConvertArgs& a) {
  std::vector<TensorIndex> inputs = resolve_input_indices(a.ctx, a.node);
  TensorIndex out = a.output_index(0);
  refuse_integer_arithmetic(a);
  return a.one(op::Sum{std::move(inputs), out});
}

}  // namespace npu_ir
