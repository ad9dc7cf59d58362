// The graph calculator: its order, failure context, and computing only what can be computed.
#include "npu_executor_common/calculate/graph.h"

#include <gtest/gtest.h>

#include <string>

#include "conv_fixtures.h"
#include "executor_fixture.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/graph.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"

namespace npu_executor_common::testing {
namespace {

using calculate::graph::Calculator;
using npu_ir::Graph;
using npu_ir::Operator;
using npu_ir::OperatorIndex;

// Every layer of the report a call fails with, outermost first; "" where it returns.
template <class F>
std::string error_chain_of(F&& f) {
  try {
    f();
  } catch (const npu_utils::ErrorReport& e) {
    std::string text;
    for (std::size_t i = 0; i < e.chain().size(); ++i) text += (i ? " / " : "") + e.chain()[i];
    return text;
  }
  return "";
}

// A convolution step of one group and stride 1 over the given tensors.
Operator conv_step(uint64_t x, uint64_t f, uint64_t b, uint64_t y, uint64_t dilation = 1,
                   npu_ir_common::Clipping clip = npu_ir_common::unbounded_clip_range()) {
  op::Conv2d c;
  c.input = TensorIndex(x), c.filter = TensorIndex(f), c.bias = TensorIndex(b), c.output = TensorIndex(y);
  c.stride = npu_ir_common::HeightWidth::ones();
  c.dilation = npu_ir_common::HeightWidth{dilation, dilation};
  c.clipping = clip;
  c.groups = 1;
  return Operator(OperatorOption(c));
}

// Int8 codes spread over the range, a different run for each seed.
std::vector<int8_t> spread_codes(size_t n, int seed) {
  std::vector<int8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int8_t>((i * 37 + seed * 11) % 251 - 125);
  return v;
}

std::vector<uint64_t> order_of(const Calculator& c) {
  std::vector<uint64_t> out;
  for (OperatorIndex i : c.order()) out.push_back(i.value);
  return out;
}

Operator reshape(uint64_t in, uint64_t out) { return Operator(OperatorOption(op::Reshape{TensorIndex(in), TensorIndex(out)})); }
Operator pair(uint64_t a, uint64_t b, uint64_t out) {
  op::Concatenation c;
  c.inputs = {TensorIndex(a), TensorIndex(b)};
  c.output = TensorIndex(out);
  return Operator(OperatorOption(c));
}

// Tensors 0..n-1 of two floats; `data` lists those that hold data.
TensorMap floats(size_t n, std::initializer_list<uint64_t> data) {
  TensorMap m;
  for (size_t i = 0; i < n; ++i) m.insert(TensorIndex(i), shape_only(sizes({2})));
  for (uint64_t i : data) m.insert(TensorIndex(i), tensor_of<float>(sizes({2}), {}, {1, 2}));
  return m;
}

TEST(GraphCalculator, OrdersDepthFirstFromTheLastSourceAndTracesEachOperator) {
  // 0 and 1 read graph inputs; 2 reads 0's output; 3 reads 1's and 2's outputs.
  Graph g(floats(7, {0, 1}), {TensorIndex(0), TensorIndex(1)}, {TensorIndex(6)},
          {reshape(0, 2), reshape(1, 3), reshape(2, 4), pair(3, 4, 6)});
  const Calculator c(g);
  EXPECT_EQ(order_of(c), (std::vector<uint64_t>{1, 0, 2, 3}));

  namespace log = npu_utils::log;
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedDefault scope(std::make_shared<log::Dispatcher>(
      std::make_shared<log::ExactTargetFilter>("npu_executor_common::operator::calculate::graph"), sink));
  c.calculate_ignoring_failures(g);
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{
                                  "graph::Calculator::calculate_operator(1)", "graph::Calculator::calculate_operator(0)",
                                  "graph::Calculator::calculate_operator(2)", "graph::Calculator::calculate_operator(3)"}));
}

