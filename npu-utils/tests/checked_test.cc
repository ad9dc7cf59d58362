// Checked arithmetic: results, the system's failure texts, and what each policy throws.
#include "npu_utils/checked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "npu_utils/testing.h"
#include "npu_utils/toolchain_error.h"

namespace {

using npu_utils::fail_checked;
using npu_utils::panic_checked;
using npu_utils::report_checked;
using npu_utils::testing::error_of;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Each failing operation with its text, run under one policy.
template <class C>
std::vector<std::pair<std::function<void()>, const char*>> failing_cases() {
  return {
      {[] { C::add(kU64Max, std::uint64_t{1}); }, "attempt to add with overflow"},
      {[] { C::sub(std::uint64_t{0}, std::uint64_t{1}); }, "attempt to subtract with overflow"},
      {[] { C::mul(kU64Max, std::uint64_t{2}); }, "attempt to multiply with overflow"},
      {[] { C::div(std::uint64_t{1}, std::uint64_t{0}); }, "attempt to divide by zero"},
      {[] { C::rem(std::uint64_t{1}, std::uint64_t{0}); }, "attempt to calculate the remainder with a divisor of zero"},
      {[] { C::div(kI64Min, std::int64_t{-1}); }, "attempt to divide with overflow"},
      {[] { C::neg(kI64Min); }, "attempt to negate with overflow"},
      // The operation type is the one asked for, not a wider one.
      {[] { C::template add<std::int32_t>(kI32Max, 1); }, "attempt to add with overflow"},
      // An operand the operation type cannot hold is a conversion failure, never a wrap.
      {[] { C::mul(std::uint64_t{3}, -1); }, "out of range integral type conversion attempted"},
      {[] { C::template narrow<std::uint8_t>(256); }, "out of range integral type conversion attempted"},
      {[] { C::to_i64(kU64Max); }, "out of range integral type conversion attempted"},
      {[] { C::product(std::vector<std::uint64_t>{1ull << 32, 1ull << 32}); }, "attempt to multiply with overflow"},
      {[] { C::next_power_of_two((1ull << 63) + 1); }, "attempt to add with overflow"},
  };
}

TEST(Checked, ResultsInRange) {
  EXPECT_EQ(panic_checked::add(kU64Max - 1, std::uint64_t{1}), kU64Max);
  EXPECT_EQ(panic_checked::sub(std::int64_t{0}, std::int64_t{5}), -5);
  EXPECT_EQ(panic_checked::mul(std::uint64_t{1} << 32, 0xFFFFFFFFu), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(panic_checked::div(std::int64_t{-7}, std::int64_t{2}), -3);
  EXPECT_EQ(panic_checked::rem(std::int64_t{-7}, std::int64_t{2}), -1);
  EXPECT_EQ(panic_checked::neg(std::int32_t{-5}), 5);
  // Two 32-bit operands asked for 64 bits do not overflow at 32.
  EXPECT_EQ(panic_checked::mul<std::uint64_t>(0x10000u, 0x10000u), 0x100000000ull);
  EXPECT_EQ(panic_checked::product(std::vector<std::uint64_t>{}), 1u);
  EXPECT_EQ(panic_checked::product(std::vector<std::uint32_t>{3, 5, 7}), 105u);
  for (auto [x, p] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 1}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1ull << 63, 1ull << 63}}) {
    EXPECT_EQ(panic_checked::next_power_of_two(x), p) << x;
  }
  EXPECT_EQ(npu_utils::saturating_add<std::uint64_t>(kU64Max, 1), kU64Max);
  EXPECT_EQ(npu_utils::saturating_mul<std::uint64_t>(1ull << 40, 1ull << 40), kU64Max);
  EXPECT_EQ(npu_utils::saturating_mul<std::uint64_t>(6, 7), 42u);
}

