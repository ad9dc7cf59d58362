// Requantize fusion over Dequantize -> X -> Requantize -> Quantize.
#include "npu_compiler/dfg/reifier/optimizer/fuse_requantize_optimizer.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir::OperatorKind;
using npu_ir_common::Clipping;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

// Kinds whose own output may take the place of a following Requantize's. Resize is absent because
// its answer depends on the mode, which absorbs_requantize checks separately.
constexpr OperatorKind kAbsorbing[] = {
    OperatorKind::AveragePool2d, OperatorKind::Conv2dTranspose, OperatorKind::Conv2d,
    OperatorKind::DepthwiseConv2d, OperatorKind::Add, OperatorKind::Mul, OperatorKind::Sub, OperatorKind::Div,
    OperatorKind::Quantize, OperatorKind::Requantize, OperatorKind::Dequantize, OperatorKind::Mean,
    OperatorKind::MatMul, OperatorKind::ReduceL1, OperatorKind::ReduceL2, OperatorKind::ReduceSum,
    OperatorKind::LayerNormalization, OperatorKind::LeakyRelu, OperatorKind::Sigmoid, OperatorKind::TableLookup,
    OperatorKind::Softplus, OperatorKind::Pow, OperatorKind::Gelu, OperatorKind::Tanh, OperatorKind::Exp,
    OperatorKind::Log, OperatorKind::Erf, OperatorKind::Elu, OperatorKind::Sqrt, OperatorKind::Silu,
    OperatorKind::Abs};

// Drops the Requantize from the path by letting X write the Requantize's output directly. The
// Dequantize and Quantize stay around it, and the clipping is left to the saturation of the
// Quantize's output type.
void fuse_match(Graph& graph, const std::array<OperatorIndex, 4>& match) {
  const auto [q, r, x, d] = match;
  const Clipping clip = *graph.operator_at(r).option.clipping();
  const TensorIndex t = graph.operator_at(q).option.first_output();
  const auto [min, max] = graph.tensor(t).element_type().value_range();
  const Clipping range{min, max};
  // When the clip covers the whole output range, saturation already cuts at least as tightly and
  // the type can stay. Otherwise the type is rebuilt from the overlap: a clip of 0 to 6 on a range
  // of -1 to 5 gives 0 to 5.
  if (!clip.contains(range)) {
    const Clipping narrowed = clip.intersect(range);
    const ElementKind kind = graph.tensor(t).element_type().kind();
    if (kind == ElementKind::Uint8) {
      graph.tensor_mut(t).set_element_type(ElementType::uint8_from_range(narrowed.min, narrowed.max));
    } else if (kind == ElementKind::Int8) {
      graph.tensor_mut(t).set_element_type(ElementType::int8_from_range(narrowed.min, narrowed.max));
    } else {
      // Another output type cannot take the narrowed range: the match stays as it is.
      return;
    }
  }
  // Made after the type change has succeeded, so a kind that cannot be narrowed leaves without
  // touching the graph. The copy keeps X's inputs and attributes.
  Operator copy = graph.operator_at(x);
  copy.option.set_first_output(graph.operator_at(r).option.first_output());
  graph.insert_operator(std::move(copy));
}

}  // namespace

bool absorbs_requantize(const OperatorOption& option) {
  // Resize is decided here in full: Linear mode qualifies, and any other mode returns false
  // without reaching the list.
  if (const auto* resize = option.get_if<npu_ir::op::Resize>()) return resize->mode == npu_ir::ResizeMode::Linear;
  for (OperatorKind k : kAbsorbing) {
    if (option.is(k)) return true;
  }
  return false;
}

void fuse_requantize_optimizer(Graph& graph) {
  // Ordered from the Quantize back to the Dequantize, matching the unpacking in fuse_match.
  const npu_ir::Pattern pattern{[](const Operator& o) { return o.option.is_quantize(); },
                                [](const Operator& o) { return o.option.is_requantize(); },
                                [](const Operator& o) { return absorbs_requantize(o.option); },
                                [](const Operator& o) { return o.option.is_dequantize(); }};
  // There are no pass settings here, so pruning is always requested.
  rewrite_pattern<4>(graph, true, pattern, fuse_match);
}

}  // namespace npu_compiler::dfg::reifier::optimizer
