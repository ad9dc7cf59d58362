// The x86 intrinsics the vector members are written in: the processor's own, or in the portable
// second build (NPU_PORTABLE_INTRINSICS) simde's implementations of the same names, which run on
// any CPU, so that one source gives both the members that ship and the copies the tests check on
// machines without the instructions.
#pragma once

#if defined(NPU_PORTABLE_INTRINSICS)
// The native aliases clash with <immintrin.h>'s types: a unit of this build includes no header
// that includes it (npu-alu's lane helpers leave their x86 part out here).
#define SIMDE_ENABLE_NATIVE_ALIASES
#if defined(__clang__)
// Clang's <emmintrin.h> (which simde includes for SSE2) has a bf16 vector type of the name simde's
// alias takes: renamed out of its way.
#define __m128bh npu_clang_m128bh
#include <emmintrin.h>
#undef __m128bh
#endif
// simde forces every one of its functions inline, so that each member's body took in the whole of
// every lane loop it names and a unit cost minutes to optimise; plain inline functions leave that to
// the compiler's own measure (the small steps still go in), for a fraction of the compile and the
// same bits.
#include <simde/simde-common.h>
#undef SIMDE_FUNCTION_ATTRIBUTES
#define SIMDE_FUNCTION_ATTRIBUTES static inline
#undef SIMDE_HUGE_FUNCTION_ATTRIBUTES
#define SIMDE_HUGE_FUNCTION_ATTRIBUTES static inline
#include <simde/x86/avx512.h>
// Every function may use every instruction: simde's code is plain x86-64.
#define NPU_TARGET(...)
// The constraint of an empty asm statement that holds a vector where it lies (simde's lie in
// memory, the processor's in registers), so that the compiler keeps a member's order of steps.
#define NPU_VECTOR_OPERAND "+m"
#define NPU_VECTOR_MEMBERS 1
// The namespace of a member file's members, apart in each build so that one program links both.
#define NPU_INTRINSICS_NAMESPACE portable_intrinsics

#include <cmath>
#include <cstdint>
#include <cstring>

