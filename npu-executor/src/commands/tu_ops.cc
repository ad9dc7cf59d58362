// Host play of a LowLevelTuOps operator's tensor units: each unit's stages in order over the
// operands it takes from the operator's inputs, the register file shared by the units.
#include "npu_executor_common/commands/tu_ops.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/tu_units/vantorin.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "stage_chain.h"

namespace npu_executor_common::tu_ops {

namespace {

namespace vantorin = npu_ir::tu_ops::vantorin;
using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
using checked = npu_utils::fail_checked;

// Walks the operator's inputs once for all units: each role takes the next present tensor.
class OperandCursor {
 public:
  OperandCursor(const TensorMap& tensors, std::span<const TensorIndex> inputs) : tensors_(tensors), inputs_(inputs) {}

  const Tensor& next(const char* missing) {
    while (cursor_ < inputs_.size()) {
      const TensorIndex t = inputs_[cursor_++];
      if (tensors_.contains(t)) return tensors_.try_get(t);
    }
    throw npu::Error(missing);
  }

 private:
  const TensorMap& tensors_;
  std::span<const TensorIndex> inputs_;
  size_t cursor_ = 0;
};

void play_unit(const vantorin::TensorUnit& unit, OperandCursor& operands, Buffer& trf, Buffer& output) {
  Tensor current = unit.fetch_sequencer.calculate(operands.next("no input tensor").buffer());
  if (unit.write_to_tensor_register_file) {
    commands::register_file_load_of(*unit.write_to_tensor_register_file, unit.fetch_network)
        .calculate(current.buffer(), trf);
    return;
  }
  current = unit.fetch_network.calculate(current.buffer());
  if (unit.load_tensor_register_file) {
    unit.load_tensor_register_file->calculate(operands.next("no filter tensor").buffer(), trf);
  }
  if (unit.operation_unit) current = commands::run_operation_unit(*unit.operation_unit, trf, current);
  if (!unit.gat_after_ve && unit.global_adder_tree) current = unit.global_adder_tree->calculate(current.buffer());
  // Absent without a register-file unit, which the vector engine tells apart from an empty list.
  std::optional<std::vector<Buffer>> vrf_operands;
  if (unit.vector_register_file_unit) {
    const vantorin::LoadVectorRegisterFile& load = unit.vector_register_file_unit->load_vector_register_file;
    const Tensor loaded = load.load_register_file.calculate(operands.next("no bias tensor").buffer());
    vrf_operands.emplace();
    for (const auto& entry : unit.vector_register_file_unit->vector_register_file_sequencer.read_indexer) {
      const auto* some = std::get_if<vantorin::option_vector_register_file_indexer::Some>(&entry);
      std::optional<Buffer> window =
          load_vector_register_window(load, loaded.buffer(), some != nullptr ? &some->indexer : nullptr);
      if (window) vrf_operands->push_back(std::move(*window));
    }
  }
  if (unit.vector_engine) current = unit.vector_engine->calculate(current.buffer(), std::move(vrf_operands));
  if (unit.local_vector_reduce_tree) current = unit.local_vector_reduce_tree->calculate(current.buffer());
  if (unit.gat_after_ve && unit.global_adder_tree) current = unit.global_adder_tree->calculate(current.buffer());
  if (unit.cast_compaction) current = unit.cast_compaction->calculate(current.buffer());
  if (unit.transpose_engine) current = unit.transpose_engine->calculate(current.buffer());
  // A commit unit without an output alignment commits nothing.
  if (unit.commit_unit.output_tail_shape_alignment != 0) unit.commit_unit.calculate(current.buffer(), output);
}

}  // namespace

Buffer calculate_tu_ops(const TensorMap& tensor_map, std::span<const TensorIndex> inputs, TensorIndex output,
                        std::span<const vantorin::TensorUnit> units) {
  Buffer out = Buffer::allocate(tensor_map.try_get(output).byte_size());
  const npu_config::Config& config = npu_config::global_config();
  Buffer trf = Buffer::allocate(checked::mul<uint64_t>(config.num_slices, config.register_file_size));
  OperandCursor operands(tensor_map, inputs);
  for (const vantorin::TensorUnit& unit : units) play_unit(unit, operands, trf, out);
  return out;
}

std::optional<Buffer> load_vector_register_window(const vantorin::LoadVectorRegisterFile& load_vector_register_file,
                                                  const Buffer& loaded_data,
                                                  const vantorin::VectorRegisterFileIndexer* indexer) {
  if (indexer == nullptr) return std::nullopt;
  const npu_ir::tu_ops::Sequencer& seq = indexer->sequencer;
  const uint64_t rf_offset = load_vector_register_file.load_register_file.write_to_rf.rf_offset;
  const uint64_t offset = checked::sub<uint64_t>(indexer->byte_offset(), rf_offset);
  const uint64_t size = seq.source_shape.byte_size(seq.element_type);
  Buffer window = Buffer::allocate(size);
  const uint64_t n_slices = npu_config::global_config().num_slices;
  if (n_slices == 0) throw npu::Error("attempt to divide by zero");
  const uint64_t loaded = loaded_data.len();
  if (loaded % n_slices != 0 || size % n_slices != 0 || loaded == 0 || size == 0) {
    throw npu::Error("vector register window of " + std::to_string(size) + " bytes from " + std::to_string(loaded) +
                     " loaded bytes does not cut into " + std::to_string(n_slices) + " slices");
  }
  const uint64_t in_chunk = loaded / n_slices, out_chunk = size / n_slices;
  if (offset > in_chunk) {
    throw npu::Error("vector register window offset " + std::to_string(offset) + " is beyond a slice of " +
                     std::to_string(in_chunk) + " loaded bytes");
  }
  const uint64_t n = std::min(out_chunk, in_chunk - offset);
  const std::span<const uint8_t> from = loaded_data.as_bytes();
  const std::span<uint8_t> to = window.as_bytes_mut();
  for (uint64_t i = 0; i < n_slices; ++i) {
    if (n != 0) std::memcpy(to.data() + i * out_chunk, from.data() + i * in_chunk + offset, n);
  }
  return indexer->calculate(window).buffer();
}

}  // namespace npu_executor_common::tu_ops
