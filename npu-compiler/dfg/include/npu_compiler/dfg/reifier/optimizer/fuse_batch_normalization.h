// Batch normalizations and per-channel multiplications after a convolution folded into it; with finish, the remaining batch normalizations decomposed into a Mul and an Add.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace fuse_batch_normalization {

// The fusion pass.
void fuse_batch_normalization(PassSettings settings, Graph& graph);
// The decomposition of the batch normalizations left (run only with allow_precision_error).
void finish(PassSettings settings, Graph& graph);

}  // namespace fuse_batch_normalization

}  // namespace npu_compiler::dfg::reifier::optimizer
