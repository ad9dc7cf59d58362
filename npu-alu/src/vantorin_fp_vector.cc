// Model of the second generation's vector floating-point dot-product and masked-maximum kernels.
#include "npu_alu/vantorin_fp_vector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "npu_alu/f8.h"
#include "npu_utils/error.h"

namespace npu_alu {

namespace neural_engine_v2 {

namespace {

using tensor::SpecialValue;

constexpr std::size_t kOperandBytes = 64;
constexpr std::size_t kMaxResults = 32;
constexpr std::uint16_t kMaskedOut = 0xFF80;  // bfloat16 negative infinity
constexpr std::uint32_t kQuietNan = 0x7FC00000u;

// Lanes of one operand: 64 bytes for the 8-bit formats, 32 words for bfloat16.
using Lanes = std::vector<std::uint16_t>;
using Results = std::array<std::uint32_t, kMaxResults>;

// A lane's datapath form: the value is significand * 2^(exponent - bias) up to a fixed scale.
struct Decoded {
  std::int64_t significand;
  std::int64_t exponent;
  bool negative;
};

std::uint32_t fp8_e4m3_to_f32(std::uint8_t code) { return std::bit_cast<std::uint32_t>(f8_e4::to_f32(code)); }
std::uint32_t fp8_e5m2_to_f32(std::uint8_t code) { return std::bit_cast<std::uint32_t>(f8_e5::to_f32(code)); }

SpecialValue ve_fp_classify_e4m3(std::uint16_t lane) {
  const bool negative = (lane & 0x80) != 0;
  if ((lane & 0x7F) == 0x7F) return {SpecialValue::NaN, negative};  // no infinities in this format
  if ((lane & 0x7F) == 0) return {SpecialValue::Zero, negative};
  return {SpecialValue::Finite, negative};
}

SpecialValue ve_fp_classify_e5m2(std::uint16_t lane) {
  const bool negative = (lane & 0x80) != 0;
  if (((lane >> 2) & 0x1F) == 0x1F) return {(lane & 3) == 0 ? SpecialValue::Inf : SpecialValue::NaN, negative};
  if ((lane & 0x7F) == 0) return {SpecialValue::Zero, negative};
  return {SpecialValue::Finite, negative};
}

SpecialValue ve_fp_classify_bf16(std::uint16_t lane) {
  const bool negative = (lane & 0x8000) != 0;
  const std::uint32_t e = (lane >> 7) & 0xFF;
  if (e == 0xFF) return {(lane & 0x7F) == 0 ? SpecialValue::Inf : SpecialValue::NaN, negative};
  if (e == 0) return {SpecialValue::Zero, negative};  // subnormals read as zero
  return {SpecialValue::Finite, negative};
}

// 8-bit lanes carry a 4-bit significand (three fraction bits after the point) whatever the
// format's fraction width; a zero exponent field reads as exponent 1 without the implicit one.
template <int ManBits>
Decoded decode_fp8(std::uint16_t lane) {
  const std::int64_t e = (lane & 0x7F) >> ManBits, frac = lane & ((1 << ManBits) - 1);
  return {((e != 0 ? std::int64_t{1} << ManBits : 0) + frac) << (3 - ManBits), e != 0 ? e : 1, (lane & 0x80) != 0};
}

// Zero and subnormal lanes never reach the datapath, so the implicit one is always set.
Decoded decode_bf16(std::uint16_t lane) { return {128 + (lane & 0x7F), (lane >> 7) & 0xFF, (lane & 0x8000) != 0}; }

// The upper half of the lane's exact single-precision value, as the maximum compares it.
std::uint16_t max_value_e4m3(std::uint16_t lane) {
  return static_cast<std::uint16_t>(fp8_e4m3_to_f32(static_cast<std::uint8_t>(lane)) >> 16);
}
std::uint16_t max_value_e5m2(std::uint16_t lane) {
  return static_cast<std::uint16_t>(fp8_e5m2_to_f32(static_cast<std::uint8_t>(lane)) >> 16);
}
// Subnormal bfloat16 lanes are flushed to a zero of their sign.
std::uint16_t max_value_bf16(std::uint16_t lane) {
  return ((lane >> 7) & 0xFF) == 0 ? static_cast<std::uint16_t>(lane & 0x8000) : lane;
}

// One row per lane format: everything the shared kernels need to know of it.
struct LaneFormat {
  std::size_t lanes;        // lanes per 64-byte operand
  int product_scale;        // P = significand_a * significand_b * 2^product_scale
  int exponent_offset;      // K: result exponent = Emax + L + K
  SpecialValue (*classify)(std::uint16_t);
  Decoded (*decode)(std::uint16_t);
  std::uint16_t (*max_value)(std::uint16_t);
};

constexpr LaneFormat kE4M3{64, 8, 85, ve_fp_classify_e4m3, decode_fp8<3>, max_value_e4m3};
constexpr LaneFormat kE5M2{64, 8, 69, ve_fp_classify_e5m2, decode_fp8<2>, max_value_e5m2};
constexpr LaneFormat kBf16{32, 0, -155, ve_fp_classify_bf16, decode_bf16, max_value_bf16};

// `shift` levels of pairwise merging: entry k of a level merges entries 2k and 2k+1 of the one
// before. What is left are the group values (none once a group would exceed the lanes).
template <class T, class Merge>
std::vector<T> merge_levels(std::vector<T> level, unsigned shift, Merge merge) {
  for (unsigned s = 0; s < shift && !level.empty(); ++s) {
    std::vector<T> next(level.size() / 2);
    for (std::size_t k = 0; k < next.size(); ++k) next[k] = merge(level[2 * k], level[2 * k + 1]);
    level = std::move(next);
  }
  return level;
}

// The special value of a lane product: a zero operand zeroes it even against a NaN or infinity.
SpecialValue product_special(SpecialValue a, SpecialValue b) {
  const bool sign = a.negative != b.negative;
  if (a.kind == SpecialValue::NaN) return {b.kind == SpecialValue::Zero ? SpecialValue::Zero : SpecialValue::NaN, false};
  if (b.kind == SpecialValue::NaN) return {a.kind == SpecialValue::Zero ? SpecialValue::Zero : SpecialValue::NaN, false};
  if (a.kind == SpecialValue::Inf) return {b.kind == SpecialValue::Zero ? SpecialValue::Zero : SpecialValue::Inf, sign};
  if (b.kind == SpecialValue::Inf) return {a.kind == SpecialValue::Zero ? SpecialValue::Zero : SpecialValue::Inf, sign};
  const bool zero = a.kind == SpecialValue::Zero || b.kind == SpecialValue::Zero;
  return {zero ? SpecialValue::Zero : SpecialValue::Finite, sign};
}

// The masked maximum's merge: only a NaN survives as a special value.
SpecialValue max_special(SpecialValue a, SpecialValue b) {
  if (a.kind == SpecialValue::NaN || b.kind == SpecialValue::NaN) return {SpecialValue::NaN, false};
  return {SpecialValue::Finite, a.negative && b.negative};
}

// v shifted right by d, rounded to nearest with ties away from zero; lanes more than 30 steps
// below the group's largest exponent are dropped.
std::int64_t align(std::int64_t v, std::int64_t d) {
  if (d > 30) return 0;
  if (d == 0) return v;
  const std::int64_t q = v >> d;  // floor
  const std::int64_t rem = v - q * (std::int64_t{1} << d);
  const std::int64_t half = std::int64_t{1} << (d - 1);
  return q + ((v >= 0 ? rem >= half : rem > half) ? 1 : 0);
}

// Rounds the exact group sum once to single precision (nearest, ties to even); no subnormal
// results: an exponent of 0 or less gives a zero of the sum's sign.
std::uint32_t round_sum(std::int64_t s, std::int64_t exponent_base) {
  if (s == 0) return 0;
  const std::uint32_t sign = s < 0 ? 0x80000000u : 0u;
  const auto mag = static_cast<std::uint64_t>(s < 0 ? -s : s);
  const int l = 63 - std::countl_zero(mag);
  // Leading one at bit 36; sums stay below 2^36, so this only ever shifts left.
  const std::uint64_t n = l <= 36 ? mag << (36 - l) : mag >> (l - 36);
  std::uint64_t q = n >> 13;
  const bool round = ((n >> 12) & 1) != 0, sticky = (n & 0xFFF) != 0;
  if (round && (sticky || (q & 1) != 0)) ++q;
  std::int64_t e = exponent_base + l;
  if (q == (std::uint64_t{1} << 24)) {
    q = std::uint64_t{1} << 23;
    ++e;
  }
  if (e <= 0) return sign;
  if (e >= 255) return sign | 0x7F800000u;
  return sign | (static_cast<std::uint32_t>(e) << 23) | static_cast<std::uint32_t>(q & 0x7FFFFF);
}

// Per-group sums of the lane products, before the special values are applied.
std::vector<std::uint32_t> ve_fp_dot(const LaneFormat& f, const Lanes& a, const Lanes& b,
                                     const std::vector<SpecialValue>& products, unsigned shift) {
  std::vector<std::int64_t> p(f.lanes, 0), x(f.lanes, 0);
  for (std::size_t i = 0; i < f.lanes; ++i) {
    if (products[i].kind == SpecialValue::Zero) continue;  // the zero-product mask
    const Decoded da = f.decode(a[i]), db = f.decode(b[i]);
    p[i] = (da.significand * db.significand) << f.product_scale;
    if (da.negative != db.negative) p[i] = -p[i];
    x[i] = da.exponent + db.exponent;
  }
  const std::size_t groups = f.lanes >> shift, size = std::size_t{1} << shift;
  std::vector<std::uint32_t> out(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * size;
    const std::int64_t emax = std::max<std::int64_t>(0, *std::max_element(x.begin() + first, x.begin() + first + size));
    std::int64_t s = 0;
    for (std::size_t i = first; i < first + size; ++i) s += align(p[i] * (std::int64_t{1} << 14), emax - x[i]);
    out[g] = round_sum(s, emax + f.exponent_offset);
  }
  return out;
}

// The maximum of two 16-bit float patterns compared as sign and magnitude (+0 beats -0).
std::uint16_t max_rule(std::uint16_t x, std::uint16_t y) {
  const bool sx = (x & 0x8000) != 0, sy = (y & 0x8000) != 0;
  if (sx != sy) return sx ? y : x;
  return sx ? std::min(x, y) : std::max(x, y);
}

// Per-group maxima of the selected lanes of `a`, widened to single precision.
std::vector<std::uint32_t> ve_fp_max(const LaneFormat& f, const Lanes& a, const Lanes& b, unsigned shift) {
  Lanes w(f.lanes);
  for (std::size_t i = 0; i < f.lanes; ++i) w[i] = b[i] != 0 ? f.max_value(a[i]) : kMaskedOut;
  // 8-bit lanes are first reduced pairwise to the 32 values a bfloat16 operand would hold.
  if (f.lanes == 2 * kMaxResults && shift >= 1) {
    w = merge_levels(std::move(w), 1, max_rule);
    --shift;
  }
  const std::size_t groups = w.size() >> shift, size = std::size_t{1} << shift;
  std::vector<std::uint32_t> out(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint16_t m = w[g * size];
    for (std::size_t i = g * size + 1; i < (g + 1) * size; ++i) m = max_rule(m, w[i]);
    out[g] = std::uint32_t{m} << 16;
  }
  return out;
}

// A group's result by its special value; only finite groups take the datapath's value.
std::uint32_t output_word(SpecialValue s, std::uint32_t datapath) {
  const std::uint32_t sign = s.negative ? 0x80000000u : 0u;
  switch (s.kind) {
    case SpecialValue::NaN:
      return kQuietNan;
    case SpecialValue::Inf:
      return sign | 0x7F800000u;
    case SpecialValue::Zero:
      return sign;
    case SpecialValue::Finite:
      return datapath;
  }
  return datapath;
}

// The per-format kernel: classification and special-value tree, the mode's datapath, the output
// rule; at most 32 groups are kept and the remaining words stay 0.
Results ve_fp_kernel(const LaneFormat& f, VeFpMode mode, const Lanes& a, const Lanes& b, unsigned shift) {
  std::vector<SpecialValue> lanes(f.lanes);
  std::vector<std::uint32_t> values;
  if (mode == VeFpMode::DotProduct) {
    for (std::size_t i = 0; i < f.lanes; ++i) lanes[i] = product_special(f.classify(a[i]), f.classify(b[i]));
    values = ve_fp_dot(f, a, b, lanes, shift);
    lanes = merge_levels(std::move(lanes), shift, [](SpecialValue x, SpecialValue y) { return x + y; });
  } else {
    // Lanes that do not take part count as positive finite values.
    for (std::size_t i = 0; i < f.lanes; ++i)
      lanes[i] = b[i] != 0 ? f.classify(a[i]) : SpecialValue{SpecialValue::Finite, false};
    values = ve_fp_max(f, a, b, shift);
    lanes = merge_levels(std::move(lanes), shift, max_special);
  }
  Results out{};
  const std::size_t groups = std::min({lanes.size(), values.size(), kMaxResults});
  for (std::size_t g = 0; g < groups; ++g) out[g] = output_word(lanes[g], values[g]);
  return out;
}

Results ve_fp_reduce_e4m3(VeFpMode mode, const Lanes& a, const Lanes& b, unsigned shift) {
  return ve_fp_kernel(kE4M3, mode, a, b, shift);
}
Results ve_fp_reduce_e5m2(VeFpMode mode, const Lanes& a, const Lanes& b, unsigned shift) {
  return ve_fp_kernel(kE5M2, mode, a, b, shift);
}
Results ve_fp_reduce_bf16(VeFpMode mode, const Lanes& a, const Lanes& b, unsigned shift) {
  return ve_fp_kernel(kBf16, mode, a, b, shift);
}

// The operand as the unit reads it: 32 little-endian 16-bit words, split back into byte lanes
// for the 8-bit formats.
Lanes lanes_of(std::span<const std::uint8_t, kOperandBytes> bytes, bool byte_lanes) {
  std::array<std::uint16_t, kOperandBytes / 2> words{};
  for (std::size_t k = 0; k < words.size(); ++k)
    words[k] = static_cast<std::uint16_t>(std::uint16_t{bytes[2 * k]} | (std::uint16_t{bytes[2 * k + 1]} << 8));
  if (!byte_lanes) return Lanes(words.begin(), words.end());
  Lanes out;
  out.reserve(kOperandBytes);
  for (std::uint16_t w : words) {
    out.push_back(w & 0xFF);
    out.push_back(static_cast<std::uint16_t>(w >> 8));
  }
  return out;
}

// Runs the format's kernel over the two operands and writes its first n words to `out`
// (n = out.size(), at most 32).
void ve_fp_reduce(std::span<const std::uint8_t, kOperandBytes> a, std::span<const std::uint8_t, kOperandBytes> b,
                  std::span<std::uint32_t> out, VeFpFormat format, VeFpMode mode, unsigned shift) {
  const bool byte_lanes = format != VeFpFormat::Bf16;
  const Lanes la = lanes_of(a, byte_lanes), lb = lanes_of(b, byte_lanes);
  Results r{};
  switch (format) {
    case VeFpFormat::Fp8E4M3:
      r = ve_fp_reduce_e4m3(mode, la, lb, shift);
      break;
    case VeFpFormat::Fp8E5M2:
      r = ve_fp_reduce_e5m2(mode, la, lb, shift);
      break;
    case VeFpFormat::Bf16:
      r = ve_fp_reduce_bf16(mode, la, lb, shift);
      break;
  }
  std::copy_n(r.begin(), out.size(), out.begin());
}

}  // namespace

}  // namespace neural_engine_v2

std::vector<std::uint32_t> vantorin_fp_vector(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                              std::uint64_t count, std::uint8_t format, std::uint8_t shift,
                                              std::uint8_t mode) {
  using namespace neural_engine_v2;
  const std::string unit = "floating-point vector unit: ";
  if (shift >= 64) throw npu::Error("attempt to shift right with overflow");
  const std::uint64_t n = count >> shift;
  if (n == 0 || n > kMaxResults)
    throw npu::Error(unit + "count " + std::to_string(count) + " shifted right by " + std::to_string(shift) + " gives " +
                     std::to_string(n) + " results, not 1 to 32");
  if (format < 2 || format > 4)
    throw npu::Error(unit + "format code " + std::to_string(format) +
                     " is not 2 (Float8e4m3), 3 (Float8e5m2) or 4 (Bfloat16)");
  if (mode > 1)
    throw npu::Error(unit + "mode " + std::to_string(mode) + " is not 0 (dot product) or 1 (masked maximum)");
  for (const auto& [name, operand] : {std::pair{"first", a}, std::pair{"second", b}})
    if (operand.size() < kOperandBytes)
      throw npu::Error(unit + "the " + name + " operand holds " + std::to_string(operand.size()) +
                       " bytes, not the 64 it reads");
  std::vector<std::uint32_t> out(n, 0);
  ve_fp_reduce(a.first<kOperandBytes>(), b.first<kOperandBytes>(), out, static_cast<VeFpFormat>(format),
               static_cast<VeFpMode>(mode), shift);
  return out;
}

}  // namespace npu_alu
