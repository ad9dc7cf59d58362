// The protobuf codec and equality of the second generation's vector-engine pass messages and the
// copies and moves of the largest, instantiated once.
#include "npu_ir/vantorin_pass_proxy.h"

NPU_VANTORIN_PASS_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_RECORDS_VANTORIN_PASS_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)

NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, VePassNode)
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin::proxy, VePass)
