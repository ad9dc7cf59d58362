// The protobuf codec of the pass program messages, instantiated once.
#include "npu_ir/pass_ops_proxy.h"

NPU_PASS_OPS_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
