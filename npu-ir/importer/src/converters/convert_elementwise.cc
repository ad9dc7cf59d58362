// Element-wise functions of one operand: Abs, Cos, Erf, Exp, Log, Sin and Sqrt.
#include "operand_kinds.h"

namespace npu_ir {

// |-128| of int8 is -128 in ONNX: the NPU's would saturate.
std::vector<Operator> convert_abs(const ConvertArgs& a) {
  refuse_integer_arithmetic(a);
  return convert_unary<op::Abs>(a);
}
std::vector<Operator> convert_cos(const ConvertArgs& a) { return convert_unary<op::Cos>(a); }
std::vector<Operator> convert_erf(const ConvertArgs& a) { return convert_unary<op::Erf>(a); }
std::vector<Operator> convert_exp(const ConvertArgs& a) { return convert_unary<op::Exp>(a); }
std::vector<Operator> convert_log(const ConvertArgs& a) { return convert_unary<op::Log>(a); }
std::vector<Operator> convert_sin(const ConvertArgs& a) { return convert_unary<op::Sin>(a); }
std::vector<Operator> convert_sqrt(const ConvertArgs& a) { return convert_unary<op::Sqrt>(a); }

}  // namespace npu_ir
