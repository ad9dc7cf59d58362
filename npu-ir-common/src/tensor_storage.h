// Storage-width helpers shared by the tensor's data-moving operations.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "npu_ir_common/element_values.h"
#include "npu_ir_common/tensor.h"

// The view and array routines the data-moving units call for each unsigned storage width are
// compiled once, in tensor_storage.cc (npu-utils compiles uint8_t's views and arrays whole, but
// not the member templates): every such unit emitted its own copies.
#define NPU_STORAGE_WIDE_TYPES(X) X(uint16_t) X(uint32_t) X(uint64_t)
#define NPU_STORAGE_ALL_TYPES(X) X(uint8_t) X(uint16_t) X(uint32_t) X(uint64_t)
#define NPU_STORAGE_WIDE(T, E)                                                                            \
  E template npu_utils::NdView<const T> npu_utils::NdView<const T>::slice(std::span<const npu_utils::SliceRange>) \
      const;                                                                                               \
  E template npu_utils::NdView<T> npu_utils::NdView<T>::slice(std::span<const npu_utils::SliceRange>) const;   \
  E template std::vector<T> npu_utils::NdView<const T>::to_vec() const;                                   \
  E template npu_utils::NdArray<T> npu_utils::NdView<const T>::to_owned() const;                          \
  E template std::vector<T> npu_utils::array_into_vec<T>(npu_utils::NdArray<T>&&);
#define NPU_STORAGE_ALL(T, E)                                                                          \
  E template void npu_utils::NdView<T>::assign<const T>(const npu_utils::NdView<const T>&) const;      \
  E template npu_utils::NdArray<T> npu_utils::pad_array<const T>(                                       \
      const npu_utils::NdView<const T>&, std::span<const std::pair<int64_t, int64_t>>, const T&);
#define NPU_STORAGE_EXTERN_WIDE(T) NPU_STORAGE_WIDE(T, extern)
#define NPU_STORAGE_EXTERN_ALL(T) NPU_STORAGE_ALL(T, extern)
NPU_STORAGE_WIDE_TYPES(NPU_STORAGE_EXTERN_WIDE)
NPU_STORAGE_ALL_TYPES(NPU_STORAGE_EXTERN_ALL)
#undef NPU_STORAGE_EXTERN_WIDE
#undef NPU_STORAGE_EXTERN_ALL

namespace npu_ir_common::tensor_detail {

// Storage widths by kind in kind order (Int4 counts its byte; it is handled apart).
inline constexpr uint64_t kStorageWidthTable[kElementKindCount] = {4, 1, 1, 4, 8, 2, 1, 1, 1, 1, 1, 1, 2, 2};

// Calls f with a value of the unsigned storage type of the kind's width; Bool is refused.
template <class F>
inline void dispatch_storage(ElementKind k, F&& f) {
  if (k == ElementKind::Bool) throw npu::Error("not implemented");
  visit_storage_width(kStorageWidthTable[static_cast<size_t>(k)], std::forward<F>(f));
}

// Packs one 4-bit value per byte into two per byte.
inline Buffer pack_decoded_bytes(std::span<const uint8_t> bytes) {
  return Buffer::pack_int4(std::span<const int8_t>(reinterpret_cast<const int8_t*>(bytes.data()), bytes.size()));
}
// Unpacks every byte into two sign-extended values, keeping the first `keep` when given.
inline Buffer unpack_bytes(const Buffer& b, std::optional<uint64_t> keep) {
  auto values = b.collect_elements();
  std::vector<uint8_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i].to_byte();
  if (keep && *keep < out.size()) out.resize(*keep);
  return Storage::from_vec_u8(std::move(out));
}

// The data as an owned array of the storage width; Int4 unpacked to one value per byte.
template <class W>
npu_utils::NdArray<W> read_storage(const Tensor& t) {
  auto [layout, offset] = t.shape().stride_shape();
  if (t.element_type().kind() == ElementKind::Int4)
    return unpack_bytes(t.buffer(), std::nullopt).template view<W>(std::move(layout), offset).to_owned();
  return t.buffer().template view<W>(std::move(layout), offset).to_owned();
}

// Writes `a` into `out`, row-major, where `a` is a transposed matrix (its two axes longer than 1
// swapped, the first of them contiguous), in tiles of both: the element walk read a large weight
// a row of the output at a time across its whole column stride. False, writing nothing, for any
// other view.
template <class W>
bool store_transposed(W* out, const npu_utils::NdView<const W>& a) {
  std::size_t axes[2];
  std::size_t n = 0;
  for (std::size_t k = 0; k < a.shape().size(); ++k) {
    if (a.shape()[k] == 1) continue;
    if (n == 2) return false;
    axes[n++] = k;
  }
  if (n != 2 || a.strides()[axes[0]] != 1 || a.strides()[axes[1]] <= 1) return false;
  const std::size_t rows = a.shape()[axes[0]], cols = a.shape()[axes[1]];
  const auto col_stride = static_cast<std::size_t>(a.strides()[axes[1]]);
  const W* in = a.data();
  constexpr std::size_t kTile = 32;
  for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::size_t r1 = std::min(rows, r0 + kTile);
    for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::size_t c1 = std::min(cols, c0 + kTile);
      for (std::size_t r = r0; r < r1; ++r) {
        for (std::size_t c = c0; c < c1; ++c) out[r * cols + c] = in[r + c * col_stride];
      }
    }
  }
  return true;
}

