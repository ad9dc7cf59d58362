// Tests of the elementwise (Add, Mul, Sub) and Broadcast rules and of the shape folding they share.
#include <gtest/gtest.h>

#include "npu_config/config.h"
#include "reifier_rules_fixture.h"

namespace npu_compiler::dfg::reifier {
namespace {

using namespace npu_compiler::dfg::reifier::testing;
using npu_ir_common::TensorShape;

// Builds graphs of one operator, runs the reifier over them and compares the result with sizes
// worked out by hand. The shape folding is called directly first; the later tests reach the rules
// through binary() and broadcast(), whose returned tensor indices let a test look up what now
// produces the original output. A rewrite is expected to reshape unlabeled operands to the four
// axes below, do the work there and reshape back. A refusal is expected to leave the operator and
// the tensor count as they were and to record a hint under the operator's name.
const AxisSet kBCHW{Axis::Batch, Axis::Channel, Axis::Height, Axis::Width};

// The first size stays the batch. After it, neighbouring sizes multiply into one axis, and a
// listed position cuts the run and keeps an axis of its own: {1, 2, 3, 4, 5} with position 3 gives
// batch 1, then 2 * 3 = 6, then 4, then 5. Axes left over on the right become 1, and a shape that
// needs more than three axes after the batch gives no result.
TEST(ReduceShapeConsideringBroadcast, FoldsRunsAndKeepsBroadcastPositionsApart) {
  // Two sizes of 2^40 multiply to 2^80, which plain 64-bit arithmetic would wrap to 0, so the fold
  // has to notice the overflow instead of returning a size.
  const uint64_t big = uint64_t{1} << 40;
  struct Row {
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> positions;
    std::optional<std::vector<uint64_t>> expected;
  } rows[] = {
      {{1, 3, 4, 5, 6}, {2}, std::vector<uint64_t>{1, 3, 4, 30}},
      {{1, 3, 1, 5, 6}, {2}, std::vector<uint64_t>{1, 3, 1, 30}},
      {{1, 2, 3, 4, 5}, {3}, std::vector<uint64_t>{1, 6, 4, 5}},
      {{7}, {}, std::vector<uint64_t>{7, 1, 1, 1}},
      {{2, 3, 4}, {0}, std::vector<uint64_t>{2, 12, 1, 1}},  // position 0 is never an axis of its own
      {{2, 3, 4, 5, 6, 7}, {1, 3}, std::nullopt},              // four groups after the batch
      {{1, 2, 1, 4, 1}, {2, 4}, std::nullopt},
      {{}, {}, std::nullopt},
      {{1, big, big}, {}, std::nullopt},  // the merged size does not fit 64 bits
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.sizes));
    const auto reduced = reduce_shape_considering_broadcast(TensorShape::unlabeled_from_sizes(row.sizes), row.positions);
    // A mismatch ends the test here, so the dereferences below run only when both optionals hold a
    // value.
    ASSERT_EQ(reduced.has_value(), row.expected.has_value());
    if (!reduced) continue;
    EXPECT_EQ(reduced->sizes(), *row.expected);
    EXPECT_EQ(reduced->axes(), kBCHW);
  }
}

// The indices are taken before the rewrite. The output index still names the graph output
// afterwards, which is how the tests find the operator that writes it now.
struct Binary {
  Graph g;
  TensorIndex lhs, rhs, out;
};

Binary binary(OperatorKind kind, TensorShape l, TensorShape r, TensorShape o) {
  GraphBuilder b;
  Binary m;
  m.lhs = b.tensor(std::move(l));
  m.rhs = b.tensor(std::move(r));
  m.out = b.tensor(std::move(o));
  b.inputs = {m.lhs, m.rhs};
  b.outputs = {m.out};
  // Add doubles as the default: a kind other than Sub or Mul would also build an Add.
  npu_ir::OperatorOption option = op::Add{m.lhs, m.rhs, m.out};
  if (kind == OperatorKind::Sub) option = op::Sub{m.lhs, m.rhs, m.out};
  if (kind == OperatorKind::Mul) option = op::Mul{m.lhs, m.rhs, m.out};
  // Refused forms do not pass the operator checks; the rule must still see them.
  m.g = b.build({Operator("op", std::move(option))});
  return m;
}

