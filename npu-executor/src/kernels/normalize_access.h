// Element-kind checked views of a tensor's data by storage width, for the normalize family's
// kernels that move values bit for bit or read the 16-bit and 8-bit float kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"
#include "layout_members.h"

namespace npu_executor_common::kernels {

// The view a typed access of the requested kind makes: its name in the type error, whether it
// accepts the tensor's kind, and the bytes of one stored element.
struct ViewKind {
  std::string_view name;
  uint32_t width = 1;
  bool accepts(npu_ir_common::ElementKind requested, npu_ir_common::ElementKind actual) const;
};
// The view of a requested element kind (Int4 and Int4Decoded share the 4-bit view).
ViewKind view_kind_of(npu_ir_common::ElementKind requested);

// Throws the typed-view error "Invalid type reference of `{name}` to tensor of type `{type}`"
// unless the tensor's kind is one the requested kind's view accepts.
void check_view_kind(const npu_ir_common::Tensor& t, npu_ir_common::ElementKind requested);

// The tensor's elements as S (a storage type of the requested kind's width), through the shape's
// stride layout (plain) or densely over its sizes (aligned; projection and strided shapes are
// refused as the typed aligned views refuse them).
template <class S>
npu_utils::NdView<const S> storage_view(const npu_ir_common::Tensor& t, npu_ir_common::ElementKind requested,
                                        bool aligned) {
  check_view_kind(t, requested);
  if (aligned) return detail::aligned<S>(t);
  auto [layout, offset] = t.shape().stride_shape();
  return t.buffer().view<S>(layout, offset);
}

// Calls f(S{}) with the unsigned storage type of the width (1, 2, 4 or 8 bytes).
template <class F>
decltype(auto) with_storage_width(uint32_t width, F&& f) {
  return detail::with_width(width, std::forward<F>(f));
}

}  // namespace npu_executor_common::kernels
