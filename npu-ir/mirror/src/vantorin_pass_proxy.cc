// Mirror conversions of the second generation's vector-engine pass and its optional stage.
#include "vantorin_pass_convert.h"

// GCC takes the value-initialised members of a fresh message for uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_ir::proxy::vantorin {

namespace cv = npu_ir::proxy::convert;
namespace vir = npu_ir::tu_ops::vantorin;
namespace vmsg = npu_ir::tu_ops::vantorin::proxy;

vmsg::VePass to_mirror(vir::VePass v) { return cv::to_mirror<vir::VePass, vmsg::VePass>(std::move(v)); }
vir::VePass from_mirror(std::optional<vmsg::VePass> m) {
  return cv::from_mirror<vir::VePass, std::optional<vmsg::VePass>>(std::move(m));
}

vmsg::OptionVePass to_mirror(tu_ops::OptionStage<vir::VePass> v) {
  return *cv::to_mirror<tu_ops::OptionStage<vir::VePass>, std::optional<vmsg::OptionVePass>>(std::move(v));
}
tu_ops::OptionStage<vir::VePass> from_mirror(std::optional<vmsg::OptionVePass> m) {
  return cv::from_mirror<tu_ops::OptionStage<vir::VePass>, std::optional<vmsg::OptionVePass>>(std::move(m));
}

}  // namespace npu_ir::proxy::vantorin
