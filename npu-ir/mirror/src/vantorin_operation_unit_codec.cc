// The protobuf codec of the second generation's operation-unit message, instantiated once.
#include "npu_ir/vantorin_command_proxy.h"

NPU_VANTORIN_ROOT_CODEC(, npu_ir::tu_ops::vantorin::proxy::OptionOperationUnit)
