// What the layout family's members share: the one choice of a storage type by element width, and
// the aligned (dense, stored-form) views of a tensor's data.
#pragma once

#include <cstdint>
#include <vector>

#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels::detail {

// Calls f with a value of the unsigned type of the width (1, 2, 4 or 8 bytes).
template <class F>
decltype(auto) with_width(uint64_t width, F&& f) {
  switch (width) {
    case 1:
      return f(uint8_t{});
    case 2:
      return f(uint16_t{});
    case 4:
      return f(uint32_t{});
    default:
      return f(uint64_t{});
  }
}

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