// The expected chain is a Reshape of both operands, a Broadcast of the rhs, the operator itself on
// four-axis tensors, and a Reshape back to the original output. The three kinds must behave alike,
// so they run through the same checks.
TEST(ElementwiseRule, SmallOperandsGetFourAxesAndAnExplicitBroadcast) {
  for (OperatorKind kind : {OperatorKind::Add, OperatorKind::Sub, OperatorKind::Mul}) {
    SCOPED_TRACE(std::string(npu_ir::kind_name(kind)));
    Binary m = binary(kind, GraphBuilder::sizes({1, 3, 4}), GraphBuilder::sizes({3, 1}), GraphBuilder::sizes({1, 3, 4}));
    Reifier r = reify_all(m.g);
    EXPECT_TRUE(r.unreifiable_operators().empty());
    // The replacement keeps the kind and the name, and writes a new four-axis tensor.
    const Operator& repl = only(m.g, kind);
    EXPECT_EQ(repl.name, "op");
    const TensorIndex lhs = repl.option.input(0), rhs = repl.option.input(1), out = repl.option.output(0);
    // [1, 3, 4] is one axis short of four, so a 1 is appended on the right as the width.
    EXPECT_EQ(sizes_of(m.g, out), (std::vector<uint64_t>{1, 3, 4, 1}));
    EXPECT_EQ(axes_of(m.g, out), kBCHW);
    EXPECT_EQ(sizes_of(m.g, lhs), (std::vector<uint64_t>{1, 3, 4, 1}));
    // The lhs already has the sizes of the output, so it must come straight from its Reshape with
    // no Broadcast in between.
    EXPECT_TRUE(m.g.operator_at(*m.g.producer_of(lhs)).option.is_reshape());
    // The rhs [3, 1] is aligned to [1, 3, 1], reshaped to (1, 3, 1, 1) and broadcast.
    const Operator& bc = only(m.g, OperatorKind::Broadcast);
    EXPECT_EQ(bc.name, "Broadcast");
    EXPECT_EQ(bc.option.output(0), rhs);
    EXPECT_EQ(sizes_of(m.g, bc.option.input(0)), (std::vector<uint64_t>{1, 3, 1, 1}));
    EXPECT_EQ(sizes_of(m.g, rhs), (std::vector<uint64_t>{1, 3, 4, 1}));
    const Operator& back = m.g.operator_at(*m.g.producer_of(m.out));
    EXPECT_TRUE(back.option.is_reshape());
    // The closing Reshape writes the original output tensor, so the graph's output index stays the
    // same although the work now happens on another tensor.
    EXPECT_EQ(back.option.input(0), out);
    EXPECT_EQ(back.name, "");
    expect_valid(m.g);
  }
}

// The rules of the other kinds take effect only in a run that visits every operator.
TEST(ElementwiseRule, TargetsOnlyRunLeavesIt) {
  Binary m = binary(OperatorKind::Add, GraphBuilder::sizes({1, 3, 4}), GraphBuilder::sizes({3, 1}), GraphBuilder::sizes({1, 3, 4}));
  Reifier r = Reifier::create();
  // The run follows the settings stored in the reifier, so the flag is set before reify() is
  // called.
  r.reify_all_operators = false;
  r.reify(m.g);
  EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::Add}));
  // The kinds alone would not reveal a swapped operand, so the rhs is compared with the original
  // tensor too.
  EXPECT_EQ(m.g.operator_at(npu_ir::OperatorIndex(0)).option.input(1), m.rhs);
}

// With labeled axes and equal sizes neither a Reshape nor a Broadcast is needed. The Add must read
// the original operands and write the original output, and the unchanged tensor count shows that
// no intermediate was added.
TEST(ElementwiseRule, LabeledEqualOperandsGetOnlyTheReplacement) {
  Binary m = binary(OperatorKind::Add, GraphBuilder::dims({1, 3, 4, 5}), GraphBuilder::dims({1, 3, 4, 5}),
                    GraphBuilder::dims({1, 3, 4, 5}));
  const size_t tensors = m.g.tensors().len();
  reify_all(m.g);
  EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::Add}));
  EXPECT_EQ(m.g.tensors().len(), tensors);
  EXPECT_EQ(m.g.operator_at(*m.g.producer_of(m.out)).option.input(1), m.rhs);
  expect_valid(m.g);
}

