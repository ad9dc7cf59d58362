// Tests of layout inference over small imported operator lists.
#include "npu_ir/layout_inference.h"

#include <gtest/gtest.h>

#include "npu_ir_common/axis_orders.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::AXES_NCHW;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

TensorIndex T(uint64_t i) { return TensorIndex(i); }

// A tensor map of unlabeled tensors with the given sizes, at indexes 0, 1, ...
TensorMap unlabeled(std::vector<std::vector<uint64_t>> sizes) {
  std::vector<Tensor> tensors;
  for (const auto& s : sizes) {
    tensors.push_back(Tensor::create(TensorShape::unlabeled_from_sizes(s), ElementType(), npu_ir_common::Buffer()));
  }
  return TensorMap::from_tensors(std::move(tensors));
}

Operator conv(TensorIndex in, TensorIndex filter, TensorIndex bias, TensorIndex out) {
  op::Conv2d c;
  c.input = in;
  c.filter = filter;
  c.bias = bias;
  c.output = out;
  return Operator(c);
}

Operator add(TensorIndex a, TensorIndex b, TensorIndex out) {
  op::Add o;
  o.lhs = a;
  o.rhs = b;
  o.output = out;
  return Operator(o);
}

template <class K>
Operator unary(TensorIndex in, TensorIndex out) {
  K k;
  k.input = in;
  k.output = out;
  return Operator(k);
}

Operator permute(TensorIndex in, std::vector<uint64_t> perm, TensorIndex out) {
  op::Permute p;
  p.input = in;
  p.perm = std::move(perm);
  p.output = out;
  return Operator(p);
}

TensorShape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  return TensorShape(LabeledShape::from_four_sizes_nchw(n, c, h, w));
}

TEST(LayoutInference, ConvolutionChainLabelsOperandsThroughTransparentOperators) {
  // conv0(t0, t1, t2) -> t3; add(t3, t4) -> t5; conv1(t5, t6, t7) -> t8.
  TensorMap m = unlabeled({{1, 3, 224, 224}, {16, 3, 3, 3}, {16}, {1, 16, 224, 224}, {16},
                           {1, 16, 224, 224}, {8, 16, 1, 1}, {8}, {1, 8, 224, 224}});
  std::vector<Operator> ops{conv(T(0), T(1), T(2), T(3)), add(T(3), T(4), T(5)), conv(T(5), T(6), T(7), T(8))};
  infer_layouts(ops, m, AXES_NCHW());
  EXPECT_EQ(m.index(T(0)).shape(), nchw(1, 3, 224, 224));
  EXPECT_EQ(m.index(T(3)).shape(), nchw(1, 16, 224, 224));
  EXPECT_EQ(m.index(T(5)).shape(), nchw(1, 16, 224, 224));
  EXPECT_EQ(m.index(T(8)).shape(), nchw(1, 8, 224, 224));
  // The Add's second operand gets leading 1s; a bias keeps its own one-axis labeled form.
  EXPECT_EQ(m.index(T(4)).shape(), nchw(1, 1, 1, 16));
  uint64_t sixteen[] = {16};
  EXPECT_EQ(m.index(T(2)).shape(), TensorShape(LabeledShape::from_dims(sixteen)));
}

TEST(LayoutInference, ReshapeStopsPropagationAndLabeledTensorsStay) {
  // conv0 -> t3 -> reshape -> t4 -> conv1; t5 is already labeled in another order.
  TensorMap m = unlabeled({{1, 3, 8, 8}, {4, 3, 1, 1}, {4}, {1, 4, 8, 8}, {1, 4, 8, 8}, {2, 4, 1, 1}, {2},
                           {1, 2, 8, 8}, {1, 4, 8, 8}});
  m.index_mut(T(8)).set_shape(TensorShape(LabeledShape::from_four_sizes(1, 4, 8, 8)));  // NHWC
  std::vector<Operator> ops{conv(T(0), T(1), T(2), T(3)), unary<op::Reshape>(T(3), T(4)),
                            conv(T(4), T(5), T(6), T(7)), unary<op::Sigmoid>(T(7), T(8))};
  infer_layouts(ops, m, AXES_NCHW());
  EXPECT_EQ(m.index(T(3)).shape(), nchw(1, 4, 8, 8));  // from the first convolution's output
  EXPECT_EQ(m.index(T(4)).shape(), nchw(1, 4, 8, 8));  // only from the second convolution's input
  EXPECT_EQ(m.index(T(8)).shape(), TensorShape(LabeledShape::from_four_sizes(1, 4, 8, 8)));
}

