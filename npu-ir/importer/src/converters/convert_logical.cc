// Logic and comparisons: And, Not, and the second-generation-only Equal, GreaterOrEqual, Less and
// Where. The host executor computes none of them yet, so each stays with ONNX Runtime (after the
// generation check, whose reason comes first where it applies) rather than fail every run.
#include "converter.h"

namespace npu_ir {

namespace {

[[noreturn]] void refuse_second_generation(const ConvertArgs& a) {
  require_vantorin(a.node);
  refuse_uncomputed(a);
}

}  // namespace

std::vector<Operator> convert_and(const ConvertArgs& a) { refuse_uncomputed(a); }
std::vector<Operator> convert_not(const ConvertArgs& a) { refuse_uncomputed(a); }
std::vector<Operator> convert_equal(const ConvertArgs& a) { refuse_second_generation(a); }
std::vector<Operator> convert_greater_or_equal(const ConvertArgs& a) { refuse_second_generation(a); }
std::vector<Operator> convert_less(const ConvertArgs& a) { refuse_second_generation(a); }
std::vector<Operator> convert_where(const ConvertArgs& a) { refuse_second_generation(a); }

}  // namespace npu_ir
