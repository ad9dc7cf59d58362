// silu_optimizer: Mul(Sigmoid(x), x) in either operand order becomes Silu(x).
#include "npu_compiler/dfg/reifier/optimizer/silu_optimizer.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

// Whether `t` is written by a Sigmoid that reads `x`.
bool is_sigmoid_of(const Graph& graph, TensorIndex t, TensorIndex x) {
  std::optional<OperatorIndex> p = graph.producer_of(t);
  // A tensor that no operator writes cannot be a Sigmoid's result.
  if (!p) return false;
  const OperatorOption& o = graph.operator_at(*p).option;
  // Compares tensor indices, so a Sigmoid reading a reshaped x does not match.
  return o.is_sigmoid() && o.first_input() == x;
}

}  // namespace

void silu_optimizer(PassSettings settings, Graph& graph) {
  rewrite_matches(
      graph, settings.prune,
      [](const Graph& g) {
        std::vector<OperatorIndex> muls;
        for (OperatorIndex i : g.operator_indices()) {
          if (g.operator_at(i).option.is_mul()) muls.push_back(i);
        }
        return muls;
      },
      [](Graph& g, OperatorIndex m) {
        // For s = Sigmoid(x), Mul(s, x) gives a = s, b = x and takes the first branch; Mul(x, s)
        // takes the second.
        const auto [a, b] = match_array<2>(g.operator_at(m).option.inputs());
        std::optional<TensorIndex> x;
        if (is_sigmoid_of(g, a, b)) {
          x = b;
        } else if (is_sigmoid_of(g, b, a)) {
          x = a;
        }
        // Any other Mul stays as it is.
        if (!x) return;
        // Silu writes the Mul's own output tensor, so readers of the product need no rewiring.
        g.insert_unnamed_operator(npu_ir::op::Silu{*x, g.operator_at(m).option.first_output()});
      });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
