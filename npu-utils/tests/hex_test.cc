// Paired hexadecimal listing of convolution windows.
#include "npu_utils/hex.h"

#include <gtest/gtest.h>

#include <vector>

#include "npu_utils/error.h"

namespace {

using npu_utils::paired_hex_listing;

TEST(PairedHex, Examples) {
  // Digits are uppercase and unpadded: 16 prints as 10, 255 as FF.
  std::vector<int32_t> x{1, 2, 3}, y{16, 17, 255};
  EXPECT_EQ(paired_hex_listing(std::span<const int32_t>(x), std::span<const int32_t>(y)),
            "\n0:\t(1,10), (2,11), (3,FF), ");
  // Negative values print as their 32-bit two's complement, so -128 gives FFFFFF80. The separator
  // goes before each pair except the first.
  std::vector<int32_t> neg{-1, -128, 10}, zero{0, 0, 0};
  EXPECT_EQ(paired_hex_listing(std::span<const int32_t>(neg), std::span<const int32_t>(zero), "|"),
            "\n0:\t(FFFFFFFF,0), |(FFFFFF80,0), |(A,0), ");
  // Empty input gives no line header either.
  EXPECT_EQ(paired_hex_listing(std::span<const int32_t>(), std::span<const int32_t>()), "");
}

TEST(PairedHex, ThirtyThreePairsGiveTwoLines) {
  // One pair past a full line of 32: the last opens a second line, headed by its decimal index.
  std::vector<uint32_t> x(33, 1), y(33, 2);
  std::string text = paired_hex_listing(std::span<const uint32_t>(x), std::span<const uint32_t>(y));
  std::string line;
  for (int i = 0; i < 32; ++i) line += "(1,2), ";
  EXPECT_EQ(text, "\n0:\t" + line + "\n32:\t(1,2), ");
}

TEST(PairedHex, LengthMismatchIsAPanic) {
  // Three against two must throw, not list the two complete pairs.
  std::vector<uint32_t> x(3), y(2);
  EXPECT_THROW(paired_hex_listing(std::span<const uint32_t>(x), std::span<const uint32_t>(y)), npu::Panic);
}

}  // namespace
