// Dummy-channel counts of lowered activations.
#include "npu_ir/host_params.h"

#include <gtest/gtest.h>

namespace npu_ir {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::LabeledShape;
using npu_ir_common::LoweredActivationShape;

LoweredActivationShape lowered(uint64_t po, uint64_t hs, uint64_t w) {
  LoweredActivationShape s;
  s.axis_size_map = AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, po}, {Axis::ChannelOuter, 1},
                                {Axis::Height, hs}, {Axis::Channel, 1},     {Axis::Width, w}};
  s.partition_ndim = 3;
  s.last_dim_alignment = 4;
  return s;
}

TEST(HostParams, DummyChannelCounts) {
  // H 5, C 3 over 2 partitions of 3 rows, one inner partition, access size 8 (sram width).
  auto counts = dummy_channel_counts(LabeledShape::from_four_sizes(1, 5, 4, 3), lowered(2, 3, 4));
  ASSERT_EQ(counts.shape(), (npu_utils::NdShape{1, 2, 3, 4}));
  for (uint64_t p = 0; p < 2; ++p)
    for (uint64_t r = 0; r < 3; ++r)
      for (uint64_t w = 0; w < 4; ++w) EXPECT_EQ(counts.view().at({uint64_t{0}, p, r, w}), p == 1 && r == 2 ? 8 : 5);
  auto full = dummy_channel_counts(LabeledShape::from_four_sizes(1, 6, 4, 3), lowered(2, 3, 4));
  for (int32_t v : full.view().to_vec()) EXPECT_EQ(v, 5);
  EXPECT_THROW(dummy_channel_counts(LabeledShape::from_four_sizes(1, 7, 4, 3), lowered(2, 3, 4)), npu::Error);
  EXPECT_THROW(dummy_channel_counts(LabeledShape::from_four_sizes(1, 5, 4, 9), lowered(2, 3, 4)), npu::Error);
}

TEST(HostParams, QuantizedOperandOrder) {
  using npu_ir_common::ElementType;
  auto half = ElementType::new_int8(1, 0.5), quarter = ElementType::new_int8(2, 0.25), out = ElementType::new_int8(3, 1.0);
  QuantizedOperands keep{1, 2, 3, 0.5, 0.25, 1.0, false};
  QuantizedOperands swap{1, 2, 3, 0.5, 0.25, 1.0, true};  // rhs (the larger scale) first
  EXPECT_EQ(quantized_add_operands(half, quarter, out), keep);
  EXPECT_EQ(quantized_sub_operands(half, quarter, out), keep);
  EXPECT_EQ(quantized_add_operands(quarter, half, out), swap);
  EXPECT_EQ(quantized_sub_operands(quarter, half, out), swap);
  EXPECT_FALSE(quantized_add_operands(half, half, out).swapped);
  EXPECT_EQ(quantized_div_operands(quarter, half, out), (QuantizedOperands{2, 1, 3, 0.25, 0.5, 1.0, false}));
}

}  // namespace
}  // namespace npu_ir
