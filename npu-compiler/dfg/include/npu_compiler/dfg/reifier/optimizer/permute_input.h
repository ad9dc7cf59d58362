// The graph inputs permuted by the configured permutations.
#pragma once

#include "npu_compiler/compile/options.h"
#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void permute_input(const npu_compiler::compile::DfgCompileOptions& options, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
