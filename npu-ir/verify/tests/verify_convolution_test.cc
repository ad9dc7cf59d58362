// Pooling and convolution kinds, plain and lowered: one valid record of each and its refusals.
#include "verify_rows.h"

namespace npu_ir::testing {
namespace {

using npu_ir_common::AxisSizeMap;

// Each builder adds its tensors to `t` and returns a record that verifies as it stands, so that a
// row can change one thing and see one refusal. Here a kernel of 2 with stride 2 gives (8 - 2) / 2
// + 1 = 4.
op::AveragePool2d average_pool(Tensors& t) {
  op::AveragePool2d k;
  k.input = t.lab("NHWC", {1, 8, 8, 3});
  k.output = t.lab("NHWC", {1, 4, 4, 3});
  k.kernel = {2, 2};
  k.stride = {2, 2};
  k.dilation = {1, 1};
  return k;
}
// The same kernel with stride 1 overlaps its windows: (8 - 2) / 1 + 1 = 7.
op::MaxPool2d max_pool(Tensors& t) {
  op::MaxPool2d k;
  k.input = t.lab("NHWC", {1, 8, 8, 3});
  k.output = t.lab("NHWC", {1, 7, 7, 3});
  k.kernel = {2, 2};
  k.stride = {1, 1};
  k.dilation = {1, 1};
  return k;
}
// u8 input (scale 0.5) and filter (scale 0.25) with the i32 bias of their product scale.
op::Conv2d conv2d(Tensors& t) {
  op::Conv2d k;
  k.input = t.lab("NHWC", {1, 8, 8, 3}, u8(0, 0.5));
  // The filter's N is the number of output channels, 16, and its C the input channels, 3. A kernel
  // of 3 over 8 leaves 8 - 3 + 1 = 6 positions per axis.
  k.filter = t.lab("NHWC", {16, 3, 3, 3}, u8(0, 0.25));
  // One bias value per output channel. The scale must be 0.5 x 0.25 = 0.125, because the 8-bit
  // input and filter bring the bias quantization check into play.
  k.bias = t.un({16}, i32(0.125));
  k.output = t.lab("NHWC", {1, 6, 6, 16}, u8());
  k.stride = {1, 1};
  k.dilation = {1, 1};
  k.groups = 1;
  return k;
}
op::Conv2dTranspose conv2d_transpose(Tensors& t) {
  op::Conv2dTranspose k;
  k.input = t.lab("NHWC", {1, 4, 4, 3});
  k.filter = t.lab("NHWC", {8, 2, 2, 3});
  k.bias = t.un({8});
  // A transposed convolution enlarges: (4 - 1) x 2 + 2 = 8 per spatial axis. The 8 output channels
  // come from the filter's N.
  k.output = t.lab("NHWC", {1, 8, 8, 8});
  k.stride = {2, 2};
  k.dilation = {1, 1};
  return k;
}
op::DepthwiseConv2d depthwise_conv2d(Tensors& t) {
  op::DepthwiseConv2d k;
  k.input = t.lab("NHWC", {1, 8, 8, 16});
  // Depth-wise: N equals the 16 input channels and C is 1. The output keeps 16 channels, and the
  // kernel of 3 takes 8 down to 6.
  k.filter = t.lab("NHWC", {16, 3, 3, 1});
  k.bias = t.un({16});
  k.output = t.lab("NHWC", {1, 6, 6, 16});
  k.stride = {1, 1};
  k.dilation = {1, 1};
  return k;
}
// A three-dimensional convolution over unlabeled tensors.
op::Conv conv(Tensors& t) {
  // Sizes are read by position here: batch, channels, then three spatial axes. The filter is
  // [output channels, input channels, kernel...], and each spatial axis gives 8 - 3 + 1 = 6.
  op::Conv k;
  k.input = t.un({1, 3, 8, 8, 8});
  k.filter = t.un({4, 3, 3, 3, 3});
  k.bias = t.un({4});
  k.output = t.un({1, 4, 6, 6, 6});
  // One entry per spatial axis in padding, stride and dilation.
  k.general_padding = {{0, 0}, {0, 0}, {0, 0}};
  k.general_stride = {1, 1, 1};
  k.general_dilation = {1, 1, 1};
  k.groups = 1;
  return k;
}
op::ConvTranspose conv_transpose(Tensors& t) {
  op::ConvTranspose k;
  k.input = t.un({1, 3, 8});
  // The channel order is the reverse of that in conv(): input channels 3 come first, output
  // channels 4 second. The spatial size grows to (8 - 1) x 1 + 3 = 10.
  k.filter = t.un({3, 4, 3});
  k.bias = t.un({4});
  k.output = t.un({1, 4, 10});
  k.general_padding = {{0, 0}};
  k.general_stride = {1};
  k.general_dilation = {1};
  k.groups = 1;
  return k;
}

// A valid lowered 1x1 convolution (or max pooling) over the default 64-slice layout: input and
// output [N 1, Ho 8, Co 8, H 4, C 8, W 32] standing for NHWC [1, 32, 32, 64].
template <class K>
K lowered_conv(Tensors& t) {
  K k;
  // Inner height 4, channels 8 and width 32. With the outer counts of 8 this gives height 8 x 4 =
  // 32 and channels 8 x 8 = 64, which have to agree with the original shapes set below.
  k.input = t.low(4, 8, 32);
  npu_ir_common::LoweredFilterShape f;
  // The outer counts multiply to 8 x 8 x 1 = 64, one for each slice of the layout.
  f.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 8}, {Axis::ChannelOuter, 8}, {Axis::BatchOuter, 1}};
  k.filter = t.add(f);
  k.output = t.low(4, 8, 32);
  k.stride = {1, 1};
  k.dilation = {1, 1};
  k.horizontal_padding = {0, 0};
  // The lowered shapes do not tell which plain convolution they stand for, so the record carries
  // the original shapes as well. Changing one without the other makes the two descriptions
  // disagree, which some of the rows do on purpose.
  k.original_input_shape = labeled("NHWC", {1, 32, 32, 64});
  k.original_filter_shape = labeled("NHWC", {64, 1, 1, 64});
  k.original_output_shape = labeled("NHWC", {1, 32, 32, 64});
  // Lets one template serve record types with and without a bias. For a type that has no such
  // member the block is discarded, so the missing field is no compile error.
  if constexpr (requires { k.bias; }) {
    npu_ir_common::LoweredBiasShape b;
    b.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 8}, {Axis::WidthOuter, 8}, {Axis::Width, 8}};
    k.bias = t.add(b);
    k.original_bias_shape = labeled("C", {64});
  }
  return k;
}
// Plain function names for the rows and tests below, each fixing the record type of the template.
op::LowLevelConv2d lowered_conv2d(Tensors& t) { return lowered_conv<op::LowLevelConv2d>(t); }
op::LowLevelDepthwiseConv2d lowered_depthwise(Tensors& t) { return lowered_conv<op::LowLevelDepthwiseConv2d>(t); }
op::LowLevelMaxPool2d lowered_max_pool(Tensors& t) { return lowered_conv<op::LowLevelMaxPool2d>(t); }

}  // namespace

