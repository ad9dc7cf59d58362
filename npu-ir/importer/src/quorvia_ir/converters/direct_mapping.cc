// Direct mappings that read no attribute or constant: Mul, Not, Pow, QuantizeLinear, Relu, Reshape.
#include <limits>

#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_mul(const ConvertArgs& a) { return convert_binary<op::Mul>(a); }
std::vector<Operator> convert_not(const ConvertArgs& a) { return convert_unary<op::Not>(a); }
std::vector<Operator> convert_pow(const ConvertArgs& a) { return convert_binary<op::Pow>(a); }
// Scale and zero point are in the output tensor's element type.
std::vector<Operator> convert_quantize_linear(const ConvertArgs& a) { return convert_unary<op::Quantize>(a); }
// The target shape is the output's described shape.
std::vector<Operator> convert_reshape(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }

// Relu is a clip at zero.
std::vector<Operator> convert_relu(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  return a.one(op::Requantize{in, out, Clipping{0.0, std::numeric_limits<double>::infinity()}});
}

}  // namespace npu_ir
