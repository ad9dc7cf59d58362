// The compile steps: which passes run, in which order, with which settings.
#include "npu_compiler/compile/compile.h"

#include <string>
#include <utility>

#include "npu_compiler/dfg/reifier/optimizer/adjust_quant_param.h"
#include "npu_compiler/dfg/reifier/optimizer/buffer_deduplicator.h"
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_batch_normalization.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_layer_normalization.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_lp_normalization.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_pad.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_reduce_lp.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_requantize_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/noop_remover.h"
#include "npu_compiler/dfg/reifier/optimizer/operator_deduplicator.h"
#include "npu_compiler/dfg/reifier/optimizer/permute_input.h"
#include "npu_compiler/dfg/reifier/optimizer/redundancy_remover.h"
#include "npu_compiler/dfg/reifier/optimizer/requantize_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/silu_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/vector_optimizer.h"
#include "npu_ir/graph_passes.h"
#include "npu_utils/log.h"

namespace npu_compiler::compile {

namespace opt = npu_compiler::dfg::reifier::optimizer;
using npu_compiler::dfg::PassSettings;
using npu_compiler::dfg::reifier::Reifier;

namespace {

// Both settings are needed because the same pass can run either way: fold_constants prunes in
// reify_only and keeps in optimize_and_reify.
constexpr PassSettings kPrune{true};
constexpr PassSettings kKeep{false};

// The record both compile steps run: MatMul, Gemm and Conv only.
Reifier targets_only_reifier() {
  Reifier r = Reifier::create();
  r.reify_all_operators = false;
  return r;
}

void after_pass(const BetweenPasses& between) {
  // The callback defaults to an empty std::function, and calling an empty one throws
  // std::bad_function_call, hence the test.
  if (between) between();
}

}  // namespace

void reify_only(npu_ir::Graph& graph, const BetweenPasses& between, std::vector<npu_ir_common::TensorIndex>* filters_left) {
  Reifier reifier = targets_only_reifier();
  reifier.reify(graph);
  // The refusals leave their operators for the host; say so rather than drop them silently.
  for (const auto& [name, hints] : reifier.unreifiable_operators()) {
    // Each name maps to a set of hints, so an operator with two hints gives two warnings. The
    // refusals go only to the log: this reifier is local, and compile_dfg starts from the map its
    // caller hands it.
    for (const std::string& hint : hints) {
      NPU_WARN("npu_compiler::compile", "unreifiable operator " + name + ": " + hint,
               npu_utils::log::kv("operator", name), npu_utils::log::kv("hint", hint));
    }
  }
  // Called after the logging loop, so a callback that throws here cannot lose the warnings.
  after_pass(between);
  opt::vector_optimizer(kPrune, graph);
  after_pass(between);
  opt::fuse_reduce_lp(kPrune, graph);
  after_pass(between);
  opt::silu_optimizer(kPrune, graph);
  after_pass(between);
  // The list is assigned only once the fold has returned, replacing its old content; if the fold
  // or an earlier step throws, the caller's list is unchanged.
  if (filters_left != nullptr) {
    *filters_left = opt::fold_constants_leaving_filters(kPrune, graph);
  } else {
    opt::fold_constants(kPrune, graph);
  }
  after_pass(between);
}

void compile_dfg(const DfgCompileOptions& options, npu_ir::Graph& graph, UnreifiableOperators& unreifiable,
                 const BetweenPasses& between) {
  opt::fuse_requantize_optimizer(graph);
  after_pass(between);
  npu_ir::Unsandwich{false}.run(graph);
  after_pass(between);
  // With nothing to permute, the callback is skipped along with the pass, so the number of
  // callbacks depends on the options.
  if (!options.permute_input.empty()) {
    opt::permute_input(options, graph);
    after_pass(between);
  }
  opt::adjust_quant_param(opt::AdjustQuantParamOptions{true, options.allow_precision_error}, graph);
  after_pass(between);
  npu_ir::RequantizationSweep{}.run(graph);
  after_pass(between);
  // Moves the refusals out and leaves the caller's map empty. If optimize_and_reify or its
  // callback throws, the assignment below is skipped and the map stays empty; a throw before this
  // line leaves it untouched. On success, {"earlier"} going in with "mm" refused comes back
  // holding both.
  UnreifiableOperators cell = std::exchange(unreifiable, {});
  optimize_and_reify(cell, graph, between);
  unreifiable = cell;
  if (options.allow_precision_error) {
    opt::fuse_batch_normalization::finish(kPrune, graph);
    after_pass(between);
  }
  // No callback follows this step, and a throw from any earlier one leaves the graph without the
  // adjustment.
  graph.adjust_filters_for_overflow();
}

void optimize_and_reify(UnreifiableOperators& unreifiable, npu_ir::Graph& graph, const BetweenPasses& between) {
  opt::fuse_reduce_lp(kPrune, graph);
  after_pass(between);
  opt::fuse_lp_normalization(kPrune, graph);
  after_pass(between);
  opt::fuse_layer_normalization(kPrune, graph);
  after_pass(between);
  opt::fuse_pad(kPrune, graph);
  after_pass(between);
  opt::fuse_batch_normalization::fuse_batch_normalization(kPrune, graph);
  after_pass(between);
  {
    Reifier reifier = Reifier::create().with_unreifiable_operators(unreifiable);
    // Set here as in targets_only_reifier, which cannot be used because this reifier starts from
    // earlier refusals; change the two together.
    reifier.reify_all_operators = false;
    reifier.reify(graph);
    // Replaced as soon as reify returns, so a cleanup pass that throws later leaves the new
    // refusals in `unreifiable`, not the old ones.
    unreifiable = reifier.take_unreifiable_operators();
  }
  after_pass(between);
  opt::vector_optimizer(kPrune, graph);
  after_pass(between);
  opt::redundancy_remover(opt::RedundancyRemover{opt::is_reshape_operator, true}, graph);
  after_pass(between);
  // The plain fold, so Transposes that reify_only left for convolution filters are not exempt
  // here.
  opt::fold_constants(kKeep, graph);
  after_pass(between);
  opt::buffer_deduplicator(kKeep, graph);
  after_pass(between);
  opt::requantize_optimizer(kPrune, graph);
  after_pass(between);
  opt::operator_deduplicator(kKeep, graph);
  after_pass(between);
  opt::noop_remover(kKeep, graph);
  after_pass(between);
}

}  // namespace npu_compiler::compile
