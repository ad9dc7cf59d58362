// The double-precision element kernels (unary functions, LeakyRelu's per-position quantization,
// Pow) and Cast's element conversions.
#include <cmath>
#include <vector>

#include "elementwise_common.h"
#include "npu_alu/bf16.h"
#include "npu_alu/float_values.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::kernels {

using npu_ir_common::ElementKind;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;

// Writes through the array's own view, so the caller's elements are overwritten and the shape
// stays as it was; f runs once per element.
void map_f64_in_place(NdArray<double>& values, const std::function<double(double)>& f) {
  values.view().for_each([&](double& x) { x = f(x); });
}

// The tensor is copied because set_f64_array writes into the tensor it is called on and output is
// const. The copy brings output's element type along, so that type decides how the doubles are
// stored.
Buffer store_f64(const NdArray<double>& values, const Tensor& output) {
  Tensor copy = output;
  copy.set_f64_array(values);
  return copy.buffer();
}

void leaky_relu_in_place(NdArray<double>& values, double alpha) {
  // NaN < 0 is false, so the isnan test is what sends a NaN through the alpha branch. Negative
  // zero also fails the comparison and takes the 1.0 branch. With alpha 0.1, -2 becomes -0.2 and 3
  // stays 3.
  values.view().for_each([alpha](double& x) { x = (x < 0 || std::isnan(x)) ? alpha * x : 1.0 * x; });
}

// The values over the output's sizes, each quantized with the parameter of its position.
template <class T>
NdArray<T> quantize_at_position(const npu_ir_common::ElementType& type, const std::vector<std::uint64_t>& sizes,
                                const NdView<const double>& values) {
  const NdShape shape(sizes.begin(), sizes.end());
  // The values may be larger than the output but not smaller on any axis. The rank test comes
  // first and the loop stops once fits is false, so values.shape() is never indexed past its end.
  bool fits = values.ndim() == shape.size();
  for (size_t i = 0; fits && i < shape.size(); ++i) fits = shape[i] <= values.shape()[i];
  if (!fits) {
    // An output without elements needs no values, so it succeeds here even when the ranks differ;
    // this must stay ahead of the rank error.
    if (npu_utils::nd_volume(shape) == 0) return NdArray<T>::from_vec(shape, {});
    if (values.ndim() != shape.size()) throw npu::Error("the length of shape and pos should be equal.");
    // The first position of the row-major walk over `sizes` that the values lack: zeros but at
    // the last axis the values are too short on.
    NdShape pos(shape.size(), 0);
    // The last axis varies fastest, so its shortage is met first. For sizes [4, 5] over values [2,
    // 3] the walk fails at [0, 3], long before [2, 0]. Ranks are equal here and some axis is too
    // short, so the break is always reached.
    for (size_t i = shape.size(); i-- > 0;)
      if (shape[i] > values.shape()[i]) {
        pos[i] = values.shape()[i];
        break;
      }
    throw npu::Error("invalid pos(" + npu_utils::nd_list_text(pos) + ") in shape(" + npu_utils::nd_list_text(values.shape()) +
                     ")");
  }
  // Narrows the view axis by axis to the leading part that the output covers. Each slice starts at
  // 0 with step 1, so every value keeps its index, which matters because the quantization
  // parameter is chosen by position.
  NdView<const double> window = values;
  for (size_t i = 0; i < shape.size(); ++i)
    window = window.slice_axis(i, npu_utils::SliceRange{0, static_cast<std::int64_t>(shape[i]), 1});
  return quantize_to_output<T>(window, type, sizes);
}

Buffer leaky_relu_output(const NdArray<double>& activated, const Tensor& output) {
  const ElementKind kind = output.element_type().kind();
  // Float32 needs no parameters: each double is narrowed in row-major order, and the length
  // follows activated, not output's sizes.
  if (kind == ElementKind::Float32) {
    std::vector<float> out;
    out.reserve(activated.size());
    activated.view().for_each([&](const double& x) { out.push_back(static_cast<float>(x)); });
    return npu_ir_common::Storage::from_vec(std::move(out));
  }
  if (kind == ElementKind::Uint8)
    return Buffer::from_array(
        quantize_at_position<std::uint8_t>(output.element_type(), output.shape().sizes(), activated.view()));
  if (kind == ElementKind::Int8)
    return Buffer::from_array(
        quantize_at_position<std::int8_t>(output.element_type(), output.shape().sizes(), activated.view()));
  throw npu::Error("not implemented: " + output.element_type().fmt_display());
}

