// Array masking: the same extents as the input, with chosen border positions of each axis set to
// a fill value (the companion of pad_array, whose (before, after) pairs it shares).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_utils {

// "[(0, 0), (0, 3)]": the pairs of a masking or padding, for messages.
inline std::string nd_pair_list_text(std::span<const std::pair<int64_t, int64_t>> pairs) {
  std::string s = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) s += ", ";
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wstringop-overflow) on "(" + string.
    s += '(';
    s += std::to_string(pairs[i].first);
    s += ", ";
    s += std::to_string(pairs[i].second);
    s += ')';
  }
  return s + "]";
}

// A new row-major array of the input's extents. Along axis k with pair (before, after), input
// position s lands at s + before for every s below extent - after; positions that receive no
// input element hold `fill`. With before 0 this sets the last `after` positions to `fill`.
// Errors: "the length of masking should be equal to the number of dimensions {n}, but was {m}"
// and "the masking {pairs} should not exceed shape {sizes}" (before + after above the extent);
// amounts that leave the signed 64-bit range are refused with the overflow text.
template <class T>
NdArray<std::remove_const_t<T>> mask_array(const NdView<T>& input, std::span<const std::pair<int64_t, int64_t>> masking,
                                           std::remove_const_t<T> fill) {
  using V = std::remove_const_t<T>;
  using ck = fail_checked;
  const size_t n = input.ndim();
  if (masking.size() != n)
    throw npu::Error("the length of masking should be equal to the number of dimensions " + std::to_string(n) +
                     ", but was " + std::to_string(masking.size()));
  std::vector<int64_t> lead(n), limit(n);
  for (size_t k = 0; k < n; ++k) {
    const int64_t extent = ck::to_i64(input.shape()[k]);
    if (ck::add(masking[k].first, masking[k].second) > extent)
      throw npu::Error("the masking " + nd_pair_list_text(masking) + " should not exceed shape " +
                       nd_list_text(input.shape()));
  }
  for (size_t k = 0; k < n; ++k) {
    lead[k] = masking[k].first;
    limit[k] = ck::sub(ck::to_i64(input.shape()[k]), masking[k].second);
  }
  NdShape src(n);
  return NdArray<V>::from_fn(input.shape(), [&](const NdShape& idx) -> V {
    for (size_t k = 0; k < n; ++k) {
      // idx < extent <= INT64_MAX and |lead| is bounded by the extent check, so this cannot wrap
      // for the leads in use; a checked step keeps outside amounts honest.
      const int64_t s = ck::sub(static_cast<int64_t>(idx[k]), lead[k]);
      if (s < 0 || s >= limit[k]) return fill;
      src[k] = static_cast<uint64_t>(s);
    }
    return input.at(src);
  });
}

template <class T>
NdArray<std::remove_const_t<T>> mask_array(const NdView<T>& input,
                                           std::initializer_list<std::pair<int64_t, int64_t>> masking,
                                           std::remove_const_t<T> fill) {
  return mask_array(input, std::span<const std::pair<int64_t, int64_t>>(masking.begin(), masking.size()), fill);
}

}  // namespace npu_utils
