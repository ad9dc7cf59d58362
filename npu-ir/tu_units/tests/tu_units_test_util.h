// Builders shared by the tensor-unit tests: buffer shapes from sizes and element types.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"

namespace tu_units_test {

namespace nc = npu_ir_common;

// One partition axis "p" of `partitions`, in-slice axes "i0", "i1", ... and tail axes "t0", ...
// with the given sizes, the tail aligned to `alignment` elements.
inline nc::BufferShape shape(std::vector<std::uint64_t> in_slice, std::vector<std::uint64_t> tail,
                             std::uint64_t alignment = 1, std::uint64_t partitions = 1) {
  nc::BufferShape b;
  b.partitioning_shape.inner.emplace_back(nc::AxisTag::label("p"), partitions);
  for (std::size_t i = 0; i < in_slice.size(); ++i)
    b.in_slice_shape.inner.emplace_back(nc::AxisTag::label(std::string("i").append(std::to_string(i))), in_slice[i]);
  for (std::size_t i = 0; i < tail.size(); ++i)
    b.tail_shape.inner.emplace_back(nc::AxisTag::label(std::string("t").append(std::to_string(i))), tail[i]);
  b.tail_shape_alignment = alignment;
  return b;
}

inline nc::ElementType f32() { return nc::ElementType(); }
inline nc::ElementType bf16() { return nc::ElementType(nc::ElementKind::Bfloat16); }
inline nc::ElementType i8() { return nc::ElementType::new_int8(0, 1.0 / 128); }
inline nc::ElementType i4() { return nc::ElementType::new_int4(0, 1.0 / 8); }
inline nc::ElementType i32() { return nc::ElementType::new_int32(1.0); }

using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

}  // namespace tu_units_test

namespace tu_units_test {

// "a | b" for the two labels of an incompatible-shape text, the text itself otherwise.
inline std::string labels_or_text(const std::string& text) {
  const std::string head = "incompatible shape\n";
  if (text.rfind(head, 0) != 0) return text;
  const std::size_t a_end = text.find(": ", head.size());
  const std::size_t b_start = text.find('\n', a_end) + 1;
  const std::size_t b_end = text.find(": ", b_start);
  return text.substr(head.size(), a_end - head.size()) + " | " + text.substr(b_start, b_end - b_start);
}

}  // namespace tu_units_test
