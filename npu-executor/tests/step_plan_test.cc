// The planned calculator's step plans against the plain path: clips the plan found to keep every
// code of their output, buffers handed on by Reshape-like operators, and the failures and other
// tensors than planned that send those steps back to the entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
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

// After runs that keep every tensor or only the outputs, reset leaves the working copy as the
// original: a result the original holds no data for goes, one it holds data for (written over by
// the run) gets the original's buffer back.
TEST(StepPlans, ResetPutsBackWhatTheOriginalHolds) {
  Net n;
  const TensorIndex x = n.input(sizes({2, 4}), int8(-1, 1));
  const TensorIndex r = n.unary<op::Reshape>(x, sizes({8}), int8(-1, 1));
  const TensorIndex m = n.mean(r, sizes({1}), int8(-0.5, 0.5), {AxisIndex(0)}, npu_ir_common::unbounded_clip_range());
  const TensorIndex o = n.unary<op::Reshape>(m, sizes({1}), int8(-0.5, 0.5));
  npu_ir::Graph original = n.graph();
  original.tensor_mut(r).set_buffer(codes(8, -128, 127, 7));
  const Calculator planned(original, Calculator::Sessions::Kept);
  npu_ir::Graph work = original;
  for (const calculate::graph::Kept& kept :
       {calculate::graph::Kept::everything(), calculate::graph::Kept::outputs_and({})}) {
    work.tensor_mut(x).set_buffer(codes(8, -128, 127, 1));
    planned.calculate(work, kept);
    EXPECT_FALSE(work.tensor(r).buffer() == original.tensor(r).buffer());
    planned.reset(work, original);
    for (const TensorIndex t : {r, m, o}) {
      EXPECT_TRUE(work.tensor(t).buffer().shares_storage_with(original.tensor(t).buffer())) << t.value;
      EXPECT_EQ(work.tensor(t).buffer().len(), original.tensor(t).buffer().len()) << t.value;
    }
  }
}

// A Quantize of floats whose codes the next step permutes channels first: one pass gives both
// steps' bytes, with or without an observer and with another reader of the codes, for both 8-bit
// types; a Permute that keeps the last axis last, and codes of 16 bits, go to the steps apart.
TEST(StepPlans, AQuantizeAndThePermuteOfItsCodesGiveThePlainPathsBytes) {
  const auto values = [](uint64_t n, uint64_t seed) {
    std::vector<float> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int64_t>((i * 193 + seed * 71) % 601) - 300) / 97.0f;
    v[seed % n] = std::numeric_limits<float>::quiet_NaN();
    v[(seed + 5) % n] = -std::numeric_limits<float>::infinity();
    return Buffer::from_slice(std::span<const float>(v));
  };
  struct Case {
    ElementType codes;
    std::vector<uint64_t> perm, permuted;
  } cases[] = {
      {int8(-3, 3), {0, 3, 1, 2}, {1, 3, 40, 37}},
      {uint8(-1, 4), {0, 3, 1, 2}, {1, 3, 40, 37}},
      {int8(-3, 3), {0, 2, 1, 3}, {1, 37, 40, 3}},
      {type_of(ElementKind::Int16), {0, 3, 1, 2}, {1, 3, 40, 37}},
  };
  for (const Case& c : cases) {
    Net n;
    const TensorIndex x = n.input(sizes({1, 40, 37, 3}), type_of(ElementKind::Float32));
    const TensorIndex q = n.unary<op::Quantize>(x, sizes({1, 40, 37, 3}), c.codes);
    n.unary<op::Permute>(q, sizes(c.permuted), c.codes, [&](op::Permute& o) { o.perm = c.perm; });
    n.unary<op::Reshape>(q, sizes({40 * 37 * 3}), c.codes);
    const npu_ir::Graph original = n.graph();
    const Calculator planned(original, Calculator::Sessions::Kept);
    // Planned wherever a Permute comes right after; the run checks the rest.
    EXPECT_EQ(planned.quantized_splits().size(), 1u) << c.codes.fmt_display();
    npu_ir::Graph work = original;
    for (uint64_t seed = 0; seed < 2; ++seed) expect_plain_run(planned, original, work, {{x, values(40 * 37 * 3, seed)}});
    // Told step by step, each output there when its step is.
    struct Seen final : calculate::graph::Observer {
      void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& run, double) override {
        for (TensorIndex t : run.operator_at(index).option.outputs()) EXPECT_TRUE(run.tensor(t).has_data()) << index.value;
        ++told;
      }
      size_t told = 0;
    } seen;
    npu_ir::Graph fresh = original, observed = original;
    fresh.tensor_mut(x).set_buffer(values(40 * 37 * 3, 3));
    observed.tensor_mut(x).set_buffer(values(40 * 37 * 3, 3));
    Calculator(fresh).calculate(fresh);
    planned.calculate(observed, seen, calculate::graph::Kept::everything());
    EXPECT_EQ(seen.told, 3u);
    for (const auto& [index, tensor] : fresh.tensors())
      EXPECT_EQ(observed.tensor(index).buffer(), tensor.buffer()) << index.value << " " << c.codes.fmt_display();
  }
}