// A VALID row expects the builder's record to pass. An EDIT row names the case, gives the expected
// message and lists statements that alter the record `k`, with `t` at hand for new tensors.
std::vector<Row> pooling_and_convolution_rows() {
  // Where a change would break several rules, the row adjusts the related tensors too. Doubling
  // the depth-wise filter to 32 also sets bias and output to 32, so the comparison of output depth
  // 32 with input depth 16 is what remains to fail.
  return {
      // ---- no rules of their own, the pooling output rule
      VALID(average_pool),
      EDIT(average_pool, "output not pooled", "output shape([1x8x8x3] NxHxWxC) should be [1x4x4x3] NxHxWxC",
           k.output = t.lab("NHWC", {1, 8, 8, 3})),
      VALID(max_pool),
      EDIT(max_pool, "unlabeled output", "tensor shape([1, 7, 7, 3]) should be a labeled shape.",
           k.output = t.un({1, 7, 7, 3})),
      // ---- convolutions
      VALID(conv2d),
      EDIT(conv2d, "bias scale off the product", "bias scale(0.2) should be input scale(0.5) * filter scale(0.25)",
           k.bias = t.un({16}, i32(0.2))),
      VALID(conv2d_transpose),
      EDIT(conv2d_transpose, "two bias parameters", "the numbers of quantization parameters of filter and bias should match",
           k.bias = t.un({8}, quantized(ElementKind::Int32, {{-1, 1}, {-2, 2}}, {0}))),
      VALID(depthwise_conv2d),
      EDIT(depthwise_conv2d, "output depth doubled", "output depth(32) should be input depth(16)",
           k.filter = t.lab("NHWC", {32, 3, 3, 1}); k.bias = t.un({32}); k.output = t.lab("NHWC", {1, 6, 6, 32})),
      EDIT(depthwise_conv2d, "filter of three channels", "filter channel(3) should be one",
           k.filter = t.lab("NHWC", {16, 3, 3, 3})),
      VALID(conv),
      EDIT(conv, "two spatial axes", "Labeled Conv is currently supported by Conv2d.",
           k.input = t.un({1, 3, 8, 8}); k.filter = t.un({4, 3, 3, 3}); k.output = t.un({1, 4, 6, 6})),
      VALID(conv_transpose),
      EDIT(conv_transpose, "three spatial axes, one-entry lists",
           "length of stride: 1, dilation: 1, and padding 1 should be same as kernel ndim 3",
           k.input = t.un({1, 3, 8, 8, 8}); k.filter = t.un({3, 4, 3, 3, 3}); k.output = t.un({1, 4, 10, 10, 10})),
      // ---- lowered convolutions: the shapes convert, then the lowering check runs
      VALID(lowered_conv2d),
      VALID(lowered_depthwise),
      VALID(lowered_max_pool),
      EDIT(lowered_conv2d, "activation as bias", "tensor shape(...", k.bias = t.low(4, 8, 32)),
      EDIT(lowered_depthwise, "input one column wider", "[AbstractConvolution]\ninput: ...",
           k.original_input_shape = labeled("NHWC", {1, 32, 33, 64})),
      EDIT(lowered_max_pool, "unlabeled filter", "tensor shape(...", k.filter = t.un({3})),
  };
}

