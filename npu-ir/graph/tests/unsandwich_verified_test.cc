// Unsandwich and the requantization sweep under the real operator verification: every operator
// the rewrites insert must pass the per-kind rules, and the result the whole-graph check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.h"
#include "npu_ir/graph_passes.h"
#include "npu_ir/graph_verify.h"
#include "npu_utils/error.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {
namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::Storage;
using npu_ir_common::TensorShape;
using testing::T;
using testing::unary;

TensorShape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  return TensorShape(LabeledShape::from_four_sizes_nchw(n, c, h, w));
}
// These shapes have no axis labels; they serve the bias and the one-dimensional Add operands,
// whereas image tensors and filters use nchw.
TensorShape sizes(std::vector<uint64_t> v) { return TensorShape::unlabeled_from_sizes(v); }

// Without data the tensor is one the graph receives or computes. A tensor given data is a
// constant, which is what the rewrites can quantize ahead of time.
Tensor tensor(TensorShape shape, ElementType e, Buffer data = Buffer()) {
  return Tensor::create(std::move(shape), std::move(e), std::move(data));
}
Tensor floats(TensorShape shape, std::vector<float> values) {
  return tensor(std::move(shape), ElementType(), Storage::from_vec(std::move(values)));
}

// Runs a pass step; a refused operator fails the test with the whole report (the root cause
// names the rule).
template <class F>
void run_step(F&& f) {
  // FAIL() returns from this helper alone, so the calling test goes on to its own checks after a
  // refused step. Exceptions other than ErrorReport pass through to the test framework.
  try {
    f();
  } catch (const npu_utils::ErrorReport& r) {
    FAIL() << r.debug_text();
  }
}

// Stride and dilation are one and no padding is set, so a 1x2 filter over a 3x3 input gives 3x2.
// The clip range is unbounded, so the operator itself does not limit the output.
Operator conv2d(TensorIndex in, TensorIndex filter, TensorIndex bias, TensorIndex out) {
  op::Conv2d k;
  k.input = in;
  k.filter = filter;
  k.bias = bias;
  k.output = out;
  k.stride = npu_ir_common::HeightWidth::ones();
  k.dilation = npu_ir_common::HeightWidth::ones();
  k.clipping = npu_ir_common::unbounded_clip_range();
  k.groups = 1;
  return Operator("conv", k);
}

// Dequantize a_q -> a; Conv2d(a, w, b) -> y; Quantize y -> y_q, one output channel of a 1x2
// filter over a 3x3 input of the given scale.
Graph conv_frame(double input_scale, std::vector<float> filter, float bias) {
  // T(0) and T(5) are the quantized ends of the frame and T(1) and T(4) the float tensors between
  // them. T(2) and T(3) are the float constants that Unsandwich has to turn into an Int8 filter
  // and an Int32 bias.
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 3, 3), ElementType::new_int8(0, input_scale)));
  m.insert(T(1), tensor(nchw(1, 1, 3, 3), ElementType()));
  m.insert(T(2), floats(nchw(1, 1, 1, 2), std::move(filter)));
  m.insert(T(3), floats(sizes({1}), {bias}));
  m.insert(T(4), tensor(nchw(1, 1, 3, 2), ElementType()));
  m.insert(T(5), tensor(nchw(1, 1, 3, 2), ElementType::int8_from_range(-4, 4)));
  return Graph::from_parts(std::move(m),
                           {unary<op::Dequantize>(T(0), T(1)), conv2d(T(1), T(2), T(3), T(4)),
                            unary<op::Quantize>(T(4), T(5))},
                           {T(0)}, {T(5)});
}

