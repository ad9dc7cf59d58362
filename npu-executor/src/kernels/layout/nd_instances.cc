// The one instance of the array routines declared in nd_instances.h.
#include "npu_executor_common/kernels/nd_instances.h"

NPU_EXEC_ND_INSTANCES()
