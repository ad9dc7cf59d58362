// The member message of LowLevelTuContraction: its contraction is always written, also when
// every field holds its default.
#include "member.h"
#include "npu_ir/operator.h"
#include "npu_ir/tu_contraction_proxy.h"

namespace npu_ir::proxy::operator_::detail {

template <>
struct Field<npu_ir::TuContraction> {
  using Mirror = std::optional<proxy::tu_contraction::TuContraction>;
  static Mirror to(npu_ir::TuContraction&& v) { return proxy::tu_contraction::to_mirror(std::move(v)); }
  static npu_ir::TuContraction from(Mirror&& m) {
    if (!m) return {};
    return proxy::tu_contraction::from_mirror(std::move(*m));
  }
};

const MemberOps* tu_contraction_member() {
  static constexpr MemberOps ops = member_ops<OperatorKind::LowLevelTuContraction>();
  return &ops;
}

}  // namespace npu_ir::proxy::operator_::detail