TEST(GraphCalculator, EmptyGraphsRepeatedInputsAndCycles) {
  Graph empty;
  EXPECT_TRUE(Calculator(empty).order().empty());
  Calculator(empty).calculate(empty);

  // An operator reading one tensor at two positions is ordered once.
  Graph twice(floats(3, {0}), {}, {}, {pair(0, 0, 1), reshape(1, 2)});
  EXPECT_EQ(order_of(Calculator(twice)), (std::vector<uint64_t>{0, 1}));

  // 0 and 1 feed each other: neither is ordered, and calculating still succeeds.
  Graph cycle(floats(3, {0}), {}, {}, {pair(0, 2, 1), reshape(1, 2)});
  const Calculator c(cycle);
  EXPECT_TRUE(c.order().empty());
  c.calculate(cycle);
}

TEST(GraphCalculator, FailuresCarryTheOperatorIndexKindNameAndCauseAndStopOnlyTheStrictPass) {
  // Operator 0 reads tensor 0 without data; operator 1 is independent and computable.
  Graph g(floats(4, {2}), {TensorIndex(0)}, {}, {reshape(0, 1), reshape(2, 3)});
  const Calculator c(g);
  ASSERT_EQ(order_of(c), (std::vector<uint64_t>{1, 0}));
  Graph strict = g;
  try {
    Calculator(strict).calculate(strict);
    FAIL() << "no failure";
  } catch (const npu_utils::ErrorReport& e) {
    ASSERT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.chain()[0], "calculating operator#0 failed.");
    // The outer layer is typed: a caller finds the operator without reading the text.
    ASSERT_NE(e.find<calculate::graph::OperatorFailure>(), nullptr);
    EXPECT_EQ(e.find<calculate::graph::OperatorFailure>()->index.value, 0u);
    EXPECT_EQ(e.chain()[1], "operator Reshape (unnamed)");
    EXPECT_EQ(e.chain()[2], "operator inputs are not ready. OperatorOption: " +
                                npu_ir::debug_string(g.operator_at(OperatorIndex(0)).option) +
                                ", TensorIndex: TensorIndex(0)");
  }
  EXPECT_TRUE(strict.tensor(TensorIndex(3)).has_data());

  // In list order the failure comes first and ends the strict pass before operator 1.
  Graph first(floats(4, {2}), {TensorIndex(0)}, {}, {reshape(0, 1), reshape(1, 3)});
  EXPECT_EQ(error_of([&] { Calculator(first).calculate(first); }), "calculating operator#0 failed.");

  Graph lenient = g;
  Calculator(lenient).calculate_ignoring_failures(lenient);
  EXPECT_FALSE(lenient.tensor(TensorIndex(1)).has_data());
  EXPECT_TRUE(lenient.tensor(TensorIndex(3)).has_data());
}

