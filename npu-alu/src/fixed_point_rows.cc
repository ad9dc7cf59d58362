// The row form of the quantized multiplication: the steps of multiply_by_quantized_multiplier
// (left shift saturated to i32, rounding doubling high product, rounding right shift) without
// branches, in members for each vector level.
#include "npu_alu/fixed_point_rows.h"

#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_alu/fixed_point.h"
#include "npu_alu/fixed_point_lanes.h"
#include "fixed_point_rows_avx512.h"
#include "npu_utils/error.h"
#include "row_members.h"

namespace npu_alu {

namespace {

constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

__attribute__((always_inline)) inline void rows_in_range_loop(const std::int32_t* x, const std::int32_t* m,
                                                              const std::int32_t* s, std::int32_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t shift = s[i];
    const std::int32_t left = shift > 0 ? shift : 0, right = shift < 0 ? -shift : 0;
    // x · 2^left fits 63 bits for left <= 30; then held to i32.
    std::int64_t y = static_cast<std::int64_t>(x[i]) << left;
    y = y < kMin32 ? kMin32 : (y > kMax32 ? kMax32 : y);
    // Rounding doubling high product, the division by 2^31 truncating toward zero;
    // (-2^31)·(-2^31) saturates.
    const std::int64_t p = y * m[i];
    const std::int64_t nudged = p + (p >= 0 ? (std::int64_t{1} << 30) : 1 - (std::int64_t{1} << 30));
    const std::int64_t q = (nudged + ((nudged >> 63) & ((std::int64_t{1} << 31) - 1))) >> 31;
    const std::int32_t z = (y == kMin32 && m[i] == kMin32) ? static_cast<std::int32_t>(kMax32) : static_cast<std::int32_t>(q);
    // Rounding division by 2^right, halves away from zero (masks in 32 bits: a 64-bit shift by a
    // variable count does not vectorise beside 32-bit lanes).
    const std::int32_t mask = static_cast<std::int32_t>((1u << right) - 1u);
    const std::int32_t rem = z & mask;
    const std::int32_t threshold = (mask >> 1) + (z < 0 ? 1 : 0);
    out[i] = (z >> right) + (rem > threshold ? 1 : 0);
  }
}

// The overflow test in 32 bits, so that the loop vectorises.
template <class T>
__attribute__((always_inline)) inline bool offset_rows(const std::int32_t* x, std::int32_t offset, T* dst, std::size_t n) {
  std::uint32_t bad = 0;
  const std::uint32_t b = static_cast<std::uint32_t>(offset);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = static_cast<std::uint32_t>(x[i]), sum = a + b;
    bad |= (a ^ sum) & (b ^ sum);
    const std::int32_t v = static_cast<std::int32_t>(sum);
    constexpr std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    dst[i] = static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
  }
  return (bad >> 31) == 0;
}

NPU_ROW_MEMBERS(void, rows_in_range,
                (const std::int32_t* x, const std::int32_t* m, const std::int32_t* s, std::int32_t* out, std::size_t n),
                (x, m, s, out, n), rows_in_range_loop)
NPU_ROW_MEMBERS(bool, offset_rows_i8, (const std::int32_t* x, std::int32_t offset, std::int8_t* dst, std::size_t n),
                (x, offset, dst, n), offset_rows<std::int8_t>)
NPU_ROW_MEMBERS(bool, offset_rows_u8, (const std::int32_t* x, std::int32_t offset, std::uint8_t* dst, std::size_t n),
                (x, offset, dst, n), offset_rows<std::uint8_t>)

// The plain member of requantize_row: the scalar steps element by element, on x[i] + bias
// (wrapping, as the kernels' proven sums are added).
template <class T>
bool requantize_row_portable(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                             std::int32_t offset, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto biased = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[i]) + static_cast<std::uint32_t>(bias));
    std::int32_t v = 0;
    if (__builtin_add_overflow(multiply_by_quantized_multiplier(biased, multiplier, shift), offset, &v)) return false;
    constexpr std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    dst[i] = static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
  }
  return true;
}

