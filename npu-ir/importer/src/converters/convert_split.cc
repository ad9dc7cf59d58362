// Split: one Slice per output along the split axis, each output as long as its described shape.
#include "converter.h"

namespace npu_ir {

std::vector<Operator> convert_split(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  std::uint64_t r = a.tensor(in).shape().ndim();
  std::uint64_t axis = 0;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "axis") {
      axis = normalize_axis(attr.i, r);
    } else if (attr.name == "split") {
      if (a.ctx.opset_version >= 13) throw OnnxFormatError("Split.split");
    } else if (attr.name != "num_outputs" || a.ctx.opset_version < 18) {
      // num_outputs, opset 18's count of parts, is not read: the outputs' shapes give the parts.
      throw OnnxFormatError("Split." + attr.name);
    }
  }
  if (axis >= r) throw OnnxFormatError("Split.axis: " + std::to_string(axis));
  std::vector<Operator> ops;
  std::vector<std::uint64_t> offset(r, 0);
  std::uint64_t in_size = a.tensor(in).shape().sizes()[axis];
  for (const std::string& name : a.node.output) {
    TensorIndex out = a.ctx.find_tensor_value_info(name);
    const TensorShape& os = a.tensor(out).shape();
    if (os.ndim() != r) throw OnnxFormatError("Split: output " + name + " has another rank than the input");
    std::uint64_t part = os.index(AxisIndex::try_from(axis));
    if (part > in_size - offset[axis]) {
      throw OnnxFormatError("Split: the outputs are longer than the input along axis " + std::to_string(axis));
    }
    ops.emplace_back(name, op::Slice{in, out, offset, std::vector<std::int64_t>(r, 1)});
    offset[axis] += part;
  }
  // The parts cover the input: ONNX Runtime refuses a split whose sizes do not add up to it.
  if (!a.node.output.empty() && offset[axis] != in_size) {
    throw OnnxFormatError("Split: the outputs' sizes along axis " + std::to_string(axis) + " add up to " +
                          std::to_string(offset[axis]) + ", not the input's " + std::to_string(in_size));
  }
  return ops;
}

}  // namespace npu_ir
