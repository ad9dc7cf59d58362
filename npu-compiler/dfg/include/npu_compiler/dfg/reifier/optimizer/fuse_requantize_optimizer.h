// Requantize fusion: in Dequantize -> X -> Requantize -> Quantize a copy of X writes the
// Requantize's output, and the Requantize's clipping narrows the Quantize's output range.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

// True for the kinds that can write a requantized result themselves (Resize only with mode
// Linear).
bool absorbs_requantize(const OperatorOption& option);

// Rewrites every match, collected first, then prunes. Errors: the value-range and element-type
// errors, "clip_min({}) <= clip_max({})", the verification of an inserted copy.
void fuse_requantize_optimizer(Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