#if defined(__x86_64__)
// Eight lanes of requantize_row: the lanes' quantized multiplication, then the offset, whose
// overflow marks `bad` (where kMayOverflow: the caller proved that none can otherwise).
template <bool kLeft, bool kMin, bool kMayOverflow>
__attribute__((target("avx2"), always_inline)) inline __m256i requantized_lanes(__m256i x, const lanes::RequantLanes& q,
                                                                               __m256i offset, __m256i& bad) {
  const __m256i rounded = lanes::requantized<kLeft, kMin>(x, q);
  const __m256i sum = _mm256_add_epi32(rounded, offset);
  // A signed sum overflows when its sign differs from both operands' signs.
  if constexpr (kMayOverflow)
    bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_xor_si256(rounded, sum), _mm256_xor_si256(offset, sum)));
  return sum;
}

// Eight lanes held at T's bounds as codes, in the low eight bytes: the saturating packs to i16 and
// then to T's bytes hold each lane at T's bounds.
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m128i held_codes(__m256i v) {
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  if constexpr (std::is_signed_v<T>) return _mm_packs_epi16(words, words);
  else return _mm_packus_epi16(words, words);
}

template <class T, bool kLeft, bool kMin, bool kMayOverflow>
__attribute__((target("avx2"), always_inline)) inline void requantize_eight(const std::int32_t* from, __m256i bias,
                                                                           const lanes::RequantLanes& q, __m256i offset,
                                                                           T* to, __m256i& bad) {
  const __m256i v = requantized_lanes<kLeft, kMin, kMayOverflow>(
      _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)), bias), q, offset, bad);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to), held_codes<T>(v));
}

template <class T, bool kLeft, bool kMin, bool kMayOverflow>
__attribute__((target("avx2"), always_inline)) inline bool requantize_lanes_avx2(const std::int32_t* x, __m256i bias,
                                                                                const lanes::RequantLanes& q,
                                                                                __m256i offset, T* dst, std::size_t n) {
  __m256i bad = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) requantize_eight<T, kLeft, kMin, kMayOverflow>(x + i, bias, q, offset, dst + i, bad);
  if (i < n && n >= 8) {
    // The last eight once more, overlapping: the same codes and overflows again.
    requantize_eight<T, kLeft, kMin, kMayOverflow>(x + n - 8, bias, q, offset, dst + n - 8, bad);
  } else if (i < n) {
    // A short row through lanes that repeat its last value, so that no other value's overflow counts.
    alignas(32) std::int32_t tail[8];
    for (std::size_t k = 0; k < 8; ++k) tail[k] = x[k < n ? k : n - 1];
    alignas(16) T bytes[8];
    requantize_eight<T, kLeft, kMin, kMayOverflow>(tail, bias, q, offset, bytes, bad);
    std::memcpy(dst, bytes, n);
  }
  return _mm256_movemask_ps(_mm256_castsi256_ps(bad)) == 0;
}

// Thirty-two lanes held at T's bounds as codes in one store.
template <class T>
__attribute__((target("avx2"), always_inline)) inline void keep_thirty_two(__m256i v0, __m256i v1, __m256i v2, __m256i v3,
                                                                          T* to) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), lanes::thirty_two_codes<T>(v0, v1, v2, v3));
}

