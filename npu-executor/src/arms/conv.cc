// The arms of the convolution family: each looks its tensors up, picks the kernel member by the
// element-type kinds (scales and zero points take no part) and returns the kernel's buffer.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/axis_orders.h"

#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/error.h"

namespace npu_executor_common::calculate {

namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
namespace k = npu_executor_common::kernels;

// The member of a convolution-like operator chosen by (input, filter, bias, output) kinds.
enum class ConvMember { Float32, Bfloat16, Uint8, Int8, None };

// The 8-bit members go with an Int32 bias, the float members with a bias of their own kind. So
// (Uint8, Uint8, Int32, Uint8) gives Uint8, while (Uint8, Int8, Int32, Uint8) mixes two 8-bit
// kinds and gives None. The arms turn None into a "not implemented" error, so a new member needs a
// row here as well as a case in the switches over ConvMember.
ConvMember conv_member(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output) {
  const ElementKind i = input.element_type().kind(), f = filter.element_type().kind(), b = bias.element_type().kind(),
                    o = output.element_type().kind();
  auto all = [&](ElementKind a, ElementKind bias_kind) { return i == a && f == a && b == bias_kind && o == a; };
  if (all(ElementKind::Float32, ElementKind::Float32)) return ConvMember::Float32;
  if (all(ElementKind::Uint8, ElementKind::Int32)) return ConvMember::Uint8;
  if (all(ElementKind::Int8, ElementKind::Int32)) return ConvMember::Int8;
  if (all(ElementKind::Bfloat16, ElementKind::Bfloat16)) return ConvMember::Bfloat16;
  return ConvMember::None;
}

// Being noreturn, it lets a Buffer function end on this call without a return statement.
[[noreturn]] void not_implemented(const std::string& what) { throw npu::Error("not implemented: " + what); }

// Calls f(std::type_identity<T>{}) with the element type of the member; no member is
// "not implemented: {what}".
template <class F>
Buffer visit_conv_member(ConvMember m, const char* what, F&& f) {
  // f is instantiated for all four element types whatever m holds at run time, so its body must
  // compile for each of them. That is why the callers choose between float and quantized kernels
  // with if constexpr.
  switch (m) {
    case ConvMember::Float32:
      return f(std::type_identity<float>{});
    case ConvMember::Bfloat16:
      return f(std::type_identity<npu_alu::bf16>{});
    case ConvMember::Uint8:
      return f(std::type_identity<std::uint8_t>{});
    case ConvMember::Int8:
      return f(std::type_identity<std::int8_t>{});
    // None leaves the switch without calling f and ends in the throw below.
    case ConvMember::None:
      break;
  }
  not_implemented(what);
}

// Holds references and copies no tensor, so it must not outlive the tensors it was built from. An
// arm that has to change a shape, as FullyConnected does, copies the members first.
struct ConvTensors {
  const Tensor& input;
  const Tensor& filter;
  const Tensor& bias;
  const Tensor& output;
};
// Fits any operator record with input, filter, bias and output indices. The bias is looked up
// unconditionally, so an operator without one cannot come this way.
template <class Op>
ConvTensors conv_tensors(const Op& op, const TensorMap& map) {
  const Tensor& input = map.try_get(op.input);
  const Tensor& filter = map.try_get(op.filter);
  const Tensor& bias = map.try_get(op.bias);
  const Tensor& output = map.try_get(op.output);
  return {input, filter, bias, output};
}

// v & (v - 1) clears the lowest set bit, which leaves zero when there was just one: 8 & 7 is 0,
// but 6 & 5 is 4. Zero needs its own test because it would pass the bit test too.
bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The member shared by all tensors of a product, by kind; None when they differ.
ConvMember common_member(std::initializer_list<const Tensor*> ts) {
  // The list must hold at least one tensor, since the first is read before the loop. There is no
  // separate rule for a bias here, unlike in conv_member: Uint8 operands with an Int32 bias give
  // None.
  const ElementKind first = (*ts.begin())->element_type().kind();
  for (const Tensor* t : ts)
    if (t->element_type().kind() != first) return ConvMember::None;
  if (first == ElementKind::Float32) return ConvMember::Float32;
  if (first == ElementKind::Bfloat16) return ConvMember::Bfloat16;
  if (first == ElementKind::Uint8) return ConvMember::Uint8;
  if (first == ElementKind::Int8) return ConvMember::Int8;
  // A kind that all tensors share but that has no member, such as Int32, also ends here, so None
  // does not by itself mean that the kinds differ.
  return ConvMember::None;
}

// Prints the full element types in the order of the list, so three tensors read "(A, B, C)".
// Callers pass them in operand order, with the output last.
[[noreturn]] void incompatible_types(std::initializer_list<const Tensor*> ts) {
  std::string text = "incompatible element types: (";
  bool first = true;
  for (const Tensor* t : ts) {
    if (!first) text += ", ";
    first = false;
    text += t->element_type().fmt_debug();
  }
  throw npu::Error(text + ")");
}

// The first size of a shape; a shape without axes has no product path.
std::uint64_t first_size(const Tensor& t) {
  const std::vector<std::uint64_t> s = t.shape().sizes();
  // Must come before s[0], because reading the first element of an empty vector is undefined.
  if (s.empty()) throw npu::Error("a matrix product operand has no axes");
  return s[0];
}

}  // namespace

Buffer calculate_arm(const npu_ir::op::Conv2d& op, const TensorMap& map) {
  const ConvTensors t = conv_tensors(op, map);
  const auto& s = op.stride;
  const auto& d = op.dilation;
  return visit_conv_member(
      conv_member(t.input, t.filter, t.bias, t.output), "Conv2d", [&]<class T>(std::type_identity<T>) {
        // Settled at compile time: uint8_t and int8_t are integral and take the quantized kernel,
        // float and bf16 take the float one. Strides and dilations go in as height, then width;
        // these are plain positional arguments, so a swap would still compile.
        if constexpr (std::is_integral_v<T>)
          return k::calculate_conv2d_quantized<T>(t.input, t.filter, t.bias, t.output, op.padding, s.height, s.width,
                                                  d.height, d.width, op.groups);
        else
          return k::calculate_conv2d_float<T>(t.input, t.filter, t.bias, t.output, op.padding, s.height, s.width,
                                              d.height, d.width, op.groups);
      });
}

// Same selection as Conv2d, including the Int32 bias for 8-bit kinds, but no group count is handed
// to the kernel.
Buffer calculate_arm(const npu_ir::op::DepthwiseConv2d& op, const TensorMap& map) {
  const ConvTensors t = conv_tensors(op, map);
  const auto& s = op.stride;
  const auto& d = op.dilation;
  return visit_conv_member(
      conv_member(t.input, t.filter, t.bias, t.output), "DepthwiseConv2d", [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_integral_v<T>)
          return k::calculate_depthwise_conv2d_quantized<T>(t.input, t.filter, t.bias, t.output, op.padding, s.height,
                                                            s.width, d.height, d.width);
        else
          return k::calculate_depthwise_conv2d_float<T>(t.input, t.filter, t.bias, t.output, op.padding, s.height,
                                                        s.width, d.height, d.width);
      });
}

Buffer calculate_arm(const npu_ir::op::AveragePool2d& op, const TensorMap& map) {
  const Tensor& input = map.try_get(op.input);
  const Tensor& output = map.try_get(op.output);
  const ElementKind i = input.element_type().kind(), o = output.element_type().kind();
  const auto& s = op.stride;
  const auto& kn = op.kernel;
  // There is no filter or bias to compare, so the kinds are matched here directly. Input and
  // output must agree: a mixed pair such as (Uint8, Int8) fails all four tests and reaches the
  // error at the end.
  if (i == ElementKind::Float32 && o == ElementKind::Float32)
    return k::calculate_average_pool2d_float<float>(input, output, op.padding, s.height, s.width, kn.height, kn.width);
  if (i == ElementKind::Bfloat16 && o == ElementKind::Bfloat16)
    return k::calculate_average_pool2d_float<npu_alu::bf16>(input, output, op.padding, s.height, s.width, kn.height,
                                                            kn.width);
  if (i == ElementKind::Uint8 && o == ElementKind::Uint8)
    return k::calculate_average_pool2d_quantized<std::uint8_t>(input, output, op.padding, s.height, s.width,
                                                               op.dilation.height, op.dilation.width, kn.height,
                                                               kn.width);
  if (i == ElementKind::Int8 && o == ElementKind::Int8)
    return k::calculate_average_pool2d_quantized<std::int8_t>(input, output, op.padding, s.height, s.width,
                                                              op.dilation.height, op.dilation.width, kn.height,
                                                              kn.width);
  not_implemented("AveragePool2D");
}

