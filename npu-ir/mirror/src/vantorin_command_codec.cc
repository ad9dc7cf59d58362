// The protobuf codec of the second generation's command and tensor-unit messages, instantiated once.
#include "npu_ir/vantorin_command_proxy.h"

NPU_VANTORIN_COMMAND_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
