// Concatenations fed by requantizations brought to one quantization range per group.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

struct AdjustQuantParamOptions {
  bool prune = false;
  bool allow_precision_error = false;
};

void adjust_quant_param(const AdjustQuantParamOptions& options, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