// requantize_row where every value shifts right with a positive multiplier and the offset folds
// into the rounding (lanes::right_shift_constants): no addition can overflow. kHeld: the offset is
// at most T's minimum, so that one constant serves every lane (lanes::offset_requantized_held).
template <bool kBias, bool kHeld>
__attribute__((target("avx2"), always_inline)) inline __m256i right_shifted_at(const std::int32_t* from, __m256i bias,
                                                                              const lanes::RightShiftLanes& q) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  if constexpr (kBias) v = _mm256_add_epi32(v, bias);
  return lanes::offset_requantized_as<kHeld>(v, q);
}
template <class T, bool kBias, bool kHeld>
__attribute__((target("avx2"), always_inline)) inline void right_shift_row_avx2(const std::int32_t* x, __m256i bias,
                                                                               const lanes::RightShiftLanes& q, T* dst,
                                                                               std::size_t n) {
  const auto at = [&](const std::int32_t* from)
                      __attribute__((target("avx2"), always_inline)) { return right_shifted_at<kBias, kHeld>(from, bias, q); };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) keep_thirty_two(at(x + i), at(x + i + 8), at(x + i + 16), at(x + i + 24), dst + i);
  for (; i + 8 <= n; i += 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), held_codes<T>(at(x + i)));
  if (i < n && n >= 8) {
    // The last eight once more, overlapping: the same codes again.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + n - 8), held_codes<T>(at(x + n - 8)));
  } else if (i < n) {
    alignas(32) std::int32_t tail[8] = {};
    std::memcpy(tail, x, n * sizeof(std::int32_t));
    alignas(16) T bytes[8];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), held_codes<T>(at(tail)));
    std::memcpy(dst, bytes, n);
  }
}

// requantize_row_avx2 of x[i] + bias: `folds` where every x[i] + bias lies inside i32 (the
// caller proved it), so that where one constant serves the bias folds into it
// (lanes::held_lanes_with_bias); otherwise added, wrapping.
template <class T>
__attribute__((target("avx2"))) bool requantize_row_avx2_impl(const std::int32_t* x, std::int32_t bias,
                                                              std::int32_t multiplier, std::int8_t shift,
                                                              std::int32_t offset, T* dst, std::size_t n, bool folds) {
  // The usual case, a right shift: one rounding per value, the offset in it.
  if (lanes::RightShiftConstants c; lanes::right_shift_constants(multiplier, shift, offset, c)) {
    const __m256i b = _mm256_set1_epi32(bias);
    if (offset <= std::numeric_limits<T>::min()) {
      if (bias == 0 || folds) right_shift_row_avx2<T, false, true>(x, b, lanes::held_lanes_with_bias(multiplier, c, bias), dst, n);
      else right_shift_row_avx2<T, true, true>(x, b, lanes::right_shift_lanes(multiplier, c), dst, n);
      return true;
    }
    const lanes::RightShiftLanes q = lanes::right_shift_lanes(multiplier, c);
    if (bias == 0) right_shift_row_avx2<T, false, false>(x, b, q, dst, n);
    else right_shift_row_avx2<T, true, false>(x, b, q, dst, n);
    return true;
  }
  const lanes::RequantLanes q = lanes::requant_lanes(_mm256_set1_epi32(multiplier), _mm256_set1_epi32(shift));
  const __m256i off = _mm256_set1_epi32(offset), b = _mm256_set1_epi32(bias);
  // A right shift of at least one leaves |rounded| <= 2^30, to which an offset of size below
  // 2^30 - 1 adds no overflow.
  const bool may_overflow = shift >= 0 || offset <= -((1 << 30) - 1) || offset >= (1 << 30) - 1;
  if (q.shifts_left) {
    if (q.min_multiplier) return requantize_lanes_avx2<T, true, true, true>(x, b, q, off, dst, n);
    return requantize_lanes_avx2<T, true, false, true>(x, b, q, off, dst, n);
  }
  if (q.min_multiplier) return requantize_lanes_avx2<T, false, true, true>(x, b, q, off, dst, n);
  if (may_overflow) return requantize_lanes_avx2<T, false, false, true>(x, b, q, off, dst, n);
  return requantize_lanes_avx2<T, false, false, false>(x, b, q, off, dst, n);
}
template <class T>
bool requantize_row_avx2(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                         std::int32_t offset, T* dst, std::size_t n) {
  return requantize_row_avx2_impl(x, bias, multiplier, shift, offset, dst, n, false);
}
template <class T>
bool requantize_in_range_row_avx2(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                                  std::int32_t offset, T* dst, std::size_t n) {
  return requantize_row_avx2_impl(x, bias, multiplier, shift, offset, dst, n, true);
}
#endif

