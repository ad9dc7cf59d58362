// Elu: the first "alpha" attribute (default 1.0); other attributes are ignored.
#include "../converter.h"

namespace npu_ir {

std::vector<Operator> convert_elu(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  const AttributeProto* alpha = find_attribute(a.node, "alpha");
  return a.one(op::Elu{in, out, alpha ? alpha->f : 1.0f});
}

}  // namespace npu_ir
