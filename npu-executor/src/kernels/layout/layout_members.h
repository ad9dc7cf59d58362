// What the layout family's members share: the aligned (dense, stored-form) views of a tensor's
// data by storage width (the storage type by width is npu_ir_common::visit_storage_width).
#pragma once

#include <cstdint>
#include <vector>

#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/element_values.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels::detail {

// A dense row-major layout over the given extents.
struct DenseLayout {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> strides;
};

// The stored form of the data, dense over the shape's sizes (aligned sizes for lowered shapes).
template <class W>
npu_utils::NdView<const W> aligned(const npu_ir_common::Tensor& t) {
  if (t.shape().is_projection()) throw npu::Error("ProjectionShape does not support aligned array view.");
  if (t.shape().is_strided())
    throw npu::Error("StridedShape does not support alinged stride shape for now. Consider to support this.");
  return t.buffer().view<W>(DenseLayout{t.shape().sizes(), {}}, 0);
}

template <class W>
npu_utils::NdView<W> aligned_mut(npu_ir_common::Tensor& t) {
  return t.buffer_mut().view_mut<W>(DenseLayout{t.shape().sizes(), {}}, 0);
}

}  // namespace npu_executor_common::kernels::detail
