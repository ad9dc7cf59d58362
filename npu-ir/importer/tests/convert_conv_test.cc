// Conv, QLinearConv and ConvTranspose converters: padding rules, operators, generated biases
// and the per-generation refusals.
#include <gtest/gtest.h>

#include "convert_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

// Conv over X [1, c, h, w] with weight W (an initializer-free input) and output Y.
ModelProto conv_model(std::vector<Dim> x, std::vector<Dim> w, std::vector<Dim> y, std::vector<AttributeProto> attrs,
                      bool bias = false, std::string op = "Conv") {
  std::vector<std::string> in = {"X", "W"};
  std::vector<ValueInfoProto> infos = {vi("X", kFloat, x), vi("W", kFloat, w)};
  if (bias) {
    in.push_back("B");
    infos.push_back(vi("B", kFloat, {std::get<std::int64_t>(y[1])}));
  }
  return one_node(node(op, in, {"Y"}, std::move(attrs)), infos, {vi("Y", kFloat, y)});
}

Padding padding_of(const Operator& op) {
  if (auto* c = op.option.get_if<op::Conv2d>()) return c->padding;
  if (auto* c = op.option.get_if<op::DepthwiseConv2d>()) return c->padding;
  return op.option.get_if<op::Conv2dTranspose>()->padding;
}

TEST(ConvertConv, PaddingFromAutoPad) {
  struct Case {
    const char* auto_pad;
    std::int64_t stride, out;
    Padding expected;  // top, left, bottom, right
  };
  for (const Case& c : {Case{"SAME_UPPER", 2, 16, {0, 0, 1, 1}}, Case{"SAME_LOWER", 2, 16, {1, 1, 0, 0}},
                        Case{"SAME_UPPER", 1, 32, {1, 1, 1, 1}}, Case{"SAME_LOWER", 1, 32, {1, 1, 1, 1}},
                        Case{"VALID", 1, 32, {0, 0, 0, 0}}}) {
    auto m = conv_model({1, 3, 32, 32}, {8, 3, 3, 3}, {1, 8, c.out, c.out},
                        {attr_s("auto_pad", c.auto_pad), attr_ints("strides", {c.stride, c.stride}),
                         attr_ints("pads", {1, 1, 1, 1}), attr_ints("kernel_shape", {3, 3})});
    Converted r = convert_last(m);
    ASSERT_EQ(r.ops.size(), 1u);
    EXPECT_EQ(padding_of(r.ops[0]), c.expected) << c.auto_pad << " stride " << c.stride;
  }
}

TEST(ConvertConv, OperatorKindGroupsAndGeneratedBias) {
  // group = C_in = filters: depthwise; two filters per group: Conv2d with groups.
  Converted dw = convert_last(conv_model({1, 16, 8, 8}, {16, 1, 3, 3}, {1, 16, 6, 6}, {attr_i("group", 16)}));
  ASSERT_EQ(dw.ops.size(), 1u);
  EXPECT_EQ(dw.ops[0].name, "Y");
  ASSERT_NE(dw.ops[0].option.get_if<op::DepthwiseConv2d>(), nullptr);
  // No bias input: one Float32 zero tensor [16] is appended and used.
  ASSERT_EQ(dw.tensors.size(), dw.described + 1);
  const Tensor& bias = dw.tensors.back();
  EXPECT_EQ(bias.shape().sizes(), (std::vector<std::uint64_t>{16}));
  EXPECT_EQ(bias.element_type(), ElementType::float32());
  EXPECT_TRUE(bias.has_data());
  EXPECT_EQ(bias.source(), npu_ir_common::TensorSource::none());
  EXPECT_EQ(dw.ops[0].option.get_if<op::DepthwiseConv2d>()->bias.index(), dw.described);

  Converted grouped = convert_last(conv_model({1, 16, 8, 8}, {32, 1, 3, 3}, {1, 32, 6, 6}, {attr_i("group", 16)}, true));
  const auto* c = grouped.ops[0].option.get_if<op::Conv2d>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->groups, 16u);
  EXPECT_EQ(grouped.tensors.size(), grouped.described);  // the node's own bias

  EXPECT_EQ(outcome(conv_model({1, 16, 8, 8}, {16, 16, 3, 3}, {1, 16, 6, 6}, {attr_i("group", -1)})),
            "error: out of range integral type conversion attempted");
}