// The whole frame folds into a convolution that reads T(0) and writes T(5) directly, so the
// graph's own inputs and outputs keep their indexes.
TEST(UnsandwichVerified, ConvolutionFrameBecomesOneQuantizedConv2d) {
  struct Row {
    const char* what;
    double input_scale;
    std::vector<float> filter;
    float bias;
    double scale, min, max;
  };
  // In the first row the largest weight, 0.5, maps to 127, so the scale is 0.5 / 127 and -128
  // stands for -0.50394. In the second, the expected scale of about 9.3e-4 puts the bias at 1000 /
  // (9.3e-4 x 0.001), about half the Int32 maximum; the small weights give up precision for that.
  const std::vector<Row> rows{
      {"scale from the largest weight", 0.01, {-0.5f, 0.25f}, 0.1f, 0.5 / 127, -0.50394, 0.5},
      // 1000 does not fit Int32 at 0.001 x 1e-6 / 127: the bias decides the scale.
      {"scale limited by the bias", 0.001, {1e-6f, -2e-7f}, 1000.0f, 2 * 1000.0 / (2147483647.0 * 0.001), -0.119209,
       0.118278},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Graph g = conv_frame(r.input_scale, r.filter, r.bias);
    run_step([&] { Unsandwich{}.run(g); });
    // The rewrite checks operators one at a time as it inserts them; this checks that the finished
    // graph still fits together.
    run_step([&] { verify_graph(g); });

    ASSERT_EQ(g.operators().size(), 1u);
    const Operator& c = g.operators()[0];
    ASSERT_TRUE(c.option.is_conv2d());
    EXPECT_EQ(c.name, "conv");
    const std::vector<TensorIndex> in = c.option.inputs();
    EXPECT_EQ(in[0], T(0));
    EXPECT_EQ(c.option.output(0), T(5));
    // Filter and bias are found through the operator's input positions, so the test does not
    // depend on which indexes the rewritten constants get.
    const ElementType& filter = g.tensor(in[1]).element_type();
    ASSERT_EQ(filter.kind(), ElementKind::Int8);
    ASSERT_EQ(filter.scales().size(), 1u);
    // The tolerance is relative because the scales are small and differ between the rows; a fixed
    // one would be too loose for the smaller scale.
    EXPECT_NEAR(filter.scales()[0], r.scale, r.scale * 1e-6);
    ASSERT_EQ(filter.value_ranges().size(), 1u);
    EXPECT_NEAR(filter.value_ranges()[0].first, r.min, 1e-5);
    EXPECT_NEAR(filter.value_ranges()[0].second, r.max, 1e-5);
    const ElementType& bias = g.tensor(in[2]).element_type();
    EXPECT_EQ(bias.kind(), ElementKind::Int32);
    // The bias has no free choice of scale: it must be the input scale times the filter scale, or
    // the integer sums of the convolution could not be added to it. In the first row that is 0.01
    // x 0.5 / 127, so 0.1 is stored as 2540.
    EXPECT_EQ(bias, ElementType::bias_type(g.tensor(T(0)).element_type(), filter));
    // The stored bias still represents the float bias.
    EXPECT_NEAR(g.tensor(in[2]).to_f64_array().view().to_vec()[0], r.bias, bias.scales()[0]);
  }
}

