// fuse_reduce_lp: Abs -> Pow(p) -> ReduceSum(one axis) -> Pow(1/p) becomes ReduceL1 or ReduceL2.
#include "npu_compiler/dfg/reifier/optimizer/fuse_reduce_lp.h"

#include <string>

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

// One supported norm: inner is the exponent applied before the sum and outer the one applied after
// it, which must be 1/p. A further row would also need its own branch in fuse, which treats any p
// other than 1 as L2.
struct LpRow {
  int p;
  double inner;
  double outer;
};
constexpr LpRow kRows[] = {{1, 1.0, 1.0}, {2, 2.0, 0.5}};

// False as well when the exponent is not a scalar constant, so a computed exponent blocks the
// fusion.
bool power_is(const Graph& graph, OperatorIndex pow, double expected) {
  std::optional<double> v = scalar_constant(graph, graph.operator_at(pow).option.input(1));
  return v && near_value(*v, expected);
}

void fuse(Graph& graph, const std::array<OperatorIndex, 4>& match) {
  const auto [p1, s, p0, a] = match;
  const auto* sum = graph.operator_at(s).option.get_if<npu_ir::op::ReduceSum>();
  if (sum == nullptr) {
    throw npu::Panic("Operator(" + std::to_string(s.index()) + ") should be OperatorOption::ReduceSum");
  }
  if (sum->axes.size() != 1) return;
  // Both exponents must fit the same row. Inner 2 with outer 0.5 fails the first row and fits the
  // second, giving ReduceL2; inner 2 with outer 1 fits neither, and the graph stays unchanged.
  for (const LpRow& row : kRows) {
    if (!power_is(graph, p0, row.inner) || !power_is(graph, p1, row.outer)) continue;
    // Reads the tensor before the Abs, since the norm takes absolute values itself: for -3 and 4,
    // the chain and ReduceL2 both give sqrt(9 + 16) = 5.
    const TensorIndex input = graph.operator_at(a).option.first_input();
    const TensorIndex output = graph.operator_at(p1).option.first_output();
    if (row.p == 1) {
      graph.insert_unnamed_operator(npu_ir::op::ReduceL1{input, output, {sum->axes[0]}});
    } else {
      graph.insert_unnamed_operator(npu_ir::op::ReduceL2{input, output, {sum->axes[0]}});
    }
    return;
  }
}

}  // namespace

void fuse_reduce_lp(PassSettings settings, Graph& graph) {
  // Listed from the last operator back to the first, the order in which fuse unpacks the match.
  // Position is what tells the two Pows apart.
  const npu_ir::Pattern pattern{[](const Operator& o) { return o.option.is(npu_ir::OperatorKind::Pow); },
                                [](const Operator& o) { return o.option.is(npu_ir::OperatorKind::ReduceSum); },
                                [](const Operator& o) { return o.option.is(npu_ir::OperatorKind::Pow); },
                                [](const Operator& o) { return o.option.is(npu_ir::OperatorKind::Abs); }};
  rewrite_pattern<4>(graph, settings.prune, pattern, fuse);
}

}  // namespace npu_compiler::dfg::reifier::optimizer
