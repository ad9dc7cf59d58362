// Padding, cropping, dilation and flipping of activations and the padding of one axis.
#include "npu_alu/tensor.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "npu_utils/testing.h"

namespace npu_alu {
namespace {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::testing::error_of;

// An [N, H, W, C] array whose element is its own position code n·1000 + h·100 + w·10 + c, so
// that every result element shows where it came from.
NdArray<std::int8_t> coded(NdShape s) {
  // Checks the spatial padding, dilation and flip operations and single-axis padding by working
  // each result element back to the input element it must come from. The inputs built here hold
  // distinct codes from 0 to 119, for example 53 + 34 + 15 + 1 = 103 at [1, 2, 3, 1], so a
  // misplaced element shows up as a wrong value. The fills checked against these codes are
  // negative and so cannot pass for one. Refused calls go through error_of, and their message text
  // is compared in full.
  return NdArray<std::int8_t>::from_fn(s, [](const NdShape& i) {
    return static_cast<std::int8_t>((i[0] * 53 + i[1] * 17 + i[2] * 5 + i[3]) % 120);
  });
}

TEST(PadSpatial, AgainstIndexArithmetic) {
  // Height 3 and width 4 differ, so exchanging the two axes or their padding amounts would change
  // the result.
  const auto in = coded({2, 3, 4, 2});
  const struct {
    std::int64_t top, bottom, left, right;
  } rows[] = {{0, 0, 0, 0}, {1, 2, 0, 3}, {-1, -1, 0, 0}, {-1, 2, 1, -2}, {0, 0, -3, 1}};
  // A negative amount crops. The row {-1, 2, 1, -2} gives height 3 - 1 + 2 = 4 and width 4 + 1 - 2
  // = 3: output row 0 reads input row 1, rows 2 and 3 are fill, and so is column 0.
  for (const auto& r : rows) {
    const auto out = pad_spatial<std::int8_t>(in.view(), r.top, r.bottom, r.left, r.right, -7);
    ASSERT_EQ(out.shape(), (NdShape{2, static_cast<std::uint64_t>(3 + r.top + r.bottom), static_cast<std::uint64_t>(4 + r.left + r.right), 2}));
    out.view().for_each_indexed([&](const NdShape& i, const std::int8_t& v) {
      // The subtraction is done in signed arithmetic because a position in the leading padding
      // maps to a negative index, which the range test below must see as outside.
      const std::int64_t y = static_cast<std::int64_t>(i[1]) - r.top, x = static_cast<std::int64_t>(i[2]) - r.left;
      const bool inside = y >= 0 && y < 3 && x >= 0 && x < 4;
      EXPECT_EQ(v, (inside ? in[{i[0], static_cast<std::uint64_t>(y), static_cast<std::uint64_t>(x), i[3]}] : -7));
    });
  }
  // An empty height padded by one row gives a row of fill.
  EXPECT_EQ(pad_spatial<std::uint8_t>(NdArray<std::uint8_t>({1, 0, 2, 1}, 0).view(), 1, 0, 0, 0, 9).storage(),
            (std::vector<std::uint8_t>{9, 9}));
  const auto h2 = coded({1, 2, 2, 1});
  // The third entry makes both sizes negative and expects the height message, which fixes the
  // order of the two checks. The last adds the largest 64-bit value to a height of 2, so the sum
  // itself fails before any size can be judged.
  const struct {
    std::function<void()> f;
    const char* text;
  } failures[] = {
      {[&] { pad_spatial<std::int8_t>(h2.view(), -1, -1, 0, 0, 0); }, "expected positive padded height but got 0"},
      {[&] { pad_spatial<std::int8_t>(h2.view(), -3, 0, 0, 0, 0); }, "expected positive padded height but got -1"},
      {[&] { pad_spatial<std::int8_t>(h2.view(), -3, 0, -5, 0, 0); }, "expected positive padded height but got -1"},
      {[&] { pad_spatial<std::int8_t>(h2.view(), 0, 0, -2, 0, 0); }, "expected positive padded width but got 0"},
      {[&] { pad_spatial<std::int8_t>(h2.view(), std::numeric_limits<std::int64_t>::max(), 0, 0, 0, 0); }, "attempt to add with overflow"},
  };
  for (const auto& f : failures) EXPECT_EQ(error_of(f.f), f.text);
}

TEST(DilateSpatial, SpreadsRowsAndColumns) {
  const auto in = coded({3, 3, 2, 2});
  // One fill serves the whole array, three fills serve one batch index each, and two fit neither
  // rule for a batch of 3.
  const std::int8_t per_layer[] = {-1}, per_batch[] = {-1, -2, -3}, wrong[] = {-1, -2};
  for (std::span<const std::int8_t> fills : {std::span<const std::int8_t>(per_layer), std::span<const std::int8_t>(per_batch)}) {
    const auto out = dilate_spatial<std::int8_t>(in.view(), 2, 3, fills);
    // A size n with factor f becomes (n - 1)·f + 1: height 3 by 2 gives 5, width 2 by 3 gives 4.
    // No gap follows the last row or column.
    ASSERT_EQ(out.shape(), (NdShape{3, 5, 4, 2}));
    out.view().for_each_indexed([&](const NdShape& i, const std::int8_t& v) {
      const bool kept = i[1] % 2 == 0 && i[2] % 3 == 0;
      EXPECT_EQ(v, (kept ? in[{i[0], i[1] / 2, i[2] / 3, i[3]}] : fills[fills.size() == 1 ? 0 : i[0]]));
    });
  }
  // With both factors 1 there are no gaps to fill, so an empty fill list is accepted.
  EXPECT_EQ(dilate_spatial<std::int8_t>(in.view(), 1, 1, {}).storage(), in.storage());
  EXPECT_EQ(dilate_spatial<std::int8_t>(in.view(), 1, 2, per_layer).shape(), (NdShape{3, 3, 3, 2}));
  EXPECT_EQ(error_of([&] { dilate_spatial<std::int8_t>(in.view(), 2, 2, wrong); }), "per-channel or per-layer quantization");
  EXPECT_EQ(error_of([&] { dilate_spatial<std::int8_t>(in.view(), 0, 2, per_layer); }),
            "attempt to calculate the remainder with a divisor of zero");
  // The fill list is empty here as well, yet the zero factor is what gets reported.
  EXPECT_EQ(error_of([&] { dilate_spatial<std::int8_t>(in.view(), 1, 0, {}); }),
            "attempt to calculate the remainder with a divisor of zero");
  // An empty height or width fails in the dilated-size rule of the window arithmetic (the
  // restatements' "expected positive dilated height but got -1" is not used).
  EXPECT_EQ(error_of([&] { dilate_spatial<std::uint8_t>(NdArray<std::uint8_t>({1, 0, 2, 1}, 0).view(), 1, 2, {}); }),
            "kernel(0) > 0");
  EXPECT_EQ(error_of([&] { dilate_spatial<std::uint8_t>(NdArray<std::uint8_t>({1, 0, 2, 1}, 0).view(), 2, 2, {}); }),
            "kernel(0) > 0");
  EXPECT_EQ(error_of([&] { dilate_spatial<std::uint8_t>(NdArray<std::uint8_t>({1, 2, 0, 1}, 0).view(), 2, 3, {}); }),
            "kernel(0) > 0");
  // Both factors 1: a copy, however empty.
  EXPECT_EQ(dilate_spatial<std::uint8_t>(NdArray<std::uint8_t>({1, 0, 2, 1}, 0).view(), 1, 1, {}).shape(), (NdShape{1, 0, 2, 1}));
  // An extreme top that the bottom balances: the element rule's index subtraction is checked.
  EXPECT_EQ(error_of([&] {
              // The height comes to 3 - 2^63 + (2^63 - 1) = 2, which is positive and passes the
              // size check. The failure comes later, when output row 0 minus the top needs 2^63,
              // one more than a signed 64-bit value holds.
              pad_spatial<std::int8_t>(in.view(), std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), 0, 0, 0);
            }),
            "attempt to subtract with overflow");
}

TEST(FlipSpatial, RotatesTheHeightWidthPlane) {
  const auto in = coded({2, 3, 4, 2});
  const auto out = flip_spatial<std::int8_t>(in.view());
  // Output [n, 0, 0, c] reads input [n, 2, 3, c]; batch and channel keep their places.
  out.view().for_each_indexed([&](const NdShape& i, const std::int8_t& v) { EXPECT_EQ(v, (in[{i[0], 2 - i[1], 3 - i[2], i[3]}])); });
  EXPECT_EQ(flip_spatial<std::int8_t>(out.view()).storage(), in.storage());
  // A 1 by 1 plane has nothing to move, so this fails if the channels are reversed too.
  const auto one = coded({2, 1, 1, 3});
  EXPECT_EQ(flip_spatial<std::int8_t>(one.view()).storage(), one.storage());
}

TEST(PadAxis, AddsBlocksOfFill) {
  const auto a = NdArray<std::uint8_t>::from_vec({2, 2}, {1, 2, 3, 4});
  // The arguments after the axis are the count before, the count after and the fill. Two elements
  // after each row turn shape [2, 2] into [2, 4].
  EXPECT_EQ(pad_axis<std::uint8_t>(a.view(), 1, 0, 2, 0).storage(), (std::vector<std::uint8_t>{1, 2, 0, 0, 3, 4, 0, 0}));
  EXPECT_EQ(pad_axis<std::uint8_t>(a.view(), 0, 0, 0, 9).storage(), a.storage());
  const auto f = NdArray<float>::from_vec({1, 2, 1}, {1.5f, 2.5f});
  EXPECT_EQ(pad_axis<float>(f.view(), 1, 1, 1, -1.0f).storage(), (std::vector<float>{-1.0f, 1.5f, 2.5f, -1.0f}));
  const auto b = NdArray<bf16>({1, 1, 1}, bf16{0x3F80});
  EXPECT_EQ(pad_axis<bf16>(b.view(), 2, 2, 0, bf16{}).storage(), (std::vector<bf16>{bf16{}, bf16{}, bf16{0x3F80}}));
  // Axes count from 0, so 2 is the first index outside a two-axis array.
  EXPECT_EQ(error_of([&] { pad_axis<std::uint8_t>(a.view(), 2, 1, 1, 0); }), "axis 2 is out of bounds for an array of 2 axes");
}

}  // namespace
}  // namespace npu_alu
