// Gather: the first "axis" attribute, made non-negative with the data tensor's rank. The host
// executor picks one scalar index only; indices with axes (a channel reorder, a lookup of several
// rows) stay with ONNX Runtime, which computes them exactly, rather than fail every run.
#include "converter.h"

namespace npu_ir {

std::vector<Operator> convert_gather(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  TensorIndex indices = a.input_index(1);
  const AttributeProto* attr = find_attribute(a.node, "axis");
  std::uint64_t axis = normalize_axis(attr ? attr->i : 0, a.tensor(in).shape().ndim());
  if (a.tensor(indices).shape().ndim() != 0) {
    std::string dims;
    for (std::uint64_t d : a.tensor(indices).shape().sizes()) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    refuse_logged(a.node, "'Gather' of an index tensor [" + dims + "] cannot be accelerated yet: only a single index can");
  }
  return a.one(op::Gather{in, indices, out, axis});
}

}  // namespace npu_ir
