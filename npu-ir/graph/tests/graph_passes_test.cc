// Tests of the graph rewrites: quantization alignment, unsandwich and its fix-up, filter adjustment.
#include "npu_ir/graph_passes.h"

#include "npu_ir/build_graph.h"

#include <gtest/gtest.h>

#include <memory>

#include "graph_fixture.h"
#include "npu_utils/log.h"

namespace npu_ir {
namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;
using testing::T;

TensorShape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  return TensorShape(LabeledShape::from_four_sizes_nchw(n, c, h, w));
}

Tensor tensor(TensorShape shape, ElementType e, Buffer data = Buffer()) {
  return Tensor::create(std::move(shape), std::move(e), std::move(data));
}

ElementType i8(double min, double max) { return ElementType::int8_from_range(min, max); }

template <class K>
Operator unary(TensorIndex in, TensorIndex out, std::string name = "") {
  K k;
  k.input = in;
  k.output = out;
  return Operator(std::move(name), k);
}

template <class K>
Operator conv(TensorIndex in, TensorIndex filter, TensorIndex bias, TensorIndex out, std::string name) {
  K k;
  k.input = in;
  k.filter = filter;
  k.bias = bias;
  k.output = out;
  return Operator(std::move(name), k);
}

// The rewrites are about structure and types; the operator rules have tests of their own.
class GraphPassTest : public ::testing::Test {
  testing::AcceptAllOperators accept_;
};

TEST_F(GraphPassTest, AlignmentMovesPadIntoItsInputQuantizationAndRetypesConcatInputs) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 2, 2), i8(-1, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 4, 4), i8(-2, 2)).with_name("padded"));
  m.insert(T(2), tensor(nchw(1, 1, 4, 4), i8(-3, 3)));
  m.insert(T(3), tensor(nchw(1, 1, 4, 4), i8(-4, 4)));
  m.insert(T(4), tensor(nchw(1, 3, 4, 4), i8(-5, 5)));
  m.insert(T(5), tensor(nchw(1, 1, 4, 4), ElementType()));
  m.insert(T(6), tensor(nchw(1, 1, 2, 2), ElementType()));
  op::Concatenation c;
  c.inputs = {T(1), T(2), T(3)};
  c.output = T(4);
  Graph g = Graph::from_parts(std::move(m),
                              {unary<op::Pad>(T(0), T(1), "pad"), Operator("cat", c),
                               unary<op::Slice>(T(5), T(6), "float slice")},
                              {T(0), T(2), T(3), T(5)}, {T(4), T(6)});
  align_data_movement_quantization(g);

  // Left: the float Slice, the new Pad, its Retype, three Retypes and the new Concatenation.
  ASSERT_EQ(g.operators().size(), 7u);
  EXPECT_EQ(g.operators()[0].name, "float slice");
  const Operator& pad = g.operators()[1];
  ASSERT_TRUE(pad.option.is_pad());
  const Tensor& inner = g.tensor(pad.option.output(0));
  EXPECT_EQ(inner.element_type(), i8(-1, 1));
  EXPECT_EQ(inner.name(), "padded");
  const Operator& retype = g.operators()[2];
  EXPECT_EQ(retype.name, "pad");
  EXPECT_EQ(retype.option.inputs(), std::vector<TensorIndex>{pad.option.output(0)});
  EXPECT_EQ(retype.option.output(0), T(1));
  const Operator& cat = g.operators()[6];
  ASSERT_TRUE(cat.option.is_concatenation());
  for (const TensorIndex& t : cat.option.inputs()) {
    EXPECT_EQ(g.tensor(t).element_type(), i8(-5, 5));
    EXPECT_EQ(g.operator_at(*g.producer_of(t)).name, "cat");
    EXPECT_TRUE(g.operator_at(*g.producer_of(t)).option.is(OperatorKind::Retype));
  }
}

