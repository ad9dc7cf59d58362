// Constant tensors with identical data shared by their readers.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

void buffer_deduplicator(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
