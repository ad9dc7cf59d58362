// QuantizeLinear and DequantizeLinear: scale and zero point reach the tensors' element types
// through the context, so the operators carry only their operands.
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_quantize_linear(const ConvertArgs& a) { return convert_unary<op::Quantize>(a); }
std::vector<Operator> convert_dequantize_linear(const ConvertArgs& a) { return convert_unary<op::Dequantize>(a); }

}  // namespace npu_ir
