// Strided gather into rows: source elements taken at a list of offsets, cut into groups and
// written into consecutive lanes of a destination view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_utils {

// One template serves every element type of the fetch network's copy step: T is float for
// Float32; uint16_t for Bfloat16 and Float16; uint8_t for Uint8, Int4/Int4Decoded, DoubleInt4
// and both Float8 kinds; int8_t for Int8; int16_t, int32_t, int64_t for Int16, Int32, Int64.
// Callers pass a buffer's typed elements and a strided view's element offsets.
//
// Item k is source[offsets[k]], or nothing when the offset is negative or not below the source
// length (the destination element then keeps its value). Items are cut into groups of n and
// group g is written into lane g of `dest`, the lanes being the one-axis runs along `lane_axis`
// taken in row-major order of the other axes. n == 0, a lane axis not below the rank, a number
// of groups other than the number of lanes, or a group shorter than its lane are broken
// invariants of the caller (npu::Panic).
template <class T>
void gather_rows(std::span<const T> source, std::span<const int64_t> offsets, uint64_t n, const NdView<T>& dest,
                 std::size_t lane_axis) {
  if (n == 0) throw npu::Panic("assertion failed: group length != 0");
  if (lane_axis >= dest.ndim()) {
    throw npu::Panic("index out of bounds: the len is " + std::to_string(dest.ndim()) + " but the index is " +
                     std::to_string(lane_axis));
  }
  const uint64_t lane_len = dest.shape()[lane_axis];
  const uint64_t lanes = lane_len == 0 ? 0 : dest.size() / lane_len;
  const uint64_t groups = offsets.size() / n + (offsets.size() % n != 0 ? 1 : 0);
  if (groups != lanes) {
    throw npu::Panic("assertion failed: " + std::to_string(groups) + " groups for " + std::to_string(lanes) +
                     " lanes");
  }
  if (lanes > 0 && (n != lane_len || offsets.size() % n != 0)) {
    throw npu::Panic("assertion failed: groups of " + std::to_string(n) + " items for lanes of " +
                     std::to_string(lane_len) + " elements");
  }
  // Moving the lane axis last makes the row-major walk visit the lanes one after another.
  std::vector<std::size_t> perm;
  for (std::size_t a = 0; a < dest.ndim(); ++a) {
    if (a != lane_axis) perm.push_back(a);
  }
  perm.push_back(lane_axis);
  std::size_t k = 0;
  const auto len = static_cast<int64_t>(source.size());
  dest.permuted(perm).for_each([&](T& element) {
    const int64_t offset = offsets[k++];
    if (offset >= 0 && offset < len) element = source[static_cast<std::size_t>(offset)];
  });
}

}  // namespace npu_utils
