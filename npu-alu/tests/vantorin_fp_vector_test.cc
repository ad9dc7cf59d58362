// Vector floating-point unit: dot products and masked maxima per lane format, special values,
// rounding of the aligned sums, result counts and refusals.
#include "npu_alu/vantorin_fp_vector.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "npu_alu/f8.h"
#include "npu_utils/error.h"

namespace {

using npu_alu::vantorin_fp_vector;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

// Exercises the vector floating-point unit on 64-byte operands, in dot-product and masked-maximum
// mode, for two 8-bit formats and bfloat16. Hand-worked cases fix the special values and the
// rounding, then seeded random rounds compare the unit with a plain sum in double or a plain
// maximum. A call takes a lane count and a shift: each group spans 2^shift lanes and yields one
// binary32 word, so the result holds count >> shift words. The last test fixes the refusal
// messages.
constexpr std::uint8_t kE4 = 2, kE5 = 3, kBf = 4, kDot = 0, kMax = 1;

// 64-byte operands: the given lanes first, the rest 0.
Bytes bf16(const std::vector<std::uint16_t>& lanes) {
  // Accepts at most 32 lanes, since each takes two of the 64 bytes and nothing checks the length.
  Bytes out(64, 0);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    // The low byte comes first: 0x3F80 is stored as 0x80, 0x3F.
    out[2 * i] = static_cast<std::uint8_t>(lanes[i]);
    out[2 * i + 1] = static_cast<std::uint8_t>(lanes[i] >> 8);
  }
  return out;
}
// One byte per lane, so at most 64 lanes fit; a longer list would be copied past the end of the
// buffer.
Bytes fp8(const std::vector<std::uint8_t>& lanes) {
  Bytes out(64, 0);
  std::copy(lanes.begin(), lanes.end(), out.begin());
  return out;
}

// A bfloat16 pattern is the upper half of the binary32 pattern of the same value, so 0x3F80 stands
// for 0x3F800000, which is 1.0.
constexpr std::uint16_t kOne = 0x3F80, kTwo = 0x4000, kNegOne = 0xBF80, kNegZero = 0x8000, kInf = 0x7F80,
                        kNegInf = 0xFF80, kNan = 0x7FC0;

struct Case {
  const char* name;
  Bytes a, b;
  // May exceed the lanes an operand holds. Bfloat16 with count 64 and shift 5 asks for two words
  // although only 32 lanes exist.
  std::uint64_t count;
  std::uint8_t format, shift, mode;
  // Kept as bit patterns so that the sign of a zero and the exact NaN pattern are part of the
  // check.
  Words want;
};

