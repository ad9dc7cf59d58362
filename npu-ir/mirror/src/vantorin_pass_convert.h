// The conversion steps of the second generation's vector-engine pass, for the translation units
// that convert it or hold it (the execute command).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "npu_ir/pass_ops/ve_pass.h"
#include "npu_ir/vantorin_pass_proxy.h"
#include "pass_ops_convert.h"
#include "record_convert.h"
#include "tu_convert.h"

namespace npu_ir::proxy::convert {

namespace vpir = npu_ir::tu_ops::vantorin;
namespace vpm = npu_ir::tu_ops::vantorin::proxy;

// The branch ids share the pass programs' message; in a vector-engine pass they name this type.
inline constexpr std::string_view kVePassValidBranchIdsPath = "crate :: proxy :: tu_ops :: vantorin :: ValidBranchIds";

// Converted out of line, in vantorin_pass_proxy.cc, so that the units holding a pass (the execute
// command) do not instantiate its tree again (build cost).

// An operand without member is the integer constant 0, not a failure.
template <>
struct Conv<vpir::VeRhs, vpm::VeRhs> {
  static vpm::VeRhs to(vpir::VeRhs&& v);
  static vpir::VeRhs from(vpm::VeRhs&& m);
};

template <>
struct Conv<vpir::VePassBranch, vpm::VePassBranch> {
  static vpm::VePassBranch to(vpir::VePassBranch&& v);
  static vpir::VePassBranch from(vpm::VePassBranch&& m);
};

}  // namespace npu_ir::proxy::convert