TEST_F(GraphPassTest, UnsandwichFoldsTheConvolutionFrame) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 2, 3, 3), i8(-1, 1)));      // a_q
  m.insert(T(1), tensor(nchw(1, 2, 3, 3), ElementType()));  // a
  m.insert(T(2), tensor(nchw(2, 2, 1, 1), ElementType(), npu_ir_common::Storage::from_vec(std::vector<float>{0.5f, -0.25f, 1, 0.1f})));
  uint64_t two[] = {2};
  m.insert(T(3), tensor(TensorShape::unlabeled_from_sizes(two), ElementType(),
                        npu_ir_common::Storage::from_vec(std::vector<float>{0.1f, 0.2f})));
  m.insert(T(4), tensor(nchw(1, 2, 3, 3), ElementType()));  // y
  m.insert(T(5), tensor(nchw(1, 2, 3, 3), i8(-2, 2)));      // y_q
  m.insert(T(6), tensor(nchw(1, 2, 3, 3), ElementType()));  // read by nothing
  Graph g = Graph::from_parts(std::move(m),
                              {unary<op::Dequantize>(T(0), T(1)), conv<op::Conv2d>(T(1), T(2), T(3), T(4), "conv"),
                               unary<op::Quantize>(T(4), T(5)), unary<op::Sigmoid>(T(1), T(6))},
                              {T(0)}, {T(5)});
  Unsandwich{}.run(g);

  ASSERT_EQ(g.operators().size(), 1u);
  const Operator& c = g.operators()[0];
  ASSERT_TRUE(c.option.is_conv2d());
  EXPECT_EQ(c.name, "conv");
  std::vector<TensorIndex> in = c.option.inputs();
  EXPECT_EQ(in[0], T(0));
  EXPECT_EQ(c.option.output(0), T(5));
  const ElementType& filter = g.tensor(in[1]).element_type();
  EXPECT_EQ(filter.kind(), ElementKind::Int8);
  EXPECT_EQ(filter.scales().size(), 2u);  // one parameter per output channel
  EXPECT_NEAR(filter.scales()[0], 0.5 / 127, 1e-9);
  EXPECT_EQ(g.tensor(in[2]).element_type().kind(), ElementKind::Int32);
  EXPECT_TRUE(g.tensor(in[1]).has_data());
  for (uint64_t gone : {1, 2, 3, 4, 6}) EXPECT_FALSE(g.tensors().contains(T(gone))) << gone;
}

TEST_F(GraphPassTest, FixUpBridgesValueMovingOperatorsOnly) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 4, 4), i8(-1, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 2, 2), i8(-2, 2)).with_name("pooled"));
  m.insert(T(2), tensor(nchw(1, 1, 4, 4), i8(-2, 2)));
  Graph g(std::move(m), {T(0)}, {T(1), T(2)}, {});
  Operator pool = unary<op::MaxPool2d>(T(0), T(1), "pool");
  ASSERT_TRUE(fix_requantization(g, pool));
  ASSERT_EQ(g.operators().size(), 2u);
  const TensorIndex inner = g.operators()[0].option.output(0);
  EXPECT_EQ(g.tensor(inner).element_type(), i8(-1, 1));
  EXPECT_EQ(g.tensor(inner).name(), "pooled");
  EXPECT_TRUE(g.operators()[1].option.is_requantize());
  EXPECT_EQ(g.operators()[1].name, "pool");
  EXPECT_EQ(g.producer_of(T(1)), OperatorIndex(1));
  // Operators that rescale anyway, equal types and Cast are left to the caller.
  EXPECT_FALSE(fix_requantization(g, unary<op::Sigmoid>(T(0), T(2))));
  EXPECT_FALSE(fix_requantization(g, unary<op::Reshape>(T(2), T(2))));
  EXPECT_FALSE(fix_requantization(g, unary<op::Cast>(T(0), T(2))));
  EXPECT_EQ(g.operators().size(), 2u);
}

TEST_F(GraphPassTest, RefusedFixUpIsReportedAndLeavesNoTensor) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 4, 4), i8(-1, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 2, 2), i8(-2, 2)));
  Graph g(std::move(m), {T(0)}, {T(1)}, {});
  set_operator_verifier([](const TensorMap&, const Operator&) { throw npu::Error("refused"); });
  EXPECT_THROW(fix_requantization(g, unary<op::MaxPool2d>(T(0), T(1))), npu::Error);
  EXPECT_EQ(g.tensors().len(), 2u);
  EXPECT_TRUE(g.operators().empty());
}

