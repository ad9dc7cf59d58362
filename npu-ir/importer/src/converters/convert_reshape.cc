// Shape-only converters: Reshape, Flatten, Squeeze, Unsqueeze, Expand and Identity. The target
// shape (input, "axis" or "axes") is carried by the output's described shape.
#include <algorithm>

#include "npu_ir/verify.h"
#include "npu_utils/text.h"
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_reshape(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
// The output's described shape carries the flattening, but an axis beyond the input's rank has
// none: ONNX Runtime refuses such a node, so the import does too.
std::vector<Operator> convert_flatten(const ConvertArgs& a) {
  const std::uint64_t r = a.tensor(a.input_index(0)).shape().ndim();
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name != "axis") continue;
    const std::int64_t v = count_axis_from_end(attr.i, r);
    if (v < 0 || static_cast<std::uint64_t>(v) > r) {
      throw OnnxFormatError("Flatten.axis: " + std::to_string(attr.i) + " is outside [-" + std::to_string(r) + ", " +
                            std::to_string(r) + "], the axes of its rank-" + std::to_string(r) + " input");
    }
  }
  return convert_unary<op::Reshape>(a);
}
std::vector<Operator> convert_squeeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_unsqueeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }

// The NPU's broadcast lines the two shapes up from the left once both have four axes (leading 1s
// added), which is ONNX's alignment from the right only up to four axes or where no axis
// disagrees: an Expand that adds axes to more than four stays with ONNX Runtime where its
// verification refuses it, rather than fail every run. (One that a convolution's or a pool's
// layout would reach is sent there once every node is converted.)
std::vector<Operator> convert_expand(const ConvertArgs& a) {
  const npu_ir_common::TensorShape& in = a.tensor(a.input_index(0)).shape();
  const npu_ir_common::TensorShape& out = a.tensor(a.output_index(0)).shape();
  if (in.ndim() != out.ndim() && out.ndim() > 4) {
    if (const std::optional<std::string> failure = broadcast_shape_failure(in, out)) {
      refuse_logged(a.node, "'Expand' of a [" + npu_utils::join_display(in.sizes(), ", ") + "] tensor to [" +
                                npu_utils::join_display(out.sizes(), ", ") + "] cannot be accelerated yet: " + *failure);
    }
  }
  return convert_unary<op::Broadcast>(a);
}

std::vector<Operator> convert_identity(const ConvertArgs& a) { return convert_unary<op::Noop>(a); }

}  // namespace npu_ir
