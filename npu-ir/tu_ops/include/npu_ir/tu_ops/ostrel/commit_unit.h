// First-generation commit unit record.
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

namespace npu_ir::tu_ops::ostrel {struct PaddingInfo {
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  NPU_FIELDS(PaddingInfo, NPU_FIELD(left), NPU_FIELD(right))
};

// An axis kept as it is.
struct Leaf {
  NPU_FIELDS(Leaf)
};
// An axis merged from an outer and an inner size.
struct Merged {
  std::uint64_t outer = 0;
  std::uint64_t inner = 0;
  NPU_FIELDS(Merged, NPU_FIELD(outer), NPU_FIELD(inner))
};
// Variant index 0 Leaf, 1 Merged.
using AxisInfo = std::variant<Leaf, Merged>;

struct CommitUnit {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  std::uint64_t output_tail_shape_alignment = 0;
  std::vector<std::uint64_t> axis_order;
  std::vector<PaddingInfo> padding_info_map;
  std::vector<AxisInfo> axis_info_map;
  NPU_FIELDS(CommitUnit, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(output_tail_shape_alignment),
             NPU_FIELD(axis_order), NPU_FIELD(padding_info_map), NPU_FIELD(axis_info_map))
};

}  // namespace npu_ir::tu_ops::ostrel
