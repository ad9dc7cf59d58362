// The protobuf codec, equality and largest copies of the shape messages, instantiated once (in
// a unit of its own: with the conversions it made one unit too slow to compile).
#include "npu_ir_common/shape_proto.h"

NPU_SHAPE_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_SHAPE_MESSAGES(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_DEFINE_COPY_MOVE(npu_ir_common::proxy, TensorShape)
NPU_DEFINE_COPY_MOVE(npu_ir_common::proxy, AxisOperation)
