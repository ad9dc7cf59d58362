// Abs/Pow, ReduceSum, Pow chains fused into ReduceL1 or ReduceL2.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fuse_reduce_lp(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
