// Axis padding: blocks of the fill value before and after the array along one axis.
#include "npu_alu/pad_along_axis.h"

#include <gtest/gtest.h>

namespace npu_alu {
namespace {

using npu_utils::NdArray;
using npu_utils::NdView;

// Numbers the elements from 1 in row-major order, so each is distinct: in grid(2, 3) the element
// at [1, 0] is 1 * 3 + 0 + 1 = 4.
NdArray<int32_t> grid(uint64_t rows, uint64_t cols) {
  return NdArray<int32_t>::from_fn({rows, cols}, [&](const npu_utils::NdShape& i) {
    return static_cast<int32_t>(i[0] * cols + i[1] + 1);
  });
}

TEST(PadAlongAxis, BlocksBeforeAndAfter) {
  const NdArray<int32_t> a = grid(2, 3);
  struct Case {
    std::size_t axis;
    uint64_t before, after;
    int32_t fill;
    npu_utils::NdShape shape;
    std::vector<int32_t> elems;
  };
  // Padding axis 1 puts fill inside the flat list, at the ends of each row, while padding axis 0
  // adds whole rows at its two ends.
  const std::vector<Case> cases = {
      {1, 0, 2, 0, {2, 5}, {1, 2, 3, 0, 0, 4, 5, 6, 0, 0}},
      {0, 1, 1, -1, {4, 3}, {-1, -1, -1, 1, 2, 3, 4, 5, 6, -1, -1, -1}},
      {0, 0, 0, 9, {2, 3}, {1, 2, 3, 4, 5, 6}},
      {1, 1, 0, 7, {2, 4}, {7, 1, 2, 3, 7, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    const NdArray<int32_t> out = pad_along_axis<int32_t, 2>(a.view(), c.axis, c.before, c.after, c.fill);
    EXPECT_EQ(out.shape(), c.shape) << c.axis << " " << c.before << " " << c.after;
    EXPECT_EQ(out.view().to_vec(), c.elems) << c.axis << " " << c.before << " " << c.after;
  }
}

TEST(PadAlongAxis, AnyRankStridedInputAndFloats) {
  // A transposed (non-row-major) three-axis view keeps its logical order.
  const NdArray<float> a = NdArray<float>::from_fn({2, 1, 2}, [](const npu_utils::NdShape& i) {
    return static_cast<float>(i[0] * 10 + i[2]);
  });
  // Storage holds 0, 1, 10, 11 but the view reads 0, 10, 1, 11, so copying in storage order would
  // fail the check below.
  const NdView<const float> t = a.view().permuted({2, 1, 0});  // extents [2, 1, 2]: t[j,0,i] = a[i,0,j]
  const NdArray<float> out = pad_along_axis<float>(t, 1, 1, 1, 0.5f);
  EXPECT_EQ(out.shape(), (npu_utils::NdShape{2, 3, 2}));
  EXPECT_EQ(out.view().to_vec(), (std::vector<float>{0.5f, 0.5f, 0.f, 10.f, 0.5f, 0.5f, 0.5f, 0.5f, 1.f, 11.f, 0.5f, 0.5f}));
}

TEST(PadAlongAxis, RefusesBadAxisRankAndOverflow) {
  const NdArray<int32_t> a = grid(2, 3);
  // Axes count from 0, so 2 is one past the last axis of this array.
  EXPECT_THROW(pad_along_axis<int32_t>(a.view(), 2, 1, 1, 0), npu::Panic);
  const NdArray<int32_t> cube(npu_utils::NdShape{1, 1, 1}, 0);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_THROW((pad_along_axis<int32_t, 2>(cube.view(), 0, 1, 1, 0)), npu::Panic);
  try {
    // The padded extent would be 2 + (2^64 - 2) = 2^64, which wraps to 0 in 64 bits.
    pad_along_axis<int32_t>(a.view(), 0, UINT64_MAX - 1, 0, 0);
    FAIL() << "no error";
  } catch (const npu::Panic&) {
    FAIL() << "overflow must be an error, not a broken invariant";
  } catch (const npu::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("shape error: ", 0), 0u) << e.what();
  }
  // Here the extent 2^62 + 3 fits 64 bits, but two such rows of 4-byte elements take 2^65 + 24
  // bytes.
  EXPECT_THROW(pad_along_axis<int32_t>(a.view(), 1, 1ull << 62, 0, 0), npu::Error);
}

}  // namespace
}  // namespace npu_alu