// The operands differ at position 3 alone (4 against 1), and both sides fold around it: the output
// becomes 1, 2 * 3 = 6, 4, 5 and the rhs 1, 6, 1, 5. Folding the rhs without that position would
// give 1, 30, 1, 1, which no longer lines up with the output axis by axis.
TEST(ElementwiseRule, HighRanksFoldAroundTheirBroadcastPositions) {
  Binary m = binary(OperatorKind::Mul, GraphBuilder::sizes({1, 2, 3, 4, 5}), GraphBuilder::sizes({1, 2, 3, 1, 5}),
                    GraphBuilder::sizes({1, 2, 3, 4, 5}));
  reify_all(m.g);
  const Operator& mul = only(m.g, OperatorKind::Mul);
  EXPECT_EQ(sizes_of(m.g, mul.option.output(0)), (std::vector<uint64_t>{1, 6, 4, 5}));
  const Operator& bc = only(m.g, OperatorKind::Broadcast);
  EXPECT_EQ(sizes_of(m.g, bc.option.input(0)), (std::vector<uint64_t>{1, 6, 1, 5}));
  expect_valid(m.g);
}

// At and past the broadcast limit the operands keep their own shapes.
TEST(ElementwiseRule, NoBroadcastFromTheLimitOn) {
  const uint64_t limit = npu_config::global_config().size_dram_bulk_all_slices();
  // The other three sizes are 1, so the width alone sets the element count. The two values sit
  // directly on either side of the switch: limit - 1 still gets a Broadcast, limit itself does
  // not.
  for (uint64_t width : {limit - 1, limit}) {
    Binary m = binary(OperatorKind::Add, GraphBuilder::dims({1, 1, 1, width}), GraphBuilder::dims({1, 1, 1, 1}),
                      GraphBuilder::dims({1, 1, 1, width}));
    reify_all(m.g);
    EXPECT_EQ(operators_of(m.g, OperatorKind::Broadcast).size(), width < limit ? 1u : 0u) << width;
    expect_valid(m.g);
  }
}

// Shapes are aligned from the right before the batches are compared, so [3] against [2, 3] counts
// as [1, 3] with batch 1. In the six-axis row the operands differ at positions 1 and 3, which cuts
// the shape into 2, 3, 4 and 5 * 6 = 30: four axes after the batch, one too many.
TEST(ElementwiseRule, Refusals) {
  struct Row {
    OperatorKind kind;
    TensorShape lhs, rhs, out;
    std::string hint;
  } rows[] = {
      {OperatorKind::Add, GraphBuilder::sizes({2, 3}), GraphBuilder::sizes({4, 3}), GraphBuilder::sizes({4, 3}),
       "unreifiable Add: lhs_size[0](2) should be equal to rhs_size[0](4)"},
      {OperatorKind::Mul, GraphBuilder::sizes({2, 3}), GraphBuilder::sizes({3}), GraphBuilder::sizes({2, 3}),
       "unreifiable Mul: lhs_size[0](2) should be equal to rhs_size[0](1)"},
      {OperatorKind::Sub, GraphBuilder::sizes({1, 2, 3, 4, 5, 6}), GraphBuilder::sizes({1, 1, 3, 1, 5, 6}),
       GraphBuilder::sizes({1, 2, 3, 4, 5, 6}),
       "unreifiable Sub: lhs shape([1, 2, 3, 4, 5, 6]), rhs shape([1, 1, 3, 1, 5, 6]), output shape([1, 2, 3, 4, 5, "
       "6]) can't be reduced to NCHW considering broadcast"},
      // Two operands without axes: no batch to compare.
      {OperatorKind::Add, GraphBuilder::sizes({}), GraphBuilder::sizes({}), GraphBuilder::sizes({}),
       "unreifiable Add: lhs shape([]), rhs shape([]), output shape([]) can't be reduced to NCHW considering "
       "broadcast"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hint);
    Binary m = binary(row.kind, row.lhs, row.rhs, row.out);
    // Counted before the run because the graph is changed in place. A tensor created on the way to
    // a refusal and left behind would raise the count.
    const size_t tensors = m.g.tensors().len();
    Reifier r = reify_all(m.g);
    EXPECT_EQ(refusal(r, "op"), row.hint);
    EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{row.kind}));
    EXPECT_EQ(m.g.tensors().len(), tensors);
  }
}

struct BroadcastGraph {
  Graph g;
  TensorIndex in, out;
};

BroadcastGraph broadcast(TensorShape in, TensorShape out) {
  GraphBuilder b;
  BroadcastGraph m;
  m.in = b.tensor(std::move(in));
  m.out = b.tensor(std::move(out));
  b.inputs = {m.in};
  b.outputs = {m.out};
  // The name serves as the key under which a refusal is looked up later.
  m.g = b.build({Operator("bc", op::Broadcast{m.in, m.out})});
  return m;
}

