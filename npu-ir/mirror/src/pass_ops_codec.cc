// The protobuf codec and equality of the pass program messages and the copies and moves of the
// largest, instantiated once.
#include "npu_ir/pass_ops_proxy.h"

NPU_PASS_OPS_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_RECORDS_PASS_OPS_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)

NPU_DEFINE_COPY_MOVE(npu_ir::proxy::pass_ops, PassNode)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::pass_ops, Pass)
NPU_DEFINE_COPY_MOVE(npu_ir::proxy::pass_ops, PassOps)
