// The register-file load tensor of the second-generation tensor units: its buffer shape and buffer.
#pragma once

#include <cstdint>

#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_ir_common {

// Partitioning [volume of the output projection shape's partitioning part], no in-slice axes,
// tail [tail_size], alignment 1, all tags None; validated against num_slices (ShapeError
// "invalid partitioning shape volume" under the shape's display form).
BufferShape register_file_load_shape(const ProjectionShape& output_shape, uint64_t tail_size, uint64_t num_slices);
// The same against the process-wide hardware configuration.
BufferShape register_file_load_shape(const ProjectionShape& output_shape, uint64_t tail_size);

// Builds the load tensor: validates its shape before anything is allocated, allocates its
// zero-filled buffer of the shape's byte size, then hands the tensor, the output projection shape
// as one strided view (base 0) and that shape's slice volume to `fill`, the per-type routine that
// writes the loaded elements. Bool has no typed view here: Panic "not implemented".
template <class Fill>
Tensor register_file_load_tensor(const ProjectionShape& output_shape, const ElementType& element_type,
                                 uint64_t tail_size, Fill&& fill) {
  BufferShape shape = register_file_load_shape(output_shape, tail_size);
  if (element_type.kind() == ElementKind::Bool) throw npu::Panic("not implemented");
  Buffer buffer = Buffer::allocate(shape.byte_size(element_type));
  Tensor tensor = Tensor::create(TensorShape(shape), element_type, std::move(buffer));
  fill(tensor, output_shape.to_strided_shape(), output_shape.slice_volume());
  return tensor;
}

}  // namespace npu_ir_common
