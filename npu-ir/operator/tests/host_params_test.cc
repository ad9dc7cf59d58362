// Dummy-channel counts of lowered activations and the quantized element-wise records.
#include "npu_ir/host_params.h"

#include <gtest/gtest.h>

namespace npu_ir {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::LabeledShape;
using npu_ir_common::LoweredActivationShape;

// Compares host-side parameter records with values worked out by hand. The helper builds a lowered
// shape with one batch, one channel partition and a channel size of 1, so the original shape and
// three sizes fix the expected dummy counts. The quantized cases use int8 types with distinct zero
// points and scales, which makes any exchange of operands visible in the resulting record.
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
  // Element (p, r) stands for original row p * 3 + r. Partition 1, row 2 is row 5, past the height
  // of 5, so all 8 channels are dummies; the other rows hold 3 real channels and 8 - 3 = 5
  // dummies.
  for (uint64_t p = 0; p < 2; ++p)
    for (uint64_t r = 0; r < 3; ++r)
      for (uint64_t w = 0; w < 4; ++w) EXPECT_EQ(counts.view().at({uint64_t{0}, p, r, w}), p == 1 && r == 2 ? 8 : 5);
  auto full = dummy_channel_counts(LabeledShape::from_four_sizes(1, 6, 4, 3), lowered(2, 3, 4));
  for (int32_t v : full.view().to_vec()) EXPECT_EQ(v, 5);
  // Seven rows do not fit in 2 * 3 = 6, and nine channels do not fit in an access of 8: both are
  // errors, not truncations.
  EXPECT_THROW(dummy_channel_counts(LabeledShape::from_four_sizes(1, 7, 4, 3), lowered(2, 3, 4)), npu::Error);
  EXPECT_THROW(dummy_channel_counts(LabeledShape::from_four_sizes(1, 5, 4, 9), lowered(2, 3, 4)), npu::Error);
}

TEST(HostParams, QuantizedRecordsReadTheElementTypes) {
  using npu_ir_common::ElementType;
  const auto half = ElementType::new_int8(1, 0.5), quarter = ElementType::new_int8(2, 0.25), out = ElementType::new_int8(3, 1.0);
  // The larger scale goes first whichever side it is on; sub records the exchange, div keeps the order.
  for (const auto& [lhs, rhs] : {std::pair(half, quarter), std::pair(quarter, half)}) {
    EXPECT_EQ(quantized_add_params(lhs, rhs, out), npu_alu::VectorOpParams::add(1, 2, 3, 0.5, 0.25, 1.0));
    EXPECT_EQ(quantized_sub_params(lhs, rhs, out),
              npu_alu::VectorOpParams::sub(1, 2, 3, lhs == quarter, 0.5, 0.25, 1.0));
  }
  // The smaller scale is the dividend here, so ordering by scale as add does would show up as zero
  // points 1, 2 instead of 2, 1.
  const npu_alu::DivParams div = quantized_div_params(quarter, half, out);
  const npu_alu::DivParams want = npu_alu::VectorOpParams::div(2, 1, 3, 0.25, 0.5, 1.0);
  EXPECT_EQ(std::tuple(div.lhs_zero_point, div.rhs_zero_point, div.multiplier, div.shift),
            std::tuple(want.lhs_zero_point, want.rhs_zero_point, want.multiplier, want.shift));
  EXPECT_THROW(quantized_add_params(ElementType(npu_ir_common::ElementKind::Float8e4m3), half, out), npu::Error);
}

}  // namespace
}  // namespace npu_ir
