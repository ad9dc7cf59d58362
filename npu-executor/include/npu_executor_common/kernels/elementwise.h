// The element-wise family's kernels: two-operand arithmetic with broadcasting, the double-precision
// unary and power kernels, Cast, and the axis reductions, with the element steps they apply.
// Members are instantiated in src/kernels/elementwise/ only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "npu_alu/fixed_point.h"
#include "npu_executor_common/kernels/broadcast_operands.h"
#include "npu_ir_common/axis.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_config {
enum class ArchitectureKind : std::uint8_t;
}

namespace npu_executor_common::kernels {

using npu_ir_common::Buffer;
using npu_ir_common::Tensor;

// ---- two-operand arithmetic ----

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div };

// lhs op rhs element by element over the broadcast shape, row-major, in single precision; T is
// float or npu_alu::bf16 (operands widened, the result rounded to nearest even). Operands are
// read through their aligned views. npu::Error "incompatible shapes: [..], [..]" and the views'
// errors.
template <class T>
Buffer broadcast_binary(BinaryOp op, const Tensor& lhs, const Tensor& rhs);

// The quantized forms (T std::uint8_t or std::int8_t) through the vector unit's fixed point;
// Mul's element step depends on the architecture (integer on OstrelA0/B0, single precision on
// OstrelRunningOnVantorin, a truncating double on Vantorin). Add reads the plain views, the others
// the aligned ones. Errors of the parameter records, views, broadcasting and checked steps.
template <class T>
Buffer quantized_binary(BinaryOp op, const Tensor& lhs, const Tensor& rhs, const Tensor& output,
                        npu_config::ArchitectureKind arch);

// The direct route quantized_binary takes first, its parameters made once from the three types:
// a planned run that computes the operator many times applies it without making them again.
struct DirectBinary {
  BinaryOp op = BinaryOp::Add;
  bool int8 = false;
  // Add and Sub put the operand of the larger scale first: the route reads rhs as its first.
  bool rhs_first = false;
  std::variant<npu_alu::AddParams, npu_alu::SubParams, npu_alu::MulParams, npu_alu::DivParams> params;
};
// The route for an 8-bit operator whose operands and output share one kind (Uint8 or Int8) of
// per-tensor types; none where quantized_binary would not take it for any shape (a product on an
// architecture whose step is not the integer one, parameters the row forms refuse) or its records
// refuse the scales (the entry then says why).
std::optional<DirectBinary> direct_binary_route(BinaryOp op, const npu_ir_common::ElementType& lhs,
                                                const npu_ir_common::ElementType& rhs,
                                                const npu_ir_common::ElementType& output,
                                                npu_config::ArchitectureKind arch);
// The route over operands held densely in row-major order (the output's `shape` elements written
// to `out`): quantized_binary's bytes and true, or false where the route declines (shapes, sizes,
// an element that fails), `out` then in no particular state and the entry's the result.
bool apply_direct_binary(const DirectBinary& route, const std::uint8_t* lhs, std::span<const std::uint64_t> lhs_shape,
                         const std::uint8_t* rhs, std::span<const std::uint64_t> rhs_shape,
                         std::span<const std::uint64_t> shape, std::uint8_t* out);


// The walk behind broadcast_binary, over views (T float or npu_alu::bf16): a flat loop when both
// are contiguous of one shape, else per innermost run over the broadcast strides. Gemm's scaling
// and bias steps use it too.
template <class T>
npu_utils::NdArray<T> broadcast_binary_array(BinaryOp op, const npu_utils::NdView<const T>& lhs,
                                             const npu_utils::NdView<const T>& rhs);
inline npu_utils::NdArray<float> broadcast_binary_f32(BinaryOp op, const npu_utils::NdView<const float>& lhs,
                                                      const npu_utils::NdView<const float>& rhs) {
  return broadcast_binary_array<float>(op, lhs, rhs);
}

// ---- double-precision element kernels ----

// Replaces every value by f(value), in memory order.
void map_f64_in_place(npu_utils::NdArray<double>& values, const std::function<double(double)>& f);
// The values stored into a copy of the output tensor (converted or quantized with its own
// parameters; the copy takes the values' sizes) and that copy's buffer. The conversion's errors
// ("abnormal scale: ..").
Buffer store_f64(const npu_utils::NdArray<double>& values, const Tensor& output);

