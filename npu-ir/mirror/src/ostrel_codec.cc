// The protobuf codec and equality of the first generation's tensor-unit and command messages and
// the copies and moves of the largest, instantiated once.
#include "npu_ir/ostrel_proxy.h"

NPU_OSTREL_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_RECORDS_OSTREL_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)

NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, FetchSequencer)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, FetchUnit)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, OperationUnit)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, CommitUnit)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, CommandTuExec)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::ostrel, Command)
