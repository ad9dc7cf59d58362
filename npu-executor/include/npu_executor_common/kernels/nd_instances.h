// The array routines that the kernels call once per operator (views permuted, sliced or broadcast,
// copies, padding, the element list of an array) for the element and storage types the kernels
// work in: declared here and instantiated once, in src/kernels/layout/nd_instances.cc, rather than again
// at -O3 in every kernel unit. Inline members stay open to inlining where they are used; only
// their out-of-line copies are no longer emitted in each unit.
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

// One routine for one type T; EXTERN is `extern` for the declarations and empty for the
// instances.
#define NPU_EXEC_ND_PERMUTED(EXTERN, V) \
  EXTERN template npu_utils::NdView<V> npu_utils::NdView<V>::permuted(std::span<const std::size_t>) const&;
#define NPU_EXEC_ND_PERMUTED_CONST(EXTERN, T) NPU_EXEC_ND_PERMUTED(EXTERN, const T)
#define NPU_EXEC_ND_SLICE_AXIS(EXTERN, V) \
  EXTERN template npu_utils::NdView<V> npu_utils::NdView<V>::slice_axis(std::size_t, const npu_utils::SliceRange&) const;
#define NPU_EXEC_ND_SLICE_AXIS_CONST(EXTERN, T) NPU_EXEC_ND_SLICE_AXIS(EXTERN, const T)
#define NPU_EXEC_ND_BROADCAST_CONST(EXTERN, T)                                                         \
  EXTERN template std::optional<npu_utils::NdView<const T>> npu_utils::NdView<const T>::broadcast_to( \
      const npu_utils::NdShape&) const;
#define NPU_EXEC_ND_TO_OWNED(EXTERN, V) \
  EXTERN template npu_utils::NdArray<npu_utils::NdView<V>::value_type> npu_utils::NdView<V>::to_owned() const;
#define NPU_EXEC_ND_TO_OWNED_CONST(EXTERN, T) NPU_EXEC_ND_TO_OWNED(EXTERN, const T)
#define NPU_EXEC_ND_ASSIGN(EXTERN, T) \
  EXTERN template void npu_utils::NdView<T>::assign<const T>(const npu_utils::NdView<const T>&) const;
#define NPU_EXEC_ND_PAD(EXTERN, T)                                            \
  EXTERN template npu_utils::NdArray<T> npu_utils::pad_array<const T>(        \
      const npu_utils::NdView<const T>&, std::span<const std::pair<std::int64_t, std::int64_t>>, const T&);
#define NPU_EXEC_ND_INTO_VEC(EXTERN, T) \
  EXTERN template std::vector<T> npu_utils::array_into_vec<T>(npu_utils::NdArray<T>&&);
#define NPU_EXEC_ND_FROM_VEC(EXTERN, T) \
  EXTERN template npu_utils::NdArray<T> npu_utils::NdArray<T>::from_vec(npu_utils::NdShape, std::vector<T>);

// The type sets. The views and arrays of the plain element types (npu_utils' NPU_ND_ELEMENT_TYPES:
// uint8_t, int8_t, int32_t, float, double) are instantiated whole in npu-utils, so their
// non-template members are named here only for the other types; the member and function
// templates (assign, pad_array) are not part of a class instance and are named for every type.
#define NPU_EXEC_ND_ALL_OTHER(F, EXTERN) \
  F(EXTERN, npu_alu::bf16) F(EXTERN, std::int16_t) F(EXTERN, std::uint16_t) F(EXTERN, std::uint32_t) F(EXTERN, std::uint64_t)
#define NPU_EXEC_ND_WIDE_OTHER(F, EXTERN) \
  F(EXTERN, npu_alu::bf16) F(EXTERN, std::uint16_t) F(EXTERN, std::uint32_t) F(EXTERN, std::uint64_t)
#define NPU_EXEC_ND_WIDE(F, EXTERN)                                                                  \
  F(EXTERN, float) F(EXTERN, npu_alu::bf16) F(EXTERN, double) F(EXTERN, std::int8_t) F(EXTERN, std::uint8_t) \
  F(EXTERN, std::uint16_t) F(EXTERN, std::uint32_t) F(EXTERN, std::uint64_t)
#define NPU_EXEC_ND_CONV(F, EXTERN) \
  F(EXTERN, float) F(EXTERN, npu_alu::bf16) F(EXTERN, double) F(EXTERN, std::int8_t) F(EXTERN, std::uint8_t)

// The routines the kernel units call out of line, each for the types they call it for.
#define NPU_EXEC_ND_INSTANCES(EXTERN)                         \
  NPU_EXEC_ND_ALL_OTHER(NPU_EXEC_ND_PERMUTED_CONST, EXTERN)   \
  NPU_EXEC_ND_ALL_OTHER(NPU_EXEC_ND_TO_OWNED_CONST, EXTERN)   \
  NPU_EXEC_ND_ALL_OTHER(NPU_EXEC_ND_INTO_VEC, EXTERN)         \
  NPU_EXEC_ND_ALL_OTHER(NPU_EXEC_ND_FROM_VEC, EXTERN)         \
  NPU_EXEC_ND_WIDE_OTHER(NPU_EXEC_ND_TO_OWNED, EXTERN)        \
  NPU_EXEC_ND_WIDE_OTHER(NPU_EXEC_ND_SLICE_AXIS, EXTERN)      \
  NPU_EXEC_ND_WIDE(NPU_EXEC_ND_ASSIGN, EXTERN)                \
  NPU_EXEC_ND_WIDE_OTHER(NPU_EXEC_ND_BROADCAST_CONST, EXTERN) \
  NPU_EXEC_ND_PERMUTED(EXTERN, npu_alu::bf16)                 \
  NPU_EXEC_ND_CONV(NPU_EXEC_ND_PAD, EXTERN)                   \
  NPU_EXEC_ND_SLICE_AXIS_CONST(EXTERN, npu_alu::bf16)

NPU_EXEC_ND_INSTANCES(extern)
