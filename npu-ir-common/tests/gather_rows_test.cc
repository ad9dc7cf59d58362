// Strided gather from a buffer: the strided view's offsets pick the elements, lanes receive them.
#include "npu_ir_common/gather_rows.h"

#include <gtest/gtest.h>

namespace npu_ir_common {
namespace {

StridedShape view(uint64_t base, std::vector<std::pair<uint64_t, int64_t>> axes) {
  StridedShape s;
  s.offset = base;
  for (auto [size, stride] : axes) s.axes.emplace_back(AxisTag(), size, stride);
  return s;
}

TEST(StridedViewOffsets, BasePlusIndexTimesStrideLastAxisFastest) {
  EXPECT_EQ(strided_offsets(view(10, {{2, -5}, {3, 2}}), 6), (std::vector<int64_t>{10, 12, 14, 5, 7, 9}));
  EXPECT_EQ(strided_offsets(view(4, {}), 1), (std::vector<int64_t>{4}));
  EXPECT_TRUE(strided_offsets(view(0, {{3, 1}, {0, 1}}), 0).empty());
  // Beyond the signed range: no source element.
  EXPECT_EQ(strided_offsets(view(UINT64_MAX, {{2, 1}}), 2), (std::vector<int64_t>{-1, -1}));
  EXPECT_THROW(strided_offsets(view(0, {{1ull << 40, 1}, {1ull << 40, 1}}), 64), npu::Panic);
}

TEST(GatherRowsFromBuffer, SixOffsetsIntoTwoLanesSkippingOutsideOnes) {
  const std::vector<float> elems = {0.5f, 1.5f, 2.5f, 3.5f};
  const Buffer source = Buffer::from_slice<float>(elems);
  npu_utils::NdArray<float> dest(npu_utils::NdShape{2, 3}, -1.f);
  // Offsets 3, 2, 1, 0, -1, -2 (the last two outside the source).
  gather_rows<float>(source, view(3, {{6, -1}}), 3, dest.view(), 1);
  EXPECT_EQ(dest.view().to_vec(), (std::vector<float>{3.5f, 2.5f, 1.5f, 0.5f, -1.f, -1.f}));
  // A view larger than the destination is the caller's broken invariant.
  EXPECT_THROW(gather_rows<float>(source, view(0, {{7, 1}}), 3, dest.view(), 1), npu::Panic);
}

}  // namespace
}  // namespace npu_ir_common
