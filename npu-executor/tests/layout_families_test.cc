// The layout family's per-element-type members through their arms: depth and space, channel
// permutation, image to column, broadcasting and the parallelogram copies, over every element type.
#include <gtest/gtest.h>

#include "layout_test_support.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::calculate {
namespace {

using npu_ir::DepthToSpaceMode;
using namespace npu_executor_common::testing;

TEST(DepthToSpace, ModesPlaceChannelsInBlocks) {
  const ElementType f32(ElementKind::Float32);
  struct Case {
    DepthToSpaceMode mode;
    std::vector<float> want;  // NHWC (1, 2, 2, 2)
  };
  const std::vector<Case> cases = {
      {DepthToSpaceMode::DepthColumnRow, {0, 1, 2, 3, 4, 5, 6, 7}},
      {DepthToSpaceMode::ColumnRowDepth, {0, 4, 1, 5, 2, 6, 3, 7}},
  };
  for (const Case& c : cases) {
    TensorMap map = map_of({tensor_of(nhwc(1, 1, 1, 8), f32, iota_of<float>(8)), shape_only(nhwc(1, 2, 2, 2), f32),
                            shape_only(nchw(1, 2, 2, 2), f32)});
    EXPECT_EQ(values_of<float>(calculate_arm(npu_ir::op::DepthToSpace{TensorIndex(0), TensorIndex(1), c.mode}, map)),
              c.want);
    // An NCHW output holds the same values, only permuted at the end.
    std::vector<float> as_nchw(8);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        for (int ch = 0; ch < 2; ++ch) as_nchw[ch * 4 + y * 2 + x] = c.want[(y * 2 + x) * 2 + ch];
    EXPECT_EQ(values_of<float>(calculate_arm(npu_ir::op::DepthToSpace{TensorIndex(0), TensorIndex(2), c.mode}, map)),
              as_nchw);
  }
  // Height and width ratios may differ: (bh, bw) = (2, 1).
  TensorMap tall = map_of({tensor_of(nhwc(1, 1, 2, 2), f32, iota_of<float>(4)), shape_only(nhwc(1, 2, 2, 1), f32)});
  EXPECT_EQ(values_of<float>(calculate_arm(
                npu_ir::op::DepthToSpace{TensorIndex(0), TensorIndex(1), DepthToSpaceMode::DepthColumnRow}, tall)),
            (std::vector<float>{0, 2, 1, 3}));
  TensorMap flat = map_of({tensor_of(nhwc(1, 0, 1, 8), f32, std::vector<float>{}), shape_only(nhwc(1, 2, 2, 2), f32)});
  EXPECT_EQ(error_of([&] {
              calculate_arm(npu_ir::op::DepthToSpace{TensorIndex(0), TensorIndex(1), DepthToSpaceMode::DepthColumnRow}, flat);
            }),
            "attempt to divide by zero");
}

TEST(SpaceToDepth, InvertsDepthToSpaceInBothModes) {
  const ElementType i16 = type_of(ElementKind::Int16);
  const auto data = iota_of<int16_t>(2 * 4 * 4 * 3);
  for (DepthToSpaceMode mode : {DepthToSpaceMode::ColumnRowDepth, DepthToSpaceMode::DepthColumnRow}) {
    TensorMap map = map_of({tensor_of(nchw(2, 3, 4, 4), i16, data), shape_only(nchw(2, 12, 2, 2), i16),
                            shape_only(nchw(2, 3, 4, 4), i16)});
    Tensor deep = map.try_get(TensorIndex(1));
    deep.set_buffer(calculate_arm(npu_ir::op::SpaceToDepth{TensorIndex(0), TensorIndex(1), mode}, map));
    map.insert(TensorIndex(1), deep);
    EXPECT_EQ(values_of<int16_t>(calculate_arm(npu_ir::op::DepthToSpace{TensorIndex(1), TensorIndex(2), mode}, map)), data);
  }
  // CRD of one channel: out channel i * b + j holds in(y * b + i, x * b + j).
  TensorMap one = map_of({tensor_of(nchw(1, 1, 2, 2), i16, iota_of<int16_t>(4)), shape_only(nchw(1, 4, 1, 1), i16)});
  EXPECT_EQ(values_of<int16_t>(calculate_arm(
                npu_ir::op::SpaceToDepth{TensorIndex(0), TensorIndex(1), DepthToSpaceMode::ColumnRowDepth}, one)),
            (std::vector<int16_t>{0, 1, 2, 3}));
}

TEST(PermuteChannel, SplitsAndReordersTheChannelAxis) {
  const ElementType u8 = type_of(ElementKind::Uint8);
  TensorMap map = map_of({tensor_of(nhwc(1, 1, 2, 6), u8, iota_of<uint8_t>(12)), shape_only(nhwc(1, 1, 2, 6), u8)});
  // Both the plain form [1, 0] and the form shifted past the batch axis [2, 1] name one order.
  for (std::vector<uint64_t> perm : {std::vector<uint64_t>{1, 0}, std::vector<uint64_t>{2, 1}})
    EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::PermuteChannel{TensorIndex(0), TensorIndex(1), {2, 3}, perm}, map)),
              (std::vector<uint8_t>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::PermuteChannel{TensorIndex(0), TensorIndex(1), {2, 3}, {0, 1}}, map)),
            iota_of<uint8_t>(12));
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::PermuteChannel{TensorIndex(0), TensorIndex(1), {2, 2}, {1, 0}}, map); }),
            "ShapeError/IncompatibleShape: incompatible shapes");
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::PermuteChannel{TensorIndex(0), TensorIndex(1), {2, 3}, {0, 0}}, map); }),
            "each axis must be listed exactly once");
}

