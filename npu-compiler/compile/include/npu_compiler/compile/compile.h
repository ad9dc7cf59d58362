// The compile steps the quantizer runs over a dataflow graph, each a fixed sequence of passes.
#pragma once

#include <functional>
#include <vector>

#include "npu_compiler/compile/options.h"
#include "npu_compiler/dfg/reifier.h"
#include "npu_ir/graph.h"

namespace npu_compiler::compile {

using npu_compiler::dfg::reifier::UnreifiableOperators;

// Called after each pass of a step when given: a caller's check for an interrupt (which throws)
// lands between passes, leaving the graph as the passes so far left it.
using BetweenPasses = std::function<void()>;

// Before quantization: the reifier (MatMul, Gemm and Conv), vector_optimizer, fuse_reduce_lp,
// silu_optimizer, fold_constants (each pruning). Operators the reifier refuses are logged as
// warnings, one per operator. Errors: the compiler configuration's start-up failure, the first
// failing pass's error unchanged. With `filters_left`, the fold leaves the Transposes that write
// convolution filters from data (fold_constants_leaving_filters) and lists those filters there.
void reify_only(npu_ir::Graph& graph, const BetweenPasses& between = {},
                std::vector<npu_ir_common::TensorIndex>* filters_left = nullptr);

// After quantization: fuse_requantize_optimizer, unsandwich, permute_input (when listed),
// adjust_quant_param, the requantization sweep, optimize_and_reify,
// fuse_batch_normalization::finish (with allow_precision_error), the filter overflow
// adjustment. `unreifiable` is handed to optimize_and_reify and comes back with its refusals
// added (empty when optimize_and_reify fails). Errors: the first failing pass's error unchanged.
void compile_dfg(const DfgCompileOptions& options, npu_ir::Graph& graph, UnreifiableOperators& unreifiable,
                 const BetweenPasses& between = {});

// The fusions, the reifier again (starting from the refusals in `unreifiable`, which it
// replaces on success and keeps on failure) and the cleanup passes.
void optimize_and_reify(UnreifiableOperators& unreifiable, npu_ir::Graph& graph, const BetweenPasses& between = {});

}  // namespace npu_compiler::compile
