// Convolution lowering descriptions: texts and the lowered-convolution check.
#include "npu_ir/lower.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisSizeMap;

// Checks the rules that tie a convolution to its lowered form, the texts of both descriptions, and
// the size arithmetic they rest on. The convolution cases start from one valid pair, change a few
// fields, and compare the root message of the resulting error, so each change has to trip the
// intended rule before another one. The size cases run the output-size formula and its inverse
// against each other, including zero and overflowing arguments.
LoweredActivationShape activation(uint64_t ho, uint64_t co, uint64_t h, uint64_t c, uint64_t w) {
  LoweredActivationShape s;
  s.axis_size_map = AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, ho}, {Axis::ChannelOuter, co},
                                {Axis::Height, h}, {Axis::Channel, c},     {Axis::Width, w}};
  s.partition_ndim = 3;
  s.last_dim_alignment = 32;
  return s;
}

// A 64-slice configuration: two height partitions of 32 channel partitions.
std::pair<AbstractConvolution, LoweredConvolution> pointwise() {
  AbstractConvolution a;
  a.input = LabeledShape::from_four_sizes(1, 8, 8, 16);
  a.filter = LabeledShape::from_four_sizes(16, 1, 1, 16);
  a.output = LabeledShape::from_four_sizes(1, 8, 8, 16);
  a.stride = a.dilation = HeightWidth{1, 1};
  LoweredConvolution l;
  l.input = activation(2, 32, 4, 1, 8);
  l.output = activation(2, 32, 4, 1, 8);
  l.filter.axis_size_map = AxisSizeMap{{Axis::BatchOuter, 1}, {Axis::HeightOuter, 2}, {Axis::ChannelOuter, 32},
                                       {Axis::Batch, 16}, {Axis::Height, 1}, {Axis::Width, 1}, {Axis::Channel, 1}};
  l.filter.original_groups = 1;
  l.width_dilation = 1;
  return {a, l};
}

// Returns the outer text first and the root message second. A check that passes yields "no error",
// so a missing failure shows up as a readable mismatch; exceptions of other types pass through to
// the test.
std::pair<std::string, std::string> failure(const AbstractConvolution& a, const LoweredConvolution& l) {
  try {
    verify_lowered_convolution(a, l, false, 32, 8);
  } catch (const npu_utils::ErrorReport& e) {
    return {e.what(), e.root_message()};
  }
  return {"", "no error"};
}

TEST(LowerConvolution, PointwiseAndHeightRules) {
  auto [a, l] = pointwise();
  EXPECT_NO_THROW(verify_lowered_convolution(a, l, false, 32, 8));
  a.padding.top = 1;
  auto [outer, root] = failure(a, l);
  EXPECT_EQ(root, "Not supported top & bottom padding for height partitioned point-wise conv & dconv");
  // The root cause is wrapped in the texts of both descriptions, so the outer message identifies
  // the operator that failed.
  EXPECT_EQ(outer, a.to_string() + "\n" + l.to_string());
  a.padding.top = 0;
  // A kernel of height 3 over the 4 input rows of one partition gives 4 - 3 + 1 = 2 output rows,
  // while the lowered output holds 4 per partition.
  a.filter = LabeledShape::from_four_sizes(16, 3, 3, 16);
  EXPECT_EQ(failure(a, l).second, "max 2 height can be produced, but required to fill output height(4)");
}

TEST(LowerConvolution, CoverageAndPartitionRules) {
  auto [a, l] = pointwise();
  // The 32 channel partitions cover 16 channels, but the lowered width of 8 aligned up to 32 does
  // not reach 33, so width is what fails.
  a.input = LabeledShape::from_four_sizes(1, 8, 33, 16);
  EXPECT_EQ(failure(a, l).second, "the lowered tensor " + l.input.to_string() + " 32 32 should include its original tensor " +
                                      a.input.to_string() + " 16 33");
  auto [a2, l2] = pointwise();
  l2.filter.filter_layout = npu_ir_common::FilterLayout::ChannelPartitioned;
  // The output still spans 1 * 64 = 64 slices and 8 rows, but its height partitions drop from the
  // input's 2 to 1.
  l2.output = activation(1, 64, 8, 1, 8);
  EXPECT_EQ(failure(a2, l2).second, "height partitions of activation should not shrink for the channel partitioned filter");
  auto [a3, l3] = pointwise();
  a3.kind = ConvolutionKind::MaxPool;
  // Two channels in each of 32 partitions make 64 output channels, against 32 * 1 = 32 on the
  // input; the pooling kind needs them equal.
  l3.output = activation(2, 32, 4, 2, 8);
  EXPECT_EQ(failure(a3, l3).second, "input unlowered channel(32) should be equal to output unlowered channel(64).");
  auto [a4, l4] = pointwise();
  l4.input = activation(4, 16, 2, 1, 8);
  l4.output = activation(4, 16, 2, 1, 8);
  l4.output.axis_size_map = AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 4}, {Axis::ChannelOuter, 16},
                                        {Axis::Height, 2}, {Axis::Channel, 1},     {Axis::Width, 8}};
  EXPECT_EQ(l4.output_height_per_partition(), 2u);
  // The output now has 2 * 5 = 10 rows, which do not divide evenly over the input's 4 height
  // partitions; the 4 * 2 = 8 rows above gave 2 each.
  l4.output.axis_size_map = AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 2}, {Axis::ChannelOuter, 32},
                                        {Axis::Height, 5}, {Axis::Channel, 1},     {Axis::Width, 8}};
  try {
    l4.output_height_per_partition();
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid unlowered hieight:\n" + l4.to_string());
  }
}

