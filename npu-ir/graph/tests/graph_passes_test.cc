// Tests of the graph rewrites: quantization alignment, unsandwich and its fix-up, filter adjustment.
#include "npu_ir/graph_passes.h"

#include "npu_ir/build_graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "graph_fixture.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;
using testing::T;
using testing::i8;
using testing::unary;

TensorShape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  return TensorShape(LabeledShape::from_four_sizes_nchw(n, c, h, w));
}

// Without the last argument the tensor holds no data, so the passes see a computed value or an
// input rather than a constant.
Tensor tensor(TensorShape shape, ElementType e, Buffer data = Buffer()) {
  return Tensor::create(std::move(shape), std::move(e), std::move(data));
}


// K needs the fields input, filter, bias and output; its other fields keep their defaults.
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
  // GoogleTest builds a new fixture for each test, and this member's destructor puts the previous
  // verifier back. A test may therefore install its own verifier in its body without restoring it.
  testing::AcceptAllOperators accept_;
};

// Each Int8 tensor has a range of its own, so the element type found after the pass tells which
// tensor it was taken from.
TEST_F(GraphPassTest, AlignmentMovesPadIntoItsInputQuantizationAndRetypesConcatInputs) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 2, 2), i8(-1, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 4, 4), i8(-2, 2)).with_name("padded"));
  m.insert(T(2), tensor(nchw(1, 1, 4, 4), i8(-3, 3)));
  m.insert(T(3), tensor(nchw(1, 1, 4, 4), i8(-4, 4)));
  m.insert(T(4), tensor(nchw(1, 3, 4, 4), i8(-5, 5)));
  // Tensors 5 and 6 are Float32 and have no quantization to align, so the Slice between them must
  // come through untouched.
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
  // The Slice was third in the list given above; it is first now because the operators the pass
  // rewrites end up behind the ones it leaves alone.
  EXPECT_EQ(g.operators()[0].name, "float slice");
  const Operator& pad = g.operators()[1];
  ASSERT_TRUE(pad.option.is_pad());
  // The new Pad writes a new tensor with the quantization of its input, (-1, 1), and the name of
  // its old output. The Retype then writes the old output, tensor 1, so its readers and its index
  // stay valid.
  const Tensor& inner = g.tensor(pad.option.output(0));
  EXPECT_EQ(inner.element_type(), i8(-1, 1));
  EXPECT_EQ(inner.name(), "padded");
  const Operator& retype = g.operators()[2];
  EXPECT_EQ(retype.name, "pad");
  EXPECT_EQ(retype.option.inputs(), std::vector<TensorIndex>{pad.option.output(0)});
  EXPECT_EQ(retype.option.output(0), T(1));
  const Operator& cat = g.operators()[6];
  ASSERT_TRUE(cat.option.is_concatenation());
  // Each input now has the output's type, (-5, 5), and comes from a Retype of its own that carries
  // the Concatenation's name. The kind is checked too, since the name alone would not tell the two
  // apart.
  for (const TensorIndex& t : cat.option.inputs()) {
    EXPECT_EQ(g.tensor(t).element_type(), i8(-5, 5));
    EXPECT_EQ(g.operator_at(*g.producer_of(t)).name, "cat");
    EXPECT_TRUE(g.operator_at(*g.producer_of(t)).option.is(OperatorKind::Retype));
  }
}

