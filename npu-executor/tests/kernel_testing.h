// Test support of the executor's kernels: the awkward sizes every kernel is checked at, the one
// tolerance rule for float results whose summation order differs from the reference's, and the
// exact comparison for those summed in its order.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace npu_executor_common::testing {

// Extents that catch edge and tail faults: empty, one, small primes and the sizes around the
// usual vector and tile widths.
inline const std::vector<std::size_t>& awkward_sizes() {
  static const std::vector<std::size_t> sizes = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65};
  return sizes;
}

// Compares a float result with its reference element by element: |got - want| <= abs_floor +
// rel * |want|, NaN only against NaN. `why` says at the call site why the results may differ
// (another summation order, a fused multiply-add). The first mismatch names its position.
template <class T>
void expect_close(const std::vector<T>& want, const std::vector<T>& got, double rel, double abs_floor,
                  const std::string& why) {
  ASSERT_EQ(want.size(), got.size()) << why;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double w = static_cast<double>(want[i]);
    const double g = static_cast<double>(got[i]);
    if (std::isnan(w) || std::isnan(g)) {
      ASSERT_TRUE(std::isnan(w) && std::isnan(g)) << "at " << i << ": reference " << w << ", result " << g << " (" << why << ")";
      continue;
    }
    if (std::isinf(w) || std::isinf(g)) {
      ASSERT_EQ(w, g) << "at " << i << " (" << why << ")";
      continue;
    }
    ASSERT_LE(std::fabs(g - w), abs_floor + rel * std::fabs(w))
        << "at " << i << " of " << want.size() << ": reference " << w << ", result " << g << " (" << why << ")";
  }
}

// Compares float results bit for bit (a NaN's payload and a zero's sign included), for results
// summed in the same order as their reference. The first mismatch names its position and `what`
// (the shape or case).
inline void expect_same_bits(const std::vector<float>& want, const std::vector<float>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(0, std::memcmp(&want[i], &got[i], sizeof(float)))
        << "at " << i << " of " << want.size() << ": reference " << want[i] << ", result " << got[i] << " (" << what << ")";
}

// Built once, in test_support.cc.
extern template void expect_close<float>(const std::vector<float>&, const std::vector<float>&, double, double,
                                         const std::string&);
extern template void expect_close<double>(const std::vector<double>&, const std::vector<double>&, double, double,
                                          const std::string&);

}  // namespace npu_executor_common::testing
