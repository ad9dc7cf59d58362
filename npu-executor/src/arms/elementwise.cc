// The element-wise family's arms: two-operand arithmetic and its lowered forms, the
// double-precision unary functions and Pow, Cast, and the axis reductions.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_config/config.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/activation.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::calculate {

using npu_ir_common::AxisIndex;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
namespace op = npu_ir::op;
namespace k = npu_executor_common::kernels;

namespace {

// ---- two-operand arithmetic ----

// The kernel of lhs's element type; rhs and output must be of the same kind (their quantization
// may differ), else "not implemented: {name}".
Buffer binary(k::BinaryOp op, std::string_view name, const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  const ElementKind kind = lhs.element_type().kind();
  if (rhs.element_type().kind() == kind && output.element_type().kind() == kind) {
    if (kind == ElementKind::Float32) return k::broadcast_binary<float>(op, lhs, rhs);
    if (kind == ElementKind::Bfloat16) return k::broadcast_binary<npu_alu::bf16>(op, lhs, rhs);
    if (kind == ElementKind::Uint8 || kind == ElementKind::Int8) {
      // Only the product's element step depends on the configured architecture.
      const auto arch = op == k::BinaryOp::Mul ? npu_config::global_config().architecture_kind()
                                               : npu_config::ArchitectureKind::OstrelA0;
      return kind == ElementKind::Uint8 ? k::quantized_binary<std::uint8_t>(op, lhs, rhs, output, arch)
                                        : k::quantized_binary<std::int8_t>(op, lhs, rhs, output, arch);
    }
  }
  throw npu::Error("not implemented: " + std::string(name));
}

template <class O>
Buffer plain_binary(const O& o, const TensorMap& map, k::BinaryOp op, std::string_view name) {
  const Tensor& lhs = map.try_get(o.lhs);
  const Tensor& rhs = map.try_get(o.rhs);
  const Tensor& output = map.try_get(o.output);
  return binary(op, name, lhs, rhs, output);
}

// The lowered forms cut each operand back to one entry along the axes it was broadcast on before
// lowering, so that the kernel's broadcasting repeats it.
template <class O>
Buffer lowered_binary(const O& o, const TensorMap& map, k::BinaryOp op, std::string_view name) {
  Tensor lhs = map.try_get(o.lhs);
  Tensor rhs = map.try_get(o.rhs);
  const Tensor output = map.try_get(o.output);
  if (!(o.original_lhs_shape == o.original_rhs_shape)) {
    k::shrink_broadcast_axes(lhs, output, o.original_lhs_shape, o.original_output_shape);
    k::shrink_broadcast_axes(rhs, output, o.original_rhs_shape, o.original_output_shape);
  }
  return binary(op, name, lhs, rhs, output);
}

// ---- double precision ----

// The thirteen double-precision unary arms: f of every dequantized input value, stored into a
// copy of the output (the input is converted before the output is looked up).
Buffer calculate_unary_f64(npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex output, const TensorMap& map,
             const std::function<double(double)>& f) {
  npu_utils::NdArray<double> values = map.try_get(input).to_f64_array();
  k::map_f64_in_place(values, f);
  return k::store_f64(values, map.try_get(output));
}

Buffer calculate_leaky_relu(const op::LeakyRelu& o, const TensorMap& map) {
  npu_utils::NdArray<double> values = map.try_get(o.input).to_f64_array();
  k::leaky_relu_in_place(values, o.alpha);
  return k::leaky_relu_output(values, map.try_get(o.output));
}

// ---- reductions ----

bool is_pair(const Tensor& in, const Tensor& out, ElementKind kind) {
  return in.element_type().kind() == kind && out.element_type().kind() == kind;
}

Buffer f32_reduction(k::Reduction kind, const npu_utils::NdView<const float>& input, std::span<const AxisIndex> axes) {
  return Buffer::from_array(k::reduce_f32(kind, input, axes));
}

// ReduceSum, ReduceL1 and ReduceL2 over (Float32, Float32), (Uint8, Uint8) and (Int8, Int8);
// ReduceSum reads the aligned view, the other two the plain one.
template <class O>
Buffer reduction(const O& o, const TensorMap& map, k::Reduction kind) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& output = map.try_get(o.output);
  const std::span<const AxisIndex> axes = o.axes;
  if (is_pair(input, output, ElementKind::Float32))
    return f32_reduction(kind, kind == k::Reduction::Sum ? input.aligned_view<float>() : input.view<float>(), axes);
  const bool u8 = is_pair(input, output, ElementKind::Uint8);
  if (u8 || is_pair(input, output, ElementKind::Int8)) {
    if (kind == k::Reduction::Sum)
      return u8 ? k::calculate_reduce_sum_quantized<std::uint8_t>(input, output, axes)
                : k::calculate_reduce_sum_quantized<std::int8_t>(input, output, axes);
    if (kind == k::Reduction::L1)
      return u8 ? k::calculate_reduce_l1_quantized<std::uint8_t>(input, output, axes)
                : k::calculate_reduce_l1_quantized<std::int8_t>(input, output, axes);
    return k::calculate_reduce_l2_quantized(input, output, axes);
  }
  if (kind == k::Reduction::Sum)
    throw npu::Error("not implemented: (" + input.element_type().fmt_debug() + ", " +
                     output.element_type().fmt_debug() + ")");
  throw npu::Error(kind == k::Reduction::L1 ? "not implemented: ReduceL1" : "not implemented: ReduceL2");
}

}  // namespace

Buffer calculate_arm(const op::Add& o, const TensorMap& map) { return plain_binary(o, map, k::BinaryOp::Add, "Add"); }
Buffer calculate_arm(const op::Sub& o, const TensorMap& map) { return plain_binary(o, map, k::BinaryOp::Sub, "Sub"); }
Buffer calculate_arm(const op::Mul& o, const TensorMap& map) { return plain_binary(o, map, k::BinaryOp::Mul, "Mul"); }
Buffer calculate_arm(const op::Div& o, const TensorMap& map) { return plain_binary(o, map, k::BinaryOp::Div, "Div"); }
Buffer calculate_arm(const op::LowLevelAdd& o, const TensorMap& map) {
  return lowered_binary(o, map, k::BinaryOp::Add, "LowLevelAdd");
}
Buffer calculate_arm(const op::LowLevelSub& o, const TensorMap& map) {
  return lowered_binary(o, map, k::BinaryOp::Sub, "LowLevelSub");
}
Buffer calculate_arm(const op::LowLevelMul& o, const TensorMap& map) {
  return lowered_binary(o, map, k::BinaryOp::Mul, "LowLevelMul");
}

Buffer calculate_arm(const op::Sigmoid& o, const TensorMap& map) { return calculate_unary_f64(o.input, o.output, map, npu_utils::sigmoid); }
Buffer calculate_arm(const op::Softplus& o, const TensorMap& map) {
  return calculate_unary_f64(o.input, o.output, map, npu_utils::softplus);
}
Buffer calculate_arm(const op::Gelu& o, const TensorMap& map) { return calculate_unary_f64(o.input, o.output, map, npu_utils::gelu); }
Buffer calculate_arm(const op::Silu& o, const TensorMap& map) { return calculate_unary_f64(o.input, o.output, map, npu_utils::silu); }
Buffer calculate_arm(const op::Elu& o, const TensorMap& map) {
  const float alpha = o.alpha;
  return calculate_unary_f64(o.input, o.output, map, [alpha](double x) { return npu_utils::elu(x, alpha); });
}
Buffer calculate_arm(const op::Sin& o, const TensorMap& map) {
  return calculate_unary_f64(o.input, o.output, map, [](double x) { return std::sin(x); });
}
Buffer calculate_arm(const op::Cos& o, const TensorMap& map) {
  return calculate_unary_f64(o.input, o.output, map, [](double x) { return std::cos(x); });
}
Buffer calculate_arm(const op::Tanh& o, const TensorMap& map) { return calculate_unary_f64(o.input, o.output, map, npu_utils::tanh_f64); }
Buffer calculate_arm(const op::Exp& o, const TensorMap& map) {
  return calculate_unary_f64(o.input, o.output, map, [](double x) { return std::exp(x); });
}
Buffer calculate_arm(const op::Log& o, const TensorMap& map) {
  return calculate_unary_f64(o.input, o.output, map, [](double x) { return std::log(x); });
}
Buffer calculate_arm(const op::Erf& o, const TensorMap& map) { return calculate_unary_f64(o.input, o.output, map, npu_utils::erf); }
Buffer calculate_arm(const op::Sqrt& o, const TensorMap& map) {
  return calculate_unary_f64(o.input, o.output, map, k::sqrt_f64);
}
Buffer calculate_arm(const op::Abs& o, const TensorMap& map) { return calculate_unary_f64(o.input, o.output, map, k::abs_f64); }

