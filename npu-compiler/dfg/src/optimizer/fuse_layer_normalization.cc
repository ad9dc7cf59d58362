// fuse_layer_normalization: (x - Mean(x)) / Sqrt(Mean((x - Mean(x))^2) + eps) over the trailing
// axes becomes one LayerNormalization with scale 1 and bias 0.
#include "npu_compiler/dfg/reifier/optimizer/fuse_layer_normalization.h"

#include <algorithm>
#include <limits>

#include "npu_ir/operator_core.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir::OperatorKind;
using npu_ir_common::Tensor;

// The producer chain from a Div: (input position, kind) per step.
constexpr std::pair<size_t, OperatorKind> kChain[] = {{1, OperatorKind::Sqrt}, {0, OperatorKind::Add},
                                                      {0, OperatorKind::Mean}, {0, OperatorKind::Pow},
                                                      {0, OperatorKind::Sub},  {1, OperatorKind::Mean}};

// Starts at the Div and climbs one producer per kChain step, each lookup beginning at the operator
// found just before. A missing producer or a wrong kind ends the walk with no result, so a
// returned vector has one operator per step in kChain order. fuse unpacks it by position, which
// means a change to kChain must be matched there.
std::optional<std::vector<OperatorIndex>> walk_chain(const Graph& g, OperatorIndex div) {
  std::vector<OperatorIndex> chain;
  OperatorIndex at = div;
  for (const auto& [slot, kind] : kChain) {
    std::optional<OperatorIndex> p = producer_of_input(g, g.operator_at(at), slot);
    if (!p || !g.operator_at(*p).option.is(kind)) return std::nullopt;
    chain.push_back(*p);
    at = *p;
  }
  return chain;
}

// The two Means may list the same axes in a different order, so fuse compares sorted copies: {3,
// 2} and {2, 3} both give {2, 3}. Callers must pass an operator already known to be a Mean, as
// walk_chain ensures; another kind panics.
std::vector<npu_ir_common::AxisIndex> sorted_axes(const Operator& op) {
  const auto* mean = op.option.get_if<npu_ir::op::Mean>();
  if (mean == nullptr) throw npu::Panic("internal error: entered unreachable code");
  std::vector<npu_ir_common::AxisIndex> axes = mean->axes;
  std::sort(axes.begin(), axes.end(), [](auto a, auto b) { return a.to_index() < b.to_index(); });
  return axes;
}

// A one-element tensor read as a 32-bit float, as the fused operator stores it.
std::optional<float> f32_scalar(const Graph& g, TensorIndex t) {
  std::optional<double> v = scalar_constant(g, t);
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// Every check that can reject the match comes before the first tensor is added, so an early return
// leaves the graph as it was.
void fuse(Graph& graph, const std::array<OperatorIndex, 2>& match) {
  const auto [div, matched_sub] = match;
  std::optional<std::vector<OperatorIndex>> walked = walk_chain(graph, div);
  if (!walked) return;
  const auto [sqrt, add, variance, pow, sub, average] = match_array<6>(*walked);
  (void)sqrt;
  const uint64_t n = graph.tensor(graph.operator_at(variance).option.first_input()).shape().ndim();
  const auto axes = sorted_axes(graph.operator_at(variance));
  if (axes != sorted_axes(graph.operator_at(average))) return;
  const uint64_t k = axes.size();
  // With k at most n, neither n - 1 - i below nor n - k at the end can wrap around as unsigned
  // values.
  if (k > n) return;
  // Compares the sorted axes from the back with the last k dimensions. For n = 4 and axes {2, 3}
  // it checks 3 == 3, then 2 == 2, and passes; {1, 3} stops at 1 against 2, and a repeated axis
  // such as {3, 3} stops at 3 against 2.
  for (uint64_t i = 0; i < k; ++i) {
    if (axes[k - 1 - i].to_index() != n - 1 - i) return;
  }
  const std::optional<float> p = f32_scalar(graph, graph.operator_at(pow).option.input(1));
  if (!p || !near_value(*p, 2.0)) return;
  const std::optional<float> eps = f32_scalar(graph, graph.operator_at(add).option.input(1));
  if (!eps) return;
  // The subtraction that is squared must be the very one being divided. A separate Sub under the
  // Pow would mean the deviation and the variance could come from different data.
  if (sub != matched_sub) return;
  const TensorIndex x = graph.operator_at(sub).option.first_input();
  // The mean has to be taken over the same x it is subtracted from, otherwise the result is not a
  // normalization of x.
  if (graph.operator_at(average).option.first_input() != x) return;

  const TensorIndex y = graph.operator_at(div).option.first_output();
  const Tensor& out = graph.tensor(y);
  // A per-axis quantized output has no single range to give scale and bias: left unfused.
  if (out.element_type().is_quantized() && !out.element_type().is_per_tensor_quantized()) return;
  const uint64_t one = 1;
  Tensor scale = Tensor::create(out.shape().is_labeled() ? npu_ir_common::TensorShape(npu_ir_common::LabeledShape::from_single_dim(1))
                                                          : npu_ir_common::TensorShape::unlabeled_from_sizes({&one, 1}),
                                out.element_type(), npu_ir_common::Buffer());
  Tensor bias = scale;
  // A quantized scale or bias needs a range that holds its constant: 0 to 1 for the scale's 1.0,
  // and a tiny non-empty range from 0 for the bias's zeros. Both are set before the values are
  // written, so the data is stored under the final element type.
  if (scale.element_type().is_quantized()) {
    npu_ir_common::ElementType e = scale.element_type();
    e.set_value_range(0.0, 1.0);
    scale.set_element_type(e);
    e = bias.element_type();
    e.set_value_range(0.0, std::numeric_limits<double>::epsilon());
    bias.set_element_type(e);
  }
  scale.set_f64_array(npu_utils::NdArray<double>::from_vec(scale.shape().sizes(), {1.0}));
  bias.fill_zeros();
  const TensorIndex scale_index = graph.try_add_tensor(std::move(scale));
  const TensorIndex bias_index = graph.try_add_tensor(std::move(bias));
  // The new operator writes y, the Div's own output tensor, so readers of y need no change. n - k
  // is the first normalized axis, for example 4 - 2 = 2.
  graph.insert_unnamed_operator(npu_ir::op::LayerNormalization{x, scale_index, bias_index, y, n - k, *eps});
}

}  // namespace

void fuse_layer_normalization(PassSettings settings, Graph& graph) {
  const npu_ir::Pattern pattern{[](const Operator& o) { return o.option.is_div(); },
                                [](const Operator& o) { return o.option.is_sub(); }};
  rewrite_pattern<2>(graph, settings.prune, pattern, fuse);
}

}  // namespace npu_compiler::dfg::reifier::optimizer
