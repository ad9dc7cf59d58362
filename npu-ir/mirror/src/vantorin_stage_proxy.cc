// Conversions of the second generation's closing stages, contexts and fetch records to and from
// their mirror messages.
#include "vantorin_convert.h"

namespace {
namespace vir = npu_ir::tu_ops::vantorin;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
using npu_ir::tu_ops::OptionStage;
}  // namespace

// The vector half converts the execution context; these forms call it.
template <>
vp::ExecutionContext npu_ir::proxy::vantorin::to_mirror<vir::ExecutionContext, vp::ExecutionContext>(
    vir::ExecutionContext v) {
  return to_mirror(std::move(v));
}
template <>
vir::ExecutionContext npu_ir::proxy::vantorin::from_mirror<vir::ExecutionContext, std::optional<vp::ExecutionContext>>(
    std::optional<vp::ExecutionContext> m) {
  return from_mirror(std::move(m));
}
NPU_VANTORIN_MIRROR(vir::ExecutionContextId, vp::ExecutionContextId)
NPU_VANTORIN_MIRROR(vir::CommitUnit, vp::CommitUnit)
NPU_VANTORIN_MIRROR(vir::AxisInfo, vp::AxisInfo)
NPU_VANTORIN_MIRROR(vir::TransposeEngine, vp::TransposeEngine)
NPU_VANTORIN_MIRROR(vir::CommitSlicer, vp::CastCompaction)
NPU_VANTORIN_MIRROR(vir::WriteToTensorRegisterFile, vp::WriteToTensorRegisterFile)
NPU_VANTORIN_MIRROR(vir::CommitTo, vp::CommitTo)
NPU_VANTORIN_MIRROR(vir::CommandStoVrf, vp::CommandStoVrf)
NPU_VANTORIN_MIRROR(vir::FetchSequencer, vp::FetchSequencer)
NPU_VANTORIN_MIRROR_OPT(vir::FetchUnit, vp::FetchUnit)
NPU_VANTORIN_MIRROR_OPT(OptionStage<vir::TransposeEngine>, vp::OptionTransposeEngine)
NPU_VANTORIN_MIRROR_OPT(OptionStage<vir::CommitSlicer>, vp::OptionCastCompaction)
