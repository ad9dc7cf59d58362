// Gather: the first "axis" attribute, made non-negative with the data tensor's rank.
#include "../converter.h"

namespace npu_ir {

std::vector<Operator> convert_gather(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  TensorIndex indices = a.input_index(1);
  auto rank = static_cast<std::int64_t>(a.tensor(in).shape().ndim());
  const AttributeProto* attr = find_attribute(a.node, "axis");
  std::int64_t axis = attr ? attr->i : 0;
  if (axis < 0) axis += rank;
  if (axis < 0) throw_integer_conversion();
  return a.one(op::Gather{in, indices, out, static_cast<std::uint64_t>(axis)});
}

}  // namespace npu_ir
