// Per-axis runs of a flat list: both forms, repeated axes, and the broken invariants that must
// stop before reading outside the list.
#include "npu_ir_common/axis_partition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "npu_utils/testing.h"

namespace npu_ir_common {
namespace {

using npu_utils::testing::error_of;

// Copies one axis's run into a vector so that the tests can compare it with a plain list of
// expected values.
std::vector<int> runs_of(const AxisRuns<int>& runs, uint8_t axis) {
  const auto& r = runs.at(axis);
  return {r.begin(), r.end()};
}

TEST(AxisPartition, PlainForm) {
  const TensorShape shape = TensorShape::from_four_sizes(2, 3, 1, 4);
  const std::vector<int> entries = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The expected lengths are asked from the shape, so the test does not assume which of the four
  // sizes belongs to which axis.
  const uint64_t s1 = shape.index(AxisIndex(1)), s0 = shape.index(AxisIndex(0));
  // Axis 1 is deliberately listed before axis 0: runs are laid out in the order of this list, not
  // by axis number. With start 1, axis 1 takes s1 entries from position 1 and axis 0 follows
  // directly.
  const std::vector<AxisIndex> axes = {AxisIndex(1), AxisIndex(0)};
  const AxisRuns<int> runs = partition_per_axis<int>(axes, shape, entries, 1);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs_of(runs, 1), std::vector<int>(entries.begin() + 1, entries.begin() + 1 + static_cast<long>(s1)));
  EXPECT_EQ(runs_of(runs, 0),
            std::vector<int>(entries.begin() + 1 + static_cast<long>(s1), entries.begin() + 1 + static_cast<long>(s1 + s0)));
  // A repeated axis keeps its last run.
  const std::vector<AxisIndex> twice = {AxisIndex(0), AxisIndex(0)};
  // The first run of the repeated axis still uses up its s0 entries, so the surviving run covers
  // s0 up to 2 * s0.
  EXPECT_EQ(runs_of(partition_per_axis<int>(twice, shape, entries, 0), 0),
            std::vector<int>(entries.begin() + static_cast<long>(s0), entries.begin() + static_cast<long>(2 * s0)));
  // No axes: nothing is read, even from an empty list.
  EXPECT_TRUE(partition_per_axis<int>({}, shape, std::span<const int>(), 5).empty());
}

TEST(AxisPartition, OffsetForm) {
  const TensorShape shape = TensorShape::from_four_sizes(1, 2, 1, 1);
  // The advance differs from the shape so that the test can tell the length of a run from the
  // distance to the next one.
  const TensorShape advance = TensorShape::from_four_sizes(3, 3, 3, 3);
  const std::vector<int> entries = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Axis 0 has offset 1 and starts at 0 + 1. Axis 1 has offset 0 and starts at a0, so an offset
  // shifts its own run but not the position of the next.
  const std::vector<uint64_t> offsets = {1, 0, 0, 2};
  const std::vector<AxisIndex> axes = {AxisIndex(0), AxisIndex(1)};
  const uint64_t a0 = advance.index(AxisIndex(0));
  const AxisRuns<int> runs = partition_per_axis<int>(axes, shape, advance, offsets, entries, 0);
  EXPECT_EQ(runs_of(runs, 0), std::vector<int>(entries.begin() + 1, entries.begin() + 1 + static_cast<long>(shape.index(AxisIndex(0)))));
  EXPECT_EQ(runs_of(runs, 1), std::vector<int>(entries.begin() + static_cast<long>(a0),
                                               entries.begin() + static_cast<long>(a0 + shape.index(AxisIndex(1)))));
}

TEST(AxisPartition, BrokenInvariantsStopBeforeReading) {
  // Every size is 4 and the list has three entries, so even a run starting at 0 reaches past the
  // end.
  const TensorShape shape = TensorShape::from_four_sizes(4, 4, 4, 4);
  const std::vector<int> three = {1, 2, 3};
  const std::vector<AxisIndex> axis0 = {AxisIndex(0)};
  const std::vector<AxisIndex> axis3 = {AxisIndex(3)};
  // Two offsets cover axes 0 and 1 only, which leaves axis 3 without one although the axis list
  // has a single element.
  const std::vector<uint64_t> offsets = {0, 0};
  struct Row {
    std::string what;
    std::function<void()> call;
  };
  // The second row also covers wraparound: UINT64_MAX - 1 plus a run of 4 wraps to 2, which would
  // look like a valid end in a list of three.
  const std::vector<Row> rows = {
      {"a run past the list", [&] { partition_per_axis<int>(axis0, shape, three, 0); }},
      {"a start past the list", [&] { partition_per_axis<int>(axis0, shape, three, UINT64_MAX - 1); }},
      {"an offset run past the list", [&] { partition_per_axis<int>(axis0, shape, shape, offsets, three, 0); }},
      {"an axis beyond the offsets", [&] { partition_per_axis<int>(axis3, shape, shape, offsets, three, 0); }},
  };
  // Any Panic text passes, since the rows check that the call stops and not how it words the
  // error. The row's label identifies the failing case.
  for (const Row& r : rows) EXPECT_NE(error_of<npu::Panic>(r.call), npu_utils::testing::kNoError) << r.what;
}

}  // namespace
}  // namespace npu_ir_common
