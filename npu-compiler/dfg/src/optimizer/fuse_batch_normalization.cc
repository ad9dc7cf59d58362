// fuse_batch_normalization: per-channel affine operators after a convolution folded into a copy
// of it; finish decomposes the batch normalizations left into a Mul and an Add by constants.
#include "npu_compiler/dfg/reifier/optimizer/fuse_batch_normalization.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "npu_ir/build_graph.h"
#include "npu_ir/operator_core.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace fuse_batch_normalization {

namespace {

using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

bool is_batch_normalization(const Operator& op) { return op.option.is_batch_normalization(); }

bool is_fusable_convolution(const Operator& op) {
  return op.option.is_conv() || op.option.is_conv2d() || op.option.is_conv2d_transpose();
}

// The filter and bias fields of the fusable convolution kinds.
struct ConvolutionTensors {
  TensorIndex filter;
  TensorIndex bias;
};
ConvolutionTensors convolution_tensors(const OperatorOption& o) {
  if (const auto* c = o.get_if<npu_ir::op::Conv>()) return {c->filter, c->bias};
  if (const auto* c = o.get_if<npu_ir::op::Conv2d>()) return {c->filter, c->bias};
  if (const auto* c = o.get_if<npu_ir::op::Conv2dTranspose>()) return {c->filter, c->bias};
  throw npu::Panic("internal error: entered unreachable code");
}

[[noreturn]] void incompatible(std::size_t count, std::size_t want) {
  throw npu::Error("cannot reshape " + std::to_string(count) + " values into [" + std::to_string(want) +
                   "]: incompatible shapes");
}

// A tensor's values as one row of length c.
std::vector<double> row_of(const Tensor& t, uint64_t c) {
  std::vector<double> v = t.to_f64_array().view().to_vec();
  if (v.size() != c) incompatible(v.size(), c);
  return v;
}

// The channel count and position of an activation: the Channel axis of a labeled shape, the
// second size of any other.
std::pair<uint64_t, std::size_t> channel_of(const TensorShape& s) {
  if (s.is_labeled()) return {s.channel(), s.axis_size_map().position(Axis::Channel).to_index()};
  const std::vector<uint64_t> sizes = s.stored_sizes();
  if (sizes.size() < 2) {
    throw npu::Error("a tensor of " + std::to_string(sizes.size()) + " sizes has no channel size");
  }
  return {sizes[1], 1};
}

std::pair<double, double> finite_range(const std::vector<double>& values) {
  if (values.empty()) throw npu::Error("no range of an empty tensor");
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  if (!std::isfinite(*lo) || !std::isfinite(*hi)) {
    throw npu::Error("range [" + std::to_string(*lo) + ", " + std::to_string(*hi) + "] is not finite");
  }
  return {*lo, *hi};
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> batch_normalization_coefficients(const Graph& graph,
                                                                                     const OperatorOption& option) {
  const auto* bn = option.get_if<npu_ir::op::BatchNormalization>();
  if (bn == nullptr) throw npu::Error("the operator should be BatchnNormalization");
  const uint64_t c = channel_of(graph.tensor(bn->input).shape()).first;
  const std::vector<double> scale = row_of(graph.tensor(bn->scale), c);
  const std::vector<double> bias = row_of(graph.tensor(bn->bias), c);
  const std::vector<double> mean = row_of(graph.tensor(bn->mean), c);
  const std::vector<double> var = row_of(graph.tensor(bn->var), c);
  const double eps = static_cast<double>(bn->epsilon);
  std::vector<double> factor(c), shift(c);
  for (uint64_t i = 0; i < c; ++i) {
    const double sum = var[i] + eps;
    // A zero (or negative) variance plus epsilon has no finite factor.
    if (!(sum > 0)) {
      throw npu::Error("variance plus epsilon of channel " + std::to_string(i) + " is " + std::to_string(sum) +
                       ", not positive");
    }
    factor[i] = (1.0 / std::sqrt(sum)) * scale[i];
    const volatile double product = factor[i] * mean[i];  // rounded before the subtraction
    shift[i] = bias[i] - product;
  }
  return {std::move(factor), std::move(shift)};
}

void fold_into_convolution(Graph& graph, Operator convolution, const std::vector<double>& factor,
                           const std::optional<std::vector<double>>& shift, TensorIndex output) {
  const ConvolutionTensors ct = convolution_tensors(convolution.option);
  Tensor bias = graph.tensor(ct.bias);
  Tensor filter = graph.tensor(ct.filter);
  if (bias.shape().ndim() != 1) {
    throw npu::Error("a bias of " + std::to_string(bias.shape().ndim()) + " axes: incompatible shapes");
  }
  std::vector<double> bias_values = bias.to_f64_array().view().to_vec();
  std::vector<double> filter_values = filter.to_f64_array().view().to_vec();
  const TensorShape& out = graph.tensor(convolution.option.first_output()).shape();
  const uint64_t c = channel_of(out).first;
  const uint64_t r = out.ndim();
  std::size_t p = convolution.option.is_conv2d_transpose() ? 1 : 0;
  if (filter.shape().is_labeled()) p = filter.shape().axis_size_map().position(Axis::Batch).to_index();
  if (p >= r) throw npu::Error("the filter's output channels lie at axis " + std::to_string(p) + " of " + std::to_string(r));
  if (factor.size() != c) incompatible(factor.size(), c);
  if (bias_values.size() != c) incompatible(bias_values.size(), c);
  for (uint64_t i = 0; i < c; ++i) {
    bias_values[i] *= factor[i];
    if (shift) bias_values[i] += (*shift)[i];
  }
  // The factor of shape [1, .., C at p, .., 1] (rank r) broadcast against the filter from the
  // last axis: the filter axis aligned with p must hold the C output channels.
  const std::vector<uint64_t> fsizes = filter.shape().sizes();
  if (fsizes.size() + p < r || fsizes[fsizes.size() + p - r] != c) incompatible(factor.size(), c);
  const std::size_t axis = fsizes.size() + p - r;
  uint64_t inner = 1;
  for (std::size_t k = axis + 1; k < fsizes.size(); ++k) inner *= fsizes[k];
  for (std::size_t e = 0; e < filter_values.size(); ++e) filter_values[e] *= factor[(e / inner) % c];

  const ElementType& ft = filter.element_type();
  if (ft.is_per_tensor_quantized()) {
    ElementType e = ft;
    const auto [lo, hi] = finite_range(filter_values);
    e.set_value_range(lo, hi);
    filter.set_element_type(e);
  } else if (ft.is_per_axis_quantized()) {
    filter.set_element_type(ElementType::quantize_with(AxisIndex(static_cast<uint8_t>(axis)), filter_values, fsizes,
                                                       std::span<const double>(bias_values),
                                                       graph.tensor(convolution.option.first_input()).element_type()));
  }
  filter.set_f64_array(npu_utils::NdArray<double>::from_vec(fsizes, std::move(filter_values)));
  bias.set_element_type(ElementType::bias_type(graph.tensor(convolution.option.first_input()).element_type(),
                                               filter.element_type()));
  bias.set_f64_array(npu_utils::NdArray<double>::from_vec(bias.shape().sizes(), std::move(bias_values)));
  if (!bias.name().ends_with("_bias_bn_fused")) {
    bias.set_name(bias.name() + "_bias_bn_fused");
    filter.set_name(filter.name() + "_bn_fused");
  }
  const TensorIndex new_bias = graph.try_add_tensor(std::move(bias));
  const TensorIndex new_filter = graph.try_add_tensor(std::move(filter));
  convolution.option.set_bias(new_bias);
  convolution.option.set_filter(new_filter);
  convolution.option.set_first_output(output);
  graph.add_operator(std::move(convolution));
}

void fuse_mul_into_convolution(Graph& graph) {
  const npu_ir::Pattern pattern{[](const Operator& o) { return o.option.is_mul(); }, is_fusable_convolution};
  rewrite_pattern<2>(graph, false, pattern, [](Graph& g, const std::array<OperatorIndex, 2>& match) {
    const auto [m, c] = match;
    const Tensor& multiplier = g.tensor(g.operator_at(m).option.input(1));
    if (!multiplier.has_data()) return;
    const TensorShape& out = g.tensor(g.operator_at(c).option.first_output()).shape();
    const auto [channels, q] = channel_of(out);
    const uint64_t r = out.ndim();
    const std::vector<uint64_t> s = multiplier.shape().stored_sizes();
    if (multiplier.shape().volume() != channels || s.size() + q < r || s[s.size() + q - r] != channels) return;
    const std::vector<double> factor = row_of(multiplier, channels);
    fold_into_convolution(g, g.operator_at(c), factor, std::nullopt, g.operator_at(m).option.first_output());
  });
}

void fuse_batch_normalization(PassSettings settings, Graph& graph) {
  const npu_ir::Pattern pattern{is_batch_normalization, is_fusable_convolution};
  rewrite_pattern<2>(graph, false, pattern, [](Graph& g, const std::array<OperatorIndex, 2>& match) {
    const auto [b, c] = match;
    auto [factor, shift] = batch_normalization_coefficients(g, g.operator_at(b).option);
    fold_into_convolution(g, g.operator_at(c), factor, shift, g.operator_at(b).option.first_output());
  });
  fuse_mul_into_convolution(graph);
  if (settings.prune) graph.prune_operators();
}

void finish(PassSettings settings, Graph& graph) {
  const npu_ir::Pattern pattern{is_batch_normalization};
  rewrite_pattern<1>(graph, settings.prune, pattern, [](Graph& g, const std::array<OperatorIndex, 1>& match) {
    const Operator& b = g.operator_at(match[0]);
    const TensorIndex x = b.option.first_input();
    const TensorIndex y = b.option.first_output();
    if (!g.tensor(x).element_type().is_per_tensor_quantized()) return;
    const auto [factor, shift] = batch_normalization_coefficients(g, b.option);
    const TensorShape& xs = g.tensor(x).shape();
    const auto [c, q] = channel_of(xs);
    if (c == 0) throw npu::Error("a batch normalization over 0 channels has no range");
    // The constants keep the input's own axes, so C sits on its Channel axis whatever the order.
    TensorShape shape = xs;
    std::vector<uint64_t> d(xs.ndim(), 1);
    d[q] = c;
    if (xs.is_labeled()) {
      for (const auto& entry : xs.axis_sizes()) shape.size_mut(entry.first) = entry.first == Axis::Channel ? c : 1;
    } else {
      shape = TensorShape::unlabeled_from_sizes(d);
    }
    auto constant = [&](const std::vector<double>& values) {
      ElementType e = g.tensor(x).element_type();
      const auto [lo, hi] = finite_range(values);
      e.set_value_range(lo, hi);
      Tensor t = Tensor::create(shape, e, npu_ir_common::Buffer());
      t.set_f64_array(npu_utils::NdArray<double>::from_vec(shape.sizes(), values));
      return t;
    };
    Tensor factor_tensor = constant(factor);
    Tensor shift_tensor = constant(shift);
    const TensorIndex f = g.try_add_tensor(std::move(factor_tensor));
    // The product's type is inferred from the operands' ranges.
    const TensorIndex prod = npu_ir::add_multiplication(g, x, f);
    const TensorIndex s = g.try_add_tensor(std::move(shift_tensor));
    g.add_operator(Operator(npu_ir::op::Add{prod, s, y}));
  });
}

}  // namespace fuse_batch_normalization

}  // namespace npu_compiler::dfg::reifier::optimizer
