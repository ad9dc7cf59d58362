// The member message of LowLevelTuOps: its second-generation tensor units, element by element.
#include "member.h"
#include "npu_ir/operator.h"
#include "npu_ir/vantorin_command_proxy.h"
#include "npu_ir/vantorin_proxy.h"

namespace npu_ir::proxy::operator_::detail {

namespace vir = tu_ops::vantorin;
namespace vp = tu_ops::vantorin::proxy;

// Must precede the member_ops use below: Inner takes its slot types and conversions from Field,
// and the list form of Field calls this one per element.
template <>
struct Field<vir::TensorUnit> {
  using Mirror = vp::TensorUnit;
  static Mirror to(vir::TensorUnit&& v) { return vantorin::to_mirror<vir::TensorUnit, vp::TensorUnit>(std::move(v)); }
  static vir::TensorUnit from(Mirror&& m) {
    // from_mirror is instantiated for an optional message, while a list element is a bare one.
    return vantorin::from_mirror<vir::TensorUnit, std::optional<vp::TensorUnit>>(std::move(m));
  }
};

const MemberOps* tu_ops_member() {
  // Static storage keeps the returned pointer valid after the call.
  static constexpr MemberOps ops = member_ops<OperatorKind::LowLevelTuOps>();
  return &ops;
}

}  // namespace npu_ir::proxy::operator_::detail