TEST(ConvertConv, DequantizedOperandsGetAQuantizedZeroBias) {
  ModelProto m = model({.nodes = {node("DequantizeLinear", {"xq", "xs", "xz"}, {"X"}),
                                  node("DequantizeLinear", {"wq", "ws", "wz"}, {"W"}, {attr_i("axis", 0)}),
                                  node("Conv", {"X", "W"}, {"Y"})},
                        .inputs = {vi("xq", kInt8, {1, 2, 4, 4})},
                        .outputs = {vi("Y", kFloat, {1, 2, 2, 2})},
                        .initializers = {init_f("xs", {}, {0.5f}), init_i("xz", kInt8, {}, {0}),
                                         init_i("wq", kInt8, {2, 2, 3, 3}, std::vector<std::int32_t>(36, 1)),
                                         init_f("ws", {2}, {0.25f, 0.125f}), init_i("wz", kInt8, {2}, {0, 0})}});
  Converted r = convert_last(m);
  ASSERT_EQ(r.ops.size(), 2u);
  const auto* dq = r.ops[0].option.get_if<op::Dequantize>();
  ASSERT_NE(dq, nullptr);
  EXPECT_EQ(r.ops[0].name, "");
  const Tensor& q = r.tensors.at(dq->input.index());
  EXPECT_EQ(q.element_type(), ElementType::new_int32_per_axis(std::vector<double>{0.125, 0.0625}, AxisIndex(0)));
  EXPECT_FALSE(r.tensors.at(dq->output.index()).has_data());
  EXPECT_EQ(r.ops[1].option.get_if<op::Conv2d>()->bias, dq->output);
}

TEST(ConvertConv, Failures) {
  struct Case {
    ModelProto m;
    std::string expected;
    ShapeOverrides overrides = {};
  };
  // Sizes that shape inference would refuse reach the converter through the tensor list.
  std::vector<Case> cases = {
      {conv_model({1, 1, 4, 4}, {1, 1, 3, 3}, {1, 1, 2, 2}, {}),
       "format: when Conv2d.auto_pad is NOTSET, input height(2) + padding.top(0) + padding.bottom(0) should be greater "
       "than or equal to kernel height(3)",
       {{"X", {1, 1, 2, 2}}}},
      {conv_model({1, 1, 4, 4}, {1, 1, 3, 3}, {1, 1, 4, 2}, {attr_ints("pads", {1, 0, 1, 0})}),
       "format: when Conv2d.auto_pad is NOTSET, input width(2) + padding.left(0) + padding.right(0) should be greater "
       "than or equal to kernel width(3)",
       {{"X", {1, 1, 2, 2}}}},
      {conv_model({1, 3, 32, 32}, {8, 3, 3, 3}, {1, 8, 16, 16}, {attr_s("auto_pad", "SAME_UPPER"), attr_ints("strides", {2, 2})}),
       "format: Conv2d.output_size(17) should be equal to div_ceil(input_size(32), stride(2)) when 'auto_pad' is "
       "SAME_UPPER/SAME_LOWER",
       {{"Y", {1, 8, 17, 16}}}},
      {conv_model({1, 3, 8, 8}, {8, 3, 3, 3}, {1, 8, 6, 6}, {attr_ints("strides", {1, 1, 1})}),
       "refused: Currently we support only 2-dimensional Conv"},
      {conv_model({1, 3, 8, 8}, {8, 3, 3, 3}, {1, 8, 6, 6}, {attr_i("foo", 1)}), "format: Conv.foo"},
      {conv_model({1, 3, 8, 8}, {8, 3, 3, 3}, {1, 8, 6, 6}, {attr_s("auto_pad", "SAME")}), "format: Conv2d.auto_pad: SAME"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.m, c.overrides), c.expected);
}

TEST(ConvertConv, GenerationLimits) {
  // Dilation above 12 and N-d convolutions are first-generation refusals.
  auto dilated = conv_model({1, 3, 64, 64}, {8, 3, 3, 3}, {1, 8, 38, 62}, {attr_ints("dilations", {13, 1})});
  auto conv3d = conv_model({1, 8, 4, 16, 16}, {8, 8, 1, 3, 3}, {1, 8, 4, 14, 14}, {});
  auto conv1d = conv_model({1, 8, 100}, {4, 8, 3}, {1, 4, 100}, {attr_ints("pads", {1, 1})});
  if (on_vantorin()) {
    EXPECT_EQ(outcome(dilated), "ok");
    // The second generation took it as a general Conv, which the quantization left with float
    // weights: its verification then ended every quantization ("bias should be a type of i32").
    EXPECT_EQ(outcome(conv3d), "refused: 'Conv' over a 3-D input cannot be accelerated yet: only over 1-D (N, C, W) "
                               "and 2-D (N, C, H, W) inputs");
  } else {
    std::string kind(npu_config::debug_text(npu_config::global_config().architecture_kind()));
    EXPECT_EQ(outcome(dilated), "refused: The dilation (H: 13, W: 1) is not supported for " + kind);
    EXPECT_EQ(outcome(conv3d), "refused: 'Conv' cannot be accelerated by " + kind + " yet");
  }
  // One spatial axis converts on every generation.
  Converted r = convert_last(conv1d);
  const auto* c = r.ops.at(0).option.get_if<op::Conv>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->general_padding, (std::vector<GeneralPadding>{{1, 1}}));
  EXPECT_EQ(c->general_stride, (std::vector<std::uint64_t>{1}));
}