// Float to integer: truncation toward zero inside the range, the bounds from the first value
// that does not fit (also where F cannot hold the maximum exactly), NaN to 0; integer to integer
// likewise held at the bounds.
TEST(Checked, SaturatingCastOfFloats) {
  using npu_utils::saturating_cast;
  constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max(), kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max(), kI64Min = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    std::int64_t got, want;
  } rows[] = {
      {"-2.7 to i32", saturating_cast<std::int32_t>(-2.7), -2},
      {"2^31 - 1 to i32", saturating_cast<std::int32_t>(2147483647.0), kI32Max},
      {"2^31 - 0.5 to i32", saturating_cast<std::int32_t>(2147483647.5), kI32Max},
      {"2^31 to i32", saturating_cast<std::int32_t>(2147483648.0), kI32Max},
      {"-2^31 - 0.5 to i32", saturating_cast<std::int32_t>(-2147483648.5), kI32Min},
      {"-inf to i32", saturating_cast<std::int32_t>(-inf), kI32Min},
      {"NaN to i32", saturating_cast<std::int32_t>(nan), 0},
      {"float 2^31 to i32", saturating_cast<std::int32_t>(2147483648.0f), kI32Max},
      {"float below 2^31 to i32", saturating_cast<std::int32_t>(2147483520.0f), 2147483520},
      {"2^63 to i64", saturating_cast<std::int64_t>(9223372036854775808.0), kI64Max},
      {"-2^63 to i64", saturating_cast<std::int64_t>(-9223372036854775808.0), kI64Min},
      {"inf to u8", saturating_cast<std::uint8_t>(inf), 255},
      {"-0.5 to u64", static_cast<std::int64_t>(saturating_cast<std::uint64_t>(-0.5)), 0},
      {"-3 to u64", static_cast<std::int64_t>(saturating_cast<std::uint64_t>(-3.0)), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551616.0), kU64Max);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e19), 10000000000000000000ull);
  // Integers: held at the bounds across signedness.
  EXPECT_EQ(saturating_cast<std::uint8_t>(-1), 0);
  EXPECT_EQ(saturating_cast<std::int8_t>(200), 127);
  EXPECT_EQ(saturating_cast<std::int8_t>(kI32Min), -128);
  EXPECT_EQ(saturating_cast<std::int32_t>(kU64Max), kI32Max);
  EXPECT_EQ(saturating_cast<std::uint64_t>(kI64Min), 0u);
  EXPECT_EQ(saturating_cast<std::int32_t>(-7), -7);
}

// The same operation fails with the same text under every policy; only the type differs.
TEST(Checked, PanicPolicyThrowsPanicWithTheSystemText) {
  for (const auto& [f, text] : failing_cases<panic_checked>()) {
    EXPECT_EQ(error_of<npu::Panic>(f), text);
    EXPECT_THROW(f(), npu::Panic) << text;
  }
}

TEST(Checked, FailPolicyThrowsErrorWithTheSystemText) {
  for (const auto& [f, text] : failing_cases<fail_checked>()) {
    EXPECT_EQ(error_of(f), text);
    EXPECT_THROW(f(), npu::Error) << text;
  }
  // A failed conversion is the platform's integer-conversion error itself.
  EXPECT_THROW(fail_checked::narrow<std::uint8_t>(-1), npu_utils::TryFromIntError);
}

TEST(Checked, ReportPolicyThrowsOneLayerReport) {
  for (const auto& [f, text] : failing_cases<report_checked>()) {
    try {
      f();
      ADD_FAILURE() << "no error for " << text;
    } catch (const npu_utils::ErrorReport& r) {
      EXPECT_EQ(r.chain(), std::vector<std::string>{text});
    }
  }
}

TEST(ErrorHelpers, FailPanicAndReportThrowTheirTypes) {
  EXPECT_THROW(npu::fail("x"), npu::Error);
  EXPECT_THROW(npu::panic("x"), npu::Panic);
  EXPECT_EQ(error_of<npu::Panic>([] { npu::panic("assertion failed: y"); }), "assertion failed: y");
  try {
    npu_utils::fail_report("bad rule");
  } catch (const npu_utils::ErrorReport& r) {
    EXPECT_EQ(r.chain(), std::vector<std::string>{"bad rule"});
    // The place recorded is the caller's, not the helper's.
    EXPECT_NE(r.file().find("checked_test.cc"), std::string::npos) << r.file();
  }
}

}  // namespace
