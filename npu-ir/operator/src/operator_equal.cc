// Operator equality: the field-by-field comparison over every kind record. A unit of its own, since
// instantiating the comparison of every record costs as much as the rest of the accessors.
#include "npu_ir/operator.h"
#include "npu_ir/operator_fields.h"

#include <string_view>

#include "operator_fields.h"

namespace npu_ir {

namespace {
// The per-field step, one function object for every kind, so that each field type's comparison
// is compiled once rather than once per kind (build cost).
struct EqualField {
  bool& equal;
  template <class V>
  void operator()(FieldRole, std::string_view, const V& x, const V& y) const {
    equal = equal && fields::attr_eq(x, y);
  }
};
}  // namespace

bool operator==(const OperatorOption& a, const OperatorOption& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == OperatorKind::SubGraph) return false;
  if (a.kind() == OperatorKind::LeakyRelu) {
    const auto& x = *a.get_if<op::LeakyRelu>();
    const auto& y = *b.get_if<op::LeakyRelu>();
    return x.input == y.input && x.output == y.output && x.alpha == y.alpha;
  }
  return a.visit([&](const auto& ka) {
    using K = std::decay_t<decltype(ka)>;
    const K& kb = *b.get_if<K>();
    bool equal = true;
    K::walk_fields(EqualField{equal}, ka, kb);
    return equal;
  });
}

}  // namespace npu_ir
