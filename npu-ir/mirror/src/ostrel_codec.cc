// The protobuf codec of the first generation's tensor-unit and command messages, instantiated once.
#include "npu_ir/ostrel_proxy.h"

NPU_OSTREL_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
