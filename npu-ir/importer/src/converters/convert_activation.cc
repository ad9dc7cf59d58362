// Activations: Relu (a clip at zero), Elu, LeakyRelu, Gelu, Sigmoid, Softplus and Tanh.
#include <limits>

#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_relu(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_half_precision(a, {in, out});
  return a.one(op::Requantize{in, out, Clipping{0.0, std::numeric_limits<double>::infinity()}});
}

// The first "alpha" attribute (default 1.0); other attributes are ignored.
std::vector<Operator> convert_elu(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  const AttributeProto* alpha = find_attribute(a.node, "alpha");
  return a.one(op::Elu{in, out, alpha ? alpha->f : 1.0f});
}

// The last "alpha" attribute widened to f64 (default 0.01); any other attribute fails.
std::vector<Operator> convert_leaky_relu(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  double alpha = 0.01;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name != "alpha") throw npu::Error("LeakyRelu." + attr.name);
    alpha = static_cast<double>(attr.f);
  }
  return a.one(op::LeakyRelu{in, out, alpha});
}

// Gelu's "approximate" attribute is not read.
std::vector<Operator> convert_gelu(const ConvertArgs& a) { return convert_unary<op::Gelu>(a); }
std::vector<Operator> convert_sigmoid(const ConvertArgs& a) { return convert_unary<op::Sigmoid>(a); }
std::vector<Operator> convert_softplus(const ConvertArgs& a) { return convert_unary<op::Softplus>(a); }
std::vector<Operator> convert_tanh(const ConvertArgs& a) { return convert_unary<op::Tanh>(a); }

}  // namespace npu_ir
