// Shape-only converters: Reshape, Flatten, Squeeze, Unsqueeze, Expand, Identity and an inference
// Dropout. The target shape (input, "axis" or "axes") is carried by the output's described shape.
#include <algorithm>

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

// At inference a Dropout passes its input through (its ratio plays no part) and its mask is all
// true: it is the NPU's pass-through as Identity is, unless the mask is read (the NPU writes none)
// or training_mode is not a constant false, and then it stays with ONNX Runtime.
std::vector<Operator> convert_dropout(const ConvertArgs& a) {
  const NodeProto& node = a.node;
  if (node.output.size() > 1 && !node.output[1].empty()) {
    const std::string& mask = node.output[1];
    const auto& outputs = a.ctx.graph().output;
    const bool declared =
        std::any_of(outputs.begin(), outputs.end(), [&](const ValueInfoProto& o) { return o.name == mask; });
    if (declared || !a.ctx.consumers_of(mask).empty()) {
      refuse_logged(node, "'Dropout' whose mask '" + mask +
                              "' is read cannot be accelerated yet: only its pass-through output can be");
    }
  }
  if (node.input.size() > 2 && !node.input[2].empty()) {
    const std::string& mode = node.input[2];
    const TensorProto* init = a.ctx.initializer(mode);
    bool inference = init && npu_onnx::data_type_from_i32(init->data_type) == npu_onnx::DataType::Bool;
    if (inference) {
      for (std::int32_t v : initializer_integers(*init)) inference = inference && v == 0;
    }
    if (!inference) {
      refuse_logged(node, "'Dropout' whose training_mode '" + mode +
                              "' is not a constant false cannot be accelerated yet: only at inference is it a "
                              "pass-through");
    }
  }
  return convert_unary<op::Noop>(a);
}

}  // namespace npu_ir
