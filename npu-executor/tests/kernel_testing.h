// Test support of the executor's kernels: the awkward sizes every kernel is checked at, the one
// tolerance rule for float results whose summation order differs from the reference's, and the
// exact comparison for those summed in its order.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "npu_utils/cpu_level.h"

namespace npu_utils {
// A level by its name in test logs and ctest's names of the cases.
inline void PrintTo(CpuLevel level, std::ostream* os) { *os << cpu_level_name(level); }
}  // namespace npu_utils

namespace npu_executor_common::testing {

// Extents that catch edge and tail faults: empty, one, small primes and the sizes around the
// usual vector and tile widths.
inline const std::vector<std::size_t>& awkward_sizes() {
  static const std::vector<std::size_t> sizes = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65};
  return sizes;
}

// The vector levels, lowest first, for tests that run each member in its own test case.
inline std::vector<npu_utils::CpuLevel> every_level() {
  return {npu_utils::CpuLevel::Portable, npu_utils::CpuLevel::Avx2, npu_utils::CpuLevel::Avx512};
}
// A level's name as a test name ("portable", "avx2", "avx512").
inline std::string level_name(const ::testing::TestParamInfo<npu_utils::CpuLevel>& info) {
  return std::string(npu_utils::cpu_level_name(info.param));
}

// Why this process cannot run the members of `level` (with `vnni`, the AVX-512 VNNI byte
// products), for GTEST_SKIP, so that a log shows what ran: "needs AVX-512 ..." or "needs AVX2
// ...", naming what stops it, the machine or NPU_CPU_LEVEL. nullopt when they can run.
inline std::optional<std::string> missing_level(npu_utils::CpuLevel level, bool vnni = false) {
  using npu_utils::CpuLevel;
  if (npu_utils::cpu_allows(level) && (!vnni || npu_utils::cpu_has_vnni())) return std::nullopt;
  const std::string needs = level == CpuLevel::Avx512 ? (vnni ? "AVX-512 VNNI" : "AVX-512 (F, DQ, BW and VL)")
                            : level == CpuLevel::Avx2 ? "AVX2 and FMA"
                                                      : "nothing";
  const CpuLevel machine = npu_utils::machine_cpu_level();
  if (static_cast<int>(machine) < static_cast<int>(level))
    return "needs " + needs + ": this machine's level is " + std::string(npu_utils::cpu_level_name(machine));
  if (!npu_utils::cpu_allows(level))
    return "needs " + needs + ": NPU_CPU_LEVEL caps this run at " + std::string(npu_utils::cpu_level_name(npu_utils::cpu_level()));
  return "needs " + needs + ": this machine has AVX-512 without VNNI";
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