// The shapes carry no labels, so even the first row, which already has four sizes, needs a Reshape
// on both sides. [3, 1] to [3, 8] is filled with ones on the right. In the last row 2 * 3 = 6
// merges on both sides while position 3 stays apart as 1 against 4.
TEST(BroadcastRule, RewritesBetweenFourAxisTensors) {
  struct Row {
    std::vector<uint64_t> in, out, a, b;
  } rows[] = {
      {{1, 3, 1, 1}, {1, 3, 8, 8}, {1, 3, 1, 1}, {1, 3, 8, 8}},
      {{3, 1}, {3, 8}, {3, 1, 1, 1}, {3, 8, 1, 1}},
      {{1, 2, 3, 1, 5}, {1, 2, 3, 4, 5}, {1, 6, 1, 5}, {1, 6, 4, 5}},  // folded around position 3
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.in));
    BroadcastGraph m = broadcast(GraphBuilder::sizes(row.in), GraphBuilder::sizes(row.out));
    Reifier r = reify_all(m.g);
    EXPECT_TRUE(r.unreifiable_operators().empty());
    EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::Reshape, OperatorKind::Broadcast, OperatorKind::Reshape}));
    const Operator& bc = only(m.g, OperatorKind::Broadcast);
    // The replacement loses the name here, unlike the elementwise rule, whose replacement keeps
    // it.
    EXPECT_EQ(bc.name, "");
    EXPECT_EQ(sizes_of(m.g, bc.option.input(0)), row.a);
    EXPECT_EQ(axes_of(m.g, bc.option.input(0)), kBCHW);
    EXPECT_EQ(sizes_of(m.g, bc.option.output(0)), row.b);
    EXPECT_EQ(axes_of(m.g, bc.option.output(0)), kBCHW);
    EXPECT_EQ(m.g.operator_at(*m.g.producer_of(m.out)).option.input(0), bc.option.output(0));
    expect_valid(m.g);
  }
}

// Labeled four-axis tensors are already in the wanted form. Leaving the operator alone must not be
// recorded as a refusal.
TEST(BroadcastRule, LabeledFourAxisInputStays) {
  BroadcastGraph m = broadcast(GraphBuilder::dims({1, 3, 1, 1}), GraphBuilder::dims({1, 3, 8, 8}));
  Reifier r = reify_all(m.g);
  EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::Broadcast}));
  EXPECT_TRUE(r.unreifiable_operators().empty());
}

// The batch check sees the aligned input: [3, 1, 1] counts as [1, 3, 1, 1], so its batch is 1
// against 2. In the second row positions 2 and 4 are broadcast, so 2, 3, 4 and 5 would each need
// an axis beside the batch, and there are just three.
TEST(BroadcastRule, Refusals) {
  struct Row {
    std::vector<uint64_t> in, out;
    std::string hint;
  } rows[] = {
      {{3, 1, 1}, {2, 3, 5, 5}, "unreifiable Broadcast: broadcasting on batch axis skipped, but input batch(1) != output batch(2)"},
      {{1, 2, 1, 4, 1}, {1, 2, 3, 4, 5},
       "unreifiable Broadcast: input shape([1, 2, 1, 4, 1]), output shape([1, 2, 3, 4, 5]) can't be reduced to NCHW "
       "considering broadcast"},
      // Without axes, and from four axes to more than four, there is no four-axis form.
      {{}, {2, 3}, "unreifiable Broadcast: input shape([]), output shape([2, 3]) can't be reduced to NCHW considering broadcast"},
      {{2, 1}, {}, "unreifiable Broadcast: input shape([2, 1]), output shape([]) can't be reduced to NCHW considering broadcast"},
      {{1, 3}, {1, 2, 2, 2, 3},
       "unreifiable Broadcast: input shape([1, 3]), output shape([1, 2, 2, 2, 3]) can't be reduced to NCHW considering "
       "broadcast"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hint);
    BroadcastGraph m = broadcast(GraphBuilder::sizes(row.in), GraphBuilder::sizes(row.out));
    const size_t tensors = m.g.tensors().len();
    Reifier r = reify_all(m.g);
    EXPECT_EQ(refusal(r, "bc"), row.hint);
    EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::Broadcast}));
    EXPECT_EQ(m.g.tensors().len(), tensors);
  }
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier
