// StrideLayout: sizes and optional element strides of an n-dimensional view of a buffer.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace npu_ir_common {

struct StrideLayout {
  std::vector<uint64_t> dims;
  // Empty means the contiguous row-major layout of dims; otherwise one stride per dim.
  std::vector<uint64_t> strides;

  static StrideLayout contiguous(std::vector<uint64_t> sizes) { return {std::move(sizes), {}}; }
  // The explicit strides (row-major of dims when none are given); Panic on a length mismatch.
  std::vector<uint64_t> effective_strides() const;
  // The extents and element strides of the array facility (npu_utils::NdShape, NdStrides),
  // row-major when none are given; Panic when the lists' lengths differ.
  std::pair<std::vector<uint64_t>, std::vector<int64_t>> into_stride_shape() &&;
  // Elements a buffer must hold to back the layout (0 when any dim is 0 with strides).
  uint64_t required_len() const;
  friend bool operator==(const StrideLayout&, const StrideLayout&) = default;
};

// Row-major strides of sizes (innermost 1); empty for no sizes. Panic on overflow.
std::vector<uint64_t> row_major_strides(const std::vector<uint64_t>& sizes);

}  // namespace npu_ir_common
