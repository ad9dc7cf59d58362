// Operators that read the same tensors and compute the same thing merged.
#pragma once

#include <cstdint>

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void operator_deduplicator(PassSettings settings, Graph& graph);

// The pairs of operators the pass has compared since the process began: a count for tests that
// show a tensor's readers are compared only with those that may compute the same thing.
std::uint64_t operator_deduplicator_comparisons();

}  // namespace npu_compiler::dfg::reifier::optimizer
