// Small routines between the executor's kernels and the tensor model: the f64 arrays of tensor
// lists.
#pragma once

#include <span>
#include <vector>

#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::array {

// Tensor::to_f64_array of each tensor, in order; the first failure is thrown (the arrays made
// before it are dropped, later tensors are not looked at).
std::vector<npu_utils::NdArray<double>> collect_f64_arrays(std::span<const npu_ir_common::Tensor> tensors);

}  // namespace npu_executor_common::array