TEST_F(GraphPassTest, FilterAdjustmentNeutralisesOverflowingChannelsAndSaysSo) {
  auto build = [](std::vector<int32_t> bias) {
    TensorMap m;
    m.insert(T(0), tensor(nchw(1, 1, 1, 1), ElementType::new_int8(0, 0.01)));
    m.insert(T(1), tensor(nchw(2, 1, 1, 2), ElementType::new_int8(0, 0.01),
                          npu_ir_common::Storage::from_vec(std::vector<int8_t>{1, -1, 0, 3})));
    uint64_t n[] = {bias.size()};
    m.insert(T(2), tensor(TensorShape::unlabeled_from_sizes(n), ElementType::new_int32(0.0001),
                          npu_ir_common::Storage::from_vec(std::move(bias))));
    m.insert(T(3), tensor(nchw(1, 2, 1, 1), ElementType::new_int8(0, 0.01)));
    return Graph::from_parts(std::move(m), {conv<op::Conv2d>(T(0), T(1), T(2), T(3), "c")}, {T(0)}, {T(3)});
  };
  auto sink = std::make_shared<npu_utils::log::CaptureSink>();
  npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Trace), sink));

  Graph g = build({2147483647, 5});
  g.adjust_filters_for_overflow();
  auto w = g.tensor(T(1)).to_array<int8_t>().view().to_vec();
  EXPECT_EQ(w, (std::vector<int8_t>{0, 0, 0, 3}));  // channel 0 only: 2147483647 + 255 * 2 overflows
  ASSERT_EQ(sink->messages().size(), 1u);
  EXPECT_EQ(sink->messages()[0], "potential integer overflow detected for operator #0, filter will be adjusted to avoid it");

  Graph quiet = build({1000, 5});
  quiet.adjust_filters_for_overflow();
  EXPECT_EQ(quiet.tensor(T(1)).to_array<int8_t>().view().to_vec(), (std::vector<int8_t>{1, -1, 0, 3}));
  EXPECT_EQ(sink->messages().size(), 1u);

  Graph short_bias = build({1, 2, 3});
  try {
    short_bias.adjust_filters_for_overflow();
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "filter batch size(2) and bias array length(3) should be same");
  }
}

TEST_F(GraphPassTest, BuildingHelpersShapeAndInsertQuantizationSteps) {
  uint64_t a[] = {1, 3}, b[] = {3}, c[] = {2};
  Tensor lhs = tensor(TensorShape::unlabeled_from_sizes(a), ElementType());
  EXPECT_EQ(broadcast_output_shape(lhs, tensor(TensorShape::unlabeled_from_sizes(b), ElementType())),
            TensorShape::unlabeled_from_sizes(a));
  try {
    broadcast_output_shape(lhs, tensor(TensorShape::unlabeled_from_sizes(c), ElementType()));
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "incompatible shapes: [1, 3], [2]");
  }

  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 2, 2), ElementType()));
  m.insert(T(1), tensor(nchw(1, 1, 2, 2), i8(-1, 1)));
  Graph g(std::move(m), {T(0), T(1)}, {}, {});
  try {
    build_dequantize(g, T(0));
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "input shouldn't be f32.");
  }
  try {
    build_quantize(g, T(1), i8(-1, 1));
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_NE(std::string(e.what()).find(" should be f32."), std::string::npos);
  }
  EXPECT_EQ(g.tensors().len(), 2u);
  TensorIndex q = build_quantize(g, T(0), i8(-2, 2));
  EXPECT_EQ(g.tensor(q).element_type(), i8(-2, 2));
  EXPECT_TRUE(g.operator_at(*g.producer_of(q)).option.is_quantize());
  TensorIndex d = build_dequantize(g, T(1));
  EXPECT_EQ(g.tensor(d).element_type().kind(), ElementKind::Float32);
}

}  // namespace
}  // namespace npu_ir