npu_ir::op::ImageToColumn im2col(uint64_t k, uint64_t pad, uint64_t dilation) {
  npu_ir::op::ImageToColumn op;
  op.input = TensorIndex(0);
  op.output = TensorIndex(0);
  op.filter_shape = LabeledShape::from_four_sizes_nchw(1, 1, k, k);
  op.padding = npu_ir_common::Padding::uniform(pad);
  op.stride = npu_ir_common::HeightWidth::ones();
  op.dilation = {dilation, dilation};
  return op;
}

TEST(ImageToColumn, UnfoldsWindowsOfThePaddedInput) {
  const ElementType u8 = ElementType::new_uint8(200, 1.0);
  TensorMap map = map_of({tensor_of(nchw(1, 1, 3, 3), u8, iota_of<uint8_t>(9))});
  const auto plain = values_of<uint8_t>(calculate_arm(im2col(2, 0, 1), map));
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 8), (std::vector<uint8_t>{0, 1, 3, 4, 1, 2, 4, 5}));
  // Padding 1: a 5 x 5 input with a border of the zero point and 4 x 4 windows.
  const auto padded = values_of<uint8_t>(calculate_arm(im2col(2, 1, 1), map));
  ASSERT_EQ(padded.size(), 4u * 16u);
  EXPECT_EQ(padded[0], 200);
  EXPECT_EQ(padded[5], 0);  // kh = kw = 0 at window (1, 1) reads padded (1, 1) = input (0, 0)
  // Dilation 2 with a 2 x 2 filter on 3 rows: one window reading rows and columns 0 and 2.
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(im2col(2, 0, 2), map)), (std::vector<uint8_t>{0, 2, 6, 8}));
  EXPECT_NE(error_of([&] { calculate_arm(im2col(4, 0, 1), map); }), npu_utils::testing::kNoError);
  // An NHWC input gives the NCHW result.
  TensorMap hwc = map_of({tensor_of(nhwc(1, 3, 3, 1), u8, iota_of<uint8_t>(9))});
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(im2col(2, 0, 1), hwc)), plain);
}

TEST(Broadcast, StretchesSizeOneAndLeadingAxes) {
  const ElementType f32(ElementKind::Float32);
  const std::vector<float> row = {1, 2, 3};
  TensorMap map = map_of({tensor_of(labeled({{Axis::Height, 1}, {Axis::Width, 3}}), f32, row),
                          tensor_of(labeled({{Axis::Width, 3}}), f32, row),
                          shape_only(labeled({{Axis::Height, 2}, {Axis::Width, 3}}), f32),
                          tensor_of(labeled({{Axis::Height, 2}, {Axis::Width, 3}}), f32, iota_of<float>(6)),
                          shape_only(labeled({{Axis::Height, 3}, {Axis::Width, 3}}), f32)});
  const std::vector<float> twice = {1, 2, 3, 1, 2, 3};
  EXPECT_EQ(values_of<float>(calculate_arm(npu_ir::op::Broadcast{TensorIndex(0), TensorIndex(2)}, map)), twice);
  EXPECT_EQ(values_of<float>(calculate_arm(npu_ir::op::Broadcast{TensorIndex(1), TensorIndex(2)}, map)), twice);
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::Broadcast{TensorIndex(3), TensorIndex(4)}, map); }),
            "cannot broadcast [2, 3] to [3, 3]");
}

