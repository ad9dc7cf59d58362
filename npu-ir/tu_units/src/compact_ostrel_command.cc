// The compact codec of the first generation's command, instantiated once.
#include "npu_ir/tu_units/ostrel.h"

NPU_TU_COMPACT_ROOT(, npu_ir::tu_ops::ostrel::Command)