TEST_F(GraphPassTest, AddRetypeAddsAnEmptyLikeTensorBehindAnUnnamedRetype) {
  TensorMap m;
  // The input has data (8 Int8 elements, 8 bytes) and a name so that the checks below can show
  // that the new tensor copies neither, only the shape.
  m.insert(T(0), tensor(nchw(1, 2, 2, 2), i8(-1, 1), Buffer::allocate(8)).with_name("x"));
  Graph g(std::move(m), {T(0)}, {T(0)}, {});
  const TensorIndex out = g.add_retype(T(0), i8(-4, 4));
  EXPECT_EQ(out, T(1));
  const Tensor& added = g.tensor(out);
  EXPECT_EQ(added.shape(), nchw(1, 2, 2, 2));
  EXPECT_EQ(added.element_type(), i8(-4, 4));
  EXPECT_TRUE(added.buffer().empty());
  EXPECT_EQ(added.name(), "");
  ASSERT_EQ(g.operators().size(), 1u);
  EXPECT_EQ(g.operators()[0].name, "");
  EXPECT_TRUE(g.operators()[0].option.is(OperatorKind::Retype));
  EXPECT_EQ(g.operators()[0].option.inputs(), std::vector<TensorIndex>{T(0)});
  // The producer index must be updated along with the operator list, as the passes look up
  // producers through it.
  EXPECT_EQ(g.producer_of(out), std::optional<OperatorIndex>(OperatorIndex(0)));

  // A missing input changes nothing; a refused Retype leaves its new tensor behind.
  EXPECT_EQ(npu_utils::testing::error_of([&] { g.add_retype(T(7), i8(-1, 1)); }), "no tensor exists for " + T(7).to_string());
  EXPECT_EQ(g.tensors().len(), 2u);
  EXPECT_EQ(g.operators().size(), 1u);
  // Replaces the accept-all verifier of the fixture for the rest of this test.
  set_operator_verifier([](const TensorMap&, const Operator&) { throw npu::Error("refused"); });
  EXPECT_EQ(npu_utils::testing::error_of([&] { g.add_retype(T(0), i8(-2, 2)); }), "refused");
  // The tensor is added before its operator is verified, so the count rises from 2 to 3 while the
  // operator list stays at 1. A caller that catches the error still has the extra tensor in its
  // graph.
  EXPECT_EQ(g.tensors().len(), 3u);
  EXPECT_EQ(g.operators().size(), 1u);
}

// Dequantize, Conv2d and Quantize become a single Conv2d that reads the quantized input, tensor 0,
// and writes the quantized output, tensor 5, directly.
TEST_F(GraphPassTest, UnsandwichFoldsTheConvolutionFrame) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 2, 3, 3), i8(-1, 1)));      // a_q
  m.insert(T(1), tensor(nchw(1, 2, 3, 3), ElementType()));  // a
  // Two output channels of two weights each: {0.5, -0.25} and {1, 0.1}. Their largest magnitudes
  // differ, so the two channels need different scales.
  m.insert(T(2), tensor(nchw(2, 2, 1, 1), ElementType(), npu_ir_common::Storage::from_vec(std::vector<float>{0.5f, -0.25f, 1, 0.1f})));
  uint64_t two[] = {2};
  m.insert(T(3), tensor(TensorShape::unlabeled_from_sizes(two), ElementType(),
                        npu_ir_common::Storage::from_vec(std::vector<float>{0.1f, 0.2f})));
  m.insert(T(4), tensor(nchw(1, 2, 3, 3), ElementType()));  // y
  m.insert(T(5), tensor(nchw(1, 2, 3, 3), i8(-2, 2)));      // y_q
  // The Sigmoid writing this tensor is a second reader of tensor 1. It leads to no graph output,
  // so it has to be pruned for the convolution to be the only operator left and for tensor 1 to
  // go.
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
  // The inputs come in the order input, filter, bias.
  std::vector<TensorIndex> in = c.option.inputs();
  EXPECT_EQ(in[0], T(0));
  EXPECT_EQ(c.option.output(0), T(5));
  const ElementType& filter = g.tensor(in[1]).element_type();
  EXPECT_EQ(filter.kind(), ElementKind::Int8);
  EXPECT_EQ(filter.scales().size(), 2u);  // one parameter per output channel
  // The largest magnitude in channel 0 is 0.5, and it maps to the Int8 value 127, hence a scale of
  // 0.5 / 127.
  EXPECT_NEAR(filter.scales()[0], 0.5 / 127, 1e-9);
  EXPECT_EQ(g.tensor(in[2]).element_type().kind(), ElementKind::Int32);
  EXPECT_TRUE(g.tensor(in[1]).has_data());
  // Tensors 2 and 3 are the float filter and bias. The folded convolution reads quantized
  // constants under new indexes, so the old ones must not stay in the map.
  for (uint64_t gone : {1, 2, 3, 4, 6}) EXPECT_FALSE(g.tensors().contains(T(gone))) << gone;
}

