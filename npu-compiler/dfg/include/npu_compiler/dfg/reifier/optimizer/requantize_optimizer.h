// Requantize optimization: quantize/dequantize pairs folded, and each Requantize folded into
// its producer or moved in front of a data-movement operator.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

// Dequantize -> Quantize becomes one unnamed Requantize, Quantize -> Dequantize a Noop that the
// no-op remover takes out.
void fold_quantize_pairs(Graph& graph);

// The fold loop: each Requantize folded into its producer or moved in front of a data-movement
// operator, a "DFG" snapshot per examined Requantize; no pruning. Errors: value ranges,
// "clip_min({}) <= clip_max({})", edits and verification of inserted operators.
void fold_requantizes(Graph& graph);

// fold_quantize_pairs, the fold loop (a "DFG" snapshot per examined Requantize), then prune;
// the pass always prunes whatever `settings` says. Errors: value ranges,
// "clip_min({}) <= clip_max({})", edits and verification of inserted operators.
void requantize_optimizer(PassSettings settings, Graph& graph);

}  // namespace npu_compiler::dfg::reifier::optimizer
