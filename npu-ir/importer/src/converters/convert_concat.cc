// Concat: the "axis" attribute made non-negative with input 0's described rank.
#include "converter.h"

namespace npu_ir {

std::vector<Operator> convert_concat(const ConvertArgs& a) {
  const AttributeProto* attr = find_attribute(a.node, "axis");
  if (!attr) throw OnnxImportError("failed to find the required 'axis' attribute of Concat '" + a.output(0) + "'");
  std::uint64_t rank = 0;  // read only for a negative axis
  if (attr->i < 0) {
    const ValueInfoProto& info = a.ctx.value_info(a.input(0));
    const auto& tt = tensor_type_of(a.ctx, info);
    if (!tt.shape) {
      std::string message = "The static shape of tensor '" + info.name + "' has to be provided";
      log_refusal_reason(message);
      throw UncompilableOnnxNode::from_node_with(a.node, message);
    }
    rank = tt.shape->dim.size();
  }
  std::int64_t axis = count_axis_from_end(attr->i, rank);
  std::vector<TensorIndex> inputs = resolve_input_indices(a.ctx, a.node);
  TensorIndex out = a.output_index(0);
  // The tensors are resolved first: a missing one is the error the model gets.
  if (axis < 0 || axis > 255) throw_integer_conversion();
  return a.one(op::Concatenation{std::move(inputs), out, AxisIndex(static_cast<std::uint8_t>(axis))});
}

}  // namespace npu_ir
