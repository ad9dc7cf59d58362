// Helpers of the operation-unit tests: configurations with one slice, buffer shapes from sizes and
// byte access to buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "tu_test_util.h"

namespace opunit_test {

namespace nc = npu_ir_common;

using tu_test::bytes_of;
using tu_test::with_slices;

// Built-in configurations of one slice: shapes without partitioning axes.
inline npu_config::Config vantorin1() { return with_slices(npu_config::vantorin(), 1); }
inline npu_config::Config ostrel1() { return with_slices(npu_config::ostrel(), 1); }

// Axes labelled p0.., i0.., t0.. with the given sizes.
inline nc::BufferShape shape(std::vector<std::uint64_t> part, std::vector<std::uint64_t> in,
                             std::vector<std::uint64_t> tail, std::uint64_t alignment) {
  nc::BufferShape b;
  auto fill = [](nc::TaggedShape& t, const std::vector<std::uint64_t>& sizes, const char* p) {
    for (std::size_t i = 0; i < sizes.size(); ++i) t.inner.emplace_back(nc::AxisTag::label(p + std::to_string(i)), sizes[i]);
  };
  fill(b.partitioning_shape, part, "p");
  fill(b.in_slice_shape, in, "i");
  fill(b.tail_shape, tail, "t");
  b.tail_shape_alignment = alignment;
  return b;
}

inline std::vector<std::uint64_t> sizes(const nc::TaggedShape& t) { return t.sizes(); }

inline nc::Buffer bytes(std::vector<std::uint8_t> v) { return nc::Storage::from_vec_u8(std::move(v)); }

}  // namespace opunit_test
