// The 8-bit engine's tile products: the portable and the VNNI forms against a plain sum, for
// both operand forms and tap counts around the step width.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../src/kernels/conv_engines.h"
#include "npu_utils/error.h"

namespace npu_executor_common::kernels::detail {
namespace {

// Random operands go through each dot-tile kernel and through a scalar loop, and the R by J sums
// must be equal.
constexpr uint64_t R = kDotTileRows, J = kDotTileChannels;

// b keeps group consecutive taps of one channel together, then the next channel's: with group 4,
// tap 5 of channel 2 sits at 1 * J * 4 + 2 * 4 + 1. k must be a multiple of group.
template <class A, class B>
std::vector<int32_t> plain(const std::vector<A>& a, const std::vector<B>& b, uint64_t k, uint64_t group) {
  std::vector<int32_t> out(R * J, 0);
  for (uint64_t r = 0; r < R; ++r)
    for (uint64_t j = 0; j < J; ++j)
      for (uint64_t t = 0; t < k; ++t) out[r * J + j] += int32_t(a[r * k + t]) * int32_t(b[(t / group) * J * group + j * group + t % group]);
  return out;
}

TEST(DotTiles, WordsAndBytesMatchThePlainSum) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> word(-255, 255), ubyte(0, 255), sbyte(-128, 127);
  // Multiples of 4 fill both packings, and 0 expects zero sums. The largest possible magnitude,
  // 580 * 255 * 255 = 37714500, fits int32_t.
  for (uint64_t k : {0, 4, 8, 12, 64, 580}) {
    SCOPED_TRACE(k);
    std::vector<int16_t> aw(R * k), bw(k * J);
    for (auto& v : aw) v = int16_t(word(rng));
    for (auto& v : bw) v = int16_t(word(rng));
    std::vector<int32_t> got(R * J);
    dot_tile_portable(aw.data(), k, bw.data(), got.data());
    EXPECT_EQ(got, plain(aw, bw, k, 2));
    std::vector<uint8_t> ab(R * k);
    std::vector<int8_t> bb(k * J);
    for (auto& v : ab) v = uint8_t(ubyte(rng));
    for (auto& v : bb) v = int8_t(sbyte(rng));
    // got still holds the word sums, so a kernel that added instead of overwriting would fail.
    dot_tile_bytes_portable(ab.data(), k, bb.data(), got.data());
    EXPECT_EQ(got, plain(ab, bb, k, 4));
#if defined(__x86_64__)
    // An x86-64 build may run on a processor without VNNI, hence the check at run time.
    if (has_vnni()) {
      dot_tile_vnni(aw.data(), k, bw.data(), got.data());
      EXPECT_EQ(got, plain(aw, bw, k, 2));
      dot_tile_bytes_vnni(ab.data(), k, bb.data(), got.data());
      EXPECT_EQ(got, plain(ab, bb, k, 4));
    }
#endif
  }
}

}  // namespace
}  // namespace npu_executor_common::kernels::detail
