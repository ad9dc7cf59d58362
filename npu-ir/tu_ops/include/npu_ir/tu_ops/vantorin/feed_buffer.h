// Second-generation feed buffer: cuts fetched rows into shifted, windowed and tiled streams for the
// dot-product engine; record, derived shapes, rules, debug text, compact form and evaluation.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

namespace initial_operation {
// The row moves `amount` elements towards its end; the first `amount` positions read the zero point.
struct ZeroPadLeft {
  std::uint64_t amount = 0;
  NPU_FIELDS(ZeroPadLeft, NPU_FIELD(amount))
};
// The row starts `offset` elements later; its first `offset` elements are not fed.
struct Slice {
  std::uint64_t offset = 0;
  NPU_FIELDS(Slice, NPU_FIELD(offset))
};
}  // namespace initial_operation

// The operation of one lane along the shift axis; variant index 0 ZeroPadLeft, 1 Slice.
using InitialOperation = std::variant<initial_operation::ZeroPadLeft, initial_operation::Slice>;

// The window description: `window_size` elements per window, `frame_sizes` window counts per output
// frame axis (outermost first), `step` elements between consecutive window starts.
struct Sliding {
  std::uint64_t window_size = 0;
  std::vector<std::uint64_t> frame_sizes;
  std::uint64_t step = 0;
  NPU_FIELDS(Sliding, NPU_FIELD(window_size), NPU_FIELD(frame_sizes), NPU_FIELD(step))
};

namespace shift_dim {
// The default shift axis.
struct None {
  NPU_FIELDS(None)
};
// The shift axis counted from the first in-slice axis of the output.
struct Some {
  std::uint64_t initial_shift_dim = 0;
  NPU_FIELDS(Some, NPU_FIELD(initial_shift_dim))
};
}  // namespace shift_dim

// Variant index 0 None, 1 Some.
using OptionInitialShiftDim = std::variant<shift_dim::None, shift_dim::Some>;

struct FeedBuffer {
  NPU_OUT_OF_LINE_COPY_MOVE(FeedBuffer)
  npu_ir_common::BufferShape input_shape;  // its innermost tail axis is the row
  npu_ir_common::ElementType element_type;  // of input and output
  std::vector<InitialOperation> operations;  // lane i uses operations[i % size]
  Sliding sliding;
  std::vector<std::uint64_t> tilings;  // each appends a broadcast (stride 0) in-slice axis
  std::uint64_t num_channels = 0;      // channels fed in parallel per fetch-network word
  bool input_transpose = false;        // block-transpose each row before it is fed
  OptionInitialShiftDim initial_shift_dim;

  // The row length the initial operations need: the largest of min(T + amount, W_shift) and
  // T - offset over the operations (only the first on a first-generation configuration), T being
  // the aligned tail volume. npu::Error for no operations, an empty input tail, a Slice offset
  // beyond T or an unsupported element type.
  std::uint64_t fed_row_size(const npu_config::Config& config) const;
  std::uint64_t fed_row_size() const;

  // The windowed, tiled view of the padded row grid with tail alignment mac_width_elements.
  // npu::Error for a record that breaks the rules the view needs (see verify()).
  npu_ir_common::ProjectionShape output_projection(const npu_config::Config& config) const;
  npu_ir_common::ProjectionShape output_projection() const;
  // output_projection() without strides.
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;
  // The same as output_shape(), named as FetchNetwork names its unstrided output.
  npu_ir_common::BufferShape output_buffer_shape() const { return output_shape(); }
  // The output keeps the input element type.
  const npu_ir_common::ElementType& output_element_type() const { return element_type; }

  // Flits of the fetch network one row takes (the tail fetch count); npu::Error when the row is
  // no whole number of SRAM words, a flit holds no word, or the count is 256 or more.
  std::uint8_t flits_per_row(const npu_config::Config& config) const;
  std::uint8_t flits_per_row() const;

  // Frame sizes plus tilings; npu::Error when a count or the sum does not fit 8 bits.
  std::uint8_t num_frame_and_tiling_axes() const;

  // Every precondition of the evaluation (element type, operations, offsets and amounts against
  // the row and the left margin, alignment, frame sizes and step, the shift axis); npu::Error
  // naming the first broken one.
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // The output stream for the input bytes (laid out by input_shape and element_type): rows padded,
  // optionally block-transposed, shifted per lane and cut into windows; Int4 is unpacked for the
  // work and packed again. Errors are npu::Error (preconditions, the input's buffer length).
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // FeedBuffer { input_shape, element_type, operations, sliding, tilings, num_channels,
  // input_transpose, output_shape (computed; the error in its place), initial_shift_dim }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the fields in order.
  NPU_FIELDS(FeedBuffer, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(operations),
             NPU_FIELD(sliding), NPU_FIELD(tilings), NPU_FIELD(num_channels), NPU_FIELD(input_transpose),
             NPU_FIELD(initial_shift_dim))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_FEED_BUFFER(X) \
  X(npu_ir::tu_ops::vantorin::initial_operation::ZeroPadLeft) \
  X(npu_ir::tu_ops::vantorin::initial_operation::Slice) \
  X(npu_ir::tu_ops::vantorin::Sliding) \
  X(npu_ir::tu_ops::vantorin::shift_dim::None) \
  X(npu_ir::tu_ops::vantorin::shift_dim::Some) \
  X(npu_ir::tu_ops::vantorin::FeedBuffer)
NPU_RECORDS_TU_OPS_VANTORIN_FEED_BUFFER(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_FEED_BUFFER(NPU_EXTERN_COMPACT)
