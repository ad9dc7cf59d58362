// The compact codec and the copy, move, destroy, equality and debug members of the second
// generation's whole tensor unit, compiled once and lightly optimised: no user waits on them.
#include "npu_ir/tu_units/vantorin.h"

NPU_INSTANTIATE_COMPACT(npu_ir::tu_ops::vantorin::TensorUnit)

namespace npu_ir::tu_ops::vantorin {

TensorUnit::TensorUnit(const TensorUnit&) = default;
TensorUnit::TensorUnit(TensorUnit&&) noexcept = default;
TensorUnit& TensorUnit::operator=(const TensorUnit&) = default;
TensorUnit& TensorUnit::operator=(TensorUnit&&) noexcept = default;
TensorUnit::~TensorUnit() = default;

bool operator==(const TensorUnit& a, const TensorUnit& b) { return npu_utils::record_equal(a, b); }
void TensorUnit::fmt_debug(npu_utils::Formatter& f) const { npu_utils::write_record_debug(f, *this); }

}  // namespace npu_ir::tu_ops::vantorin