TEST_F(GraphPassTest, FixUpBridgesValueMovingOperatorsOnly) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 4, 4), i8(-1, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 2, 2), i8(-2, 2)).with_name("pooled"));
  m.insert(T(2), tensor(nchw(1, 1, 4, 4), i8(-2, 2)));
  // The graph starts without operators: the fix-up receives an operator that is not yet inserted.
  // When it returns true it has inserted both that operator and the bridge; when it returns false
  // the caller still has to insert the operator.
  Graph g(std::move(m), {T(0)}, {T(1), T(2)}, {});
  Operator pool = unary<op::MaxPool2d>(T(0), T(1), "pool");
  // The input is quantized for (-1, 1) and the output for (-2, 2). Max pooling only passes values
  // on, so it writes a new tensor in the input's quantization and a Requantize converts that to
  // the output's.
  ASSERT_TRUE(fix_requantization(g, pool));
  ASSERT_EQ(g.operators().size(), 2u);
  const TensorIndex inner = g.operators()[0].option.output(0);
  EXPECT_EQ(g.tensor(inner).element_type(), i8(-1, 1));
  EXPECT_EQ(g.tensor(inner).name(), "pooled");
  EXPECT_TRUE(g.operators()[1].option.is_requantize());
  EXPECT_EQ(g.operators()[1].name, "pool");
  // The original output keeps its index but is now written by the Requantize, operator 1, not by
  // the pool.
  EXPECT_EQ(g.producer_of(T(1)), OperatorIndex(1));
  // Operators that rescale anyway, equal types and Cast are left to the caller.
  EXPECT_FALSE(fix_requantization(g, unary<op::Sigmoid>(T(0), T(2))));
  // Reading and writing the same tensor is a short way to get equal types on both sides.
  EXPECT_FALSE(fix_requantization(g, unary<op::Reshape>(T(2), T(2))));
  EXPECT_FALSE(fix_requantization(g, unary<op::Cast>(T(0), T(2))));
  EXPECT_EQ(g.operators().size(), 2u);
}

