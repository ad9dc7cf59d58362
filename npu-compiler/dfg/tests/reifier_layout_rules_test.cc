// Tests of the layout rules of the reifier: Pad, TableLookup and Retype, Permute, DepthToSpace and
// SpaceToDepth, Gather, and channel Concatenation.
#include <gtest/gtest.h>

#include "reifier_rules_fixture.h"

namespace npu_compiler::dfg::reifier {
namespace {

using namespace npu_compiler::dfg::reifier::testing;
using npu_ir::DepthToSpaceMode;
using npu_ir_common::ElementKind;
using npu_ir_common::TensorShape;

// Runs the reifier on small graphs, one per layout operator, and checks which operators remain,
// how their tensors are labeled and what writes the original output. Three outcomes are told
// apart: a rewrite, an operator left as it is without a hint, and a refusal that records a hint
// under the operator's name. Gather has a fourth, an exception for an index that cannot be used at
// all. The builders return the original tensor indices where a test must follow the data from the
// old tensors into the new operators.
const AxisSet kBCHW{Axis::Batch, Axis::Channel, Axis::Height, Axis::Width};

// A graph of one operator made by `make` from the input and output tensors, named "op".
template <class Make>
Graph one_operator(TensorShape in, TensorShape out, Make make, ElementType type = {}) {
  GraphBuilder b;
  const TensorIndex i = b.tensor(std::move(in), type);
  const TensorIndex o = b.tensor(std::move(out), type);
  b.inputs = {i};
  b.outputs = {o};
  Graph g = b.build();
  // The option is made after the build, from the indices the builder handed out, so a caller can
  // describe the operator without knowing them in advance.
  g.insert_operator(Operator("op", make(i, o)));
  return g;
}

// The Reshapes only add labels and keep the sizes, so the pad list carries over entry by entry.
// The labels depend on the rank: four sizes become batch to width, while two sizes are taken as
// height and width. In the second row 5 + 1 + 1 = 7 and 7 + 2 + 0 = 9.
TEST(PadRule, UnlabeledInputPadsBetweenLabeledShapes) {
  struct Row {
    std::vector<uint64_t> in, out;
    std::vector<npu_ir::UsizePair> pad;
    AxisSet axes;
  } rows[] = {
      {{1, 3, 8, 8}, {1, 3, 10, 10}, {{0, 0}, {0, 0}, {1, 1}, {1, 1}}, kBCHW},
      {{5, 7}, {7, 9}, {{1, 1}, {2, 0}}, AxisSet{Axis::Height, Axis::Width}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.in));
    Graph g = one_operator(GraphBuilder::sizes(row.in), GraphBuilder::sizes(row.out), [&](TensorIndex i, TensorIndex o) {
      return op::Pad{i, o, row.pad, npu_ir_common::PadValue::Zero};
    });
    reify_all(g);
    const auto& pad = only_record<op::Pad>(g, OperatorKind::Pad);
    EXPECT_EQ(pad.pad, row.pad);
    EXPECT_EQ(sizes_of(g, pad.input), row.in);
    EXPECT_EQ(axes_of(g, pad.input), row.axes);
    EXPECT_EQ(sizes_of(g, pad.output), row.out);
    EXPECT_EQ(axes_of(g, pad.output), row.axes);
    EXPECT_EQ(kinds_of(g), (std::vector<OperatorKind>{OperatorKind::Reshape, OperatorKind::Pad, OperatorKind::Reshape}));
    expect_valid(g);
  }
}

// The first row already has labels, and the second has more axes than the four labels can name, so
// both must keep their single Pad.
TEST(PadRule, LabeledAndFiveAxisInputsStay) {
  const std::pair<TensorShape, TensorShape> rows[] = {
      {GraphBuilder::dims({1, 3, 8, 8}), GraphBuilder::dims({1, 3, 10, 10})},
      {GraphBuilder::sizes({1, 1, 3, 8, 8}), GraphBuilder::sizes({1, 1, 3, 10, 10})},
  };
  for (const auto& [in, out] : rows) {
    const uint64_t n = in.ndim();
    Graph g = one_operator(in, out, [&](TensorIndex i, TensorIndex o) {
      std::vector<npu_ir::UsizePair> pad(n, {0, 0});
      // Pads the last two axes by one on both sides, 8 to 10, whatever the rank. This needs at
      // least two axes.
      pad[n - 1] = pad[n - 2] = {1, 1};
      return op::Pad{i, o, pad, npu_ir_common::PadValue::Zero};
    });
    reify_all(g);
    EXPECT_EQ(kinds_of(g), (std::vector<OperatorKind>{OperatorKind::Pad})) << n;
  }
}

// TableLookup and Retype share one rule; the table passes through unchanged.
TEST(ElementwiseUnaryRules, UnlabeledOperandsGetFourAxes) {
  for (OperatorKind kind : {OperatorKind::TableLookup, OperatorKind::Retype}) {
    SCOPED_TRACE(std::string(npu_ir::kind_name(kind)));
    GraphBuilder b;
    const TensorIndex in = b.tensor(GraphBuilder::sizes({1, 10}), uint8(0, 1));
    const TensorIndex table = b.tensor(GraphBuilder::dims({256}), uint8(0, 1), std::vector<double>(256, 0.5));
    // Retype gets an output type that differs from its input type, so the element type check below
    // would notice a new tensor that copied the type of the input instead of that of the output.
    const TensorIndex out = b.tensor(GraphBuilder::sizes({1, 10}), kind == OperatorKind::Retype ? int8(-1, 1) : uint8(0, 1));
    b.inputs = {in};
    b.outputs = {out};
    npu_ir::OperatorOption option = op::Retype{in, out};
    if (kind == OperatorKind::TableLookup) option = op::TableLookup{in, table, out};
    Graph g = b.build({Operator("op", option)});
    reify_all(g);
    const Operator& repl = only(g, kind);
    // The replacement carries no name, unlike those of the elementwise and depth-space rules.
    EXPECT_EQ(repl.name, "");
    EXPECT_EQ(sizes_of(g, repl.option.input(0)), (std::vector<uint64_t>{1, 10, 1, 1}));
    EXPECT_EQ(axes_of(g, repl.option.input(0)), kBCHW);
    EXPECT_EQ(sizes_of(g, repl.option.output(0)), (std::vector<uint64_t>{1, 10, 1, 1}));
    EXPECT_EQ(g.tensor(repl.option.output(0)).element_type(), g.tensor(out).element_type());
    if (kind == OperatorKind::TableLookup) {
      EXPECT_EQ(repl.option.get_if<op::TableLookup>()->table, table);
    }
    // The operator that now writes the original output must read the replacement's output,
    // otherwise the new operator would be cut off from the graph output.
    EXPECT_EQ(g.operator_at(*g.producer_of(out)).option.input(0), repl.option.output(0));
  }
}

// Two labeled axes are enough for the rule to leave the operator alone; it does not extend them to
// four.
TEST(ElementwiseUnaryRules, LabeledInputStays) {
  Graph g = one_operator(GraphBuilder::dims({1, 10}), GraphBuilder::dims({1, 10}),
                         [](TensorIndex i, TensorIndex o) { return op::Retype{i, o}; });
  reify_all(g);
  EXPECT_EQ(kinds_of(g), (std::vector<OperatorKind>{OperatorKind::Retype}));
}

// Output axis i takes input axis permutation[i], so {0, 2, 3, 1} over batch, channel, height,
// width reads as batch, height, width, channel, with sizes 1, 4, 5, 3. Labels let the result be
// written as an axis order. The original output has no labels, so the Transpose writes a new
// tensor and a further operator passes it on.
TEST(PermuteRule, LabeledInputBecomesATranspose) {
  GraphBuilder b;
  const TensorIndex in = b.tensor(GraphBuilder::dims({1, 3, 4, 5}));
  const TensorIndex out = b.tensor(GraphBuilder::sizes({1, 4, 5, 3}));
  b.inputs = {in};
  b.outputs = {out};
  Graph g = b.build({Operator("op", op::Permute{in, {0, 2, 3, 1}, out})});
  reify_all(g);
  const auto& t = only_record<op::Transpose>(g, OperatorKind::Transpose);
  EXPECT_EQ(t.input, in);
  EXPECT_EQ(axes_of(g, t.output), (AxisSet{Axis::Batch, Axis::Height, Axis::Width, Axis::Channel}));
  EXPECT_EQ(sizes_of(g, t.output), (std::vector<uint64_t>{1, 4, 5, 3}));
  EXPECT_EQ(g.operator_at(*g.producer_of(out)).option.input(0), t.output);
  expect_valid(g);

  // An unlabeled input stays a Permute.
  Graph u = one_operator(GraphBuilder::sizes({1, 3, 4, 5}), GraphBuilder::sizes({1, 4, 5, 3}),
                         [](TensorIndex i, TensorIndex o) { return op::Permute{i, {0, 2, 3, 1}, o}; });
  reify_all(u);
  EXPECT_EQ(kinds_of(u), (std::vector<OperatorKind>{OperatorKind::Permute}));
}

// The two modes differ only in how channels are numbered, so a channel permutation turns one into
// the other. For DepthToSpace it has to come first, before the channels are spread over the
// blocks; for SpaceToDepth it comes after they have been gathered. Both new operators keep the
// original name.
TEST(DepthSpaceRules, DcrBecomesCrdWithAChannelPermutation) {
  Graph d2s = one_operator(GraphBuilder::dims({1, 16, 4, 4}), GraphBuilder::dims({1, 4, 8, 8}), [](TensorIndex i, TensorIndex o) {
    return op::DepthToSpace{i, o, DepthToSpaceMode::DepthColumnRow};
  });
  reify_all(d2s);
  const Operator& pc = only(d2s, OperatorKind::PermuteChannel);
  EXPECT_EQ(pc.name, "op");
  // The 16 channels split into block row 2, block column 2 and depth 4, and the permutation moves
  // the depth to the front. Channel 6 = (0 * 2 + 1) * 4 + 2 is block (0, 1), depth 2, and moves to
  // (2 * 2 + 0) * 2 + 1 = 9.
  EXPECT_EQ(pc.option.get_if<op::PermuteChannel>()->shape, (std::vector<uint64_t>{2, 2, 4}));
  EXPECT_EQ(pc.option.get_if<op::PermuteChannel>()->permutation, (std::vector<uint64_t>{2, 0, 1}));
  const Operator& crd = only(d2s, OperatorKind::DepthToSpace);
  EXPECT_EQ(crd.name, "op");
  EXPECT_EQ(crd.option.get_if<op::DepthToSpace>()->mode, DepthToSpaceMode::ColumnRowDepth);
  EXPECT_EQ(crd.option.input(0), pc.option.output(0));
  expect_valid(d2s);

  Graph s2d = one_operator(GraphBuilder::dims({1, 3, 8, 8}), GraphBuilder::dims({1, 12, 4, 4}), [](TensorIndex i, TensorIndex o) {
    return op::SpaceToDepth{i, o, DepthToSpaceMode::DepthColumnRow};
  });
  reify_all(s2d);
  const Operator& s = only(s2d, OperatorKind::SpaceToDepth);
  EXPECT_EQ(s.name, "op");
  EXPECT_EQ(s.option.get_if<op::SpaceToDepth>()->mode, DepthToSpaceMode::ColumnRowDepth);
  EXPECT_EQ(s2d.tensor(s.option.output(0)).shape().channel(), 12u);
  const auto& p = only_record<op::PermuteChannel>(s2d, OperatorKind::PermuteChannel);
  // Here the depth of 3 is in front and moves to the back. Channel 5 = (1 * 2 + 0) * 2 + 1 is
  // depth 1, block (0, 1), and moves to (0 * 2 + 1) * 3 + 1 = 4. The input has just 3 channels, so
  // a split of 12 can apply only after the SpaceToDepth.
  EXPECT_EQ(p.shape, (std::vector<uint64_t>{3, 2, 2}));
  EXPECT_EQ(p.permutation, (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(only(s2d, OperatorKind::PermuteChannel).name, "op");
  expect_valid(s2d);
}

// The block size is the larger height divided by the smaller one, output by input for DepthToSpace
// and input by output for SpaceToDepth. A zero divisor gives none, and neither does a ratio below
// one, such as 4 / 8 = 0 in whole numbers. The first two rows already use the target mode and must
// pass without a hint.
TEST(DepthSpaceRules, CrdStaysAndHeightsWithoutABlockAreRefused) {
  struct Row {
    OperatorKind kind;
    DepthToSpaceMode mode;
    std::vector<uint64_t> in, out;
    std::string hint;  // empty: left unchanged without refusal
  } rows[] = {
      {OperatorKind::DepthToSpace, DepthToSpaceMode::ColumnRowDepth, {1, 16, 4, 4}, {1, 4, 8, 8}, ""},
      {OperatorKind::SpaceToDepth, DepthToSpaceMode::ColumnRowDepth, {1, 3, 8, 8}, {1, 12, 4, 4}, ""},
      {OperatorKind::DepthToSpace, DepthToSpaceMode::DepthColumnRow, {1, 16, 0, 4}, {1, 4, 0, 8},
       "unreifiable DepthToSpace: input height(0) and output height(0) give no block size"},
      {OperatorKind::DepthToSpace, DepthToSpaceMode::DepthColumnRow, {1, 16, 8, 4}, {1, 4, 4, 8},
       "unreifiable DepthToSpace: input height(8) and output height(4) give no block size"},
      {OperatorKind::SpaceToDepth, DepthToSpaceMode::DepthColumnRow, {1, 3, 4, 4}, {1, 12, 8, 8},
       "unreifiable SpaceToDepth: input height(4) and output height(8) give no block size"},
      {OperatorKind::SpaceToDepth, DepthToSpaceMode::DepthColumnRow, {1, 3, 4, 4}, {1, 12, 0, 4},
       "unreifiable SpaceToDepth: input height(4) and output height(0) give no block size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hint);
    GraphBuilder b;
    const TensorIndex in = b.tensor(GraphBuilder::dims(row.in));
    const TensorIndex out = b.tensor(GraphBuilder::dims(row.out));
    b.inputs = {in};
    b.outputs = {out};
    npu_ir::OperatorOption option = op::DepthToSpace{in, out, row.mode};
    if (row.kind == OperatorKind::SpaceToDepth) option = op::SpaceToDepth{in, out, row.mode};
    Graph g = b.build({Operator("op", option)});
    Reifier r = reify_all(g);
    // An operator that was not refused is expected to yield an empty hint, so this one comparison
    // covers both kinds of row.
    EXPECT_EQ(refusal(r, "op"), row.hint);
    EXPECT_EQ(kinds_of(g), (std::vector<OperatorKind>{row.kind}));
  }
}

struct GatherGraph {
  Graph g;
  TensorIndex in, out;
};

GatherGraph gather(std::vector<uint64_t> in, TensorShape indices_shape, ElementType index_type, double index,
                   uint64_t axis, std::vector<uint64_t> out) {
  GraphBuilder b;
  GatherGraph m;
  m.in = b.tensor(GraphBuilder::sizes(in));
  // The index is a constant with a single value. Its shape alone decides between a scalar (no
  // axes) and a list of one.
  const TensorIndex idx = b.tensor(std::move(indices_shape), std::move(index_type), std::vector<double>{index});
  m.out = b.tensor(GraphBuilder::sizes(out));
  b.inputs = {m.in};
  b.outputs = {m.out};
  m.g = b.build({Operator("gather", op::Gather{m.in, idx, m.out, axis})});
  return m;
}

// A negative index counts from the end of the gathered axis, which has size 5: -1 becomes offset 4
// and -5 becomes offset 0. Both integer types must be read alike.
TEST(GatherRule, ConstantScalarIndexBecomesASlice) {
  struct Row {
    double index;
    ElementType type;
    uint64_t offset;
  } rows[] = {{3, ElementType(ElementKind::Int64), 3},
              {-1, ElementType(ElementKind::Int64), 4},
              {2, ElementType::int32_unit_scale(), 2},
              {-5, ElementType::int32_unit_scale(), 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    GatherGraph m = gather({2, 5, 7}, GraphBuilder::sizes({}), row.type, row.index, 1, {2, 7});
    reify_all(m.g);
    const Operator& slice = only(m.g, OperatorKind::Slice);
    EXPECT_EQ(slice.name, "gather");
    const auto& s = *slice.option.get_if<op::Slice>();
    EXPECT_EQ(sizes_of(m.g, s.input), (std::vector<uint64_t>{2, 5, 7, 1}));
    EXPECT_EQ(axes_of(m.g, s.input), kBCHW);
    // A Slice keeps the gathered axis with size 1, while a Gather with a scalar index drops it.
    // The Reshape that follows turns 2, 1, 7, 1 into the original 2, 7.
    EXPECT_EQ(sizes_of(m.g, s.output), (std::vector<uint64_t>{2, 1, 7, 1}));
    EXPECT_EQ(axes_of(m.g, s.output), kBCHW);
    EXPECT_EQ(s.offset, (std::vector<uint64_t>{0, row.offset, 0, 0}));
    EXPECT_EQ(s.steps, (std::vector<int64_t>{1, 1, 1, 1}));
    const Operator& back = m.g.operator_at(*m.g.producer_of(m.out));
    EXPECT_TRUE(back.option.is_reshape());
    EXPECT_EQ(back.name, "gather");
    expect_valid(m.g);
  }
}

// The failures take two forms. An axis past the rank is refused with a hint and the run goes on,
// while an index outside the axis or of a type that is not an integer makes the run throw.
TEST(GatherRule, OtherIndicesStayAndBadOnesFail) {
  // A one-axis index is not a scalar: left unchanged.
  GatherGraph vec = gather({2, 5, 7}, GraphBuilder::sizes({1}), ElementType(ElementKind::Int64), 3, 1, {2, 1, 7});
  reify_all(vec.g);
  EXPECT_EQ(kinds_of(vec.g), (std::vector<OperatorKind>{OperatorKind::Gather}));

  GatherGraph axis = gather({2, 5, 7}, GraphBuilder::sizes({}), ElementType(ElementKind::Int64), 0, 3, {2, 5});
  EXPECT_EQ(refusal(reify_all(axis.g), "gather"), "unreifiable Gather: axis(3) should be less than input ndim(3)");

  // -6 on an axis of size 5 gives -6 + 5 = -1, one step below the lowest index allowed, and that
  // cannot be converted to an unsigned offset.
  GatherGraph below = gather({2, 5, 7}, GraphBuilder::sizes({}), ElementType(ElementKind::Int64), -6, 1, {2, 7});
  EXPECT_EQ(error_of([&] { reify_all(below.g); }), "out of range integral type conversion attempted");

  // The element type constructed by default is f32, as the expected message shows.
  GatherGraph f32 = gather({2, 5, 7}, GraphBuilder::sizes({}), ElementType(), 1, 1, {2, 7});
  EXPECT_EQ(error_of<DfgFormatError>([&] { reify_all(f32.g); }), "Gather.indices has invalid element type (f32)");
}

struct ConcatGraph {
  Graph g;
  std::vector<TensorIndex> inputs;
  TensorIndex out;
};

// The output gets the sum of the operand channels, so an empty list builds an output of 0
// channels. All operands share one element type; giving the output another one makes a mixed
// quantization.
ConcatGraph concat(const std::vector<uint64_t>& channels, ElementType in_type, ElementType out_type, bool labeled = true,
                   uint8_t axis = 1) {
  GraphBuilder b;
  ConcatGraph m;
  uint64_t total = 0;
  for (uint64_t c : channels) {
    m.inputs.push_back(b.tensor(labeled ? GraphBuilder::dims({1, c, 4, 4}) : GraphBuilder::sizes({1, c, 4, 4}), in_type));
    total += c;
  }
  m.out = b.tensor(labeled ? GraphBuilder::dims({1, total, 4, 4}) : GraphBuilder::sizes({1, total, 4, 4}), out_type);
  b.inputs = m.inputs;
  b.outputs = {m.out};
  m.g = b.build({Operator("cat", op::Concatenation{m.inputs, m.out, npu_ir_common::AxisIndex(axis)})});
  return m;
}

// The identity filter of a widening convolution: rows r = before + j hold a 1 in column j.
std::vector<double> identity_filter(uint64_t before, uint64_t c, uint64_t total) {
  std::vector<double> v(total * c, 0.0);
  // The rows are output channels and the columns operand channels, so before + c must not exceed
  // total. With before = 3, c = 5 and total = 8 the ones run from element 3 * 5 + 0 = 15 to
  // element 7 * 5 + 4 = 39, the last of 40.
  for (uint64_t j = 0; j < c; ++j) v[(before + j) * c + j] = 1.0;
  return v;
}

// Each operand is widened to the full 8 channels by a 1 x 1 convolution that copies its channels
// to their final place and leaves the rest at zero. An output channel is filled by one operand
// alone, so adding the widened tensors yields the concatenation.
TEST(ConcatenationRule, Int8ChannelsBecomeWidenedSums) {
  const ElementType t = int8(-1, 1);
  ConcatGraph m = concat({3, 5}, t, t);
  reify_all(m.g);
  const auto convs = operators_of(m.g, OperatorKind::Conv2d);
  // Stops the test on a wrong count, because the loop below indexes two entries.
  ASSERT_EQ(convs.size(), 2u);
  // The second operand starts where the first one ends, at channel 3.
  const std::pair<uint64_t, uint64_t> placed[] = {{0, 3}, {3, 5}};  // (before, channels) per operand
  for (size_t k = 0; k < 2; ++k) {
    const auto& c = *convs[k]->option.get_if<op::Conv2d>();
    EXPECT_EQ(convs[k]->name, "cat");
    EXPECT_EQ(c.input, m.inputs[k]);
    EXPECT_EQ(sizes_of(m.g, c.filter), (std::vector<uint64_t>{8, 1, 1, placed[k].second}));
    EXPECT_EQ(values_of(m.g, c.filter), identity_filter(placed[k].first, placed[k].second, 8));
    // The widened tensors keep the quantization of the operands, which is also that of the output.
    EXPECT_EQ(m.g.tensor(c.output).element_type(), t);
    EXPECT_EQ(m.g.tensor(c.output).shape().channel(), 8u);
  }
  EXPECT_EQ(only(m.g, OperatorKind::Add).name, "cat");
  const Operator& noop = only(m.g, OperatorKind::Noop);
  EXPECT_EQ(noop.name, "connector");
  // The sum goes to a new tensor, and the Noop ties it to the original output, so the output index
  // does not change.
  EXPECT_EQ(noop.option.output(0), m.out);
  expect_valid(m.g);
}

// Operands are joined pairwise from the left. 2 and 3 channels are widened to 5 and added, then
// that sum and the 4 remaining channels are widened to 9 and added, which makes two convolutions
// per Add and four in total. A single operand needs neither, and a Noop from input to output is
// enough.
TEST(ConcatenationRule, ThreeOperandsAndASingleOne) {
  const ElementType t = int8(-1, 1);
  ConcatGraph three = concat({2, 3, 4}, t, t);
  reify_all(three.g);
  EXPECT_EQ(operators_of(three.g, OperatorKind::Conv2d).size(), 4u);
  const auto adds = operators_of(three.g, OperatorKind::Add);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(three.g.tensor(adds[0]->option.output(0)).shape().channel(), 5u);
  EXPECT_EQ(three.g.tensor(adds[1]->option.output(0)).shape().channel(), 9u);
  expect_valid(three.g);

  ConcatGraph one = concat({3}, t, t);
  reify_all(one.g);
  EXPECT_EQ(kinds_of(one.g), (std::vector<OperatorKind>{OperatorKind::Noop}));
  EXPECT_EQ(one.g.operator_at(npu_ir::OperatorIndex(0)).option.input(0), one.inputs[0]);
}

// The widened sum is used for int8 channels whose operands are quantized like the output and whose
// axes are labeled. Each row breaks one of these conditions and must keep its Concatenation
// without a hint. An empty operand list is different: it is recorded as a refusal.
TEST(ConcatenationRule, OtherFormsStayAndNoOperandIsRefused) {
  const ElementType t = int8(-1, 1);
  struct Row {
    const char* what;
    ConcatGraph m;
  } rows[] = {
      {"u8 output", concat({3, 5}, uint8(0, 1), uint8(0, 1))},
      {"operand quantized otherwise", concat({3, 5}, int8(-2, 2), t)},
      {"unlabeled output", concat({3, 5}, t, t, false)},
      {"along the width", concat({3, 5}, t, t, true, 3)},
  };
  // The rows are taken by mutable reference because the reifier rewrites the graph stored in them.
  for (Row& row : rows) {
    Reifier r = reify_all(row.m.g);
    EXPECT_EQ(kinds_of(row.m.g), (std::vector<OperatorKind>{OperatorKind::Concatenation})) << row.what;
    EXPECT_TRUE(r.unreifiable_operators().empty()) << row.what;
  }
  ConcatGraph none = concat({}, t, t);
  EXPECT_EQ(refusal(reify_all(none.g), "cat"), "unreifiable Concatenation: no inputs");
  EXPECT_EQ(kinds_of(none.g), (std::vector<OperatorKind>{OperatorKind::Concatenation}));
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier
