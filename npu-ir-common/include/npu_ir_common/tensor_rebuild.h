// Rebuilding tensor data from arrays: strided offset walks with a remap table and the gather
// they drive, the element rules of layout conversions (diagonal expansion, leading padding),
// and the per-element-type bodies of the diagonal expansion, the stepped slice and the complex
// unlowering.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_ir_common {

// ---- strided offset stages ----

// What a stage restarts from for every outer offset.
struct AxisOffsetTemplate {
  uint64_t axis_position = 0;
  uint64_t remapped_position = UINT64_MAX;  // the axis that reads the table; none when out of range
  uint64_t stride = 0;
  std::vector<uint16_t> table;
  uint64_t extent = 0;
};

// One stage of a strided walk: expands every offset of the outer walk into `extent` pairs
// (outer offset, axis value), the axis value being table[i] on the remapped axis and
// i × stride elsewhere.
class AxisOffsetStage {
 public:
  using Outer = std::function<std::optional<uint64_t>()>;
  AxisOffsetStage(Outer outer, AxisOffsetTemplate t);
  // The next (outer offset, axis value), or nothing when finished. A table shorter than the
  // axis and an overflow are broken invariants.
  std::optional<std::pair<uint64_t, uint64_t>> next();

 private:
  uint64_t axis_value(uint64_t i) const;
  Outer outer_;
  AxisOffsetTemplate t_;
  std::optional<uint64_t> current_;
  uint64_t next_index_ = 0;
};

// Element offsets base + Σ axis values in row-major order (last axis fastest), the axis at
// remapped_position visiting table entries; empty when an extent is 0.
std::vector<uint64_t> strided_offsets_with_table(uint64_t base, std::span<const uint64_t> extents,
                                                 std::span<const uint64_t> strides, uint64_t remapped_position,
                                                 std::span<const uint16_t> table);

// Writes src[offset] into each destination element (row-major) paired with the next offset;
// an offset past src leaves the element unchanged. Counts that differ are a broken invariant.
template <class T>
void strided_gather(const npu_utils::NdView<T>& dest, std::span<const uint64_t> offsets,
                    std::span<const std::remove_const_t<T>> src) {
  if (dest.size() != offsets.size())
    throw npu::Panic("assertion failed: the destination has as many elements as the walk has offsets");
  size_t k = 0;
  dest.for_each([&](T& d) {
    const uint64_t o = offsets[k++];
    if (o < src.size()) d = src[o];
  });
}

// ---- element rules of layout conversions ----

// The array with the extents new_extents: where idx[a] == idx[b] the source element at idx with
// idx[a] mod sa and idx[b] mod sb, elsewhere fill.
template <class T>
npu_utils::NdArray<T> expand_diagonal_array(const npu_utils::NdView<const T>& src, const npu_utils::NdShape& new_extents,
                                            size_t a, size_t b, uint64_t sa, uint64_t sb, const T& fill) {
  if (sa == 0 || sb == 0) throw npu::Panic("attempt to calculate the remainder with a divisor of zero");
  npu_utils::NdShape j;
  return npu_utils::NdArray<T>::from_fn(new_extents, [&](const npu_utils::NdShape& idx) -> T {
    if (idx[a] != idx[b]) return fill;
    j = idx;
    j[a] %= sa;
    j[b] %= sb;
    return src.at(j);
  });
}

// The array with the extents new_extents whose element i is src[i - pad] where inside the
// source, fill elsewhere (pad: one signed leading amount per axis).
template <class T>
npu_utils::NdArray<T> pad_leading_array(const npu_utils::NdView<const T>& src, const npu_utils::NdShape& new_extents,
                                        std::span<const int64_t> pad, const T& fill) {
  if (pad.size() != src.ndim() || new_extents.size() != src.ndim())
    throw npu::Panic("assertion failed: one pad amount and extent per axis");
  npu_utils::NdShape j(src.ndim());
  return npu_utils::NdArray<T>::from_fn(new_extents, [&](const npu_utils::NdShape& idx) -> T {
    for (size_t d = 0; d < idx.size(); ++d) {
      const int64_t v = npu_utils::panic_checked::sub(npu_utils::panic_checked::to_i64(idx[d]), pad[d]);
      if (v < 0 || static_cast<uint64_t>(v) >= src.shape()[d]) return fill;
      j[d] = static_cast<uint64_t>(v);
    }
    return src.at(j);
  });
}

// ---- per-type bodies of tensor rebuilds ----

// Diagonal expansion body: rebuilds the data with new_extents by expand_diagonal_array of the
// tensor's own data, filled with the element type's first zero point (0 for the floats), then
// stores it (4-bit data packed again) and verifies. Bool: "not implemented". The tensor is
// changed only on success.
void rebuild_expand_diagonal(Tensor& t, const npu_utils::NdShape& new_extents, size_t a0, size_t a1, uint64_t s0,
                             uint64_t s1);

// Stepped slice body: slices the tensor's data by the ranges and gives the tensor new_shape
// with the sliced data (Int4 and padded shapes through the typed store; otherwise the sliced
// array's storage is adopted as the buffer). Bool: "not implemented". Changed only on success.
void rebuild_stepped_slice(Tensor& t, TensorShape new_shape, std::span<const npu_utils::SliceRange> ranges);

// Complex unlowering body: the array's elements in row-major order as a new buffer (no copy
// when already row-major).
template <class T>
Buffer rebuild_buffer_from_array(npu_utils::NdArray<T>&& a) {
  return Storage::from_array(std::move(a));
}


}  // namespace npu_ir_common
