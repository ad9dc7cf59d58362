// The vector-level switch: its names, and a cap that never raises the machine's level.
#include "npu_utils/cpu_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace npu_utils {
namespace {

TEST(CpuLevel, NamesParseBackAndOtherTextsAreRefused) {
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512}) EXPECT_EQ(parse_cpu_level(cpu_level_name(l)), l);
  EXPECT_EQ(parse_cpu_level("AVX2"), CpuLevel::Avx2);
  for (const char* bad : {"", "sse4", "avx-512", "avx2 "}) EXPECT_EQ(parse_cpu_level(bad), std::nullopt) << bad;
}

TEST(CpuLevel, TheCapNeverExceedsTheMachine) {
  EXPECT_LE(static_cast<int>(cpu_level()), static_cast<int>(machine_cpu_level()));
  const char* cap = std::getenv(kCpuLevelVariable);
  // A cap below the machine's level is the level (the entries at lower levels rely on it).
  if (cap != nullptr && parse_cpu_level(cap)) {
    EXPECT_EQ(cpu_level(), std::min(*parse_cpu_level(cap), machine_cpu_level())) << cap;
  }
  if (cpu_has_vnni()) { EXPECT_TRUE(cpu_allows(CpuLevel::Avx512)); }
}

}  // namespace
}  // namespace npu_utils
