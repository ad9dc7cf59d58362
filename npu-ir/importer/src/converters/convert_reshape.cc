// Shape-only converters: Reshape, Flatten, Squeeze, Unsqueeze, Expand and Identity. The target
// shape (input, "axis" or "axes") is carried by the output's described shape.
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_reshape(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_flatten(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_squeeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_unsqueeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_expand(const ConvertArgs& a) { return convert_unary<op::Broadcast>(a); }
std::vector<Operator> convert_identity(const ConvertArgs& a) { return convert_unary<op::Noop>(a); }

}  // namespace npu_ir
