// LeakyRelu: the last "alpha" attribute widened to f64 (default 0.01); any other attribute fails.
#include "../converter.h"

namespace npu_ir {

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

}  // namespace npu_ir
