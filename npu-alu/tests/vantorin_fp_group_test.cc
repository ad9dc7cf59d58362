// Four-lane grouped adder: grouping, guard-bit alignment and rounding, special values, refusals.
#include "npu_alu/vantorin_fp_group.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "npu_utils/error.h"

namespace {

// Feeds four float lanes and a group size to the grouped adder and compares all four result words
// as bit patterns. One test walks a table of sums, covering rounding, signed zeros, infinities and
// NaN; the other checks that wrong lane counts and group sizes throw.
float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
// Results are compared as bits because float equality would treat -0 and +0 as equal and would
// never match a NaN.
std::array<std::uint32_t, 4> bits(const std::array<float, 4>& v) {
  return {std::bit_cast<std::uint32_t>(v[0]), std::bit_cast<std::uint32_t>(v[1]), std::bit_cast<std::uint32_t>(v[2]),
          std::bit_cast<std::uint32_t>(v[3])};
}

struct Case {
  std::array<float, 4> lanes;
  std::uint32_t group_size;
  // Group sums fill the words from the front and the rest stay 0. Groups of 3 over 1, 2, 3, 4 give
  // 6, then the leftover lane 4 alone.
  std::array<std::uint32_t, 4> expected;
};

TEST(VantorinFpGroup, SumsGroupsAsTheUnitRoundsThem) {
  const float inf = std::numeric_limits<float>::infinity();
  // 0x33800001 lies just above 2^-24, so an exact sum with 1 would round up to 0x3F800001. The
  // expected 0x3F800000 shows that its last bit is lost in alignment, leaving a tie. 1.5·2^-24
  // keeps its excess and does round up.
  const Case cases[] = {
      {{1, 2, 3, 4}, 4, {0x41200000, 0, 0, 0}},
      {{1, 2, 3, 4}, 2, {0x40400000, 0x40E00000, 0, 0}},
      {{1, 2, 3, 4}, 3, {0x40C00000, 0x40800000, 0, 0}},
      {{1, 2, 3, 4}, 1, {0x3F800000, 0x40000000, 0x40400000, 0x40800000}},
      {{1, std::ldexp(1.0f, -24), 0, 0}, 4, {0x3F800000, 0, 0, 0}},            // tie to even
      {{1, f(0x33800001), 0, 0}, 4, {0x3F800000, 0, 0, 0}},                     // rounded while aligned
      {{1, 1.5f * std::ldexp(1.0f, -24), 0, 0}, 4, {0x3F800001, 0, 0, 0}},
      {{1, std::ldexp(1.0f, -30), 0, 0}, 4, {0x3F800000, 0, 0, 0}},             // dropped lane
      {{1.5f * std::ldexp(1.0f, -126), -std::ldexp(1.0f, -126), 0, 0}, 4, {0, 0, 0, 0}},  // no subnormals
      {{f(0x7F7FFFFF), f(0x7F7FFFFF), 0, 0}, 4, {0x7F800000, 0, 0, 0}},
      {{inf, -inf, 1, 2}, 4, {0x7FC00000, 0, 0, 0}},
      {{-inf, 1, 2, 3}, 4, {0xFF800000, 0, 0, 0}},
      {{f(0x7F800001), 1, 2, 3}, 4, {0x7FC00000, 0, 0, 0}},
      {{-0.0f, -0.0f, -0.0f, -0.0f}, 1, {0, 0, 0, 0}},
      {{-0.0f, -0.0f, -0.0f, -0.0f}, 4, {0, 0, 0, 0}},
      {{f(0x00000001), -1, 0, 0}, 1, {0, 0xBF800000, 0, 0}},
      {{1, -1, 0, 0}, 4, {0, 0, 0, 0}},
      {{3, -1, 0.25f, -0.125f}, 2, {0x40000000, 0x3E000000, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(npu_alu::vantorin_fp_group(c.lanes, c.group_size)), c.expected)
        << c.lanes[0] << " " << c.lanes[1] << " " << c.lanes[2] << " " << c.lanes[3] << " n=" << c.group_size;
  }
}

TEST(VantorinFpGroup, RefusesOtherLaneCountsAndGroupSizes) {
  const float three[] = {1, 2, 3};
  EXPECT_THROW(npu_alu::vantorin_fp_group(three, 1), npu::Panic);
  const float four[] = {1, 2, 3, 4};
  // Sizes 0 and 5 sit just outside the accepted 1 to 4, and both must give the same text.
  for (std::uint32_t n : {0u, 5u}) {
    try {
      npu_alu::vantorin_fp_group(four, n);
      // Reached only when the call returns without throwing.
      ADD_FAILURE() << n;
    } catch (const npu::Panic& e) {
      EXPECT_STREQ(e.what(), "assertion failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
    }
  }
}

}  // namespace
