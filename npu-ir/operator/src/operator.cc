// Operator accessors, kind tests, classification and comparison.
#include "npu_ir/operator.h"