TEST(LowLevelBroadcast, TrimsOrStretchesTheCutInput) {
  const ElementType i8 = type_of(ElementKind::Int8);
  const auto same = LabeledShape::from_four_sizes(1, 4, 2, 2);
  // Equal labeled shapes: only the per-partition height is trimmed (here not at all).
  TensorMap map = map_of({tensor_of(lowered(1, 2, 1, 2, 1, 2, 2), i8, iota_of<int8_t>(8)),
                          shape_only(lowered(1, 2, 1, 2, 1, 2, 2), i8), shape_only(lowered(1, 2, 1, 1, 1, 2, 2), i8),
                          tensor_of(lowered(1, 1, 2, 1, 1, 2, 2), i8, std::vector<int8_t>{1, 2, 3, 4}),
                          shape_only(lowered(1, 1, 2, 1, 1, 2, 2), i8)});
  EXPECT_EQ(values_of<int8_t>(calculate_arm(npu_ir::op::LowLevelBroadcast{TensorIndex(0), TensorIndex(1), same, same}, map)),
            iota_of<int8_t>(8));
  EXPECT_EQ(values_of<int8_t>(calculate_arm(npu_ir::op::LowLevelBroadcast{TensorIndex(0), TensorIndex(2), same, same}, map)),
            (std::vector<int8_t>{0, 1, 4, 5}));
  // Fewer rows per partition than the output: the system's assertion text, "\n" written out.
  EXPECT_EQ(error_of<npu::Panic>([&] { calculate_arm(npu_ir::op::LowLevelBroadcast{TensorIndex(2), TensorIndex(1), same, same}, map); }),
            "assertion failed: input.shape.as_lowered_activation()?.slice_height() >=\\n    "
            "output.shape.as_lowered_activation()?.slice_height()");
  // Labeled shapes differing in Channel: only the first ChannelOuter block is stretched.
  const auto one_channel = LabeledShape::from_four_sizes(1, 1, 2, 1);
  const auto two_channels = LabeledShape::from_four_sizes(1, 1, 2, 2);
  EXPECT_EQ(values_of<int8_t>(calculate_arm(
                npu_ir::op::LowLevelBroadcast{TensorIndex(3), TensorIndex(4), one_channel, two_channels}, map)),
            (std::vector<int8_t>{1, 2, 1, 2}));
}

TEST(ParallelogramCopy, AddsRowsFromNeighbouringPartitions) {
  const ElementType u8 = ElementType::new_uint8(50, 1.0);
  const uint8_t z = 50;
  // P = 4, h = 4, v = 6 (e = 2): H = 12, rows appended below. Partition p holds image rows
  // p * 4 + r for r < h + (p + 1) * e, the zero point past the image, raw zero below.
  {
    TensorMap map = map_of({tensor_of(lowered(1, 4, 1, 4, 1, 1, 1), u8, iota_of<uint8_t>(16)),
                            shape_only(lowered(1, 4, 1, 12, 1, 1, 1), u8)});
    const auto got = values_of<uint8_t>(calculate_arm(npu_ir::op::ParallelogramCopy{TensorIndex(0), TensorIndex(1), 6}, map));
    ASSERT_EQ(got.size(), 48u);
    for (uint64_t p = 0; p < 4; ++p)
      for (uint64_t r = 0; r < 12; ++r) {
        const uint64_t image = p * 4 + r;
        const uint8_t want = r < 4 + (p + 1) * 2 ? (image < 16 ? static_cast<uint8_t>(image) : z) : 0;
        EXPECT_EQ(got[p * 12 + r], want) << "partition " << p << " row " << r;
      }
  }
  // P = 4, h = 6, v = 4 (d = 2): H = 12, rows added on top.
  {
    TensorMap map = map_of({tensor_of(lowered(1, 4, 1, 6, 1, 1, 1), u8, iota_of<uint8_t>(24)),
                            shape_only(lowered(1, 4, 1, 12, 1, 1, 1), u8)});
    const auto got = values_of<uint8_t>(calculate_arm(npu_ir::op::ParallelogramCopy{TensorIndex(0), TensorIndex(1), 4}, map));
    // Partition p holds image rows p * 6 + r - 6 where r >= 6 - 2p, raw zero above.
    for (uint64_t p = 0; p < 4; ++p)
      for (uint64_t r = 0; r < 12; ++r) {
        const int64_t image = static_cast<int64_t>(p * 6 + r) - 6;
        const uint8_t want = r + 2 * p >= 6 ? static_cast<uint8_t>(image) : 0;
        EXPECT_EQ(got[p * 12 + r], want) << "partition " << p << " row " << r;
      }
  }
  TensorMap f32 = map_of({tensor_of(lowered(1, 1, 1, 1, 1, 1, 1), ElementType(ElementKind::Float32), std::vector<float>{1}),
                          shape_only(lowered(1, 1, 1, 1, 1, 1, 1), ElementType(ElementKind::Float32))});
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::ParallelogramCopy{TensorIndex(0), TensorIndex(1), 1}, f32); }),
            "assertion failed: self.is_per_tensor_quantized()");
}

