// Operators whose inputs all hold data computed on the host.
#pragma once

#include <vector>

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fold_constants(PassSettings settings, Graph& graph);

// fold_constants, but a Transpose of data that convolutions alone read, each as its filter, is
// left unfolded: the filters it writes are returned, for the quantization to fold one at a time
// (fold_writer_of) and let go once their codes are made.
std::vector<TensorIndex> fold_constants_leaving_filters(PassSettings settings, Graph& graph);

// Folds the writer of t as fold_constants would; false, the graph as it was, when t has no writer,
// the writer reads a tensor without data, or its computation fails.
bool fold_writer_of(Graph& graph, TensorIndex t);

}  // namespace npu_compiler::dfg::reifier::optimizer
