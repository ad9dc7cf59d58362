// Element-kind checked views of a tensor's data by storage width, for the normalize family's
// kernels that move values bit for bit (the value types' own views serve the rest).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/element_values.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"
#include "../layout/layout_members.h"

namespace npu_executor_common::kernels {

// The tensor's elements as S (a storage type of the requested kind's width), through the shape's
// stride layout (plain) or densely over its sizes (aligned; projection and strided shapes are
// refused as the typed aligned views refuse them).
template <class S>
npu_utils::NdView<const S> storage_view(const npu_ir_common::Tensor& t, npu_ir_common::ElementKind requested,
                                        bool aligned) {
  npu_ir_common::check_value_type(requested, t.element_type());
  if (aligned) return detail::aligned<S>(t);
  auto [layout, offset] = t.shape().stride_shape();
  return t.buffer().view<S>(layout, offset);
}

}  // namespace npu_executor_common::kernels