// A Softmax is bridged like any operator that does not rescale where it cannot write its own
// output type: from an Int8 [0, 1] input to an Int8 (-1, 1) output it writes [0, 1] and a
// Requantize takes that into its own output. One that cannot write its input's type (only [0, 1]
// passes its verification), or can write its output's, is left to the caller, whose kernel
// rescales into the output's quantization, and leaves no tensor behind: from [0, 0.01] to
// [0, 0.2] the bridge clipped every value at 0.01.
TEST(RequantizationFixUp, BridgesASoftmaxThatCanWriteItsInputsType) {  // the operators' own rules
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 1, 10), i8(0, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 1, 10), i8(-1, 1)).with_name("p"));
  m.insert(T(2), tensor(nchw(1, 1, 1, 10), i8(-5, 5)));
  m.insert(T(3), tensor(nchw(1, 1, 1, 10), i8(0, 1)));
  Graph g(std::move(m), {T(0), T(2)}, {T(1), T(3)}, {});
  // Builds the operator only; nothing enters the graph until the fix-up accepts it.
  auto softmax = [](TensorIndex in, TensorIndex out) { return Operator("sm", op::Softmax{in, out, 1.0f, 3}); };
  ASSERT_TRUE(fix_requantization(g, softmax(T(0), T(1))));
  ASSERT_EQ(g.operators().size(), 2u);
  ASSERT_TRUE(g.operators()[0].option.is(OperatorKind::Softmax));
  const TensorIndex inner = g.operators()[0].option.output(0);
  EXPECT_EQ(g.tensor(inner).element_type(), i8(0, 1));
  EXPECT_EQ(g.tensor(inner).name(), "p");
  ASSERT_TRUE(g.operators()[1].option.is_requantize());
  // The Requantize must read the tensor the Softmax writes, or the bridge would not be connected.
  EXPECT_EQ(g.operators()[1].option.first_input(), inner);
  EXPECT_EQ(g.operators()[1].name, "sm");
  EXPECT_EQ(g.producer_of(T(1)), OperatorIndex(1));

  // Taken after the first bridge has added its inner tensor, so the later comparison covers just
  // the two calls that are declined.
  const uint64_t tensors = g.tensors().len();
  // The input's type, (-5, 5), is not one a Softmax may write, so there is no bridge; the output's
  // type, (0, 1), is one it can write directly.
  EXPECT_FALSE(fix_requantization(g, softmax(T(2), T(3))));
  // The two tensors are retyped in place for the clipping case. An inner tensor in the input's
  // type could hold nothing above 0.01, although the output reaches 0.2.
  g.tensor_mut(T(2)).set_element_type(i8(0, 0.01));
  g.tensor_mut(T(3)).set_element_type(i8(0, 0.2));
  EXPECT_FALSE(fix_requantization(g, softmax(T(2), T(3))));
  EXPECT_EQ(g.tensors().len(), tensors);
  EXPECT_EQ(g.operators().size(), 2u);
}

// An L1 or L2 normalization cannot write its input's type (only [-1, 127/128] in steps of 1/128
// passes its verification) and is left to the caller, whose kernel writes its output's own
// quantization from the input's values, leaving no tensor behind.
TEST(RequantizationFixUp, LeavesANormalizationToItsOwnQuantization) {  // the operators' own rules
  // Both normalizations follow the same rule, so the same graph is tried with each; the trace
  // tells which one failed.
  for (bool l1 : {false, true}) {
    SCOPED_TRACE(l1 ? "L1" : "L2");
    TensorMap m;
    m.insert(T(0), tensor(nchw(1, 1, 1, 10), i8(0, 1)));
    // From -1 to 127/128 is 255/128, which the 255 steps between Int8's 256 values divide into
    // steps of exactly 1/128. The input's (0, 1) gives a different step, so the types differ and a
    // bridge would otherwise be considered.
    m.insert(T(1), tensor(nchw(1, 1, 1, 10), i8(-1, 127.0 / 128)));
    Graph g(std::move(m), {T(0)}, {T(1)}, {});
    const Operator norm =
        l1 ? Operator("n", op::L1Normalization{T(0), T(1), 3}) : Operator("n", op::L2Normalization{T(0), T(1), 3});
    EXPECT_FALSE(fix_requantization(g, norm));
    EXPECT_EQ(g.tensors().len(), 2u);
    // A declined operator is not inserted either; that is left to the caller.
    EXPECT_TRUE(g.operators().empty());
  }
}

TEST_F(GraphPassTest, RefusedFixUpIsReportedAndLeavesNoTensor) {
  TensorMap m;
  m.insert(T(0), tensor(nchw(1, 1, 4, 4), i8(-1, 1)));
  m.insert(T(1), tensor(nchw(1, 1, 2, 2), i8(-2, 2)));
  Graph g(std::move(m), {T(0)}, {T(1)}, {});
  set_operator_verifier([](const TensorMap&, const Operator&) { throw npu::Error("refused"); });
  // Pooling is a kind the fix-up does bridge, so a verifier that refuses it leads to an exception
  // and not to a false return, which would tell the caller to go on with the operator as it is.
  EXPECT_THROW(fix_requantization(g, unary<op::MaxPool2d>(T(0), T(1))), npu::Error);
  // Unlike add_retype, which leaves its tensor in the graph when the operator is refused, the
  // fix-up takes its inner tensor out again.
  EXPECT_EQ(g.tensors().len(), 2u);
  EXPECT_TRUE(g.operators().empty());
}

