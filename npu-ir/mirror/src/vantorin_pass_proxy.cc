// Mirror conversions of the second generation's vector-engine pass and its optional stage.
#include "vantorin_pass_convert.h"

// GCC takes the value-initialised members of a fresh message for uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_ir::proxy::convert {

vpm::VeRhs Conv<vpir::VeRhs, vpm::VeRhs>::to(vpir::VeRhs&& v) { return oneof_to<vpir::VeRhs, vpm::VeRhs>(std::move(v)); }
vpir::VeRhs Conv<vpir::VeRhs, vpm::VeRhs>::from(vpm::VeRhs&& m) {
  // This test has to come before oneof_from, which throws EmptyObject for a message whose inner is
  // unset.
  if (!m.inner) return vpir::VeRhs{vpir::VeRhs::Const{pir::PoValue::from_i32(0)}};
  return oneof_from<vpir::VeRhs, vpm::VeRhs>(std::move(m));
}

vpm::VePassBranch Conv<vpir::VePassBranch, vpm::VePassBranch>::to(vpir::VePassBranch&& v) {
  vpm::VePassBranch out;
  // named adds the field's name to a failure raised inside the lambda, as record_to would do for a
  // generically converted record.
  out.operand = named("operand", [&] {
    return Conv<std::optional<vpir::VeRhs>, std::optional<vpm::VeRhs>>::to(std::move(v.operand));
  });
  out.operand2 = Conv<std::optional<pir::PoValue>, std::optional<pm::PoValue>>::to(std::move(v.operand2));
  out.valid_branch_ids = named("valid_branch_ids", [&] {
    // The result is stored whatever the ids hold, so even default ids are written as a present
    // message; reading accepts an absent one as well.
    return to_mirror<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(v.valid_branch_ids));
  });
  return out;
}
vpir::VePassBranch Conv<vpir::VePassBranch, vpm::VePassBranch>::from(vpm::VePassBranch&& m) {
  vpir::VePassBranch out;
  out.operand = named("operand", [&] {
    return Conv<std::optional<vpir::VeRhs>, std::optional<vpm::VeRhs>>::from(std::move(m.operand));
  });
  out.operand2 = Conv<std::optional<pir::PoValue>, std::optional<pm::PoValue>>::from(std::move(m.operand2));
  out.valid_branch_ids = named("valid_branch_ids", [&] {
    if (!m.valid_branch_ids) return pir::ValidBranchIds{};
    // The path argument is why this field is converted by hand: FieldConv passes only the message,
    // so a failure would carry the path of the shared message type.
    return Conv<pir::ValidBranchIds, pm::ValidBranchIds>::from(std::move(*m.valid_branch_ids),
                                                               kVePassValidBranchIdsPath);
  });
  return out;
}

}  // namespace npu_ir::proxy::convert

namespace npu_ir::proxy::vantorin {

namespace cv = npu_ir::proxy::convert;
namespace vir = npu_ir::tu_ops::vantorin;
namespace vmsg = npu_ir::tu_ops::vantorin::proxy;

vmsg::VePass to_mirror(vir::VePass v) { return cv::to_mirror<vir::VePass, vmsg::VePass>(std::move(v)); }
vir::VePass from_mirror(std::optional<vmsg::VePass> m) {
  return cv::from_mirror<vir::VePass, std::optional<vmsg::VePass>>(std::move(m));
}

vmsg::OptionVePass to_mirror(tu_ops::OptionStage<vir::VePass> v) {
  // The dereference relies on the Conv for Option-shaped oneofs, which returns an engaged optional
  // even for an empty stage, with member 1 set. The generic optional rule would give nullopt
  // there.
  return *cv::to_mirror<tu_ops::OptionStage<vir::VePass>, std::optional<vmsg::OptionVePass>>(std::move(v));
}
tu_ops::OptionStage<vir::VePass> from_mirror(std::optional<vmsg::OptionVePass> m) {
  // An absent message and one with member 1 set both give an empty stage, while a present message
  // with no member throws EmptyObject.
  return cv::from_mirror<tu_ops::OptionStage<vir::VePass>, std::optional<vmsg::OptionVePass>>(std::move(m));
}

}  // namespace npu_ir::proxy::vantorin
