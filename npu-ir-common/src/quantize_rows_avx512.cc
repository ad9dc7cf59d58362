// quantize_f32_row's AVX-512 members (quantize_rows_avx512.h): quantize_row_avx2's float route 16
// values a vector and the tail in one masked vector, its rare groups (and rows the float route
// does not take) by that member (quantize_rows_lanes.h), built natively and once more over the
// portable intrinsics for the tests and fuzz replays.
#include "quantize_rows_avx512.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "npu_utils/cpu_level.h"
#include "quantize_rows_lanes.h"

// g++ 12's unmasked AVX-512 conversions and max take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_ir_common::quantize_rows {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

// Sixteen values a vector by quantize_row_avx2's float route (its conditions, bounds and the same
// lane steps, so the same codes), the tail in one masked vector; a group of sixteen, or a tail,
// with some lane near a half or not a number by quantize_row_avx2 itself. Needs what it needs.
template <class S>
NPU_TARGET("avx512f,avx512bw,avx512vl") void quantize_row_avx512(const float* p, size_t n, int32_t zp, double scale, S* out) {
  constexpr int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  const double inverse = 1.0 / scale;
  const float inverse_f = static_cast<float>(inverse);
  const int64_t reach = std::max(std::abs(lo - zp - 1), std::abs(hi - zp + 1));
  const bool by_float = std::isnormal(scale) && std::isnormal(inverse) && std::isnormal(inverse_f) && inverse_f > 0 &&
                        reach <= (int64_t{1} << 18);
  size_t i = 0;
  if (by_float) {
    const __m512 reciprocal = _mm512_set1_ps(inverse_f);
    const __m512 a = _mm512_set1_ps(static_cast<float>(lo - zp - 1)), b = _mm512_set1_ps(static_cast<float>(hi - zp + 1));
    const __m512 near = _mm512_set1_ps(0.5f - static_cast<float>(reach) * 0x1p-20f);
    const __m512i z = _mm512_set1_epi32(zp);
    // The codes of the lanes in `lanes` from p + i, false (nothing stored) where one is near a half
    // or not a number. Lanes left out load as 0, whose quotient is whole.
    const auto sixteen = [&](size_t i, __mmask16 lanes) NPU_TARGET("avx512f,avx512bw,avx512vl") __attribute__((always_inline)) {
      const __m512 x = _mm512_min_ps(b, _mm512_max_ps(a, _mm512_mul_ps(_mm512_castsi512_ps(_mm512_maskz_loadu_epi32(lanes, p + i)), reciprocal)));
      const __m512 r = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      if (_mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_sub_ps(x, r)), near, _CMP_NLT_UQ) != 0) return false;
      // Codes one past the type's range saturate to its bounds in the narrowing.
      const __m512i codes = _mm512_add_epi32(_mm512_cvtps_epi32(r), z);
      const __m128i bytes = std::is_signed_v<S> ? _mm512_cvtsepi32_epi8(codes)
                                                : _mm512_cvtusepi32_epi8(_mm512_max_epi32(codes, _mm512_setzero_si512()));
      _mm_mask_storeu_epi8(out + i, lanes, bytes);
      return true;
    };
    for (; i + 16 <= n; i += 16) {
      fetch_ahead(p + i);
      if (!sixteen(i, 0xFFFF)) quantize_row_avx2(p + i, 16, zp, scale, out + i);
    }
    // The tail in one masked vector: a short row (a classifier's ten scores) pays no AVX2 set-up
    // and no scalar divisions.
    if (i < n && sixteen(i, static_cast<__mmask16>((1u << (n - i)) - 1))) return;
  }
  quantize_row_avx2(p + i, n - i, zp, scale, out + i);
}

}  // namespace

constexpr QuantizeRowWideMembers kWideMembers{&quantize_row_avx512<std::int8_t>, &quantize_row_avx512<std::uint8_t>};

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kWideMembersRegistered =
    (set_portable_quantize_row_members(&portable_intrinsics::kWideMembers), true);
#else
namespace {
std::atomic<const QuantizeRowWideMembers*> g_portable_wide{nullptr};
}  // namespace

void set_portable_quantize_row_members(const QuantizeRowWideMembers* members) { g_portable_wide.store(members); }

const QuantizeRowWideMembers* quantize_row_wide_members(npu_utils::CpuLevel level) {
  // NPU_CPU_LEVEL=simde-avx512: the portable second build's members, where linked, for every
  // request (the process's level is then portable, which callers pass).
  if (const std::optional<npu_utils::CpuLevel> emulated = npu_utils::portable_intrinsics_level())
    return *emulated == npu_utils::CpuLevel::Avx512 ? g_portable_wide.load() : nullptr;
#if NPU_VECTOR_MEMBERS
  if (std::min(level, npu_utils::cpu_level()) == npu_utils::CpuLevel::Avx512) return &native::kWideMembers;
#else
  (void)level;
#endif
  return nullptr;
}
#endif

}  // namespace npu_ir_common::quantize_rows