NdArray<double> pow_broadcast(const NdArray<double>& base, const NdArray<double>& power) {
  NdShape shape = broadcast_or_error(base.shape(), power.shape());
  // Sized by the common shape, not by either operand: [2, 1] with [1, 3] gives [2, 3] and six
  // results.
  std::vector<double> out(npu_utils::nd_volume(shape));
  const auto b = base.view().broadcast_to(shape);
  const auto p = power.view().broadcast_to(shape);
  // broadcast_or_error has already rejected conflicting shapes, so a failure here means the two
  // broadcast routines disagree. That is a broken internal assumption, hence Panic and not Error.
  if (!b || !p) throw npu::Panic("assertion failed: operands broadcast to their common shape");
  for_each_broadcast_run(shape, b->strides(), p->strides(), [&](const BroadcastRun& r) {
    const double* x = b->data() + r.a;
    const double* y = p->data() + r.b;
    // Within a run each operand advances by its own stride while the output advances by one. A
    // stride of 0 reuses a single operand element for the whole run, so with sa 0 and sb 1 one
    // base is raised to r.n successive powers.
    for (uint64_t i = 0; i < r.n; ++i) out[r.out + i] = std::pow(x[i * r.sa], y[i * r.sb]);
  });
  return NdArray<double>::from_vec(std::move(shape), std::move(out));
}

namespace {

// Every element of the view converted, in row-major order, as an array of the view's shape.
template <class To, class From, class F>
NdArray<To> cast_elements(const NdView<const From>& in, F convert) {
  std::vector<To> out;
  out.reserve(in.size());
  in.for_each([&](const From& x) { out.push_back(convert(x)); });
  return NdArray<To>::from_vec(in.shape(), std::move(out));
}

// Serves a supported input kind paired with the wrong target, so the text names the output type
// alone; the error closing calculate_cast names both types.
[[noreturn]] void wrong_target(const Tensor& output) {
  throw npu::Error("not yet implemented: Cast: " + output.element_type().fmt_display());
}

}  // namespace

Buffer calculate_cast(const Tensor& input, const Tensor& output) {
  Tensor copy = output;
  const ElementKind from = input.element_type().kind(), to = output.element_type().kind();
  // Each supported input kind has one target; the input is viewed before the target is checked.
  auto widen_to = [&](ElementKind target, auto view, auto convert) {
    if (to != target) wrong_target(output);
    using To = decltype(convert(*view.data()));
    // To is deduced from what convert returns, so each lambda's return type must match its target
    // kind. This is why the Int8 lambda builds a std::int32_t explicitly instead of returning x.
    copy.from_array<To>(cast_elements<To>(view, convert));
    return copy.buffer();
  };
  if (from == ElementKind::Int8)
    return widen_to(ElementKind::Int32, input.view<std::int8_t>(), [](std::int8_t x) { return std::int32_t{x}; });
  if (from == ElementKind::Int4) {
    // The unpacked array needs a name: widen_to receives only a view into it, so the array must
    // live until the conversion is done.
    const NdArray<npu_alu::i4> values = input.to_unpacked_i4_array();
    return widen_to(ElementKind::Int32, values.view(), [](npu_alu::i4 x) { return x.to_i32(); });
  }
  if (from == ElementKind::Bfloat16)
    return widen_to(ElementKind::Float32, input.view<npu_alu::bf16>(), [](npu_alu::bf16 x) { return x.to_f32(); });
  if (from == ElementKind::Float8e4m3)
    return widen_to(ElementKind::Float32, input.view<npu_alu::f8e4>(), [](npu_alu::f8e4 x) { return x.to_f32(); });
  if (from == ElementKind::Float8e5m2)
    return widen_to(ElementKind::Float32, input.view<npu_alu::f8e5>(), [](npu_alu::f8e5 x) { return x.to_f32(); });
  throw npu::Error("not yet implemented: Cast: " + input.element_type().fmt_display() + " -> " +
                   output.element_type().fmt_display());
}

// The template's body is in this source file, so other units can link only against the 8-bit
// instantiations listed here; a further code type needs its own line.
template NdArray<std::uint8_t> quantize_at_position<std::uint8_t>(const npu_ir_common::ElementType&,
                                                                  const std::vector<std::uint64_t>&,
                                                                  const NdView<const double>&);
template NdArray<std::int8_t> quantize_at_position<std::int8_t>(const npu_ir_common::ElementType&,
                                                                const std::vector<std::uint64_t>&,
                                                                const NdView<const double>&);

}  // namespace npu_executor_common::kernels