namespace {

// The pad code of a max pool over the codes of an 8-bit type, where input and output share one
// (scale, zero point) with a positive scale: a code's value then rises with the code, so the
// largest value is the largest code's, and quantizing a code's value gives the code back. The
// lowest code for the lowest pad, the zero point for zero; nothing where the pool must go through
// real values (other types or parameters, a zero point that no code holds).
template <class T>
std::optional<T> max_pool_code_pad(const npu_ir::op::MaxPool2d& op, const Tensor& input, const Tensor& output) {
  const npu_ir_common::ElementType& ei = input.element_type();
  const npu_ir_common::ElementType& eo = output.element_type();
  const auto per_tensor = [](const npu_ir_common::ElementType& et) {
    const npu_ir_common::QuantizationInfo* q = et.quantization_info();
    return q != nullptr && q->quantization_parameters.size() == 1;
  };
  // Tested first because the comparison below needs exactly one (scale, zero point) on each side.
  // Unquantized types and types with several parameter pairs return nothing here.
  if (!per_tensor(ei) || !per_tensor(eo)) return std::nullopt;
  const auto [si, zi] = ei.scale_and_zero_point();
  const auto [so, zo] = eo.scale_and_zero_point();
  // The negated comparison also rejects a NaN scale, which a plain si <= 0.0 would let through.
  // Scales are compared exactly, so the smallest difference sends the pool through real values.
  if (!(si > 0.0) || !std::isfinite(si) || si != so || zi != zo) return std::nullopt;
  // Answered before the zero point's range is tested, since the lowest code does not depend on it.
  // For uint8_t with scale 0.5 and zero point 10, the lowest pad is code 0 (value -5) and the zero
  // pad is code 10 (value 0). A zero point of 300 would still allow the lowest pad but not the
  // zero pad.
  if (op.pad_value == npu_ir_common::PadValue::Min) return std::numeric_limits<T>::min();
  if (zi < std::numeric_limits<T>::min() || zi > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(zi);
}

// Pools the codes themselves after bringing the axes into NHWC order with perm. An empty result is
// not an error: it tells the caller to go through real values.
template <class T>
std::optional<Buffer> max_pool_codes(const npu_ir::op::MaxPool2d& op, const Tensor& input, const Tensor& output,
                                     const std::vector<std::size_t>& perm) {
  const std::optional<T> pad = max_pool_code_pad<T>(op, input, output);
  if (!pad) return std::nullopt;
  const npu_utils::NdView<const T> codes = input.aligned_view<T>();
  // The map is const, so the pooled codes go into a copy of the output tensor, which supplies the
  // shape and type.
  Tensor out = output;
  out.from_array<T>(k::calculate_max_pool2d<T>(codes.permuted(perm), output, op.padding, op.stride, op.dilation,
                                               *pad, op.kernel.height, op.kernel.width));
  return out.buffer();
}

// Takes no permutation, so the caller can try it before computing one. It shares the pad rule with
// max_pool_codes: where no pad code exists, both attempts give nothing.
template <class T>
std::optional<Buffer> max_pool_codes_in_place(const npu_ir::op::MaxPool2d& op, const Tensor& input,
                                              const Tensor& output) {
  const std::optional<T> pad = max_pool_code_pad<T>(op, input, output);
  if (!pad) return std::nullopt;
  return k::max_pool2d_codes<T>(input, output, op.padding, op.stride, op.dilation, *pad, op.kernel.height,
                                op.kernel.width);
}

}  // namespace

Buffer calculate_arm(const npu_ir::op::MaxPool2d& op, const TensorMap& map) {
  const Tensor& input = map.try_get(op.input);
  const Tensor& output = map.try_get(op.output);
  const ElementKind ki = input.element_type().kind(), ko = output.element_type().kind();
  // Codes of shapes labeled with the four axes, read where they lie (whose permutation below
  // cannot fail).
  if (ki == ElementKind::Int8 && ko == ElementKind::Int8) {
    // An empty result falls through to the permuted attempt and then to the real-valued path. Both
    // kinds must agree because a single T stands for the codes of both tensors.
    if (auto b = max_pool_codes_in_place<std::int8_t>(op, input, output)) return *std::move(b);
  } else if (ki == ElementKind::Uint8 && ko == ElementKind::Uint8) {
    if (auto b = max_pool_codes_in_place<std::uint8_t>(op, input, output)) return *std::move(b);
  }
  // Computed after the first attempt because it can fail for shapes without the four NHWC labels.
  // Both remaining paths need it.
  const std::vector<std::uint64_t> p =
      npu_ir_common::AxisSet::permutation_between(input.shape().axes(), npu_ir_common::AXES_NHWC());
  const std::vector<std::size_t> perm(p.begin(), p.end());
  if (ki == ElementKind::Int8 && ko == ElementKind::Int8) {
    if (auto b = max_pool_codes<std::int8_t>(op, input, output, perm)) return *std::move(b);
  } else if (ki == ElementKind::Uint8 && ko == ElementKind::Uint8) {
    if (auto b = max_pool_codes<std::uint8_t>(op, input, output, perm)) return *std::move(b);
  }
  // Reached by floats, by other kinds, and by 8-bit tensors whose parameters differ, for example
  // input scale 0.5 with output scale 0.25. The maximum is taken over real values, and
  // set_f64_array then stores them in the output's type.
  const npu_utils::NdArray<double> values = input.to_f64_array();
  Tensor out = output;
  double pad_value = 0.0;
  // Zero padding keeps the 0.0 above. The lowest pad comes from the output's type, not the
  // input's: a Uint8 output with scale 0.5 and zero point 10 pads with (0 - 10) * 0.5 = -5. For
  // floats, minus infinity can never beat an element in the maximum.
  if (op.pad_value == npu_ir_common::PadValue::Min) {
    const npu_ir_common::ElementType& et = output.element_type();
    // The lower end of the real range: the lowest code's value, false for Bool, -inf for floats.
    pad_value = et.is_quantized() || et.kind() == ElementKind::Int32 || et.kind() == ElementKind::Int64 ||
                        et.kind() == ElementKind::Bool
                    ? et.value_range_per_tensor().first
                    : -std::numeric_limits<double>::infinity();
  }
  const npu_utils::NdArray<double> pooled = k::calculate_max_pool2d(
      values.view().permuted(perm), output, op.padding, op.stride, op.dilation, pad_value, op.kernel.height, op.kernel.width);
  out.set_f64_array(pooled);
  return out.buffer();
}

Buffer calculate_arm(const npu_ir::op::MatMul& op, const TensorMap& map) {
  const Tensor& lhs = map.try_get(op.lhs);
  const Tensor& rhs = map.try_get(op.rhs);
  const Tensor& output = map.try_get(op.output);
  const std::vector<std::uint64_t> rs = rhs.shape().sizes();
  // The convolution path needs at most four axes on each side, a power of two as the first size of
  // lhs, and a rhs without real batches. With a rhs of (8, 3), a lhs of (4, 8) qualifies and one
  // of (3, 8) goes to the einsum path. The axis count is tested before first_size, which throws
  // for a lhs without axes.
  bool conv_way = lhs.shape().ndim() <= 4 && rs.size() <= 4 && is_power_of_two(first_size(lhs));
  // Every rhs axis before the last two must have size 1: (1, 1, 8, 3) passes, (2, 8, 3) does not.
  // Writing i + 2 < size avoids the unsigned wrap that size - 2 would give for fewer than two
  // axes.
  for (std::size_t i = 0; i + 2 < rs.size(); ++i) conv_way = conv_way && rs[i] == 1;
  const ConvMember m = common_member({&lhs, &rhs, &output});
  if (conv_way) {
    switch (m) {
      case ConvMember::Float32: return k::calculate_matmul_as_conv<float>(lhs, rhs, output);
      case ConvMember::Bfloat16: return k::calculate_matmul_as_conv<npu_alu::bf16>(lhs, rhs, output);
      case ConvMember::Uint8: return k::calculate_matmul_as_conv<std::uint8_t>(lhs, rhs, output);
      case ConvMember::Int8: return k::calculate_matmul_as_conv<std::int8_t>(lhs, rhs, output);
      // Kinds that differ, or that have no member, leave either switch this way and meet at the
      // error after them.
      case ConvMember::None: break;
    }
  } else {
    switch (m) {
      // Batch axes broadcast as ONNX's MatMul does: an operand repeats over the other's batches.
      case ConvMember::Float32: return k::calculate_matmul_einsum<float>(lhs, rhs);
      case ConvMember::Bfloat16: return k::calculate_matmul_einsum<npu_alu::bf16>(lhs, rhs);
      case ConvMember::Uint8:
      case ConvMember::Int8:
        // The einsum path has no 8-bit form, so whether an 8-bit product runs depends on its
        // shape: one with 4 as the first size of lhs can run above, one with 3 is refused here.
        throw npu::Error("not yet implemented: TODO: implement calculation of non conv convertible MatMul");
      case ConvMember::None: break;
    }
  }
  incompatible_types({&lhs, &rhs, &output});
}

Buffer calculate_arm(const npu_ir::op::Gemm& op, const TensorMap& map) {
  const Tensor& lhs = map.try_get(op.lhs);
  const Tensor& rhs = map.try_get(op.rhs);
  const Tensor& bias = map.try_get(op.bias);
  const Tensor& output = map.try_get(op.output);
  // The output's first size decides here, not that of lhs as in MatMul. The choice is passed on as
  // a flag, because the same kernels serve both ways.
  const bool as_conv = is_power_of_two(first_size(output));
  switch (common_member({&lhs, &rhs, &bias, &output})) {
    case ConvMember::Float32:
      return k::calculate_gemm_float<float>(as_conv, lhs, rhs, bias, output, op.trans_a, op.alpha, op.beta, op.trans_b);
    case ConvMember::Bfloat16: {
      // alpha and beta rounded to bf16 first.
      const float alpha = npu_alu::bf16::from_f32(op.alpha).to_f32(), beta = npu_alu::bf16::from_f32(op.beta).to_f32();
      return k::calculate_gemm_float<npu_alu::bf16>(as_conv, lhs, rhs, bias, output, op.trans_a, alpha, beta, op.trans_b);
    }
    // common_member includes the bias, so these cases need an 8-bit bias of the same kind, not the
    // Int32 one of the convolutions. The kernel gets no type argument and has to tell Uint8 from
    // Int8 by the tensors.
    case ConvMember::Uint8:
    case ConvMember::Int8:
      return k::calculate_gemm_quantized(as_conv, lhs, rhs, bias, output, op.trans_a, op.alpha, op.beta, op.trans_b);
    case ConvMember::None: break;
  }
  incompatible_types({&lhs, &rhs, &bias, &output});
}

Buffer calculate_arm(const npu_ir::op::FullyConnected& op, const TensorMap& map) {
  const ConvTensors t = conv_tensors(op, map);
  const ConvMember m = conv_member(t.input, t.filter, t.bias, t.output);
  // Refused before any tensor is copied or reshaped. The same two members appear again in the
  // switch below to keep it complete.
  if (m == ConvMember::None || m == ConvMember::Bfloat16) not_implemented("FullyConnected");
  using npu_ir_common::LabeledShape;
  // input [.., K] -> (M, 1, 1, K); filter (s0, s1) -> (s0, 1, 1, s1); output (o0, o1) -> (o0, 1, 1, o1).
  Tensor input = t.input, filter = t.filter, bias = t.bias, output = t.output;
  // The operator runs as a 1x1 convolution with K as the channel axis. An input of (2, 3, 8) has
  // volume 48 and becomes (48 / 8, 1, 1, 8) = (6, 1, 1, 8); a filter of (16, 8) becomes (16, 1, 1,
  // 8), and an output of (6, 16) becomes (6, 1, 1, 16).
  const std::vector<std::uint64_t> is = input.shape().sizes(), fs = filter.shape().sizes(), os = output.shape().sizes();
  // back() is the divisor in the reshape below, so an empty shape and a last size of 0 must both
  // be stopped first.
  if (is.empty() || is.back() == 0) throw npu::Error("a FullyConnected input needs a non-empty last axis");
  if (fs.size() < 2 || os.size() < 2) throw npu::Error("a FullyConnected filter and output need two axes");
  input.reshape(LabeledShape::from_four_sizes(input.shape().volume() / is.back(), 1, 1, is.back()));
  filter.reshape(LabeledShape::from_four_sizes(fs[0], 1, 1, fs[1]));
  const std::vector<std::uint64_t> bs = bias.shape().sizes();
  // Guards from_dims below, which takes the bias sizes as they are.
  if (bs.size() > 4) throw npu::Error("a labeled shape takes at most four sizes, got " + std::to_string(bs.size()));
  bias.reshape(LabeledShape::from_dims(bs));
  output.reshape(LabeledShape::from_four_sizes(os[0], 1, 1, os[1]));
  // No padding, and 1 for both strides, both dilations and the groups: each row of M is then
  // multiplied by the filter on its own.
  const npu_ir_common::Padding none{};
  switch (m) {
    case ConvMember::Float32: return k::calculate_conv2d_float<float>(input, filter, bias, output, none, 1, 1, 1, 1, 1);
    case ConvMember::Uint8:
      return k::calculate_conv2d_quantized<std::uint8_t>(input, filter, bias, output, none, 1, 1, 1, 1, 1);
    case ConvMember::Int8:
      return k::calculate_conv2d_quantized<std::int8_t>(input, filter, bias, output, none, 1, 1, 1, 1, 1);
    case ConvMember::Bfloat16:
    case ConvMember::None: break;
  }
  not_implemented("FullyConnected");
}

Buffer calculate_arm(const npu_ir::op::Resize& op, const TensorMap& map) {
  const Tensor& input = map.try_get(op.input);
  const Tensor& output = map.try_get(op.output);
  // The three modes cross into the kernel as bare numbers, so the kernel's reading of them must
  // stay in step with the enumerator values of the operator.
  return k::calculate_resize(input, op.scales, output, static_cast<std::uint8_t>(op.coordinate_transformation_mode),
                             static_cast<std::uint8_t>(op.mode), static_cast<std::uint8_t>(op.nearest_mode));
}

Buffer calculate_arm(const npu_ir::op::Conv& op, const TensorMap& map) {
  const ConvTensors t = conv_tensors(op, map);
  const auto& pad = op.general_padding;
  const auto& st = op.general_stride;
  const auto& dl = op.general_dilation;
  // Takes the general padding, stride and dilation records whole, where Conv2d spells out height
  // and width.
  switch (conv_member(t.input, t.filter, t.bias, t.output)) {
    case ConvMember::Float32:
      return k::calculate_conv_float<float>(t.input, t.filter, t.bias, t.output, pad, st, dl, op.groups);
    case ConvMember::Bfloat16:
      return k::calculate_conv_float<npu_alu::bf16>(t.input, t.filter, t.bias, t.output, pad, st, dl, op.groups);
    case ConvMember::Uint8:
      return k::calculate_conv_quantized<std::uint8_t>(t.input, t.filter, t.bias, t.output, pad, st, dl, op.groups);
    case ConvMember::Int8:
      return k::calculate_conv_quantized<std::int8_t>(t.input, t.filter, t.bias, t.output, pad, st, dl, op.groups);
    case ConvMember::None:
      break;
  }
  // Names all four element types, as this arm's message carries no operator name.
  not_implemented("(" + t.input.element_type().fmt_debug() + ", " + t.filter.element_type().fmt_debug() + ", " +
                  t.bias.element_type().fmt_debug() + ", " + t.output.element_type().fmt_debug() + ")");
}

Buffer calculate_arm(const npu_ir::op::Conv2dTranspose& op, const TensorMap& map) {
  const ConvTensors t = conv_tensors(op, map);
  switch (conv_member(t.input, t.filter, t.bias, t.output)) {
    case ConvMember::Uint8:
      // Of the padding, just top and left are passed; the output tensor goes along as well.
      return k::calculate_conv2d_transpose_quantized<std::uint8_t>(t.input, t.filter, t.bias, t.output, op.padding.top,
                                                                   op.padding.left, op.stride.height, op.stride.width,
                                                                   op.dilation, op.groups);
    case ConvMember::Int8:
      return k::calculate_conv2d_transpose_quantized<std::int8_t>(t.input, t.filter, t.bias, t.output, op.padding.top,
                                                                  op.padding.left, op.stride.height, op.stride.width,
                                                                  op.dilation, op.groups);
    // Float kinds are recognized by conv_member but have no transpose kernel here, so they share
    // the error with None.
    case ConvMember::Float32:
    case ConvMember::Bfloat16:
    case ConvMember::None:
      break;
  }
  not_implemented("Conv2dTranspose");
}

std::optional<std::string> host_refusal_arm(const npu_ir::op::Conv2dTranspose& op) {
  // Looks at the dilation alone. Element types are not checked, so a Float32 operator without a
  // refusal here still throws in calculate_arm.
  return k::conv2d_transpose_dilation_refusal(op.dilation);
}

}  // namespace npu_executor_common::calculate