TEST(LayoutInference, PermutationsFollowOrFail) {
  // conv -> t3 -> permute [0, 2, 3, 1] -> t4: t4 becomes NHWC.
  TensorMap ok = unlabeled({{1, 3, 8, 6}, {4, 3, 1, 1}, {4}, {1, 4, 8, 6}, {1, 8, 6, 4}});
  infer_layouts({conv(T(0), T(1), T(2), T(3)), permute(T(3), {0, 2, 3, 1}, T(4))}, ok, AXES_NCHW());
  EXPECT_EQ(ok.index(T(4)).shape(), TensorShape(LabeledShape::from_four_sizes(1, 8, 6, 4)));

  TensorMap bad = unlabeled({{1, 3, 8, 6}, {4, 3, 1, 1}, {4}, {1, 4, 8, 6}, {1, 4, 8, 6}});
  try {
    infer_layouts({conv(T(0), T(1), T(2), T(3)), permute(T(3), {0, 2, 3, 1}, T(4))}, bad, AXES_NCHW());
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("invalid permutation([0, 2, 3, 1]) for input(", 0), 0u) << e.what();
  }

  TensorMap tr = unlabeled({{1, 3, 8, 6}, {4, 3, 1, 1}, {4}, {1, 4, 8, 6}, {1, 6, 8, 4}});
  try {
    infer_layouts({conv(T(0), T(1), T(2), T(3)), unary<op::Transpose>(T(3), T(4))}, tr, AXES_NCHW());
    FAIL();
  } catch (const npu_utils::ErrorReport& r) {
    ASSERT_EQ(r.chain().size(), 2u);
    EXPECT_EQ(r.chain()[0].rfind("operator Operator {", 0), 0u) << r.chain()[0];
    EXPECT_NE(r.chain()[0].find("} is not compilable"), std::string::npos);
    EXPECT_EQ(r.chain()[1].rfind("no layout conversion method for operator Operator {", 0), 0u);
  }
}

TEST(LayoutInference, BatchNormalizationVectorsKeepTheirOneAxisForm) {
  // conv -> t3 -> batch normalization(t3, t4..t7) -> t8: the per-channel vectors are not padded
  // onto the width.
  TensorMap m = unlabeled({{1, 3, 8, 6}, {4, 3, 1, 1}, {4}, {1, 4, 8, 6}, {4}, {4}, {4}, {4}, {1, 4, 8, 6}});
  op::BatchNormalization bn;
  bn.input = T(3);
  bn.scale = T(4);
  bn.bias = T(5);
  bn.mean = T(6);
  bn.var = T(7);
  bn.output = T(8);
  infer_layouts({conv(T(0), T(1), T(2), T(3)), Operator(bn)}, m, AXES_NCHW());
  EXPECT_EQ(m.index(T(8)).shape(), nchw(1, 4, 8, 6));
  for (uint64_t v = 4; v <= 7; ++v) EXPECT_EQ(m.index(T(v)).shape(), TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{4})) << v;
}

TEST(LayoutInference, LayerNormalizationScaleAndBiasKeepTheirForm) {
  // conv -> t3 -> layer normalization over the last axis (t3, t4, t5) -> t6: the scale and bias [6]
  // are not padded to [1, 1, 1, 6], which the operator's check refuses for a normalized shape [6].
  TensorMap m = unlabeled({{1, 3, 8, 6}, {4, 3, 1, 1}, {4}, {1, 4, 8, 6}, {6}, {6}, {1, 4, 8, 6}});
  op::LayerNormalization ln;
  ln.input = T(3);
  ln.scale = T(4);
  ln.bias = T(5);
  ln.output = T(6);
  ln.axis = 3;
  infer_layouts({conv(T(0), T(1), T(2), T(3)), Operator(ln)}, m, AXES_NCHW());
  EXPECT_EQ(m.index(T(6)).shape(), nchw(1, 4, 8, 6));
  for (uint64_t v = 4; v <= 5; ++v) EXPECT_EQ(m.index(T(v)).shape(), TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{6})) << v;
}