// What a calculation keeps: everything by default; with the outputs and asked tensors, those and the
// inputs, with the whole calculation's bytes, every other result released once its last reader
// (or, read by none, its producer) is computed, after the observer has met it; plain and planned.
TEST(GraphCalculator, KeepingTheOutputsAndAskedTensorsReleasesEveryOtherResultAfterItsLastReader) {
  // 1 = 0, 2 = 1, the output 3 = (1, 2), 5 = 2 read by none, 6 = 1; tensor 4 belongs to no operator.
  TensorMap m = floats(7, {0, 4});
  m[TensorIndex(3)] = shape_only(sizes({4}));
  const Graph g(std::move(m), {TensorIndex(0)}, {TensorIndex(3)},
                {reshape(0, 1), reshape(1, 2), pair(1, 2, 3), reshape(2, 5), reshape(1, 6)});
  struct Seen final : calculate::graph::Observer {
    void computed(OperatorIndex index, const Graph& run, double) override {
      const OperatorOption& o = run.operator_at(index).option;
      for (TensorIndex t : o.inputs()) EXPECT_TRUE(run.tensor(t).has_data()) << "input " << t.value << " of " << index.value;
      for (TensorIndex t : o.outputs()) EXPECT_TRUE(run.tensor(t).has_data()) << "output " << t.value;
    }
  };
  Graph whole = g;
  Calculator(whole).calculate(whole);
  for (uint64_t t = 0; t < 7; ++t) EXPECT_TRUE(whole.tensor(TensorIndex(t)).has_data()) << t;
  for (const auto sessions : {Calculator::Sessions::PerCall, Calculator::Sessions::Kept}) {
    const Calculator c(g, sessions);
    for (const auto& [kept, held] :
         std::vector<std::pair<std::vector<TensorIndex>, std::vector<uint64_t>>>{{{TensorIndex(6)}, {0, 3, 4, 6}},
                                                                                 {{}, {0, 3, 4}},
                                                                                 {{TensorIndex(1), TensorIndex(5)}, {0, 1, 3, 4, 5}}}) {
      Graph run = g;
      Seen seen;
      c.calculate(run, seen, calculate::graph::Kept::outputs_and(kept));
      for (uint64_t t = 0; t < 7; ++t) {
        const bool holds = std::find(held.begin(), held.end(), t) != held.end();
        ASSERT_EQ(run.tensor(TensorIndex(t)).has_data(), holds) << t << " of " << held.size();
        if (holds) {
          EXPECT_EQ(run.tensor(TensorIndex(t)).buffer(), whole.tensor(TensorIndex(t)).buffer()) << t;
        }
      }
      Graph unobserved = g;
      c.calculate(unobserved, calculate::graph::Kept::outputs_and(kept));
      for (uint64_t t = 0; t < 7; ++t) EXPECT_EQ(unobserved.tensor(TensorIndex(t)).buffer(), run.tensor(TensorIndex(t)).buffer()) << t;
    }
  }
}

