// Constant tensors with identical data shared by their readers.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

// The tensors that hold data and that every reader takes as a shareable operand (or that
// nothing reads), in ascending index order.
std::vector<TensorIndex> dedup_candidates(const Graph& graph);

// Every further candidate interchangeable with an earlier one is replaced by it in every reader
// and in the graph's outputs; its source joins the kept tensor's. Prunes when asked.
void buffer_deduplicator(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
