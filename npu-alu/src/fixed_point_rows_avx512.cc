// requantize_row's AVX-512 members (fixed_point_rows_avx512.h): requantize_row_avx2_impl's steps on
// 16 lanes, the one-rounding right shift by the depthwise rows' 16-lane form of it (WideRequant), a
// last part below 16 through lanes masked to it (nothing read or written past the row, and no
// overflow counted outside it), so that every code and every failure is the AVX2 member's.
#include "fixed_point_rows_avx512.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>

#include "depthwise_row_parts.h"
#include "npu_alu/fixed_point_lanes.h"
#include "npu_utils/cpu_level.h"

// g++ 12's unmasked AVX-512 forms take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_alu::fixed_point_rows {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

#define NPU_ROWS_AVX512 NPU_TARGET("avx2,fma,avx512f,avx512bw") __attribute__((always_inline))

using i32 = std::int32_t;

// Sixteen lanes held at T's bounds as codes in order: the saturating packs to i16 and then to T's
// bytes of the AVX2 member, each quarter's four codes then gathered.
template <class T>
NPU_ROWS_AVX512 inline __m128i held_codes(__m512i v) {
  const __m512i words = _mm512_packs_epi32(v, v);
  const __m512i bytes = std::is_signed_v<T> ? _mm512_packs_epi16(words, words) : _mm512_packus_epi16(words, words);
  const __m512i quarters = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_castsi512_si128(_mm512_maskz_permutexvar_epi32(0xFFFF, quarters, bytes));
}
// dst[i] from lane(values, mask) of x's 16 values a round, i < n; a last part below 16 from lanes
// masked to it (the others 0, and outside the mask given).
template <class T, class Lane>
NPU_ROWS_AVX512 inline void codes_of_row(const i32* x, std::size_t n, T* dst, Lane&& lane) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     held_codes<T>(lane(_mm512_loadu_si512(x + i), static_cast<__mmask16>(0xFFFF))));
  if (i < n) {
    const auto k = static_cast<__mmask16>((1u << (n - i)) - 1u);
    alignas(16) T part[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), held_codes<T>(lane(_mm512_maskz_loadu_epi32(k, x + i), k)));
    std::memcpy(dst + i, part, n - i);
  }
}

// lanes::RequantLanes of one multiplier and shift.
using RequantLanes = lanes::RequantLanes16;
NPU_ROWS_AVX512 inline RequantLanes requant_lanes(i32 multiplier, std::int8_t shift) {
  return lanes::requant_lanes16(_mm512_set1_epi32(multiplier), _mm512_set1_epi32(shift));
}

// requantize_lanes_avx2: x + bias requantized, then the offset, whose overflow in a lane of the
// row marks `bad` (where kMayOverflow: the caller proved that none can otherwise).
template <class T, bool kLeft, bool kMin, bool kMayOverflow>
NPU_ROWS_AVX512 inline bool requantize_lanes(const i32* x, i32 bias, const RequantLanes& q, i32 offset, T* dst,
                                             std::size_t n) {
  const __m512i b = _mm512_set1_epi32(bias), off = _mm512_set1_epi32(offset);
  __m512i bad = _mm512_setzero_si512();
  codes_of_row<T>(x, n, dst, [&](__m512i v, __mmask16 k) NPU_ROWS_AVX512 {
    const __m512i rounded = lanes::requantized16<kLeft, kMin>(_mm512_add_epi32(v, b), q);
    const __m512i sum = _mm512_add_epi32(rounded, off);
    // A signed sum overflows when its sign differs from both operands' signs.
    if constexpr (kMayOverflow)
      bad = _mm512_mask_or_epi32(bad, k, bad,
                                 _mm512_and_si512(_mm512_xor_si512(rounded, sum), _mm512_xor_si512(off, sum)));
    return sum;
  });
  return _mm512_cmpgt_epi32_mask(_mm512_setzero_si512(), bad) == 0;
}

