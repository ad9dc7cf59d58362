// The requantize kernel shared by Quantize, Dequantize, Requantize, LowLevelRequantize and the
// entry's clipping, with its element steps; and the bias annotation kernel of AnnotateBias.
#pragma once

#include <span>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

// The input's data converted into the output tensor's element type and quantization, with the
// values clipped in real terms to [min, max]. Uint8 <-> Int8 with equal ranges and no clipping is
// a byte flip; Int8 -> Int8 stays in fixed point (requantize_i8); every other pair goes through
// 64-bit reals. The output's data are not read. Errors of the views and conversions unchanged.
npu_ir_common::Buffer calculate_requantize(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output,
                                           double min, double max);

// The Int8 -> Int8 path: each value requantized through the Q31 multiplier of s_in / s_out and
// clamped to the output codes of [min, max]; one byte per element in row-major order. Both types
// per-tensor quantized Int8.
npu_ir_common::Buffer requantize_i8(const npu_utils::NdView<const int8_t>& values, const npu_ir_common::ElementType& in,
                                    const npu_ir_common::ElementType& out, double min, double max);

// Every element clamped to [min, max] (NaN stays NaN, a zero keeps its sign). For a non-empty
// array the bounds must be ordered and not NaN, else npu::Error "invalid clipping bounds: min
// {min}, max {max}".
npu_utils::NdArray<double> clip_to_range(const npu_utils::NdView<const double>& values, double min, double max);

// The lowered Int32 bias with every channel's requantization words (left shift, multiplier,
// right shift) of filter_scale * input_scale / output_scale placed beside its bias words.
// Errors: "tensor shape({}) should be a lowered bias.", the reshape and view errors, and
// "filter_scales should not be empty".
npu_ir_common::Buffer calculate_annotate_bias(const npu_ir_common::Tensor& input, std::span<const double> filter_scales,
                                              double input_scale, double output_scale);

}  // namespace npu_executor_common::kernels
