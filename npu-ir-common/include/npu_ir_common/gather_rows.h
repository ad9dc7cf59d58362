// Strided gather of a buffer's elements into the rows of a typed view, by a strided view
// description: the copy step of the second-generation fetch network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_utils/checked.h"
#include "npu_utils/gather_rows.h"

namespace npu_ir_common {

// The element offsets of a strided view in its iteration order (last axis fastest): the base
// offset plus index times stride per axis. An offset outside the signed 64-bit range becomes -1,
// which names no source element. A view of more than `limit` elements is a broken invariant of
// the caller (npu::Panic), so the list never outgrows the destination it feeds.
inline std::vector<int64_t> strided_offsets(const StridedShape& view, uint64_t limit) {
  uint64_t count = 1;
  bool overflow = false;
  bool empty = false;
  for (const AxisTagSizeStride& a : view.axes) {
    empty = empty || a.size == 0;
    const auto product = npu_utils::try_mul<uint64_t>(count, a.size);
    overflow = overflow || !product;
    count = product.value_or(0);
  }
  if (empty) return {};
  if (overflow || count > limit) {
    throw npu::Panic("assertion failed: a strided view of at most " + std::to_string(limit) + " elements");
  }
  std::vector<int64_t> out;
  out.reserve(count);
  std::vector<uint64_t> index(view.axes.size(), 0);
  while (true) {
    // __int128 keeps the sum exact; an offset beyond int64 is outside every source.
    __int128 offset = view.offset;
    for (size_t i = 0; i < index.size(); ++i) offset += static_cast<__int128>(index[i]) * view.axes[i].stride;
    const bool fits = offset >= INT64_MIN && offset <= INT64_MAX;
    out.push_back(fits ? static_cast<int64_t>(offset) : -1);
    size_t k = index.size();
    while (k > 0 && ++index[k - 1] == view.axes[k - 1].size) index[--k] = 0;
    if (k == 0) return out;
  }
}

// gather_rows over a Buffer read as elements of T (see npu_utils::gather_rows for the element
// type of each element kind) and a strided view of it; the destination lanes run along
// `lane_axis` of `dest`. A byte length that is not a whole number of elements, and the count
// mismatches of npu_utils::gather_rows, are broken invariants (npu::Panic).
template <class T>
void gather_rows(const Buffer& source, const StridedShape& view, uint64_t n, const npu_utils::NdView<T>& dest,
                 size_t lane_axis) {
  const std::vector<int64_t> offsets = strided_offsets(view, dest.size());
  npu_utils::gather_rows<T>(source.as_slice<T>(), offsets, n, dest, lane_axis);
}

}  // namespace npu_ir_common
