// The layout family's arms over lowered layouts: padding and masking of height partitions, the
// windowed transposition, slicing, expansion, unpacking, coalescing, lowering and the alias.
#include <gtest/gtest.h>

#include "layout_test_support.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::calculate {
namespace {

using npu_ir::UsizePair;
using namespace npu_executor_common::testing;

// The table's cases each bring their own input map, top and bottom counts and expected bytes. The
// checks after the loop pin what the arm refuses: two element kinds, then a shape that is not
// lowered.
TEST(LowLevelPad, PartitionsTakeTheirNeighboursRows) {
  const ElementType u8 = ElementType::new_uint8(9, 1.0);
  for (const LowLevelPadCase& c : low_level_pad_cases()) {
    TensorMap map = c.input();
    npu_ir::op::LowLevelPad op{TensorIndex(0), TensorIndex(0), c.top, c.bottom};
    EXPECT_EQ(values_of<uint8_t>(calculate_arm(op, map)), c.want) << c.parts << " x " << c.rows;
  }
  // Both tensors have a lowered layout, so the refusals below come from the element kind and not
  // from the shape. The Int4 tensor has two partitions of two columns, four values packed into two
  // bytes.
  TensorMap f8 = map_of({tensor_of(lowered(1, 2, 1, 1, 1, 1, 1), type_of(ElementKind::Float8e4m3), iota_of<uint8_t>(2)),
                         tensor_of(lowered(1, 2, 1, 1, 1, 2, 2), type_of(ElementKind::Int4), std::vector<uint8_t>{1, 2})});
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::LowLevelPad{TensorIndex(0), TensorIndex(0), 1, 0}, f8); }),
            "not yet implemented");
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::LowLevelPad{TensorIndex(1), TensorIndex(1), 1, 0}, f8); }),
            "not implemented: low_level_pad for i4");
  // The element type is the one the cases above pad successfully, so here it is the plain labeled
  // shape that is refused, and the message quotes it.
  TensorMap flat = map_of({tensor_of(labeled({{Axis::Width, 2}}), u8, std::vector<uint8_t>{1, 2})});
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::LowLevelPad{TensorIndex(0), TensorIndex(0), 1, 0}, flat); }),
            "tensor shape([2] W) should be a lowered activation.");
}

TEST(LowLevelMask, ABandAcrossPartitionsTakesTheZeroPoint) {
  // Two partitions of two rows, three columns aligned to four; image rows 1 and 2 are masked.
  const ElementType i8 = ElementType::new_int8(-3, 0.5);
  std::vector<int8_t> data;
  // Row r, column c holds 10 * r + c, so a value names its own place: 21 is row 2, column 1. The
  // fourth column is alignment and holds 0.
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) data.push_back(static_cast<int8_t>(col < 3 ? 10 * row + col : 0));
  TensorMap map = map_of({tensor_of(lowered(1, 2, 1, 2, 1, 3, 4), i8, data)});
  // Image row r lies in partition r / 2 at local row r % 2, so the band covers the last row of
  // partition 0 and the first of partition 1. The alignment column keeps its 0 inside the band
  // too; the zero point -3 goes into real columns.
  const std::vector<int8_t> want = {0, 1, 2, 0, -3, -3, -3, 0, -3, -3, -3, 0, 30, 31, 32, 0};
  EXPECT_EQ(values_of<int8_t>(calculate_arm(npu_ir::op::LowLevelMask{TensorIndex(0), TensorIndex(0), 1, 2}, map)), want);
  // The two numbers are a start and a length: {0, 0} masks nothing, whereas a last row of 0 would
  // have masked row 0. Getting the original data back also shows that the call above left the
  // map's input unchanged.
  EXPECT_EQ(values_of<int8_t>(calculate_arm(npu_ir::op::LowLevelMask{TensorIndex(0), TensorIndex(0), 0, 0}, map)), data);
}