// A convolution over few positions with a long window whose result only convolutions read: a
// planned run that releases it lays it out channels last, with the plain run's bytes in the output
// and its shape given back; a run that keeps it, or whose observer reads tensors, meets it channels
// first with the plain bytes; a run failing between the two leaves it without bytes.
TEST(GraphCalculator, AFewPositionsResultOnlyConvolutionsReadIsLaidOutAsTheyReadIt) {
  // 3 = conv(0, 1, 2): 3 channels over 3 positions of a 1 x 128 window; 6 = conv(3, 4, 5) 1 x 1.
  const auto map = [&](bool second_bias) {
    TensorMap m;
    m.insert(TensorIndex(0), tensor_of<int8_t>(nchw(1, 1, 1, 130), i8(-1, 0.05), spread_codes(130, 1)));
    m.insert(TensorIndex(1), tensor_of<int8_t>(nhwc(3, 1, 128, 1), i8(0, 0.01), spread_codes(384, 2)));
    m.insert(TensorIndex(2), tensor_of<int32_t>(vec_shape(3), i32(0.0005), {7, -9, 300}));
    m.insert(TensorIndex(3), shape_only(nchw(1, 3, 1, 3), i8(2, 0.1)));
    m.insert(TensorIndex(4), tensor_of<int8_t>(nhwc(2, 1, 1, 3), i8(0, 0.02), spread_codes(6, 3)));
    m.insert(TensorIndex(5), second_bias ? tensor_of<int32_t>(vec_shape(2), i32(0.002), {5, -5})
                                         : shape_only(vec_shape(2), i32(0.002)));
    m.insert(TensorIndex(6), shape_only(nchw(1, 2, 1, 3), i8(0, 0.05)));
    return m;
  };
  const Graph g(map(true), {TensorIndex(0)}, {TensorIndex(6)}, {conv_step(0, 1, 2, 3), conv_step(3, 4, 5, 6)});
  Graph whole = g;
  Calculator(whole).calculate(whole);
  const TensorIndex mid(3), out(6);
  ASSERT_TRUE(whole.tensor(out).has_data());
  const Calculator planned(g, Calculator::Sessions::Kept);
  ASSERT_EQ(planned.channels_last(), std::vector<TensorIndex>{mid});
  struct Reads final : calculate::graph::Observer {
    std::vector<npu_ir_common::Tensor> mid;
    void computed(OperatorIndex index, const Graph& run, double) override {
      if (index.value == 0) mid.push_back(run.tensor(TensorIndex(3)));
    }
  };
  Graph run = g;
  for (int again = 0; again < 2; ++again) {
    planned.calculate(run, calculate::graph::Kept::outputs_and());
    EXPECT_EQ(run.tensor(out).buffer(), whole.tensor(out).buffer());
    EXPECT_FALSE(run.tensor(mid).has_data());
    EXPECT_EQ(run.tensor(mid).shape(), g.tensor(mid).shape());
    planned.reset(run, g);
  }
  Reads reads;
  planned.calculate(run, reads, calculate::graph::Kept::outputs_and());
  planned.reset(run, g);
  planned.calculate(run, calculate::graph::Kept::outputs_and({mid}));
  ASSERT_EQ(reads.mid.size(), 1u);
  for (const npu_ir_common::Tensor& seen : {reads.mid[0], run.tensor(mid)}) {
    EXPECT_EQ(seen.shape(), g.tensor(mid).shape());
    EXPECT_EQ(seen.buffer(), whole.tensor(mid).buffer());
  }
  EXPECT_EQ(run.tensor(out).buffer(), whole.tensor(out).buffer());

  // The second convolution's bias holds no data: it fails after the first wrote.
  const Graph unfed(map(false), {TensorIndex(0)}, {TensorIndex(6)}, {conv_step(0, 1, 2, 3), conv_step(3, 4, 5, 6)});
  const Calculator failing(unfed, Calculator::Sessions::Kept);
  ASSERT_EQ(failing.channels_last(), std::vector<TensorIndex>{mid});
  Graph failed = unfed;
  EXPECT_EQ(error_of([&] { failing.calculate(failed, calculate::graph::Kept::outputs_and()); }),
            "calculating operator#1 failed.");
  EXPECT_FALSE(failed.tensor(mid).has_data());
  EXPECT_EQ(failed.tensor(mid).shape(), g.tensor(mid).shape());

  // Read by another kind too, or an output of the graph, it keeps the graph's layout.
  const Graph also_reshaped(map(true), {TensorIndex(0)}, {TensorIndex(6), TensorIndex(7)},
                            {conv_step(0, 1, 2, 3), conv_step(3, 4, 5, 6), reshape(3, 7)});
  EXPECT_TRUE(Calculator(also_reshaped, Calculator::Sessions::Kept).channels_last().empty());
  const Graph mid_out(map(true), {TensorIndex(0)}, {TensorIndex(3), TensorIndex(6)}, {conv_step(0, 1, 2, 3), conv_step(3, 4, 5, 6)});
  EXPECT_TRUE(Calculator(mid_out, Calculator::Sessions::Kept).channels_last().empty());
}

