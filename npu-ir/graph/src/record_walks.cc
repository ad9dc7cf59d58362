// The field walks (equality and debug text) of the records listed in the headers below, instantiated
// once for every unit that compares or prints them.
#include "npu_ir/graph_proxy.h"

NPU_RECORDS_GRAPH_PROXY(NPU_INSTANTIATE_RECORD_EQUAL)
