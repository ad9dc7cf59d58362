// Small per-entry steps of further host kernels: the conversion of a pass program's results to
// bytes, the axis-tag search of the contraction's permutations, the operands and results of
// host sub-models, and the element addressing of a dense projection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "npu_ir/pass_ops/values.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::kernels {

// Each value as a signed byte (a Uint8 output receives the two's complement). npu::Error
// "cannot convert PoF32 to i32" for a float value, "out of range integral type conversion
// attempted" outside -128..127; the first failing value stops the step.
std::vector<std::int8_t> pass_values_to_i8(std::span<const npu_ir::pass_ops::PoValue> values);

// The position of the first tag equal to `tag` (same variant, text and stride); npu::Error
// "incompatible sequences" when none is.
std::size_t find_axis_tag_position(const npu_ir_common::AxisTag& tag, std::span<const npu_ir_common::AxisTag> tags);

// A sub-model's inputs in input order: the tensors and their buffers. The tensor map's lookup error
// ("no tensor exists for <index>") of the first missing index.
struct SubModelInputs {
  std::vector<const npu_ir_common::Tensor*> tensors;
  std::vector<const npu_ir_common::Buffer*> buffers;
};
SubModelInputs gather_sub_model_inputs(const npu_ir_common::TensorMap& map, std::span<const npu_ir_common::TensorIndex> inputs);

// One output of a sub-model: its index, its result and, for an output declared with a dynamic
// shape, the dynamic shape of the result's stored sizes.
struct SubModelOutput {
  npu_ir_common::TensorIndex index;
  npu_ir_common::Buffer buffer;
  std::optional<npu_ir_common::TensorShape> new_shape;
};
// Walks indices, buffers and shapes together (the shortest ends the walk); the lookup error of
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
