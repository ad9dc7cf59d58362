// Alignment arithmetic and unit conversions with their errors.
#include "npu_utils/align.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"

namespace {

using namespace npu_utils;

using npu_utils::testing::error_of;

// Pins down the results of the alignment helpers and the exact text of each failure, with error_of
// turning a thrown error into its text for comparison.
TEST(Align, Arithmetic) {
  EXPECT_EQ(lcm(4, 6), 12u);
  EXPECT_EQ(lcm(7, 7), 7u);
  EXPECT_EQ(lcm(0, 5), 0u);
  EXPECT_EQ(lcm(1, uint64_t{1} << 63), uint64_t{1} << 63);
  EXPECT_EQ(error_of<npu::Panic>([] { lcm(0, 0); }), "attempt to divide by zero");
  // The result, 2^40, would fit in 64 bits, but the product 2^80 does not, and the overflow of
  // that product is what is reported.
  EXPECT_EQ(error_of<npu::Panic>([] { lcm(uint64_t{1} << 40, uint64_t{1} << 40); }), "attempt to multiply with overflow");
  EXPECT_EQ(align_up(10, 8), 16u);
  EXPECT_EQ(align_up(16, 8), 16u);
  EXPECT_EQ(align_up(0, 8), 0u);
  EXPECT_EQ(padding_to_align(10, 8), 6u);
  EXPECT_EQ(padding_to_align(16, 8), 0u);
  EXPECT_THROW(align_up(1, 0), npu::Panic);
  EXPECT_EQ(div_ceil(10, 4), 3u);
  EXPECT_EQ(div_ceil(0, 4), 0u);
  EXPECT_EQ(div_ceil(8, 4), 2u);
  // The text speaks of a subtraction: with a divisor of zero, taking one from it fails before any
  // division.
  EXPECT_EQ(error_of<npu::Panic>([] { div_ceil(8, 0); }), "attempt to subtract with overflow");
  EXPECT_EQ(exact_div(12, 4), std::optional<uint64_t>(3));
  EXPECT_EQ(exact_div(13, 4), std::nullopt);
  EXPECT_EQ(exact_div(0, 4), std::optional<uint64_t>(0));
}

TEST(Align, UnitConversions) {
  EXPECT_EQ(to_units(64, 8), 8u);
  EXPECT_EQ(error_of([] { to_units(60, 8); }), "8 alignment is required.");
  try {
    to_units(60, 8);
  } catch (const AlignError& e) {
    EXPECT_EQ(std::get<AlignError::AlignmentError>(e.variant()).required, 8u);
  }
  // The largest unit count accepted is 2^30 - 1; one unit more, on the next line, fails even
  // though it would fit in 32 bits.
  EXPECT_EQ(to_units(8 * 1073741823ull, 8), 1073741823u);
  EXPECT_EQ(error_of([] { to_units(8 * 1073741824ull, 8); }), "TryFromError");
  EXPECT_EQ(to_units_u32(64, 32), 2u);
  // 48 is no multiple of 32, and this variant reports that as TryFromError where to_units names
  // the required alignment.
  EXPECT_EQ(error_of([] { to_units_u32(48, 32); }), "TryFromError");
  // A unit of zero is a broken configuration: an error, not a division by zero.
  EXPECT_EQ(error_of([] { to_units(64, 0); }), "alignment unit 0 is out of range.");
  EXPECT_EQ(error_of([] { to_units_u32(64, 0); }), "alignment unit 0 is out of range.");
  EXPECT_EQ(units_to_bytes(3, 8), 24u);
}

}  // namespace
