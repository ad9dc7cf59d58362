// What the host runs of tensor-unit commands in both generations and in tensor-unit lists: the
// first-present operand selection, the operation unit's three stages, and the register-file load
// that a commit into the tensor register file stands for.
#pragma once

#include <span>

#include "npu_ir/tu_units/vantorin.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::commands {

// The first index of `indices` that the map holds; indices it lacks are passed over without a
// report. Null when none is present (or the list is empty).
inline const npu_ir_common::Tensor* first_present(const npu_ir_common::TensorMap& tensors,
                                                  std::span<const npu_ir_common::TensorIndex> indices) {
  for (npu_ir_common::TensorIndex i : indices) {
    if (tensors.contains(i)) return &tensors.try_get(i);
  }
  return nullptr;
}

// The operation unit over the running value: the register-file stream first (so its failure is
// reported before the feed buffer's), then the feed buffer, then the dot-product engine over both.
// The stream is released when the engine has consumed it. Either generation's unit.
template <class OperationUnit>
npu_ir_common::Tensor run_operation_unit(const OperationUnit& unit, const npu_ir_common::Buffer& register_file,
                                         const npu_ir_common::Tensor& value) {
  const npu_ir_common::Tensor stream = unit.tensor_register_file_sequencer.calculate(register_file);
  const npu_ir_common::Tensor fed = unit.feed_buffer.calculate(value.buffer());
  return unit.dot_product_engine.calculate(fed.buffer(), stream.buffer());
}

// The tensor-register-file load that a write of fetched data into the tensor register file
// amounts to: the write and the fetch network it follows, the row split and write mode of
// `write`; every other field at its default (no carried data, the first execution context).
inline npu_ir::tu_ops::vantorin::LoadTensorRegisterFile register_file_load_of(
    const npu_ir::tu_ops::vantorin::WriteToTensorRegisterFile& write,
    const npu_ir::tu_ops::vantorin::FetchNetwork& fetch_network) {
  npu_ir::tu_ops::vantorin::LoadTensorRegisterFile load;
  load.load_register_file.write_to_rf = write.write_to_register_file;
  load.load_register_file.fetch_network = fetch_network;
  load.mac_rows = write.mac_rows;
  load.reg_write_mode = write.reg_write_mode;
  return load;
}

}  // namespace npu_executor_common::commands