TEST(LowLevelMask, GroupedLayoutsComeBackGrouped) {
  // Two height partitions x two group partitions, one row of two columns each.
  const TensorShape grouped = LoweredActivationShape::create_with(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 2}, {Axis::GroupOuter, 2}, {Axis::ChannelOuter, 1},
                  {Axis::Height, 1}, {Axis::Channel, 1}, {Axis::Width, 2}},
      4, 2, 4);
  const ElementType f32(ElementKind::Float32);
  // Height partition 0 holds 1, 2 for the first group and 3, 4 for the second; height partition 1
  // holds 5 to 8. Masking image row 1 must therefore clear 5 to 8 in both groups. A mask applied
  // along the group axis by mistake would clear 3, 4, 7 and 8 instead.
  TensorMap map = map_of({tensor_of(grouped, f32, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8})});
  EXPECT_EQ(values_of<float>(calculate_arm(npu_ir::op::LowLevelMask{TensorIndex(0), TensorIndex(0), 1, 1}, map)),
            (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(LowLevelIntraPad, KeepsTheInteriorAndZeroesTheBorder) {
  const ElementType u8 = ElementType::new_uint8(128, 1.0);
  const auto shape = lowered(1, 1, 1, 6, 1, 2, 2);
  TensorMap map = map_of({tensor_of(shape, u8, iota_of<uint8_t>(12)), shape_only(shape, u8)});
  // The pair counts border rows before and after. Input and output have the same six rows, so
  // nothing shifts: the 6 - 1 - 2 = 3 interior rows, 1 to 3, keep the values 2 to 7 in place, and
  // the border takes the zero point 128.
  npu_ir::op::LowLevelIntraPad op{TensorIndex(0), TensorIndex(1), {{Axis::Height, UsizePair{1, 2}}}};
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(op, map)),
            (std::vector<uint8_t>{128, 128, 2, 3, 4, 5, 6, 7, 128, 128, 128, 128}));
  // A border of 4 + 3 rows exceeds the height of 6, so the interior's size would fall below zero;
  // this must end in an error rather than a wrapped count.
  npu_ir::op::LowLevelIntraPad wide{TensorIndex(0), TensorIndex(1), {{Axis::Height, UsizePair{4, 3}}}};
  EXPECT_EQ(error_of([&] { calculate_arm(wide, map); }), "attempt to subtract with overflow");
}

TEST(LowLevelTranspose, BroadcastKeepsTheFirstPositionAndPlacesTheWindow) {
  const ElementType f32(ElementKind::Float32);
  // Height 5 broadcast from its first row to a window of length 2 at offset 1 of a Height of 4.
  TensorMap map = map_of({tensor_of(lowered(1, 1, 1, 5, 1, 2, 2), f32, iota_of<float>(10)),
                          shape_only(lowered(1, 1, 1, 4, 1, 2, 2), f32)});
  npu_ir::op::LowLevelTranspose op;
  op.input = TensorIndex(0);
  op.output = TensorIndex(1);
  // The pair is an offset and a length in the output: rows 1 and 2 are written, rows 0 and 3 stay
  // 0. Both written rows repeat input row 0, which is {0, 1}; input rows 1 to 4 are not used.
  op.output_slice = {{Axis::Height, UsizePair{1, 2}}};
  op.broadcast_axes = {Axis::Height};
  EXPECT_EQ(values_of<float>(calculate_arm(op, map)), (std::vector<float>{0, 0, 0, 1, 0, 1, 0, 0}));
  // Height is no longer broadcast, so its five input rows cannot match the window's two. The check
  // asks for some error and leaves the message open.
  op.broadcast_axes = {Axis::Group};
  EXPECT_NE(error_of([&] { calculate_arm(op, map); }), npu_utils::testing::kNoError);
}

TEST(LowLevelTranspose, ChangesTheInnermostAxisAndItsAlignment) {
  // Channel innermost (3 real of 4) into Width innermost (2 real of 4).
  const ElementType f32(ElementKind::Float32);
  const TensorShape hwc = LoweredActivationShape::create_with(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 1}, {Axis::ChannelOuter, 1}, {Axis::Height, 1},
                  {Axis::Width, 2}, {Axis::Channel, 3}},
      3, 4, 1);
  // The 99s sit in the input's alignment slots and must not reach the result. Channel c of column
  // w is read at w * 4 + c and written at c * 4 + w: channel 2 of column 1 is the 12 at index 6,
  // and it lands at index 9. The output's own alignment slots read 0.
  TensorMap map = map_of({tensor_of(hwc, f32, std::vector<float>{0, 1, 2, 99, 10, 11, 12, 99}),
                          shape_only(lowered(1, 1, 1, 1, 3, 2, 4), f32)});
  // The window and the broadcast axes stay empty, which asks for the whole output with each axis
  // carried over in full.
  npu_ir::op::LowLevelTranspose op;
  op.input = TensorIndex(0);
  op.output = TensorIndex(1);
  EXPECT_EQ(values_of<float>(calculate_arm(op, map)), (std::vector<float>{0, 10, 0, 0, 1, 11, 0, 0, 2, 12, 0, 0}));
}

