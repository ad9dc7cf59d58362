// Cast: second NPU generation only; the "to" attribute must match the output's element type, and
// the host executor widens only Int8 to Int32 and Bfloat16 to Float32 (of the types ONNX names).
#include "converter.h"

namespace npu_ir {

std::vector<Operator> convert_cast(const ConvertArgs& a) {
  require_vantorin(a.node);
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  const AttributeProto* to = find_attribute(a.node, "to");
  if (!to) throw OnnxImportError("failed to find the required 'to' attribute of Cast '" + a.output(0) + "'");
  auto target = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(to->i)));
  std::int32_t elem_type = tensor_type_of(a.ctx, a.ctx.value_info(a.output(0))).elem_type;
  if (target != elem_type) {
    throw OnnxImportError("the data type (" + data_type_debug(elem_type) +
                          ") of output tensor does not match with the given 'to' attribute (" +
                          data_type_debug(target) + ")");
  }
  // Any other pair (token ids or a mask to Float32, Float32 to Int32) would fail every run, so it
  // stays with ONNX Runtime.
  using npu_ir_common::ElementKind;
  const ElementKind from = a.tensor(in).element_type().kind(), into = a.tensor(out).element_type().kind();
  if (!(from == ElementKind::Int8 && into == ElementKind::Int32) &&
      !(from == ElementKind::Bfloat16 && into == ElementKind::Float32)) {
    refuse_logged(a.node, "'Cast' from " + std::string(npu_ir_common::kind_name(from)) + " to " +
                              std::string(npu_ir_common::kind_name(into)) +
                              " cannot be accelerated yet: the NPU widens only Int8 to Int32 and Bfloat16 to Float32");
  }
  return a.one(op::Cast{in, out});
}

}  // namespace npu_ir
