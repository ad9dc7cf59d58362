// The fast engines behind the 2-D convolution kernels: f32 through blocked sgemm, 8-bit through
// an int16 dot-product kernel that is used only where the sizes prove no i32 sum can overflow
// (otherwise the checked convolution of npu-alu runs, with its exact failures).
#pragma once

#include <cstdint>

#include "npu_alu/convolution.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels::detail {

// npu_alu::quantized_grouped_conv2d's result for a 4-axis padded input, computed by the int16
// engine when no sum can overflow and the shapes are plain, else by npu-alu itself.
template <class T>
npu_utils::NdArray<T> quantized_conv2d(const npu_alu::ConvRequantParams& params, const npu_utils::NdView<const T>& input,
                                       const npu_utils::NdView<const T>& filter,
                                       const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h,
                                       std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
                                       std::uint64_t groups);

// Whether the int16 engine may run: every |sum| of `taps` products bounded by max_x · max_w[c]
// plus |bias[c]| stays below 2^31.
bool accumulation_fits_i32(std::uint64_t taps, std::uint64_t max_x, std::uint64_t max_w, std::int64_t max_abs_bias);

}  // namespace npu_executor_common::kernels::detail
