// Second-generation tensor-register-file sequencer: streams the filter out of the register file in
// MAC-width vectors, once per MAC row; record, output shape and type, debug text, compact form and
// evaluation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/sequencer.h"
#include "npu_ir/tu_ops/vantorin/execution_context.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// Caching of register reads; carried with the record, not read by the evaluation. The index is
// the compact and mirror value; a record made from nothing holds index 2.
enum class RegReadCacheMode : std::uint8_t { Read = 0, Write = 1, Bypass = 2 };
NPU_ENUM_NAMES(RegReadCacheMode, "Read", "Write", "Bypass")

struct TensorRegisterFileSequencer {
  Sequencer sequencer;  // projection over one register-file slice; source partitioning; source type
  std::uint64_t mac_rows = 0;  // the register file of a slice holds mac_rows equal rows
  RegAccessMode reg_read_mode = RegAccessMode::Full;  // SecondHalf starts half a register file on
  RegReadCacheMode reg_read_cache_mode = RegReadCacheMode::Bypass;
  bool int4_to_int8 = false;  // 4-bit filter data leaves widened to Int8

  // The filter stream's type: Int8, Int4 or DoubleInt4 with zero point 0 and scale 1.0 (Int8 for
  // the 4-bit kinds when int4_to_int8 is set), or the floating-point source type itself.
  // npu::Error for a source type outside Int8, Int4, DoubleInt4, Bfloat16, Float8e4m3, Float8e5m2.
  npu_ir_common::ElementType output_element_type() const;
  // The projection, re-expressed in nibbles (strides and base doubled, a "type" axis of 2 appended)
  // when int4_to_int8 widens DoubleInt4.
  npu_ir_common::Projection source_view() const;
  // Position in source_view() of the first axis of the innermost run whose sizes multiply to the
  // MAC width in output elements; npu::Error "invalid output tail shape" when there is none.
  std::size_t tail_start(const npu_config::Config& config) const;
  std::size_t tail_start() const;
  // The filter stream's layout: source partitioning, the axes before the tail start (plus a
  // "mac_rows" axis when mac_rows > 1) in-slice, the rest tail, aligned to the MAC width.
  // Errors: "invalid output tail shape", "invalid partitioning shape volume".
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;

  // The filter stream for the register-file contents of all slices, slice after slice. Errors are
  // npu::Error: the shape errors above, a zero mac_rows, lengths that do not cut into num_slices
  // equal chunks, a negative or out-of-chunk offset, unsupported types.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& register_file, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& register_file) const;

  // TensorRegisterFileSequencer { sequencer, output_shape (computed; the error in its place), mac_rows }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the fields in order (the modes as u32 indexes, the flag one byte).
  NPU_FIELDS(TensorRegisterFileSequencer, NPU_FIELD(sequencer), NPU_FIELD(mac_rows), NPU_FIELD(reg_read_mode),
             NPU_FIELD(reg_read_cache_mode), NPU_FIELD(int4_to_int8))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_TENSOR_REGISTER_FILE_SEQUENCER(X) \
  X(npu_ir::tu_ops::vantorin::TensorRegisterFileSequencer)
NPU_RECORDS_TU_OPS_VANTORIN_TENSOR_REGISTER_FILE_SEQUENCER(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_TENSOR_REGISTER_FILE_SEQUENCER(NPU_EXTERN_COMPACT)