// alpha · x for x < 0 and NaN, else 1.0 · x, in place.
void leaky_relu_in_place(npu_utils::NdArray<double>& values, double alpha);
// LeakyRelu's output from the activated values: Float32 rounded to single precision; Uint8 / Int8
// quantized per element with the parameter of its position (quantize_at_position); any other
// output "not implemented: {type}".
Buffer leaky_relu_output(const npu_utils::NdArray<double>& activated, const Tensor& output);
// Every activated value quantized with the scale and zero point derived from the parameter that
// applies at its position: scale (max - min) / 255 (2^-52 for max == min), zero point -round(min
// / scale) (-128 - round(..) for Int8). T is std::uint8_t or std::int8_t. npu::Error "attempt to
// subtract with overflow", the lookup's errors, "abnormal scale: ..", and for sizes the values do
// not cover "invalid pos({first position they lack}) in shape({values' shape})" (another rank:
// "the length of shape and pos should be equal.").
template <class T>
npu_utils::NdArray<T> quantize_at_position(const npu_ir_common::ElementType& type, const std::vector<std::uint64_t>& sizes,
                                           const npu_utils::NdView<const double>& values);

// base^power (the C library's pow) over the broadcast shape, row-major. npu::Error
// "incompatible shapes: [..], [..]".
npu_utils::NdArray<double> pow_broadcast(const npu_utils::NdArray<double>& base, const npu_utils::NdArray<double>& power);

// Cast: Int8 / Int4 -> Int32 (sign extension), Bfloat16 / Float8e4m3 / Float8e5m2 -> Float32,
// into a copy of the output. npu::Error "not yet implemented: Cast: {in} -> {out}" for an input
// without a conversion, "not yet implemented: Cast: {out}" for a wrong target, and the views'
// errors.
Buffer calculate_cast(const Tensor& input, const Tensor& output);

// ---- reductions ----

// Sum of a row-major f32 array along one axis, the axis kept with size 1. A two-axis array summed
// along its unit-stride axis folds every lane with eight partial sums combined as (p0 + p4),
// (p1 + p5), (p2 + p6), (p3 + p7), then the tail in order; every other case adds the slices in
// index order from +0.
npu_utils::NdArray<float> sum_axis_f32(const npu_utils::NdArray<float>& values, std::size_t axis);

// The Float32 reductions: Mean divides by the count (converted to f32), ReduceL1 sums |x|,
// ReduceL2 takes the f32 root of the sum of f32 squares, ReduceSum sums. Axes in list order.
enum class Reduction : std::uint8_t { Mean, Sum, L1, L2 };
npu_utils::NdArray<float> reduce_f32(Reduction kind, const npu_utils::NdView<const float>& input,
                                     std::span<const npu_ir_common::AxisIndex> axes);

// The quantized reductions; T is std::uint8_t or std::int8_t. npu::Error for the checked steps.
template <class T>
Buffer calculate_reduce_sum_quantized(const Tensor& input, const Tensor& output,
                                      std::span<const npu_ir_common::AxisIndex> axes);
template <class T>
Buffer calculate_reduce_l1_quantized(const Tensor& input, const Tensor& output,
                                     std::span<const npu_ir_common::AxisIndex> axes);
Buffer calculate_reduce_l2_quantized(const Tensor& input, const Tensor& output,
                                     std::span<const npu_ir_common::AxisIndex> axes);
// Mean over a (possibly relabelled) input: the averaging convolution when use_convolution, else
// the integer path with requantize_mean_sums (element_maps.h).
template <class T>
Buffer calculate_mean_quantized(const Tensor& input, const Tensor& output,
                                std::span<const npu_ir_common::AxisIndex> axes, bool use_convolution);
struct MeanRequantization;
// The integer path's reduction loop over `axes` in list order (step.count multiplied by each
// axis' size), which every input may take; the path sums a dense input over one axis directly.
template <class T>
Buffer mean_integer_path_by_axes(const npu_utils::NdView<const T>& codes,
                                 std::span<const npu_ir_common::AxisIndex> axes, MeanRequantization step);

// Element steps of ReduceL1 (Result std::uint8_t or std::int8_t); ReduceSum and Mean
// requantize through element_maps.h.
// clamp(mbqm(sum, multiplier, shift) + zp_out), the addition checked.
template <class Result>
Result reduce_l1_requantize(const npu_alu::UnaryParams& params, std::int32_t sum);

}  // namespace npu_executor_common::kernels
