// Strided gather into rows: groups of items fill lanes; offsets outside the source are skipped.
#include "npu_utils/gather_rows.h"

#include <gtest/gtest.h>

namespace npu_utils {
namespace {

TEST(GatherRows, GroupsFillLanesAndOutsideOffsetsKeepTheDestination) {
  const std::vector<int16_t> source = {10, 11, 12, 13, 14, 15};
  // Reversed walk with one offset past the end (6) and one negative (-1).
  const std::vector<int64_t> offsets = {5, 4, 6, 2, -1, 0};
  NdArray<int16_t> dest(NdShape{2, 3}, -7);
  gather_rows<int16_t>(source, offsets, 3, dest.view(), 1);
  EXPECT_EQ(dest.view().to_vec(), (std::vector<int16_t>{15, 14, -7, 12, -7, 10}));

  // Lanes along axis 0 of a [3, 2] destination are its columns.
  NdArray<int16_t> cols(NdShape{3, 2}, 0);
  gather_rows<int16_t>(source, std::vector<int64_t>{0, 1, 2, 3, 4, 5}, 3, cols.view(), 0);
  EXPECT_EQ(cols.view().to_vec(), (std::vector<int16_t>{10, 13, 11, 14, 12, 15}));
}

TEST(GatherRows, WidestAndNarrowestElements) {
  const std::vector<int64_t> wide = {INT64_MIN, INT64_MAX};
  NdArray<int64_t> d64(NdShape{1, 2}, 0);
  gather_rows<int64_t>(wide, std::vector<int64_t>{1, 0}, 2, d64.view(), 1);
  EXPECT_EQ(d64.view().to_vec(), (std::vector<int64_t>{INT64_MAX, INT64_MIN}));
  const std::vector<uint8_t> bytes = {0xAB};
  NdArray<uint8_t> d8(NdShape{4}, 1);
  gather_rows<uint8_t>(bytes, std::vector<int64_t>{0, 1, 0, -5}, 4, d8.view(), 0);
  EXPECT_EQ(d8.view().to_vec(), (std::vector<uint8_t>{0xAB, 1, 0xAB, 1}));
}

TEST(GatherRows, MismatchedCountsAreBrokenInvariants) {
  const std::vector<float> source = {1, 2, 3, 4};
  NdArray<float> dest(NdShape{2, 2}, 0);
  const std::vector<int64_t> four = {0, 1, 2, 3};
  EXPECT_THROW(gather_rows<float>(source, four, 0, dest.view(), 1), npu::Panic);
  EXPECT_THROW(gather_rows<float>(source, four, 4, dest.view(), 1), npu::Panic);       // one group, two lanes
  EXPECT_THROW(gather_rows<float>(source, std::vector<int64_t>{0, 1, 2}, 2, dest.view(), 1), npu::Panic);
  EXPECT_THROW(gather_rows<float>(source, four, 2, dest.view(), 2), npu::Panic);
  EXPECT_EQ(dest.view().to_vec(), (std::vector<float>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace npu_utils