// Results between convolutions whose windows the engine takes (many taps into many channels) are
// laid out channels last, with the plain run's bytes; so is one that a pointwise convolution over
// channels in 64s reads where the level gathers its positions' channels as they lie, and not one
// over other channel counts.
TEST(GraphCalculator, AResultBetweenConvolutionsOfTheEngineIsLaidOutChannelsLast) {
  // 3 = conv(0, 1, 2): 3 x 3, 8 -> 32; 6 = conv(3, 4, 5): 3 x 3 at dilation 2, 32 -> co; 9 =
  // conv(6, 7, 8): 1 x 1, co -> 4 over 196 positions (past the few positions' route).
  for (const uint64_t co : {uint64_t{32}, uint64_t{64}}) {
    TensorMap m;
    m.insert(TensorIndex(0), tensor_of<int8_t>(nchw(1, 8, 20, 20), i8(-1, 0.05), spread_codes(8 * 400, 1)));
    m.insert(TensorIndex(1), tensor_of<int8_t>(nhwc(32, 3, 3, 8), i8(0, 0.01), spread_codes(32 * 72, 2)));
    m.insert(TensorIndex(2), tensor_of<int32_t>(vec_shape(32), i32(0.0005), std::vector<int32_t>(32, 40)));
    m.insert(TensorIndex(3), shape_only(nchw(1, 32, 18, 18), i8(2, 0.1)));
    m.insert(TensorIndex(4), tensor_of<int8_t>(nhwc(co, 3, 3, 32), i8(0, 0.005), spread_codes(co * 288, 3)));
    m.insert(TensorIndex(5), tensor_of<int32_t>(vec_shape(co), i32(0.0005), std::vector<int32_t>(co, -25)));
    m.insert(TensorIndex(6), shape_only(nchw(1, co, 14, 14), i8(-3, 0.1)));
    m.insert(TensorIndex(7), tensor_of<int8_t>(nhwc(4, 1, 1, co), i8(0, 0.02), spread_codes(4 * co, 4)));
    m.insert(TensorIndex(8), tensor_of<int32_t>(vec_shape(4), i32(0.002), {5, -5, 9, 0}));
    m.insert(TensorIndex(9), shape_only(nchw(1, 4, 14, 14), i8(0, 0.05)));
    const Graph g(std::move(m), {TensorIndex(0)}, {TensorIndex(9)},
                  {conv_step(0, 1, 2, 3, 1), conv_step(3, 4, 5, 6, 2), conv_step(6, 7, 8, 9, 1)});
    Graph whole = g;
    Calculator(whole).calculate(whole);
    ASSERT_TRUE(whole.tensor(TensorIndex(9)).has_data());
    const Calculator planned(g, Calculator::Sessions::Kept);
    std::vector<TensorIndex> laid{TensorIndex(3)};
    if (co == 64 && kernels::pointwise_reads_channels_last(g.tensor(TensorIndex(7)))) laid.push_back(TensorIndex(6));
    ASSERT_EQ(planned.channels_last(), laid) << co;
    Graph run = g;
    for (int again = 0; again < 2; ++again) {
      planned.calculate(run, calculate::graph::Kept::outputs_and());
      EXPECT_EQ(run.tensor(TensorIndex(9)).buffer(), whole.tensor(TensorIndex(9)).buffer());
      EXPECT_EQ(run.tensor(TensorIndex(3)).shape(), g.tensor(TensorIndex(3)).shape());
      planned.reset(run, g);
    }
  }
}

