// The list arithmetic of the ONNX conversions: quantization parameters and weight dequantization,
// convolution attribute lists and padding, and the small operand lists (pads, scales, axes,
// permutations, einsum inputs). One implementation each, shared by every conversion that needs it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir/onnx_context.h"
#include "npu_ir_common/axis.h"
#include "npu_ir_common/axis_operation.h"

namespace npu_ir {

// ---- quantization arithmetic ----

// (scale[i] widened, zero_point[i]) for each i; the lists must have equal lengths (npu::Panic).
std::vector<ScaleZeroPoint> pair_scales_with_zero_points(std::span<const float> scales,
                                                         std::span<const std::int32_t> zero_points);

// The parameters of a convolution bias: (s_w × s_in, 0) per weight entry, s_in the first input
// scale. The input list must not be empty (npu::Panic).
std::vector<ScaleZeroPoint> derive_bias_parameters(std::span<const ScaleZeroPoint> weight,
                                                   std::span<const ScaleZeroPoint> input);

// The scales of a convolution bias's Int32 type: s_w × s_in per weight entry, in f64.
std::vector<double> derive_bias_scales(std::span<const ScaleZeroPoint> weight, double input_scale);

// Each scale times the factor, as one f32 multiplication.
std::vector<float> multiply_scales(std::span<const float> scales, float factor);

// f32(v - z) × s per value. The difference is exact (taken in 64 bits).
std::vector<float> dequantize_weights_per_tensor(std::span<const std::int32_t> values, std::int32_t zero_point,
                                                 float scale);

// Per channel along the first axis: value j of channel c (channel length N / k) becomes
// f32(v - z[c]) × s[c]. Requires k = |scales| = |zero points| > 0, N >= k and k dividing N
// (npu::Panic otherwise: callers check the initializers first).
std::vector<float> dequantize_weights_per_channel(std::span<const std::int32_t> values,
                                                  std::span<const std::int32_t> zero_points,
                                                  std::span<const float> scales);

// (f32(b[i]) × s_in) × s_w[i], two f32 multiplications; the lists must have equal lengths
// (npu::Panic).
std::vector<float> dequantize_bias(std::span<const std::int32_t> bias, float input_scale,
                                   std::span<const float> weight_scales);

// ---- convolution attributes and padding ----

// Every value as a size; the integer-conversion error on a negative one.
std::vector<std::uint64_t> attribute_to_sizes(std::span<const std::int64_t> values);

// ONNX pads (all begins, then all ends; an even count) as one (begin, end) pair per axis; the
// integer-conversion error on a negative value. An odd count is the caller's to reject.
std::vector<npu_ir_common::GeneralPadding> pads_to_pairs(std::span<const std::int64_t> pads);

// The ONNX padding of a ConvTranspose with an output_shape, per spatial axis i:
// total = conv_input_size_range(in, k, s, d).first + output_padding[i] - output_shape[i],
// begin the larger half (an operator without output padding ends output_padding[i] shorter). npu::Error when an output size exceeds what the convolution produces,
// when an extent, kernel or stride is 0, or when a list is shorter than the spatial rank.
std::vector<npu_ir_common::GeneralPadding> conv_transpose_pads_from_output_shape(
    std::span<const std::uint64_t> input_shape, std::span<const std::uint64_t> weight_shape,
    std::span<const std::uint64_t> strides, std::span<const std::uint64_t> dilations,
    std::span<const std::uint64_t> output_padding, std::span<const std::uint64_t> output_shape);

// ---- operand lists ----

// Pad's `pads` initializer as (begin, end) pairs; the integer-conversion error at the first
// negative value. The even count is the caller's to check.
std::vector<npu_ir_common::GeneralPadding> pad_pairs_from_initializer(std::span<const std::int64_t> pads);

// output[i] / input[i] in f64, rounded to f32 (an input of 0 gives inf or NaN). Lists of
// different lengths are an npu::Error.
std::vector<float> resize_scales_from_sizes(std::span<const std::uint64_t> output_dims,
                                            std::span<const std::uint64_t> input_dims);

// 0, 1, ..., rank - 1; the integer-conversion error for a rank above 256.
std::vector<npu_ir_common::AxisIndex> default_reduce_axes(std::uint64_t rank);

// Each axis counted from the end when negative, as an AxisIndex; the integer-conversion error
// when it stays negative or is 256 or more.
std::vector<npu_ir_common::AxisIndex> reduce_axes_from_initializer(std::span<const std::int64_t> axes,
                                                                   std::uint64_t rank);

// rank - 1, ..., 1, 0: ONNX's default Transpose reverses the axes.
std::vector<std::uint64_t> default_transpose_perm(std::uint64_t rank);

// The comma-separated operand equations of an einsum's left-hand side, empty ones kept.
std::vector<std::string> split_einsum_inputs(std::string_view lhs);

}  // namespace npu_ir
