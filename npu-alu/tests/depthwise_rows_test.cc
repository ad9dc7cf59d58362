// The depthwise rows' members of every table the process runs against plain sums, requantization
// and splitting (depthwise_rows_cases.h), over the rows' geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "depthwise_rows_cases.h"

namespace npu_alu {
namespace {

using namespace depthwise_rows_cases;

// Rows of every width from none to past two vectors of 32 and a run of four, one row to past
// eight (rows two to a vector), each window undilated and dilated, every layout, the offset held
// and not: each member's codes are the plain loop's, and it writes nothing outside the output.
template <class T>
void sweep_row_codes(const Members& table, const std::string& name) {
  const u64 widths[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 97, 127, 128, 129, 161};
  const u64 row_counts[] = {1, 2, 3, 4, 5, 8, 9, 17};
  Counts counts;
  std::uint32_t seed = std::is_signed_v<T> ? 41 : 42;
  for (const auto& [kh, kw] : kWindows)
    for (u64 dilation : {1, 2})
      for (u64 n : widths)
        for (u64 rows : row_counts)
          for (int layout = 0; layout < 3; ++layout) {
            if (layout == 2 && rows != 1) continue;
            const RowCase k{kh, kw, dilation, kw > 1 ? dilation : 1, n, rows, layout, (n + rows) % 2 == 0, ++seed};
            const std::string found = check_row_codes<T>(table, k, &counts);
            ASSERT_EQ(found, "") << name;
          }
  EXPECT_GT(counts.compared, 1000) << name;
  EXPECT_GT(counts.float_forms, 50) << name;
  EXPECT_GT(counts.shift_forms, 50) << name;
}

TEST(DepthwiseRows, EachTablesCodesAreThePlainLoopsOverTheRowsGeometry) {
  const auto tables = row_tables();
  if (tables.empty()) GTEST_SKIP() << "the portable level runs no row members";
  for (const auto& [name, table] : tables) {
    sweep_row_codes<std::int8_t>(*table, name);
    sweep_row_codes<std::uint8_t>(*table, name);
  }
}

// Widths from none to past two vectors of 32 (the AVX-512 members' 64 codes and 32 sums a round)
// and a run of four vectors; row counts past the two rows a step.
constexpr u64 kWidths[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 97, 127, 128, 129, 161};
constexpr u64 kRows[] = {1, 2, 3, 4, 5, 8, 9};

// The row sums of every window (81 taps past the words a member keeps) at every width, each
// layout: each member's sums are the plain loop's, and it writes nothing outside them.
TEST(DepthwiseRows, EachTablesRowSumsAreThePlainLoopsOverTheRowsGeometry) {
  const auto tables = row_tables();
  if (tables.empty()) GTEST_SKIP() << "the portable level runs no row members";
  std::vector<std::pair<u64, u64>> windows(std::begin(kWindows), std::end(kWindows));
  windows.emplace_back(9, 9);
  for (const auto& [name, table] : tables) {
    std::uint32_t seed = 7;
    for (const auto& [kh, kw] : windows)
      for (u64 dilation : {1, 2})
        for (u64 n : kWidths)
          for (int layout = 0; layout < 2; ++layout) {
            const RowCase k{kh, kw, dilation, kw > 1 ? dilation : 1, n, 1, layout, false, ++seed};
            ASSERT_EQ(check_row_sums(*table, k), "") << name;
          }
  }
}

// The stride-two codes, the split by column phase and the widened rows at every width and row
// count, each layout (and zero point at T's ends): each member's codes and words are the plain
// loop's, and it writes nothing outside the output.
TEST(DepthwiseRows, EachTablesStrideTwoCodesSplitAndWidenedRowsAreThePlainLoops) {
  const auto tables = row_tables();
  if (tables.empty()) GTEST_SKIP() << "the portable level runs no row members";
  for (const auto& [name, table] : tables) {
    Counts counts;
    std::uint32_t seed = 11;
    for (u64 n : kWidths)
      for (u64 rows : kRows)
        for (int layout = 0; layout < 2; ++layout) {
          const RowCase k{3, 3, 1, 1, n, rows, layout, (n + rows) % 2 == 0, ++seed};
          ASSERT_EQ(check_stride_two<std::int8_t>(*table, k, &counts), "") << name;
          ASSERT_EQ(check_stride_two<std::uint8_t>(*table, k, &counts), "") << name;
          ASSERT_EQ(check_split_pairs<std::int8_t>(*table, k), "") << name;
          ASSERT_EQ(check_split_pairs<std::uint8_t>(*table, k), "") << name;
          ASSERT_EQ(check_widen_rows<std::int8_t>(*table, k), "") << name;
          ASSERT_EQ(check_widen_rows<std::uint8_t>(*table, k), "") << name;
        }
    EXPECT_GT(counts.float_forms, 20) << name;
    EXPECT_GT(counts.shift_forms, 20) << name;
  }
}

// Every row width from 1 to past two rounds of 64 codes, so that each member's last part takes
// every length from 1 to 63 (the split's 64 codes a round, the widened rows' and the row codes' 32,
// two narrow rows to a vector, the dense window's last block of 17 to 31 columns) after none, one
// or more whole rounds: each member's codes and words are the plain loop's, and it writes nothing
// outside the output.
TEST(DepthwiseRows, EachTablesLastPartsOfEveryLengthAreThePlainLoops) {
  const auto tables = row_tables();
  if (tables.empty()) GTEST_SKIP() << "the portable level runs no row members";
  for (const auto& [name, table] : tables) {
    std::uint32_t seed = 17;
    for (u64 n = 1; n <= 130; ++n)
      for (u64 rows : {1, 2, 3, 4})
        for (int layout = 0; layout < 3; ++layout) {
          if (layout == 2 && rows != 1) continue;
          const RowCase k{3, 3, 1, 1, n, rows, layout, (n + rows) % 3 == 0, ++seed};
          if (layout != 2) {
            ASSERT_EQ(check_split_pairs<std::int8_t>(*table, k), "") << name;
            ASSERT_EQ(check_split_pairs<std::uint8_t>(*table, k), "") << name;
            ASSERT_EQ(check_widen_rows<std::int8_t>(*table, k), "") << name;
            ASSERT_EQ(check_widen_rows<std::uint8_t>(*table, k), "") << name;
          }
          // The dense window (its own route where more than 16 columns) and another one.
          for (const auto& [kh, kw] : {std::pair<u64, u64>{3, 3}, std::pair<u64, u64>{1, 3}}) {
            const RowCase c{kh, kw, 1, 1, n, rows, layout, k.held, ++seed};
            ASSERT_EQ(check_row_codes<std::int8_t>(*table, c), "") << name;
            ASSERT_EQ(check_row_codes<std::uint8_t>(*table, c), "") << name;
          }
        }
  }
}

// The narrow widened rows (the walks forwards with nothing or some codes readable past the rows,
// and backwards), the code sums of the rows end to end and the closed rows at every width and row
// count: each member's words, sums and moved values are the plain loop's, and it writes nothing
// outside the plane or the rows' slack.
TEST(DepthwiseRows, EachTablesNarrowRowsCodeSumsAndClosedRowsAreThePlainLoops) {
  const auto tables = row_tables();
  if (tables.empty()) GTEST_SKIP() << "the portable level runs no row members";
  std::vector<u64> widths(std::begin(kWidths), std::end(kWidths));
  for (u64 n = 3; n < 15; ++n)
    if (std::find(widths.begin(), widths.end(), n) == widths.end()) widths.push_back(n);
  for (const auto& [name, table] : tables) {
    std::uint32_t seed = 13;
    for (u64 n : widths)
      for (u64 rows : kRows)
        for (int layout = 0; layout < 2; ++layout)
          for (bool held : {false, true}) {
            const RowCase k{1, 1, 1, 1, n, rows, layout, held, ++seed};
            ASSERT_EQ(check_widen_narrow_rows<std::int8_t>(*table, k), "") << name;
            ASSERT_EQ(check_widen_narrow_rows<std::uint8_t>(*table, k), "") << name;
            ASSERT_EQ(check_code_sum<std::int8_t>(*table, k), "") << name;
            ASSERT_EQ(check_code_sum<std::uint8_t>(*table, k), "") << name;
            ASSERT_EQ(check_close_rows(*table, k), "") << name;
          }
  }
}

}  // namespace
}  // namespace npu_alu
