// Conversions of the second generation's commands and whole tensor units (the elements of
// LowLevelTuOps) to and from their mirror messages.
#include "vantorin_convert.h"

namespace {
namespace vir = npu_ir::tu_ops::vantorin;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
using npu_ir::tu_ops::OptionStage;
}  // namespace

NPU_VANTORIN_MIRROR_OPT(OptionStage<vir::WriteToTensorRegisterFile>, vp::OptionWriteToTensorRegisterFile)
NPU_VANTORIN_MIRROR(vir::CommandTuExec, vp::CommandTuExec)
NPU_VANTORIN_MIRROR(vir::CommandStoTrf, vp::CommandStoTrf)
NPU_VANTORIN_MIRROR(vir::Command, vp::Command)

NPU_VANTORIN_MIRROR(vir::TensorUnit, vp::TensorUnit)
