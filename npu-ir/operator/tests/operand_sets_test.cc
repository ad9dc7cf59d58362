// The operand-set queries over an operator list.
#include "npu_ir/operand_sets.h"

#include <gtest/gtest.h>

#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_ir_common::Buffer;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
using npu_utils::testing::error_of;

Tensor with_data(bool data) {
  return Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1}), {},
                        data ? Buffer::allocate(4) : Buffer());
}
OperandSet set_of(std::initializer_list<uint64_t> v) {
  OperandSet s;
  for (uint64_t x : v) s.insert(TensorIndex(x));
  return s;
}

// t0 (no data) -> Add(t0, t1 constant) -> t2 -> Mul(t2, t3 no data) -> t4; Sub(t5, t0) reads t5,
// which the later Concat produces from t1.
struct Program {
  TensorMap tensors;
  std::vector<Operator> ops;
  Program() {
    for (bool data : {false, true, false, false, false, false}) tensors.push(with_data(data));
    ops = {Operator(op::Add{TensorIndex(0), TensorIndex(1), TensorIndex(2)}),
           Operator(op::Mul{TensorIndex(2), TensorIndex(3), TensorIndex(4)}),
           Operator(op::Sub{TensorIndex(5), TensorIndex(0), TensorIndex(4)}),
           Operator(op::Concatenation{{TensorIndex(1)}, TensorIndex(5), npu_ir_common::AxisIndex(0)})};
  }
};

TEST(OperandSets, ProducedFreeConstantAndOutsideInputs) {
  const Program p;
  OperandSet produced = set_of({9});  // extended, not replaced
  produced_outputs(p.ops, produced);
  EXPECT_EQ(produced, set_of({2, 4, 5, 9}));

  OperandSet free;
  free_inputs(p.ops, produced, p.tensors, free);
  // t5 is read before Concat produces it and holds no data: still not free. t0 is read twice.
  EXPECT_EQ(free, set_of({0, 3}));

  OperandSet constant;
  inputs_with_data(p.ops, p.tensors, constant);
  EXPECT_EQ(constant, set_of({1}));

  OperandSet outside;
  inputs_outside(p.ops, set_of({0, 2}), outside);
  EXPECT_EQ(outside, set_of({1, 3, 5}));
}

// The runtime's load asks of the host operators that compute (all but the Concat here) without
// copying them out: t5, which only the skipped Concat produces, comes from outside.
TEST(OperandSets, AFilterTakesPartOfTheListInPlace) {
  const Program p;
  const OperatorFilter computed = [](const Operator& op) { return !op.option.is(OperatorKind::Concatenation); };
  OperandSet produced;
  produced_outputs(p.ops, produced, computed);
  EXPECT_EQ(produced, set_of({2, 4}));
  OperandSet free;
  free_inputs(p.ops, produced, p.tensors, free, computed);
  EXPECT_EQ(free, set_of({0, 3, 5}));
}

TEST(OperandSets, OnlyTheQueriesThatLookTensorsUpNeedThem) {
  const Program p;
  const TensorMap none;
  OperandSet produced = set_of({0, 1, 2, 3, 5});
  OperandSet s;
  // Every input is produced: nothing is looked up.
  free_inputs(p.ops, produced, none, s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(error_of([&] { free_inputs(p.ops, set_of({0, 1, 2, 5}), none, s); }), "no tensor exists for 3");
  EXPECT_EQ(error_of([&] { inputs_with_data(p.ops, none, s); }), "no tensor exists for 0");
  inputs_outside(p.ops, {}, s);
  EXPECT_EQ(s, set_of({0, 1, 2, 3, 5}));
}

}  // namespace
}  // namespace npu_ir
