// Second-generation local vector reduce tree: reduces each slice of its input to one value (sum,
// saturating sum, maximum or minimum of the valid elements).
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

// The reduction; the index is the stored variant index.
enum class LocalVectorContractionMode : std::uint8_t { LvAdd = 0, LvAddSat = 1, LvMax = 2, LvMin = 3 };
NPU_ENUM_NAMES(LocalVectorContractionMode, "LvAdd", "LvAddSat", "LvMax", "LvMin")

struct LocalVectorReduceTree {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::TaggedShape original_shape;  // unpadded shape deciding element validity
  npu_ir_common::ElementType element_type;
  LocalVectorContractionMode contraction_mode = LocalVectorContractionMode::LvAdd;
  ExecutionContext context;
  ExecutionContextId context_id;

  // input_shape's partitioning, no in-slice axes, one untagged tail axis of size 1, same alignment.
  npu_ir_common::BufferShape output_shape() const;
  // The element type of the result: element_type.
  const npu_ir_common::ElementType& output_element_type() const { return element_type; }

  // One reduced value per slice followed by identity values up to the tail alignment. npu::Error
  // "unsupported contraction {mode} for element type {type}" for pairs other than Float32 with
  // LvAdd, LvMax, LvMin and Int32 with LvAddSat, LvMax, LvMin; the valid-count generator's errors;
  // errors of our own for inputs beyond the limits.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // Debug text "LocalVectorReduceTree { ... }" with the six fields in order; compact form likewise.
  NPU_FIELDS(LocalVectorReduceTree, NPU_FIELD(input_shape), NPU_FIELD(original_shape), NPU_FIELD(element_type),
             NPU_FIELD(contraction_mode), NPU_FIELD(context), NPU_FIELD(context_id))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_LOCAL_VECTOR_REDUCE_TREE(X) \
  X(npu_ir::tu_ops::vantorin::LocalVectorReduceTree)
NPU_RECORDS_TU_OPS_VANTORIN_LOCAL_VECTOR_REDUCE_TREE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_LOCAL_VECTOR_REDUCE_TREE(NPU_EXTERN_COMPACT)