namespace {

TEST(VerifyKinds, PoolingAndConvolution) { expect_rows(pooling_and_convolution_rows()); }

// The lowered kinds are judged by the lowering check, whose errors carry both descriptions.
TEST(VerifyLoweredConvolution, MaxPoolingAloneKeepsChannelsAndPartitions) {
  Tensors t;
  op::LowLevelMaxPool2d pool = lowered_max_pool(t);
  // Inner channels drop from 8 to 4, so the output stands for 8 x 4 = 32 channels against 64 at
  // the input. Pooling cannot change the channel count.
  pool.output = t.low(4, 4, 32);  // 32 channels for 64
  const npu_utils::ErrorReport r = report_of(pool, t.map);
  // An ASSERT, because chain()[0] is read below and a shorter chain must end the test first.
  ASSERT_EQ(r.chain().size(), 2u) << r.what();
  // The root message holds the cause, while entry 0 of the chain holds the context around it: the
  // abstract description followed by the lowered one.
  EXPECT_EQ(r.root_message(), "input unlowered channel(64) should be equal to output unlowered channel(32).");
  EXPECT_EQ(r.chain()[0].rfind("[AbstractConvolution]\ninput: ", 0), 0u);
  EXPECT_NE(r.chain()[0].find("\nkind: MaxPool\n"), std::string::npos);
  EXPECT_NE(r.chain()[0].find("\n[LoweredConvolution]\ninput: "), std::string::npos);

  // A depth-wise convolution is described as a general one: the same channels pass.
  op::LowLevelDepthwiseConv2d dw = lowered_depthwise(t);
  // Reuses the output that pooling was refused for, so the operator kind is what changes the
  // verdict. report_of() yields the text "passed" when nothing is wrong.
  dw.output = pool.output;
  EXPECT_EQ(report_of(dw, t.map).root_message(), "passed");
}

TEST(VerifyLoweredConvolution, InputConvertsBeforeLaterTensorsAreLookedUp) {
  Tensors t;
  op::LowLevelConv2d k = lowered_conv2d(t);
  // A projection counts as a lowered kind, so it gets through the common low-level rule and is
  // refused only when the convolution rule converts the input.
  k.input = t.proj({{"H", 4}, {"C", 8}}, {{"W", 32}});
  // This index does not exist. Were the filter looked up before the input is converted, the
  // message would be about the missing tensor and not about the input's shape.
  k.filter = TensorIndex(99);
  const std::string message = report_of(k, t.map).what();
  EXPECT_EQ(message.rfind("tensor shape(", 0), 0u) << message;
  EXPECT_NE(message.find("should be a lowered activation."), std::string::npos) << message;
}

}  // namespace
}  // namespace npu_ir::testing
