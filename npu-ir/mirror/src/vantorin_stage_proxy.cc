// Conversions of the second generation's closing stages, contexts and fetch records to and from
// their mirror messages.
#include "vantorin_convert.h"

namespace {
namespace vir = npu_ir::tu_ops::vantorin;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
using npu_ir::tu_ops::OptionStage;
}  // namespace

NPU_VANTORIN_MIRROR(vir::ExecutionContext, vp::ExecutionContext)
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