TEST(LowLevelSliceAndExpand, CutAndGrowAlignedAxes) {
  const ElementType i8 = ElementType::new_int8(5, 1.0);
  // Height 4 -> 2 from row 1; the innermost axis is taken whole at its aligned size.
  TensorMap map = map_of({tensor_of(lowered(1, 1, 1, 4, 1, 3, 4), i8, iota_of<int8_t>(16)),
                          shape_only(lowered(1, 1, 1, 2, 1, 3, 4), i8)});
  // Axis position 3 is Height, after Batch, HeightOuter and ChannelOuter. A row takes four aligned
  // bytes, so starting at row 1 skips four and the two rows taken are bytes 4 to 11, alignment
  // included.
  npu_ir::op::LowLevelSlice op{TensorIndex(0), TensorIndex(1), 1, AxisIndex(3)};
  EXPECT_EQ(values_of<int8_t>(calculate_arm(op, map)), (std::vector<int8_t>{4, 5, 6, 7, 8, 9, 10, 11}));
  // The layout has six axes, positions 0 to 5, so 6 is the first position out of range.
  op.axis = AxisIndex(6);
  EXPECT_EQ(error_of([&] { calculate_arm(op, map); }), "invalid slice axis(6)");

  TensorMap grow = map_of({tensor_of(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1, 3, 5}), i8, iota_of<int8_t>(15)),
                           shape_only(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1, 4, 8}), i8),
                           shape_only(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1, 2, 8}), i8)});
  // The expected array starts out full of the zero point 5, and the input's 3 x 5 block is then
  // laid over it with the output's row length of 8. Input element 7 (row 1, column 2) moves to
  // index 10; columns 5 to 7 and the whole of row 3 keep the fill.
  std::vector<int8_t> want(32, 5);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) want[r * 8 + c] = static_cast<int8_t>(r * 5 + c);
  EXPECT_EQ(values_of<int8_t>(calculate_arm(npu_ir::op::LowLevelExpand{TensorIndex(0), TensorIndex(1)}, grow)), want);
  // Tensor 2 has two rows where the input has three, and an expansion cannot shrink an axis.
  EXPECT_NE(error_of([&] { calculate_arm(npu_ir::op::LowLevelExpand{TensorIndex(0), TensorIndex(2)}, grow); }),
            npu_utils::testing::kNoError);
}

