// Stepped-slice counts: worked examples, empty and reversed ranges, extremes and refusals.
#include <gtest/gtest.h>

#include <limits>

#include "npu_utils/slice_counts.h"
#include "npu_utils/testing.h"

namespace npu_utils {
namespace {

using testing::error_of;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(SteppedSliceCounts, CountsThePositionsBelowTheEnd) {
  // The count is the distance divided by the step's magnitude, rounded up: 1..8 by 3 visits 1, 4,
  // 7. From kMin to kMax the distance is 2^64 - 1, too wide for int64_t; a magnitude of 2^63 gives
  // 2, and kMax gives 3 because one position remains after two full steps.
  const struct {
    int64_t start, end, step, count;
  } rows[] = {
      {1, 8, 3, 3},   {0, 10, 1, 10},  {2, 9, 3, 3},          {0, 1, 5, 1},          {-5, 5, 2, 5},
      {4, 4, 2, 0},   {9, 2, 1, 0},    {0, 10, -3, 4},        {kMin, kMax, kMin, 2}, {kMin, kMax, kMax, 3},
      {0, kMax, 1, kMax},
  };
  for (const auto& row : rows) {
    const SliceRange range{row.start, row.end, row.step};
    EXPECT_EQ(stepped_slice_counts(std::span<const SliceRange>(&range, 1)), std::vector<int64_t>{row.count})
        << row.start << ".." << row.end << " step " << row.step;
  }
  const std::vector<SliceRange> axes = {{1, 8, 3}, {0, 10, 1}};
  EXPECT_EQ(stepped_slice_counts(axes), (std::vector<int64_t>{3, 10}));
}

TEST(SteppedSliceCounts, RefusalsStopTheWholeList) {
  // In the first row the leading axis is valid, yet no partial result comes back. In the last, a
  // step of 1 would need a count of 2^64 - 1, which int64_t cannot hold.
  const struct {
    std::vector<SliceRange> axes;
    const char* error;
  } rows[] = {
      {{{0, 4, 1}, {0, 4, 0}}, "slice step cannot be zero"},
      {{{0, std::nullopt, 1}}, "a stepped slice needs an end on every axis"},
      {{{kMin, kMax, 1}}, "attempt to add with overflow"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of([&] { stepped_slice_counts(row.axes); }), row.error);
}

}  // namespace
}  // namespace npu_utils