// A result between convolutions of the engine whose writer's output has other sizes than its window
// gives (a stored program's; no model gives it) keeps the graph's layout: the failure names the
// graph's shape, as the plain run's does, not the one a run would have laid out.
TEST(GraphCalculator, AResultOfSizesItsWindowDoesNotGiveKeepsTheGraphsLayout) {
  // 3 = conv(0, 1, 2): 3 x 3, 8 -> 16 over 6 x 6, into 6 x 6 (the window gives 4 x 4), or 4 x 4;
  // 6 = conv(3, 4, 5): 3 x 3, 16 -> 16.
  for (const uint64_t mid_size : {uint64_t{6}, uint64_t{4}}) {
    TensorMap m;
    m.insert(TensorIndex(0), tensor_of<int8_t>(nchw(1, 8, 6, 6), i8(-1, 0.05), spread_codes(8 * 36, 1)));
    m.insert(TensorIndex(1), tensor_of<int8_t>(nhwc(16, 3, 3, 8), i8(0, 0.01), spread_codes(16 * 72, 2)));
    m.insert(TensorIndex(2), tensor_of<int32_t>(vec_shape(16), i32(0.0005), std::vector<int32_t>(16, 40)));
    m.insert(TensorIndex(3), shape_only(nchw(1, 16, mid_size, mid_size), i8(2, 0.1)));
    m.insert(TensorIndex(4), tensor_of<int8_t>(nhwc(16, 3, 3, 16), i8(0, 0.005), spread_codes(16 * 144, 3)));
    m.insert(TensorIndex(5), tensor_of<int32_t>(vec_shape(16), i32(0.0005), std::vector<int32_t>(16, -25)));
    m.insert(TensorIndex(6), shape_only(nchw(1, 16, mid_size - 2, mid_size - 2), i8(-3, 0.1)));
    const Graph g(std::move(m), {TensorIndex(0)}, {TensorIndex(6)}, {conv_step(0, 1, 2, 3), conv_step(3, 4, 5, 6)});
    const Calculator planned(g, Calculator::Sessions::Kept);
    Graph plain = g, run = g;
    const std::string want = error_chain_of([&] { Calculator(plain).calculate(plain); });
    const std::string got = error_chain_of([&] { planned.calculate(run, calculate::graph::Kept::outputs_and()); });
    EXPECT_EQ(got, want) << mid_size;
    if (mid_size == 6) {
      EXPECT_NE(want.find("[1x16x6x6] NxCxHxW"), std::string::npos) << want;
      EXPECT_TRUE(planned.channels_last().empty());
    } else {
      EXPECT_EQ(want, "");
      EXPECT_EQ(planned.channels_last(), std::vector<TensorIndex>{TensorIndex(3)});
      EXPECT_EQ(run.tensor(TensorIndex(6)).buffer(), plain.tensor(TensorIndex(6)).buffer());
    }
  }
}

// 1 x 1 convolutions over a few positions (a MatMul's over tokens), Int8 and Uint8, clipped or
// not: a planned run holds the engine plan the entry made for each and gives the plain run's bytes
// run after run; the same calculator over graphs whose output or input type, filter or bias differ
// from those the plan was held for gives their plain bytes (the entry's), and the held plan's again
// after each.
TEST(GraphCalculator, FewPositionsProductsFromTheirHeldPlanGiveThePlainRunsBytes) {
  const auto codes = [](size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 37 + seed * 11) % 251);
    return npu_ir_common::Buffer::from_slice(std::span<const uint8_t>(v));
  };
  struct Case {
    bool is_signed;
    uint64_t positions;
    npu_ir_common::Clipping clip;
  } cases[] = {
      {true, 5, npu_ir_common::unbounded_clip_range()},
      {false, 1, npu_ir_common::unbounded_clip_range()},
      {true, 64, {-1e9, 1e9}},
  };
  for (const Case& c : cases) {
    const auto type = [&](int32_t zp, double scale) { return c.is_signed ? i8(zp, scale) : u8(zp + 128, scale); };
    // 3 = conv(0, 1, 2): 16 channels into 8 over the positions, laid out [N, H, W, C].
    TensorMap m;
    m.insert(TensorIndex(0), shape_only(nhwc(1, 1, c.positions, 16), type(-1, 0.05)));
    npu_ir_common::Tensor filter = shape_only(nhwc(8, 1, 1, 16), type(0, 0.01));
    filter.set_buffer(codes(128, 2));
    m.insert(TensorIndex(1), filter);
    m.insert(TensorIndex(2), tensor_of<int32_t>(vec_shape(8), i32(0.0005), {7, -9, 300, 0, 1, -2, 40, -77}));
    m.insert(TensorIndex(3), shape_only(nhwc(1, 1, c.positions, 8), type(2, 1.0)));
    const Graph g(std::move(m), {TensorIndex(0)}, {TensorIndex(3)}, {conv_step(0, 1, 2, 3, 1, c.clip)});
    const Calculator planned(g, Calculator::Sessions::Kept);
    const auto expect_plain = [&](const Graph& variant, Graph& run, const npu_ir_common::Buffer& x) {
      Graph plain = variant;
      plain.tensor_mut(TensorIndex(0)).set_buffer(x);
      run.tensor_mut(TensorIndex(0)).set_buffer(x);
      Calculator(plain).calculate(plain, calculate::graph::Kept::outputs_and());
      planned.calculate(run, calculate::graph::Kept::outputs_and());
      EXPECT_EQ(run.tensor(TensorIndex(3)).buffer(), plain.tensor(TensorIndex(3)).buffer()) << c.positions;
      planned.reset(run, variant);
    };
    Graph run = g;
    for (int seed = 0; seed < 3; ++seed) expect_plain(g, run, codes(16 * c.positions, seed));
    // Each differs from g in one tensor.
    std::vector<Graph> variants(5, g);
    variants[0].tensor_mut(TensorIndex(3)).set_element_type(type(2, 2.0));
    variants[1].tensor_mut(TensorIndex(0)).set_element_type(type(3, 0.05));
    variants[2].tensor_mut(TensorIndex(1)).set_element_type(type(0, 0.02));
    variants[3].tensor_mut(TensorIndex(1)).set_buffer(codes(128, 5));
    variants[4].tensor_mut(TensorIndex(2)).set_buffer(tensor_of<int32_t>(vec_shape(8), i32(0.0005), {4000, -9, 300, 0, 1, -2, 40, -77}).buffer());
    for (const Graph& variant : variants) {
      Graph other = variant;
      for (int seed = 0; seed < 2; ++seed) expect_plain(variant, other, codes(16 * c.positions, seed));
      expect_plain(g, run, codes(16 * c.positions, 7));
    }
  }
}

