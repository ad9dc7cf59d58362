// The protobuf codec of the second generation's operation-unit and vector messages and the copies
// and moves of the largest, instantiated once.
#include "npu_ir/tu_ops/vantorin/vector_proxy.h"

NPU_VANTORIN_VECTOR_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)

NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, GlobalAdderTree)
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, VectorEngine)
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, VectorRegisterFileSequencer)
