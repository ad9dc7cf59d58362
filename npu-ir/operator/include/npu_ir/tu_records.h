// Records of the tensor-unit kinds as the operator model holds them: the second generation's
// tensor units, the commands of both generations, the tensor-unit contraction and the vector pass
// program. The records and their checks live with the tensor-unit components; the names here are
// what the operator kinds call them.
#pragma once

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/tu_ops/contraction.h"
#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/vantorin.h"

namespace npu_ir {

// One element of LowLevelTuOps::inner.
using TensorUnit = tu_ops::vantorin::TensorUnit;
// The inner records of OstrelCommand and VantorinCommand.
using OstrelCommandRecord = tu_ops::ostrel::Command;
using VantorinCommandRecord = tu_ops::vantorin::Command;
// The inner record of LowLevelTuContraction.
using TuContraction = tu_ops::TuContraction;

// The vector pass program of LowLevelPassOps.
using pass_ops::PassOps;

// Operator equality of two pass programs: field by field, the constant vectors by total float
// equality (same kinds, integers equal, floats IEEE-equal or both NaN) rather than by bits.
bool pass_ops_equal(const PassOps& a, const PassOps& b);

}  // namespace npu_ir
