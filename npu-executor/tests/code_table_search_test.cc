// The code tables' AVX2 form searches (the linear form's row bounds, the float form's factor misses
// and row bounds) against their scalar references over the edges of what the plan passes them, bit
// for bit: at the machine's level and, from the portable second build, under NPU_CPU_LEVEL=simde-avx2
// and simde-avx512 on any CPU. The fuzz family "form searches" of
// code_rows draws from the same ground.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../src/planned/code_tables_search.h"
#include "code_rows_cases.h"
#include "npu_utils/cpu_level.h"

namespace {

namespace search = npu_executor_common::calculate::graph;
using npu_utils::CpuLevel;

constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// The members under test, or a skip where none serve: a level that should run them and does not
// fails instead, or the comparisons below would pass and test nothing.
const search::CodeTableSearchMembers* avx2_members() {
  const search::CodeTableSearchMembers* avx2 = search::code_table_search_avx2_members();
  if (npu_utils::portable_intrinsics_level()) {
    EXPECT_NE(avx2, nullptr) << "the portable second build's members are not linked";
  } else {
    EXPECT_EQ(avx2 != nullptr, npu_utils::cpu_allows(CpuLevel::Avx2));
  }
  if (avx2) {
    EXPECT_EQ(&search::code_table_search_members(), avx2) << "the plan runs other members";
  }
  return avx2;
}

// Counts the findings, reporting the first few in full.
struct Findings {
  int count = 0;
  void add(const std::string& finding) {
    if (finding.empty()) return;
    if (++count <= 5) ADD_FAILURE() << finding;
  }
};

TEST(CodeTableSearch, LinearRowBoundsGiveTheReferencesAtEveryEdge) {
  if (!avx2_members()) GTEST_SKIP() << "no AVX2 members at this level";
  // Rows of the callers' codes (0 to 255), rows that leave no entry above lo or below hi (the
  // bounds at -none and none), 32-bit extremes, and a spike at each place around the lanes and
  // the flipped half.
  std::vector<std::vector<std::int32_t>> rows;
  std::vector<std::int32_t> row(256);
  for (std::size_t u = 0; u < 256; ++u) row[u] = static_cast<std::int32_t>((u * 37 + 11) % 256);
  rows.push_back(row);
  for (std::size_t u = 0; u < 256; ++u) row[u] = static_cast<std::int32_t>(u);
  rows.push_back(row);
  for (const std::int32_t v : {0, 255, 7, kMin32, kMax32}) rows.emplace_back(256, v);
  const std::int32_t extremes[] = {kMin32, kMax32, kMin32 + 1, kMax32 - 1, 0, -1, 1 << 30, -(1 << 30)};
  for (std::size_t u = 0; u < 256; ++u) row[u] = extremes[(u * 5 + u / 8) % 8];
  rows.push_back(row);
  for (const std::size_t at : {0, 1, 2, 3, 4, 127, 128, 131, 252, 255}) {
    std::vector<std::int32_t> spike(256, 0);
    spike[at] = 255;
    rows.push_back(spike);
  }
  constexpr std::int64_t kSteepest = (std::int64_t{1} << 31) + 8;  // rounded from under 2^31 units, 8 neighbours off
  Findings findings;
  for (const std::vector<std::int32_t>& r : rows) {
    const auto [least, most] = std::minmax_element(r.begin(), r.end());
    for (const auto& [lo, hi] : {std::pair{*least, *most}, std::pair{0, 255}, std::pair{kMin32, kMax32}, std::pair{7, 7}})
      for (const std::uint8_t flip : {0, 0x80})
        for (const int shift : {0, 1, 8, 15, 16, 29, 30})
          for (const std::int64_t a : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{255},
                                       std::int64_t{-256}, std::int64_t{32767}, std::int64_t{-32768}, kSteepest, -kSteepest})
            findings.add(npu_code_rows::check_linear_row_bounds(r, flip, lo, hi, shift, a));
  }
  EXPECT_EQ(findings.count, 0);
}

