// A constant vector added to a convolution's result folded into its bias.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void vector_optimizer(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
