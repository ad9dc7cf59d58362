// Logic and comparisons: And, Not, and the second-generation-only Equal, GreaterOrEqual, Less and
// Where.
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_and(const ConvertArgs& a) { return convert_binary<op::And>(a); }
std::vector<Operator> convert_not(const ConvertArgs& a) { return convert_unary<op::Not>(a); }

std::vector<Operator> convert_equal(const ConvertArgs& a) {
  require_vantorin(a.node);
  return convert_binary<op::Equal>(a);
}

std::vector<Operator> convert_greater_or_equal(const ConvertArgs& a) {
  require_vantorin(a.node);
  return convert_binary<op::GreaterOrEqual>(a);
}

std::vector<Operator> convert_less(const ConvertArgs& a) {
  require_vantorin(a.node);
  return convert_binary<op::Less>(a);
}

std::vector<Operator> convert_where(const ConvertArgs& a) {
  require_vantorin(a.node);
  TensorIndex cond = a.input_index(0);
  TensorIndex lhs = a.input_index(1);
  TensorIndex rhs = a.input_index(2);
  TensorIndex out = a.output_index(0);
  return a.one(op::Where{cond, lhs, rhs, out});
}

}  // namespace npu_ir
