// Padding and masking of a tensor's data: fills by element type, axis entries, and refusals that
// leave the tensor unchanged.
#include "npu_ir_common/tensor_border.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "npu_utils/testing.h"

namespace npu_ir_common {
namespace {

using npu_utils::testing::error_of;

// The values are storage elements, not logical ones: for packed 4-bit types one byte holds two
// values, so their number can be smaller than the product of the sizes.
template <class T>
Tensor tensor_of(std::vector<uint64_t> sizes, ElementType et, const std::vector<T>& values) {
  return Tensor::create(TensorShape::unlabeled_from_sizes(sizes), std::move(et),
                        Buffer::from_slice(std::span<const T>(values)));
}

template <class T>
std::vector<T> values_of(const Tensor& t) {
  // Reads the raw storage, so T must match the stored element width. Copying with memcpy avoids
  // relying on the alignment of the bytes, and the check below skips the copy when there is
  // nothing to read.
  std::vector<T> out(t.buffer().len() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), t.buffer().as_bytes().data(), out.size() * sizeof(T));
  return out;
}

TEST(MaskTensor, TrailingPositionsTakeTheEncodingOfZero) {
  std::vector<uint8_t> data(12);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  Tensor u8 = tensor_of<uint8_t>({1, 2, 6}, ElementType::new_uint8(128, 0.5), data);
  // This copy makes the storage shared before the mask is applied, so a mask written in place
  // would show up in it.
  const Tensor before = u8;
  // An AxisBorder holds the leading amount, the axis and the trailing amount. Here the last 2 of
  // each run of 6 are filled, with 128 because that is the zero point, the code for real 0.
  mask_tensor(u8, {AxisBorder{0, AxisIndex(2), 2}});
  EXPECT_EQ(values_of<uint8_t>(u8), (std::vector<uint8_t>{1, 2, 3, 4, 128, 128, 7, 8, 9, 10, 128, 128}));
  EXPECT_EQ(values_of<uint8_t>(before), data);  // the shared storage keeps its values

  Tensor f32 = tensor_of<float>({2, 2}, ElementType(ElementKind::Float32), {1, 2, 3, 4});
  Tensor i64 = tensor_of<int64_t>({2, 2}, ElementType(ElementKind::Int64), {1, 2, 3, 4});
  mask_tensor(f32, {AxisBorder{0, AxisIndex(1), 1}});
  mask_tensor(i64, {AxisBorder{0, AxisIndex(1), 1}});
  EXPECT_EQ(values_of<float>(f32), (std::vector<float>{1, 0, 3, 0}));
  EXPECT_EQ(values_of<int64_t>(i64), (std::vector<int64_t>{1, 0, 3, 0}));

  // A leading amount moves the kept values on: [a, b, c] with (1, 0) gives [z, a, b].
  Tensor i8 = tensor_of<int8_t>({3}, ElementType::new_int8(-5, 1.0), {10, 20, 30});
  // Masking keeps the size at 3, unlike padding, so the value 30 falls off the end.
  mask_tensor(i8, {AxisBorder{1, AxisIndex(0), 0}});
  EXPECT_EQ(values_of<int8_t>(i8), (std::vector<int8_t>{-5, 10, 20}));
  // The last entry for an axis wins; no entries keep the values.
  Tensor twice = tensor_of<int8_t>({3}, ElementType::new_int8(0, 1.0), {1, 2, 3});
  // Were the two entries added up or applied in turn, all three values would be masked; the result
  // keeps 1 and 2.
  mask_tensor(twice, {AxisBorder{0, AxisIndex(0), 3}, AxisBorder{0, AxisIndex(0), 1}});
  EXPECT_EQ(values_of<int8_t>(twice), (std::vector<int8_t>{1, 2, 0}));
  mask_tensor(twice, {});
  EXPECT_EQ(values_of<int8_t>(twice), (std::vector<int8_t>{1, 2, 0}));
  // The decoded 4-bit zero point is clamped into -8..7.
  Tensor i4 = tensor_of<int8_t>({2}, ElementType::new_int4_decoded(-9, 1.0), {1, 2});
  mask_tensor(i4, {AxisBorder{0, AxisIndex(0), 1}});
  EXPECT_EQ(values_of<int8_t>(i4), (std::vector<int8_t>{1, -8}));
}

TEST(MaskTensor, LoweredActivationsMaskTheirAlignmentTail) {
  // Innermost real size 3 aligned to 8: positions 3..7 take the zero point 7.
  const TensorShape shape = LoweredActivationShape::create_with(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 1}, {Axis::ChannelOuter, 1}, {Axis::Height, 1},
                  {Axis::Channel, 1}, {Axis::Width, 3}},
      3, 8, 1);
  std::vector<uint8_t> data = {1, 2, 3, 99, 99, 99, 99, 99};
  Tensor t = Tensor::create(shape, ElementType::new_uint8(7, 1.0), Buffer::from_slice(std::span<const uint8_t>(data)));
  // Axis 5 is the Width entry, last in the map. The amount 5 is larger than the real size 3 and
  // still accepted, so the limit is the aligned size 8, which leaves 8 - 5 = 3 values.
  mask_tensor(t, {AxisBorder{0, AxisIndex(5), 5}});
  EXPECT_EQ(values_of<uint8_t>(t), (std::vector<uint8_t>{1, 2, 3, 7, 7, 7, 7, 7}));
}

