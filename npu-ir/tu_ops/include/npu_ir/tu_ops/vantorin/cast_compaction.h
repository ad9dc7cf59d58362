// Second-generation cast compaction: narrows the 32-bit stream to the command's output element
// type and packs several input tail blocks into one output tail block.
#pragma once

#include <cstdint>

#include "npu_ir/tu_ops/vantorin/execution_context.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// The cast-compaction stage record (the command's `cast_compaction` field).
struct CommitSlicer {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType output_element_type;
  std::uint64_t compaction_count = 0;  // input tail blocks per output tail block; at least 1
  ExecutionContext context;
  ExecutionContextId context_id;

  // Int32 (scale 1, zero point 0) for Int8, Int16 and Int4 outputs; Float32 for Bfloat16,
  // Float16, Float8e4m3 and Float8e5m2. npu::Error "unsupported output element type {debug}"
  // for any other output type.
  npu_ir_common::ElementType input_element_type() const;
  // Input bit width over output bit width (2, 4 or 8); Panic for an unsupported output type.
  std::uint64_t compaction_ratio() const;
  // input_shape with the tail alignment scaled by the ratio, a leading "cast_compaction" tail
  // axis of compaction_count entries (when above 1), and the last in-slice axis divided by
  // compaction_count, rounding up. npu::Error for an unsupported output type, a zero
  // compaction_count over a non-empty in-slice shape, or an overflow.
  npu_ir_common::BufferShape output_shape() const;
  // The narrowed, packed tensor of `input` (32-bit words in storage order), laid out by
  // output_shape(). npu::Error for an unsupported output type, an input length that is no
  // whole number of words, an empty slice, or shapes whose runs do not fit the output tail.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // CommitSlicer { input_shape, input_element_type (computed), output_shape (computed),
  // output_element_type, compaction_count, context, context_id }; a failing derived value
  // prints its error in its place.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form and equality: the stored fields in order.
  NPU_FIELDS(CommitSlicer, NPU_FIELD(input_shape), NPU_FIELD(output_element_type), NPU_FIELD(compaction_count),
             NPU_FIELD(context), NPU_FIELD(context_id))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_CAST_COMPACTION(X) \
  X(npu_ir::tu_ops::vantorin::CommitSlicer)
NPU_RECORDS_TU_OPS_VANTORIN_CAST_COMPACTION(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_CAST_COMPACTION(NPU_EXTERN_COMPACT)
