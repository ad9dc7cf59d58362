// Quantize and dequantize removal at the graph's inputs and outputs.
#include "npu_compiler/dfg/reifier/optimizer/without_quantize.h"

#include <algorithm>
#include <optional>
#include <string>

#include "npu_compiler/dfg/reifier/optimizer/requantize_optimizer.h"
#include "npu_ir/build_graph.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

// An insertion-ordered set of tensor indices.
struct OrderedSet {
  std::vector<TensorIndex> items;
  void insert(TensorIndex t) {
    if (!contains(t)) items.push_back(t);
  }
  bool contains(TensorIndex t) const { return std::find(items.begin(), items.end(), t) != items.end(); }
};

Operator unbounded_requantize(std::string name, TensorIndex in, TensorIndex out) {
  return Operator(std::move(name), npu_ir::op::Requantize{in, out, npu_ir_common::unbounded_clip_range()});
}

// A Uint8 input gives every reader its codes: a reader other than a Quantize to Int8 (an operator
// left in float, on ONNX Runtime say) would take codes for values. Refused by name rather than run
// wrong.
void refuse_other_float_readers(const Graph& g, TensorIndex in) {
  const std::string input = "input '" + g.tensor(in).name() + "'";
  for (const OperatorIndex& c : g.consumers_of(in)) {
    const Operator& o = g.operator_at(c);
    if (o.option.is_quantize() && g.tensor(o.option.first_output()).element_type().kind() == ElementKind::Int8) continue;
    throw npu::Error("WithoutQuantize can't be applied on the model: " + input + " is also read in float by operator '" +
                     o.name + "' (" + std::string(o.option.variant_name()) +
                     "), which a Uint8 input would give its codes: quantize with with_quantize true (the default)");
  }
}

// An input the model also gives out keeps giving out values: its output places take its codes
// requantized to Int8 over its own range (exact; the Quantize it replaced may carry a clipping, a
// Relu folded into its range) and dequantized, under the input's name and source, as they do where
// permute_input keeps the import's Quantize and Dequantize apart.
void give_out_values(Graph& g, TensorIndex in, const npu_ir_common::Tensor& as_float) {
  const auto range = g.tensor(in).element_type().value_range_per_tensor();
  const auto unbounded = npu_ir_common::unbounded_clip_range();
  const TensorIndex codes =
      npu_ir::add_requantize(g, in, ElementType::int8_from_range(range.first, range.second), unbounded.min, unbounded.max);
  npu_ir_common::Tensor t = npu_ir_common::Tensor::create(as_float.shape(), ElementType::float32(), npu_ir_common::Buffer());
  t.set_name(as_float.name());
  t.set_source(as_float.source());
  const TensorIndex values = g.try_add_tensor(std::move(t));
  g.insert_unnamed_operator(npu_ir::op::Dequantize{codes, values});
  g.replace_output(in, values);
}

}  // namespace

void without_quantize(WithoutQuantize, Graph& graph) {
  OrderedSet float_inputs;
  for (const TensorIndex& t : graph.inputs()) {
    if (graph.tensor(t).element_type().kind() == ElementKind::Float32) float_inputs.insert(t);
  }
  const npu_ir::Pattern pattern{[&](const Operator& o) {
    return o.option.is_quantize() && float_inputs.contains(o.option.first_input()) &&
           graph.tensor(o.option.first_output()).element_type().kind() == ElementKind::Int8;
  }};
  OrderedSet seen;
  rewrite_pattern<1>(graph, true, pattern, [&](Graph& g, const std::array<OperatorIndex, 1>& m) {
    const Operator q = g.operator_at(m[0]);
    const TensorIndex in = q.option.input(0);
    const TensorIndex out = q.option.first_output();
    const auto range = g.tensor(out).element_type().value_range_per_tensor();
    if (seen.contains(in)) {
      // The input already became Uint8 for another Quantize; it can take only one range.
      if (g.tensor(in).element_type().value_range_per_tensor() != range) {
        throw npu::Error("WithoutQuantize can't be applied on the model");
      }
    }
    std::optional<npu_ir_common::Tensor> given_out;
    if (!seen.contains(in)) {
      refuse_other_float_readers(g, in);
      seen.insert(in);
      const std::vector<TensorIndex>& outputs = g.outputs();
      if (std::find(outputs.begin(), outputs.end(), in) != outputs.end()) given_out = g.tensor(in);
      ElementType t = ElementType::uint8_from_range(range.first, range.second);
      g.tensor_mut(in).set_element_type(std::move(t));
      g.tensor_mut(in).set_source(npu_ir_common::TensorSource::none());
    }
    g.insert_operator(unbounded_requantize(q.name, in, out));
    if (given_out) give_out_values(g, in, *given_out);
  });
}

void without_dequantize(const WithoutDequantize& settings, Graph& graph) {
  const std::vector<TensorIndex>& outputs = graph.outputs();
  // A position past the outputs names nothing: refused before anything changes.
  for (uint64_t p : settings.output_positions) {
    if (p >= outputs.size()) {
      throw npu::Error("output position " + std::to_string(p) + " is out of range for " +
                       std::to_string(outputs.size()) + " graph outputs");
    }
  }
  OrderedSet selected;
  for (uint64_t p : settings.output_positions) {
    if (graph.tensor(outputs[p]).element_type().kind() == ElementKind::Float32) selected.insert(outputs[p]);
  }
  const npu_ir::Pattern pattern{[&](const Operator& o) {
    return o.option.is_dequantize() && selected.contains(o.option.first_output()) &&
           graph.tensor(o.option.first_input()).element_type().kind() == ElementKind::Int8;
  }};
  rewrite_pattern<1>(graph, false, pattern, [](Graph& g, const std::array<OperatorIndex, 1>& m) {
    const Operator d = g.operator_at(m[0]);
    const TensorIndex in = d.option.input(0);
    const TensorIndex out = d.option.first_output();
    if (!g.consumers_of(out).empty()) {
      throw npu::Error("Unable to apply WithoutDequantize Because, there are consumers for tensor(" + out.debug() +
                       ")");
    }
    const auto unbounded = npu_ir_common::unbounded_clip_range();
    const TensorIndex mid = npu_ir::add_requantize(g, in, ElementType::int8_from_range(0.0, 1.0), unbounded.min,
                                                   unbounded.max);
    g.tensor_mut(out).set_element_type(ElementType::uint8_from_range(0.0, 1.0));
    g.insert_operator(unbounded_requantize(d.name, mid, out));
  });
  // Only the fold loop, which merges the two Requantize operators each output got. Folding
  // quantize pairs again would turn a Quantize -> Dequantize that carries a fused clipping (a
  // Relu folded into the Quantize's range) into a Noop, dropping that clipping: a Relu graph
  // would become its input passed through.
  fold_requantizes(graph);
  graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
