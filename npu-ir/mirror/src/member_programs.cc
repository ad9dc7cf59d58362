// The member messages of the program-carrying kinds whose programs have mirror messages
// (OstrelCommand, LowLevelPassOps, LowLevelTuContraction, LowLevelTuOps, VantorinCommand), in one
// unit so that the operator umbrella and the program mirrors are parsed once (build cost).
#include "member.h"
#include "npu_ir/operator.h"
#include "npu_ir/ostrel_proxy.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_ir/tu_contraction_proxy.h"
#include "npu_ir/vantorin_command_proxy.h"
#include "npu_ir/vantorin_proxy.h"

namespace npu_ir::proxy::operator_::detail {

namespace vir = tu_ops::vantorin;
namespace vp = tu_ops::vantorin::proxy;

// ---- OstrelCommand: its first-generation tensor-unit command is always written, also when every
// field holds its default.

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

// ---- LowLevelPassOps: its scratchpad entries and its vector pass program.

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

// ---- LowLevelTuContraction: its contraction is always written, also when every field holds its
// default.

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

// ---- LowLevelTuOps: its second-generation tensor units, element by element.

template <>
struct Field<vir::TensorUnit> {
  using Mirror = vp::TensorUnit;
  static Mirror to(vir::TensorUnit&& v) { return vantorin::to_mirror<vir::TensorUnit, vp::TensorUnit>(std::move(v)); }
  static vir::TensorUnit from(Mirror&& m) {
    return vantorin::from_mirror<vir::TensorUnit, std::optional<vp::TensorUnit>>(std::move(m));
  }
};

const MemberOps* tu_ops_member() {
  static constexpr MemberOps ops = member_ops<OperatorKind::LowLevelTuOps>();
  return &ops;
}

// ---- VantorinCommand: its second-generation command, always written.

template <>
struct Field<npu_ir::VantorinCommandRecord> {
  using Mirror = std::optional<vp::Command>;
  static Mirror to(npu_ir::VantorinCommandRecord&& v) { return vantorin::to_mirror<vir::Command, vp::Command>(std::move(v)); }
  static npu_ir::VantorinCommandRecord from(Mirror&& m) {
    return vantorin::from_mirror<vir::Command, std::optional<vp::Command>>(std::move(m));
  }
};

const MemberOps* vantorin_command_member() {
  static constexpr MemberOps ops = member_ops<OperatorKind::VantorinCommand>();
  return &ops;
}

}  // namespace npu_ir::proxy::operator_::detail
