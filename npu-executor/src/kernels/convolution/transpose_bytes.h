// The byte form of the convolutions' axis-order copies (see copy_4d).
#pragma once

#include <array>
#include <cstdint>

namespace npu_executor_common::kernels::detail {

// Copies a 4-axis view of bytes as copy_4d does (element [a, b, c, d] at src + a * strides[0] +
// ... to dst[a * into[0] + b * into[1] + c * into[2] + d]) when it is a transpose: the last axis
// strided and one other axis of at least 16 elements read in order (stride 1); false, copying
// nothing, otherwise. The destination must not overlap the source.
bool transpose_copy_4d_bytes(const std::uint8_t* src, const std::array<std::uint64_t, 4>& dims,
                             const std::array<std::int64_t, 4>& strides, std::uint8_t* dst,
                             const std::array<std::uint64_t, 3>& into);

}  // namespace npu_executor_common::kernels::detail
