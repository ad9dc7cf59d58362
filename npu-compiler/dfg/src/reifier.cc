// The reifier core: which operators a run visits, the dispatch to the rules, refusals, and the
// pruning and snapshot after the last rule.
#include "npu_compiler/dfg/reifier.h"

#include "npu_compiler/compile/config.h"
#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_config/config.h"
#include "npu_utils/text.h"

namespace npu_compiler::dfg::reifier {

namespace {

std::string unreifiable_text(const std::string& name, const std::string& hint) {
  return "UnreifiableError { operator_name: " + npu_utils::quoted(name) +
         ", hint: " + npu_utils::quoted(hint) + " }";
}

}  // namespace

// The base class is built before the members, so the text is made from both strings before they
// are moved from.
UnreifiableError::UnreifiableError(std::string operator_name, std::string hint)
    : npu::Error(unreifiable_text(operator_name, hint)),
      operator_name_(std::move(operator_name)),
      hint_(std::move(hint)) {}

std::string DfgFormatError::debug() const {
  return "DfgFormatError { message: " + npu_utils::quoted(message_) + " }";
}

bool is_reifier_target(const Operator& op) { return op.option.is_matmul_gemm_or_conv(); }

Reifier Reifier::create() {
  using npu_compiler::compile::config::GraphLoweringScheme;
  const auto& config = npu_compiler::compile::config::global_compiler_config();
  Reifier r;
  // With 0 slices, reify_conv_transpose adds no channels to reach the slice count, since its
  // target then lies below the output's channel count.
  r.num_slices = config.graph_lowering_scheme == GraphLoweringScheme::LowerAfterSplit
                     ? 0
                     : npu_config::global_config().num_slices;
  return r;
}

// Callable only on an expiring Reifier, as in a chain after create; the given map replaces the one
// held.
Reifier Reifier::with_unreifiable_operators(UnreifiableOperators map) && {
  unreifiable_operators_ = std::move(map);
  return std::move(*this);
}

// Leaves an empty map behind, so a second call without a reify in between returns nothing.
UnreifiableOperators Reifier::take_unreifiable_operators() { return std::exchange(unreifiable_operators_, {}); }

void Reifier::reify(Graph& graph) {
  // The visit list is fixed before the first rule runs, because rules insert operators while the
  // graph is being rewritten; those newcomers are not visited in this run.
  std::vector<OperatorIndex> visit;
  for (OperatorIndex i : graph.walk_from_outputs()) {
    if (reify_all_operators || is_reifier_target(graph.operator_at(i))) visit.push_back(i);
  }
  for (OperatorIndex i : visit) {
    try {
      // A refusal stops only this operator's rule. An exception that is not an UnreifiableError
      // leaves reify before the pruning below.
      reify_operator(graph, i);
    } catch (const UnreifiableError& refusal) {
      unreifiable_operators_[refusal.operator_name()].insert(refusal.hint());
    }
  }
  graph.prune_operators();
  graph.log_to_dag("reified");
}

void Reifier::reify_operator(Graph& graph, OperatorIndex index) const {
  // A copy, so the rule can keep reading its operator while it changes the graph.
  const Operator op = graph.operator_at(index);
  // A kind without a rule yields null and the operator stays as it is.
  if (Rule rule = rule_of(op.option.kind())) rule(*this, graph, op);
}

}  // namespace npu_compiler::dfg::reifier
