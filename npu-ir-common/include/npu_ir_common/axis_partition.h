// Per-axis runs of a flat list: which entries of a list that stores one run per axis belong to
// each axis of a shape, for the operator checks of per-axis parameter lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "npu_ir_common/axis.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_ir_common {

// The run of entries of each axis, keyed by the axis index's value.
template <class T>
using AxisRuns = std::unordered_map<std::uint8_t, std::span<const T>>;

namespace axis_partition_detail {

// The run [begin, begin + size) of entries; a run past the list is a broken invariant of the
// caller, never a read outside it.
template <class T>
std::span<const T> run(std::span<const T> entries, std::uint64_t begin, std::uint64_t size) {
  const std::uint64_t end = npu_utils::panic_checked::add<std::uint64_t>(begin, size);
  if (end > entries.size()) {
    throw npu::Panic("assertion failed: the run " + std::to_string(begin) + ".." + std::to_string(end) +
                     " ends within a list of " + std::to_string(entries.size()) + " entries");
  }
  return entries.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(size));
}

}  // namespace axis_partition_detail

// Each axis of `axes`, in order, takes the next shape.index(axis) entries from `start` on; a
// repeated axis keeps its last run. An axis the shape lacks fails as TensorShape::index does; a
// run past the list or a position past 2^64 - 1 is npu::Panic.
template <class T>
AxisRuns<T> partition_per_axis(std::span<const AxisIndex> axes, const TensorShape& shape,
                               std::span<const T> entries, std::uint64_t start) {
  AxisRuns<T> out;
  std::uint64_t position = start;
  for (const AxisIndex a : axes) {
    const std::uint64_t size = shape.index(a);
    out.insert_or_assign(a.value, axis_partition_detail::run(entries, position, size));
    position = npu_utils::panic_checked::add<std::uint64_t>(position, size);
  }
  return out;
}

// As above, but the run of an axis begins `offsets[axis]` entries after the current position and
// is as long as the axis in `shape`, while the position advances by the axis's size in
// `advance_shape`. An axis beyond the offset table is npu::Panic.
template <class T>
AxisRuns<T> partition_per_axis(std::span<const AxisIndex> axes, const TensorShape& shape,
                               const TensorShape& advance_shape, std::span<const std::uint64_t> offsets,
                               std::span<const T> entries, std::uint64_t start) {
  AxisRuns<T> out;
  std::uint64_t position = start;
  for (const AxisIndex a : axes) {
    if (a.value >= offsets.size()) {
      throw npu::Panic("assertion failed: axis " + std::to_string(a.value) + " within an offset table of " +
                       std::to_string(offsets.size()));
    }
    const std::uint64_t begin = npu_utils::panic_checked::add<std::uint64_t>(position, offsets[a.value]);
    out.insert_or_assign(a.value, axis_partition_detail::run(entries, begin, shape.index(a)));
    position = npu_utils::panic_checked::add<std::uint64_t>(position, advance_shape.index(a));
  }
  return out;
}

}  // namespace npu_ir_common
