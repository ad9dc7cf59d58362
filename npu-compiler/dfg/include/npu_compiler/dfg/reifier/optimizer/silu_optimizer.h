// x * sigmoid(x) rewritten as one Silu.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void silu_optimizer(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