TEST(LowerConvolution, Texts) {
  auto [a, l] = pointwise();
  EXPECT_EQ(a.to_string().substr(0, 29), "[AbstractConvolution]\ninput: ");
  EXPECT_EQ(a.to_string().find("bias: "), std::string::npos);
  EXPECT_NE(a.to_string().find("\nkind: General\nstride: (H: 1, W: 1)\ndilation: (H: 1, W: 1)\npadding: (T: 0, L: 0, B: 0, R: 0)"),
            std::string::npos)
      << a.to_string();
  EXPECT_NE(l.to_string().find("\npadding_bottom: 0\nwidth_dilation: 1"), std::string::npos);
  // The division rounds down: (10 - 3) / 2 + 1 = 3 + 1 = 4.
  EXPECT_EQ(conv_output_size(10, 3, 2, 1), 4u);
  EXPECT_EQ(npu_utils::testing::error_of([] { conv_output_size(10, 0, 1, 1); }), "kernel(0) > 0");
  EXPECT_EQ(npu_utils::testing::error_of([] { conv_output_size(2, 3, 1, 1); }), "input(2) >= kernel(3)");
  EXPECT_THROW(conv_output_size(10, 3, 0, 1), npu::Error);
  // Kernel and dilation come from stored operators: their overflow is an error, not a panic.
  EXPECT_THROW(conv_output_size(10, uint64_t{1} << 62, 1, 8), npu::Error);
  EXPECT_EQ(npu_utils::testing::error_of([] { conv_output_size(10, uint64_t{1} << 62, 1, 8); }),
            "attempt to multiply with overflow");
}

// The input sizes a convolution maps onto one output size: the inverse of conv_output_size.
TEST(ConvolutionSizes, InputSizeRangeInvertsTheOutputSize) {
  using npu_utils::testing::error_of;
  struct Row {
    uint64_t output, kernel, stride, dilation, smallest, largest;
  };
  // In the first row the smallest input is (4 - 1) * 2 + 3 = 9, and one more element still does
  // not complete a stride of 2, so the largest is 10. In the third, dilation 2 stretches the
  // kernel to 5 and gives (8 - 1) * 1 + 5 = 12; with stride 1 both ends coincide.
  for (const Row& r : {Row{4, 3, 2, 1, 9, 10}, Row{1, 3, 1, 1, 3, 3}, Row{8, 3, 1, 2, 12, 12}, Row{5, 1, 3, 1, 13, 15}}) {
    EXPECT_EQ(conv_input_size_range(r.output, r.kernel, r.stride, r.dilation), std::pair(r.smallest, r.largest));
    for (uint64_t in : {r.smallest, r.largest}) EXPECT_EQ(conv_output_size(in, r.kernel, r.stride, r.dilation), r.output);
  }
  EXPECT_EQ(error_of([] { conv_input_size_range(4, 3, 0, 1); }), "assertion failed: stride >= 1");
  EXPECT_EQ(error_of([] { conv_input_size_range(4, 0, 1, 1); }), "kernel(0) > 0");
  // An input at least as long as the kernel yields at least one output, so no range exists for 0.
  EXPECT_EQ(error_of([] { conv_input_size_range(0, 3, 1, 1); }), "output should be greater than 0");
  // (2^62 - 1) * 8 does not fit in 64 bits.
  EXPECT_EQ(error_of([] { conv_input_size_range(uint64_t{1} << 62, 3, 8, 1); }), "attempt to multiply with overflow");
}

}  // namespace
}  // namespace npu_ir
