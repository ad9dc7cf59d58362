// Member messages of one part of the kind table (split for build cost).
#include "member.h"

namespace npu_ir::proxy::operator_::detail {

template <>
const MemberOps* member_part_table<1>() {
  static constexpr auto table = member_table<kPartBounds[1], kPartBounds[2]>();
  return table.data();
}

}  // namespace npu_ir::proxy::operator_::detail
