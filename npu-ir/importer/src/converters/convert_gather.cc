// Gather: the first "axis" attribute, made non-negative with the data tensor's rank.
#include "converter.h"

namespace npu_ir {

std::vector<Operator> convert_gather(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  TensorIndex indices = a.input_index(1);
  const AttributeProto* attr = find_attribute(a.node, "axis");
  std::uint64_t axis = normalize_axis(attr ? attr->i : 0, a.tensor(in).shape().ndim());
  return a.one(op::Gather{in, indices, out, axis});
}

}  // namespace npu_ir
