// The member message of VantorinCommand: its second-generation command, always written.
#include "member.h"
#include "npu_ir/operator.h"
#include "npu_ir/vantorin_command_proxy.h"
#include "npu_ir/vantorin_proxy.h"

namespace npu_ir::proxy::operator_::detail {

namespace vir = tu_ops::vantorin;
namespace vp = tu_ops::vantorin::proxy;

// Has to be visible before member_ops is instantiated below, because Inner derives the slot type
// of this record from its Mirror.
template <>
struct Field<npu_ir::VantorinCommandRecord> {
  using Mirror = std::optional<vp::Command>;
  static Mirror to(npu_ir::VantorinCommandRecord&& v) { return vantorin::to_mirror<vir::Command, vp::Command>(std::move(v)); }
  static npu_ir::VantorinCommandRecord from(Mirror&& m) {
    // The optional is handed over whole, so the reading of an absent command is decided by
    // from_mirror and not here.
    return vantorin::from_mirror<vir::Command, std::optional<vp::Command>>(std::move(m));
  }
};

const MemberOps* vantorin_command_member() {
  // One table entry with static storage, so callers may keep the pointer.
  static constexpr MemberOps ops = member_ops<OperatorKind::VantorinCommand>();
  return &ops;
}

}  // namespace npu_ir::proxy::operator_::detail
