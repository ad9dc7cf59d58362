// Second-generation transpose engine: exchanges the innermost in-slice axis with the innermost
// tail axis and realigns the tail to the output's alignment.
#pragma once

#include <cstdint>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/vantorin/execution_context.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// What the stage does; the index is the compact value.
enum class TransposeOption : std::uint8_t { TransposeNone = 0, SwapLastAxes = 1, SwapFragmentedLastAxes = 2 };
NPU_ENUM_NAMES(TransposeOption, "TransposeNone", "SwapLastAxes", "SwapFragmentedLastAxes")

struct TransposeEngine {
  TransposeOption option = TransposeOption::TransposeNone;
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::BufferShape output_shape;
  npu_ir_common::ElementType element_type;
  ExecutionContext context;
  ExecutionContextId context_id;

  // The input laid out in input_shape, transposed by `option` (4-bit data unpacked for the work
  // and packed again). npu::Error: the tensor constructors' texts, "sliced size must be smaller or
  // equal to original size", "not implemented" for Bool, and shapes without the axes to swap.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // Debug text and compact form: the six fields in order.
  NPU_FIELDS(TransposeEngine, NPU_FIELD(option), NPU_FIELD(input_shape), NPU_FIELD(output_shape),
             NPU_FIELD(element_type), NPU_FIELD(context), NPU_FIELD(context_id))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_TRANSPOSE_ENGINE(X) \
  X(npu_ir::tu_ops::vantorin::TransposeEngine)
NPU_RECORDS_TU_OPS_VANTORIN_TRANSPOSE_ENGINE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_TRANSPOSE_ENGINE(NPU_EXTERN_COMPACT)
