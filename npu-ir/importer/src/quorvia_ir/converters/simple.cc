// Simple one-operator converters: element-wise functions, Identity, Flatten, Expand,
// DequantizeLinear, Div and the comparisons that only the second NPU generation runs.
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_cos(const ConvertArgs& a) { return convert_unary<op::Cos>(a); }
std::vector<Operator> convert_erf(const ConvertArgs& a) { return convert_unary<op::Erf>(a); }
std::vector<Operator> convert_exp(const ConvertArgs& a) { return convert_unary<op::Exp>(a); }
std::vector<Operator> convert_log(const ConvertArgs& a) { return convert_unary<op::Log>(a); }
// Gelu's "approximate" attribute is not read.
std::vector<Operator> convert_gelu(const ConvertArgs& a) { return convert_unary<op::Gelu>(a); }
std::vector<Operator> convert_identity(const ConvertArgs& a) { return convert_unary<op::Noop>(a); }
// The output's described shape carries the result of "axis".
std::vector<Operator> convert_flatten(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
// The target shape (input 1) is carried by the output's described shape.
std::vector<Operator> convert_expand(const ConvertArgs& a) { return convert_unary<op::Broadcast>(a); }
// Scale and zero point reach the tensors' element types through the context.
std::vector<Operator> convert_dequantize_linear(const ConvertArgs& a) { return convert_unary<op::Dequantize>(a); }
std::vector<Operator> convert_div(const ConvertArgs& a) { return convert_binary<op::Div>(a); }

std::vector<Operator> convert_equal(const ConvertArgs& a) {
  require_vantorin(a.node);
  return convert_binary<op::Equal>(a);
}

std::vector<Operator> convert_greater_or_equal(const ConvertArgs& a) {
  require_vantorin(a.node);
  return convert_binary<op::GreaterOrEqual>(a);
}

std::vector<Operator> convert_less(const ConvertArgs& a) {
  require_vantorin(a.node);
  return convert_binary<op::Less>(a);
}

}  // namespace npu_ir
