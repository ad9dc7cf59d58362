// The compact codec of the second generation's whole tensor unit, instantiated once.
#include "npu_ir/tu_units/vantorin.h"

NPU_TU_COMPACT_ROOT(, npu_ir::tu_ops::vantorin::TensorUnit)
