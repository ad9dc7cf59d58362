// The f32 products without OpenBLAS (the 8-bit engine's members are checked in conv_int8_test.cc).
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
