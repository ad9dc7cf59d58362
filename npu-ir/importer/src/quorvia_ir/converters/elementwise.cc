// Element-wise, shape-only and Where converters.
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_sigmoid(const ConvertArgs& a) { return convert_unary<op::Sigmoid>(a); }
std::vector<Operator> convert_sin(const ConvertArgs& a) { return convert_unary<op::Sin>(a); }
std::vector<Operator> convert_softplus(const ConvertArgs& a) { return convert_unary<op::Softplus>(a); }
std::vector<Operator> convert_sqrt(const ConvertArgs& a) { return convert_unary<op::Sqrt>(a); }
std::vector<Operator> convert_tanh(const ConvertArgs& a) { return convert_unary<op::Tanh>(a); }
// The axes (attribute or input) are carried by the output's described shape.
std::vector<Operator> convert_squeeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_unsqueeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_sub(const ConvertArgs& a) { return convert_binary<op::Sub>(a); }

// Sum takes a variable number of operands, so it cannot go through convert_binary like Sub: one
// operator carries the whole list.
std::vector<Operator> convert_sum(const ConvertArgs& a) {
  // Keeps node order and repeats: three input names give three entries, even when two are the same
  // tensor.
  std::vector<TensorIndex> inputs = resolve_input_indices(a.ctx, a.node);
  TensorIndex out = a.output_index(0);
  return a.one(op::Sum{std::move(inputs), out});
}

std::vector<Operator> convert_where(const ConvertArgs& a) {
  // Checked before any operand is looked up, so a throw here leaves no operator half built.
  require_vantorin(a.node);
  TensorIndex cond = a.input_index(0);
  TensorIndex lhs = a.input_index(1);
  TensorIndex rhs = a.input_index(2);
  TensorIndex out = a.output_index(0);
  // The fields are positional: ONNX takes lhs where cond is true and rhs elsewhere, so swapping
  // them would invert the selection.
  return a.one(op::Where{cond, lhs, rhs, out});
}

}  // namespace npu_ir
