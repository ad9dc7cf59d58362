// Requantize optimization: pair folding, then the fold loop over every Requantize.
#include "npu_compiler/dfg/reifier/optimizer/requantize_optimizer.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu_compiler/dfg/reifier/optimizer/fuse_requantize_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/noop_remover.h"
#include "npu_ir/verify.h"
#include "npu_utils/error.h"
#include "npu_utils/log.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir::OperatorKind;
using npu_ir_common::Clipping;
using npu_ir_common::ElementType;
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
bool writes_across_kinds(const npu_ir_common::TensorMap& tensors, const Operator& p, TensorIndex out) {
  Operator folded = p;
  folded.option.set_first_output(out);
  try {
    npu_ir::verify_operator(folded, tensors);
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

// Whether the fold loop leaves a Requantize from a to b whose input p writes alone, unexamined: p's
// output has other readers, or two kinds that stand for the same range already agree. Errors:
// value ranges.
bool left_alone(const Graph& graph, const Operator& p, const ElementType& a, const ElementType& b) {
  if (graph.consumers_of(p.option.first_output()).size() >= 2) return true;
  return a.kind() != b.kind() && a.value_range() == b.value_range();
}

// One [r, p] of the fold loop; returns whether the match was examined (gets a snapshot).
bool fold(Graph& graph, npu_ir::PatternMatches& matches, const std::array<OperatorIndex, 2>& match) {
  const auto [ri, pi] = match;
  const Operator r = graph.operator_at(ri);
  Operator p = graph.operator_at(pi);
  const TensorIndex in = r.option.first_input();
  const TensorIndex out = r.option.first_output();
  const auto& a = graph.tensor(in).element_type();
  const auto& b = graph.tensor(out).element_type();
  if (left_alone(graph, p, a, b)) return false;

  const Clipping clip_r = *r.option.clipping();
  if (absorbs_requantize(p.option)) {
    if (keeps_its_kind(p.option) && graph.tensor(p.option.first_input()).element_type().kind() != b.kind()) return true;
    if (a.kind() != b.kind() && !writes_across_kinds(graph.tensors(), p, out)) return true;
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

// The tensors that the fold loop's folds of a Requantize nothing reads would number. Such a
// Requantize (an earlier fold bypassed it) is not folded: its folds restarted the chain above it,
// n^2 operators, all pruned, over a chain of n. But each of them that moved across a data
// movement numbered a new tensor, so that every tensor made after it numbered higher, in the IR
// as well; these are counted instead, and their numbers skipped. Such folds make operators that
// nothing reads (no fan-out they see changes) and keep the tensors that other folds read as they
// were: what they would do follows from the graph, walked up from the Requantize's input through
// the Requantizes they would fold into and the data movements they would cross. Stretches of one
// element kind do not depend on the Requantize's output type, so a walk over one is kept for the
// next, until a fold changes the graph.
class DeadFolds {
 public:
  explicit DeadFolds(const Graph& graph) : graph_(graph) {}

  // The tensors that the folds starting at Requantize r would add.
  uint64_t tensors_of(OperatorIndex r) {
    const Operator& op = graph_.operator_at(r);
    const ElementType& b = graph_.tensor(op.option.first_output()).element_type();
    TensorIndex in = op.option.first_input();
    uint64_t tensors = 0;
    for (uint64_t steps = 0;; ++steps) {
      npu::check_invariant(steps <= graph_.operator_count(), "the producers of a Requantize's input form no cycle");
      std::optional<TensorIndex> next;
      if (graph_.tensor(in).element_type().kind() == b.kind()) {
        const Stretch& s = stretch_from(in);
        tensors += s.tensors;
        next = s.end;
      } else {
        const Step s = step(in, b);
        tensors += s.moves;
        next = s.next;
      }
      if (!next) return tensors;
      in = *next;
    }
  }

  // What was walked no longer holds: a fold changed the graph.
  void forget() { stretches_.clear(); }

 private:
  // One fold of a Requantize reading `in` and writing a tensor of type b: the input of the
  // Requantize it pushes (none when it pushes none) and the tensors it adds.
  struct Step {
    std::optional<TensorIndex> next;
    uint64_t moves = 0;
  };
  // From a tensor on, the folds while the tensors read keep its kind: the tensors they add and
  // where the kind changes (none when the folds end first).
  struct Stretch {
    uint64_t tensors = 0;
    std::optional<TensorIndex> end;
  };

  // fold()'s course for a Requantize that nothing reads, its errors left out: a failing fold of
  // one ends it here.
  Step step(TensorIndex in, const ElementType& b) const {
    const std::optional<OperatorIndex> pi = graph_.producer_of(in);
    if (!pi) return {};
    const Operator& p = graph_.operator_at(*pi);
    const ElementType& a = graph_.tensor(in).element_type();
    try {
      if (left_alone(graph_, p, a, b)) return {};
    } catch (const npu::Error&) {
      return {};
    }
    if (absorbs_requantize(p.option)) {
      // Only a fold into a Requantize pushes one.
      if (!p.option.is_requantize()) return {};
      if (a.kind() != b.kind() && !writes_across_kinds_to(p, in, b)) return {};
      return {p.option.first_input(), 0};
    }
    if (is_data_movement(p.option)) return {p.option.input(0), 1};
    return {};
  }

  // writes_across_kinds for p writing, in place of its output `in`, the Requantize's output, whose
  // shape is the one of `in` and type b: over copies of p's inputs and that output.
  bool writes_across_kinds_to(const Operator& p, TensorIndex in, const ElementType& b) const {
    npu_ir_common::TensorMap tensors;
    for (const TensorIndex t : p.option.inputs()) {
      const Tensor& input = graph_.tensor(t);
      tensors.insert(t, Tensor::create(input.shape(), input.element_type(), npu_ir_common::Buffer()));
    }
    tensors.insert(in, Tensor::create(graph_.tensor(in).shape(), b, npu_ir_common::Buffer()));
    return writes_across_kinds(tensors, p, in);
  }

  const Stretch& stretch_from(TensorIndex from) {
    if (auto it = stretches_.find(from); it != stretches_.end()) return it->second;
    const npu_ir_common::ElementKind kind = graph_.tensor(from).element_type().kind();
    std::vector<std::pair<TensorIndex, uint64_t>> walked;  // each tensor read and the tensors its fold adds
    Stretch rest;
    for (TensorIndex in = from;;) {
      npu::check_invariant(walked.size() <= graph_.operator_count(), "the producers of a Requantize's input form no cycle");
      if (auto it = stretches_.find(in); it != stretches_.end()) {
        rest = it->second;
        break;
      }
      const ElementType& a = graph_.tensor(in).element_type();
      // Within one kind the fold reads of the Requantize's output type only its kind.
      const Step s = step(in, a);
      walked.emplace_back(in, s.moves);
      if (!s.next) break;
      if (graph_.tensor(*s.next).element_type().kind() != kind) {
        rest.end = s.next;
        break;
      }
      in = *s.next;
    }
    for (auto it = walked.rbegin(); it != walked.rend(); ++it) {
      rest.tensors += it->second;
      stretches_[it->first] = rest;
    }
    return stretches_.at(from);
  }

  const Graph& graph_;
  std::unordered_map<TensorIndex, Stretch, npu_ir::TensorIndexHash> stretches_;
};

}  // namespace

void fold_quantize_pairs(Graph& graph) {
  const auto is_quantize = [](const Operator& o) { return o.option.is_quantize(); };
  const auto is_dequantize = [](const Operator& o) { return o.option.is_dequantize(); };
  rewrite_pattern_deferred<2>(graph, true, {is_quantize, is_dequantize}, [](Graph& g, const std::array<OperatorIndex, 2>& m) {
    const TensorIndex in = g.operator_at(m[1]).option.first_input();
    const TensorIndex out = g.operator_at(m[0]).option.first_output();
    // A pair of constants was folded already: its output holds the data, nothing computes it.
    if (is_constant(g, out)) return;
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
  DeadFolds dead(graph);
  while (std::optional<std::vector<OperatorIndex>> m = matches.next()) {
    const std::array<OperatorIndex, 2> match = match_array<2>(*m);
    // A Requantize that an earlier fold left without readers computes nothing the outputs need:
    // its folds only number tensors.
    if (!graph.writes_for_outputs(match[0])) {
      graph.tensors_mut().skip_indexes(dead.tensors_of(match[0]));
      continue;
    }
    const size_t operators = graph.operator_count();
    if (fold(graph, matches, match)) graph.log_dfg_to_dag();
    if (graph.operator_count() != operators) dead.forget();
  }
}

void requantize_optimizer(PassSettings, Graph& graph) {
  fold_quantize_pairs(graph);
  fold_requantizes(graph);
  graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
