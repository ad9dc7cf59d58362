// The engine's moves of codes between channel planes and channels-last rows on AVX-512
// (conv_planes_avx512.cc), in the namespace of the build that compiles them (see
// conv_int8_avx512.h).
#pragma once

#include <cstdint>

#include "conv_int8_members.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

// PlanesBlock and BlockPlanes on 64-byte vectors.
NPU_TARGET("avx512f,avx512bw")
void planes_block_avx512(const std::uint8_t* src, std::uint64_t plane, std::uint8_t* dst, std::uint64_t c);
NPU_TARGET("avx512f,avx512bw")
void block_planes_avx512(const std::uint8_t* row, std::uint64_t co, std::uint8_t* dst, std::uint64_t plane);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
