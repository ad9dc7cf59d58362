// The f32 convolution engine's entries beside conv2d_f32_fast (kernels/conv.h): the direct
// convolution into a new buffer, the plain matrix product, and one member at a chosen level for
// the tests that compare the members.
#pragma once

#include <cstdint>
#include <optional>

#include "npu_ir_common/buffer.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels::detail {

// conv2d_f32_fast's result computed by the member of `level` (which the processor must have, else
// npu::Panic), whatever NPU_CPU_LEVEL says. input [N, H, W, C] already padded, filter [C_out, KH,
// KW, C / groups] through its strides, bias [>= C_out]: every output is bias[o], then for each
// filter row, filter column and input channel of its group in that order, plus filter × input,
// the product and the sum each rounded to f32. Callers check that the channels split into the
// groups; "filter depth(..) is not equal to input depth(..)." for one group, and the window-size
// failures.
npu_utils::NdArray<float> conv2d_f32_at(npu_utils::CpuLevel level, const npu_utils::NdView<const float>& input,
                                        const npu_utils::NdView<const float>& filter,
                                        const npu_utils::NdView<const float>& bias, std::uint64_t stride_h,
                                        std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
                                        std::uint64_t groups);

// c[m, n] = Σ_k a[m, k] · b[k, n] (all row-major), each sum from +0.0 in k order with a rounded
// product and a rounded sum per term: the 1 x 1 convolution with a zero bias, on the pool.
void matmul_f32(std::uint64_t m, std::uint64_t n, std::uint64_t k, const float* a, const float* b, float* c);

// The f32 convolution of an [N, H, W, C] input zero-padded in Height and Width, as a new buffer
// in [N, OH, OW, C_out] order, written straight by the engine (the padding is never copied out:
// a padded tap still adds filter × 0); nothing for an empty or
// non-row-major input or an empty result, so the caller takes the general path. The checks are
// those of pad_hw and conv2d_f32_fast, in that order.
std::optional<npu_ir_common::Buffer> conv2d_f32_direct(const npu_utils::NdView<const float>& input, std::uint64_t top,
                                                       std::uint64_t bottom, std::uint64_t left, std::uint64_t right,
                                                       const npu_utils::NdView<const float>& filter,
                                                       const npu_utils::NdView<const float>& bias,
                                                       std::uint64_t stride_h, std::uint64_t stride_w,
                                                       std::uint64_t dilation_h, std::uint64_t dilation_w);

// conv2d_f32_direct's result computed by the member of `level` (which the processor must have, else
// npu::Panic), whatever NPU_CPU_LEVEL says.
std::optional<npu_ir_common::Buffer> conv2d_f32_direct_at(npu_utils::CpuLevel level,
                                                          const npu_utils::NdView<const float>& input, std::uint64_t top,
                                                          std::uint64_t bottom, std::uint64_t left, std::uint64_t right,
                                                          const npu_utils::NdView<const float>& filter,
                                                          const npu_utils::NdView<const float>& bias,
                                                          std::uint64_t stride_h, std::uint64_t stride_w,
                                                          std::uint64_t dilation_h, std::uint64_t dilation_w);

}  // namespace npu_executor_common::kernels::detail
