// Typed access to a tensor's data, written once and instantiated for the thirteen value types.
#include "npu_ir_common/element_values.h"
#include "npu_ir_common/tensor.h"
#include "tensor_storage.h"

namespace npu_ir_common {

template <class T>
npu_utils::NdView<const T> Tensor::view() const {
  check_element_type<T>();
  return raw_view<T>();
}

template <class T>
npu_utils::NdView<T> Tensor::view_mut() {
  check_element_type<T>();
  return raw_view_mut<T>();
}

template <class T>
npu_utils::NdArray<T> Tensor::to_array() const {
  if (element_type_.kind() == ElementKind::Int4) {
    // No type check on this path: the unpacked bytes are read as T through the same layout.
    const Buffer unpacked = tensor_detail::unpack_bytes(buffer_, std::nullopt);
    auto [layout, offset] = shape_.stride_shape();
    return unpacked.view<T>(layout, offset).to_owned();
  }
  return view<T>().to_owned();
}

template <class T>
void Tensor::from_array(const npu_utils::NdView<const T>& a) {
  TensorShape new_shape = shape_;
  new_shape.set_sizes(a.shape());
  const bool packed = element_type_.kind() == ElementKind::Int4;
  if (packed && !std::is_same_v<T, npu_alu::i4>)
    throw npu::Error("Invalid array element kind `" + std::string(ElementTraits<T>::name) +
                     "` for an Int4 tensor: expected `npu_alu::types::i4`");
  if (!packed) check_element_type<T>();
  // Built into a copy and committed only when everything, the final check included, succeeded:
  // callers drop a tensor whose filling failed, so nothing is lost by keeping it whole.
  Tensor next = *this;
  next.shape_ = std::move(new_shape);
  next.buffer_ = Buffer();
  if (packed) {
    next.element_type_ = element_type_.to_decoded();
    next.store_array_unchecked<T>(a);
    next.buffer_ = tensor_detail::pack_decoded_bytes(next.buffer_.as_bytes());
    next.element_type_ = element_type_;
  } else {
    next.store_array_unchecked<T>(a);
  }
  next.verify();
  *this = std::move(next);
}

namespace {
// The extents of an aligned view: the shape's sizes, row-major from offset 0.
npu_utils::NdShape aligned_dims(const TensorShape& shape) {
  if (shape.is_projection()) throw npu::Error("ProjectionShape does not support aligned array view.");
  if (shape.is_strided())
    throw npu::Error("StridedShape does not support alinged stride shape for now. Consider to support this.");
  return shape.sizes();
}
}  // namespace

template <class T>
npu_utils::NdView<const T> Tensor::aligned_view() const {
  check_element_type<T>();
  return buffer_.dense_view<T>(aligned_dims(shape_));
}

template <class T>
npu_utils::NdView<T> Tensor::aligned_view_mut() {
  check_element_type<T>();
  return buffer_.dense_view_mut<T>(aligned_dims(shape_));
}

template <class T>
npu_utils::NdArray<T> Tensor::to_aligned_array() const {
  return aligned_view<T>().to_owned();
}

#define NPU_TENSOR_TYPED_ACCESS(T)                                                        \
  template npu_utils::NdView<const T> Tensor::view<T>() const;                            \
  template npu_utils::NdView<T> Tensor::view_mut<T>();                                    \
  template void Tensor::from_array<T>(const npu_utils::NdView<const T>&);                 \
  template npu_utils::NdView<const T> Tensor::aligned_view<T>() const;                    \
  template npu_utils::NdView<T> Tensor::aligned_view_mut<T>();
NPU_ELEMENT_VALUE_TYPES(NPU_TENSOR_TYPED_ACCESS)
#undef NPU_TENSOR_TYPED_ACCESS

// No owned bool arrays: std::vector<bool> has no element storage to view.
#define NPU_TENSOR_OWNED_ARRAYS(T)                                                        \
  template npu_utils::NdArray<T> Tensor::to_array<T>() const;                             \
  template npu_utils::NdArray<T> Tensor::to_aligned_array<T>() const;
NPU_TENSOR_OWNED_ARRAYS(float)
NPU_TENSOR_OWNED_ARRAYS(uint8_t)
NPU_TENSOR_OWNED_ARRAYS(int8_t)
NPU_TENSOR_OWNED_ARRAYS(int32_t)
NPU_TENSOR_OWNED_ARRAYS(int64_t)
NPU_TENSOR_OWNED_ARRAYS(npu_alu::bf16)
NPU_TENSOR_OWNED_ARRAYS(npu_alu::i4)
NPU_TENSOR_OWNED_ARRAYS(npu_alu::f8e4)
NPU_TENSOR_OWNED_ARRAYS(npu_alu::f8e5)
NPU_TENSOR_OWNED_ARRAYS(npu_alu::di4)
NPU_TENSOR_OWNED_ARRAYS(int16_t)
NPU_TENSOR_OWNED_ARRAYS(npu_alu::f16)
#undef NPU_TENSOR_OWNED_ARRAYS

std::string_view value_type_name(ElementKind k) {
  return visit_element_kind(k, []<class T>(std::type_identity<T>) { return ElementTraits<T>::name; });
}

void check_value_type(ElementKind requested, const ElementType& et) {
  visit_element_kind(requested, [&]<class T>(std::type_identity<T>) {
    if (!ElementTraits<T>::accepts(et.kind())) throw npu::Error(invalid_type_reference(ElementTraits<T>::name, et));
  });
}

}  // namespace npu_ir_common
