// The member message of OstrelCommand: its first-generation tensor-unit command is always written,
// also when every field holds its default.
#include "member.h"
#include "npu_ir/operator.h"
#include "npu_ir/ostrel_proxy.h"

namespace npu_ir::proxy::operator_::detail {

template <>
struct Field<npu_ir::OstrelCommandRecord> {
  using Mirror = std::optional<proxy::ostrel::Command>;
  static Mirror to(npu_ir::OstrelCommandRecord&& v) { return proxy::ostrel::to_mirror(std::move(v)); }
  static npu_ir::OstrelCommandRecord from(Mirror&& m) { return proxy::ostrel::from_mirror(std::move(m)); }
};

const MemberOps* ostrel_command_member() {
  static constexpr MemberOps ops = member_ops<OperatorKind::OstrelCommand>();
  return &ops;
}

}  // namespace npu_ir::proxy::operator_::detail
