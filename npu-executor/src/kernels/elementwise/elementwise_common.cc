// The element-wise family's shape broadcast.
#include "elementwise_common.h"

#include <vector>

#include "npu_alu/shape.h"

namespace npu_executor_common::kernels {

using npu_utils::NdShape;
using npu_utils::NdStrides;

NdShape broadcast_or_error(const NdShape& lhs, const NdShape& rhs) {
  const std::vector<std::vector<uint64_t>> shapes{lhs, rhs};
  auto common = npu_alu::broadcast_shapes(shapes);
  // An empty result from broadcast_shapes marks a conflict, such as [2, 3] against [2, 4], and
  // becomes the error here. Past this line both operands are known to share a common shape.
  if (!common)
    throw npu::Error("incompatible shapes: " + npu_utils::nd_list_text(lhs) + ", " + npu_utils::nd_list_text(rhs));
  return NdShape(common->begin(), common->end());
}

}  // namespace npu_executor_common::kernels
