// No-op removal: the readers of an operator that passes its input through unchanged read that
// input instead.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

// Bypasses every operator that OperatorOption::is_noop accepts, in operator order; the bypassed
// operators stay until a prune (with `prune` set, at the end). Errors: lookups, edits.
void noop_remover(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
