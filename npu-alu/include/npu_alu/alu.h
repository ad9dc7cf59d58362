// The reference float convolutions (f32 and bfloat16) of the host executor: every output element
// is one sum in a fixed order (bias, then kernel positions in row-major order, channel
// innermost), each product and addition rounded in the element type. Channels-last layouts;
// callers pad beforehand.
#pragma once

#include <cstdint>
#include <span>

#include "npu_alu/bf16.h"
#include "npu_utils/ndarray.h"

namespace npu_alu::alu {

// input [N, H, W, C_in], filter [C_out, KH, KW, C_in], bias [>= C_out] -> [N, H_out, W_out, C_out].
// npu::Error "filter depth(d) is not equal to input depth(c)." and the window-size failures.
template <class T>
npu_utils::NdArray<T> conv2d(const npu_utils::NdView<const T>& input, const npu_utils::NdView<const T>& filter,
                             const npu_utils::NdView<const T>& bias, std::uint64_t stride_h, std::uint64_t stride_w,
                             std::uint64_t dilation_h, std::uint64_t dilation_w);

// input [N, H, W, C], filter [KH, KW, C], bias [>= C] -> [N, H_out, W_out, C]; channel c reads
// input channel c and filter plane c only. npu::Error as conv2d.
template <class T>
npu_utils::NdArray<T> depthwise_conv2d(const npu_utils::NdView<const T>& input, const npu_utils::NdView<const T>& filter,
                                       const npu_utils::NdView<const T>& bias, std::uint64_t stride_h,
                                       std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w);

// input [N, H, W, C_in], filter [C_out, KH, KW, C_in / groups] -> [N, H_out, W_out, C_out].
// Output channels past the last whole group keep 0. npu::Error "output channels(c) is not
// divisible by groups(0)." for groups 0.
template <class T>
npu_utils::NdArray<T> grouped_conv2d(const npu_utils::NdView<const T>& input, const npu_utils::NdView<const T>& filter,
                                     const npu_utils::NdView<const T>& bias, std::uint64_t stride_h,
                                     std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
                                     std::uint64_t groups);

// input [N, S1.., Sd, C_in], weight [C_out, K1.., Kd, C_in / groups], d strides and dilations.
// npu::Error "input ndim(a) is not equal to weight ndim(b).", "input depth(c) is not equal to
// weight depth(d) * groups(g).", "stride length(s) is not equal to dilation length(l).",
// "stride length(s) is not equal to input ndim(n) - 2.", "output channels(c) is not divisible
// by groups(0).", and the window-size failures. Channels past the last whole group keep 0.
template <class T>
npu_utils::NdArray<T> conv_nd(const npu_utils::NdView<const T>& input, const npu_utils::NdView<const T>& weight,
                              const npu_utils::NdView<const T>& bias, std::span<const std::uint64_t> strides,
                              std::span<const std::uint64_t> dilations, std::uint64_t groups);

}  // namespace npu_alu::alu
