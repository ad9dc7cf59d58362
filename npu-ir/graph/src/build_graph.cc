// Graph-building helpers: output tensors of element-wise and convolution operators, and the
// Quantize/Dequantize insertions.
#include "npu_ir/build_graph.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "npu_ir/verify.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_ir {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;

namespace {

// The scalar form of each operation (64-bit floats).
double apply(BinaryArithmetic kind, double l, double r) {
  constexpr std::array<double (*)(double, double), 4> kScalar{
      [](double a, double b) { return a + b; }, [](double a, double b) { return a - b; },
      [](double a, double b) { return a * b; }, [](double a, double b) { return a / b; }};
  return kScalar[static_cast<size_t>(kind)](l, r);
}

// The array form works in 32-bit floats, as the operators compute.
float apply_f32(BinaryArithmetic kind, float l, float r) {
  constexpr std::array<float (*)(float, float), 4> kArray{
      [](float a, float b) { return a + b; }, [](float a, float b) { return a - b; },
      [](float a, float b) { return a * b; }, [](float a, float b) { return a / b; }};
  return kArray[static_cast<size_t>(kind)](l, r);
}

// Smallest and largest of a set of values; NaN is passed over while some value is a number.
struct Extremes {
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();
  void add(double x) {
    if (std::isnan(x)) return;
    if (std::isnan(lo) || x < lo) lo = x;
    if (std::isnan(hi) || x > hi) hi = x;
  }
  std::pair<double, double> get() const { return {lo, hi}; }
};

[[noreturn]] void incompatible(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  throw npu::Error("incompatible shapes: " + npu_utils::debug_string(a) + ", " + npu_utils::debug_string(b));
}

// The range of lhs `kind` rhs over both constant arrays, broadcast against each other.
std::pair<double, double> result_range(const Tensor& lhs, const Tensor& rhs, BinaryArithmetic kind) {
  const npu_utils::NdArray<double> a = lhs.to_f64_array();
  const npu_utils::NdArray<double> b = rhs.to_f64_array();
  const std::vector<std::vector<uint64_t>> shapes{a.shape(), b.shape()};
  const std::optional<std::vector<uint64_t>> out = broadcast_shapes(shapes);
  if (!out) incompatible(a.shape(), b.shape());
  auto va = a.view().broadcast_to(*out);
  auto vb = b.view().broadcast_to(*out);
  if (!va || !vb) incompatible(a.shape(), b.shape());
  Extremes e;
  npu_utils::nd_zip_all(
      [&](const double& l, const double& r) {
        e.add(apply_f32(kind, static_cast<float>(l), static_cast<float>(r)));
      },
      *va, *vb);
  return e.get();
}

// The single (min, max) of a tensor's element type; floats give the unbounded range, and a
// per-axis type is refused.
std::pair<double, double> single_range(const Tensor& t) {
  if (t.element_type().is_per_axis_quantized()) {
    throw npu::Error("the output quantization of a per-axis quantized operand " + t.element_type().fmt_debug() +
                     " can't be inferred");
  }
  return t.element_type().value_range_per_tensor();
}

// Uint8 and Int8 get one parameter for (min, max); every other type is kept.
ElementType requantized_like(const ElementType& like, double min, double max) {
  if (like.kind() == ElementKind::Uint8) return ElementType::uint8_from_range(min, max);
  if (like.kind() == ElementKind::Int8) return ElementType::int8_from_range(min, max);
  return like;
}

// A copy of `input` without data and with element type `type`.
Tensor retyped_copy(const Tensor& input, ElementType type) {
  Tensor copy = input;
  copy.set_buffer_unchecked(npu_ir_common::Buffer());
  copy.set_element_type(std::move(type));
  return copy;
}

}  // namespace

TensorShape broadcast_output_shape(const Tensor& lhs, const Tensor& rhs) {
  std::vector<uint64_t> a = lhs.shape().sizes(), b = rhs.shape().sizes();
  std::vector<std::vector<uint64_t>> both{a, b};
  std::optional<std::vector<uint64_t>> out = broadcast_shapes(both);
  if (!out) {
    throw npu::Error("incompatible shapes: " + npu_utils::debug_string(a) + ", " + npu_utils::debug_string(b));
  }
  if (lhs.shape().is_unlabeled() && rhs.shape().is_unlabeled()) return TensorShape::unlabeled_from_sizes(*out);
  if (lhs.shape().is_labeled() && rhs.shape().is_labeled() && lhs.shape().axes() == rhs.shape().axes() &&
      lhs.shape().ndim() == out->size()) {
    return TensorShape(LabeledShape::from_order(lhs.shape().axes(), *out));
  }
  if (out->size() > 4) throw npu::Error("the length of `dims` should be at most 4.");
  return TensorShape(LabeledShape::from_dims(*out));
}

