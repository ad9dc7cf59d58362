// A division by a broadcast reduced norm fused into L1Normalization or L2Normalization.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fuse_lp_normalization(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
