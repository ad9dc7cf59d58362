// The conversion steps of the second generation's vector-engine pass, for the translation units
// that convert it or hold it (the execute command).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "npu_ir/vantorin_pass_proxy.h"
#include "pass_ops_convert.h"
#include "record_convert.h"
#include "tu_convert.h"

namespace npu_ir::proxy::convert {

namespace vpir = npu_ir::tu_ops::vantorin;
namespace vpm = npu_ir::tu_ops::vantorin::proxy;

// The branch ids share the pass programs' message; in a vector-engine pass they name this type.
inline constexpr std::string_view kVePassValidBranchIdsPath = "crate :: proxy :: tu_ops :: vantorin :: ValidBranchIds";

// An operand without member is the integer constant 0, not a failure.
template <>
struct Conv<vpir::VeRhs, vpm::VeRhs> {
  static vpm::VeRhs to(vpir::VeRhs&& v) { return oneof_to<vpir::VeRhs, vpm::VeRhs>(std::move(v)); }
  static vpir::VeRhs from(vpm::VeRhs&& m) {
    if (!m.inner) return vpir::VeRhs{vpir::VeRhs::Const{pir::PoValue::from_i32(0)}};
    return oneof_from<vpir::VeRhs, vpm::VeRhs>(std::move(m));
  }
};

template <>
struct Conv<vpir::VePassBranch, vpm::VePassBranch> {
  static vpm::VePassBranch to(vpir::VePassBranch&& v) {
    vpm::VePassBranch out;
    out.operand = named("operand", [&] {
      return Conv<std::optional<vpir::VeRhs>, std::optional<vpm::VeRhs>>::to(std::move(v.operand));
    });
    out.operand2 = Conv<std::optional<pir::PoValue>, std::optional<pm::PoValue>>::to(std::move(v.operand2));
    out.valid_branch_ids = named("valid_branch_ids", [&] {
      return to_mirror<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(v.valid_branch_ids));
    });
    return out;
  }
  static vpir::VePassBranch from(vpm::VePassBranch&& m) {
    vpir::VePassBranch out;
    out.operand = named("operand", [&] {
      return Conv<std::optional<vpir::VeRhs>, std::optional<vpm::VeRhs>>::from(std::move(m.operand));
    });
    out.operand2 = Conv<std::optional<pir::PoValue>, std::optional<pm::PoValue>>::from(std::move(m.operand2));
    out.valid_branch_ids = named("valid_branch_ids", [&] {
      if (!m.valid_branch_ids) return pir::ValidBranchIds{};
      return oneof_from<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(*m.valid_branch_ids),
                                                                 kVePassValidBranchIdsPath);
    });
    return out;
  }
};

}  // namespace npu_ir::proxy::convert
