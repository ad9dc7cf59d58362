// The channels-last engine's VNNI members (conv_int8_engine_vnni.cc), in the namespace of the
// build that compiles them (see conv_int8_avx512.h).
#pragma once

#include "conv_int8_members.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

// SegmentByteTile: the sums of dot_tile_bytes_vnni over rows given in segments.
NPU_TARGET("avx512f,avx512bw,avx512vnni")
void segment_bytes_vnni(const ByteRows& a, const std::int8_t* b, std::int32_t* acc);

// SegmentRowCodes: segment_bytes_vnni's tiles along a row, their codes made in registers.
template <class T>
NPU_TARGET("avx512f,avx512bw,avx512vl,avx512vnni")
void segment_row_codes_vnni(const ByteRows& a, std::uint64_t tile_step, const std::int8_t* b, const PendingTile<T>& row);

// FlipBytes: 64 codes a step, the tail by a mask.
NPU_TARGET("avx512f,avx512bw")
void flip_bytes_avx512(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t n);

// ByteRow: the sums of byte_row's loop (codes 0 to 255 held as int16) by VNNI.
NPU_TARGET("avx512f,avx512bw,avx512vnni")
void byte_row_vnni(const std::int16_t* a, std::uint64_t kq, const std::int8_t* b, std::int32_t* acc);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
