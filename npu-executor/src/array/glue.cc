// The executor's list routines over tensors.
#include "npu_executor_common/array/glue.h"

namespace npu_executor_common::array {

std::vector<npu_utils::NdArray<double>> collect_f64_arrays(std::span<const npu_ir_common::Tensor> tensors) {
  std::vector<npu_utils::NdArray<double>> out;
  out.reserve(tensors.size());
  for (const npu_ir_common::Tensor& t : tensors) out.push_back(t.to_f64_array());
  return out;
}

}  // namespace npu_executor_common::array
