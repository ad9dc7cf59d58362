// Private helpers of the element-wise family's units: the shapes'
// broadcast with its error text, and Mean's convolution path.
#pragma once

#include <cstdint>
#include <span>

#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/broadcast_walk.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

// The broadcast walk is npu_utils' (broadcast_walk.h), shared with the NPU's vector operations.
using npu_utils::BroadcastRun;
using npu_utils::for_each_broadcast_run;

// The broadcast of two shapes; npu::Error "incompatible shapes: [..], [..]" on a conflict.
npu_utils::NdShape broadcast_or_error(const npu_utils::NdShape& lhs, const npu_utils::NdShape& rhs);

// Quantized Mean through the 8-bit convolution kernels (Uint8 when is_u8, else Int8): the
// input's reduced Height and Width form the window, a listed Channel makes it a full convolution
// to one channel, otherwise a depthwise one. The convolution's and the constructors' errors.
npu_ir_common::Buffer mean_convolution_path(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output,
                                            std::span<const npu_ir_common::AxisIndex> axes, bool is_u8);

}  // namespace npu_executor_common::kernels