TEST_F(GraphPassTest, FilterAdjustmentNeutralisesOverflowingChannelsAndSaysSo) {
  // The bias list also sets the size of tensor 2, so a list whose length is not 2 makes a graph
  // whose bias does not match the filter's two output channels.
  auto build = [](std::vector<int32_t> bias) {
    TensorMap m;
    m.insert(T(0), tensor(nchw(1, 1, 1, 1), ElementType::new_int8(0, 0.01)));
    // Channel 0 has the weights {1, -1} and channel 1 has {0, 3}.
    m.insert(T(1), tensor(nchw(2, 1, 1, 2), ElementType::new_int8(0, 0.01),
                          npu_ir_common::Storage::from_vec(std::vector<int8_t>{1, -1, 0, 3})));
    // The size must be read here, before the list is moved into the storage.
    uint64_t n[] = {bias.size()};
    m.insert(T(2), tensor(TensorShape::unlabeled_from_sizes(n), ElementType::new_int32(0.0001),
                          npu_ir_common::Storage::from_vec(std::move(bias))));
    m.insert(T(3), tensor(nchw(1, 2, 1, 1), ElementType::new_int8(0, 0.01)));
    return Graph::from_parts(std::move(m), {conv<op::Conv2d>(T(0), T(1), T(2), T(3), "c")}, {T(0)}, {T(3)});
  };
  auto sink = std::make_shared<npu_utils::log::CaptureSink>();
  // Log messages reach the sink only while this guard is alive, so it has to be created before the
  // first adjustment. The Trace level lets messages of every level through, which makes the
  // message counts below meaningful.
  npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Trace), sink));

  Graph g = build({2147483647, 5});
  g.adjust_filters_for_overflow();
  auto w = g.tensor(T(1)).to_array<int8_t>().view().to_vec();
  // The factor 2 is |1| + |-1|, the sum of channel 0's weight magnitudes. Channel 1 reaches at
  // most 5 + 255 * 3 = 770, so its weights stay as they are.
  EXPECT_EQ(w, (std::vector<int8_t>{0, 0, 0, 3}));  // channel 0 only: 2147483647 + 255 * 2 overflows
  ASSERT_EQ(sink->messages().size(), 1u);
  EXPECT_EQ(sink->messages()[0], "potential integer overflow detected for operator #0, filter will be adjusted to avoid it");

  // With a bias of 1000, channel 0 reaches at most 1000 + 255 * 2 = 1510, which fits in 32 bits:
  // the filter is unchanged, and the sink still holds just the first graph's message.
  Graph quiet = build({1000, 5});
  quiet.adjust_filters_for_overflow();
  EXPECT_EQ(quiet.tensor(T(1)).to_array<int8_t>().view().to_vec(), (std::vector<int8_t>{1, -1, 0, 3}));
  EXPECT_EQ(sink->messages().size(), 1u);

  // Three bias values against two output channels: the lengths are compared and the mismatch is an
  // error.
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
  // Shapes are aligned at their last axis: [3] matches the 3 of [1, 3] and the result is [1, 3],
  // while [2] meets that 3 and neither size is 1.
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
  // Tensor 0 is Float32 and has nothing to dequantize; the next block is the reverse, quantizing a
  // tensor that is already Int8.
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
  // Both helpers check their input's type before adding anything, so the two refusals leave the
  // graph as it was.
  EXPECT_EQ(g.tensors().len(), 2u);
  TensorIndex q = build_quantize(g, T(0), i8(-2, 2));
  EXPECT_EQ(g.tensor(q).element_type(), i8(-2, 2));
  EXPECT_TRUE(g.operator_at(*g.producer_of(q)).option.is_quantize());
  TensorIndex d = build_dequantize(g, T(1));
  EXPECT_EQ(g.tensor(d).element_type().kind(), ElementKind::Float32);
}