// right_shift_row_avx2: the one rounding with the offset in it, x + bias where kBias.
template <class T, bool kBias, bool kHeld>
NPU_ROWS_AVX512 inline void right_shift_row(const i32* x, i32 bias, const lanes::RightShiftLanes& q, T* dst,
                                            std::size_t n) {
  const depthwise_rows::WideRequant<depthwise_rows::ShiftRequant<kHeld>> wide(depthwise_rows::ShiftRequant<kHeld>{q});
  const __m512i b = _mm512_set1_epi32(bias);
  codes_of_row<T>(x, n, dst, [&](__m512i v, __mmask16) NPU_ROWS_AVX512 {
    if constexpr (kBias) v = _mm512_add_epi32(v, b);
    return wide(v);
  });
}

#undef NPU_ROWS_AVX512

// requantize_row_avx2_impl's routes, picked alike.
template <class T>
NPU_TARGET("avx2,fma,avx512f,avx512bw")
bool requantize_row_avx512(const i32* x, i32 bias, i32 multiplier, std::int8_t shift, i32 offset, T* dst,
                           std::size_t n, bool folds) {
  if (lanes::RightShiftConstants c; lanes::right_shift_constants(multiplier, shift, offset, c)) {
    if (offset <= std::numeric_limits<T>::min()) {
      if (bias == 0 || folds) right_shift_row<T, false, true>(x, bias, lanes::held_lanes_with_bias(multiplier, c, bias), dst, n);
      else right_shift_row<T, true, true>(x, bias, lanes::right_shift_lanes(multiplier, c), dst, n);
      return true;
    }
    const lanes::RightShiftLanes q = lanes::right_shift_lanes(multiplier, c);
    if (bias == 0) right_shift_row<T, false, false>(x, bias, q, dst, n);
    else right_shift_row<T, true, false>(x, bias, q, dst, n);
    return true;
  }
  const RequantLanes q = requant_lanes(multiplier, shift);
  // A right shift of at least one leaves |rounded| <= 2^30, to which an offset of size below
  // 2^30 - 1 adds no overflow.
  const bool may_overflow = shift >= 0 || offset <= -((1 << 30) - 1) || offset >= (1 << 30) - 1;
  const bool min_multiplier = multiplier == std::numeric_limits<i32>::min();
  if (shift > 0) {
    if (min_multiplier) return requantize_lanes<T, true, true, true>(x, bias, q, offset, dst, n);
    return requantize_lanes<T, true, false, true>(x, bias, q, offset, dst, n);
  }
  if (min_multiplier) return requantize_lanes<T, false, true, true>(x, bias, q, offset, dst, n);
  if (may_overflow) return requantize_lanes<T, false, false, true>(x, bias, q, offset, dst, n);
  return requantize_lanes<T, false, false, false>(x, bias, q, offset, dst, n);
}

}  // namespace

constexpr WideMembers kWideMembers{&requantize_row_avx512<std::int8_t>, &requantize_row_avx512<std::uint8_t>};

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kWideMembersRegistered =
    (set_portable_wide_members(&portable_intrinsics::kWideMembers), true);
#else
namespace {
std::atomic<const WideMembers*> g_portable_wide{nullptr};
}  // namespace

void set_portable_wide_members(const WideMembers* members) { g_portable_wide.store(members); }

const WideMembers* wide_members() {
  // NPU_CPU_LEVEL=simde-avx512: the portable second build's members, where linked (the process's
  // level is then portable).
  if (const std::optional<npu_utils::CpuLevel> emulated = npu_utils::portable_intrinsics_level())
    return *emulated == npu_utils::CpuLevel::Avx512 ? g_portable_wide.load() : nullptr;
#if NPU_VECTOR_MEMBERS
  if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx512)) return &native::kWideMembers;
#endif
  return nullptr;
}
#endif

}  // namespace npu_alu::fixed_point_rows