TEST(UnpackAndCoalesce, PasteAtTheOriginAndWriteAtOffsets) {
  const ElementType f32(ElementKind::Float32);
  TensorMap map = map_of({tensor_of(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 2}), f32, std::vector<float>{1, 2, 3, 4}),
                          shape_only(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{3, 3}), f32)});
  const auto got = values_of<float>(calculate_arm(npu_ir::op::Unpack{TensorIndex(0), TensorIndex(1)}, map));
  // The size must hold before the elements are indexed below, hence an assertion that stops the
  // test.
  ASSERT_EQ(got.size(), 9u);
  // In a 3 x 3 result the pasted 2 x 2 block occupies indices 0, 1, 3 and 4. The other five
  // elements are deliberately not compared, so the test promises nothing about them.
  EXPECT_EQ((std::vector<float>{got[0], got[1], got[3], got[4]}), (std::vector<float>{1, 2, 3, 4}));

  // Builds a one-axis strided shape of n elements with stride 1, so the inputs to be joined are
  // contiguous while still being described by strides.
  auto dense = [](uint64_t n) {
    npu_ir_common::StridedShape s;
    s.axes = {npu_ir_common::AxisTagSizeStride(npu_ir_common::AxisTag::label("W"), n, 1)};
    return TensorShape(s);
  };
  TensorMap parts = map_of({tensor_of(dense(3), f32, std::vector<float>{1, 2, 3}),
                            tensor_of(dense(2), f32, std::vector<float>{4, 5}),
                            shape_only(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{5}), f32)});
  // The offsets say where each input starts along axis 0 of the output. The first fills 0 to 2 and
  // the second 3 and 4, so the five elements are covered without gap or overlap.
  npu_ir::op::Coalesce op{{TensorIndex(0), TensorIndex(1)}, TensorIndex(2), {0, 3}, AxisIndex(0)};
  EXPECT_EQ(values_of<float>(calculate_arm(op, parts)), (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST(Lowering, LowerThenUnlowerGivesTheInputBack) {
  // The process-wide configuration's partitioning: 64 height partitions of one row.
  const ElementType u8 = ElementType::new_uint8(3, 1.0);
  const TensorShape nchw = TensorShape::try_from_four_nchw_sizes({1, 3, 64, 5});
  const TensorShape low = LoweredActivationShape::create(AxisSizeMap{{Axis::Batch, 1},
                                                                     {Axis::HeightOuter, 64},
                                                                     {Axis::ChannelOuter, 1},
                                                                     {Axis::Height, 1},
                                                                     {Axis::Channel, 3},
                                                                     {Axis::Width, 5}},
                                                         3);
  std::vector<uint8_t> data(3 * 64 * 5);
  // The bytes repeat only every 256 elements, and channels lie 320 apart, so the same pixel
  // differs between the three channels and a swapped axis would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  TensorMap map = map_of({tensor_of(nchw, u8, data), shape_only(low, u8), shape_only(nchw, u8)});
  // The arm returns a buffer and does not store it in the map. The result has to be put into
  // tensor 1 by hand before the unlowering calls, since that entry was set up with a shape alone.
  Tensor lowered_tensor = map.try_get(TensorIndex(1));
  lowered_tensor.set_buffer(calculate_arm(npu_ir::op::Lower{TensorIndex(0), TensorIndex(1), {}}, map));
  map.insert(TensorIndex(1), lowered_tensor);
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::Unlower{TensorIndex(1), TensorIndex(2), {}}, map)), data);
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::LowLevelUnlower{TensorIndex(1), TensorIndex(2)}, map)), data);
  // The low-level arm must produce the same bytes as Lower, alignment included, not merely a
  // buffer that unlowers to the same image.
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(npu_ir::op::LowLevelLower{TensorIndex(0), TensorIndex(1)}, map)),
            values_of<uint8_t>(lowered_tensor.buffer()));

  // The element count is the same 64 * 5 * 3 = 960, so what is refused is the five-axis shape with
  // its Group axis, not a size mismatch.
  TensorMap five = map_of({tensor_of(labeled({{Axis::Batch, 1}, {Axis::Height, 64}, {Axis::Width, 5}, {Axis::Group, 1},
                                              {Axis::Channel, 3}}),
                                     u8, data),
                           shape_only(low, u8)});
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::LowLevelLower{TensorIndex(0), TensorIndex(1)}, five); }),
            "Given tensor shape guarantees a regular shape.");
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::LowerBias{TensorIndex(0), TensorIndex(0)}, map); }),
            "tensor shape([1x3x64x5] NxCxHxW) should be a lowered bias.");
  // The output here is the NCHW tensor itself, so there is no lowered shape to lower into.
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::Lower{TensorIndex(0), TensorIndex(0), {}}, map); }), "not implemented");
}

TEST(Alias, StacksBandsOfRowsAndLowersThem) {
  // Output: 64 rows x 1 channel x 2 columns in the process-wide partitioning; inputs labeled NHWC.
  const ElementType f32(ElementKind::Float32);
  const TensorShape low = LoweredActivationShape::create(AxisSizeMap{{Axis::Batch, 1},
                                                                     {Axis::HeightOuter, 64},
                                                                     {Axis::ChannelOuter, 1},
                                                                     {Axis::Height, 1},
                                                                     {Axis::Channel, 1},
                                                                     {Axis::Width, 2}},
                                                         3);
  std::vector<float> a(40 * 2), b(60 * 2);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
  // Values of the first input end at 79 and those of the second start at 1000, so a failure shows
  // at once which input an element came from.
  for (size_t i = 0; i < b.size(); ++i) b[i] = 1000.0f + static_cast<float>(i);
  TensorMap map = map_of({tensor_of(TensorShape::from_four_sizes(1, 40, 2, 1), f32, a),
                          tensor_of(TensorShape::from_four_sizes(1, 60, 2, 1), f32, b), shape_only(low, f32)});
  // The 2 skips rows of the first input, and {30, 34} are the rows taken from each, 64 in total.
  // Output row 29 is the first input's row 31, and output row 30 is the second input's row 0; the
  // skip does not apply to the second input.
  npu_ir::op::Alias op{{TensorIndex(0), TensorIndex(1)}, TensorIndex(2), 2, {30, 34}};
  const auto got = values_of<float>(calculate_arm(op, map));
  // Row r of the image sits in partition r; a row holds two columns aligned to the mac width.
  const uint64_t row = TensorShape(low).sizes().back();
  ASSERT_EQ(got.size(), 64 * row);
  for (uint64_t r = 0; r < 64; ++r)
    for (uint64_t c = 0; c < 2; ++c) {
      const float want = r < 30 ? a[(r + 2) * 2 + c] : b[(r - 30) * 2 + c];
      EXPECT_EQ(got[r * row + c], want) << "row " << r << " column " << c;
    }
}

}  // namespace
}  // namespace npu_executor_common::calculate
