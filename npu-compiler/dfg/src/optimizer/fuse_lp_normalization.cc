// fuse_lp_normalization: x / Broadcast(Requantize(ReduceLp(x))) with the norm bounded from below
// only becomes one L1Normalization or L2Normalization.
#include "npu_compiler/dfg/reifier/optimizer/fuse_lp_normalization.h"

#include <cmath>

#include "npu_ir/operator_core.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

// With this step a uint8 with zero point 128 spans (0 - 128) / 128 = -1 to (255 - 128) / 128 =
// 0.9921875, and an int8 with zero point 0 covers the same range. It suits a vector divided by its
// own norm, whose elements lie between -1 and 1.
constexpr double kNormalizedScale = 0.0078125;  // 1/128: -1 to 0.9921875

// The producer of the operator's first input when it is of `kind`.
std::optional<OperatorIndex> producer_of_kind(const Graph& g, OperatorIndex at, bool (OperatorOption::*is)() const) {
  std::optional<OperatorIndex> p = producer_of_input(g, g.operator_at(at), 0);
  if (!p || !(g.operator_at(*p).option.*is)()) return std::nullopt;
  return p;
}

// The per-tensor step of the dividend; none when it has no single one (per-axis or a kind
// without parameters), in which case the Div is left alone.
std::optional<double> single_scale(const ElementType& e) {
  // Unquantized floats have no step, so 1.0 takes its place; for them the test in fuse becomes
  // whether the lower clip bound is below 1.
  if (!e.is_quantized()) {
    if (e.kind() == ElementKind::Float32 || e.kind() == ElementKind::Bfloat16) return 1.0;
    return std::nullopt;
  }
  if (!e.is_per_tensor_quantized()) return std::nullopt;
  return e.scale();
}

// Keeps the element kind but replaces any quantization parameters with the fixed normalized ones.
// A kind outside these four throws rather than leaving the Div unfused.
ElementType normalized_type(const ElementType& current) {
  const ElementKind k = current.kind();
  if (k == ElementKind::Float32) return ElementType::float32();
  if (k == ElementKind::Uint8) return ElementType::new_uint8(128, kNormalizedScale);
  if (k == ElementKind::Int8) return ElementType::new_int8(0, kNormalizedScale);
  if (k == ElementKind::Bfloat16) return ElementType::bfloat16();
  throw npu::Error("Activation with element type " + current.fmt_debug() + " is not possible");
}

void fuse(Graph& g, OperatorIndex div) {
  const OperatorOption& d = g.operator_at(div).option;
  const std::vector<TensorIndex> in = d.inputs();
  if (in.size() != 2) return;
  const TensorIndex a = in[0], b = in[1], y = d.first_output();
  // Equal shapes mean the Broadcast has stretched the reduced norm back over the whole dividend,
  // so the Div works element by element.
  if (!(g.tensor(a).shape() == g.tensor(b).shape())) return;
  std::optional<OperatorIndex> broadcast = g.producer_of(b);
  if (!broadcast || !g.operator_at(*broadcast).option.is_broadcast()) return;
  std::optional<OperatorIndex> requantize = producer_of_kind(g, *broadcast, &OperatorOption::is_requantize);
  if (!requantize) return;
  // Two kinds are accepted here, so the lookup takes whatever producer there is and the get_if
  // calls below sort out L1 from L2.
  std::optional<OperatorIndex> reduce = producer_of_input(g, g.operator_at(*requantize), 0);
  if (!reduce) return;
  const OperatorOption& m = g.operator_at(*reduce).option;
  const auto* l1 = m.get_if<npu_ir::op::ReduceL1>();
  const auto* l2 = m.get_if<npu_ir::op::ReduceL2>();
  if (l1 == nullptr && l2 == nullptr) return;
  const TensorIndex reduced = l1 ? l1->input : l2->input;
  const std::vector<npu_ir_common::AxisIndex>& axes = l1 ? l1->axes : l2->axes;
  // The norm must be that of the dividend itself, and the fused operators take a single axis.
  if (reduced != a || axes.size() != 1) return;
  const npu_ir_common::Clipping clip = *g.operator_at(*requantize).option.clipping();
  const std::optional<double> scale = single_scale(g.tensor(a).element_type());
  // An upper bound would cap large norms, which the fused operator does not express. The lower
  // bound must lie under one step of the dividend: a nonzero quantized vector has a norm of at
  // least one step, so the bound then matters for all-zero vectors alone. With scale 0.05, a
  // minimum of 0.000001 passes and 0.1 does not.
  if (clip.max < INFINITY || !scale || !(*scale > clip.min)) return;
  // The axis and the L1 choice are copied out before the graph is changed, because l1, l2 and axes
  // refer into an operator the graph holds.
  const uint64_t axis = axes[0].to_index();
  const bool is_l1 = l1 != nullptr;
  // The output tensor is retyped in place, so its readers see the normalized range too.
  g.tensor_mut(y).set_element_type(normalized_type(g.tensor(y).element_type()));
  if (is_l1) {
    g.insert_unnamed_operator(npu_ir::op::L1Normalization{a, y, axis});
  } else {
    g.insert_unnamed_operator(npu_ir::op::L2Normalization{a, y, axis});
  }
}

}  // namespace

void fuse_lp_normalization(PassSettings settings, Graph& graph) {
  // The candidates are simply all Divs; fuse climbs from each to check the rest of the chain and
  // returns without a change where it does not fit.
  rewrite_matches(
      graph, settings.prune,
      [](const Graph& g) {
        std::vector<OperatorIndex> divs;
        for (OperatorIndex i : g.operator_indices()) {
          if (g.operator_at(i).option.is_div()) divs.push_back(i);
        }
        return divs;
      },
      fuse);
}

}  // namespace npu_compiler::dfg::reifier::optimizer
