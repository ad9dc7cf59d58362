// Unsandwich: constant quantization, sandwich folding, requantization fix-up and sweep.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "npu_ir/graph_passes.h"
#include "npu_ir/pass_accessors.h"
#include "npu_ir/verify.h"
#include "npu_utils/error.h"

namespace npu_ir {

using npu_ir_common::Axis;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Storage;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool is_conv2d_like(const OperatorOption& o) {
  return o.is_conv2d_transpose() || o.is_conv2d() || o.is_depthwise_conv2d();
}

bool is_host_model(const OperatorOption& o) { return o.is(OperatorKind::Tflite) || o.is(OperatorKind::OnnxRuntime); }

bool is_float32(const Tensor& t) { return t.element_type().kind() == ElementKind::Float32; }

// A new data-less tensor with t's shape and the given type, carrying t's source.
Tensor quantized_copy_of(const Tensor& t, ElementType type) {
  Tensor copy = Tensor::create(t.shape(), std::move(type), Buffer());
  copy.set_source(t.source());
  return copy;
}

OperatorOption dequantize(TensorIndex in, TensorIndex out) {
  op::Dequantize d;
  d.input = in;
  d.output = out;
  return d;
}

// Moves the values of float constant `t` into a new tensor of `type` computed back by a
// Dequantize: t keeps its index and loses its data.
TensorIndex requantize_constant(Graph& g, TensorIndex t, ElementType type) {
  Tensor copy = quantized_copy_of(g.tensor(t), std::move(type));
  copy.set_f64_array(g.tensor(t).to_f64_array());
  TensorIndex q = g.add_tensor(std::move(copy));
  Storage::replace_with_empty(g.tensor_mut(t).buffer_mut());
  g.insert_unnamed_operator(dequantize(q, t));
  return q;
}

void quantize_general(Graph& g, const std::vector<TensorIndex>& inputs) {
  for (const TensorIndex& t : inputs) {
    const Tensor& tensor = g.get_tensor(t);
    if (!is_float32(tensor) || !tensor.has_data()) continue;
    auto [min, max] = tensor.value_range();
    requantize_constant(g, t, ElementType::int8_from_range(min, max));
  }
}

// A batch normalization's scale, bias, mean and variance hold one unrelated figure per channel
// (variances after a depthwise convolution span three decades): one range over the tensor would
// round the small ones to a few steps or to 0, and a channel's factor scale / sqrt(var + eps)
// with them. Each value gets its own parameter along the channel axis instead and is kept as it
// is; the operator still reads Int8 constants behind a Dequantize.
void quantize_per_value(Graph& g, std::initializer_list<TensorIndex> inputs) {
  for (const TensorIndex& t : inputs) {
    const Tensor& tensor = g.get_tensor(t);
    if (!is_float32(tensor) || !tensor.has_data()) continue;
    const std::vector<uint64_t> sizes = tensor.shape().sizes();
    const uint64_t volume = tensor.shape().volume();
    // The channel axis: the one that holds every value ([C], or [1, C, 1, 1] and the like).
    size_t axis = 0;
    while (axis < sizes.size() && sizes[axis] != volume) ++axis;
    if (axis == sizes.size() || axis > 255) {
      quantize_general(g, {t});
      continue;
    }
    const npu_utils::NdArray<double> array = tensor.to_f64_array();
    const std::vector<double> values = array.view().to_vec();
    requantize_constant(g, t, ElementType::int8_per_value(values, npu_ir_common::AxisIndex(static_cast<uint8_t>(axis))));
  }
}

void quantize_convolution(Graph& g, const std::vector<TensorIndex>& inputs) {
  npu::check_invariant(inputs.size() == 3, "inputs.len() == 3");
  const TensorIndex x = inputs[0], w = inputs[1], b = inputs[2];
  if (!is_float32(g.get_tensor(x)) || !is_float32(g.get_tensor(w)) || !is_float32(g.get_tensor(b))) return;
  if (!g.tensor(w).has_data() || !g.tensor(b).has_data()) return;
  std::optional<OperatorIndex> d = g.producer_of(x);
  if (!d || !g.operator_at(*d).option.is_dequantize()) return;
  ElementType input_type = g.get_tensor(g.operator_at(*d).option.input(0)).element_type();

  const Tensor& filter = g.tensor(w);
  npu_ir_common::AxisIndex axis = filter.shape().as_labeled().axis_size_map.position(Axis::Batch);
  auto w_values = filter.to_f64_array();
  auto b_values = g.tensor(b).to_f64_array();
  // The per-channel scales read one bias value per filter channel.
  uint64_t channels = w_values.shape().at(axis.to_index());
  if (b_values.ndim() != 1 || b_values.size() < channels) {
    throw npu::Error("the bias of a convolution needs one value for each of its " + std::to_string(channels) +
                     " filter channels");
  }
  const auto& w_const = w_values;
  npu_utils::NdView<const double> bias_view = std::as_const(b_values).view();
  ElementType filter_type = ElementType::quantize_with(axis, w_const.view(), &bias_view, input_type);
  TensorIndex wq = requantize_constant(g, w, filter_type);
  ElementType bias_type = ElementType::bias_type(input_type, g.tensor(wq).element_type());
  requantize_constant(g, b, std::move(bias_type));
}

OperatorOption requantize(TensorIndex in, TensorIndex out) {
  op::Requantize r;
  r.input = in;
  r.output = out;
  r.clipping = npu_ir_common::Clipping{-kInf, kInf};
  return r;
}

bool is_quantize(const Operator& op) { return op.option.is_quantize(); }

}  // namespace

