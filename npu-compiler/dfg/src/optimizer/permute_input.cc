// permute_input: its rewrite is not built yet. A graph on which it has nothing to change gets what
// the pass does there; any other graph fails clearly.
#include "npu_compiler/dfg/reifier/optimizer/permute_input.h"

#include "pending.h"

namespace npu_compiler::dfg::reifier::optimizer {

void permute_input(const npu_compiler::compile::DfgCompileOptions& options, Graph& graph) {
  // Only called with permutations to apply.
  not_built("permute_input");
}

}  // namespace npu_compiler::dfg::reifier::optimizer
