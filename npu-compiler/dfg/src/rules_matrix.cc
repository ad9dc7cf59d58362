// Matrix products as 1x1 convolutions: the MatMul, Gemm and FullyConnected rules, and the
// rewrites the reifier's rules share.
#include <bit>
#include <cmath>

#include "npu_utils/checked.h"
#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_config/config.h"
#include "npu_ir/build_graph.h"
#include "npu_ir/shape_from_dims.h"
#include "npu_ir/verify.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/checked.h"
#include "npu_utils/ndarray.h"

namespace npu_compiler::dfg::reifier {

namespace {

using npu_ir_common::AXES_CHWN;
using npu_ir_common::AXES_NHWC;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

constexpr const char* kMatMulHint = "unreifiable MatMul: not convertible to Conv2d";
constexpr const char* kGemmHint = "unreifiable Gemm: not convertible to Reshape - Conv2d - Reshape";

// A product the NPU cannot take as a convolution: left alone on Vantorin, refused elsewhere.
// Returns normally only on Vantorin, where the caller stops with the graph unchanged.
void not_convertible(const Operator& op, const char* hint) {
  if (npu_config::global_config().architecture_kind() == npu_config::ArchitectureKind::Vantorin) return;
  throw UnreifiableError(op.name, hint);
}

bool is_power_of_two(uint64_t v) { return std::has_single_bit(v); }

TensorShape labeled(const npu_ir_common::AxisSet& order, std::vector<uint64_t> sizes) {
  return TensorShape(LabeledShape::from_order(order, sizes));
}

// A fresh copy of a constant for a rewrite that changes it, so that the other readers of the
// original keep the tensor they read.
TensorIndex private_copy(Graph& graph, TensorIndex t) { return graph.add_tensor(Tensor(graph.tensor(t))); }

// A QDQ model's MatMul takes its constant weight's codes from behind their DequantizeLinear while
// its lhs is the dequantized Float32 activation: no bias type joins the two kinds. The product is
// then the one of the dequantized weight, a Float32 copy of it (the quantization takes the
// convolution it becomes as any float one); any other rhs is returned as it is.
TensorIndex float_weight_of_dequantized_product(Graph& graph, TensorIndex lhs, TensorIndex rhs) {
  const Tensor& w = graph.get_tensor(rhs);
  if (graph.get_tensor(lhs).element_type().kind() != ElementKind::Float32 || !w.element_type().is_quantized() ||
      !w.has_data()) {
    return rhs;
  }
  Tensor values = Tensor::create(w.shape(), ElementType::float32(), npu_ir_common::Buffer());
  values.set_source(w.source());
  values.set_f64_array(w.to_f64_array());
  return graph.add_tensor(std::move(values));
}

}  // namespace

void lower_to_conv2d(Graph& graph, TensorIndex input, TensorIndex weight, TensorIndex bias, TensorIndex output,
                     std::string name, bool weight_transposed) {
  std::vector<uint64_t> in_sizes = graph.get_tensor(input).shape().sizes_with_ndim(4, false);
  const TensorIndex input4 = npu_ir::add_reshape(graph, input, labeled(AXES_NHWC(), in_sizes));
  graph.tensor_mut(input4).set_source(npu_ir_common::TensorSource::none());

  const TensorShape& w = graph.get_tensor(weight).shape();
  // A weight [N, K] is already in the filter's order: the Transpose then copies it as it is.
  const uint64_t k = w.size_from_back(weight_transposed ? 0 : 1), n = w.size_from_back(weight_transposed ? 1 : 0);
  const TensorIndex weight4 =
      weight_transposed ? npu_ir::add_reshape(graph, weight, labeled(AXES_NHWC(), {n, 1, 1, k}))
                        : npu_ir::add_reshape(graph, weight, labeled(AXES_CHWN(), {k, 1, 1, n}));
  graph.tensor_mut(weight4).set_source(npu_ir_common::TensorSource::none());
  const TensorIndex filter = npu_ir::add_transpose(graph, weight4, AXES_NHWC());

  ElementType out_type = graph.get_tensor(output).element_type();
  const TensorIndex conv =
      npu_ir::add_conv2d(graph, input4, filter, bias, npu_ir_common::Padding{0, 0, 0, 0}, 1, 1, 1, 1);
  graph.tensor_mut(conv).set_element_type(std::move(out_type));
  graph.insert_operator(Operator(std::move(name), npu_ir::op::Reshape{conv, output}));
}

std::pair<TensorIndex, TensorIndex> reshape_pair_to_4d(Graph& graph, TensorIndex a, TensorIndex b) {
  const TensorShape& shape = graph.get_tensor(a).shape();
  std::vector<uint64_t> sizes = shape.sizes();
  if (sizes.size() > 4) {
    uint64_t rest = 1;
    for (size_t i = 1; i < sizes.size(); ++i) rest = npu_utils::fail_checked::mul(rest, sizes[i]);
    sizes = {sizes[0], 1, 1, rest};
  } else {
    sizes = shape.sizes_padded_back(4);
  }
  TensorShape four = npu_ir::try_from_dims(sizes);
  const TensorIndex a4 = npu_ir::add_reshape(graph, a, four);
  Tensor b4 = graph.get_tensor(b);
  b4.set_shape(std::move(four));
  return {a4, graph.add_tensor(std::move(b4))};
}

void reify_matmul(const Reifier&, Graph& graph, const Operator& op) {
  const auto& m = *op.option.get_if<npu_ir::op::MatMul>();
  const Tensor& lhs = graph.get_tensor(m.lhs);
  const Tensor& rhs = graph.get_tensor(m.rhs);
  const std::vector<uint64_t> r = rhs.shape().sizes();
  const std::vector<uint64_t> l = lhs.shape().sizes();
  bool convertible = true;
  for (size_t i = 0; r.size() > 2 && i + 2 < r.size(); ++i) convertible = convertible && r[i] == 1;
  // A lhs without axes is malformed; it cannot take the 1s of the four-axis reshape.
  convertible = convertible && !l.empty() && is_power_of_two(l[0]);
  convertible = convertible && l.size() <= npu_ir_common::AXES_NHWC_NDIM() && r.size() <= npu_ir_common::AXES_NHWC_NDIM();
  if (!convertible) return not_convertible(op, kMatMulHint);

  const uint64_t n = rhs.shape().size_from_back(0);
  const TensorIndex weight = float_weight_of_dequantized_product(graph, m.lhs, m.rhs);
  Tensor bias = Tensor::create(TensorShape(LabeledShape::from_single_dim(n)),
                               ElementType::bias_type(graph.get_tensor(m.lhs).element_type(),
                                                      graph.get_tensor(weight).element_type()),
                               npu_ir_common::Buffer());
  bias.fill_zeros();
  const TensorIndex b = graph.add_tensor(std::move(bias));
  lower_to_conv2d(graph, m.lhs, weight, b, m.output, op.name);
}

void reify_gemm(const Reifier&, Graph& graph, const Operator& op) {
  const auto& gm = *op.option.get_if<npu_ir::op::Gemm>();
  const std::vector<uint64_t> o = graph.get_tensor(gm.output).shape().sizes();
  // An output with fewer than two axes is malformed; it is not convertible either.
  if (o.size() < 2 || !is_power_of_two(o[0])) return not_convertible(op, kGemmHint);
  const uint64_t n = o[1];
  if (!graph.get_tensor(gm.rhs).has_data()) return not_convertible(op, kGemmHint);
  const std::vector<uint64_t> target{1, n};
  if (!npu_ir::is_broadcastable_to(target, graph.get_tensor(gm.bias).shape().sizes())) {
    return not_convertible(op, kGemmHint);
  }

  TensorIndex a = gm.lhs;
  if (gm.trans_a) {
    const Tensor& lhs = graph.get_tensor(gm.lhs);
    const std::vector<uint64_t> perm{1, 0};
    Tensor t = Tensor::create(lhs.shape().permute(perm), lhs.element_type(), npu_ir_common::Buffer());
    t.set_source(npu_ir_common::TensorSource::none());
    a = graph.add_tensor(std::move(t));
    graph.insert_operator(Operator(npu_ir::op::Permute{gm.lhs, perm, a}));
  }

  // The weights are scaled (and then transposed) on a private copy: other readers of the
  // constant must keep seeing it as it was. Transposed alone, the weight [N, K] is read in place
  // by the filter's Transpose, which the quantization makes as it takes that filter's codes, one
  // weight at a time: a transposed float copy of every Gemm's weight made here stood at once
  // beside the model's. A Reshape that shares its bytes stands where the copy was, so the graph's
  // tensors keep their numbers (and the IR its bytes).
  TensorIndex rhs = gm.rhs;
  const bool scale = !(gm.alpha == 1.0f);
  const bool read_transposed = gm.trans_b && !scale;
  if (read_transposed) {
    TensorShape same = graph.get_tensor(gm.rhs).shape();
    rhs = npu_ir::add_reshape(graph, gm.rhs, std::move(same));
  } else if (gm.trans_b || scale) {
    rhs = private_copy(graph, gm.rhs);
  }
  if (gm.trans_b && scale) graph.tensor_mut(rhs).permute({1, 0});
  if (scale) {
    Tensor& w = graph.tensor_mut(rhs);
    const double alpha = gm.alpha;
    npu_utils::NdArray<double> values = w.to_f64_array();
    values.view().for_each([&](double& v) { v *= alpha; });
    const auto [min, max] = w.value_range();
    const auto [lo, hi] = alpha > 0 ? std::pair{min * alpha, max * alpha} : std::pair{max * alpha, min * alpha};
    if (w.element_type().kind() == ElementKind::Uint8) {
      w.set_element_type(ElementType::uint8_from_range(lo, hi));
    } else if (w.element_type().kind() == ElementKind::Int8) {
      w.set_element_type(ElementType::int8_from_range(lo, hi));
    }
    w.set_f64_array(values);
  }

  npu_utils::NdArray<double> b = graph.get_tensor(gm.bias).to_f64_array();
  const double beta = gm.beta;
  b.view().for_each([&](double& v) { v *= beta; });
  auto broadcast = b.view().broadcast_to(npu_utils::NdShape{1, n});
  if (!broadcast) throw npu::Error("could not broadcast the Gemm bias to [1, " + std::to_string(n) + "]");
  npu_utils::NdArray<double> bn = npu_utils::NdArray<double>::from_vec(npu_utils::NdShape{n}, broadcast->to_vec());
  Tensor bias = Tensor::create(TensorShape(LabeledShape::from_single_dim(n)),
                               ElementType::bias_type(graph.get_tensor(a).element_type(), graph.tensor(rhs).element_type()),
                               npu_ir_common::Buffer());
  const TensorIndex bias_index = graph.add_tensor(std::move(bias));
  graph.tensor_mut(bias_index).set_f64_array(bn);
  lower_to_conv2d(graph, a, rhs, bias_index, gm.output, op.name, read_transposed);
}

void reify_fully_connected(const Reifier&, Graph& graph, const Operator& op) {
  const auto& fc = *op.option.get_if<npu_ir::op::FullyConnected>();
  const std::vector<uint64_t> s = graph.get_tensor(fc.input).shape().sizes();
  const std::vector<uint64_t> f = graph.get_tensor(fc.filter).shape().sizes();
  if (s.size() < 2 || f.size() < 2) {
    throw DfgFormatError("FullyConnected needs an input and a filter of at least two axes");
  }
  uint64_t k = 1;
  for (size_t i = 1; i + 1 < s.size(); ++i) k = npu_utils::fail_checked::mul(k, s[i]);
  const TensorIndex in = npu_ir::add_reshape(graph, fc.input, TensorShape::from_four_sizes(s[0], k, 1, s.back()));
  const TensorIndex filter = npu_ir::add_reshape(graph, fc.filter, TensorShape::from_four_sizes(f[0], 1, 1, f[1]));
  const TensorIndex bias =
      npu_ir::add_reshape(graph, fc.bias, npu_ir::try_from_dims(graph.get_tensor(fc.bias).shape().sizes()));
  const TensorIndex conv =
      npu_ir::add_conv2d(graph, in, filter, bias, npu_ir_common::Padding{0, 0, 0, 0}, 1, 1, 1, 1);
  graph.tensor_mut(conv).set_element_type(graph.get_tensor(fc.output).element_type());
  const std::optional<OperatorIndex> producer = graph.producer_of(conv);
  if (!producer) throw npu::Error("no producer exists for tensor #" + conv.to_string());
  npu_ir::OperatorRef ref = graph.operator_mut(*producer);
  ref.set_name(op.name);
  ref.set_clipping(fc.clipping.min, fc.clipping.max);
  graph.insert_operator(Operator(op.name, npu_ir::op::Reshape{conv, fc.output}));
}

}  // namespace npu_compiler::dfg::reifier
