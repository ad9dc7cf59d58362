// Small per-entry steps of further host kernels: the operands and results of host sub-models and
// the element addressing of a dense projection. (A pass program's 8-bit results are converted by
// the pass-op evaluation, the contraction's axis positions by npu_utils::find_permutation.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::kernels {

// A sub-model's inputs in input order: the tensors and their buffers. The tensor map's lookup error
// ("no tensor exists for <index>") of the first missing index.
struct SubModelInputs {
  std::vector<const npu_ir_common::Tensor*> tensors;
  std::vector<npu_ir_common::Buffer> buffers;  // shared handles of the tensors' storage
};
SubModelInputs gather_sub_model_inputs(const npu_ir_common::TensorMap& map, std::span<const npu_ir_common::TensorIndex> inputs);

// The determined dynamic shape of a computed shape's stored sizes: what an output declared with a
// dynamic shape takes on.
npu_ir_common::TensorShape determined_shape_of(const npu_ir_common::TensorShape& computed);

// One output of a sub-model: its index, its result and, for an output declared with a dynamic
// shape, the dynamic shape of the result's stored sizes.
struct SubModelOutput {
  npu_ir_common::TensorIndex index;
  npu_ir_common::Buffer buffer;
  std::optional<npu_ir_common::TensorShape> new_shape;
};
// Refuses a result of a tensor declared with fixed dims whose bytes are not the declared shape's:
// ONNX Runtime may size a result otherwise than the model declares (1.13.1 gives a reduction over
// an empty axis no elements), and the readers would read past the values given.
void check_sub_model_output(const npu_ir_common::Tensor& declared, const npu_ir_common::Buffer& buffer,
                            const npu_ir_common::TensorShape& computed);
// Walks indices, buffers and shapes together, each checked by check_sub_model_output (the shortest ends the walk); the lookup error of
// the first index missing from the map.
std::vector<SubModelOutput> collect_sub_model_outputs(const npu_ir_common::TensorMap& map,
                                                      std::span<const npu_ir_common::TensorIndex> outputs,
                                                      std::vector<npu_ir_common::Buffer> buffers,
                                                      std::span<const npu_ir_common::TensorShape> shapes);

// One axis of a dense projection: (place value, stride) pairs, outermost first.
struct DenseAxisDescriptor {
  std::vector<std::uint64_t> place_values;
  std::vector<std::uint64_t> strides;
};
// Σ over axes of Σ over pairs of s · (d / b), d starting at the coordinate and replaced by d mod b
// after each pair; checked u64 ("attempt to multiply with overflow", "attempt to add with
// overflow"). npu::Error for a count of coordinates other than the axes', unequal pair lists
// and a place value of 0.
std::uint64_t dense_projection_offset(std::span<const DenseAxisDescriptor> descriptors,
                                      std::span<const std::uint64_t> position);

}  // namespace npu_executor_common::kernels
