// The protobuf codec of the tensor-unit stage messages (fetch, register-file load), instantiated once.
#include "npu_ir/tu_ops/proxy.h"

NPU_TU_OPS_PROXY_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
