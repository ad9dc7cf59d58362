// The planned calculator's step plans against the plain path: clips the plan found to keep every
// code of their output, buffers handed on by Reshape-like operators, and the failures and other
// tensors than planned that send those steps back to the entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor_fixture.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "planned_testing.h"

namespace npu_executor_common::testing {
namespace {

using calculate::graph::Calculator;

// Feeds `work` (the planned calculator's working copy, reused) and a fresh copy of `original`
// alike, runs both, and expects the same failure and every tensor's bytes.
void expect_plain_run(const Calculator& planned, const npu_ir::Graph& original, npu_ir::Graph& work,
                      const std::vector<std::pair<TensorIndex, Buffer>>& feed) {
  npu_ir::Graph fresh = original;
  for (const auto& [t, b] : feed) {
    fresh.tensor_mut(t).set_buffer(b);
    work.tensor_mut(t).set_buffer(b);
  }
  const std::string plain = npu_utils::testing::error_of([&] { Calculator(fresh).calculate(fresh); });
  EXPECT_EQ(npu_utils::testing::error_of([&] { planned.calculate(work); }), plain);
  for (const auto& [index, tensor] : fresh.tensors())
    EXPECT_EQ(work.tensor(index).buffer(), tensor.buffer()) << index.value;
  planned.reset(work, original);
}

// Means whose clips keep every code of their Int8 or Uint8 output (unbounded, or wider than the
// type's range) or clamp it, and Reshapes that hand their buffers on, changing the shape or not.
TEST(StepPlans, KeptClipsAndForwardedBuffersGiveThePlainPathsBytes) {
  Net n;
  const TensorIndex x = n.input(sizes({2, 8}), int8(-1, 1));
  const TensorIndex y = n.input(sizes({2, 8}), uint8(0, 2));
  const std::vector<AxisIndex> rows = {AxisIndex(1)};
  const TensorIndex m = n.mean(x, sizes({2, 1}), int8(-0.5, 0.5), rows, {-0.6, 0.6});
  const TensorIndex r = n.unary<op::Reshape>(m, sizes({2}), int8(-0.5, 0.5));
  n.unary<op::Reshape>(r, sizes({2}), int8(-0.5, 0.5));
  n.mean(x, sizes({2, 1}), int8(-0.5, 0.5), rows, {0, 0.2});
  n.mean(y, sizes({2, 1}), uint8(0, 1), rows, npu_ir_common::unbounded_clip_range());
  const npu_ir::Graph original = n.graph();
  const Calculator planned(original, Calculator::Sessions::Kept);
  npu_ir::Graph work = original;
  for (uint64_t seed = 0; seed < 4; ++seed)
    expect_plain_run(planned, original, work,
                     {{x, codes(16, -128, 127, seed)}, {y, codes(16, -128, 127, seed + 5)}});

  // On a graph whose Mean output has a wider type, under which the clip to [-0.6, 0.6] clamps
  // means near 1.
  npu_ir::Graph wider = original;
  wider.tensor_mut(m).set_element_type(int8(-1, 1));
  npu_ir::Graph wider_work = wider;
  expect_plain_run(planned, wider, wider_work, {{x, codes(16, 120, 120, 0)}, {y, codes(16, -128, 127, 2)}});
}

// A Reshape whose input holds no data, or whose output's size refuses the buffer, fails as the
// entry says, leaving the tensors as the plain path leaves them.
TEST(StepPlans, AForwardThatCannotServeFailsAsTheEntry) {
  for (const uint64_t out_size : {uint64_t{8}, uint64_t{5}}) {
    Net n;
    const TensorIndex x = n.input(sizes({2, 4}), int8(-1, 1));
    n.unary<op::Reshape>(x, sizes({out_size}), int8(-1, 1));
    const npu_ir::Graph original = n.graph();
    const Calculator planned(original, Calculator::Sessions::Kept);
    npu_ir::Graph work = original;
    expect_plain_run(planned, original, work, {});
    expect_plain_run(planned, original, work, {{x, codes(8, -128, 127, 3)}});
  }
}

}  // namespace
}  // namespace npu_executor_common::testing