Tensor binary_arithmetic_output_tensor(const Tensor& lhs, const Tensor& rhs, TensorShape shape,
                                       BinaryArithmetic kind) {
  std::pair<double, double> range;
  if (lhs.has_data() && rhs.has_data()) {
    range = result_range(lhs, rhs, kind);
  } else if (kind == BinaryArithmetic::Div) {
    if (!rhs.has_data()) {
      throw npu::Error(
          "Div's output quantization parameter can't be inferred from its lhs/rhs quantization parameters. "
          "Div's output should be calibrated with real output.");
    }
    auto [lmin, lmax] = single_range(lhs);
    const double lo = std::min(lmin, 0.0), hi = std::max(lmax, 0.0);
    const npu_utils::NdArray<double> divisor = rhs.to_f64_array();
    Extremes e;
    std::as_const(divisor).view().for_each([&](const double& d) {
      e.add(apply_f32(kind, static_cast<float>(lo), static_cast<float>(d)));
      e.add(apply_f32(kind, static_cast<float>(hi), static_cast<float>(d)));
    });
    range = e.get();
  } else {
    auto [lmin, lmax] = single_range(lhs);
    auto [rmin, rmax] = single_range(rhs);
    Extremes e;
    for (double l : {lmin, lmax}) {
      for (double r : {rmin, rmax}) e.add(apply(kind, l, r));
    }
    range = e.get();
  }
  ElementType type = requantized_like(lhs.element_type(), range.first, range.second);
  Tensor out = Tensor::create(std::move(shape), std::move(type), npu_ir_common::Buffer());
  out.set_name(lhs.name());
  out.set_source(lhs.source());
  out.set_buffer_type(lhs.buffer_type());
  return out;
}

ElementType conv_output_element_type(const Tensor& input, const Tensor& filter, const Tensor& bias) {
  const ElementKind in_kind = input.element_type().kind();
  if (in_kind != ElementKind::Uint8 && in_kind != ElementKind::Int8) {
    throw npu::Error("the output element type of a convolution over " + input.element_type().fmt_debug() +
                     " can't be inferred");
  }
  const auto [imin, imax] = input.value_range();
  const auto [fmin, fmax] = filter.value_range();
  const auto [bmin, bmax] = bias.value_range();
  uint64_t k = 0;
  if (filter.shape().ndim() == 4) {
    const npu_ir_common::LabeledShape& f = filter.shape().as_labeled();
    const std::array<uint64_t, 3> sizes{f.height(), f.width(), f.channel()};
    k = npu_utils::nd_volume(std::vector<uint64_t>(sizes.begin(), sizes.end()));
  } else if (filter.shape().ndim() == 2) {
    k = npu_utils::nd_volume(bias.shape().sizes());
  } else {
    throw npu::Error("Error: invalid filter shape: " + npu_utils::debug_string(filter.shape()));
  }
  Extremes e;
  for (double i : {imin, imax}) {
    for (double f : {fmin, fmax}) e.add(i * f);
  }
  const double c = std::pow(static_cast<double>(k), 0.3333333333333333);
  return requantized_like(input.element_type(), bmin + c * e.lo, bmax + c * e.hi);
}

TensorIndex build_dequantize(Graph& g, TensorIndex input) {
  const Tensor& in = g.get_tensor(input);
  if (in.element_type().kind() == ElementKind::Float32) throw npu::Error("input shouldn't be f32.");
  TensorIndex out = g.try_add_tensor(retyped_copy(in, ElementType()));
  op::Dequantize d;
  d.input = input;
  d.output = out;
  g.add_operator(Operator(d));
  return out;
}

TensorIndex build_quantize(Graph& g, TensorIndex input, ElementType type) {
  const Tensor& in = g.get_tensor(input);
  if (in.element_type().kind() != ElementKind::Float32) throw npu::Error(in.debug() + " should be f32.");
  TensorIndex out = g.try_add_tensor(retyped_copy(in, std::move(type)));
  op::Quantize q;
  q.input = input;
  q.output = out;
  g.add_operator(Operator(q));
  return out;
}

}  // namespace npu_ir
