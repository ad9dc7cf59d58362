// First-generation transpose engine: when enabled, exchanges the innermost in-slice axis with the
// innermost tail axis of Int8 data and realigns the tail to the output's alignment.
#pragma once

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

struct TransposeEngine {
  bool enabled = false;  // false: the input passes through
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::BufferShape output_shape;
  npu_ir_common::ElementType element_type;  // Int8 is the only accepted type

  // "invalid element type {type}" for a type other than Int8, then the instruction set's
  // transpose-parameter rules on (aligned input tail, output tail volume, output rows).
  void verify() const;

  // The input laid out in input_shape, transposed when enabled (see the second generation's
  // SwapLastAxes). npu::Error as there.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // Debug text and compact form: the four fields in order.
  NPU_FIELDS(TransposeEngine, NPU_FIELD(enabled), NPU_FIELD(input_shape), NPU_FIELD(output_shape),
             NPU_FIELD(element_type))
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_TRANSPOSE_ENGINE(X) \
  X(npu_ir::tu_ops::ostrel::TransposeEngine)
NPU_RECORDS_TU_OPS_OSTREL_TRANSPOSE_ENGINE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_TRANSPOSE_ENGINE(NPU_EXTERN_COMPACT)
