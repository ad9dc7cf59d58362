// The field walks (equality and debug text) of the records listed in the headers below, instantiated
// once for every unit that compares or prints them.
#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/vantorin.h"

NPU_RECORDS_TU_UNITS_OSTREL(NPU_INSTANTIATE_RECORD)
NPU_RECORDS_TU_UNITS_VANTORIN(NPU_INSTANTIATE_RECORD)
