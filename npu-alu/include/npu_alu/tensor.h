// Padding, cropping, dilation and flipping of activation arrays ([N, H, W, C], height axis 1,
// width axis 2) and padding of one axis, without computing on the values. Results are new
// row-major arrays.
#pragma once

#include <cstdint>
#include <span>

#include "npu_alu/bf16.h"
#include "npu_utils/ndarray.h"

namespace npu_alu {

// Rows above/below and columns left/right of `fill`; negative amounts crop. T is std::int8_t or
// std::uint8_t. npu::Error "expected positive padded height but got <h>" (then width), and for
// overflowing sizes.
template <class T>
npu_utils::NdArray<T> pad_spatial(const npu_utils::NdView<const T>& input, std::int64_t top, std::int64_t bottom,
                                  std::int64_t left, std::int64_t right, T fill);

// fh - 1 fill rows between input rows and fw - 1 fill columns between input columns; the fill is
// fills[0] (per layer) or fills[n] (per batch entry). A copy for factors (1, 1). npu::Error
// "attempt to calculate the remainder with a divisor of zero" for a factor of 0 (checked first),
// "kernel(0) > 0" for an empty height or width (height first: the window arithmetic's dilated
// size refuses it), an overflow of the dilated sizes, and "per-channel or per-layer
// quantization" when fills holds neither 1 nor N values.
template <class T>
npu_utils::NdArray<T> dilate_spatial(const npu_utils::NdView<const T>& input, std::uint64_t fh, std::uint64_t fw,
                                     std::span<const T> fills);

// Height and width reversed (a rotation by 180 degrees in the HW plane).
template <class T>
npu_utils::NdArray<T> flip_spatial(const npu_utils::NdView<const T>& input);

// `before` and `after` positions of `fill` around the array along `axis`. T is std::uint8_t,
// std::int8_t, bf16 or float. npu::Error for an axis outside the array and an element count
// beyond the signed 64-bit range.
template <class T>
npu_utils::NdArray<T> pad_axis(const npu_utils::NdView<const T>& input, std::size_t axis, std::uint64_t before,
                               std::uint64_t after, T fill);

}  // namespace npu_alu
