// Second-generation vector-register-file sequencer: the indexers that read vector-engine operands
// out of the vector register file, their shapes, byte offset and reference evaluation.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/sequencer.h"
#include "npu_ir/tu_ops/vantorin/vector_engine.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// How an indexer reads: contiguously, or repeating every element across one access.
enum class IndexerReadMode : std::uint8_t { ContiguousRead = 0, BroadcastRead = 1 };
NPU_ENUM_NAMES(IndexerReadMode, "ContiguousRead", "BroadcastRead")

// Inserts an axis of `size` elements with stride 0 at projection position `index`.
struct TileAxisSize {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  NPU_FIELDS(TileAxisSize, NPU_FIELD(index), NPU_FIELD(size))
};

struct VectorRegisterFileIndexer {
  Sequencer sequencer;
  VantorinIndexerAlu indexer_module = VantorinIndexerAlu::Ostrel;
  IndexerReadMode read_mode = IndexerReadMode::ContiguousRead;
  std::vector<TileAxisSize> tile_axis_size;

  // The sequencer's element type.
  const npu_ir_common::ElementType& element_type() const { return sequencer.element_type; }
  // The sequencer's source shape.
  const npu_ir_common::BufferShape& input_shape() const { return sequencer.source_shape; }
  // Byte address of the indexer's data in the register file: base offset × element size.
  // npu::Error when the base offset, the element size or their product does not fit 16 bits.
  std::uint16_t byte_offset() const;
  // The projection widened by the tile and broadcast axes, split at the innermost run whose size
  // product divides by ve_max_access_width (alignment that width), with the source partitioning.
  // npu::Error "invalid output tail shape", "invalid partitioning shape volume", or ours for a
  // tile position beyond the axes.
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;

  // Gathers the source data (starting at byte_offset of the register file) through the widened
  // projection into the output layout, slice by slice; the stride-0 axes repeat elements.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // VectorRegisterFileIndexer { sequencer, indexer_module, read_mode, tile_axis_size }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the fields in declaration order.
  NPU_FIELDS(VectorRegisterFileIndexer, NPU_FIELD(sequencer), NPU_FIELD(indexer_module), NPU_FIELD(read_mode),
             NPU_FIELD(tile_axis_size))
};

namespace option_vector_register_file_indexer {
struct None {
  NPU_FIELDS(None)
};
struct Some {
  VectorRegisterFileIndexer indexer;
  NPU_FIELDS(Some, NPU_FIELD(indexer))
};
}  // namespace option_vector_register_file_indexer
using OptionVectorRegisterFileIndexer =
    std::variant<option_vector_register_file_indexer::None, option_vector_register_file_indexer::Some>;

struct VectorRegisterFileSequencer {
  // One entry per register operand, in operand order; an empty entry reads nothing.
  std::vector<OptionVectorRegisterFileIndexer> read_indexer;
  OptionVectorRegisterFileIndexer write_indexer;  // carried, not evaluated

  // The filled read indexers in order.
  std::vector<VectorRegisterFileIndexer> read_indexers() const;
  // The common input shape, output shape and element type of the read indexers. npu::Error with
  // the assertion text ("assertion failed: !input_shapes.is_empty()", ...) when there is no read
  // indexer or they disagree; output_shape passes an indexer's own error on.
  npu_ir_common::BufferShape input_shape() const;
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;
  npu_ir_common::ElementType element_type() const;

  // Debug text "VectorRegisterFileSequencer { read_indexer: [..], write_indexer: .. }".
  NPU_FIELDS(VectorRegisterFileSequencer, NPU_FIELD(read_indexer), NPU_FIELD(write_indexer))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_REGISTER_FILE(X) \
  X(npu_ir::tu_ops::vantorin::TileAxisSize) \
  X(npu_ir::tu_ops::vantorin::VectorRegisterFileIndexer) \
  X(npu_ir::tu_ops::vantorin::option_vector_register_file_indexer::None) \
  X(npu_ir::tu_ops::vantorin::option_vector_register_file_indexer::Some) \
  X(npu_ir::tu_ops::vantorin::VectorRegisterFileSequencer)
NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_REGISTER_FILE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_REGISTER_FILE(NPU_EXTERN_COMPACT)
