// Second-generation operation unit: the feed buffer, tensor-register-file sequencer and dot-product
// engine of one execute command.
#pragma once

#include "npu_ir/tu_ops/vantorin/dot_product_engine.h"
#include "npu_ir/tu_ops/vantorin/feed_buffer.h"
#include "npu_ir/tu_ops/vantorin/tensor_register_file_sequencer.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// The three stages in pipeline order; debug text and compact form follow the fields.
struct OperationUnit {
  NPU_OUT_OF_LINE_COPY_MOVE(OperationUnit)
  FeedBuffer feed_buffer;
  TensorRegisterFileSequencer tensor_register_file_sequencer;
  DotProductEngine dot_product_engine;
  NPU_FIELDS(OperationUnit, NPU_FIELD(feed_buffer), NPU_FIELD(tensor_register_file_sequencer),
             NPU_FIELD(dot_product_engine))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_OPERATION_UNIT(X) \
  X(npu_ir::tu_ops::vantorin::OperationUnit)
NPU_RECORDS_TU_OPS_VANTORIN_OPERATION_UNIT(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_OPERATION_UNIT(NPU_EXTERN_COMPACT)
