// The 8-bit engine's tile products: the portable and the VNNI forms against a plain sum, for
// both operand forms and tap counts around the step width; the f32 products without OpenBLAS.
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

constexpr uint64_t R = kDotTileRows, J = kDotTileChannels;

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
    dot_tile_bytes_portable(ab.data(), k, bb.data(), got.data());
    EXPECT_EQ(got, plain(ab, bb, k, 4));
#if defined(__x86_64__)
    if (has_vnni()) {
      dot_tile_vnni(aw.data(), k, bw.data(), got.data());
      EXPECT_EQ(got, plain(aw, bw, k, 2));
      dot_tile_bytes_vnni(ab.data(), k, bb.data(), got.data());
      EXPECT_EQ(got, plain(ab, bb, k, 4));
    }
#endif
  }
}

// Runs in its own process with NPU_OPENBLAS_LIBRARY pointing nowhere (tests/blas.cmake): the
// first product fails with the loader's error instead of crashing, and so does the next one.
TEST(BlasMissingLibrary, ProductsFailWithErrorNotCrash) {
  const char* path = std::getenv("NPU_OPENBLAS_LIBRARY");
  if (path == nullptr || std::string(path).find("nonexistent") == std::string::npos) {
    GTEST_SKIP() << "run by ctest with a missing library path";
  }
  const std::vector<float> a(4 * 3, 1.0f), b(3 * 2, 1.0f);
  std::vector<float> c(4 * 2, 0.0f);
  const std::string expected = "failed to load OpenBLAS from '" + std::string(path) + "': ";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      blocked_sgemm(4, 2, 3, a.data(), 3, b.data(), false, 2, c.data(), 2,
                    [](uint64_t, uint64_t, uint64_t, uint64_t) {});
      FAIL() << "a product ran without OpenBLAS";
    } catch (const npu::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(c, std::vector<float>(4 * 2, 0.0f));
}

}  // namespace
}  // namespace npu_executor_common::kernels::detail