// An Add whose second operand is a float constant folds too, with the constant quantized over the
// range of its own values.
TEST(UnsandwichVerified, ConstantOperandsGetTheirRangeWithZero) {
  struct Row {
    std::vector<float> values;
    double min, max;
  };
  // The range is widened to take in zero: values 0.5 to 2 give 0 to 2. When the values are all
  // zero, the maximum becomes a tiny positive number, so the range keeps a width above zero and
  // can still give a scale.
  const std::vector<Row> rows{
      {{-1.0f, 0.5f, 2.0f}, -1.0, 2.0},
      {{0.5f, 2.0f}, 0.0, 2.0},
      {{0.0f, 0.0f}, 0.0, 2.220446049250313e-16},
  };
  for (const Row& r : rows) {
    const uint64_t n = r.values.size();
    TensorMap m;
    m.insert(T(0), tensor(sizes({n}), ElementType::int8_from_range(-1, 1)));
    m.insert(T(1), tensor(sizes({n}), ElementType()));
    m.insert(T(2), floats(sizes({n}), r.values));
    m.insert(T(3), tensor(sizes({n}), ElementType()));
    m.insert(T(4), tensor(sizes({n}), ElementType::int8_from_range(-3, 3)));
    Graph g = Graph::from_parts(std::move(m),
                                {unary<op::Dequantize>(T(0), T(1)), Operator("add", testing::add(T(1), T(2), T(3))),
                                 unary<op::Quantize>(T(3), T(4))},
                                {T(0)}, {T(4)});
    run_step([&] { Unsandwich{}.run(g); });
    run_step([&] { verify_graph(g); });

    ASSERT_EQ(g.operators().size(), 1u);
    const Operator& add = g.operators()[0];
    ASSERT_TRUE(add.option.is_add());
    const std::vector<TensorIndex> in = add.option.inputs();
    EXPECT_EQ(in[0], T(0));
    // Add has two like operands, so the order matters: the constant must stay at input 1. The
    // quantized tensor has to carry data and gets no name.
    const ElementType& constant = g.tensor(in[1]).element_type();
    EXPECT_EQ(constant.kind(), ElementKind::Int8);
    ASSERT_EQ(constant.value_ranges().size(), 1u);
    EXPECT_DOUBLE_EQ(constant.value_ranges()[0].first, r.min);
    EXPECT_DOUBLE_EQ(constant.value_ranges()[0].second, r.max);
    EXPECT_TRUE(g.tensor(in[1]).has_data());
    EXPECT_TRUE(g.tensor(in[1]).name().empty());
  }
}

// Reshape passes values on unchanged and so cannot go from the input's range of -1..1 to the
// output's range of -2..2. It keeps the input type, and a Requantize after it does the change.
TEST(UnsandwichVerified, ValueMovingOperatorGetsARequantizeBridge) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 4, 4), ElementType::int8_from_range(-1, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 4, 4), ElementType()));
  m.insert(T(2), tensor(nchw(1, 1, 4, 4), ElementType()));
  m.insert(T(3), tensor(nchw(1, 1, 4, 4), ElementType::int8_from_range(-2, 2)));
  Graph g = Graph::from_parts(std::move(m),
                              {unary<op::Dequantize>(T(0), T(1)), unary<op::Reshape>(T(1), T(2), "reshape"),
                               unary<op::Quantize>(T(2), T(3))},
                              {T(0)}, {T(3)});
  run_step([&] { Unsandwich{}.run(g); });
  run_step([&] { verify_graph(g); });
  ASSERT_EQ(g.operators().size(), 2u);
  const Operator& reshape = g.operators()[0];
  EXPECT_TRUE(reshape.option.is(OperatorKind::Reshape));
  EXPECT_EQ(g.tensor(reshape.option.output(0)).element_type(), ElementType::int8_from_range(-1, 1));
  // The bridge takes the name of the operator it was made for and writes T(3), so the graph output
  // stays where readers expect it.
  const Operator& bridge = g.operators()[1];
  EXPECT_TRUE(bridge.option.is_requantize());
  EXPECT_EQ(bridge.name, "reshape");
  EXPECT_EQ(bridge.option.output(0), T(3));
}

TEST(UnsandwichVerified, ConcatenationInputsAreRequantizedToItsOutputType) {
  // For a Concatenation the bridges go in front instead of behind: its inputs may differ in type,
  // but the joined output has a single one.
  const ElementType out_type = ElementType::int8_from_range(-3, 3);
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 2, 2), ElementType::int8_from_range(-1, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 2, 2), out_type));  // already the output's type: bridged all the same
  m.insert(T(2), tensor(nchw(1, 1, 2, 2), ElementType()));
  m.insert(T(3), tensor(nchw(1, 1, 2, 2), ElementType()));
  m.insert(T(4), tensor(nchw(1, 2, 2, 2), ElementType()));
  m.insert(T(5), tensor(nchw(1, 2, 2, 2), out_type));
  op::Concatenation cat;
  cat.inputs = {T(2), T(3)};
  cat.output = T(4);
  cat.axis = npu_ir_common::AxisIndex(1);
  Graph g = Graph::from_parts(std::move(m),
                              {unary<op::Dequantize>(T(0), T(2)), unary<op::Dequantize>(T(1), T(3)),
                               Operator("cat", cat), unary<op::Quantize>(T(4), T(5))},
                              {T(0), T(1)}, {T(5)});
  run_step([&] { Unsandwich{}.run(g); });
  run_step([&] { verify_graph(g); });
  // Two bridges, one for each input, come before the folded Concatenation in the operator list,
  // hence index 2.
  ASSERT_EQ(g.operators().size(), 3u);
  const Operator& folded = g.operators()[2];
  ASSERT_TRUE(folded.option.is_concatenation());
  EXPECT_EQ(folded.option.output(0), T(5));
  for (const TensorIndex& t : folded.option.inputs()) {
    EXPECT_EQ(g.tensor(t).element_type(), out_type);
    // A graph input has no producer, so dereferencing this result relies on each input of the
    // folded operator being a tensor that a bridge writes.
    const Operator& bridge = g.operator_at(*g.producer_of(t));
    EXPECT_TRUE(bridge.option.is_requantize());
    EXPECT_EQ(bridge.name, "cat");
  }
}

