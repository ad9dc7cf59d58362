// A channel's fixed-point requantization replaced by one float product-sum where the plan proves
// the two give the same code for every sum the channel can reach: three vector operations per
// eight lanes in place of eight, with the same bytes.
#pragma once

#include <cstdint>
#include <utility>

namespace npu_alu {

// code(x) = hold(round_half_even(fma(float(x), scale, x < split ? offset_below : offset))), held
// at the output type's bounds; `one_offset`: offset_below is offset, so that no lane picks.
struct FloatRequantChannel {
  float scale = 0.0f, offset = 0.0f, offset_below = 0.0f;
  std::int32_t split = 0;
  bool one_offset = true;
};

// The channel's float form of the fixed-point code
//   ref(x) = clamp(output_offset + multiply_by_quantized_multiplier(x + bias, multiplier, shift),
//                  lowest, highest)
// for every integer x in [lo, hi] (every x + bias inside i32, the caller proved it); false where
// no form was proven (the caller keeps the fixed-point route).
//
// The proof: ref is non-decreasing in x for multiplier >= 0, and so is the float form for scale
// >= 0 (float(x) is exact for |x| <= 2^24, and fma and rounding are monotone). Two non-decreasing
// functions that agree at both ends of every run where ref is constant agree on the whole run, so
// the float form is evaluated at lo, hi and at each threshold t and t - 1 where ref steps (found
// around the real-valued line ref follows), as the vector lanes compute it, under the default
// round-to-nearest mode. The sums on each side of x + bias = 0 are proven apart, as the fixed
// point rounds their halves in opposite directions. Where the nearest float scale fails,
// `scale_steps` > 0 tries the scales up to that many floats above and below it in turn, each
// with the offsets its own line allows (about as much again per try on a channel that needs them).
bool float_requant_channel(std::int32_t multiplier, std::int8_t shift, std::int32_t output_offset, std::int32_t bias,
                           std::int32_t lowest, std::int32_t highest, std::int64_t lo, std::int64_t hi,
                           FloatRequantChannel& out, int scale_steps = 0);

// The float form's code of x held at [lowest, highest], computed as the vector lanes do.
std::int32_t float_requantized(const FloatRequantChannel& ch, std::int32_t x, std::int32_t lowest,
                               std::int32_t highest);

// The range of sum_k d_k · w_k over d_k in [d_lo, d_hi] (d_lo <= 0 <= d_hi): the reach of a
// channel's sums from its weight differences w_k, for float_requant_channel.
std::pair<std::int64_t, std::int64_t> dot_range(const std::int32_t* w, std::uint64_t n, std::int32_t d_lo,
                                                std::int32_t d_hi);

}  // namespace npu_alu

// Over the intrinsics of the build that includes it (npu_utils/vector_intrinsics.h): the
// processor's, or simde's in the members' portable second build, each in a namespace of its own.
#include "npu_utils/vector_intrinsics.h"
#if NPU_VECTOR_MEMBERS

namespace npu_alu::lanes {
inline namespace NPU_INTRINSICS_NAMESPACE {

// A proven channel's float form on eight lanes of AVX2 (callers compile it for "avx2,fma").
struct FloatRequantLanes {
  __m256 scale, offset, offset_below;
  __m256i split;
};
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline FloatRequantLanes float_requant_lanes(
    const FloatRequantChannel& ch) {
  return {_mm256_set1_ps(ch.scale), _mm256_set1_ps(ch.offset), _mm256_set1_ps(ch.offset_below),
          _mm256_set1_epi32(ch.split)};
}
// float_requantized before the hold at T's bounds (the packs hold them): kOneOffset for a
// channel's `one_offset`, so that the lanes pick no offset.
template <bool kOneOffset>
NPU_TARGET("avx2,fma") __attribute__((always_inline)) inline __m256i float_requantized(__m256i x,
                                                                                   const FloatRequantLanes& q) {
  __m256 offset = q.offset;
  if constexpr (!kOneOffset)
    offset = _mm256_blendv_ps(q.offset, q.offset_below, _mm256_castsi256_ps(_mm256_cmpgt_epi32(q.split, x)));
  return _mm256_cvtps_epi32(_mm256_fmadd_ps(_mm256_cvtepi32_ps(x), q.scale, offset));
}

}  // namespace NPU_INTRINSICS_NAMESPACE
}  // namespace npu_alu::lanes

#endif