TEST(VantorinFpVector, GroupsSpecialValuesAndRounding) {
  // 0x38 is 1.0 in e4m3, so 64 products of 1 sum to 64.0, which is 0x42800000.
  const Bytes ones_bf = bf16(std::vector<std::uint16_t>(32, kOne)), ones_e4 = fp8(Bytes(64, 0x38));
  Bytes e4_lanes(64), mask_lanes(64);
  Words e4_max_shift0;
  for (std::size_t i = 0; i < 64; ++i) {
    e4_lanes[i] = static_cast<std::uint8_t>(i);  // 0x00.. : +0, subnormals, small normals
    // Any nonzero mask lane selects. Lanes 0, 3, 6 and so on are left out, which puts unselected
    // lanes among the first 32 as well.
    mask_lanes[i] = i % 3 == 0 ? 0 : 1;
    // With shift 0 every lane is a group of its own and 32 words is the limit, so the expected
    // list stops at lane 31. An unselected lane then yields negative infinity.
    if (i < 32)
      e4_max_shift0.push_back(mask_lanes[i] ? std::bit_cast<std::uint32_t>(npu_alu::f8_e4::to_f32(e4_lanes[i]))
                                             : 0xFF800000u);
  }
  // The rounding rows hinge on lanes just above 2^-24. 0x3384 is 2^-24·(1 + 1/32); its excess is
  // rounded up in alignment, so the sum with 1 passes the tie and gives 0x3F800001. 0x3381 is
  // 2^-24·(1 + 1/128); its excess is dropped, which leaves a tie that goes to the even 0x3F800000.
  // An exact sum would round both up.
  const Case cases[] = {
      {"bf16 32 ones, one group", ones_bf, ones_bf, 32, kBf, 5, kDot, {0x42000000}},
      {"bf16 32 ones, pairs", ones_bf, ones_bf, 32, kBf, 1, kDot, Words(16, 0x40000000)},
      {"e4m3 64 ones", ones_e4, ones_e4, 64, kE4, 6, kDot, {0x42800000}},
      {"e5m2 64 ones", fp8(Bytes(64, 0x3C)), fp8(Bytes(64, 0x3C)), 64, kE5, 6, kDot, {0x42800000}},
      // A zero operand zeroes the product even against a NaN or an infinity.
      {"NaN times zero", bf16({kNan, kOne}), bf16({0, kOne}), 2, kBf, 1, kDot, {0x3F800000}},
      {"NaN times one", bf16({kNan, kOne}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x7FC00000}},
      {"inf times zero", bf16({kInf, kOne}), bf16({0, kOne}), 2, kBf, 1, kDot, {0x3F800000}},
      // Pairwise tree: two negative zeros stay negative.
      {"-0 + -0", bf16({kNegZero, kNegZero}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x80000000}},
      {"-0 + +0", bf16({kNegZero, 0}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0}},
      {"1 - 1", bf16({kOne, kNegOne}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0}},
      {"+inf - inf", bf16({kInf, kNegInf}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x7FC00000}},
      {"+inf + 2", bf16({kInf, kTwo}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x7F800000}},
      {"inf times -1", bf16({kInf}), bf16({kNegOne}), 1, kBf, 0, kDot, {0xFF800000}},
      {"masked max skips 2.0", bf16({kNegOne, kTwo}), bf16({1, 0}), 2, kBf, 1, kMax, {0xBF800000}},
      {"masked max, nothing selected", bf16({kNegOne, kTwo}), bf16({0, 0}), 2, kBf, 1, kMax, {0xFF800000}},
      {"masked max, +0 beats -0", bf16({kNegZero, 0}), bf16({1, 1}), 2, kBf, 1, kMax, {0}},
      {"masked max, unselected NaN", bf16({kNan, kOne}), bf16({0, 1}), 2, kBf, 1, kMax, {0x3F800000}},
      {"masked max, selected NaN", bf16({kNan, kOne}), bf16({1, 1}), 2, kBf, 1, kMax, {0x7FC00000}},
      // Bfloat16 subnormals read as zero in both modes.
      {"subnormal product", bf16({0x0001, kOne}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x3F800000}},
      {"lone negative subnormal", bf16({0x8001}), bf16({kOne}), 1, kBf, 0, kDot, {0x80000000}},
      {"max of subnormals", bf16({0x8001, kNegOne}), bf16({1, 1}), 2, kBf, 1, kMax, {0x80000000}},
      {"lone subnormal max", bf16({0x8001}), bf16({1}), 1, kBf, 0, kMax, {0x80000000}},
      // Groups past the lanes' end leave the extra words 0.
      {"two words, one group", ones_bf, ones_bf, 64, kBf, 5, kDot, {0x42000000, 0}},
      {"group wider than the operand", ones_bf, ones_bf, 64, kBf, 6, kDot, {0}},
      // Aligned lanes are rounded ties away from zero, then the sum once, ties to even.
      {"exact tie to even", bf16({kOne, 0x3380}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x3F800000}},
      {"rounded to a tie while aligned", bf16({kOne, 0x3381}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x3F800000}},
      {"aligned half away from zero", bf16({kOne, 0x3384}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x3F800001}},
      {"negative half away from zero", bf16({kNegOne, 0xB384}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0xBF800001}},
      {"far smaller lane", bf16({kOne, 0x3000}), bf16({kOne, kOne}), 2, kBf, 1, kDot, {0x3F800000}},
      {"overflow to infinity", bf16({0x7F00}), bf16({0x7F00}), 1, kBf, 0, kDot, {0x7F800000}},
      {"underflow to signed zero", bf16({0x8D80}), bf16({0x0D80}), 1, kBf, 0, kDot, {0x80000000}},
      // 8-bit special values: e4m3 has NaN at 0x7F only, e5m2 infinities at 0x7C and 0xFC.
      {"e4m3 0x7E is finite", fp8({0x7E}), fp8({0x38}), 1, kE4, 0, kDot, {0x43E00000}},
      {"e4m3 NaN", fp8({0x7F}), fp8({0x38}), 1, kE4, 0, kDot, {0x7FC00000}},
      {"e4m3 subnormal", fp8({0x01}), fp8({0x38}), 1, kE4, 0, kDot, {0x3B000000}},
      {"e5m2 -inf", fp8({0xFC}), fp8({0x3C}), 1, kE5, 0, kDot, {0xFF800000}},
      {"e5m2 NaN", fp8({0x7D}), fp8({0x3C}), 1, kE5, 0, kDot, {0x7FC00000}},
      {"e5m2 subnormal", fp8({0x01}), fp8({0x3C}), 1, kE5, 0, kDot, {0x37800000}},
      // 8-bit maxima: lanes 0-31 with shift 0, pair maxima first otherwise.
      {"e4m3 max, shift 0", fp8(e4_lanes), fp8(mask_lanes), 32, kE4, 0, kMax, e4_max_shift0},
      {"e5m2 max, infinity selected", fp8({0x3C, 0x7C, 0xBC}), fp8({1, 1, 1}), 8, kE5, 2, kMax, {0x7F800000, 0xFF800000}},
      {"e4m3 max of 4", fp8({0xB8, 0xC0, 0x30, 0x40}), fp8({1, 1, 1, 0}), 4, kE4, 2, kMax, {0x3F000000}},
      {"e4m3 max, NaN unselected", fp8({0x7F, 0xB8}), fp8({0, 1}), 2, kE4, 1, kMax, {0xBF800000}},
      {"e4m3 max, even lanes", fp8({0x38, 0x40, 0x48, 0x50}), fp8({1, 0, 1, 0}), 4, kE4, 2, kMax, {0x40800000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantorin_fp_vector(c.a, c.b, c.count, c.format, c.shift, c.mode), c.want) << c.name;
  }
}

// The binary32 pattern of a float (quiet NaNs as the unit writes them).
std::uint32_t bits(float f) { return std::isnan(f) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(f); }

// With lane exponents close together no lane loses bits while aligned, so every group result is
// the exact sum of the exact products rounded once to nearest, ties to even.
TEST(VantorinFpVector, NarrowExponentSumsAreCorrectlyRounded) {
  // A fixed seed keeps the operands the same from run to run, so a reported round and group can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Bfloat16 exponent fields 120..127: products differ by at most 14 exponent steps.
    Bytes a(64), b(64);
    // Double holds these sums exactly. Each product is a multiple of 2^-28 and 32 of them stay
    // below 2^7, so 35 bits are enough and the cast to float further down is the only rounding.
    std::vector<double> pa(32), pb(32);
    for (std::size_t i = 0; i < 32; ++i) {
      // The same lane is written as bytes for the unit and as a number for the reference. Both
      // must come from one draw or the comparison means nothing.
      for (auto [op, val] : {std::pair{&a, &pa}, std::pair{&b, &pb}}) {
        // Exponent fields 120 to 127 exclude zeros, subnormals, infinities and NaN, so only the
        // rounding is under test.
        const auto lane = static_cast<std::uint16_t>((rng() & 0x8000) | ((120 + rng() % 8) << 7) | (rng() & 0x7F));
        (*op)[2 * i] = static_cast<std::uint8_t>(lane);
        (*op)[2 * i + 1] = static_cast<std::uint8_t>(lane >> 8);
        (*val)[i] = std::bit_cast<float>(std::uint32_t{lane} << 16);
      }
    }
    // Shifts 0 to 5 split 32 lanes into anything from 32 groups of one to a single group of 32.
    const std::uint8_t shift = static_cast<std::uint8_t>(rng() % 6);
    const Words got = vantorin_fp_vector(a, b, 32, kBf, shift, kDot);
    for (std::size_t g = 0; g < got.size(); ++g) {
      double sum = 0;
      // The shift binds tighter than the comparison. With shift 3, group 2 covers lanes 16 to 23.
      for (std::size_t i = g << shift; i < (g + 1) << shift; ++i) sum += pa[i] * pb[i];
      ASSERT_EQ(got[g], bits(static_cast<float>(sum))) << "bf16 round " << round << " group " << g;
    }
  }
  for (std::uint8_t format : {kE4, kE5}) {
    for (int round = 0; round < 200; ++round) {
      // Exponent fields 0..11 (subnormals included): products differ by at most 20 steps.
      Bytes a(64), b(64);
      // Width of the mantissa field, which places the exponent above it and masks the random low
      // bits.
      const int man = format == kE4 ? 3 : 2;
      for (auto* op : {&a, &b})
        for (auto& byte : *op)
          byte = static_cast<std::uint8_t>((rng() & 0x80) | ((rng() % 12) << man) | (rng() & ((1u << man) - 1)));
      // Reads a lane through the format's own conversion; widening the float to double loses
      // nothing.
      auto value = [&](std::uint8_t c) {
        return static_cast<double>(format == kE4 ? npu_alu::f8_e4::to_f32(c) : npu_alu::f8_e5::to_f32(c));
      };
      // Starts at 1 because 64 lanes with shift 0 would ask for 64 results, and the unit refuses
      // more than 32.
      const std::uint8_t shift = static_cast<std::uint8_t>(1 + rng() % 6);
      const Words got = vantorin_fp_vector(a, b, 64, format, shift, kDot);
      for (std::size_t g = 0; g < got.size(); ++g) {
        double sum = 0;
        bool all_zero = true;
        for (std::size_t i = g << shift; i < (g + 1) << shift; ++i) {
          sum += value(a[i]) * value(b[i]);
          // The comparison with 0 holds for either sign, so a group made up of -0 products counts
          // as all zero.
          all_zero = all_zero && value(a[i]) * value(b[i]) == 0;
        }
        // The reference sum starts at +0, and adding -0 to it keeps +0, whereas the unit returns
        // -0 for a group of negative zeros. Comparing such groups would report false differences.
        if (all_zero) continue;  // signed zeros follow the pairwise tree, checked above
        ASSERT_EQ(got[g], bits(static_cast<float>(sum))) << "format " << int{format} << " round " << round;
      }
    }
  }
}