// Reshapes of one tensor beside the one its reader takes, whose results nothing reads: a run that
// keeps only the outputs leaves them out, holding what the plain path's run holds afterwards (the
// tensor they read released after its last reader all the same); a run that keeps one of them, or
// everything, or whose observer reads tensors, computes them. A Reshape to the graph's output, or
// one whose result a later step reads, is never left out.
TEST(StepPlans, ReshapesWhoseResultsNothingReadsAreLeftOutOfARunThatKeepsOnlyTheOutputs) {
  Net n;
  const TensorIndex x = n.input(sizes({2, 8}), int8(-1, 1));
  const TensorIndex m = n.mean(x, sizes({2, 1}), int8(-0.5, 0.5), {AxisIndex(1)}, npu_ir_common::unbounded_clip_range());
  const TensorIndex unread = n.unary<op::Reshape>(m, sizes({2}), int8(-0.5, 0.5));
  const TensorIndex r = n.unary<op::Reshape>(m, sizes({2}), int8(-0.5, 0.5));
  const TensorIndex y = n.mean(r, sizes({1}), int8(-0.5, 0.5), {AxisIndex(0)}, npu_ir_common::unbounded_clip_range());
  const TensorIndex also = n.unary<op::Reshape>(m, sizes({1, 2}), int8(-0.5, 0.5));
  const TensorIndex out = n.unary<op::Reshape>(y, sizes({1, 1}), int8(-0.5, 0.5));
  const npu_ir::Graph original(n.tensors, n.inputs, {out}, n.ops);
  const Calculator planned(original, Calculator::Sessions::Kept);
  std::vector<uint64_t> left_out;
  for (npu_ir::OperatorIndex index : planned.unread_forwards())
    left_out.push_back(original.operator_at(index).option.outputs().front().value);
  std::sort(left_out.begin(), left_out.end());
  EXPECT_EQ(left_out, (std::vector<uint64_t>{unread.value, also.value}));

  // Each step's outputs as the observer is told of it: the reading one finds them all written.
  struct Told final : calculate::graph::Observer {
    explicit Told(bool reads) : reads(reads) {}
    bool reads_tensors() const override { return reads; }
    void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& run, double) override {
      for (TensorIndex t : run.operator_at(index).option.outputs()) written.emplace_back(t.value, run.tensor(t).has_data());
    }
    bool reads;
    std::vector<std::pair<uint64_t, bool>> written;
  };
  using calculate::graph::Kept;
  npu_ir::Graph work = original;
  const struct {
    Kept kept;
    std::vector<uint64_t> skipped;  // by an observer that reads no tensor, or none
  } cases[] = {
      {Kept::outputs_and(), {unread.value, also.value}},
      {Kept::outputs_and({unread}), {also.value}},
      {Kept::everything(), {}},
  };
  for (const auto& c : cases) {
    for (const int observer : {0, 1, 2}) {  // none, one that reads no tensor, one that reads them
      npu_ir::Graph fresh = original;
      fresh.tensor_mut(x).set_buffer(codes(16, -128, 127, 4));
      work.tensor_mut(x).set_buffer(codes(16, -128, 127, 4));
      Calculator(fresh).calculate(fresh, c.kept);
      Told told(observer == 2);
      if (observer == 0) planned.calculate(work, c.kept);
      else planned.calculate(work, told, c.kept);
      for (const auto& [index, tensor] : fresh.tensors()) {
        EXPECT_EQ(work.tensor(index).has_data(), tensor.has_data()) << index.value;
        EXPECT_EQ(work.tensor(index).buffer(), tensor.buffer()) << index.value;
      }
      EXPECT_EQ(told.written.size(), observer == 0 ? 0u : 6u);
      for (const auto& [t, has] : told.written) {
        const bool skipped = observer == 1 && std::count(c.skipped.begin(), c.skipped.end(), t) != 0;
        EXPECT_EQ(has, !skipped) << t << " observer " << observer;
      }
      planned.reset(work, original);
    }
  }
}

}  // namespace
}  // namespace npu_executor_common::testing
