// The 8-bit engine's AVX-512 members (conv_int8_avx512.cc), in the namespace of the build that
// compiles them: `native` for the library, `portable_intrinsics` for the tests' second build.
#pragma once

#include <cstdint>

#include "conv_int8_members.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

// Declared with the definitions' targets: a declaration with other targets would name another
// version of the function.
NPU_TARGET("avx512f,avx512bw,avx512vnni")
void dot_tile_vnni(const std::int16_t* a, std::uint64_t kp, const std::int16_t* b, std::int32_t* acc);
NPU_TARGET("avx512f,avx512bw,avx512vnni")
void dot_tile_bytes_vnni(const std::uint8_t* a, std::uint64_t kq, const std::int8_t* b, std::int32_t* acc);
NPU_TARGET("avx512f")
void row_sums_avx512(const std::int32_t* bias, const std::int32_t* acc, const std::int32_t* correction,
                     std::int32_t* sums, std::uint64_t lanes);
template <class T>
NPU_TARGET("avx512f")
bool store_offset_saturated_avx512(const std::int32_t* scaled, std::int32_t offset, T* dst, std::uint64_t lanes);
NPU_TARGET("avx512f,avx512bw")
void pair_row_avx512(const std::int16_t* a, const std::int16_t* b, std::uint64_t n, std::int16_t* dst);
template <class T>
NPU_TARGET("avx512f,avx512bw")
void widen_row_avx512(const T* src, std::uint64_t n, std::int16_t zx, std::int16_t* dst);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