// The row members of requantize_biased_row (kInRange false) and requantize_in_range_row.
template <class T, bool kInRange>
bool requantize_row_member(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                           std::int32_t offset, T* dst, std::size_t n) {
#if defined(__x86_64__)
  // The AVX-512 level's members on 16 lanes (fixed_point_rows_avx512.cc; unmeasured: no such
  // machine here), the AVX2 one at Avx2.
  static const fixed_point_rows::WideMembers* const wide = fixed_point_rows::wide_members();
  if (wide) return wide->row<T>()(x, bias, multiplier, shift, offset, dst, n, kInRange);
  constexpr auto avx2 = kInRange ? &requantize_in_range_row_avx2<T> : &requantize_row_avx2<T>;
  static const auto member = row_members::pick(&requantize_row_portable<T>, avx2, avx2);
  return member(x, bias, multiplier, shift, offset, dst, n);
#else
  return requantize_row_portable(x, bias, multiplier, shift, offset, dst, n);
#endif
}

}  // namespace

template <class T>
bool requantize_row(const std::int32_t* x, std::int32_t multiplier, std::int8_t shift, std::int32_t offset, T* dst,
                    std::size_t n) {
  return requantize_biased_row(x, 0, multiplier, shift, offset, dst, n);
}
template <class T>
bool requantize_biased_row(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                           std::int32_t offset, T* dst, std::size_t n) {
  if (shift < -31 || shift > 30) throw npu::Panic("assertion failed: a shift in -31..30");
  return requantize_row_member<T, false>(x, bias, multiplier, shift, offset, dst, n);
}
template <class T>
bool requantize_in_range_row(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                             std::int32_t offset, T* dst, std::size_t n) {
  if (shift < -31 || shift > 30) throw npu::Panic("assertion failed: a shift in -31..30");
  return requantize_row_member<T, true>(x, bias, multiplier, shift, offset, dst, n);
}
#define NPU_ALU_REQUANTIZE_ROWS(T)                                                                                  \
  template bool requantize_row<T>(const std::int32_t*, std::int32_t, std::int8_t, std::int32_t, T*, std::size_t); \
  template bool requantize_biased_row<T>(const std::int32_t*, std::int32_t, std::int32_t, std::int8_t, std::int32_t, \
                                         T*, std::size_t);                                                          \
  template bool requantize_in_range_row<T>(const std::int32_t*, std::int32_t, std::int32_t, std::int8_t, std::int32_t, \
                                           T*, std::size_t);
NPU_ALU_REQUANTIZE_ROWS(std::int8_t)
NPU_ALU_REQUANTIZE_ROWS(std::uint8_t)
#undef NPU_ALU_REQUANTIZE_ROWS

template <>
bool add_offset_saturated<std::int8_t>(const std::int32_t* x, std::int32_t offset, std::int8_t* dst, std::size_t n) {
  return offset_rows_i8(x, offset, dst, n);
}
template <>
bool add_offset_saturated<std::uint8_t>(const std::int32_t* x, std::int32_t offset, std::uint8_t* dst, std::size_t n) {
  return offset_rows_u8(x, offset, dst, n);
}

void multiply_by_quantized_multipliers(const std::int32_t* x, const std::int32_t* multipliers, const std::int8_t* shifts,
                                       std::int32_t* out, std::size_t n) {
  // A bitwise test, so that the check vectorises too.
  int outside = 0;
  for (std::size_t i = 0; i < n; ++i) outside |= static_cast<int>(shifts[i] < -31) | static_cast<int>(shifts[i] > 30);
  if (outside == 0) {
    // Shifts widened first: a loop that widens bytes to 64 bits does not vectorise.
    std::int32_t wide[64];
    for (std::size_t i0 = 0; i0 < n; i0 += 64) {
      const std::size_t len = n - i0 < 64 ? n - i0 : 64;
      for (std::size_t i = 0; i < len; ++i) wide[i] = shifts[i0 + i];
      rows_in_range(x + i0, multipliers + i0, wide, out + i0, len);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = multiply_by_quantized_multiplier(x[i], multipliers[i], shifts[i]);
}

}  // namespace npu_alu
