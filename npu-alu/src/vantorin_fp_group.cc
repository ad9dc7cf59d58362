// Four-lane grouped adder of the second generation's vector-engine floating-point unit.
#include "npu_alu/vantorin_fp_group.h"

#include <bit>
#include <cstdlib>
#include <string>

#include "npu_alu/vantorin_fp_vector.h"
#include "npu_utils/error.h"

namespace npu_alu {

namespace {

using Special = neural_engine_v2::tensor::SpecialValue;

Special classify(std::uint32_t bits) {
  const std::uint32_t e = (bits >> 23) & 0xFF, f = bits & 0x7FFFFF;
  const bool neg = (bits >> 31) != 0;
  if (e == 255) return {f != 0 ? Special::NaN : Special::Inf, neg};
  if ((bits & 0x7FFFFFFF) == 0) return {Special::Zero, neg};
  return {Special::Finite, neg};
}

// Lane value with two guard bits, aligned to exponent emax and rounded to nearest, ties away.
std::int64_t aligned(std::uint32_t bits, std::uint32_t emax) {
  const std::uint32_t e = (bits >> 23) & 0xFF;
  const std::int64_t m = e != 0 ? (std::int64_t{1} << 23) + (bits & 0x7FFFFF) : 0;
  const std::int64_t v = (bits >> 31) != 0 ? -4 * m : 4 * m;
  const std::uint32_t d = emax - e;
  if (d > 26) return 0;
  if (d == 0) return v;
  const std::int64_t q = v >> d;  // floor
  const std::int64_t rem = v - (q << d);
  const std::int64_t half = std::int64_t{1} << (d - 1);
  return q + ((v >= 0 ? rem >= half : rem > half) ? 1 : 0);
}

std::uint32_t round_sum(std::int64_t s, std::uint32_t emax) {
  if (s == 0) return 0;
  const std::uint32_t sign = s < 0 ? 0x80000000u : 0;
  const auto mag = static_cast<std::uint64_t>(s < 0 ? -s : s);
  const int l = 63 - std::countl_zero(mag);
  const std::uint64_t n = l <= 27 ? mag << (27 - l) : mag >> (l - 27);  // |S| < 2^28, so l <= 27
  std::uint64_t q = n >> 4;
  const bool round = ((n >> 3) & 1) != 0, sticky = (n & 7) != 0;
  if (round && (sticky || (q & 1) != 0)) ++q;
  std::int64_t exp = static_cast<std::int64_t>(emax) + l - 25;
  if (q == (std::uint64_t{1} << 24)) {
    q = std::uint64_t{1} << 23;
    ++exp;
  }
  if (exp <= 0) return sign;
  if (exp > 254) return sign | 0x7F800000u;
  return sign | (static_cast<std::uint32_t>(exp) << 23) | static_cast<std::uint32_t>(q & 0x7FFFFF);
}

std::uint32_t group_sum(const std::uint32_t* lanes, std::size_t m) {
  std::uint32_t emax = 0;
  Special special;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t e = (lanes[i] >> 23) & 0xFF;
    if (e > emax) emax = e;
    special = special + classify(lanes[i]);
  }
  switch (special.kind) {
    case Special::NaN:
      return 0x7FC00000u;
    case Special::Inf:
      return (special.negative ? 0x80000000u : 0) | 0x7F800000u;
    case Special::Zero:
      return special.negative ? 0x80000000u : 0;
    case Special::Finite:
      break;
  }
  std::int64_t s = 0;
  for (std::size_t i = 0; i < m; ++i) s += aligned(lanes[i], emax);
  return round_sum(s, emax);
}

}  // namespace

std::array<float, 4> vantorin_fp_group(std::span<const float> values, std::uint32_t group_size) {
  if (values.size() != 4)
    throw npu::Panic("assertion `left == right` failed\n  left: " + std::to_string(values.size()) + "\n right: 4");
  if (group_size > 4 || group_size == 0) throw npu::Panic("assertion failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
  std::uint32_t lanes[4];
  for (int i = 0; i < 4; ++i) lanes[i] = std::bit_cast<std::uint32_t>(values[static_cast<std::size_t>(i)]);
  std::array<float, 4> out{};
  std::size_t g = 0;
  for (std::size_t start = 0; start < 4; start += group_size, ++g) {
    const std::size_t m = std::min<std::size_t>(group_size, 4 - start);
    out[g] = std::bit_cast<float>(group_sum(lanes + start, m));
  }
  return out;
}

}  // namespace npu_alu
