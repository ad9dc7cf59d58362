// Batch normalizations and per-channel multiplications after a convolution folded into it; with finish, the remaining batch normalizations decomposed into a Mul and an Add.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace fuse_batch_normalization {

// The per-channel (factor, shift) of a BatchNormalization: factor = scale / sqrt(var + eps),
// shift = bias - factor * mean. Errors: "the operator should be BatchnNormalization" for another
// kind, a parameter of the wrong length ("... incompatible shapes"), a variance plus epsilon
// that is not positive.
std::pair<std::vector<double>, std::vector<double>> batch_normalization_coefficients(const Graph& graph,
                                                                                     const OperatorOption& option);

// Adds `convolution` (a copy) writing `output`, with its filter scaled per output channel by
// `factor` and its bias scaled and shifted, in new tensors named with "_bn_fused" and
// "_bias_bn_fused" (once).
void fold_into_convolution(Graph& graph, Operator convolution, const std::vector<double>& factor,
                           const std::optional<std::vector<double>>& shift, TensorIndex output);

// Folds Mul(convolution output, per-channel constant) into a convolution copy.
void fuse_mul_into_convolution(Graph& graph);

// The fusion pass.
void fuse_batch_normalization(PassSettings settings, Graph& graph);
// The decomposition of the batch normalizations left (run only with allow_precision_error).
void finish(PassSettings settings, Graph& graph);

}  // namespace fuse_batch_normalization

}  // namespace npu_compiler::dfg::reifier::optimizer
