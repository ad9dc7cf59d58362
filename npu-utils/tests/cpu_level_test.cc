// The vector-level switch: its names, and a cap that never raises the machine's level.
#include "npu_utils/cpu_level.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace npu_utils {
namespace {

TEST(CpuLevel, NamesParseBackAndOtherTextsAreRefused) {
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512}) EXPECT_EQ(parse_cpu_level(cpu_level_name(l)), l);
  EXPECT_EQ(parse_cpu_level("AVX2"), CpuLevel::Avx2);
  for (const char* bad : {"", "sse4", "avx-512", "avx2 "}) EXPECT_EQ(parse_cpu_level(bad), std::nullopt) << bad;
}

TEST(CpuLevel, TheCapNeverExceedsTheMachine) {
  using L = CpuLevel;
  const struct {
    L machine;
    const char* cap;
    L want;
  } rows[] = {
      {L::Avx2, "avx512", L::Avx2},   {L::Portable, "avx2", L::Portable}, {L::Avx512, "avx2", L::Avx2},
      {L::Avx512, "AVX2", L::Avx2},   {L::Avx2, "portable", L::Portable}, {L::Avx512, "avx512", L::Avx512},
      {L::Avx2, nullptr, L::Avx2},    {L::Avx512, "", L::Avx512},         {L::Avx2, "sse4", L::Avx2},
      // The portable second build's members stand in: the rest runs portable, on any machine.
      {L::Avx512, "simde-avx512", L::Portable}, {L::Avx2, "SIMDE-avx2", L::Portable},
      {L::Avx512, "simde-portable", L::Avx512},
  };
  for (const auto& r : rows)
    EXPECT_EQ(capped_cpu_level(r.machine, r.cap), r.want)
        << cpu_level_name(r.machine) << " capped by " << (r.cap ? r.cap : "nothing");
  // This process: the machine's level under this run's NPU_CPU_LEVEL (the level entries of the
  // kernel tests set it).
  EXPECT_EQ(cpu_level(), capped_cpu_level(machine_cpu_level(), std::getenv(kCpuLevelVariable)));
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512})
    EXPECT_EQ(cpu_allows(l), static_cast<int>(l) <= static_cast<int>(cpu_level())) << cpu_level_name(l);
  if (cpu_has_vnni()) {
    EXPECT_TRUE(cpu_allows(CpuLevel::Avx512));
  }
}

// A cap that does not take effect as written says so: one the processor lacks (AVX-512 on an
// AVX2 machine) falls back to the machine's level, an unknown one is ignored.
TEST(CpuLevel, ACapThatIsNotTakenAsWrittenIsSaid) {
  using L = CpuLevel;
  const struct {
    L machine;
    const char* cap;
    const char* note;
  } rows[] = {
      {L::Avx2, "avx512",
       "NPU_CPU_LEVEL=avx512 asks for more than this processor has, so its level avx2 is used (give avx2 or "
       "lower, or unset it)"},
      {L::Portable, "AVX2",
       "NPU_CPU_LEVEL=AVX2 asks for more than this processor has, so its level portable is used (give portable "
       "or lower, or unset it)"},
      {L::Avx2, "sse4", "NPU_CPU_LEVEL=sse4 is not one of portable, avx2, avx512, simde-avx2, simde-avx512: ignored"},
      {L::Avx2, "avx2", ""},
      {L::Avx512, "avx512", ""},
      {L::Avx2, "portable", ""},
      {L::Avx2, "simde-avx512", ""},
      {L::Avx2, "", ""},
      {L::Avx2, nullptr, ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(cpu_level_note(r.machine, r.cap), r.note) << cpu_level_name(r.machine) << " capped by " << (r.cap ? r.cap : "nothing");
}

TEST(CpuLevel, PortableIntrinsicsLevelsParseAndOtherTextsAreRefused) {
  EXPECT_EQ(parse_portable_intrinsics_level("simde-avx512"), CpuLevel::Avx512);
  EXPECT_EQ(parse_portable_intrinsics_level("Simde-AVX2"), CpuLevel::Avx2);
  for (const char* bad : {"", "simde-", "simde-portable", "simde-sse4", "avx512", "simde avx512", "xsimde-avx2"})
    EXPECT_EQ(parse_portable_intrinsics_level(bad), std::nullopt) << bad;
  EXPECT_EQ(portable_intrinsics_level(), parse_portable_intrinsics_level(std::getenv(kCpuLevelVariable) ? std::getenv(kCpuLevelVariable) : ""));
}

}  // namespace
}  // namespace npu_utils
