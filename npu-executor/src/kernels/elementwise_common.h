// Private helpers of the element-wise family's units: the untyped broadcast walk, the shapes'
// broadcast with its error text, and Mean's convolution path.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

// One innermost run of a walk over a broadcast shape: n results written from element `out` on,
// read from operand offsets a and b stepping by sa and sb.
struct BroadcastRun {
  std::uint64_t out = 0;
  std::int64_t a = 0, b = 0;
  std::uint64_t n = 0;
  std::int64_t sa = 0, sb = 0;
};

// Calls f once per innermost run of the row-major walk over shape, the operands laid over it with
// strides sa and sb (broadcast axes stride 0). Operands that are both row-major over the whole
// shape make one run. Nothing for an empty shape.
void walk_broadcast(const npu_utils::NdShape& shape, const npu_utils::NdStrides& sa, const npu_utils::NdStrides& sb,
                    const std::function<void(const BroadcastRun&)>& f);

// The broadcast of two shapes; npu::Error "incompatible shapes: [..], [..]" on a conflict.
npu_utils::NdShape broadcast_or_error(const npu_utils::NdShape& lhs, const npu_utils::NdShape& rhs);

// Quantized Mean through the 8-bit convolution kernels (Uint8 when is_u8, else Int8): the
// input's reduced Height and Width form the window, a listed Channel makes it a full convolution
// to one channel, otherwise a depthwise one. The convolution's and the constructors' errors.
npu_ir_common::Buffer mean_convolution_path(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output,
                                            std::span<const npu_ir_common::AxisIndex> axes, bool is_u8);

}  // namespace npu_executor_common::kernels