TensorShape sizes(std::vector<uint64_t> v) { return TensorShape::unlabeled_from_sizes(v); }

// An Int8 tensor of scale 1 (the stored integers are the values) holding `values`.
Tensor int8_constant(std::vector<int8_t> values) {
  const uint64_t n = values.size();
  return tensor(sizes({n}), ElementType::new_int8(0, 1.0), Buffer::from_slice<decltype(values)::value_type>(values));
}

Tensor float_constant(std::vector<float> values) {
  const uint64_t n = values.size();
  return tensor(sizes({n}), ElementType(), Buffer::from_slice<decltype(values)::value_type>(values));
}

using npu_utils::testing::error_of;

TEST_F(GraphPassTest, BinaryArithmeticOutputRangesFollowDataDivisorOrCorners) {
  const ElementType u01 = ElementType::uint8_from_range(0, 1), um11 = ElementType::uint8_from_range(-1, 1);
  struct Row {
    std::string what;
    Tensor lhs, rhs;
    BinaryArithmetic kind;
    ElementType want;
  };
  // The bounds come from the extreme operand pairs. Add gives 0 + -1 = -1 and 1 + 1 = 2; Sub gives
  // 0 - 2 = -2 and 1 - 0 = 1. Two constants are computed outright: 1 + 10 and 2 + 10. With a
  // constant divisor, [2, 4] / 2 is [1, 2] and [2, 4] / -4 is [-1, -0.5], together [-1, 2]. A
  // Float32 lhs has no range to combine, and its type is kept even beside a quantized rhs.
  const std::vector<Row> rows{
      {"add corners", tensor(sizes({4}), u01), tensor(sizes({4}), um11), BinaryArithmetic::Add,
       ElementType::uint8_from_range(-1, 2)},
      {"mul corners", tensor(sizes({4}), u01), tensor(sizes({4}), um11), BinaryArithmetic::Mul,
       ElementType::uint8_from_range(-1, 1)},
      {"sub keeps its direction", tensor(sizes({4}), i8(0, 1)), tensor(sizes({4}), i8(0, 2)),
       BinaryArithmetic::Sub, i8(-2, 1)},
      {"constants broadcast", int8_constant({1, 2}), int8_constant({10}), BinaryArithmetic::Add, i8(11, 12)},
      {"constant divisor", tensor(sizes({2}), i8(2, 4)), float_constant({2, -4}), BinaryArithmetic::Div, i8(-1, 2)},
      {"other lhs types stay", tensor(sizes({4}), ElementType()), tensor(sizes({4}), u01), BinaryArithmetic::Add,
       ElementType()},
  };
  for (const Row& row : rows) {
    // The name is set on a copy because the output is expected to take it from the lhs. The output
    // shape [7] matches no operand: it is used as passed, not derived or checked here.
    Tensor lhs = Tensor(row.lhs).with_name("lhs");
    const Tensor out = binary_arithmetic_output_tensor(lhs, row.rhs, sizes({7}), row.kind);
    EXPECT_EQ(out.element_type(), row.want) << row.what;
    EXPECT_EQ(out.name(), "lhs");
    EXPECT_EQ(out.shape(), sizes({7}));
    // Holds for the row with two constants as well: their values are used for the range, but the
    // result itself is not stored.
    EXPECT_FALSE(out.has_data());
  }

  // The divisor holds no data here, unlike in the constant divisor row, and the quantization
  // ranges alone are not enough for a division.
  EXPECT_EQ(error_of([&] {
              binary_arithmetic_output_tensor(tensor(sizes({2}), u01), tensor(sizes({2}), u01), sizes({2}),
                                              BinaryArithmetic::Div);
            }),
            "Div's output quantization parameter can't be inferred from its lhs/rhs quantization parameters. "
            "Div's output should be calibrated with real output.");
  // One result value leaves an empty range, which a Uint8 parameter cannot have.
  Tensor three = tensor(sizes({1}), ElementType::new_uint8(0, 1.0), Buffer::from_slice<uint8_t>(std::vector<uint8_t>{3}));
  EXPECT_EQ(error_of([&] { binary_arithmetic_output_tensor(three, three, sizes({1}), BinaryArithmetic::Add); }),
            "min_value(6) should be less than max_value(6)");
  // One scale for each of the two elements on axis 0, so there is no single range for the whole
  // tensor to take corners from.
  double scales[] = {0.5, 0.25};
  Tensor per_axis = tensor(sizes({2}), ElementType::new_int8_per_axis(scales, npu_ir_common::AxisIndex(0)));
  EXPECT_NE(error_of([&] { binary_arithmetic_output_tensor(per_axis, per_axis, sizes({2}), BinaryArithmetic::Mul); })
                .find("per-axis"),
            std::string::npos);
}