// reach finds, without labeling, the tensors run labels (a convolution's bias aside, which run
// relabels in its own form), each with the anchor whose walk comes first; and it goes on where
// run fails: past a five-axis broadcast output.
TEST(LayoutInference, ReachFindsWhatRunLabels) {
  // conv0 -> t3 -> reshape -> t4 -> conv1 -> t7 -> permute -> t8 -> sigmoid -> t9.
  TensorMap m = unlabeled({{1, 3, 8, 8}, {4, 3, 1, 1}, {4}, {1, 4, 8, 8}, {1, 4, 8, 8}, {2, 4, 1, 1}, {2},
                           {1, 2, 8, 8}, {1, 8, 8, 2}, {1, 8, 8, 2}});
  std::vector<Operator> ops{conv(T(0), T(1), T(2), T(3)), unary<op::Reshape>(T(3), T(4)),
                            conv(T(4), T(5), T(6), T(7)), permute(T(7), {0, 2, 3, 1}, T(8)),
                            unary<op::Sigmoid>(T(8), T(9))};
  const std::map<TensorIndex, OperatorIndex> reached = LayoutInference(ops, AXES_NCHW()).reach(m);
  for (const auto& [t, tensor] : m) EXPECT_TRUE(tensor.shape().is_unlabeled()) << t.index();
  const TensorMap before = m;
  infer_layouts(ops, m, AXES_NCHW());
  for (const auto& [t, tensor] : m) {
    if (t == T(2) || t == T(6)) continue;
    EXPECT_EQ(reached.contains(t), tensor.shape() != before.index(t).shape()) << t.index();
  }
  const std::map<TensorIndex, OperatorIndex> expected{{T(0), OperatorIndex(0)}, {T(1), OperatorIndex(0)},
                                                      {T(3), OperatorIndex(0)}, {T(4), OperatorIndex(2)},
                                                      {T(5), OperatorIndex(2)}, {T(7), OperatorIndex(2)},
                                                      {T(8), OperatorIndex(2)}, {T(9), OperatorIndex(2)}};
  EXPECT_EQ(reached, expected);

  // conv -> t3 -> broadcast -> t4 (five axes) -> sigmoid -> t5: run fails at t4, reach goes on.
  TensorMap wide = unlabeled({{1, 3, 8, 8}, {4, 3, 1, 1}, {4}, {1, 4, 8, 8}, {2, 1, 4, 8, 8}, {2, 1, 4, 8, 8}});
  std::vector<Operator> repeat{conv(T(0), T(1), T(2), T(3)), unary<op::Broadcast>(T(3), T(4)),
                               unary<op::Sigmoid>(T(4), T(5))};
  const std::map<TensorIndex, OperatorIndex> far = LayoutInference(repeat, AXES_NCHW()).reach(wide);
  EXPECT_TRUE(far.contains(T(4)));
  EXPECT_TRUE(far.contains(T(5)));
  EXPECT_THROW(infer_layouts(repeat, wide, AXES_NCHW()), npu::Error);
}

TEST(LayoutInference, AnchorOperandBeyondFourDimensionsIsAnError) {
  TensorMap m = unlabeled({{1, 1, 3, 8, 8}, {4, 3, 1, 1}, {4}, {1, 4, 8, 8}});
  EXPECT_THROW(infer_layouts({conv(T(0), T(1), T(2), T(3))}, m, AXES_NCHW()), npu::Error);
}

TEST(LayoutInference, ScalarAnchorOperandTakesOnesOnEveryAxis) {
  TensorMap m = unlabeled({{1, 3, 8, 8}, {}, {4}, {1, 4, 8, 8}});
  infer_layouts({conv(T(0), T(1), T(2), T(3))}, m, AXES_NCHW());
  EXPECT_EQ(m.index(T(1)).shape(), nchw(1, 1, 1, 1));
}

// A host convolution (an OnnxRuntime anchor) pads its smaller operands with 1s after their first
// axis; the one operand of the operator writing such an operand takes the same shape, where the
// leading-1 rule would give it another one than its output's. Operators of two operands keep that
// rule.
TEST(LayoutInference, SoleOperandOfAWriterTakesTheShapeAnAnchorGaveItsOutput) {
  struct Case {
    const char* what;
    Operator writer;  // t3 -> t4, or (t3, t5) -> t4
    std::vector<uint64_t> sizes;
    TensorShape input;
  };
  const Case cases[] = {
      {"Dequantize of a bias", unary<op::Dequantize>(T(3), T(4)), {16}, nchw(16, 1, 1, 1)},
      {"Sigmoid of [4, 16]", unary<op::Sigmoid>(T(3), T(4)), {4, 16}, nchw(4, 1, 1, 16)},
      {"Sigmoid of [1, 16], alike by both rules", unary<op::Sigmoid>(T(3), T(4)), {1, 16}, nchw(1, 1, 1, 16)},
      {"Sqrt of a full shape", unary<op::Sqrt>(T(3), T(4)), {2, 3, 4, 5}, nchw(2, 3, 4, 5)},
      {"Add of two operands", add(T(3), T(5), T(4)), {16}, nchw(1, 1, 1, 16)},
  };
  for (const Case& c : cases) {
    // t0 [1, 3, 8, 8] and t4 feed the host operator writing t1 [1, 3, 8, 8]; t2 is its model.
    TensorMap m = unlabeled({{1, 3, 8, 8}, {1, 3, 8, 8}, {8}, c.sizes, c.sizes, c.sizes});
    op::OnnxRuntime host;
    host.inputs = {T(0), T(4)};
    host.outputs = {T(1)};
    host.model = T(2);
    host.layout_conversion_type = npu_ir_common::LayoutConversionType::Implicit;
    infer_layouts({c.writer, Operator(host)}, m, AXES_NCHW());
    EXPECT_EQ(m.index(T(3)).shape(), c.input) << c.what;
  }
}

}  // namespace
}  // namespace npu_ir
