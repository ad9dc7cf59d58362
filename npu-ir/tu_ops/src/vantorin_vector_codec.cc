// The protobuf codec of the second generation's operation-unit and vector messages, instantiated once.
#include "npu_ir/tu_ops/vantorin/vector_proxy.h"

NPU_VANTORIN_VECTOR_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
