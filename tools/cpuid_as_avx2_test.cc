// The benchmark's CPUID answers: only the bits an AVX2 machine lacks go, in every thread.
#include "cpuid_as_avx2.h"

#include <cpuid.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace {

using Regs = std::array<unsigned, 4>;

Regs cpuid(unsigned leaf, unsigned sub) {
  Regs r{};
  __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]);
  return r;
}

// The answers keep every leaf but the AVX-512 and VNNI bits, in this thread and in one started
// after, and the real answers come back where nothing is masked.
TEST(CpuidAsAvx2, MasksOnlyWhatAnAvx2MachineLacks) {
  const Regs vendor = cpuid(0, 0), features = cpuid(1, 0), leaf7 = cpuid(7, 0), leaf7_1 = cpuid(7, 1);
  if (const std::string why = npu_tools::answer_cpuid_as_avx2_machine(); !why.empty()) GTEST_SKIP() << why;
  for (int pass = 0; pass < 2; ++pass) {
    Regs v{}, f{}, l7{}, l7_1{};
    auto read = [&] { v = cpuid(0, 0), f = cpuid(1, 0), l7 = cpuid(7, 0), l7_1 = cpuid(7, 1); };
    if (pass == 0) read();
    else std::thread(read).join();
    EXPECT_EQ(v, vendor);
    // Leaf 1's EBX top byte is the APIC ID of the core the thread happens to run on.
    EXPECT_EQ(f[0], features[0]);
    EXPECT_EQ(f[1] & 0x00FFFFFFu, features[1] & 0x00FFFFFFu);
    EXPECT_EQ(f[2], features[2]);
    EXPECT_EQ(f[3], features[3]);
    EXPECT_EQ(l7[0], leaf7[0]);
    EXPECT_EQ(l7[1] & (1u << 16), 0u) << "AVX-512 F";
    EXPECT_EQ(l7[1] & (1u << 30), 0u) << "AVX-512 BW";
    EXPECT_EQ(l7[2] & (1u << 11), 0u) << "AVX-512 VNNI";
    EXPECT_EQ(l7_1[0] & (1u << 4), 0u) << "AVX-VNNI";
    // AVX2, BMI1/2 and the rest an AVX2 machine has stay as they are.
    EXPECT_EQ(l7[1] & ~0xDC230000u, leaf7[1] & ~0xDC230000u);
    EXPECT_EQ(l7_1[1], leaf7_1[1]);
  }
}

}  // namespace
