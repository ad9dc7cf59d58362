// Operators that read the same tensors and compute the same thing merged.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void operator_deduplicator(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
