// The protobuf codec of the ONNX messages, instantiated once.
#include "npu_onnx/onnx.h"

NPU_ONNX_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