TEST_F(GraphPassTest, ConvolutionOutputTypeScalesWithTheAccumulationCount) {
  // Ranges (0, 1) and (-1, 1) have the corner products 0, -1 and 1, which gives the base range
  // (-1, 1) before scaling.
  const Tensor input = tensor(nchw(1, 8, 5, 5), ElementType::uint8_from_range(0, 1));
  const Tensor filter = tensor(nchw(16, 8, 3, 3), i8(-1, 1));
  const Tensor bias = float_constant(std::vector<float>(16, 0.0f));
  // K = 3 x 3 x 8 = 72, so the output spans the corner products (-1, 1) times 72^(1/3).
  auto [min, max] = conv_output_element_type(input, filter, bias).value_range_per_tensor();
  EXPECT_NEAR(min, -4.1602, 1e-4);
  EXPECT_NEAR(max, 4.1602, 1e-4);
  // The output's kind follows the input's, not the filter's: the filter is Int8 both here and
  // below, where an Int8 input gives an Int8 output.
  EXPECT_EQ(conv_output_element_type(input, filter, bias).kind(), ElementKind::Uint8);

  // A 2-axis filter counts the bias elements: 64 gives a factor of 4.
  const Tensor fc_filter = tensor(sizes({64, 8}), i8(-1, 1));
  // Only the 64 bias elements count, and the cube root of 64 is 4. Counting all 64 x 8 = 512
  // filter elements would give a factor of 8 and fail the range checks below.
  const Tensor fc_bias = float_constant(std::vector<float>(64, 0.0f));
  const Tensor int8_input = tensor(sizes({1, 8}), i8(0, 1));
  const ElementType fc = conv_output_element_type(int8_input, fc_filter, fc_bias);
  EXPECT_EQ(fc.kind(), ElementKind::Int8);
  EXPECT_NEAR(fc.value_range_per_tensor().first, -4.0, 1e-9);
  EXPECT_NEAR(fc.value_range_per_tensor().second, 4.0, 1e-9);

  // A filter with three axes fits neither the 4-axis nor the 2-axis form. Searching backwards from
  // position 0 can match only at the start, so this checks the message's prefix and leaves the
  // rest of it open.
  EXPECT_EQ(error_of([&] { conv_output_element_type(input, tensor(sizes({4, 3, 3}), i8(-1, 1)), bias); })
                .rfind("Error: invalid filter shape: ", 0),
            0u);
  // A Float32 input has no quantization range to scale; the test asks only that some error is
  // raised, not for its wording.
  EXPECT_NE(error_of([&] { conv_output_element_type(tensor(sizes({1, 8}), ElementType()), fc_filter, fc_bias); }),
            npu_utils::testing::kNoError);
}

}  // namespace
}  // namespace npu_ir
