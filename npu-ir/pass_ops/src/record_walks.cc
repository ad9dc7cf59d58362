// The field walks (equality and debug text) of the records listed in the headers below, instantiated
// once for every unit that compares or prints them.
#include "npu_ir/pass_ops/program.h"
#include "npu_ir/pass_ops/ve_pass.h"

NPU_RECORDS_PASS_OPS_PROGRAM(NPU_INSTANTIATE_RECORD)
NPU_RECORDS_PASS_OPS_VE_PASS(NPU_INSTANTIATE_RECORD)
