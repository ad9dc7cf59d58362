// Conversions of the second generation's operation unit and its parts to and from their mirror
// messages; apart from the commands, which hold it, so that neither unit grows too large.
#include "vantorin_stage_convert.h"

namespace {
namespace vir = npu_ir::tu_ops::vantorin;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
using npu_ir::tu_ops::OptionStage;
}  // namespace

NPU_VANTORIN_MIRROR(vir::TensorRegisterFileSequencer, vp::TensorRegisterFileSequencer)
NPU_VANTORIN_MIRROR(vir::DotProductEngine, vp::DotProductEngine)
NPU_VANTORIN_MIRROR(vir::FeedBuffer, vp::FeedBuffer)
NPU_VANTORIN_MIRROR_OPT(OptionStage<vir::OperationUnit>, vp::OptionOperationUnit)