// Masked maxima agree with a plain maximum over the selected lanes (+0 above -0, nothing selected
// giving negative infinity), bfloat16 subnormals read as zeros.
TEST(VantorinFpVector, MaskedMaximaMatchAPlainMaximum) {
  std::mt19937 rng(11);
  auto fmax = [](float acc, float v) {
    // Equal values are replaced only by one without a sign bit, so +0 wins over -0 whichever of
    // them comes first.
    if (v > acc || (v == acc && !std::signbit(v))) return v;
    return acc;
  };
  for (std::uint8_t format : {kE4, kE5, kBf}) {
    for (int round = 0; round < 200; ++round) {
      Bytes a(64), b(64);
      for (auto& byte : a) byte = static_cast<std::uint8_t>(rng());
      // About two thirds of the mask bytes are forced to 0, so that small groups with nothing
      // selected turn up too.
      for (auto& byte : b) byte = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
      std::vector<float> lanes;
      std::vector<bool> selected;
      if (format == kBf) {
        for (std::size_t i = 0; i < 32; ++i) {
          auto lane = static_cast<std::uint16_t>(a[2 * i] | (a[2 * i + 1] << 8));
          // Clearing the mantissa turns a NaN such as 0x7FC1 into the infinity 0x7F80; real
          // infinities pass through unchanged.
          if (((lane >> 7) & 0xFF) == 0xFF) lane &= 0xFF80;  // no NaNs here: keep infinities
          // A zero exponent field means zero or subnormal. Only the sign is kept, so 0x8001
          // becomes 0x8000, the value the unit reads it as.
          if (((lane >> 7) & 0xFF) == 0) lane &= 0x8000;
          // The adjusted lane goes back into the operand so that the unit and the reference see
          // the same number.
          a[2 * i] = static_cast<std::uint8_t>(lane), a[2 * i + 1] = static_cast<std::uint8_t>(lane >> 8);
          lanes.push_back(std::bit_cast<float>(std::uint32_t{lane} << 16));
          // Either byte can select the lane, so a mask pattern of 0x8000 counts as selected even
          // though it reads as negative zero.
          selected.push_back(b[2 * i] != 0 || b[2 * i + 1] != 0);
        }
      } else {
        for (std::size_t i = 0; i < 64; ++i) {
          float v = format == kE4 ? npu_alu::f8_e4::to_f32(a[i]) : npu_alu::f8_e5::to_f32(a[i]);
          // Byte and value are replaced together; changing just one would make the reference
          // disagree with the unit. Infinities of e5m2 stay in.
          if (std::isnan(v)) a[i] = 0, v = 0;
          lanes.push_back(v);
          selected.push_back(b[i] != 0);
        }
      }
      // The largest shift gathers all lanes into one group: 5 for 32 bfloat16 lanes, 6 for 64
      // 8-bit lanes.
      const std::uint8_t shift = static_cast<std::uint8_t>(1 + rng() % (format == kBf ? 5 : 6));
      const Words got = vantorin_fp_vector(a, b, lanes.size(), format, shift, kMax);
      ASSERT_EQ(got.size(), std::min<std::size_t>(32, lanes.size() >> shift));
      for (std::size_t g = 0; g < got.size(); ++g) {
        // Stays the answer when no lane of the group is selected.
        float m = -std::numeric_limits<float>::infinity();
        bool any = false;
        for (std::size_t i = g << shift; i < (g + 1) << shift; ++i) {
          if (!selected[i]) continue;
          // The first selected lane is taken as it is and later ones are folded in.
          m = any ? fmax(m, lanes[i]) : lanes[i];
          any = true;
        }
        ASSERT_EQ(got[g], bits(m)) << "format " << int{format} << " round " << round << " group " << g;
      }
    }
  }
}

