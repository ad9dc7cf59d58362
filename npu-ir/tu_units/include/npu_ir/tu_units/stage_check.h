// Stage-chain checks shared by the tensor-unit commands of both generations: one side of a stage
// boundary, the byte-size comparison of two sides and the walk over a list of boundaries.
#pragma once

#include <string_view>
#include <vector>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"

namespace npu_ir::tu_ops {

// One side of a stage boundary: the expression the value was taken from (shown in the failure
// text only), the buffer layout and its element type.
struct StageCheckEntry {
  std::string_view label;
  npu_ir_common::BufferShape shape;
  npu_ir_common::ElementType element_type;
};

// Succeeds when both entries occupy the same number of bytes (axes may differ). Otherwise throws
// npu_utils::ErrorReport "incompatible shape\n{a}: {shape}, type {type}\n{b}: ...\n {x} vs. {y}"
// (shapes in their display form, types by short name, byte sizes in decimal).
void check_compatible_shape(const StageCheckEntry& a, const StageCheckEntry& b);

// Compares the list's consecutive, non-overlapping pairs (first with second, third with fourth,
// ...) in order; the first incompatible pair is thrown. An odd last entry is left unchecked.
void check_chain(const std::vector<StageCheckEntry>& chain);

}  // namespace npu_ir::tu_ops
