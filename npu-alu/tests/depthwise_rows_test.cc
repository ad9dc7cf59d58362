// The depthwise rows' code members of every table the process runs against plain sums and
// requantization (depthwise_rows_cases.h), over the rows' geometry.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace npu_alu