TEST(ConvertConvTranspose, PaddingFoldsOutputPaddingAndShape) {
  auto model_of = [](std::vector<AttributeProto> attrs, std::int64_t out) {
    // Sizes 0 stand for symbolic ones, for models whose output shape inference cannot agree with.
    std::vector<Dim> y = {1, 4, out, out};
    if (out == 0) y = {1, std::string("c"), std::string("h"), std::string("w")};
    return conv_model({1, 8, 16, 16}, {8, 4, 3, 3}, y, std::move(attrs), false, "ConvTranspose");
  };
  struct Case {
    std::vector<AttributeProto> attrs;
    std::int64_t out;
    Padding expected;
  };
  std::vector<Case> cases = {
      {{attr_ints("strides", {2, 2}), attr_ints("pads", {1, 1, 1, 1}), attr_ints("output_padding", {1, 1})}, 32, {1, 1, 0, 0}},
      // output_shape's total counts the output padding, which the operator takes off the end padding.
      {{attr_ints("strides", {2, 2}), attr_ints("output_shape", {32, 32}), attr_ints("output_padding", {1, 1})}, 32, {1, 1, 0, 0}},
      {{attr_ints("strides", {2, 2}), attr_ints("output_shape", {31, 31})}, 31, {1, 1, 1, 1}},
      {{attr_ints("strides", {2, 2}), attr_ints("output_shape", {32, 32})}, 32, {1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    Converted r = convert_last(model_of(c.attrs, c.out));
    ASSERT_EQ(r.ops.size(), 1u);
    EXPECT_EQ(padding_of(r.ops[0]), c.expected);
    EXPECT_EQ(r.tensors.back().shape().sizes(), (std::vector<std::uint64_t>{4}));  // generated bias from Y's channels
  }
  EXPECT_EQ(outcome(model_of({attr_ints("pads", {0, 0, 1, 1}), attr_ints("output_padding", {2, 1})}, 0)),
            "refused: Conv2dTranspose: padding.bottom(1) should be greater than or equal to output_padding.height(2)");
  // With output_shape [33, 33] the padding is 1 before and 0 after: the output padding's row has no
  // operator form, so the node stays with ONNX Runtime.
  EXPECT_EQ(outcome(model_of({attr_ints("strides", {2, 2}), attr_ints("output_shape", {33, 33}),
                              attr_ints("output_padding", {1, 1})}, 33)),
            "refused: Conv2dTranspose: padding.bottom(0) should be greater than or equal to output_padding.height(1) "
            "(the padding that output_shape [33, 33] leaves)");
  EXPECT_EQ(outcome(model_of({attr_s("auto_pad", "SAME_UPPER")}, 0)),
            "refused: Currently we support only ConvTranspose whose 'auto_pad' is NOTSET");
  EXPECT_EQ(outcome(model_of({attr_ints("output_shape", {40, 40})}, 0)),
            "refused: ConvTranspose.output_shape: [40, 40] is larger than the convolution produces");
  // A dilation the host model does not compute stays with ONNX Runtime on every generation.
  for (const std::vector<std::int64_t>& d : {std::vector<std::int64_t>{2, 2}, std::vector<std::int64_t>{1, 3}}) {
    EXPECT_EQ(outcome(model_of({attr_ints("dilations", d)}, 0)),
              "refused: 'ConvTranspose' with the dilation (H: " + std::to_string(d[0]) + ", W: " + std::to_string(d[1]) +
                  ") cannot be accelerated yet: only with dilation 1");
  }
}

// The second generation takes the general form, but the host model does not compute it: on either
// generation the node stays with ONNX Runtime, and the first does not note it as one that the
// second would move.
TEST(ConvertConvTranspose, GeneralFormStaysWithOnnxRuntime) {
  const std::string kind(npu_config::debug_text(npu_config::global_config().architecture_kind()));
  for (auto [x, w, y] : {std::tuple<std::vector<Dim>, std::vector<Dim>, std::vector<Dim>>{{1, 8, 100}, {8, 4, 3}, {1, 4, 102}},
                         {{1, 1, 3, 4, 5}, {1, 2, 3, 3, 3}, {1, 2, 5, 6, 7}}}) {
    const std::string d = std::to_string(x.size() - 2);
    SCOPED_TRACE(d + "-D");
    const ModelProto m = conv_model(x, w, y, {}, false, "ConvTranspose");
    EXPECT_EQ(outcome(m), on_vantorin() ? "refused: 'ConvTranspose' over a " + d +
                                              "-D input cannot be accelerated yet: only over 2-D (N, C, H, W) inputs"
                                        : "refused: 'ConvTranspose' cannot be accelerated by " + kind + " yet");
    OnnxImportContext ctx = prepare_onnx_model(m);
    std::vector<Tensor> tensors;
    for (std::size_t i = 0; i < ctx.value_infos.size(); ++i) tensors.push_back(ctx.convert_onnx_tensor(TensorIndex(i)));
    bool second_converts = true;
    EXPECT_THROW(convert_noting_second_generation(ConvertArgs{ctx, ctx.graph().node.back(), tensors},
                                                  convert_conv_transpose, second_converts),
                 UncompilableOnnxNode);
    EXPECT_FALSE(second_converts);
  }
}

}  // namespace
}  // namespace npu_ir