TEST(CodeTableSearch, FloatRowBoundsGiveTheReferencesAtEveryEdge) {
  if (!avx2_members()) GTEST_SKIP() << "no AVX2 members at this level";
  constexpr double kInf = std::numeric_limits<double>::infinity(), kNaN = std::numeric_limits<double>::quiet_NaN();
  // Rows of the callers' codes and at the 32-bit ends, and the parts the search makes (a factor by
  // a code by a float scale) beside zeros of either sign, exact halves, huge, infinite and NaN
  // parts, and a NaN or an infinity at each place around the lanes: a lane that takes a NaN bound
  // or drops an entry differs.
  std::vector<std::vector<std::int32_t>> rows;
  std::vector<std::int32_t> row(256);
  for (std::size_t u = 0; u < 256; ++u) row[u] = static_cast<std::int32_t>((u * 37 + 11) % 256);
  rows.push_back(row);
  for (const std::int32_t v : {0, 255, kMin32, kMax32}) rows.emplace_back(256, v);
  const std::int32_t extremes[] = {kMin32, kMax32, kMin32 + 1, kMax32 - 1, 0, -1, 1 << 30, -(1 << 30)};
  for (std::size_t u = 0; u < 256; ++u) row[u] = extremes[(u * 5 + u / 8) % 8];
  rows.push_back(row);
  std::vector<std::vector<double>> parts;
  std::vector<double> part(256);
  for (const double scale : {0x1p-8, 0x1.3p-5, 1.0}) {
    for (std::size_t k = 0; k < 256; ++k) part[k] = static_cast<double>(173 * (static_cast<int>(k) - 128)) * scale;
    parts.push_back(part);
  }
  for (std::size_t k = 0; k < 256; ++k) part[k] = k % 2 ? 0.5 : -0.0;
  parts.push_back(part);
  for (const double odd : {kNaN, kInf, -kInf, 1e300})
    for (const std::size_t at : {0, 1, 2, 3, 4, 127, 252, 255}) {
      for (std::size_t k = 0; k < 256; ++k) part[k] = static_cast<double>(k) / 2;
      part[at] = odd;
      parts.push_back(part);
    }
  Findings findings;
  for (const std::vector<std::int32_t>& r : rows) {
    const auto [least, most] = std::minmax_element(r.begin(), r.end());
    for (const std::vector<double>& p : parts)
      for (const auto& [lo, hi] : {std::pair{*least, *most}, std::pair{0, 255}, std::pair{kMin32, kMax32}, std::pair{7, 7}})
        for (const double other : {0.0, -0.0, 0.5, -3.25, 1e300, -kInf, kNaN})
          for (const auto& [c_min, c_max] : {std::pair{-kInf, kInf}, std::pair{-0.0, 0.0}, std::pair{10.5, -10.5},
                                             std::pair{kNaN, kNaN}})
            findings.add(npu_code_rows::check_float_row_bounds(r, p, other, lo, hi, c_min, c_max));
  }
  EXPECT_EQ(findings.count, 0);
}

TEST(CodeTableSearch, FactorMissesGiveTheReferencesAtEveryEdge) {
  if (!avx2_members()) GTEST_SKIP() << "no AVX2 members at this level";
  // Ratios whose products are exact halves (0.5 for odd k, 2^-15 at k = 2^14, 0.75 at even k),
  // neighbours of halves and of 1, zero and negative zero, subnormals, and factors so large that
  // the products leave the integers' spacing or overflow (DBL_MAX: infinity less infinity).
  const double ratios[] = {0.0, 0.5, 0.25, 0.75, 1.0, 1.0 / 3, 0x1p-15, 0x1.8p-14, 0x1.fffffffffffffp-1,
                           0x1.fffffffffffffp-2, 0x1.0000000000001p-1, 5e-324, 0x1p-1022, 1e-300, 1e300,
                           std::numeric_limits<double>::max(), 0x1p51 + 0.5, 0x1p52};
  // Every chunk the search takes (16384 to 32767), and chunks reaching zero and the 32-bit ends.
  std::vector<std::int32_t> froms = {1, 0, -255, kMin32, kMax32 - 255};
  for (std::int32_t from = 16384; from <= 32767; from += search::kFactorChunk) froms.push_back(from);
  Findings findings;
  for (const double ratio : ratios)
    for (const double signed_ratio : {ratio, -ratio})
      for (const std::int32_t from : froms) findings.add(npu_code_rows::check_factor_misses(signed_ratio, from));
  EXPECT_EQ(findings.count, 0);
}

}  // namespace
