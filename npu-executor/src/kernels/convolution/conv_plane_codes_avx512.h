// The pointwise blocks' codes on 16 lanes of AVX-512 (conv_plane_codes_avx512.cc), in the namespace
// of the build that compiles them (see conv_int8_avx512.h).
#pragma once

#include <cstdint>

#include "conv_int8_members.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

// PlaneCodes<T> and SumsCodes<T> with 16 positions a vector.
template <class T>
NPU_TARGET("avx512f,avx512bw")
void plane_codes_avx512(const std::int16_t* x, std::uint64_t pairs, std::uint64_t x_stride, std::uint64_t positions,
                        const std::int32_t* w, const PointwiseBlock& q, std::uint64_t channels, T* out,
                        std::uint64_t out_stride);
template <class T>
NPU_TARGET("avx512f,avx512bw")
void sums_codes_avx512(const std::int32_t* acc, std::uint64_t acc_stride, std::uint64_t positions,
                       const PointwiseBlock& q, std::uint64_t channels, T* out, std::uint64_t out_stride);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
