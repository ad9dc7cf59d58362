// The array routines that the kernels call once per operator (views permuted, sliced or broadcast,
// copies, padding, the element list of an array) for the element types the kernels work in:
// declared here and instantiated once, in src/kernels/nd_instances.cc, rather than again at -O3
// in every kernel unit. The per-element routines (at, the walks, the constructors) stay inline
// where they are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_utils/ndarray.h"

// The members of one view type V (T or const T); EXTERN is `extern` for the declarations and
// empty for the instantiations.
#define NPU_EXEC_ND_VIEW_MEMBERS(EXTERN, V)                                                                       \
  EXTERN template npu_utils::NdView<V> npu_utils::NdView<V>::permuted(std::span<const std::size_t>) const;        \
  EXTERN template npu_utils::NdView<V> npu_utils::NdView<V>::slice(std::span<const npu_utils::SliceRange>) const; \
  EXTERN template npu_utils::NdView<V> npu_utils::NdView<V>::slice_axis(std::size_t, const npu_utils::SliceRange&) \
      const;                                                                                                      \
  EXTERN template std::optional<npu_utils::NdView<V>> npu_utils::NdView<V>::broadcast_to(const npu_utils::NdShape&) \
      const;                                                                                                      \
  EXTERN template std::vector<npu_utils::NdView<V>::value_type> npu_utils::NdView<V>::to_vec() const;            \
  EXTERN template npu_utils::NdArray<npu_utils::NdView<V>::value_type> npu_utils::NdView<V>::to_owned() const;

#define NPU_EXEC_ND_TYPE(EXTERN, T)                                                                         \
  NPU_EXEC_ND_VIEW_MEMBERS(EXTERN, T)                                                                        \
  NPU_EXEC_ND_VIEW_MEMBERS(EXTERN, const T)                                                                  \
  EXTERN template void npu_utils::NdView<T>::assign<const T>(const npu_utils::NdView<const T>&) const;       \
  EXTERN template npu_utils::NdArray<T> npu_utils::pad_array<const T>(                                       \
      const npu_utils::NdView<const T>&, std::span<const std::pair<std::int64_t, std::int64_t>>, const T&); \
  EXTERN template std::vector<T> npu_utils::array_into_vec<T>(npu_utils::NdArray<T>&&);                      \
  EXTERN template npu_utils::NdArray<T> npu_utils::NdArray<T>::from_vec(npu_utils::NdShape, std::vector<T>);

#define NPU_EXEC_ND_INSTANCES(EXTERN)                                                                  \
  NPU_EXEC_ND_TYPE(EXTERN, float)                                                                      \
  NPU_EXEC_ND_TYPE(EXTERN, npu_alu::bf16)                                                              \
  NPU_EXEC_ND_TYPE(EXTERN, std::int8_t)                                                                \
  NPU_EXEC_ND_TYPE(EXTERN, std::uint8_t)                                                               \
  NPU_EXEC_ND_TYPE(EXTERN, std::int32_t)                                                               \
  NPU_EXEC_ND_TYPE(EXTERN, double)                                                                     \
  EXTERN template std::string npu_utils::nd_list_text<std::uint64_t>(const std::vector<std::uint64_t>&);

NPU_EXEC_ND_INSTANCES(extern)
