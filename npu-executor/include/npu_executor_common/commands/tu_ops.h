// Tensor-unit operation lists on the host: a LowLevelTuOps operator's second-generation tensor
// units played in order over host buffers standing for the tensor and vector register files.
#pragma once

#include <optional>
#include <span>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir::tu_ops::vantorin {
struct TensorUnit;
struct LoadVectorRegisterFile;
struct VectorRegisterFileIndexer;
}  // namespace npu_ir::tu_ops::vantorin

namespace npu_executor_common::tu_ops {

// The output tensor's data (its byte size) after every unit of `units` ran: each unit takes its
// input, then its filter and bias operands when it loads them, from the next present entries of
// `inputs` (absent indices are passed over); the register file is shared by the units of one
// call. The map is only read. Errors: the map's error for `output`, "no input tensor",
// "no filter tensor", "no bias tensor", the window limits of load_vector_register_window, and the
// stages' own errors unchanged.
npu_ir_common::Buffer calculate_tu_ops(const npu_ir_common::TensorMap& tensor_map,
                                       std::span<const npu_ir_common::TensorIndex> inputs,
                                       npu_ir_common::TensorIndex output,
                                       std::span<const npu_ir::tu_ops::vantorin::TensorUnit> units);

// The operand that one read indexer (`indexer`, none for an empty entry) takes out of the data a
// vector-register-file load produced: per slice, the bytes from the indexer's byte offset (less the
// load's rf_offset) cut to the indexer's source size, zero beyond the loaded bytes, read through
// the indexer. npu::Error for an offset before the load's, a zero slice count, slices that do not
// divide the data or are empty, an offset beyond a slice, and the indexer's own errors.
std::optional<npu_ir_common::Buffer> load_vector_register_window(
    const npu_ir::tu_ops::vantorin::LoadVectorRegisterFile& load_vector_register_file,
    const npu_ir_common::Buffer& loaded_data, const npu_ir::tu_ops::vantorin::VectorRegisterFileIndexer* indexer);

}  // namespace npu_executor_common::tu_ops
