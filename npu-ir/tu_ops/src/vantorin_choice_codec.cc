// The protobuf codec of the second generation's small choice messages, instantiated once.
#include "npu_ir/tu_ops/vantorin/choice_proxy.h"

NPU_VANTORIN_CHOICE_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
