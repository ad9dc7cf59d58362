// Life of operator options: copies, moves and assignments between kinds held in place and on the
// heap, and assignment from a record nested inside the target.
#include "npu_ir/operator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace npu_ir {
namespace {

TensorIndex t(uint64_t v) { return TensorIndex(v); }

// One option of each storage: a record in place with heap-owning fields, a boxed record.
OperatorOption in_place() { return op::Concatenation{{t(1), t(2), t(3)}, t(4), AxisIndex{1}}; }
OperatorOption boxed() { return op::LowLevelPassOps{{t(5), t(6)}, t(7), {{PassId{2}, t(8)}}}; }

TEST(OperatorOptionLife, CopiesAndMovesKeepTheRecord) {
  for (const OperatorOption& original : {in_place(), boxed()}) {
    SCOPED_TRACE(std::string(original.variant_name()));
    OperatorOption copy = original;
    EXPECT_EQ(copy, original);
    OperatorOption moved = std::move(copy);
    EXPECT_EQ(moved, original);
    EXPECT_EQ(moved.inputs(), original.inputs());
    // Copying across storages in both directions, then onto itself.
    OperatorOption other = original.is(OperatorKind::Concatenation) ? boxed() : in_place();
    other = original;
    EXPECT_EQ(other, original);
    const OperatorOption& same = other;
    other = same;
    EXPECT_EQ(other, original);
    other = OperatorOption();
    EXPECT_TRUE(other.is(OperatorKind::Noop));
    other = std::move(moved);
    EXPECT_EQ(other, original);
  }
  // A moved-from boxed option is a Noop; a moved-from record in place keeps its kind.
  OperatorOption b = boxed();
  OperatorOption taken(std::move(b));
  EXPECT_TRUE(b.is(OperatorKind::Noop));  // NOLINT: reading the moved-from state on purpose
  EXPECT_TRUE(taken.is(OperatorKind::LowLevelPassOps));
}

TEST(OperatorOptionLife, AccessReachesTheHeldRecord) {
  OperatorOption b = boxed();
  ASSERT_NE(b.get_if<op::LowLevelPassOps>(), nullptr);
  b.get_if<op::LowLevelPassOps>()->output = t(9);
  EXPECT_EQ(b.output(0), t(9));
  EXPECT_EQ(b.get_if<op::Concatenation>(), nullptr);
  EXPECT_EQ(in_place().get_if<op::LowLevelPassOps>(), nullptr);
  auto name = [](const auto& k) { return std::string(std::decay_t<decltype(k)>::record_name); };
  EXPECT_EQ(b.visit(name), "LowLevelPassOps");
  EXPECT_EQ(in_place().visit(name), "Concatenation");
}

TEST(OperatorOptionLife, AssignsFromARecordNestedInTheTarget) {
  // The source lives inside the sub-graph the assignment replaces.
  for (bool by_move : {false, true}) {
    for (const OperatorOption& inner : {in_place(), boxed()}) {
      op::SubGraph sg;
      sg.inner.operators.operators.push_back(Operator("inner", inner));
      OperatorOption outer = sg;
      OperatorOption& source = outer.get_if<op::SubGraph>()->inner.operators.operators[0].option;
      if (by_move) {
        outer = std::move(source);
      } else {
        outer = source;
      }
      EXPECT_EQ(outer, inner);
    }
  }
}

TEST(OperatorOptionLife, OperatorListsSurviveGrowth) {
  std::vector<Operator> ops;
  for (uint64_t i = 0; i < 40; ++i) {
    OperatorOption o = i % 2 ? boxed() : in_place();
    o.set_output(0, t(100 + i));
    ops.emplace_back("op" + std::to_string(i), std::move(o));
  }
  std::vector<Operator> copy = ops;
  ops.erase(ops.begin());
  for (uint64_t i = 0; i < 40; ++i) {
    EXPECT_EQ(copy[i].option.output(0), t(100 + i));
    EXPECT_EQ(copy[i].option.kind(), i % 2 ? OperatorKind::LowLevelPassOps : OperatorKind::Concatenation);
  }
  EXPECT_EQ(ops.front().name, "op1");
  EXPECT_EQ(ops.front().option.output(0), t(101));
}

}  // namespace
}  // namespace npu_ir
