// The dispatcher's own conversions without attributes: Abs, Add and And.
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_abs(const ConvertArgs& a) { return convert_unary<op::Abs>(a); }
std::vector<Operator> convert_add(const ConvertArgs& a) { return convert_binary<op::Add>(a); }
std::vector<Operator> convert_and(const ConvertArgs& a) { return convert_binary<op::And>(a); }

}  // namespace npu_ir
