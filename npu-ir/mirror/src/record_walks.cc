// The field walks (equality and debug text) of the records listed in the headers below, instantiated
// once for every unit that compares or prints them.
#include "npu_ir/operator_proxy.h"
#include "npu_ir/ostrel_proxy.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_ir/tu_contraction_proxy.h"
#include "npu_ir/vantorin_command_proxy.h"
#include "npu_ir/vantorin_pass_proxy.h"

NPU_RECORDS_OPERATOR_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_RECORDS_OSTREL_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_RECORDS_PASS_OPS_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_RECORDS_TU_CONTRACTION_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_RECORDS_VANTORIN_COMMAND_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_RECORDS_VANTORIN_PASS_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)
