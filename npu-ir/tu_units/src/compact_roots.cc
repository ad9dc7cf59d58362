// The compact codec of both generations' commands and of the whole tensor unit, instantiated once.
#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/vantorin.h"

NPU_TU_COMPACT_ROOT(, npu_ir::tu_ops::vantorin::Command)
NPU_TU_COMPACT_ROOT(, npu_ir::tu_ops::vantorin::TensorUnit)
NPU_TU_COMPACT_ROOT(, npu_ir::tu_ops::ostrel::Command)
