// Small steps the arms run while preparing their arguments: region slices, shape lists,
// permutations, and the error texts of their shape checks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_executor_common/kernels/layout.h"
#include "npu_ir_common/axis.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::kernels {

// LowLevelIntraPad: per padding entry (axis, before, after) the window (axis, (before, size -
// before - after)) of the input's lowered activation shape. npu::Error "attempt to subtract with
// overflow" when before + after exceeds the size, "{axis} does not exist in {sizes}." when the
// shape lacks the axis (a stored graph can name any axis).
std::vector<AxisWindow> intra_pad_slices(const npu_ir_common::LoweredActivationShape& shape,
                                         std::span<const std::pair<npu_ir_common::Axis, std::pair<uint64_t, uint64_t>>> pads);

// LowLevelPassOps: the buffer shape of every input, in input order; the map's missing-tensor error.
std::vector<npu_ir_common::BufferShape> pass_ops_input_buffer_shapes(const npu_ir_common::TensorMap& tensors,
                                                                     std::span<const npu_ir_common::TensorIndex> inputs);

// The aligned size of each axis, up to the first entry that carries none.
std::vector<uint64_t> lowered_axis_sizes(const npu_ir_common::LoweredActivationShape& shape,
                                         std::span<const std::optional<npu_ir_common::Axis>> axes);

// The size at each position; a position past the rank is a broken invariant.
std::vector<uint64_t> sizes_at_positions(std::span<const uint64_t> sizes, std::span<const uint64_t> positions);

// The sizes at the first list's positions, then at the second list's.
std::vector<uint64_t> gather_sizes(std::span<const uint64_t> sizes, std::span<const uint64_t> first,
                                   std::span<const uint64_t> second);

// The projection shape of a tensor; a failure is wrapped with `context` ("invalid input tensor
// shape for LowLevelMax", ...) over the shape's own "tensor shape(...) should be a projection.".
const npu_ir_common::ProjectionShape& projection_of(const npu_ir_common::Tensor& tensor, std::string_view context);

// PermuteChannel: the full shape [batch] + shape + [height, width] and the full permutation [0] +
// (p + 1 for p in permutation) + [n - 2, n - 1].
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> channel_permutation(std::span<const uint64_t> shape,
                                                                            std::span<const uint64_t> permutation,
                                                                            uint64_t batch, uint64_t height,
                                                                            uint64_t width);

// A tensor built from an array, verified; a failure carries the tensor's listing as context.
npu_ir_common::Tensor checked_construction(npu_ir_common::Tensor tensor);

}  // namespace npu_executor_common::kernels