Buffer calculate_arm(const op::LeakyRelu& o, const TensorMap& map) { return calculate_leaky_relu(o, map); }

Buffer calculate_arm(const op::Pow& o, const TensorMap& map) {
  const npu_utils::NdArray<double> base = map.try_get(o.base).to_f64_array();
  const npu_utils::NdArray<double> power = map.try_get(o.power).to_f64_array();
  const npu_utils::NdArray<double> result = k::pow_broadcast(base, power);
  return k::store_f64(result, map.try_get(o.output));
}

Buffer calculate_arm(const op::Cast& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& output = map.try_get(o.output);
  return k::calculate_cast(input, output);
}

Buffer calculate_arm(const op::Mean& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& output = map.try_get(o.output);
  if (is_pair(input, output, ElementKind::Float32))
    return f32_reduction(k::Reduction::Mean, input.aligned_view<float>(), o.axes);
  const bool u8 = is_pair(input, output, ElementKind::Uint8);
  if (!u8 && !is_pair(input, output, ElementKind::Int8)) throw npu::Error("not implemented: Mean");
  // Unlabeled four- and two-axis inputs are read as NHWC (a 2-D one as Height x Width) so that
  // the averaging convolution can serve them; any other input is read as it is, without a copy.
  // The axes are the operator's own unless a 2-D input moves them, and the sizes are read where
  // they lie: neither list is copied on every call.
  std::optional<Tensor> copy;
  std::vector<AxisIndex> moved;
  std::span<const AxisIndex> axes = o.axes;
  if (const auto* unlabeled = std::get_if<npu_ir_common::UnlabeledShape>(&input.shape().inner())) {
    const std::vector<uint64_t>& s = unlabeled->sizes;
    if (s.size() == 4) {
      copy = input;
      copy->set_shape(npu_ir_common::TensorShape::from_four_sizes(s[0], s[1], s[2], s[3]));
    } else if (s.size() == 2) {
      const uint64_t h = s[0], w = s[1];
      copy = input;
      copy->set_shape(npu_ir_common::TensorShape::from_four_sizes(1, h, w, 1));
      moved = o.axes;
      for (AxisIndex& a : moved) a = AxisIndex(npu_utils::fail_checked::add<uint8_t>(a.value, 1));
      axes = moved;
    }
  }
  const Tensor& read = copy ? *copy : input;
  // The convolution path reads the tensor as a labeled NHWC one.
  const bool use_convolution = read.shape().is_labeled() && npu_ir_common::has_pow2_leading_axes(read.shape(), axes);
  return u8 ? k::calculate_mean_quantized<std::uint8_t>(read, output, axes, use_convolution)
            : k::calculate_mean_quantized<std::int8_t>(read, output, axes, use_convolution);
}

Buffer calculate_arm(const op::ReduceSum& o, const TensorMap& map) { return reduction(o, map, k::Reduction::Sum); }
Buffer calculate_arm(const op::ReduceL1& o, const TensorMap& map) { return reduction(o, map, k::Reduction::L1); }
Buffer calculate_arm(const op::ReduceL2& o, const TensorMap& map) { return reduction(o, map, k::Reduction::L2); }

}  // namespace npu_executor_common::calculate
