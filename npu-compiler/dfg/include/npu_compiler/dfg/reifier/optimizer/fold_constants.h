// Operators whose inputs all hold data computed on the host.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fold_constants(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
