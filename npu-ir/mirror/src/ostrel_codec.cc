// The protobuf codec of the first generation's tensor-unit and command messages and the copies
// and moves of the largest, instantiated once.
#include "npu_ir/ostrel_proxy.h"

NPU_OSTREL_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)

NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, FetchSequencer)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, FetchUnit)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, OperationUnit)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, CommitUnit)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, CommandTuExec)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, Command)
