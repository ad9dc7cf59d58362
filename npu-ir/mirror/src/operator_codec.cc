// The protobuf codec and equality of the operator, operator group and tensor-unit contraction
// messages and the copies and moves of the contraction message, instantiated once.
#include "npu_ir/operator_proxy.h"
#include "npu_ir/tu_contraction_proxy.h"

NPU_OPERATOR_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_TU_CONTRACTION_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_RECORDS_OPERATOR_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_RECORDS_TU_CONTRACTION_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)

NPU_DEFINE_COPY_MOVE(npu_ir::proxy::tu_contraction, TuContraction)