// The masked AVX-512 forms the members use that this simde lacks, lane by lane (a lane outside the
// mask is neither read nor written, as the instructions promise).
namespace npu_utils::portable_intrinsics {
using Lanes32 = std::int32_t[16];
SIMDE_FUNCTION_ATTRIBUTES void lanes_of(simde__m512i v, Lanes32& out) { simde_mm512_storeu_si512(out, v); }
SIMDE_FUNCTION_ATTRIBUTES bool in_mask(std::uint64_t k, int l) { return ((k >> l) & 1) != 0; }
SIMDE_FUNCTION_ATTRIBUTES simde__m512i maskz_loadu_epi32(simde__mmask16 k, const void* p) {
  Lanes32 v = {};
  for (int l = 0; l < 16; ++l)
    if (in_mask(k, l)) std::memcpy(&v[l], static_cast<const char*>(p) + 4 * l, 4);
  return simde_mm512_loadu_si512(v);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i maskz_loadu_epi16(simde__mmask32 k, const void* p) {
  std::int16_t v[32] = {};
  for (int l = 0; l < 32; ++l)
    if (in_mask(k, l)) std::memcpy(&v[l], static_cast<const char*>(p) + 2 * l, 2);
  return simde_mm512_loadu_si512(v);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i maskz_loadu_epi8(simde__mmask64 k, const void* p) {
  std::uint8_t v[64] = {};
  for (int l = 0; l < 64; ++l)
    if (in_mask(k, l)) v[l] = static_cast<const std::uint8_t*>(p)[l];
  return simde_mm512_loadu_si512(v);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m128i maskz_loadu_epi8(simde__mmask16 k, const void* p) {
  std::uint8_t v[16] = {};
  for (int l = 0; l < 16; ++l)
    if (in_mask(k, l)) v[l] = static_cast<const std::uint8_t*>(p)[l];
  return simde_mm_loadu_si128(v);
}
SIMDE_FUNCTION_ATTRIBUTES void mask_storeu_epi32(void* p, simde__mmask16 k, simde__m512i a) {
  Lanes32 v;
  lanes_of(a, v);
  for (int l = 0; l < 16; ++l)
    if (in_mask(k, l)) std::memcpy(static_cast<char*>(p) + 4 * l, &v[l], 4);
}
// Only the lanes in the mask are written, as the instruction writes them.
SIMDE_FUNCTION_ATTRIBUTES void mask_storeu_epi16(void* p, simde__mmask32 k, simde__m512i a) {
  std::uint16_t v[32];
  simde_mm512_storeu_si512(v, a);
  for (int l = 0; l < 32; ++l)
    if (in_mask(k, l)) std::memcpy(static_cast<char*>(p) + 2 * l, &v[l], 2);
}
SIMDE_FUNCTION_ATTRIBUTES void mask_storeu_epi8(void* p, simde__mmask64 k, simde__m512i a) {
  std::uint8_t v[64];
  simde_mm512_storeu_si512(v, a);
  for (int l = 0; l < 64; ++l)
    if (in_mask(k, l)) static_cast<std::uint8_t*>(p)[l] = v[l];
}
SIMDE_FUNCTION_ATTRIBUTES void mask_storeu_epi8(void* p, simde__mmask16 k, simde__m128i a) {
  std::uint8_t v[16];
  simde_mm_storeu_si128(v, a);
  for (int l = 0; l < 16; ++l)
    if (in_mask(k, l)) static_cast<std::uint8_t*>(p)[l] = v[l];
}
SIMDE_FUNCTION_ATTRIBUTES void mask_cvtepi32_storeu_epi8(void* p, simde__mmask16 k, simde__m512i a) {
  Lanes32 v;
  lanes_of(a, v);
  for (int l = 0; l < 16; ++l)
    if (in_mask(k, l)) static_cast<std::int8_t*>(p)[l] = static_cast<std::int8_t>(v[l]);
}
SIMDE_FUNCTION_ATTRIBUTES simde__mmask16 mask_cmplt_epi32_mask(simde__mmask16 k, simde__m512i a, simde__m512i b) {
  Lanes32 x, y;
  lanes_of(a, x), lanes_of(b, y);
  unsigned m = 0;
  for (int l = 0; l < 16; ++l)
    if (in_mask(k, l) && x[l] < y[l]) m |= 1u << l;
  return static_cast<simde__mmask16>(m);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i srav_epi32(simde__m512i a, simde__m512i count) {
  Lanes32 x, c;
  lanes_of(a, x), lanes_of(count, c);
  for (int l = 0; l < 16; ++l) {
    const std::uint32_t n = static_cast<std::uint32_t>(c[l]);
    x[l] = n > 31 ? (x[l] < 0 ? -1 : 0) : x[l] >> n;
  }
  return simde_mm512_loadu_si512(x);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i srai_epi32(simde__m512i a, unsigned imm) {
  return srav_epi32(a, simde_mm512_set1_epi32(static_cast<std::int32_t>(imm)));
}
// A fused multiply-add rounds once, as the instruction does; this simde's forms without FMA round
// the product and the sum apart.
SIMDE_FUNCTION_ATTRIBUTES simde__m256 fmadd_ps(simde__m256 a, simde__m256 b, simde__m256 c) {
  float x[8], y[8], z[8];
  simde_mm256_storeu_ps(x, a), simde_mm256_storeu_ps(y, b), simde_mm256_storeu_ps(z, c);
  for (int l = 0; l < 8; ++l) x[l] = std::fma(x[l], y[l], z[l]);
  return simde_mm256_loadu_ps(x);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512 fmadd_ps(simde__m512 a, simde__m512 b, simde__m512 c) {
  float x[16], y[16], z[16];
  simde_mm512_storeu_ps(x, a), simde_mm512_storeu_ps(y, b), simde_mm512_storeu_ps(z, c);
  for (int l = 0; l < 16; ++l) x[l] = std::fma(x[l], y[l], z[l]);
  return simde_mm512_loadu_ps(x);
}
// The 16-lane conversions this simde lacks: to float rounding to nearest, and back rounding in the
// current mode (halves to even by default), a value outside i32 (or NaN) giving i32's minimum.
SIMDE_FUNCTION_ATTRIBUTES simde__m512 cvtepi32_ps(simde__m512i a) {
  Lanes32 x;
  lanes_of(a, x);
  float f[16];
  for (int l = 0; l < 16; ++l) f[l] = static_cast<float>(x[l]);
  return simde_mm512_loadu_ps(f);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i cvtps_epi32(simde__m512 a) {
  float f[16];
  simde_mm512_storeu_ps(f, a);
  Lanes32 x;
  for (int l = 0; l < 16; ++l) {
    const float r = std::nearbyint(f[l]);
    x[l] = r >= -2147483648.0f && r < 2147483648.0f ? static_cast<std::int32_t>(r) : INT32_MIN;
  }
  return simde_mm512_loadu_si512(x);
}
// Their zero-masked forms, which this simde lacks too.
SIMDE_FUNCTION_ATTRIBUTES simde__m512 maskz_cvtepi32_ps(simde__mmask16 k, simde__m512i a) {
  return simde_mm512_maskz_mov_ps(k, cvtepi32_ps(a));
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i maskz_cvtps_epi32(simde__mmask16 k, simde__m512 a) {
  return simde_mm512_maskz_mov_epi32(k, cvtps_epi32(a));
}
// The 32-bit lane shift across two vectors this simde lacks: lanes imm on of b's 16 then a's.
SIMDE_FUNCTION_ATTRIBUTES simde__m512i alignr_epi32(simde__m512i a, simde__m512i b, unsigned imm) {
  std::int32_t both[32], x[16];
  simde_mm512_storeu_si512(both, b), simde_mm512_storeu_si512(both + 16, a);
  for (unsigned i = 0; i < 16; ++i) x[i] = both[(i + imm % 16) % 32];
  return simde_mm512_loadu_si512(x);
}
// The gather, widenings and high product the code tables' members use, which this simde lacks:
// a gather reads the four bytes at base + index · scale of each lane in the mask, and no other.
SIMDE_FUNCTION_ATTRIBUTES simde__m512i mask_i32gather_epi32(simde__m512i src, simde__mmask16 k, simde__m512i index,
                                                            const void* base, int scale) {
  Lanes32 v, at;
  lanes_of(src, v), lanes_of(index, at);
  for (int l = 0; l < 16; ++l)
    if (in_mask(k, l)) std::memcpy(&v[l], static_cast<const char*>(base) + std::int64_t{at[l]} * scale, 4);
  return simde_mm512_loadu_si512(v);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i cvtepu8_epi32(simde__m128i a) {
  std::uint8_t b[16];
  simde_mm_storeu_si128(b, a);
  Lanes32 v;
  for (int l = 0; l < 16; ++l) v[l] = b[l];
  return simde_mm512_loadu_si512(v);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i cvtepu8_epi16(simde__m256i a) {
  std::uint8_t b[32];
  simde_mm256_storeu_si256(b, a);
  std::int16_t v[32];
  for (int l = 0; l < 32; ++l) v[l] = b[l];
  return simde_mm512_loadu_si512(v);
}
// Each lane's low byte.
SIMDE_FUNCTION_ATTRIBUTES simde__m128i cvtepi32_epi8(simde__m512i a) {
  Lanes32 v;
  lanes_of(a, v);
  std::uint8_t b[16];
  for (int l = 0; l < 16; ++l) b[l] = static_cast<std::uint8_t>(v[l]);
  return simde_mm_loadu_si128(b);
}
// Each lane as an unsigned value held at 255, the unsigned saturating narrowing.
SIMDE_FUNCTION_ATTRIBUTES simde__m128i cvtusepi32_epi8(simde__m512i a) {
  Lanes32 v;
  lanes_of(a, v);
  std::uint8_t b[16];
  for (int l = 0; l < 16; ++l) {
    const std::uint32_t u = static_cast<std::uint32_t>(v[l]);
    b[l] = static_cast<std::uint8_t>(u > 255 ? 255 : u);
  }
  return simde_mm_loadu_si128(b);
}
SIMDE_FUNCTION_ATTRIBUTES simde__m512i mulhi_epu16(simde__m512i a, simde__m512i b) {
  std::uint16_t x[32], y[32];
  simde_mm512_storeu_si512(x, a), simde_mm512_storeu_si512(y, b);
  for (int l = 0; l < 32; ++l) x[l] = static_cast<std::uint16_t>((std::uint32_t{x[l]} * y[l]) >> 16);
  return simde_mm512_loadu_si512(x);
}
// Rounding to nearest as the instruction does, halves to even: this simde's double lanes take them
// away from zero (its other directions are the instruction's).
// (The direction a constant, as the instruction's immediate.)
template <int rounding>
SIMDE_FUNCTION_ATTRIBUTES simde__m256d round_pd(simde__m256d a) {
  if constexpr ((rounding & ~SIMDE_MM_FROUND_NO_EXC) != SIMDE_MM_FROUND_TO_NEAREST_INT) {
    return simde_mm256_round_pd(a, rounding);
  } else {
    double x[4];
    simde_mm256_storeu_pd(x, a);
    for (int l = 0; l < 4; ++l) x[l] = std::nearbyint(x[l]);
    return simde_mm256_loadu_pd(x);
  }
}
}  // namespace npu_utils::portable_intrinsics
#undef _mm256_round_pd
#define _mm256_round_pd(a, rounding) ::npu_utils::portable_intrinsics::round_pd<(rounding)>(a)
#if !defined(_MM_FROUND_NO_EXC)
#define _MM_FROUND_NO_EXC SIMDE_MM_FROUND_NO_EXC
#endif
#undef _mm256_fmadd_ps
#define _mm256_fmadd_ps(a, b, c) ::npu_utils::portable_intrinsics::fmadd_ps(a, b, c)
#undef _mm512_fmadd_ps
#define _mm512_fmadd_ps(a, b, c) ::npu_utils::portable_intrinsics::fmadd_ps(a, b, c)
#if !defined(_mm512_cvtepi32_ps)
#define _mm512_cvtepi32_ps(a) ::npu_utils::portable_intrinsics::cvtepi32_ps(a)
#endif
#if !defined(_mm512_cvtps_epi32)
#define _mm512_cvtps_epi32(a) ::npu_utils::portable_intrinsics::cvtps_epi32(a)
#endif
// This simde's alias of the two-operand form takes the masked form's four.
#undef _mm512_madd_epi16
#define _mm512_madd_epi16(a, b) simde_mm512_madd_epi16(a, b)
#if !defined(_mm512_maskz_cvtepi32_ps)
#define _mm512_maskz_cvtepi32_ps(k, a) ::npu_utils::portable_intrinsics::maskz_cvtepi32_ps(k, a)
#endif
#if !defined(_mm512_maskz_cvtps_epi32)
#define _mm512_maskz_cvtps_epi32(k, a) ::npu_utils::portable_intrinsics::maskz_cvtps_epi32(k, a)
#endif
#if !defined(_mm512_srav_epi32)
#define _mm512_srav_epi32(a, count) ::npu_utils::portable_intrinsics::srav_epi32(a, count)
#endif
#if !defined(_mm512_alignr_epi32)
#define _mm512_alignr_epi32(a, b, imm) ::npu_utils::portable_intrinsics::alignr_epi32(a, b, imm)
#endif
#if !defined(_mm512_srai_epi32)
#define _mm512_srai_epi32(a, imm) ::npu_utils::portable_intrinsics::srai_epi32(a, imm)
#endif
#if !defined(__mmask16)
#define __mmask16 simde__mmask16
#endif
#if !defined(__mmask32)
#define __mmask32 simde__mmask32
#endif
#if !defined(__mmask64)
#define __mmask64 simde__mmask64
#endif
#if !defined(_mm512_maskz_loadu_epi32)
#define _mm512_maskz_loadu_epi32(k, p) ::npu_utils::portable_intrinsics::maskz_loadu_epi32(k, p)
#endif
#if !defined(_mm512_maskz_loadu_epi16)
#define _mm512_maskz_loadu_epi16(k, p) ::npu_utils::portable_intrinsics::maskz_loadu_epi16(k, p)
#endif
#if !defined(_mm512_maskz_loadu_epi8)
#define _mm512_maskz_loadu_epi8(k, p) \
  ::npu_utils::portable_intrinsics::maskz_loadu_epi8(static_cast<simde__mmask64>(k), p)
#endif
#if !defined(_mm_maskz_loadu_epi8)
#define _mm_maskz_loadu_epi8(k, p) ::npu_utils::portable_intrinsics::maskz_loadu_epi8(static_cast<simde__mmask16>(k), p)
#endif
#if !defined(_mm512_mask_storeu_epi32)
#define _mm512_mask_storeu_epi32(p, k, a) ::npu_utils::portable_intrinsics::mask_storeu_epi32(p, k, a)
#endif
#if !defined(_mm512_mask_storeu_epi16)
#define _mm512_mask_storeu_epi16(p, k, a) ::npu_utils::portable_intrinsics::mask_storeu_epi16(p, static_cast<simde__mmask32>(k), a)
#endif
#if !defined(_mm512_mask_storeu_epi8)
#define _mm512_mask_storeu_epi8(p, k, a) ::npu_utils::portable_intrinsics::mask_storeu_epi8(p, static_cast<simde__mmask64>(k), a)
#endif
#if !defined(_mm_mask_storeu_epi8)
#define _mm_mask_storeu_epi8(p, k, a) ::npu_utils::portable_intrinsics::mask_storeu_epi8(p, static_cast<simde__mmask16>(k), a)
#endif
#if !defined(_mm512_mask_cvtepi32_storeu_epi8)
#define _mm512_mask_cvtepi32_storeu_epi8(p, k, a) ::npu_utils::portable_intrinsics::mask_cvtepi32_storeu_epi8(p, k, a)
#endif
#if !defined(_mm512_mask_i32gather_epi32)
#define _mm512_mask_i32gather_epi32(src, k, index, base, scale) \
  ::npu_utils::portable_intrinsics::mask_i32gather_epi32(src, k, index, base, scale)
#endif
#if !defined(_mm512_cvtepu8_epi32)
#define _mm512_cvtepu8_epi32(a) ::npu_utils::portable_intrinsics::cvtepu8_epi32(a)
#endif
#if !defined(_mm512_cvtepu8_epi16)
#define _mm512_cvtepu8_epi16(a) ::npu_utils::portable_intrinsics::cvtepu8_epi16(a)
#endif
#if !defined(_mm512_cvtepi32_epi8)
#define _mm512_cvtepi32_epi8(a) ::npu_utils::portable_intrinsics::cvtepi32_epi8(a)
#endif
#if !defined(_mm512_cvtusepi32_epi8)
#define _mm512_cvtusepi32_epi8(a) ::npu_utils::portable_intrinsics::cvtusepi32_epi8(a)
#endif
#if !defined(_mm512_mulhi_epu16)
#define _mm512_mulhi_epu16(a, b) ::npu_utils::portable_intrinsics::mulhi_epu16(a, b)
#endif
#if !defined(_mm512_mask_cmplt_epi32_mask)
#define _mm512_mask_cmplt_epi32_mask(k, a, b) ::npu_utils::portable_intrinsics::mask_cmplt_epi32_mask(k, a, b)
#endif
#elif defined(__x86_64__)
#include <immintrin.h>
#define NPU_TARGET(...) __attribute__((target(__VA_ARGS__)))
#define NPU_VECTOR_OPERAND "+x"
#define NPU_VECTOR_MEMBERS 1
#define NPU_INTRINSICS_NAMESPACE native
#else
#define NPU_TARGET(...)
#define NPU_VECTOR_MEMBERS 0
#define NPU_INTRINSICS_NAMESPACE native
#endif
