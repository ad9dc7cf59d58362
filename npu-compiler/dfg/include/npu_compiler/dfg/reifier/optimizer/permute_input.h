// The graph inputs permuted by the configured permutations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "npu_compiler/compile/options.h"
#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

// Refuses permutations whose count is not that of `inputs` (the distinct inputs in order, each as
// "input 'x'"): npu_utils::ErrorReport with the fixed count text outermost and, beneath it, the
// inputs and where the permutations came from. The pass checks the graph's inputs with it; a tool
// checks a model's before any work.
void check_permutation_count(const npu_compiler::compile::DfgCompileOptions& options,
                             const std::vector<std::string>& inputs);

// Refuses `input` (as "input 'z'", of element type `type`, "f32" or "u8"), which no operator reads:
// nothing quantizes it, so the permutations cannot permute it (npu::Error). The pass says it of a
// graph's input; a tool of a model's before any work, in the same words.
[[noreturn]] void refuse_unread_input(const npu_compiler::compile::DfgCompileOptions& options, const std::string& input,
                                      std::string_view type);

void permute_input(const npu_compiler::compile::DfgCompileOptions& options, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
