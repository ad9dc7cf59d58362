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
// 64-bit reals (between per-tensor 8-bit types of one dense shape, past 16 elements, by a table of
// that route's results for the 256 codes). The output's data are not read. Errors of the views
// and conversions unchanged.
npu_ir_common::Buffer calculate_requantize(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output,
                                           double min, double max);

// The Int8 -> Int8 path: each value requantized through the Q31 multiplier of s_in / s_out and
// clamped to the output codes of [min, max]; one byte per element in row-major order. Both types
// per-tensor quantized Int8.
npu_ir_common::Buffer requantize_i8(const npu_utils::NdView<const int8_t>& values, const npu_ir_common::ElementType& in,
                                    const npu_ir_common::ElementType& out, double min, double max);

// requantize_i8 of a buffer's bytes as contiguous values, written over them when that keeps every
// byte and error: the buffer alone holds storage it owns and every value has its table entry. False leaves the buffer as it was, for
// requantize_i8; the step's errors (scales, clip codes) are requantize_i8's.
bool requantize_i8_in_place(npu_ir_common::Buffer& values, const npu_ir_common::ElementType& in,
                            const npu_ir_common::ElementType& out, double min, double max);

// calculate_requantize(t, t, min, max) of a computed result t (like's shape and type, the buffer
// computed), written over the buffer: taken for a per-tensor Int8 type of a labeled or unlabeled
// shape whose buffer is exactly its elements, where requantize_i8_in_place takes it, and for such a
// Uint8 type where that buffer alone holds storage it owns, it has more than 16 values and the
// reals' route gives every code a result. False leaves the buffer as it was, for
// calculate_requantize.
bool clip_in_place(npu_ir_common::Buffer& computed, const npu_ir_common::Tensor& like, double min, double max);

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
