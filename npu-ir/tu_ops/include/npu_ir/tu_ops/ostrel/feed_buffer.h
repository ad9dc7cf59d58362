// First-generation feed buffer: record, derived shapes, rules, debug text, compact form and
// evaluation.
//
// The debug texts of the operations and the sliding (`Name { field: value, .. }`) and the compact
// forms (fields in order, a u32 variant index before a variant's fields, u64 counts before lists)
// derive from the declared field lists.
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
#include "npu_utils/compact.h"
#include "npu_utils/compact_extern.h"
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

// Behaves like the second generation's feed buffer with one channel, no transpose and the default
// shift axis on a configuration without left margin, except that Int4 is not unpacked.
struct FeedBuffer {
  npu_ir_common::BufferShape input_shape;  // its innermost tail axis is the row
  npu_ir_common::ElementType element_type;  // of input and output
  std::vector<InitialOperation> operations;  // lane i uses operations[i % size]
  Sliding sliding;
  std::vector<std::uint64_t> tilings;  // each appends a broadcast (stride 0) in-slice axis

  // apply(first operation, T): min(T + amount, W_shift) or T - offset, T the aligned tail volume.
  // npu::Error for no operations, an empty input tail, an offset beyond T or an unsupported type.
  std::uint64_t fed_row_size(const npu_config::Config& config) const;
  std::uint64_t fed_row_size() const;
  // The windowed, tiled view of the padded row grid, aligned to mac_width_elements; npu::Error for
  // a record that breaks the rules the view needs.
  npu_ir_common::ProjectionShape output_projection(const npu_config::Config& config) const;
  npu_ir_common::ProjectionShape output_projection() const;
  // output_projection() without strides.
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;
  const npu_ir_common::ElementType& output_element_type() const { return element_type; }
  // Frame sizes plus tilings; npu::Error beyond 255.
  std::uint8_t num_frame_and_tiling_axes() const;
  // Every precondition of the evaluation (a lane's ZeroPadLeft must have amount 0: there is no
  // left margin); npu::Error naming the first broken one.
  void verify(const npu_config::Config& config) const;
  void verify() const;
  // The output stream for the input bytes; an Int4 record fails with the typed-view error.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;
  // FeedBuffer { input_shape, element_type, operations, sliding, tilings, output_shape (computed;
  // the error in its place) }.
  void fmt_debug(npu_utils::Formatter& f) const;

  NPU_FIELDS(FeedBuffer, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(operations),
             NPU_FIELD(sliding), NPU_FIELD(tilings))
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_FEED_BUFFER(X) \
  X(npu_ir::tu_ops::ostrel::ZeroPadLeft) \
  X(npu_ir::tu_ops::ostrel::Slice) \
  X(npu_ir::tu_ops::ostrel::Sliding) \
  X(npu_ir::tu_ops::ostrel::FeedBuffer)
NPU_RECORDS_TU_OPS_OSTREL_FEED_BUFFER(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_FEED_BUFFER(NPU_EXTERN_COMPACT)
