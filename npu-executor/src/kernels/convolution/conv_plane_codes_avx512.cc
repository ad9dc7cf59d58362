// The pointwise blocks' codes on 16 lanes of AVX-512: the AVX2 member's steps (its products, the
// right-shift and float forms of npu-alu's lanes, the held codes) lane for lane at twice the
// width, so that one vector holds a channel's 16 positions. Built natively and over the portable
// intrinsics, as conv_int8_avx512.cc.
#include "conv_plane_codes_avx512.h"

#include <algorithm>
#include <array>
#include <type_traits>

// g++ 12's unmasked AVX-512 shifts, products and blends take an undefined pass-through register,
// which -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

namespace {

using u64 = std::uint64_t;
using i32 = std::int32_t;

#define NPU_PLANE_CODES_TARGET NPU_TARGET("avx512f,avx512bw")
#include "conv_plane_codes_avx512.inc"
#undef NPU_PLANE_CODES_TARGET

}  // namespace

template <class T>
NPU_TARGET("avx512f,avx512bw")
void plane_codes_avx512(const std::int16_t* x, u64 pairs, u64 x_stride, u64 positions, const i32* w,
                        const PointwiseBlock& q, u64 channels, T* out, u64 out_stride) {
  codes16<T>(PairSums16{x, pairs, x_stride, w}, positions, q, channels, out, out_stride);
}
template <class T>
NPU_TARGET("avx512f,avx512bw")
void sums_codes_avx512(const i32* acc, u64 acc_stride, u64 positions, const PointwiseBlock& q, u64 channels, T* out,
                       u64 out_stride) {
  codes16<T>(RowSumsAt16{acc, acc_stride}, positions, q, channels, out, out_stride);
}

template void plane_codes_avx512<std::int8_t>(const std::int16_t*, u64, u64, u64, const i32*, const PointwiseBlock&, u64,
                                              std::int8_t*, u64);
template void plane_codes_avx512<std::uint8_t>(const std::int16_t*, u64, u64, u64, const i32*, const PointwiseBlock&,
                                               u64, std::uint8_t*, u64);
template void sums_codes_avx512<std::int8_t>(const i32*, u64, u64, const PointwiseBlock&, u64, std::int8_t*, u64);
template void sums_codes_avx512<std::uint8_t>(const i32*, u64, u64, const PointwiseBlock&, u64, std::uint8_t*, u64);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
