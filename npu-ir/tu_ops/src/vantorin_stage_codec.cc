// The protobuf codec of the second generation's commit, cast and transpose messages, instantiated once.
#include "npu_ir/tu_ops/vantorin/stage_proxy.h"

NPU_VANTORIN_STAGE_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
