// A Pad in front of a pooling operator folded into the pooling.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void fuse_pad(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
