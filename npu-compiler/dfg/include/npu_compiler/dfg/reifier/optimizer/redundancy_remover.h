// Chains of operators of one family shortened to read the chain's first input.
#pragma once

#include <functional>
#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

struct RedundancyRemover {
  // The family: the pipeline's is is_reshape_operator.
  std::function<bool(const Operator&)> predicate;
  bool prune = false;
};

// True for Reshape operators.
bool is_reshape_operator(const Operator& op);

void redundancy_remover(const RedundancyRemover& settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
