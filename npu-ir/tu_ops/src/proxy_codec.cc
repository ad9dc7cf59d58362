// The protobuf codec of the tensor-unit stage messages (fetch, register-file load) and the copies
// and moves of the two largest, instantiated once.
#include "npu_ir/tu_ops/proxy.h"

NPU_TU_OPS_PROXY_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)

NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, FetchSequencer)
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, LoadRegisterFile)