void quantize_constant_inputs(Graph& g) {
  auto matches = g.match_pattern({is_quantize, [](const Operator&) { return true; }}).collect();
  for (const auto& m : matches) {
    const Operator p = g.operator_at(m[1]);
    if (is_host_model(p.option)) continue;
    std::vector<TensorIndex> inputs = p.option.inputs();
    if (is_conv2d_like(p.option)) {
      quantize_convolution(g, inputs);
    } else if (const auto* bn = p.option.get_if<op::BatchNormalization>()) {
      quantize_general(g, {bn->input});
      quantize_per_value(g, {bn->scale, bn->bias, bn->mean, bn->var});
    } else {
      quantize_general(g, inputs);
    }
  }
}

std::vector<SandwichCandidate> find_sandwiches(const Graph& g) {
  std::vector<SandwichCandidate> out;
  for (const auto& m : g.match_pattern({is_quantize, is_not_dequantize}).collect()) {
    const Operator& p = g.operator_at(m[1]);
    if (is_host_model(p.option)) continue;
    SandwichCandidate c{m[1], {}, g.operator_at(m[0]).option.output(0)};
    bool ok = true;
    for (const TensorIndex& t : p.option.inputs()) {
      if (g.get_tensor(t).element_type().is_npu_native()) {
        c.inputs.push_back(t);
        continue;
      }
      std::optional<OperatorIndex> d = g.producer_of(t);
      if (!d || !g.operator_at(*d).option.is_dequantize()) {
        ok = false;
        break;
      }
      c.inputs.push_back(g.operator_at(*d).option.input(0));
    }
    if (ok) out.push_back(std::move(c));
  }
  return out;
}

void fold_sandwich(Graph& g, const SandwichCandidate& c) {
  Operator op = g.operator_at(c.op);
  for (size_t i = 0; i < c.inputs.size(); ++i) op.option.set_input(i, c.inputs[i]);
  op.option.set_first_output(c.output);
  if (!fix_requantization(g, op)) g.insert_operator(std::move(op));
}

