// Concatenations fed by requantizations brought to one quantization range per group.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

struct AdjustQuantParamOptions {
  bool prune = false;
  bool allow_precision_error = false;
};

// Whether the operator is a Concatenation with an NPU-native output type whose every input is
// written by a Requantize.
bool is_adjustable_concatenation(const Graph& graph, OperatorIndex index);

// The tensors the Requantize operators in front of the concatenation read, in input order.
std::vector<TensorIndex> requantize_sources(const Graph& graph, OperatorIndex index);

// Gives each group of connected candidate concatenations one per-tensor parameter covering the
// ranges of their sources and outputs: through new Requantize copies of the sources, or (with
// allow_precision_error) by retyping the sources themselves. A group type that cannot be made
// fails before the graph changes.
void adjust_quant_param(const AdjustQuantParamOptions& options, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
