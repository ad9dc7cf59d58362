// The compact codec and the copy, move and destroy members of the second generation's whole
// tensor unit, compiled once and lightly optimised: no user waits on them.
#include "npu_ir/tu_units/vantorin.h"

NPU_TU_COMPACT_ROOT(, npu_ir::tu_ops::vantorin::TensorUnit)

namespace npu_ir::tu_ops::vantorin {

TensorUnit::TensorUnit(const TensorUnit&) = default;
TensorUnit::TensorUnit(TensorUnit&&) noexcept = default;
TensorUnit& TensorUnit::operator=(const TensorUnit&) = default;
TensorUnit& TensorUnit::operator=(TensorUnit&&) noexcept = default;
TensorUnit::~TensorUnit() = default;

}  // namespace npu_ir::tu_ops::vantorin