// Stores an array with the shape's sizes into a fresh buffer; Int4 packed again. No check.
template <class W>
void store_storage(Tensor& t, const npu_utils::NdView<const W>& a) {
  const bool packed = t.element_type().kind() == ElementKind::Int4;
  const uint64_t bytes = npu_utils::panic_checked::mul(t.shape().buffer_volume(), storage_width(t.element_type().kind()));
  Buffer b = Buffer::allocate(bytes);
  auto [layout, offset] = t.shape().stride_shape();
  const npu_utils::NdView<W> into = b.view_mut<W>(std::move(layout), offset);
  if (into.shape() == a.shape() && into.is_standard_layout() && store_transposed(into.data(), a)) {
    if (packed) b = pack_decoded_bytes(b.as_bytes());
    t.set_buffer_unchecked(std::move(b));
    return;
  }
  into.assign(a);
  if (packed) b = pack_decoded_bytes(b.as_bytes());
  t.set_buffer_unchecked(std::move(b));
}

}  // namespace npu_ir_common::tensor_detail

namespace npu_ir_common {

template <class T>
void Tensor::store_array_unchecked(const npu_utils::NdView<const T>& a) {
  const uint64_t bytes =
      npu_utils::panic_checked::mul(shape_.buffer_volume(), storage_width(element_type_.kind()));
  buffer_ = Buffer::allocate(bytes);
  const npu_utils::NdView<T> into = raw_view_mut<T>();
  // Both row-major with the same extents: one copy instead of the element walk.
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (into.shape() == a.shape() && into.is_standard_layout() && a.is_standard_layout()) {
      if (const uint64_t n = a.size(); n != 0) std::memcpy(into.data(), a.data(), n * sizeof(T));
      return;
    }
  }
  into.assign(a);
}

template <class T>
void Tensor::from_storage_array(const npu_utils::NdView<const T>& a) {
  TensorShape new_shape = shape_;
  new_shape.set_sizes(a.shape());
  Tensor next = *this;
  next.shape_ = std::move(new_shape);
  next.store_array_unchecked<T>(a);
  next.verify();
  *this = std::move(next);
}

}  // namespace npu_ir_common

namespace npu_ir_common::tensor_detail {

// Stores an array computed from t's data into t under new_shape (whose sizes are the array's):
// the array's row-major elements become the buffer when the shape is dense and not packed Int4,
// otherwise the shape's layout places them (Int4 packed again). Verified, then committed.
template <class W>
void commit_array(Tensor& t, TensorShape new_shape, npu_utils::NdArray<W>&& a) {
  Tensor next = t;
  const bool typed_store = t.element_type().kind() == ElementKind::Int4 || !new_shape.is_dense();
  next.set_shape(std::move(new_shape));
  if (typed_store) {
    auto [layout, offset] = next.shape().stride_shape();
    if (npu_utils::NdShape(layout.dims.begin(), layout.dims.end()) != a.shape())
      throw npu::Error("data of shape " + npu_utils::nd_list_text(a.shape()) + " does not fit the shape " +
                       next.shape().to_string());
    store_storage<W>(next, std::as_const(a).view());
  } else {
    next.set_buffer_unchecked(Storage::from_array(std::move(a)));
  }
  next.verify();
  t = std::move(next);
}

}  // namespace npu_ir_common::tensor_detail

// The buffer views and storage moves of each width, compiled once with the routines above.
#define NPU_STORAGE_BUFFER(T, E)                                                                              \
  E template npu_utils::NdView<const T> npu_ir_common::Buffer::view<T, npu_ir_common::StrideLayout>(          \
      const npu_ir_common::StrideLayout&, uint64_t) const;                                                    \
  E template npu_utils::NdView<T> npu_ir_common::Buffer::view_mut<T, npu_ir_common::StrideLayout>(            \
      const npu_ir_common::StrideLayout&, uint64_t);                                                          \
  E template npu_utils::NdArray<T> npu_ir_common::tensor_detail::read_storage<T>(const npu_ir_common::Tensor&); \
  E template void npu_ir_common::tensor_detail::store_storage<T>(npu_ir_common::Tensor&,                       \
                                                                 const npu_utils::NdView<const T>&);
#define NPU_STORAGE_LAYOUT(E)                                                                                  \
  E template uint64_t npu_ir_common::Buffer::layout_required_len<npu_ir_common::StrideLayout>(                 \
      const npu_ir_common::StrideLayout&);                                                                     \
  E template npu_utils::NdStrides npu_ir_common::Buffer::layout_strides<npu_ir_common::StrideLayout>(          \
      const npu_ir_common::StrideLayout&);
#define NPU_STORAGE_EXTERN_BUFFER(T) NPU_STORAGE_BUFFER(T, extern)
NPU_STORAGE_ALL_TYPES(NPU_STORAGE_EXTERN_BUFFER)
NPU_STORAGE_LAYOUT(extern)
#undef NPU_STORAGE_EXTERN_BUFFER
