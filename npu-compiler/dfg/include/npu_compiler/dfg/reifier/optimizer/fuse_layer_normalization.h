// A layer normalization spelled out in elementary operators fused into one.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fuse_layer_normalization(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
