// Window and broadcast size arithmetic of sliding-window and element-wise operators. Sizes are
// unsigned 64-bit; every overflow is an npu::Error ("attempt to ... with overflow").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace npu_alu {

// (kernel - 1) · dilation + 1; npu::Error "kernel(0) > 0" for an empty kernel.
std::uint64_t dilated_kernel_size(std::uint64_t kernel, std::uint64_t dilation);
// (output, remainder) of a window sweep: (input - k) / stride + 1 and (input - k) mod stride,
// k the dilated kernel. npu::Error "input(i) >= kernel(k)" for a short input and
// "attempt to divide by zero" for stride 0.
std::pair<std::uint64_t, std::uint64_t> conv_output_size(std::uint64_t input, std::uint64_t kernel,
                                                         std::uint64_t stride, std::uint64_t dilation);
// The closed range of input sizes whose sweep gives `output`. npu::Error "assertion failed:
// stride >= 1", "kernel(0) > 0", "output should be greater than 0" (checked in that order).
std::pair<std::uint64_t, std::uint64_t> conv_input_size_range(std::uint64_t output, std::uint64_t kernel,
                                                              std::uint64_t stride, std::uint64_t dilation);
// conv_output_size per axis over the shortest of the four lists (remainders dropped).
std::vector<std::uint64_t> conv_output_sizes(std::span<const std::uint64_t> inputs,
                                             std::span<const std::uint64_t> kernels,
                                             std::span<const std::uint64_t> strides,
                                             std::span<const std::uint64_t> dilations);
// a · b; npu::Error on overflow.
std::uint64_t checked_size_mul(std::uint64_t a, std::uint64_t b);
// The numpy broadcast of the shapes (aligned at their last axis, sizes agree unless one is 1);
// nothing for no shapes or on a conflict.
std::optional<std::vector<std::uint64_t>> broadcast_shapes(std::span<const std::vector<std::uint64_t>> shapes);
// Broadcast batch axes, then lhs's rows and rhs's columns. npu::Error "incompatible shapes: [..],
// [..]" when the batch axes conflict, and for shapes of fewer than two axes.
std::vector<std::uint64_t> matmul_output_shape(const std::vector<std::uint64_t>& lhs,
                                               const std::vector<std::uint64_t>& rhs);
// Whether `shape` broadcasts to `target` without changing target.
bool is_broadcastable_to(std::span<const std::uint64_t> target, std::span<const std::uint64_t> shape);

}  // namespace npu_alu