bool fix_requantization(Graph& g, const Operator& op) {
  const OperatorOption& o = op.option;
  if (o.is_concatenation()) {
    ElementType type = g.get_tensor(o.output(0)).element_type();
    if (!type.is_npu_native()) return false;
    Operator copy = op;
    std::vector<TensorIndex> inputs = copy.option.inputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
      copy.option.set_input(i, g.insert_requantize(inputs[i], type, -kInf, kInf));
    }
    for (const TensorIndex& t : copy.option.inputs()) g.set_producer_name(t, copy.name);
    g.insert_operator(std::move(copy));
    return true;
  }
  std::vector<TensorIndex> inputs = o.inputs();
  // A Gather only selects values of its first input: its indices are integers, not values in a
  // quantization. Left out as a two-input operator, it copied the codes of its input's type into
  // an output of another, and so wrote other numbers than it selected.
  const std::size_t value_inputs = o.is(OperatorKind::Gather) ? 1 : inputs.size();
  if (value_inputs != 1 || absorbs_requantization(o)) return false;
  if (o.is(OperatorKind::Cast) || o.is(OperatorKind::LowLevelTuOps)) return false;
  const TensorIndex out = o.output(0);
  const ElementType& out_type = g.get_tensor(out).element_type();
  if (!out_type.is_npu_native()) return false;
  ElementType in_type = g.get_tensor(inputs[0]).element_type();
  if (in_type == out_type) return false;
  // A Softmax's kernel writes its output's own quantization (its values lie in [0, 1] whatever it
  // reads). Made to write its input's, which its verification takes for any input range [0, max]
  // with max at most 1, it would clip every value above that max: [0, 0.01] made a row of eight
  // equal values 0.01 in place of 0.125. Only an output type it cannot write is bridged.
  if (o.is(OperatorKind::Softmax) && softmax_output_accepts(out_type)) return false;

  Operator copy = op;
  Tensor retyped = g.tensor(out);
  retyped.set_element_type(std::move(in_type));
  TensorIndex t2 = g.add_tensor(std::move(retyped));
  copy.option.set_first_output(t2);
  try {
    g.insert_operator(std::move(copy));
  } catch (...) {
    // The unused tensor goes again. A Softmax that cannot write its input's type (only [0, 1]
    // passes its verification) is left to the caller: its table-driven kernel rescales into its
    // output's own quantization anyway. So are the L1 and L2 normalizations (only [-1, 1] in
    // steps of 1/128 passes), whose kernels write that quantization from the input's values. For
    // any other operator the refusal is the caller's to see. Answering "not handled" would be a
    // failure reported as success: the fold would insert the unchanged operator, and the sweep
    // would keep it, either way writing its output's quantization from values of its input's
    // without the Requantize between them.
    g.tensors_mut().remove(t2);
    if (o.is(OperatorKind::Softmax) || o.is(OperatorKind::L1Normalization) || o.is(OperatorKind::L2Normalization))
      return false;
    throw;
  }
  g.insert_operator(Operator(op.name, requantize(t2, out)));
  return true;
}

void Unsandwich::run(Graph& g) const {
  quantize_constant_inputs(g);
  {
    // The folds only insert, and the prune below indexes afresh.
    const std::vector<SandwichCandidate> candidates = find_sandwiches(g);
    Graph::ConsumersDeferred deferred(g);
    for (const SandwichCandidate& c : candidates) fold_sandwich(g, c);
  }
  g.prune_operators_with(keep_named_dequantize);
  g.prune_tensors();
}

void RequantizationSweep::run(Graph& g) const {
  for (OperatorIndex i : g.walk_from_outputs()) {
    fix_requantization(g, Operator(g.operator_at(i)));
    const OperatorOption& o = g.operator_at(i).option;
    if (!is_conv2d_like(o) && !o.is(OperatorKind::Conv) && !o.is(OperatorKind::ConvTranspose)) continue;
    std::vector<TensorIndex> io = o.inputs();  // input, filter, bias
    const TensorIndex bias = io.at(2);
    if (!g.get_tensor(bias).has_data()) continue;
    auto values = g.tensor(bias).to_f64_array();
    ElementType type = ElementType::bias_type(g.get_tensor(io[0]).element_type(), g.get_tensor(io[1]).element_type());
    Tensor& b = g.tensor_mut(bias);
    ElementType old = b.element_type();
    b.set_element_type(std::move(type));
    try {
      b.set_f64_array(values);
    } catch (...) {
      b.set_element_type(std::move(old));
      throw;
    }
  }
  g.prune_operators();
}

}  // namespace npu_ir
