// First-generation feed buffer record.
//
// The debug text (`Name { field: value, .. }`, unit variants as their bare name) and the compact
// form (fields in order, a u32 variant index before a variant's fields, u64 counts before lists)
// derive from the declared field list.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_utils/compact.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

// Zero padding of `amount` at the left end of a row.
struct ZeroPadLeft {
  std::uint64_t amount = 0;
  NPU_FIELDS(ZeroPadLeft, NPU_FIELD(amount))
};
// A slice starting at `offset`.
struct Slice {
  std::uint64_t offset = 0;
  NPU_FIELDS(Slice, NPU_FIELD(offset))
};
// One entry of a feed buffer's operations; variant index 0 ZeroPadLeft, 1 Slice.
using InitialOperation = std::variant<ZeroPadLeft, Slice>;

// The sliding-window description of a feed buffer.
struct Sliding {
  std::uint64_t window_size = 0;
  std::vector<std::uint64_t> frame_sizes;
  std::uint64_t step = 0;
  NPU_FIELDS(Sliding, NPU_FIELD(window_size), NPU_FIELD(frame_sizes), NPU_FIELD(step))
};

struct FeedBuffer {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  std::vector<InitialOperation> operations;
  Sliding sliding;
  std::vector<std::uint64_t> tilings;
  NPU_FIELDS(FeedBuffer, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(operations),
             NPU_FIELD(sliding), NPU_FIELD(tilings))
};

}  // namespace npu_ir::tu_ops::ostrel
