// The NaN scan against a plain loop: places around its blocks, the forms of NaN, unaligned bytes.
#include "npu_utils/nan_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "npu_utils/error.h"

namespace npu_utils {
namespace {

// Every element but those at `nans` a number (infinities among them), at byte `offset` of the
// bytes, with `tail` stray bytes after the last element.
template <class T>
std::vector<std::uint8_t> laid_out(std::size_t count, const std::vector<std::size_t>& nans, T nan, std::size_t offset,
                                   std::size_t tail) {
  std::vector<std::uint8_t> bytes(offset + count * sizeof(T) + tail, 0xff);
  for (std::size_t i = 0; i < count; ++i) {
    T v = i % 7 == 3 ? std::numeric_limits<T>::infinity() : i % 7 == 5 ? -std::numeric_limits<T>::infinity()
                                                                       : static_cast<T>(i) - T(40);
    for (std::size_t n : nans) {
      if (n == i) v = nan;
    }
    std::memcpy(bytes.data() + offset + i * sizeof(T), &v, sizeof v);
  }
  return bytes;
}

template <class T>
std::optional<std::uint64_t> plain_first_nan(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; (i + 1) * sizeof(T) <= bytes.size(); ++i) {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof v);
    if (std::isnan(v)) return i;
  }
  return std::nullopt;
}

template <class T>
void check_against_plain(T nan) {
  struct Case {
    std::size_t count;
    std::vector<std::size_t> nans;
  };
  // Sizes and places around the scan's blocks of 64: none, the first, the last of a block, the
  // first past it, one in the tail after whole blocks, two (the first is found).
  const std::vector<Case> cases = {{0, {}},       {1, {}},      {1, {0}},       {63, {62}},  {64, {}},
                                   {64, {63}},    {65, {64}},   {128, {64}},    {129, {128}}, {200, {150, 70}},
                                   {191, {}},     {256, {255}}, {1000, {999}}};
  for (const Case& c : cases) {
    for (std::size_t offset : {0, 1, 3}) {
      for (std::size_t tail : {0, 1}) {
        const std::vector<std::uint8_t> bytes = laid_out<T>(c.count, c.nans, nan, offset, tail);
        const std::span<const std::uint8_t> at(bytes.data() + offset, bytes.size() - offset);
        EXPECT_EQ(first_nan(at, sizeof(T)), plain_first_nan<T>(at))
            << "count " << c.count << ", offset " << offset << ", tail " << tail << ", width " << sizeof(T);
      }
    }
  }
}

TEST(FirstNan, FindsWhatThePlainLoopFinds) {
  std::uint32_t negative_bits = 0xffc00001u, signalling_bits = 0x7f800001u;
  float negative, signalling;
  std::memcpy(&negative, &negative_bits, 4);
  std::memcpy(&signalling, &signalling_bits, 4);
  for (float nan : {std::numeric_limits<float>::quiet_NaN(), negative, signalling}) check_against_plain<float>(nan);
  const std::uint64_t signalling64_bits = 0x7ff0000000000001ull;
  double signalling64;
  std::memcpy(&signalling64, &signalling64_bits, 8);
  for (double nan : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(), signalling64}) {
    check_against_plain<double>(nan);
  }
  // A double's NaN read as floats is one in its upper half; an infinity is no NaN at either width.
  const std::vector<std::uint8_t> nan64 = laid_out<double>(3, {2}, std::numeric_limits<double>::quiet_NaN(), 0, 0);
  EXPECT_EQ(first_nan(nan64, 4), 5u);
  const std::vector<float> values = {1.0f, std::numeric_limits<float>::infinity(), -0.0f};
  EXPECT_FALSE(holds_nan(values));
  EXPECT_TRUE(holds_nan(std::vector<float>{0.0f, std::nanf("")}));
}

TEST(FirstNan, RefusesAWidthThatIsNoFloat) {
  const std::vector<std::uint8_t> bytes(8, 0);
  EXPECT_THROW(first_nan(bytes, 2), npu::Panic);
}

}  // namespace
}  // namespace npu_utils
