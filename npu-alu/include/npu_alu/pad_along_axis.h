// Padding of an n-dimensional array along one axis with blocks of a fill value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_alu {

// Rank parameter of pad_along_axis for arrays of any number of axes.
inline constexpr std::size_t kAnyRank = std::numeric_limits<std::size_t>::max();

// A new row-major array: `before` positions of `fill`, the array, then `after` positions of
// `fill` along `axis`; the other extents are kept. Rank fixes the number of axes (kAnyRank: any;
// the adder tree uses int32 and float of any rank, the convolution lowering int32 of rank 2).
// An axis not below the rank, or an array of another rank than Rank, is a broken invariant
// (npu::Panic); a padded shape whose element count overflows is an npu::Error (shape error).
template <class T, std::size_t Rank = kAnyRank>
npu_utils::NdArray<T> pad_along_axis(const npu_utils::NdView<const T>& array, std::size_t axis, uint64_t before,
                                     uint64_t after, const T& fill) {
  if (Rank != kAnyRank && array.ndim() != Rank) {
    throw npu::Panic("assertion failed: array of " + std::to_string(Rank) + " axes");
  }
  if (axis >= array.ndim()) {
    throw npu::Panic("index out of bounds: the len is " + std::to_string(array.ndim()) + " but the index is " +
                     std::to_string(axis));
  }
  npu_utils::NdShape shape = array.shape();
  const auto padded = npu_utils::try_add<uint64_t>(shape[axis], before);
  const auto total = padded ? npu_utils::try_add<uint64_t>(*padded, after) : std::nullopt;
  const uint64_t extent = total.value_or(0);
  shape[axis] = extent;
  std::optional<uint64_t> count = uint64_t{1};
  for (uint64_t d : shape) count = count ? npu_utils::try_mul<uint64_t>(*count, d) : std::nullopt;
  const bool overflow = !total || !count;
  const uint64_t volume = count.value_or(0);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (overflow || volume > kMax || extent > kMax) {
    throw npu::Error("shape error: padding " + npu_utils::nd_list_text(array.shape()) + " along axis " +
                     std::to_string(axis) + " by (" + std::to_string(before) + ", " + std::to_string(after) +
                     ") overflows the element count");
  }
  npu_utils::NdArray<T> out(shape, fill);
  out.view().slice_axis(axis, npu_utils::SliceRange{static_cast<int64_t>(before),
                                                   static_cast<int64_t>(before + array.shape()[axis]), 1})
      .assign(array);
  return out;
}

}  // namespace npu_alu
