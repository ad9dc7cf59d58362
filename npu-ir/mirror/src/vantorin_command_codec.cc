// The protobuf codec and equality of the second generation's command and tensor-unit messages and
// the copies and moves of the largest, instantiated once.
#include "npu_ir/vantorin_command_proxy.h"

NPU_VANTORIN_COMMAND_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_RECORDS_VANTORIN_COMMAND_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)

NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, CommandTuExec)
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, Command)
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, TensorUnit)
