// Arithmetic: Add, Sub, Mul, Div and Pow on two operands, Sum on any number of them.
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_add(const ConvertArgs& a) { return convert_binary<op::Add>(a); }
std::vector<Operator> convert_sub(const ConvertArgs& a) { return convert_binary<op::Sub>(a); }
std::vector<Operator> convert_mul(const ConvertArgs& a) { return convert_binary<op::Mul>(a); }
std::vector<Operator> convert_div(const ConvertArgs& a) { return convert_binary<op::Div>(a); }
std::vector<Operator> convert_pow(const ConvertArgs& a) { return convert_binary<op::Pow>(a); }

std::vector<Operator> convert_sum(const ConvertArgs& a) {
  std::vector<TensorIndex> inputs = resolve_input_indices(a.ctx, a.node);
  TensorIndex out = a.output_index(0);
  return a.one(op::Sum{std::move(inputs), out});
}

}  // namespace npu_ir