TEST(VantorinFpVector, Refusals) {
  const Bytes ok(64, 0), short_operand(63, 0);
  // Starts each expected message except the one for a shift of 64, which is reported as a plain
  // arithmetic overflow.
  const std::string unit = "floating-point vector unit: ";
  struct Refusal {
    Bytes a, b;
    std::uint64_t count;
    std::uint8_t format, shift, mode;
    std::string error;
  } cases[] = {
      {ok, ok, 32, kBf, 64, kDot, "attempt to shift right with overflow"},
      {ok, ok, 1, kBf, 1, kDot, unit + "count 1 shifted right by 1 gives 0 results, not 1 to 32"},
      {ok, ok, 0, kBf, 0, kDot, unit + "count 0 shifted right by 0 gives 0 results, not 1 to 32"},
      {ok, ok, 64, kE4, 0, kDot, unit + "count 64 shifted right by 0 gives 64 results, not 1 to 32"},
      {ok, ok, 32, 1, 0, kDot, unit + "format code 1 is not 2 (Float8e4m3), 3 (Float8e5m2) or 4 (Bfloat16)"},
      {ok, ok, 32, 5, 0, kDot, unit + "format code 5 is not 2 (Float8e4m3), 3 (Float8e5m2) or 4 (Bfloat16)"},
      {ok, ok, 32, kBf, 0, 2, unit + "mode 2 is not 0 (dot product) or 1 (masked maximum)"},
      {short_operand, ok, 32, kBf, 0, kDot, unit + "the first operand holds 63 bytes, not the 64 it reads"},
      {ok, short_operand, 32, kBf, 0, kDot, unit + "the second operand holds 63 bytes, not the 64 it reads"},
  };
  for (const auto& c : cases) {
    try {
      vantorin_fp_vector(c.a, c.b, c.count, c.format, c.shift, c.mode);
      // Runs only if the call returns, and names the refusal that did not happen.
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const npu::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Longer operands are fine: only the first 64 bytes are read.
  Bytes longer(100, 0x38);
  // The operands hold 100 lanes of 1.0, so reading beyond byte 64 would raise the sum above 64.0.
  EXPECT_EQ(vantorin_fp_vector(longer, longer, 64, kE4, 6, kDot), (Words{0x42800000}));
}

}  // namespace
