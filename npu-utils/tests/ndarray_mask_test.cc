// Array masking: the window rule on one axis, combined axes, views and the refusals.
#include "npu_utils/ndarray_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npu_utils/testing.h"

namespace npu_utils {
namespace {

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

std::vector<int> masked(const std::vector<int>& values, std::pair<int64_t, int64_t> pair, int fill) {
  NdArray<int> a = NdArray<int>::from_vec({values.size()}, values);
  Pairs m{pair};
  return mask_array(std::as_const(a).view(), std::span<const std::pair<int64_t, int64_t>>(m), fill).view().to_vec();
}

TEST(MaskArray, OneAxisWindowRule) {
  const int v = 99;
  struct Case {
    std::pair<int64_t, int64_t> pair;
    std::vector<int> want;
  };
  // Input 0 1 2 3 (x0..x3).
  const std::vector<Case> cases = {
      {{0, 0}, {0, 1, 2, 3}}, {{0, 1}, {0, 1, 2, v}},  {{0, 4}, {v, v, v, v}},
      {{1, 1}, {v, 0, 1, 2}}, {{1, 3}, {v, 0, v, v}},  {{2, 2}, {v, v, 0, 1}},
      {{4, 0}, {v, v, v, v}}, {{-1, 0}, {1, 2, 3, v}}, {{0, -3}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(masked({0, 1, 2, 3}, c.pair, v), c.want) << c.pair.first << ", " << c.pair.second;
  // [a, b, c, d, e] with (1, 2): the kept a..c move one place on, both ends take the fill.
  EXPECT_EQ(masked({10, 11, 12, 13, 14}, {1, 2}, 0), (std::vector<int>{0, 10, 11, 12, 0}));
}

TEST(MaskArray, AxesCombineAndViewsAreReadThroughTheirStrides) {
  // 2 x 5 with the last two columns masked.
  NdArray<int> a = NdArray<int>::from_fn({2, 5}, [](const NdShape& i) { return static_cast<int>(i[0] * 5 + i[1]); });
  auto r = mask_array(std::as_const(a).view(), {{0, 0}, {0, 2}}, 9);
  EXPECT_EQ(r.view().to_vec(), (std::vector<int>{0, 1, 2, 9, 9, 5, 6, 7, 9, 9}));
  // A transposed view (5 x 2) masked on its first axis: the result is row-major.
  auto t = mask_array(std::as_const(a).view().permuted({1, 0}), {{0, 1}, {0, 0}}, -1);
  EXPECT_EQ(t.shape(), (NdShape{5, 2}));
  EXPECT_EQ(t.view().to_vec(), (std::vector<int>{0, 5, 1, 6, 2, 7, 3, 8, -1, -1}));
  EXPECT_TRUE(t.is_standard_layout());
  // Rank 0 keeps its element; an empty axis gives an empty result of the same extents.
  NdArray<int> scalar = NdArray<int>::from_vec({}, {7});
  EXPECT_EQ(mask_array(std::as_const(scalar).view(), {}, 0).view().to_vec(), std::vector<int>{7});
  NdArray<int> empty({0, 3}, 0);
  EXPECT_EQ(mask_array(std::as_const(empty).view(), {{0, 0}, {0, 1}}, 0).shape(), (NdShape{0, 3}));
}

TEST(MaskArray, RefusalsNameTheMaskingAndShape) {
  NdArray<int> a({2, 5}, 0);
  NdArray<int> b({4}, 0);
  NdArray<int> c({2, 3, 4}, 0);
  EXPECT_EQ(testing::error_of([&] { mask_array(std::as_const(a).view(), {{0, 3}, {0, 0}}, 0); }),
            "the masking [(0, 3), (0, 0)] should not exceed shape [2, 5]");
  EXPECT_EQ(testing::error_of([&] { mask_array(std::as_const(b).view(), {{0, 5}}, 0); }),
            "the masking [(0, 5)] should not exceed shape [4]");
  EXPECT_EQ(testing::error_of([&] { mask_array(std::as_const(c).view(), {{0, 0}, {0, 0}}, 0); }),
            "the length of masking should be equal to the number of dimensions 3, but was 2");
  EXPECT_EQ(testing::error_of([&] { mask_array(std::as_const(b).view(), {{INT64_MAX, 1}}, 0); }),
            "attempt to add with overflow");
}

}  // namespace
}  // namespace npu_utils
