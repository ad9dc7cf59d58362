// A constant vector added to a convolution's result folded into its bias.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

// One place the rewrite applies: the convolution whose bias absorbs the vector, that bias, the
// Add that is bypassed and the Add operand holding the vector.
struct VectorBiasMatch {
  OperatorIndex convolution;
  TensorIndex bias;
  OperatorIndex addition;
  TensorIndex vector;
};

// Tests the Add's input at `position` (holding `tested`) as the convolution side, the other
// operand as the vector; none when the rewrite does not apply there.
std::optional<VectorBiasMatch> match_add_input(const Graph& graph, OperatorIndex add, std::size_t position,
                                               TensorIndex tested);

// Every match of the graph, by Add operator index, then input position; changes nothing.
std::vector<VectorBiasMatch> find_vector_bias_matches(const Graph& graph);

// Bypasses each matched Add by a convolution copy with the summed bias and a Reshape into the
// Add's output; prunes when asked. The first error ends the pass.
void vector_optimizer(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