TEST(MaskTensor, RefusalsLeaveTheTensorAsItWas) {
  // Builds an Int8 type with two parameters along axis 0, each taken from a type that has a single
  // zero point.
  auto per_axis = [](int32_t z0, int32_t z1) {
    QuantizationInfo info;
    for (int32_t z : {z0, z1})
      info.quantization_parameters.push_back(ElementType::new_int8(z, 1.0).quantization_info()->quantization_parameters[0]);
    info.axes = {AxisIndex(0)};
    return ElementType(ElementKind::Int8, info);
  };
  // One zero point shared by every parameter is accepted; two different ones are refused.
  Tensor shared = tensor_of<int8_t>({2, 2}, per_axis(3, 3), {1, 2, 3, 4});
  // Rows [1, 2] and [3, 4] become [1, 3] and [3, 3]: the third value is kept data that happens to
  // equal the fill.
  mask_tensor(shared, {AxisBorder{0, AxisIndex(1), 1}});
  EXPECT_EQ(values_of<int8_t>(shared), (std::vector<int8_t>{1, 3, 3, 3}));
  Tensor differ = tensor_of<int8_t>({2, 2}, per_axis(3, 4), {1, 2, 3, 4});
  EXPECT_EQ(error_of([&] { mask_tensor(differ, {AxisBorder{0, AxisIndex(1), 1}}); }),
            "all the zero-points should be the same");
  EXPECT_EQ(values_of<int8_t>(differ), (std::vector<int8_t>{1, 2, 3, 4}));

  Tensor b = tensor_of<uint8_t>({2}, ElementType(ElementKind::Bool), {1, 0});
  // The list of entries is empty and the call still fails, so the element type is checked before
  // the case of nothing to mask.
  EXPECT_EQ(error_of([&] { mask_tensor(b, {}); }), "not implemented");
  // Masking refuses the packed 4-bit form, while the decoded form, with one value per byte, is
  // accepted above and pad_tensor takes the packed one.
  Tensor packed = tensor_of<uint8_t>({2}, ElementType::new_int4(0, 1.0), {0x21});
  EXPECT_EQ(error_of([&] { mask_tensor(packed, {}); }), invalid_type_reference("npu_alu::types::i4", packed.element_type()));
  Tensor small = tensor_of<int8_t>({2, 3}, ElementType::new_int8(0, 1.0), {1, 2, 3, 4, 5, 6});
  // Axis 1 has 3 positions and 4 are asked for. The message lists a pair for each axis, with (0,
  // 0) for the one that has no entry.
  EXPECT_EQ(error_of([&] { mask_tensor(small, {AxisBorder{0, AxisIndex(1), 4}}); }),
            "the masking [(0, 0), (0, 4)] should not exceed shape [2, 3]");
  EXPECT_EQ(values_of<int8_t>(small), (std::vector<int8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(PadTensor, ZeroAndLowestFillsPerElementType) {
  const float inf = std::numeric_limits<float>::infinity();
  Tensor f32 = tensor_of<float>({1}, ElementType(ElementKind::Float32), {2});
  // Padding grows the axis, here from 1 to 3. The lowest float is minus infinity, not the smallest
  // finite value.
  pad_tensor(f32, std::vector<AxisBorder>{{1, AxisIndex(0), 1}}, PadFill::Lowest);
  EXPECT_EQ(values_of<float>(f32), (std::vector<float>{-inf, 2, -inf}));
  Tensor i8 = tensor_of<int8_t>({1}, ElementType::new_int8(4, 1.0), {2});
  pad_tensor(i8, std::vector<AxisBorder>{{1, AxisIndex(0), 0}}, PadFill::Zero);
  EXPECT_EQ(values_of<int8_t>(i8), (std::vector<int8_t>{4, 2}));
  // This pads the result of the step before, so the 4 in front is the earlier zero-point fill. The
  // lowest fill is the smallest stored value, -128, whatever the zero point.
  pad_tensor(i8, std::vector<AxisBorder>{{0, AxisIndex(0), 1}}, PadFill::Lowest);
  EXPECT_EQ(values_of<int8_t>(i8), (std::vector<int8_t>{4, 2, -128}));
  // Packed 4-bit data is padded value by value and packed again.
  Tensor i4 = tensor_of<uint8_t>({2}, ElementType::new_int4(1, 1.0), {0x32});
  pad_tensor(i4, std::vector<AxisBorder>{{1, AxisIndex(0), 1}}, PadFill::Zero);
  EXPECT_EQ(values_of<uint8_t>(i4), (std::vector<uint8_t>{0x21, 0x13}));
  EXPECT_EQ(i4.shape().sizes(), (std::vector<uint64_t>{4}));
  // Axis 3 does not exist in a tensor of one axis. Only the fact that the call fails is checked,
  // not its wording.
  EXPECT_NE(error_of([&] { pad_tensor(i4, std::vector<AxisBorder>{{1, AxisIndex(3), 1}}, PadFill::Zero); }),
            npu_utils::testing::kNoError);
}

}  // namespace
}  // namespace npu_ir_common
