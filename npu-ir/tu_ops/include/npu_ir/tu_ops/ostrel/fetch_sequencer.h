// First-generation fetch sequencer: reads a tensor out of the sliced SRAM through its sequencer's
// projection and zeroes the padded ends of one axis.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/sequencer.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

// Zeroing of the ends of the projection axis tagged `last_axis`.
struct LastAxisPad {
  npu_ir_common::AxisTag last_axis;
  std::optional<std::uint64_t> left_padding;   // bytes zeroed at the start of the axis
  std::optional<std::uint64_t> right_padding;  // bytes left valid at the end of the axis
  NPU_FIELDS(LastAxisPad, NPU_FIELD(last_axis), NPU_FIELD(left_padding), NPU_FIELD(right_padding))
};

// The padding variants of the first generation (only LastAxisPad).
using FetchPadding = std::variant<LastAxisPad>;

struct FetchSequencer {
  Sequencer sequencer;
  std::optional<npu_ir_common::Buffer> buffer;  // carried with the stage; not read here
  std::optional<FetchPadding> padding;          // absent: nothing is zeroed

  // The sequencer's target layout (ShapeError when its partitioning does not cover num_slices).
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;
  const npu_ir_common::ElementType& output_element_type() const { return sequencer.element_type; }

  // The stage's output for the input bytes: the bytes the projection selects, copied slice by
  // slice into the dense target layout (unreached bytes are zero), then the padding applied.
  // Errors (npu::Error): "invalid last axis {tag}", "out of range integral type conversion
  // attempted" for a negative offset, and the refusals of a malformed command (buffer lengths that
  // do not match the shapes, offsets outside their slice, zero axis sizes or alignment). Nothing
  // outside the buffers is ever touched.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // FetchSequencer { output_shape, output_element_type, sequencer }; buffer and padding are not
  // printed; a failing output shape prints its error in its place.
  void fmt_debug(npu_utils::Formatter& f) const;

  friend bool operator==(const FetchSequencer&, const FetchSequencer&) = default;
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_FETCH_SEQUENCER(X) \
  X(npu_ir::tu_ops::ostrel::LastAxisPad)
NPU_RECORDS_TU_OPS_OSTREL_FETCH_SEQUENCER(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_FETCH_SEQUENCER(NPU_EXTERN_COMPACT)