// A result its output refuses (two floats into a tensor of three) leaves that output without
// data, as an operator that failed before writing would: its consumer fails as not ready.
TEST(GraphCalculator, AnOutputThatRefusedItsResultHoldsNoDataForItsConsumers) {
  TensorMap m = floats(1, {0});
  m.insert(TensorIndex(1), shape_only(sizes({3})));
  m.insert(TensorIndex(2), shape_only(sizes({3})));
  Graph g(std::move(m), {}, {}, {reshape(0, 1), reshape(1, 2)});
  Calculator(g).calculate_ignoring_failures(g);
  EXPECT_FALSE(g.tensor(TensorIndex(1)).has_data());
  EXPECT_FALSE(g.tensor(TensorIndex(2)).has_data());
  EXPECT_TRUE(g.tensor(TensorIndex(0)).has_data());
}

TEST(GraphCalculator, ANestedFailureNamesBothOperators) {
  npu_ir::SubGraph body;
  body.tensors.insert(TensorIndex(0), shape_only(sizes({2})));
  body.tensors.insert(TensorIndex(1), shape_only(sizes({2})));
  body.inputs = {TensorIndex(0)};
  body.outputs = {TensorIndex(1)};
  op::Primitive p;
  p.inputs = {TensorIndex(0)};
  p.output = TensorIndex(1);
  body.operators.operators = {Operator(OperatorOption(p))};
  op::SubGraph s;
  s.inputs = {TensorIndex(0)};
  s.outputs = {TensorIndex(1)};
  s.inner = body;
  Graph g(floats(2, {0}), {}, {}, {Operator("outer", OperatorOption(s))});
  try {
    Calculator(g).calculate(g);
    FAIL() << "no failure";
  } catch (const npu_utils::ErrorReport& e) {
    EXPECT_EQ(e.chain(),
              (std::vector<std::string>{"calculating operator#0 failed.", "operator SubGraph 'outer'",
                                        "calculating operator#0 failed.", "operator Primitive (unnamed)",
                                        "not yet implemented"}));
  }
}

}  // namespace
}  // namespace npu_executor_common::testing
