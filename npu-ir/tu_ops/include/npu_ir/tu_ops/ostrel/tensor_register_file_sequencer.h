// First-generation tensor-register-file sequencer: streams the Int8 filter out of the register file
// in MAC-width vectors, once per MAC row; record, output shape, debug text, compact form, evaluation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/sequencer.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

struct TensorRegisterFileSequencer {
  Sequencer sequencer;  // projection over one register-file slice; source partitioning; source type
  std::uint64_t mac_rows = 0;  // each row is register_file_size / mac_rows bytes

  // Always Int8 with zero point 0 and scale 1.0.
  npu_ir_common::ElementType output_element_type() const;
  // Position of the first axis of the innermost projection run whose sizes multiply to mac_width;
  // npu::Error "invalid output tail shape" when there is none.
  std::size_t tail_start(const npu_config::Config& config) const;
  std::size_t tail_start() const;
  // Source partitioning, the axes before the tail start (plus "mac_rows" when mac_rows > 1)
  // in-slice, the rest tail, aligned to mac_width. Errors: "invalid output tail shape",
  // "invalid partitioning shape volume".
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;

  // The filter stream for the register-file contents of all slices, copied byte by byte. Errors
  // are npu::Error: the shape errors, a zero mac_rows, lengths that do not cut into num_slices
  // equal chunks, a negative or out-of-chunk offset.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& register_file, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& register_file) const;

  // TensorRegisterFileSequencer { sequencer, output_shape (computed; the error in its place), mac_rows }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: sequencer, then mac_rows.
  NPU_FIELDS(TensorRegisterFileSequencer, NPU_FIELD(sequencer), NPU_FIELD(mac_rows))
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_TENSOR_REGISTER_FILE_SEQUENCER(X) \
  X(npu_ir::tu_ops::ostrel::TensorRegisterFileSequencer)
NPU_RECORDS_TU_OPS_OSTREL_TENSOR_REGISTER_FILE_SEQUENCER(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_TENSOR_REGISTER_FILE_SEQUENCER(NPU_EXTERN_COMPACT)
