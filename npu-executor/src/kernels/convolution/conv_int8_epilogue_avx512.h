// The 8-bit engine's AVX-512 one-pass epilogue (conv_int8_epilogue_avx512.cc), in the namespace of
// the build that compiles it (see conv_int8_avx512.h).
#pragma once

#include <cstdint>

#include "conv_int8_members.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

// Epilogue<T> on 16 lanes a vector.
template <class T>
NPU_TARGET("avx512f,avx512bw")
bool epilogue_avx512(const std::int32_t* acc, std::uint64_t rows, std::uint64_t lanes, const std::int32_t* bias,
                     const std::int32_t* correction, const std::int32_t* multipliers, const std::int32_t* shifts,
                     std::int32_t offset, T* dst, std::uint64_t dst_stride);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
