// The protobuf codec of the second generation's vector-engine pass messages, instantiated once.
#include "npu_ir/vantorin_pass_proxy.h"

NPU_VANTORIN_PASS_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
