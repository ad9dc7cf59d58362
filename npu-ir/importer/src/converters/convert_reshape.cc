// Shape-only converters: Reshape, Flatten, Squeeze, Unsqueeze, Expand and Identity. The target
// shape (input, "axis" or "axes") is carried by the output's described shape.
#include "npu_utils/text.h"
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_reshape(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_flatten(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_squeeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_unsqueeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }

// The NPU's broadcast lines the two shapes up from the left once both have four axes (leading 1s
// added), which is ONNX's alignment from the right only up to four axes: an Expand that adds
// axes to more than four stays with ONNX Runtime rather than fail every run.
std::vector<Operator> convert_expand(const ConvertArgs& a) {
  const std::vector<std::uint64_t> in = a.tensor(a.input_index(0)).shape().sizes();
  const std::vector<std::uint64_t> out = a.tensor(a.output_index(0)).shape().sizes();
  if (in.size() != out.size() && out.size() > 4) {
    refuse_logged(a.node, "'Expand' of a [" + npu_utils::join_display(in, ", ") + "] tensor to [" +
                              npu_utils::join_display(out, ", ") +
                              "] cannot be accelerated yet: only to four axes, or as many as it has");
  }
  return convert_unary<op::Broadcast>(a);
}

std::vector<Operator> convert_identity(const ConvertArgs& a) { return convert_unary<op::Noop>(a); }

}  // namespace npu_ir
