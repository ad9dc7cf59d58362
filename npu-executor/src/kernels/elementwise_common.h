// Private helpers of the element-wise family's units: the untyped broadcast walk, the shapes'
// broadcast with its error text, and typed views of the 16- and 8-bit float kinds.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <type_traits>

#include "npu_alu/bf16.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/strided_layout.h"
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

// A read-only view of a tensor of `kind` whose elements are stored as T (the float kinds that
// have no typed view of their own: bf16, f8_e4, f8_e5), through the shape's stride layout or,
// when aligned, densely over its sizes. The typed views' errors for another kind.
template <class T>
npu_utils::NdView<const T> kind_view(const npu_ir_common::Tensor& t, npu_ir_common::ElementKind kind,
                                     std::string_view name, bool aligned) {
  if (t.element_type().kind() != kind) throw npu::Error(npu_ir_common::invalid_type_reference(name, t.element_type()));
  if (!aligned) {
    auto [layout, offset] = t.shape().stride_shape();
    return t.buffer().view<T>(layout, offset);
  }
  if (t.shape().is_projection()) throw npu::Error("ProjectionShape does not support aligned array view.");
  if (t.shape().is_strided())
    throw npu::Error("StridedShape does not support alinged stride shape for now. Consider to support this.");
  return t.buffer().view<T>(npu_ir_common::StrideLayout::contiguous(t.shape().sizes()), 0);
}

// The aligned view of a float32 or bfloat16 tensor.
template <class T>
npu_utils::NdView<const T> aligned_typed_view(const npu_ir_common::Tensor& t) {
  if constexpr (std::is_same_v<T, npu_alu::bf16>)
    return kind_view<npu_alu::bf16>(t, npu_ir_common::ElementKind::Bfloat16, "bf16", true);
  else
    return t.aligned_view<T>();
}

// Quantized Mean through the 8-bit convolution kernels (Uint8 when is_u8, else Int8): the
// input's reduced Height and Width form the window, a listed Channel makes it a full convolution
// to one channel, otherwise a depthwise one. The convolution's and the constructors' errors.
npu_ir_common::Buffer mean_convolution_path(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output,
                                            std::span<const npu_ir_common::AxisIndex> axes, bool is_u8);

}  // namespace npu_executor_common::kernels
