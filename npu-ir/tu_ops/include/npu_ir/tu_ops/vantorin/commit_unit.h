// Second-generation commit unit: the last stage of a command, which drops the invalid tail of the
// stream, optionally narrows Float32 to Bfloat16 and places every element into the output layout.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/ostrel/commit_unit.h"
#include "npu_ir/tu_ops/vantorin/execution_context.h"
#include "npu_ir_common/axis_projection.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// Value conversion while committing; the index is the compact value.
enum class CommitConversion : std::uint8_t { NoCommitConversion = 0, CommitF32ToBf16 = 1, CommitF32ToBf16Relu = 2 };
NPU_ENUM_NAMES(CommitConversion, "NoCommitConversion", "CommitF32ToBf16", "CommitF32ToBf16Relu")

// The padding record is the same in both generations.
using ostrel::PaddingInfo;

namespace commit_axis {
// Node i stands for axis i of the staged layout (in-slice axes, then tail axes).
struct Leaf {
  npu_ir_common::AxisTagSize axis_tag_size;  // tag and unpadded size
  std::uint64_t origin = 0;                  // carried for the record's producers
  NPU_FIELDS(Leaf, NPU_FIELD(axis_tag_size), NPU_FIELD(origin))
};
// One output axis made of `outer` (slower) and `inner` (faster); its tag comes from
// axis_tag_size, whose size is not read.
struct Merged {
  std::uint64_t outer = 0;
  std::uint64_t inner = 0;
  npu_ir_common::AxisTagSize axis_tag_size;
  NPU_FIELDS(Merged, NPU_FIELD(outer), NPU_FIELD(inner), NPU_FIELD(axis_tag_size))
};
}  // namespace commit_axis

// Variant index 0 Leaf, 1 Merged.
using AxisInfo = std::variant<commit_axis::Leaf, commit_axis::Merged>;

// Float32 to Bfloat16 narrowing of the commit unit: NaN 0x7FC0, a subnormal a zero of its sign,
// other values rounded to nearest, ties to even; with `relu` every negative value (and -0) and
// positive subnormals give 0x0000 while NaN stays 0x7FC0.
std::uint16_t commit_f32_to_bf16(std::uint32_t bits, bool relu);

struct CommitUnit {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType input_element_type;
  CommitConversion conversion = CommitConversion::NoCommitConversion;
  std::uint64_t valid_count = 0;        // 0: no compaction; n: every input row holds n valid elements
  std::uint64_t num_in_slice_axes = 0;  // leading axis_order entries that become in-slice axes
  std::vector<std::uint64_t> axis_order;
  std::vector<PaddingInfo> padding_info_map;
  std::vector<AxisInfo> axis_info_map;
  std::uint64_t output_tail_shape_alignment = 0;  // 0: stage disabled
  ExecutionContext execution_context;

  // Bfloat16 (no quantization) under a conversion, else the input element type.
  npu_ir_common::ElementType output_element_type() const;
  // False when output_tail_shape_alignment is 0: the executor skips the stage.
  bool is_enabled() const { return output_tail_shape_alignment != 0; }

  // Input elements per fetch word (halved or quartered on first-generation kinds, doubled for a
  // dual-channel main context). npu::Error when the fetch width is no whole number of elements.
  std::uint64_t elements_per_fetch(const npu_config::Config& config) const;
  // Output elements per SRAM access word.
  std::uint64_t output_elements_per_word(const npu_config::Config& config) const;
  // Input bytes kept from every fetch word.
  std::uint64_t committed_bytes(const npu_config::Config& config) const;
  // The layout of the data after staging (invalid tails dropped).
  npu_ir_common::BufferShape staged_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape staged_shape() const;

  // Size of node i with its padding; npu::Error for an index beyond the maps.
  std::uint64_t padded_size(std::uint64_t node) const;
  // The output axis made from node i: the node's tag and its padded size.
  npu_ir_common::AxisTagSize output_axis(std::uint64_t node) const;

  // Input partitioning, the axis_order items split at num_in_slice_axes into in-slice and tail
  // axes, output_tail_shape_alignment. npu::Error: the shape's text before the
  // partitioning-volume error, or a num_in_slice_axes beyond axis_order.
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;

  // See ostrel::CommitUnit::assign_strides; a Leaf at i sets axis i of `s`.
  void assign_strides(std::uint64_t node, std::int64_t& stride, npu_ir_common::Projection& s) const;
  // Element offset inside one output slice of every element of one staged slice.
  npu_ir_common::Projection placement_shape(const npu_config::Config& config) const;
  npu_ir_common::Projection placement_shape() const;

  // Stages the input (tail drop, valid-count compaction or conversion), then places it into
  // `output`, which the caller sized; unaddressed output bytes keep their content.
  // The bytes a commit writes for the first `count` bytes of `data`: unchanged, or each 4-byte
  // Float32 turned into 2 bfloat16 bytes by the unit's conversion. npu::Panic when count exceeds
  // data; npu::Error for a converting form over a count that is no multiple of 4.
  std::vector<std::uint8_t> commit_data(std::span<const std::uint8_t> data, std::uint64_t count) const;
  void calculate(const npu_ir_common::Buffer& input, npu_ir_common::Buffer& output,
                 const npu_config::Config& config) const;
  void calculate(const npu_ir_common::Buffer& input, npu_ir_common::Buffer& output) const;

  // CommitUnit { input_shape, input_element_type, output_element_type (computed), conversion,
  // valid_count, num_in_slice_axes, axis_order, padding_info_map, axis_info_map,
  // output_tail_shape_alignment, execution_context }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the ten fields in order (conversion as a u32 index).
  NPU_FIELDS(CommitUnit, NPU_FIELD(input_shape), NPU_FIELD(input_element_type), NPU_FIELD(conversion),
             NPU_FIELD(valid_count), NPU_FIELD(num_in_slice_axes), NPU_FIELD(axis_order), NPU_FIELD(padding_info_map),
             NPU_FIELD(axis_info_map), NPU_FIELD(output_tail_shape_alignment), NPU_FIELD(execution_context))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_COMMIT_UNIT(X) \
  X(npu_ir::tu_ops::vantorin::commit_axis::Leaf) \
  X(npu_ir::tu_ops::vantorin::commit_axis::Merged) \
  X(npu_ir::tu_ops::vantorin::CommitUnit)
NPU_RECORDS_TU_OPS_VANTORIN_COMMIT_UNIT(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_COMMIT_UNIT(NPU_EXTERN_COMPACT)
