// QuantizeLinear and DequantizeLinear: scale and zero point reach the tensors' element types
// through the context, so the operators carry only their operands.
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_quantize_linear(const ConvertArgs& a) {
  if (!a.node.output.empty()) refuse_computed_quantization(a, {{a.node.output[0], 1, 2}});
  return convert_unary<op::Quantize>(a);
}
std::vector<Operator> convert_dequantize_linear(const ConvertArgs& a) {
  if (!a.node.input.empty()) refuse_computed_quantization(a, {{a.node.input[0], 1, 2}});
  return convert_unary<op::Dequantize>(a);
}

}  // namespace npu_ir
