// Conversion of the second generation's whole tensor units (the elements of LowLevelTuOps) to and
// from their mirror messages; apart from the commands so that neither unit grows too large.
#include "vantorin_convert.h"

namespace {
namespace vir = npu_ir::tu_ops::vantorin;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
}  // namespace

NPU_VANTORIN_MIRROR(vir::TensorUnit, vp::TensorUnit)
