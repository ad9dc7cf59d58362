// The compact codec of the stage that the second generation's command and whole tensor unit
// both hold, compiled once and lightly optimised: no user waits on it.
#include "npu_ir/tu_units/vantorin.h"

NPU_VANTORIN_SHARED_STAGES(NPU_INSTANTIATE_COMPACT)
