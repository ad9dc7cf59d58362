// The row form of the quantized multiplication: the steps of multiply_by_quantized_multiplier
// (left shift saturated to i32, rounding doubling high product, rounding right shift) without
// branches, in members for each vector level.
#include "npu_alu/fixed_point_rows.h"

#include <limits>

#include "npu_alu/fixed_point.h"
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

}  // namespace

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
