// The member message of LowLevelPassOps: its scratchpad entries and its vector pass program.
#include "member.h"
#include "npu_ir/operator.h"
#include "npu_ir/pass_ops_proxy.h"

namespace npu_ir::proxy::operator_::detail {

// The carried program is always written, also when every field holds its default.
template <>
struct Field<npu_ir::PassOps> {
  using Mirror = std::optional<proxy::pass_ops::PassOps>;
  static Mirror to(npu_ir::PassOps&& v) { return proxy::pass_ops::to_mirror(std::move(v)); }
  static npu_ir::PassOps from(Mirror&& m) {
    // Absent: what an empty program message reads as.
    return proxy::pass_ops::from_mirror(m ? std::move(*m) : proxy::pass_ops::PassOps{});
  }
};

// A scratchpad entry: the pass id narrowed first, then the tensor index.
template <>
struct Field<std::pair<npu_ir::PassId, TensorIndex>> {
  using Mirror = PassTensorIndex;
  static Mirror to(std::pair<npu_ir::PassId, TensorIndex>&& v) {
    if (v.first.value > std::numeric_limits<uint32_t>::max()) throw TryFromIntError();
    const auto k = static_cast<uint32_t>(v.first.value);
    return PassTensorIndex{k, narrow_index(v.second)};
  }
  static std::pair<npu_ir::PassId, TensorIndex> from(Mirror&& m) {
    return {npu_ir::PassId{m.k}, TensorIndex::from_u32(m.v)};
  }
};

const MemberOps* pass_ops_member() {
  static constexpr MemberOps ops = member_ops<OperatorKind::LowLevelPassOps>();
  return &ops;
}

}  // namespace npu_ir::proxy::operator_::detail