// After the parameters moved, the sweep brings the bias in line with the input and filter types,
// bridges value-moving operators, and prunes what no longer feeds an output.
TEST(UnsandwichVerified, SweepRequantizesBiasesAndBridgesRetypedOperators) {
  // The graph starts out consistent: the bias scale 0.05 is the input scale 0.5 times the filter
  // scale 0.1, and Reshape has the scale 0.25 on both sides.
  const ElementType filter_type = ElementType::new_int8(0, 0.1);
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 3, 3), ElementType::new_int8(0, 0.5)));
  m.insert(T(1), tensor(nchw(1, 1, 1, 1), filter_type, Storage::from_vec(std::vector<int8_t>{10})));
  m.insert(T(2), tensor(sizes({1}), ElementType::new_int32(0.05), Storage::from_vec(std::vector<int32_t>{7})));
  m.insert(T(3), tensor(nchw(1, 1, 3, 3), ElementType::new_int8(0, 0.25)));
  m.insert(T(4), tensor(nchw(1, 1, 3, 3), ElementType::new_int8(0, 0.25)));
  m.insert(T(5), tensor(nchw(1, 1, 3, 3), ElementType::new_int8(0, 0.25)));
  Graph g = Graph::from_parts(std::move(m),
                              {conv2d(T(0), T(1), T(2), T(3)), unary<op::Reshape>(T(3), T(4), "reshape"),
                               unary<op::Sigmoid>(T(3), T(5), "unused")},
                              {T(0)}, {T(4)});
  // The parameters were adjusted: the input scale halves, the reshape's output scale doubles.
  g.tensor_mut(T(0)).set_element_type(ElementType::new_int8(0, 0.25));
  // From here on both rules are broken. The bias should have the scale 0.25 x 0.1 = 0.025, and
  // Reshape would have to turn scale 0.25 into 0.5, which moving values cannot do.
  g.tensor_mut(T(4)).set_element_type(ElementType::new_int8(0, 0.5));
  run_step([&] { RequantizationSweep{}.run(g); });
  run_step([&] { verify_graph(g); });

  // The bias keeps its index and its real value: 7 x 0.05 and 14 x 0.025 are both 0.35. Changing
  // the type without rescaling the data would have halved it.
  const Tensor& bias = g.tensor(T(2));
  EXPECT_EQ(bias.element_type(), ElementType::new_int32(0.025));
  EXPECT_EQ(bias.to_array<int32_t>().view().to_vec(), std::vector<int32_t>{14});
  std::vector<std::string> kinds;
  for (const Operator& op : g.operators()) kinds.emplace_back(op.option.variant_name());
  // Sigmoid is missing because its output T(5) feeds no graph output; its tensor leaves the map
  // along with it. The Requantize follows the Reshape whose result it converts.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Conv2d", "Reshape", "Requantize"}));
  EXPECT_FALSE(g.tensors().contains(T(5)));
  EXPECT_EQ(g.operator_at(*g.producer_of(T(4))).name, "reshape");
}

}  // namespace
}  // namespace npu_ir
