// Helpers shared by the operation-unit stages: hardware widths counted in elements of a type, the
// MAC-width tail search, and the per-slice element gather.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/strided_layout.h"

namespace npu_ir::tu_ops::detail {

// True for the six element types the operation unit streams: Int8, Bfloat16, Int4, Float8e4m3,
// Float8e5m2, DoubleInt4.
bool is_operation_unit_type(const npu_ir_common::ElementType& et);
// npu::Error naming the stage and the type when is_operation_unit_type fails.
void require_operation_unit_type(const char* stage, const npu_ir_common::ElementType& et);

// mac_width and shift_register_width counted in elements of `et` (halved for Bfloat16, doubled for
// Int4); npu::Error outside the six types.
std::uint64_t mac_width_elements(const npu_ir_common::ElementType& et, const npu_config::Config& config);
std::uint64_t shift_register_width_elements(const npu_ir_common::ElementType& et, const npu_config::Config& config);
// (lowest, highest) shift of the second generation; npu::Error outside the six types, Panic on a
// first-generation configuration.
std::pair<std::int64_t, std::int64_t> shift_range(const npu_ir_common::ElementType& et,
                                                  const npu_config::Config& config);

// Position of the first axis of the innermost run of `axes` whose sizes multiply to exactly w;
// npu::Error "invalid output tail shape" when no run does.
std::size_t mac_tail_start(std::span<const npu_ir_common::AxisDesc> axes, std::uint64_t w);

// The filter-stream layout: `partitioning`, the axes before t (plus "mac_rows" when mac_rows > 1)
// in-slice, the rest tail, alignment w; checked against num_slices.
npu_ir_common::BufferShape filter_stream_shape(const npu_ir_common::TaggedShape& partitioning,
                                               std::span<const npu_ir_common::AxisDesc> axes, std::size_t t,
                                               std::uint64_t w, std::uint64_t mac_rows,
                                               const npu_config::Config& config);

// Copies `unit`-byte elements slice by slice: for each of num_slices equal chunks of `src` and `dst`
// the offsets of `from` and `to` (element indexes within a chunk) are walked in lock step and
// dst[to] = src[from]. npu::Error for lengths that do not cut into equal non-empty chunks of whole
// elements, walks of unequal length, and negative or out-of-chunk offsets.
void gather_slices(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint64_t unit,
                   const npu_ir_common::Projection& from, const npu_ir_common::Projection& to,
                   std::uint64_t num_slices);

// Calls f(offset) for every index of the layout's dims in row-major order, the offset being the
// index dotted with the layout's effective strides; nothing when a dim is 0. The caller bounds the
// offsets.
template <class F>
void for_each_layout_offset(const npu_ir_common::StrideLayout& layout, F&& f) {
  const std::vector<std::uint64_t> strides = layout.effective_strides();
  const std::vector<std::uint64_t>& dims = layout.dims;
  for (std::uint64_t d : dims)
    if (d == 0) return;
  std::vector<std::uint64_t> idx(dims.size(), 0);
  std::uint64_t off = 0;
  while (true) {
    f(off);
    std::size_t k = dims.size();
    while (true) {
      if (k == 0) return;
      --k;
      if (++idx[k] < dims[k]) {
        off += strides[k];
        break;
      }
      off -= (dims[k] - 1) * strides[k];
      idx[k] = 0;
    }
  }
}

}  // namespace npu_ir::tu_ops::detail
