// Requantize optimization: pair folding, then the fold loop over every Requantize.
#include "npu_compiler/dfg/reifier/optimizer/requantize_optimizer.h"

#include <string>

#include "npu_compiler/dfg/reifier/optimizer/fuse_requantize_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/noop_remover.h"
#include "npu_ir/verify.h"
#include "npu_utils/error.h"
#include "npu_utils/log.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir::OperatorKind;
using npu_ir_common::Clipping;
using npu_ir_common::Tensor;

constexpr std::string_view kTarget = "npu_compiler::dfg::reifier::optimizer::requantize_optimizer";

bool is_data_movement(const OperatorOption& o) {
  return o.is_reshape() || o.is(OperatorKind::Transpose) || o.is_pad() || o.is(OperatorKind::DepthToSpace) ||
         o.is(OperatorKind::Slice);
}

// The convolutions compute in their input's kind only (Uint8 into Uint8, Int8 into Int8): folding a
// Requantize that changes the kind would leave one that no kernel computes, as a model's own
// Uint8 QLinearConv followed by a Relu that the quantizer gives an Int8 range.
bool keeps_its_kind(const OperatorOption& o) {
  return o.is_conv2d() || o.is_depthwise_conv2d() || o.is_conv2d_transpose();
}

// Whether p can write `out` in place of its own output when the Requantize between them changes the
// kind. The element-wise kinds, Resize and LayerNormalization read and write one kind only, so
// their verification refuses the fold: an Add of the quantizer's Int8 inputs before a model's own
// Uint8 QuantizeLinear keeps its Int8 output and the Requantize, which bridges the two kinds.
bool writes_across_kinds(const Graph& graph, const Operator& p, TensorIndex out) {
  Operator folded = p;
  folded.option.set_first_output(out);
  try {
    npu_ir::verify_operator(folded, graph.tensors());
    return true;
  } catch (const npu::Error& e) {
    NPU_DEBUG(kTarget, "Requantize to tensor#" + std::to_string(out.index()) + " not folded into its producer '" +
                           p.name + "': " + e.what());
    return false;
  }
}

Clipping range_of(const Tensor& t) {
  const auto [min, max] = t.element_type().value_range_per_tensor();
  return Clipping{min, max};
}

// One [r, p] of the fold loop; returns whether the match was examined (gets a snapshot).
bool fold(Graph& graph, npu_ir::PatternMatches& matches, const std::array<OperatorIndex, 2>& match) {
  const auto [ri, pi] = match;
  // A Requantize that an earlier fold left without readers computes nothing the outputs need:
  // folding it again restarted the chain above it, n^2 operators (all pruned) over a chain of n.
  if (!graph.writes_for_outputs(ri)) return false;
  if (graph.consumers_of(graph.operator_at(pi).option.first_output()).size() >= 2) return false;
  const Operator r = graph.operator_at(ri);
  Operator p = graph.operator_at(pi);
  const TensorIndex in = r.option.first_input();
  const TensorIndex out = r.option.first_output();
  const auto& a = graph.tensor(in).element_type();
  const auto& b = graph.tensor(out).element_type();
  // Two kinds that stand for the same range already agree; nothing to fold.
  if (a.kind() != b.kind() && a.value_range() == b.value_range()) return false;

  const Clipping clip_r = *r.option.clipping();
  if (absorbs_requantize(p.option)) {
    if (keeps_its_kind(p.option) && graph.tensor(p.option.first_input()).element_type().kind() != b.kind()) return true;
    if (a.kind() != b.kind() && !writes_across_kinds(graph, p, out)) return true;
    const Clipping out_range = range_of(graph.tensor(out));
    if (const Clipping* clip_p = p.option.clipping()) {
      const Clipping both = clip_r.intersect(*clip_p);
      p.option.set_clipping(both.min, both.max);
      p.option.set_first_output(out);
      p.name = r.name;
      const bool is_requantize = p.option.is_requantize();
      const OperatorIndex inserted = graph.insert_operator_reads_first(std::move(p));
      if (is_requantize) matches.push_candidate(inserted);
    } else if (clip_r.contains(out_range) && range_of(graph.tensor(in)).contains(out_range)) {
      p.option.set_first_output(out);
      p.name = r.name;
      graph.insert_operator_reads_first(std::move(p));
    }
  } else if (is_data_movement(p.option)) {
    const TensorIndex source = p.option.input(0);
    Operator moved = r;
    moved.option.set_input(0, source);
    const TensorIndex t = graph.add_tensor(
        Tensor::create(graph.tensor(source).shape(), graph.tensor(out).element_type(), npu_ir_common::Buffer()));
    moved.option.set_first_output(t);
    moved.name = std::to_string(t.value);
    matches.push_candidate(graph.insert_operator(std::move(moved)));
    p.option.set_input(0, t);
    p.option.set_first_output(out);
    p.name = r.name;
    graph.insert_operator_reads_first(std::move(p));
  }
  return true;
}

}  // namespace

void fold_quantize_pairs(Graph& graph) {
  const auto is_quantize = [](const Operator& o) { return o.option.is_quantize(); };
  const auto is_dequantize = [](const Operator& o) { return o.option.is_dequantize(); };
  rewrite_pattern_deferred<2>(graph, true, {is_quantize, is_dequantize}, [](Graph& g, const std::array<OperatorIndex, 2>& m) {
    const TensorIndex in = g.operator_at(m[1]).option.first_input();
    const TensorIndex out = g.operator_at(m[0]).option.first_output();
    const auto unbounded = npu_ir_common::unbounded_clip_range();
    g.insert_unnamed_operator(npu_ir::op::Requantize{in, out, unbounded});
  });
  rewrite_pattern_deferred<2>(graph, false, {is_dequantize, is_quantize}, [](Graph& g, const std::array<OperatorIndex, 2>& m) {
    const TensorIndex in = g.operator_at(m[1]).option.first_input();
    const TensorIndex out = g.operator_at(m[0]).option.first_output();
    g.insert_unnamed_operator(npu_ir::op::Noop{in, out});
  });
  noop_remover(PassSettings{true}, graph);
}

void fold_requantizes(Graph& graph) {
  npu_ir::PatternMatches matches = graph.match_pattern(
      {[](const Operator& o) { return o.option.is_requantize(); }, [](const Operator&) { return true; }});
  while (std::optional<std::vector<OperatorIndex>> m = matches.next()) {
    if (fold(graph, matches, match_array<2>(*m))) graph.log_dfg_to_dag();
  }
}

void requantize_optimizer(PassSettings, Graph& graph) {
  fold_quantize_pairs(graph);
  fold_requantizes(graph);
  graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
