// First-generation commit unit: writes the last stage's data into the output tensor's layout,
// choosing, merging and padding the in-slice axes and realigning the tail.
//
// The debug text (`Name { field: value, .. }`, unit variants as their bare name) and the compact
// form (fields in order, a u32 variant index before a variant's fields, u64 counts before lists)
// derive from the declared field list.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_utils/compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

// Elements added before (`left`) and after (`right`) one output axis; shared by both generations.
struct PaddingInfo {
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  NPU_FIELDS(PaddingInfo, NPU_FIELD(left), NPU_FIELD(right))
};

// An axis kept as it is: node i stands for in-slice axis i of the input.
struct Leaf {
  NPU_FIELDS(Leaf)
};
// An axis merged from an outer (slower) and an inner (faster) node.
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
  std::vector<std::uint64_t> axis_order;          // output in-slice axes, outermost first (node indices)
  std::vector<PaddingInfo> padding_info_map;      // padding of node i at i
  std::vector<AxisInfo> axis_info_map;            // node i at i

  // The stage's rules, first failure reported: "invalid element type" (element size not 4 or
  // 1), "invalid tail shape alignment: ..." (input alignment bytes not whole SRAM words),
  // "invalid output_tail_shape_alignment(N)" (not a multiple of the input alignment).
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // Size of node i with its padding; npu::Error for an index beyond the maps or the in-slice axes.
  std::uint64_t padded_size(std::uint64_t node) const;

  // The output layout: input partitioning, one in-slice axis per axis_order entry labelled by
  // its position ("0", "1", ..), the input tail, output_tail_shape_alignment. npu::Error with
  // the shape's text before the partitioning-volume error when the partitioning does not cover
  // num_slices.
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;

  // Places node i: padding moves the base offset by left x stride, a Merged node assigns inner
  // then outer, a Leaf at i takes `stride` as the stride of axis i of `s`; `stride` advances by
  // the node's padded extent.
  void assign_strides(std::uint64_t node, std::int64_t& stride, npu_ir_common::Projection& s) const;

  // For each element of one input slice (dense walk of in-slice then tail axes), its element
  // offset inside one output slice.
  npu_ir_common::Projection placement_shape(const npu_config::Config& config) const;
  npu_ir_common::Projection placement_shape() const;

  // Writes the input into `output` (already sized by the caller) at the placement; positions the
  // placement does not address keep their content. npu::Error for lengths that do not cut into
  // num_slices non-empty slices or offsets outside a slice.
  void calculate(const npu_ir_common::Buffer& input, npu_ir_common::Buffer& output,
                 const npu_config::Config& config) const;
  void calculate(const npu_ir_common::Buffer& input, npu_ir_common::Buffer& output) const;

  NPU_FIELDS(CommitUnit, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(output_tail_shape_alignment),
             NPU_FIELD(axis_order), NPU_FIELD(padding_info_map), NPU_FIELD(axis_info_map))
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_COMMIT_UNIT(X) \
  X(npu_ir::tu_ops::ostrel::PaddingInfo) \
  X(npu_ir::tu_ops::ostrel::Leaf) \
  X(npu_ir::tu_ops::ostrel::Merged) \
  X(npu_ir::tu_ops::ostrel::CommitUnit)
NPU_RECORDS_TU_OPS_OSTREL_COMMIT_UNIT(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_COMMIT_UNIT(NPU_EXTERN_COMPACT)