TEST(ParallelogramSlice, TakesShiftedWindows) {
  const ElementType i8 = type_of(ElementKind::Int8);
  struct Case {
    uint64_t parts, h_in, h_out;
    bool upward;
    std::vector<uint64_t> starts;
  };
  const std::vector<Case> cases = {
      {4, 10, 4, true, {3, 2, 1, 0}},
      {4, 10, 6, false, {0, 1, 2, 3}},
      {2, 7, 4, false, {0, 3}},
      {2, 7, 4, true, {1, 0}},
      {1, 5, 2, true, {0}},
  };
  for (const Case& c : cases) {
    TensorMap map = map_of({tensor_of(lowered(1, c.parts, 1, c.h_in, 1, 1, 1), i8, iota_of<int8_t>(c.parts * c.h_in)),
                            shape_only(lowered(1, c.parts, 1, c.h_out, 1, 1, 1), i8)});
    std::vector<int8_t> want;
    for (uint64_t j = 0; j < c.parts; ++j)
      for (uint64_t r = 0; r < c.h_out; ++r) want.push_back(static_cast<int8_t>(j * c.h_in + c.starts[j] + r));
    npu_ir::op::ParallelogramSlice op{TensorIndex(0), TensorIndex(0), TensorIndex(1), c.upward};
    EXPECT_EQ(values_of<int8_t>(calculate_arm(op, map)), want) << c.parts << " " << c.h_in << " " << c.h_out;
  }
  TensorMap one = map_of({tensor_of(lowered(1, 1, 1, 2, 1, 1, 1), i8, iota_of<int8_t>(2)),
                          shape_only(lowered(1, 1, 1, 1, 1, 1, 1), i8)});
  EXPECT_EQ(error_of([&] {
              calculate_arm(npu_ir::op::ParallelogramSlice{TensorIndex(0), TensorIndex(0), TensorIndex(1), false}, one);
            }),
            "attempt to divide by zero");
}

// Every member of the families over every element type: elements move whole, bit for bit.
class EveryElementType : public ::testing::TestWithParam<ElementKind> {};

std::vector<uint8_t> element_bytes(uint64_t width, uint64_t count) {
  std::vector<uint8_t> bytes(width * count, 0);
  for (uint64_t i = 0; i < count; ++i) bytes[i * width] = static_cast<uint8_t>(i + 1);
  return bytes;
}

TEST_P(EveryElementType, MembersMoveWholeElements) {
  const ElementType et = type_of(GetParam());
  const uint64_t w = npu_ir_common::storage_width(GetParam());
  const auto picked = [&](const std::vector<uint64_t>& order) {
    std::vector<uint8_t> bytes;
    for (uint64_t i : order) {
      bytes.push_back(static_cast<uint8_t>(i + 1));
      bytes.insert(bytes.end(), w - 1, 0);
    }
    return bytes;
  };
  TensorMap map = map_of({tensor_of(nhwc(1, 1, 1, 4), et, element_bytes(w, 4)), shape_only(nhwc(1, 2, 2, 1), et),
                          shape_only(nhwc(1, 1, 1, 4), et), shape_only(nhwc(2, 1, 1, 4), et),
                          tensor_of(nchw(1, 1, 2, 2), et, element_bytes(w, 4))});
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(
                npu_ir::op::DepthToSpace{TensorIndex(0), TensorIndex(1), DepthToSpaceMode::ColumnRowDepth}, map)),
            picked({0, 1, 2, 3}));
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(
                npu_ir::op::SpaceToDepth{TensorIndex(4), TensorIndex(2), DepthToSpaceMode::DepthColumnRow}, map)),
            picked({0, 1, 2, 3}));
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::PermuteChannel{TensorIndex(0), TensorIndex(2), {2, 2}, {1, 0}}, map)),
            picked({0, 2, 1, 3}));
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::Broadcast{TensorIndex(0), TensorIndex(3)}, map)),
            picked({0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(im2col(1, 0, 1), map)), picked({0, 1, 2, 3}));

  // Lowered members: two partitions of two rows, one value each; windows of one row.
  TensorMap low = map_of({tensor_of(lowered(1, 2, 1, 2, 1, 1, 1), et, element_bytes(w, 4)),
                          shape_only(lowered(1, 2, 1, 1, 1, 1, 1), et), shape_only(lowered(1, 2, 2, 1, 1, 1, 1), et),
                          tensor_of(lowered(1, 2, 1, 1, 1, 1, 1), et, element_bytes(w, 2))});
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(
                npu_ir::op::ParallelogramSlice{TensorIndex(0), TensorIndex(0), TensorIndex(1), false}, low)),
            picked({0, 3}));
  const auto c1 = LabeledShape::from_four_sizes(1, 2, 1, 1), c2 = LabeledShape::from_four_sizes(1, 2, 1, 2);
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::LowLevelBroadcast{TensorIndex(3), TensorIndex(2), c1, c2}, low)),
            picked({0, 0, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Layout, EveryElementType,
                         ::testing::Values(ElementKind::Float32, ElementKind::Uint8, ElementKind::Int8, ElementKind::Int32,
                                           ElementKind::Int64, ElementKind::Bfloat16, ElementKind::Int4Decoded,
                                           ElementKind::Float8e4m3, ElementKind::Float8e5m2, ElementKind::DoubleInt4,
                                           ElementKind::Int16, ElementKind::Float16));

TEST(EveryElementTypeRefusals, BoolAndPackedFourBitHaveNoMember) {
  const ElementType i4 = type_of(ElementKind::Int4);
  const ElementType b(ElementKind::Bool);
  TensorMap map = map_of({tensor_of(nhwc(1, 1, 1, 4), b, std::vector<uint8_t>{1, 0, 1, 0}), shape_only(nhwc(1, 2, 2, 1), b),
                          tensor_of(nhwc(1, 1, 1, 4), i4, std::vector<uint8_t>{0x21, 0x43}), shape_only(nhwc(1, 2, 2, 1), i4)});
  for (auto [in, out] : {std::pair{0, 1}, std::pair{2, 3}}) {
    const auto d2s = error_of([&] {
      calculate_arm(npu_ir::op::DepthToSpace{TensorIndex(in), TensorIndex(out), DepthToSpaceMode::ColumnRowDepth}, map);
    });
    const auto perm = error_of([&] {
      calculate_arm(npu_ir::op::PermuteChannel{TensorIndex(in), TensorIndex(in), {2, 2}, {1, 0}}, map);
    });
    const auto bc = error_of([&] { calculate_arm(npu_ir::op::Broadcast{TensorIndex(in), TensorIndex(in)}, map); });
    const auto cols = error_of([&] {
      auto op = im2col(1, 0, 1);
      op.input = TensorIndex(in);
      calculate_arm(op, map);
    });
    const std::string want = in == 0 ? "not implemented" : npu_ir_common::invalid_type_reference("npu_alu::types::i4", i4);
    for (const auto& got : {d2s, perm, bc, cols}) EXPECT_EQ(got, want);
  }
  // The lowered broadcast takes packed 4-bit data value by value: (1, 2) repeated over two blocks.
  TensorMap low = map_of({tensor_of(lowered(1, 1, 1, 1, 1, 2, 2), i4, std::vector<uint8_t>{0x21}),
                          shape_only(lowered(1, 1, 2, 1, 1, 2, 2), i4)});
  const auto c1 = LabeledShape::from_four_sizes(1, 1, 2, 1), c2 = LabeledShape::from_four_sizes(1, 1, 2, 2);
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::LowLevelBroadcast{TensorIndex(0), TensorIndex(1), c1, c2}, low)),
            (std::vector<uint8_t>{0x21, 0x21}));
}

}  // namespace
}  // namespace npu_executor_common::calculate
