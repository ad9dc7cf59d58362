// The planned calculator's code tables against the plain path: small graphs of element-wise
// operators and batch normalizations, each run by a planned calculator (its tables) and by a fresh
// calculator (the entry alone), every tensor compared byte for byte and failures by their text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../src/planned/code_tables.h"
#include "../src/planned/kept_tables.h"
#include "../src/planned/native_sub_models.h"
#include "executor_fixture.h"
#include "layout_test_support.h"
#include "planned_testing.h"
#include "text_patterns.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/calculate/calculate.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_ir/graph.h"
#include "npu_utils/log.h"
#include "onnx_fixture.h"

namespace npu_executor_common::testing {
namespace {

using calculate::graph::Calculator;

// The operators a planned calculation looked up in their tables.
struct LookedUp final : calculate::graph::Observer {
  std::vector<uint64_t> operators;
  void looked_up(npu_ir::OperatorIndex index) override { operators.push_back(index.value); }
  void computed(npu_ir::OperatorIndex, const npu_ir::Graph&, double) override {}
};

// What each feed's run gave: the plain path's error text and the operators the planned
// calculator looked up (in order).
struct FeedRun {
  std::string error;
  std::vector<uint64_t> looked_up;
};

// The per-operator trace lines (NPU_LOG) of a calculation, each operator's milliseconds left out.
std::vector<std::string> trace_of(const std::function<void()>& run) {
  namespace log = npu_utils::log;
  auto sink = std::make_shared<log::CaptureSink>();
  {
    const log::ScopedDefault scope(std::make_shared<log::Dispatcher>(
        std::make_shared<log::EnvFilter>(log::EnvFilter::parse("npu_executor_common::operator::calculate=trace")), sink));
    run();
  }
  std::vector<std::string> lines;
  for (const log::Event& e : sink->events())
    lines.push_back(e.target + ": " + npu_utils::testing::replace_pattern(e.message, ": [0-9]+ ms$", ": _ ms"));
  return lines;
}

// x · relu6(x + 3) / 6 at the suite's scales: the shifted sum, its clip, the product, the quotient.
struct HardSwish {
  TensorIndex sum, clipped, product, quotient;
};
HardSwish hard_swish(Net& n, TensorIndex x, const TensorShape& s) {
  const TensorIndex three = n.constant<int8_t>(nchw(1, 1, 1, 1), int8(0, 3), {127});
  const TensorIndex six = n.constant<int8_t>(nchw(1, 1, 1, 1), int8(0, 6), {127});
  const TensorIndex a = n.binary<op::Add>(x, three, s, int8(-1, 8));
  const TensorIndex r = n.requantize(a, s, int8(0, 6), 0, 6);
  const TensorIndex m = n.binary<op::Mul>(x, r, s, int8(-3, 30));
  return {a, r, m, n.binary<op::Div>(m, six, s, int8(-0.5, 5))};
}

// Runs each feed (one buffer per graph input) through a fresh calculator and through the planned
// one, which reuses its working copy as the host runner does: the same error text, the same
// bytes in every tensor and the same per-operator trace lines. The planned calculator's
// table-driven operators are `tabled`.
std::vector<FeedRun> expect_plain_results(const Net& net, const std::vector<std::vector<Buffer>>& feeds, const std::vector<uint64_t>& tabled) {
  const npu_ir::Graph original = net.graph();
  const Calculator planned(original, Calculator::Sessions::Kept);
  std::vector<uint64_t> driven;
  for (npu_ir::OperatorIndex i : planned.table_driven()) driven.push_back(i.value);
  std::sort(driven.begin(), driven.end());
  EXPECT_EQ(driven, tabled);
  npu_ir::Graph work = original;
  std::vector<FeedRun> runs;
  for (size_t f = 0; f < feeds.size(); ++f) {
    SCOPED_TRACE("feed " + std::to_string(f));
    npu_ir::Graph fresh = original;
    for (size_t k = 0; k < net.inputs.size(); ++k) {
      fresh.tensor_mut(net.inputs[k]).set_buffer(feeds[f][k]);
      work.tensor_mut(net.inputs[k]).set_buffer(feeds[f][k]);
    }
    std::string plain, planned_error;
    const std::vector<std::string> plain_trace =
        trace_of([&] { plain = error_of([&] { Calculator(fresh).calculate(fresh); }); });
    LookedUp seen;
    const std::vector<std::string> planned_trace =
        trace_of([&] { planned_error = error_of([&] { planned.calculate(work, seen); }); });
    EXPECT_EQ(planned_error, plain);
    EXPECT_EQ(planned_trace, plain_trace);
    EXPECT_FALSE(plain_trace.empty());
    for (const auto& [index, tensor] : fresh.tensors()) {
      EXPECT_EQ(work.tensor(index).buffer(), tensor.buffer()) << "tensor " << index.value;
    }
    planned.reset(work, original);
    runs.push_back({plain, seen.operators});
  }
  return runs;
}

// Feeds of every code, of the lowest and highest alone, for a graph of one input of n elements.
std::vector<std::vector<Buffer>> every_code(uint64_t n) {
  return {{codes(n, -128, 127, 0)}, {codes(n, -128, 127, 77)}, {codes(n, -128, -128, 0)}, {codes(n, 127, 127, 0)}};
}

ElementType far_zero_point() {
  // Codes below -96 leave their difference with the zero point too large for the add's shift.
  return ElementType(ElementKind::Int8,
                     QuantizationInfo{{QuantizationParameter::from_scale_and_zero_point(ElementKind::Int8, 0.01, 4000)}, {}});
}

// Feeds of the pairs case below: three of every code in each of its six inputs.
std::vector<std::vector<Buffer>> pair_feeds() {
  std::vector<std::vector<Buffer>> feeds;
  for (uint64_t seed : {0, 1, 2})
    feeds.push_back({codes(1280, -128, 127, seed), codes(1280, -128, 127, 7 * seed + 3), codes(4, -128, 127, 11 * seed),
                     codes(1, -128, 127, 5 * seed + 1), codes(1200, -128, 127, seed + 9), codes(2, -128, 127, seed + 4)});
  return feeds;
}

struct Case {
  std::string name;
  std::function<Net()> net;
  std::vector<std::vector<Buffer>> feeds;
  std::vector<uint64_t> tabled;
  // The feeds whose run fails (on the plain path as on the planned one); the others look every
  // tabled operator up.
  std::vector<size_t> failing = {};
  // The operators a failing feed looks up.
  std::vector<uint64_t> looked_up_failing = {};
};

std::vector<Case> cases() {
  std::vector<Case> out;
  // Each kind on one root; constants of one element in any rank, on either side.
  out.push_back({"each kind", [] {
                   Net n;
                   const TensorShape s = nchw(1, 4, 6, 11);
                   const TensorIndex x = n.input(s, int8(-3, 2));
                   const TensorIndex c = n.constant<int8_t>(nchw(1, 1, 1, 1), int8(-1, 1), {90});
                   const TensorIndex scalar = n.constant<int8_t>(sizes({}), int8(0, 4), {-20});
                   n.binary<op::Add>(x, c, s, int8(-4, 4));
                   n.binary<op::Sub>(scalar, x, s, int8(-3, 6));
                   n.binary<op::Mul>(x, c, s, int8(-3, 3));
                   n.binary<op::Div>(x, scalar, s, int8(-2, 2));
                   n.requantize(x, s, int8(0, 2), 0, 1.5);
                   n.unary<op::Dequantize>(x, s, ElementType::float32());
                   n.unary<op::Sigmoid>(x, s, uint8(0, 1));
                   n.unary<op::LeakyRelu>(x, s, int8(-1, 2), [](op::LeakyRelu& o) { o.alpha = 0.1f; });
                   n.unary<op::Tanh>(x, s, int8(-1, 1));
                   return n;
                 },
                 every_code(264), {0, 1, 2, 3, 4, 5, 6, 7, 8}});
  // Fewer elements than codes (several probes), an odd count (the vector walk's tail), Uint8; the
  // root's own dequantization (computed in lanes) and one of a step's codes (gathered).
  for (const uint64_t size : {1ull, 37ull, 255ull, 1000ull}) {
    out.push_back({"uint8 of " + std::to_string(size), [size] {
                     Net n;
                     const TensorShape s = sizes({size});
                     const TensorIndex x = n.input(s, uint8(-1, 3));
                     const TensorIndex c = n.constant<uint8_t>(sizes({1}), uint8(0, 2), {200});
                     const TensorIndex a = n.binary<op::Add>(c, x, s, uint8(0, 5));
                     n.binary<op::Mul>(a, a, s, uint8(0, 25));
                     n.unary<op::Dequantize>(x, s, ElementType::float32());
                     n.unary<op::Dequantize>(a, s, ElementType::float32());
                     return n;
                   },
                   every_code(size), {0, 1, 2, 3}});
  }
  // The hard swish: every step follows from x; the residual Add reads a second root (a pair table).
  out.push_back({"hard swish", [] {
                   Net n;
                   const TensorShape s = nchw(1, 8, 8, 17);
                   const TensorIndex x = n.input(s, int8(-4, 5));
                   const TensorIndex y = n.input(s, int8(-2, 2));
                   n.binary<op::Add>(hard_swish(n, x, s).quotient, y, s, int8(-3, 7));
                   return n;
                 },
                 {{codes(1088, -128, 127, 0), codes(1088, -128, 127, 5)}, {codes(1088, -9, 13, 3), codes(1088, 0, 0, 0)}},
                 {0, 1, 2, 3, 4}});
  // Pair tables: operands of one shape, one repeated over runs of the other (either side), Uint8.
  out.push_back({"pairs", [] {
                   Net n;
                   const TensorShape s = nchw(1, 4, 16, 20), c = nchw(1, 4, 1, 1), one = nchw(1, 1, 1, 1);
                   const TensorIndex x = n.input(s, int8(-3, 3));
                   const TensorIndex y = n.input(s, int8(-1, 2));
                   const TensorIndex g = n.input(c, int8(0, 1));
                   const TensorIndex k = n.input(one, int8(-2, 2));
                   n.binary<op::Add>(x, y, s, int8(-4, 5));
                   n.binary<op::Mul>(x, g, s, int8(-3, 3));
                   n.binary<op::Div>(g, x, s, int8(-5, 5));
                   n.binary<op::Sub>(x, k, s, int8(-5, 5));
                   const TensorShape w = sizes({2, 600});
                   const TensorIndex u = n.input(w, uint8(-1, 4));
                   const TensorIndex v = n.input(sizes({2, 1}), uint8(0, 3));
                   n.binary<op::Mul>(u, v, w, uint8(-2, 12));
                   return n;
                 },
                 pair_feeds(),
                 {0, 1, 2, 3, 4}});
  // Batch normalizations over channels in every layout, and the steps that follow them.
  out.push_back({"batch normalization", [] {
                   Net n;
                   const TensorShape planes = nchw(1, 8, 5, 64), last = nhwc(1, 5, 7, 6), batch = sizes({2, 3, 4, 5});
                   const TensorIndex x = n.input(planes, int8(-3, 3));
                   const TensorIndex b = n.batch_norm(x, planes, int8(-4, 4), 8);
                   n.requantize(b, planes, int8(0, 4), 0, 4);
                   const TensorIndex c = n.constant<int8_t>(nchw(1, 1, 1, 1), int8(-1, 1), {-60});
                   n.binary<op::Add>(b, c, planes, int8(-4, 4));
                   const TensorIndex y = n.input(last, int8(-2, 3));
                   n.batch_norm(y, last, int8(-5, 5), 6);
                   const TensorIndex z = n.input(batch, int8(-1, 1));
                   n.batch_norm(z, batch, int8(-5, 5), 3);
                   // One element per channel: 256 probes of the five.
                   const TensorIndex g = n.input(nchw(1, 5, 1, 1), int8(-1, 2));
                   n.batch_norm(g, nchw(1, 5, 1, 1), int8(-3, 3), 5);
                   return n;
                 },
                 {{codes(2560, -128, 127, 0), codes(210, -128, 127, 1), codes(120, -128, 127, 2), codes(5, -128, 127, 3)},
                  {codes(2560, 100, 127, 0), codes(210, -128, -120, 1), codes(120, 0, 0, 2), codes(5, 120, 127, 4)}},
                 {0, 1, 2, 3, 4, 5}});
  // So many channels of one element that probing every code of each (256 probes of 16384
  // elements) would cost the plan more than the runs save: left to the entry.
  out.push_back({"batch normalization past the plan's bound", [] {
                   Net n;
                   const TensorShape s = nchw(1, 16384, 1, 1);
                   const TensorIndex x = n.input(s, int8(-3, 3));
                   n.batch_norm(x, s, int8(-4, 4), 16384);
                   return n;
                 },
                 {{codes(16384, -128, 127, 0)}},
                 {}});
  // Constants of one value per channel: the steps' tables hold one row per channel.
  out.push_back({"per-channel constants", [] {
                   Net n;
                   const TensorShape s = nchw(1, 3, 5, 17), c = nchw(1, 3, 1, 1);
                   const TensorIndex mean = n.constant<int8_t>(c, int8(-1, 1), {60, -3, 101});
                   const TensorIndex scale = n.constant<int8_t>(c, int8(0, 5), {80, 90, 100});
                   const TensorIndex x = n.input(s, int8(-3, 3));
                   const TensorIndex d = n.binary<op::Sub>(x, mean, s, int8(-4, 4));
                   n.binary<op::Mul>(d, scale, s, int8(-15, 15));
                   n.binary<op::Add>(scale, x, s, int8(-2, 9));
                   return n;
                 },
                 every_code(255), {0, 1, 2}});
  // Constants repeated along the last axis (a layer normalization's scale and shift), of a lower
  // rank or ones on the leading axes, on either side, and channels last: one row per position of
  // that axis.
  out.push_back({"constants along the last axis", [] {
                   Net n;
                   const TensorShape s = sizes({1, 5, 16}), last = nhwc(1, 3, 4, 6);
                   std::vector<int8_t> g(16), b(16);
                   for (int8_t i = 0; i < 16; ++i) g[i] = static_cast<int8_t>(40 + 5 * i), b[i] = static_cast<int8_t>(9 * i - 70);
                   const TensorIndex gamma = n.constant<int8_t>(sizes({16}), int8(0, 1), g);
                   const TensorIndex beta = n.constant<int8_t>(sizes({1, 1, 16}), int8(-0.5, 0.5), b);
                   const TensorIndex x = n.input(s, int8(-3, 3));
                   const TensorIndex m = n.binary<op::Mul>(x, gamma, s, int8(-3, 3));
                   n.binary<op::Add>(m, beta, s, int8(-3.5, 3.5));
                   n.binary<op::Sub>(beta, x, s, int8(-4, 4));
                   const TensorIndex shift = n.constant<int8_t>(nhwc(1, 1, 1, 6), int8(-1, 1), {60, -3, 101, 0, -128, 7});
                   const TensorIndex y = n.input(last, int8(-2, 2));
                   n.binary<op::Add>(y, shift, last, int8(-3, 3));
                   return n;
                 },
                 {{codes(80, -128, 127, 0), codes(72, -128, 127, 3)}, {codes(80, -128, 127, 41), codes(72, -128, 127, 200)},
                  {codes(80, -128, -128, 0), codes(72, 127, 127, 0)}},
                 {0, 1, 2, 3}});
  // What no table covers: a constant of more than one element that is not one per channel, a
  // per-axis input, a pass-through, a broadcast over other than trailing axes, a tensor of no
  // elements.
  out.push_back({"not covered", [] {
                   Net n;
                   const TensorShape s = nchw(1, 4, 2, 40), c = nchw(1, 1, 2, 1), rows = nchw(1, 1, 2, 40);
                   const TensorIndex bias = n.constant<int8_t>(c, int8(-1, 1), {1, 2});
                   const TensorIndex x = n.input(s, int8(-3, 3));
                   const TensorIndex r = n.input(rows, int8(-1, 1));
                   n.binary<op::Add>(x, bias, s, int8(-4, 4));
                   const std::vector<double> scales = {0.01, 0.02, 0.03, 0.04};
                   const TensorIndex p = n.input(s, ElementType::new_int8_per_axis(scales, AxisIndex(1)));
                   n.unary<op::Tanh>(p, s, int8(-1, 1));
                   n.requantize(x, s, int8(-3, 3), -10, 10);
                   n.binary<op::Mul>(x, r, s, int8(-3, 3));
                   const TensorIndex none = n.input(sizes({0, 5}), int8(-1, 1));
                   n.unary<op::Tanh>(none, sizes({0, 5}), int8(-1, 1));
                   return n;
                 },
                 {{codes(320, -128, 127, 0), codes(80, -128, 127, 9), codes(320, -128, 127, 3), Buffer()}},
                 {}});
  // A labeled operand beside an unlabeled one of the same sizes (an element-wise model's output
  // quantized again beside a convolution's codes), either side and into either, at a size the
  // graph's shapes probe and at one a flat probe covers; sizes that differ keep the entry.
  out.push_back({"labeled beside unlabeled", [] {
                   Net n;
                   const TensorShape named = nchw(1, 8, 8, 8), unnamed = sizes({1, 8, 8, 8});
                   const TensorIndex x = n.input(named, int8(-3, 3));
                   const TensorIndex y = n.input(unnamed, int8(-1, 4));
                   n.binary<op::Add>(y, x, unnamed, int8(-4, 7));
                   n.binary<op::Sub>(x, y, named, int8(-5, 4));
                   const TensorIndex a = n.input(nchw(1, 2, 3, 5), uint8(0, 3));
                   const TensorIndex b = n.input(sizes({1, 2, 3, 5}), uint8(-1, 1));
                   n.binary<op::Mul>(a, b, nchw(1, 2, 3, 5), uint8(-3, 3));
                   const TensorIndex c = n.input(sizes({2, 3, 5}), uint8(-1, 1));
                   n.binary<op::Add>(a, c, nchw(1, 2, 3, 5), uint8(-1, 4));
                   return n;
                 },
                 {{codes(512, -128, 127, 0), codes(512, -128, 127, 1), codes(30, 0, 255, 2), codes(30, 0, 255, 3),
                   codes(30, 0, 255, 4)},
                  {codes(512, -128, 127, 5), codes(512, -20, 30, 6), codes(30, 0, 255, 7), codes(30, 0, 255, 8),
                   codes(30, 0, 255, 9)}},
                 {0, 1, 2}});
  // Pairs too small for probes at their own shapes to cover every pair of codes within the plan's
  // bound (operands of one shape, one repeated over runs of the other, labeled and not, Uint8):
  // one probe of every pair at equal shapes, confirmed at the graph's.
  out.push_back({"small pairs", [] {
                   Net n;
                   const TensorShape s = sizes({30}), rows = sizes({1, 2, 16}), planes = nchw(1, 2, 3, 5);
                   const TensorIndex a = n.input(s, int8(-1, 1));
                   const TensorIndex b = n.input(s, int8(-1, 1));
                   n.binary<op::Add>(a, b, s, int8(-2, 2));
                   const TensorIndex x = n.input(rows, int8(-3, 3));
                   const TensorIndex g = n.input(sizes({1, 2, 1}), int8(-1, 2));
                   n.binary<op::Mul>(x, g, rows, int8(-6, 6));
                   const TensorIndex p = n.input(planes, uint8(0, 3));
                   const TensorIndex c = n.input(nchw(1, 2, 1, 1), uint8(-1, 1));
                   n.binary<op::Sub>(c, p, planes, uint8(-4, 1));
                   return n;
                 },
                 {{codes(30, -128, 127, 0), codes(30, -128, 127, 1), codes(32, -128, 127, 2), codes(2, -128, 127, 3),
                   codes(30, 0, 255, 4), codes(2, 0, 255, 5)},
                  {codes(30, -128, 127, 7), codes(30, 100, 127, 8), codes(32, -128, 127, 9), codes(2, -128, 127, 10),
                   codes(30, 0, 255, 11), codes(2, 0, 255, 12)}},
                 {0, 1, 2}});
  // Codes whose probe fails: a run without them takes the table, a run with one fails as the
  // entry does; a pair table with failing pairs is not made.
  out.push_back({"failing codes", [] {
                   Net n;
                   const TensorShape s = sizes({3, 400});
                   const TensorIndex x = n.input(s, far_zero_point());
                   const TensorIndex c = n.constant<int8_t>(sizes({1}), int8(-1, 1), {5});
                   const TensorIndex a = n.binary<op::Add>(x, c, s, int8(-4, 4));
                   n.unary<op::Tanh>(a, s, int8(-1, 1));
                   return n;
                 },
                 {{codes(1200, -96, 127, 0)}, {codes(1200, -128, 127, 0)}, {codes(1200, -97, -97, 0)}, {codes(1200, 0, 9, 0)}},
                 {0, 1}, {1, 2}, {}});
  // The same at a size probed at once over every code (its probe fails): the runs per 256 / n codes.
  out.push_back({"failing codes of a small group", [] {
                   Net n;
                   const TensorShape s = sizes({3, 10});
                   const TensorIndex x = n.input(s, far_zero_point());
                   const TensorIndex c = n.constant<int8_t>(sizes({1}), int8(-1, 1), {5});
                   const TensorIndex a = n.binary<op::Add>(x, c, s, int8(-4, 4));
                   n.unary<op::Tanh>(a, s, int8(-1, 1));
                   return n;
                 },
                 {{codes(30, -96, 127, 0)}, {codes(30, -128, 127, 0)}, {codes(30, 0, 9, 0)}},
                 {0, 1}, {1}, {}});
  // Adds and Subs of two operands of one shape, whose tables are linear or float forms of the two
  // codes (Int8 and Uint8, scales either side of each other, sums whose steps fall close to halves
  // as a residual block's do, an odd count for the vector tails), and a Mul beside them, whose
  // table is not.
  out.push_back({"linear pairs", [] {
                   Net n;
                   const TensorShape s = sizes({1, 7, 143});
                   const TensorIndex x = n.input(s, int8(-3, 2));
                   const TensorIndex z = n.input(s, int8(-0.4, 0.7));
                   const TensorIndex y = n.input(s, uint8(0, 5));
                   const TensorIndex w = n.input(s, uint8(-1, 0.3));
                   const TensorIndex r = n.input(s, int8(0, 6.4024368));
                   const TensorIndex q = n.input(s, int8(0, 2.8675929));
                   const TensorIndex u = n.input(s, uint8(-0.3, 4.1));
                   const TensorIndex v = n.input(s, uint8(0, 9.7123));
                   n.binary<op::Add>(x, z, s, int8(-4, 8));
                   n.binary<op::Sub>(x, z, s, int8(-4, 3));
                   n.binary<op::Sub>(z, x, s, int8(-6, 1));
                   n.binary<op::Add>(y, w, s, uint8(-1, 6));
                   n.binary<op::Add>(x, x, s, int8(-1, 1));
                   n.binary<op::Mul>(x, z, s, int8(-2, 2));
                   n.binary<op::Add>(r, q, s, int8(0, 5.1));
                   n.binary<op::Add>(u, v, s, uint8(-0.2, 11.3));
                   return n;
                 },
                 {{codes(1001, -128, 127, 0), codes(1001, -128, 127, 5), codes(1001, -128, 127, 9), codes(1001, -128, 127, 4),
                   codes(1001, -128, 127, 6), codes(1001, -128, 127, 7), codes(1001, -128, 127, 10),
                   codes(1001, -128, 127, 11)},
                  {codes(1001, -128, -100, 3), codes(1001, 100, 127, 1), codes(1001, -5, 5, 2), codes(1001, -128, 127, 8),
                   codes(1001, 100, 127, 12), codes(1001, -128, 127, 13), codes(1001, -128, -120, 14),
                   codes(1001, -2, 2, 15)}},
                 {0, 1, 2, 3, 4, 5, 6, 7}});
  // Pairs whose probes fail, probed at their shapes or (too small for that) at equal ones.
  out.push_back({"failing pairs", [] {
                   Net n;
                   const TensorShape s = sizes({3, 400}), small = sizes({3, 10});
                   const TensorIndex x = n.input(s, far_zero_point());
                   const TensorIndex y = n.input(s, int8(-1, 1));
                   n.binary<op::Add>(x, y, s, int8(-4, 4));
                   const TensorIndex u = n.input(small, far_zero_point());
                   const TensorIndex v = n.input(small, int8(-1, 1));
                   n.binary<op::Add>(u, v, small, int8(-4, 4));
                   return n;
                 },
                 {{codes(1200, -128, 127, 0), codes(1200, -128, 127, 1), codes(30, -128, 127, 2), codes(30, -128, 127, 3)}},
                 {}, {0}});
  return out;
}

TEST(CodeTables, APlannedCalculatorGivesThePlainPathsBytesAndErrors) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<FeedRun> runs = expect_plain_results(c.net(), c.feeds, c.tabled);
    for (size_t f = 0; f < runs.size(); ++f) {
      const bool fails = std::find(c.failing.begin(), c.failing.end(), f) != c.failing.end();
      EXPECT_EQ(runs[f].error != npu_utils::testing::kNoError, fails) << "feed " << f << ": " << runs[f].error;
      std::vector<uint64_t> seen = runs[f].looked_up;
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, fails ? c.looked_up_failing : c.tabled) << "feed " << f;
    }
  }
}

// The linear form of a pair table: found for a table that is one (clamped, over Int8 and Uint8
// codes), its loop at every vector level giving the table's bytes at lengths around the vector
// widths; none for a table of products.
TEST(CodeTables, ALinearFormGivesEveryEntryOfItsTable) {
  using Tables = calculate::graph::CodeTables;
  std::vector<uint8_t> linear(65536), products(65536);
  for (int o = 0; o < 256; ++o)
    for (int f = 0; f < 256; ++f) {
      const int vf = static_cast<int8_t>(f), vo = o;  // full Int8, other Uint8
      const int v = static_cast<int>(std::floor((3.0 * vf - 5.0 * vo + 321.0) / 8));
      linear[static_cast<size_t>(o * 256 + f)] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(v, -100, 90)));
      products[static_cast<size_t>(o * 256 + f)] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(vf * vo / 64, -128, 127)));
    }
  const std::optional<Tables::LinearPair> form = Tables::fit_linear(linear, 0x80, 0, 0x80, 0.375, 0.625);
  ASSERT_TRUE(form.has_value());
  EXPECT_FALSE(Tables::fit_linear(products, 0x80, 0, 0x80, 0.02, 0.02).has_value());
  for (const uint64_t n : {0ull, 1ull, 7ull, 15ull, 16ull, 17ull, 31ull, 32ull, 33ull, 65ull, 1000ull}) {
    std::vector<uint8_t> full(n), other(n), out(n, 0xAA);
    for (uint64_t i = 0; i < n; ++i) full[i] = static_cast<uint8_t>(i * 37 + 5), other[i] = static_cast<uint8_t>(i * 11 + 200);
    Tables::apply_linear(*form, full.data(), other.data(), n, out.data());
    for (uint64_t i = 0; i < n; ++i)
      ASSERT_EQ(out[i], linear[other[i] * 256u + full[i]]) << "n " << n << " index " << i;
  }
  // Slopes of 16 bits and wider (split into halves by the vector loop), negative ones, sums near
  // the ends of 32 bits: every pair of codes as the 32-bit arithmetic gives it.
  struct Form {
    int32_t a, b, c, shift, lo, hi;
    uint8_t flip_full, flip_other, flip_out;
  };
  for (const Form& c : {Form{12000, -32768, 4000000, 14, 0, 255, 0x80, 0, 0x80},
                        Form{-32769, 32767, 9000000, 15, 3, 250, 0, 0x80, 0},
                        Form{658189, 294797, -123456, 19, 10, 200, 0x80, 0x80, 0x80},
                        Form{-4194304, 4194305, 1069547520, 22, 0, 255, 0, 0, 0},
                        Form{4194303, 4194303, -2139095040, 23, 0, 255, 0x80, 0x80, 0}}) {
    Tables::LinearPair f;
    f.a = c.a, f.b = c.b, f.c = c.c, f.shift = c.shift, f.lo = c.lo, f.hi = c.hi;
    f.flip_full = c.flip_full, f.flip_other = c.flip_other, f.flip_out = c.flip_out;
    std::vector<uint8_t> full(65536 + 7), other(65536 + 7), out(65536 + 7);
    for (size_t e = 0; e < full.size(); ++e) full[e] = static_cast<uint8_t>(e), other[e] = static_cast<uint8_t>(e >> 8);
    Tables::apply_linear(f, full.data(), other.data(), full.size(), out.data());
    for (size_t e = 0; e < full.size(); ++e) {
      const int64_t v = (int64_t{c.a} * (full[e] ^ c.flip_full) + int64_t{c.b} * (other[e] ^ c.flip_other) + c.c) >> c.shift;
      ASSERT_EQ(out[e], static_cast<uint8_t>(std::clamp<int64_t>(v, c.lo, c.hi) ^ c.flip_out)) << "a " << c.a << " entry " << e;
    }
  }
}

// Requantized sums whose steps fall close to halves of a code (the residual Adds of two detector
// blocks, and one of Uint8 codes whose other operand has the larger scale): their tables take a
// linear form only at the widest shift 32-bit sums allow, which gives every pair at every vector
// level.
TEST(CodeTables, ARequantizedSumCloseToHalvesTakesTheWideLinearForm) {
  using Tables = calculate::graph::CodeTables;
  struct Sum {
    double full_scale, other_scale, out_scale;
    int32_t full_zero, other_zero, out_zero;
    bool int8;
  };
  for (const Sum& c : {Sum{0.0169391146, 0.00998528424, 0.0199516296, -128, -128, -128, true},
                       Sum{0.200203264, 0.095714614, 0.127336629, 5, -128, -128, true},
                       Sum{0.095714614, 0.200203264, 0.127336629, 131, 5, 3, false}}) {
    SCOPED_TRACE(c.full_scale);
    const npu_alu::ScaleZeroPoint full{c.full_scale, c.full_zero}, other{c.other_scale, c.other_zero};
    const npu_alu::AddParams p = npu_alu::quantized_add_params(full, other, {c.out_scale, c.out_zero});
    const bool other_first = c.other_scale > c.full_scale;
    const auto sum = [&](auto f, auto o) { return static_cast<uint8_t>(other_first ? p.apply(o, f) : p.apply(f, o)); };
    std::vector<uint8_t> table(65536);
    for (int o = 0; o < 256; ++o)
      for (int f = 0; f < 256; ++f)
        table[static_cast<size_t>(o * 256 + f)] =
            c.int8 ? sum(static_cast<int8_t>(f), static_cast<int8_t>(o)) : sum(static_cast<uint8_t>(f), static_cast<uint8_t>(o));
    const auto flip = [](bool int8) -> uint8_t { return int8 ? 0x80 : 0; };
    const std::optional<Tables::LinearPair> form =
        Tables::fit_linear(table, flip(c.int8), flip(c.int8), flip(c.int8), c.full_scale / c.out_scale,
                           c.other_scale / c.out_scale);
    ASSERT_TRUE(form.has_value());
    std::vector<uint8_t> f(65536 + 33), o(65536 + 33), out(65536 + 33);
    for (size_t e = 0; e < f.size(); ++e) f[e] = static_cast<uint8_t>(e * 7), o[e] = static_cast<uint8_t>(e >> 8);
    for (const size_t n : {f.size(), size_t{31}, size_t{45}}) {
      Tables::apply_linear(*form, f.data(), o.data(), n, out.data());
      for (size_t e = 0; e < n; ++e) ASSERT_EQ(out[e], table[o[e] * 256u + f[e]]) << "n " << n << " entry " << e;
    }
  }
}

// Requantized sums and differences with a form of one pair multiply-add per pair of codes (16-bit
// slopes, or 16-bit ones over low zero bits the codes are shifted up by) and without one: the form
// the fit gives, or fails to give, as each case expects, and every pair of codes by it at every
// vector level as the table has it.
TEST(CodeTables, ALinearPairFormTakesOneMultiplyAddWhereOneGivesTheTable) {
  using Tables = calculate::graph::CodeTables;
  struct Sum {
    double full_scale, other_scale, out_scale;
    int32_t full_zero, other_zero, out_zero;
    bool int8, sub, one_multiply;
  };
  // A slope of a 16-bit value over j low zero bits, the codes then shifted up j <= 7 places.
  const auto one_madd = [](int32_t v) {
    for (int j = 0; j <= 7; ++j)
      if (v % (1 << j) == 0 && v / (1 << j) >= -32768 && v / (1 << j) <= 32767) return true;
    return false;
  };
  for (const Sum& c : {
           // Equal scales, and one twice the other: 16-bit slopes at the largest shift they fit.
           Sum{0.05, 0.05, 0.05, 3, -7, 0, true, false, true},
           Sum{0.1, 0.05, 0.05, 0, 0, -128, true, false, true},
           // A steep operand beside a shallow one: the shallow slope needs more bits than the
           // steep one leaves, the steep one then has low zero bits.
           Sum{0.9, 0.01, 0.006, 128, 100, 0, false, true, true},
           Sum{3.0, 0.02, 0.0015, 0, 0, 0, true, false, true},
           Sum{0.2, 0.0043, 0.004, 0, 0, 0, false, false, true},
           // The residual Adds of a depthwise block: close to halves, wide slopes only.
           Sum{1.25541898 * 0.02, 0.562273128 * 0.02, 0.02, -128, -128, -128, true, false, false},
           Sum{1.57223624 * 0.03, 0.751665994 * 0.03, 0.03, -3, 9, -128, true, false, false},
       }) {
    SCOPED_TRACE(::testing::Message() << c.full_scale << " " << c.other_scale << " " << c.out_scale);
    const npu_alu::ScaleZeroPoint full{c.full_scale, c.full_zero}, other{c.other_scale, c.other_zero};
    const npu_alu::ScaleZeroPoint out{c.out_scale, c.out_zero};
    const npu_alu::AddParams p = c.sub ? npu_alu::AddParams(npu_alu::quantized_sub_params(full, other, out))
                                       : npu_alu::quantized_add_params(full, other, out);
    std::vector<uint8_t> table(65536);
    for (int o = 0; o < 256; ++o)
      for (int f = 0; f < 256; ++f)
        table[static_cast<size_t>(o * 256 + f)] =
            c.int8 ? static_cast<uint8_t>(p.apply(static_cast<int8_t>(f), static_cast<int8_t>(o)))
                   : p.apply(static_cast<uint8_t>(f), static_cast<uint8_t>(o));
    const uint8_t flip = c.int8 ? 0x80 : 0;
    const std::optional<Tables::LinearPair> form = Tables::fit_linear(
        table, flip, flip, flip, c.full_scale / c.out_scale, (c.sub ? -1 : 1) * c.other_scale / c.out_scale);
    ASSERT_TRUE(form.has_value());
    SCOPED_TRACE(::testing::Message() << "a " << form->a << " b " << form->b << " c " << form->c << " shift " << form->shift);
    EXPECT_EQ(one_madd(form->a) && one_madd(form->b), c.one_multiply);
    std::vector<uint8_t> f(65536 + 45), o(65536 + 45), got(65536 + 45);
    for (size_t e = 0; e < f.size(); ++e) f[e] = static_cast<uint8_t>(e), o[e] = static_cast<uint8_t>(e >> 8);
    for (const size_t n : {f.size(), size_t{33}}) {
      Tables::apply_linear(*form, f.data(), o.data(), n, got.data());
      for (size_t e = 0; e < n; ++e) ASSERT_EQ(got[e], table[o[e] * 256u + f[e]]) << "n " << n << " entry " << e;
    }
  }
}

// The float form of a pair table: taken by requantized sums and differences whose steps fall close
// to halves (the residual Adds of a depthwise block, of Uint8 codes with the other operand the
// steeper), of operands of different kinds, of a steep operand beside a shallow one, and by tables
// held at both ends or inside them; declined by a table of products and by one entry off its line.
// Every pair of codes by the form at every vector level as the table has it, at lengths around the
// vector width and past a step of three rounds.
TEST(CodeTables, AFloatPairFormGivesEveryEntryOfItsTableOrNone) {
  using Tables = calculate::graph::CodeTables;
  struct Case {
    const char* name;
    bool int8_full, int8_other, int8_out;
    double slope_full, slope_other;
    std::function<int(int, int)> value;  // the result's value from the operands' values
    bool taken;
  };
  const auto requantized = [](double full_scale, double other_scale, double out_scale, int32_t full_zero,
                              int32_t other_zero, int32_t out_zero, bool int8, bool sub) {
    const npu_alu::ScaleZeroPoint full{full_scale, full_zero}, other{other_scale, other_zero};
    const npu_alu::ScaleZeroPoint out{out_scale, out_zero};
    // The records take the operand of the larger scale first.
    const bool other_first = other_scale > full_scale;
    const npu_alu::AddParams p = sub ? npu_alu::AddParams(npu_alu::quantized_sub_params(full, other, out))
                                     : npu_alu::quantized_add_params(full, other, out);
    return [=](int f, int o) -> int {
      if (int8)
        return other_first ? p.apply<int8_t>(static_cast<int8_t>(o), static_cast<int8_t>(f))
                           : p.apply<int8_t>(static_cast<int8_t>(f), static_cast<int8_t>(o));
      return other_first ? p.apply<uint8_t>(static_cast<uint8_t>(o), static_cast<uint8_t>(f))
                         : p.apply<uint8_t>(static_cast<uint8_t>(f), static_cast<uint8_t>(o));
    };
  };
  const std::function<int(int, int)> residual =
      requantized(1.25541898 * 0.02, 0.562273128 * 0.02, 0.02, -128, -128, -128, true, false);
  const std::vector<Case> cases = {
      {"residual Add", true, true, true, 1.25541898, 0.562273128, residual, true},
      {"residual Add, zero points inside", true, true, true, 1.57223624, 0.751665994,
       requantized(1.57223624 * 0.03, 0.751665994 * 0.03, 0.03, -3, 9, -128, true, false), true},
      {"Uint8, the other steeper", false, false, false, 0.095714614 / 0.127336629, 0.200203264 / 0.127336629,
       requantized(0.095714614, 0.200203264, 0.127336629, 131, 5, 3, false, false), true},
      {"Sub, steep beside shallow", false, false, false, 0.9 / 0.006, 0.01 / 0.006,
       requantized(0.9, 0.01, 0.006, 128, 100, 0, false, true), true},
      {"Int8 beside Uint8 into Uint8, held inside", true, false, false, 0.7310585, 0.4142135,
       [](int f, int o) { return std::clamp(static_cast<int>(std::lround(0.7310585 * f + 0.4142135 * o + 3.3)), 7, 201); },
       true},
      {"Uint8 beside Int8 into Int8, a falling other", false, true, true, 0.3183098, 1.1283791,
       [](int f, int o) {
         return std::clamp(static_cast<int>(std::floor(0.3183098 * f - 1.1283791 * o - 40.25)), -128, 127);
       },
       true},
      {"products", true, true, true, 0.02, 0.02, [](int f, int o) { return std::clamp(f * o / 64, -128, 127); }, false},
      {"one entry off", true, true, true, 1.25541898, 0.562273128,
       [&](int f, int o) { return f == 3 && o == 5 ? residual(f, o) + 3 : residual(f, o); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> table(65536);
    for (int o = 0; o < 256; ++o)
      for (int f = 0; f < 256; ++f) {
        const int vf = c.int8_full ? static_cast<int8_t>(f) : f, vo = c.int8_other ? static_cast<int8_t>(o) : o;
        table[static_cast<size_t>(o * 256 + f)] = static_cast<uint8_t>(c.value(vf, vo));
      }
    const std::optional<Tables::FloatPair> form =
        Tables::fit_float(table, c.int8_full, c.int8_other, c.int8_out, c.slope_full, c.slope_other);
    ASSERT_EQ(form.has_value(), c.taken);
    if (!form) continue;
    std::vector<uint8_t> f(65536 + 45), o(65536 + 45), got(65536 + 45);
    for (size_t e = 0; e < f.size(); ++e) f[e] = static_cast<uint8_t>(e), o[e] = static_cast<uint8_t>(e >> 8);
    for (const size_t n : {f.size(), size_t{161}, size_t{31}, size_t{33}, size_t{0}}) {
      std::fill(got.begin(), got.end(), uint8_t{0xA5});
      Tables::apply_float(*form, f.data(), o.data(), n, got.data());
      for (size_t e = 0; e < n; ++e) ASSERT_EQ(got[e], table[o[e] * 256u + f[e]]) << "n " << n << " entry " << e;
      for (size_t e = n; e < got.size(); ++e) ASSERT_EQ(got[e], 0xA5) << "n " << n << " entry " << e;
    }
  }
}

// The linear form of a one-root row: found for rows of a clamped rounding line (rising and
// falling, Int8 and Uint8 codes either side, a constant row), its loop at every vector level giving
// the row's bytes at lengths around the vector width; none for a row that is not monotone.
TEST(CodeTables, ALinearFormGivesEveryCodeOfItsRow) {
  using Tables = calculate::graph::CodeTables;
  struct Line {
    double slope, offset;
    int lo, hi;
    bool int8_in, int8_out;
  };
  for (const Line& l : {Line{0.73, 12.4, -128, 127, true, true}, Line{-1.9, 40.2, -100, 90, true, false},
                        Line{0.011, -3.5, 0, 255, false, false}, Line{3.2, -200.0, 0, 255, false, true},
                        Line{0.0, 7.0, -128, 127, true, true}, Line{1.0, 0.0, -128, 127, true, true}}) {
    SCOPED_TRACE(std::to_string(l.slope) + " " + std::to_string(l.offset));
    std::vector<uint8_t> row(256);
    for (int c = 0; c < 256; ++c) {
      const int x = l.int8_in ? static_cast<int8_t>(c) : c;
      const int v = std::clamp(static_cast<int>(std::floor(l.slope * x + l.offset)), l.lo, l.hi);
      row[static_cast<size_t>(c)] = l.int8_out ? static_cast<uint8_t>(static_cast<int8_t>(std::clamp(v, -128, 127)))
                                               : static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    const std::optional<Tables::LinearCodes> form = Tables::fit_codes(row, l.int8_in ? 0x80 : 0, l.int8_out ? 0x80 : 0);
    ASSERT_TRUE(form.has_value());
    for (const uint64_t n : {0ull, 1ull, 31ull, 32ull, 33ull, 64ull, 1000ull}) {
      std::vector<uint8_t> codes(n), out(n, 0xAA);
      for (uint64_t i = 0; i < n; ++i) codes[i] = static_cast<uint8_t>(i * 37 + 5);
      Tables::apply_codes(*form, codes.data(), n, out.data());
      for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], row[codes[i]]) << "n " << n << " index " << i;
    }
  }
  std::vector<uint8_t> squares(256);
  for (int c = 0; c < 256; ++c) squares[static_cast<size_t>(c)] = static_cast<uint8_t>((c - 128) * (c - 128) / 128);
  EXPECT_FALSE(Tables::fit_codes(squares, 0, 0).has_value());
}

// A run whose tensors are not the planned ones (a constant rewritten, a root of another type)
// goes through the entry for the operators that read them and for those that read what the entry
// computed, with the entry's bytes; the others still look their results up.
// Small operands: a sum repeated over other tensors of the same types and shapes takes the first
// one's table; each other pair table is probed once at equal sizes and once at the graph's (two
// entry calls, where probes at its shapes would take hundreds), and so is a chain on one root of
// fewer elements than codes; a product of operands of one shape takes no table. Every run gives the
// entry's bytes. Planned again in the process (another method's ranges, a keep-float trial), the
// operators take the tables made before, unprobed, but for one whose output type changed.
TEST(CodeTables, RepeatedPairsShareATableAndSmallProductsTakeNone) {
  Net n;
  const TensorShape s = sizes({1, 7, 20});
  const TensorIndex x = n.input(s, int8(-3, 3)), y = n.input(s, int8(-1, 2));
  const TensorIndex u = n.input(s, int8(-3, 3)), v = n.input(s, int8(-1, 2));
  const TensorIndex g = n.input(sizes({1, 7, 1}), int8(0, 1));
  n.binary<op::Add>(x, y, s, int8(-4, 5));
  n.binary<op::Add>(u, v, s, int8(-4, 5));  // the first one's table
  n.binary<op::Add>(x, v, s, int8(-5, 5));  // another output type: a table of its own
  const TensorIndex difference = n.binary<op::Sub>(y, u, s, int8(-4, 5));
  n.binary<op::Mul>(x, y, s, int8(-3, 3));  // the kernel's direct route
  n.binary<op::Mul>(x, g, s, int8(-3, 3));  // one operand repeated over runs: a table
  // A chain on 16 elements: one probe of every code at once and one run at its shape, not 16 runs.
  const TensorShape few = sizes({1, 16});
  const TensorIndex w = n.input(few, int8(-2, 2));
  n.unary<op::Tanh>(n.requantize(w, few, int8(-1, 3), 0, 3), few, int8(-1, 1));
  const npu_ir::Graph original = n.graph();
  const Calculator order(original);
  const calculate::graph::CodeTables tables(original, order.order());
  EXPECT_EQ(tables.operators().size(), 8u);
  EXPECT_EQ(tables.pair_tables_probed(), 4u);
  EXPECT_EQ(tables.pair_tables_kept(), 0u);
  EXPECT_EQ(tables.pair_probe_calls(), 8u);
  EXPECT_EQ(tables.group_probe_runs(), 2u);
  const calculate::graph::CodeTables again(original, order.order());
  EXPECT_EQ(again.operators().size(), 8u);
  EXPECT_EQ(again.pair_tables_probed(), 0u);
  EXPECT_EQ(again.pair_tables_kept(), 4u);
  EXPECT_EQ(again.pair_probe_calls(), 0u);
  npu_ir::Graph changed = original;
  changed.tensor_mut(difference).set_element_type(int8(-4, 6));
  const calculate::graph::CodeTables other(changed, order.order());
  EXPECT_EQ(other.operators().size(), 8u);
  EXPECT_EQ(other.pair_tables_probed(), 1u);
  EXPECT_EQ(other.pair_tables_kept(), 3u);
  EXPECT_EQ(other.pair_probe_calls(), 2u);
  std::vector<std::vector<Buffer>> feeds;
  for (uint64_t seed : {0, 1})
    feeds.push_back({codes(140, -128, 127, seed), codes(140, -128, 127, seed + 3), codes(140, -128, 127, seed + 5),
                     codes(140, -128, 127, seed + 7), codes(7, -128, 127, seed + 9), codes(16, -128, 127, seed)});
  feeds.push_back({codes(140, 127, 127, 0), codes(140, -128, -128, 0), codes(140, -128, -120, 1), codes(140, 120, 127, 2),
                   codes(7, -128, 127, 4), codes(16, -128, 127, 200)});
  expect_plain_results(n, feeds, {0, 1, 2, 3, 4, 5, 6, 7});
}

// The process's kept tables: found by key among keys of one hash, the oldest gone first while past
// the count or past the count of heavy ones, a key kept once (its first value stays); and plans side
// by side (threads keeping and finding over shared keys) find only what was kept under each key.
TEST(CodeTables, KeptTablesAreFoundByKeyAndTheOldestGoFirst) {
  using calculate::graph::KeptByKey;
  KeptByKey<int, int> kept(4, 2);
  const auto hash = [](int key) { return static_cast<std::uint64_t>(key % 3); };  // 1, 4 and 7 share one
  for (int key : {1, 2, 4, 5}) EXPECT_TRUE(kept.keep(key, hash(key), 10 * key, key == 4));
  EXPECT_FALSE(kept.keep(4, hash(4), 0, false));
  EXPECT_EQ(kept.find(4, hash(4)), 40);
  EXPECT_EQ(kept.find(7, hash(7)), std::nullopt);
  EXPECT_TRUE(kept.keep(7, hash(7), 70, false));  // past the count: 1 goes
  EXPECT_EQ(kept.find(1, hash(1)), std::nullopt);
  EXPECT_EQ(kept.find(7, hash(7)), 70);
  EXPECT_TRUE(kept.keep(8, hash(8), 80, true));  // past the count: 2 goes
  EXPECT_TRUE(kept.keep(12, hash(12), 120, false));  // past the count: 4 goes, the heavy 8 alone stays
  EXPECT_TRUE(kept.keep(11, hash(11), 110, true));  // 5 goes
  EXPECT_TRUE(kept.keep(13, hash(13), 130, true));  // three heavy: 7 goes by the count, 8 as the oldest
  EXPECT_EQ(kept.size(), 3u);
  std::vector<int> found;
  for (int key : {1, 2, 4, 5, 7, 8, 11, 12, 13})
    if (kept.find(key, hash(key))) found.push_back(key);
  EXPECT_EQ(found, (std::vector<int>{11, 12, 13}));

  KeptByKey<int, int> shared(16, 4);
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int key = (i * 7 + t) % 40;
        shared.keep(key, hash(key), 10 * key, key % 5 == 0);
        if (const std::optional<int> v = shared.find(key, hash(key)); v && *v != 10 * key) ++wrong[t];
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_LE(shared.size(), 16u);
}

// Groups of fewer elements a channel than codes, per-channel constants apart ([1, 3, 1, 1] beside
// [1, 3, 5, 17]) and innermost ([16] beside [1, 5, 16], channels last): each probed once with every
// code in every channel and confirmed by one run at its shape, not a run per 256 / n codes (4 and
// 52 runs); every run gives the entry's bytes.
TEST(CodeTables, PerChannelGroupsAreProbedOnceAtFlatSizes) {
  Net n;
  const TensorShape s = nchw(1, 3, 5, 17), c = nchw(1, 3, 1, 1);
  const TensorIndex x = n.input(s, int8(-3, 3));
  const TensorIndex mean = n.constant<int8_t>(c, int8(-1, 1), {60, -3, 101});
  const TensorIndex scale = n.constant<int8_t>(c, int8(0, 5), {80, 90, 100});
  n.binary<op::Mul>(n.binary<op::Sub>(x, mean, s, int8(-4, 4)), scale, s, int8(-15, 15));
  const TensorShape t = sizes({1, 5, 16}), l = nhwc(1, 3, 4, 6);
  std::vector<int8_t> g(16);
  for (int8_t i = 0; i < 16; ++i) g[i] = static_cast<int8_t>(40 + 5 * i);
  const TensorIndex y = n.input(t, int8(-3, 3));
  n.binary<op::Add>(n.binary<op::Mul>(y, n.constant<int8_t>(sizes({16}), int8(0, 1), g), t, int8(-3, 3)),
                    n.constant<int8_t>(sizes({1, 1, 16}), int8(-0.5, 0.5), g), t, int8(-3.5, 3.5));
  const TensorIndex z = n.input(l, int8(-2, 2));
  n.binary<op::Add>(z, n.constant<int8_t>(nhwc(1, 1, 1, 6), int8(-1, 1), {60, -3, 101, 0, -128, 7}), l, int8(-3, 3));
  const npu_ir::Graph original = n.graph();
  const Calculator order(original);
  const calculate::graph::CodeTables tables(original, order.order());
  EXPECT_EQ(tables.operators().size(), 5u);
  EXPECT_EQ(tables.group_probe_runs(), 6u);
  expect_plain_results(n,
                       {{codes(255, -128, 127, 0), codes(80, -128, 127, 3), codes(72, -128, 127, 5)},
                        {codes(255, -128, -128, 0), codes(80, 127, 127, 0), codes(72, -128, 127, 200)}},
                       {0, 1, 2, 3, 4});
}

TEST(CodeTables, ARunOnOtherTensorsThanPlannedTakesTheEntry) {
  Net n;
  const TensorShape s = sizes({2, 300});
  const TensorIndex x = n.input(s, int8(-3, 3));
  const TensorIndex c = n.constant<int8_t>(sizes({1}), int8(-1, 1), {40});
  const TensorIndex a = n.binary<op::Add>(x, c, s, int8(-4, 4));
  n.unary<op::Tanh>(a, s, int8(-1, 1));
  const TensorIndex y = n.input(s, int8(-2, 2));
  n.unary<op::Sigmoid>(y, s, uint8(0, 1));
  const TensorIndex d = n.constant<int8_t>(sizes({1}), int8(-1, 1), {-7});
  n.binary<op::Sub>(x, d, s, int8(-4, 4));
  const npu_ir::Graph original = n.graph();
  const Calculator planned(original, Calculator::Sessions::Kept);
  npu_ir::Graph work = original;
  work.tensor_mut(x).set_buffer(codes(600, -128, 127, 0));
  work.tensor_mut(c).set_buffer(tensor_of<int8_t>(sizes({1}), int8(-1, 1), {-41}).buffer());
  work.tensor_mut(y).set_element_type(int8(-1, 1));
  work.tensor_mut(y).set_buffer(codes(600, -128, 127, 3));
  npu_ir::Graph fresh = work;
  Calculator(fresh).calculate(fresh);
  LookedUp seen;
  planned.calculate(work, seen);
  EXPECT_EQ(seen.operators, (std::vector<uint64_t>{3}));
  for (const auto& [index, tensor] : fresh.tensors()) EXPECT_EQ(work.tensor(index).buffer(), tensor.buffer()) << index.value;
}

// A step whose table is an earlier one's of the same root, entry for entry, takes that step's
// buffer: the product of a hard swish and its quotient by 6 at a sixth of the scale, and two
// equal clips; a step of another table gets its own.
TEST(CodeTables, AnEqualTableHandsOnTheEarlierOutput) {
  Net n;
  const TensorShape s = nchw(1, 2, 8, 40);
  const TensorIndex x = n.input(s, int8(-4, 5));
  const HardSwish swish = hard_swish(n, x, s);
  const TensorIndex r = swish.clipped, m = swish.product, h = swish.quotient;
  const TensorIndex q1 = n.requantize(x, s, int8(0, 2), 0, 1.5);
  const TensorIndex q2 = n.requantize(x, s, int8(0, 2), 0, 1.5);
  const TensorIndex t = n.unary<op::Tanh>(x, s, int8(-1, 1));
  const std::vector<std::vector<Buffer>> feeds = {{codes(640, -128, 127, 0)}, {codes(640, -20, 40, 3)}};
  expect_plain_results(n, feeds, {0, 1, 2, 3, 4, 5, 6});
  const npu_ir::Graph original = n.graph();
  const Calculator planned(original, Calculator::Sessions::Kept);
  npu_ir::Graph work = original;
  work.tensor_mut(x).set_buffer(feeds[0][0]);
  planned.calculate(work);
  EXPECT_TRUE(work.tensor(h).buffer().shares_storage_with(work.tensor(m).buffer()));
  EXPECT_TRUE(work.tensor(q2).buffer().shares_storage_with(work.tensor(q1).buffer()));
  EXPECT_FALSE(work.tensor(t).buffer().shares_storage_with(work.tensor(q1).buffer()));
  EXPECT_FALSE(work.tensor(m).buffer().shares_storage_with(work.tensor(r).buffer()));
}

// A long chain of one group is probed holding the root and the few outputs its next steps read,
// not one tensor per step (a thousand-operator model planned for each trial held hundreds of MB so),
// and its tables give the entry's bytes.
TEST(CodeTables, AChainOfOneGroupIsProbedHoldingAFewTensors) {
  Net n;
  const TensorShape s = nchw(1, 2, 8, 40);
  const TensorIndex x = n.input(s, int8(-4, 5));
  TensorIndex chain = x;
  for (int block = 0; block < 6; ++block) chain = n.binary<op::Add>(hard_swish(n, chain, s).quotient, chain, s, int8(-4, 5));
  const npu_ir::Graph original = n.graph();
  const Calculator order(original);
  const calculate::graph::CodeTables tables(original, order.order());
  ASSERT_EQ(tables.operators().size(), 30u);
  const std::uint64_t tensor = 640;
  EXPECT_GE(tables.probe_bytes(), 2 * tensor);
  EXPECT_LE(tables.probe_bytes(), 4 * tensor);
  std::vector<uint64_t> tabled(30);
  for (uint64_t k = 0; k < tabled.size(); ++k) tabled[k] = k;
  expect_plain_results(n, {{codes(640, -128, 127, 0)}, {codes(640, -20, 40, 3)}}, tabled);
}

// A run that releases each tensor after its last use keeps a group's root while later steps
// look up from it: the hard swish of a sum comes from its tables as in a run that keeps
// everything, with the same bytes.
TEST(CodeTables, ARunOfOutputsOnlyKeepsTheRootItsTablesRead) {
  Net n;
  const TensorShape s = nchw(1, 2, 8, 40);
  const TensorIndex x = n.input(s, int8(-4, 5));
  const TensorIndex y = n.input(s, int8(-2, 2));
  // The group's root is computed in the run, not a graph input that every run keeps.
  const TensorIndex root = n.binary<op::Add>(x, y, s, int8(-4, 5));
  const HardSwish swish = hard_swish(n, root, s);
  const npu_ir::Graph original = n.graph();
  const Calculator planned(original, Calculator::Sessions::Kept);
  LookedUp all, outputs;
  npu_ir::Graph kept = original, released = original;
  for (npu_ir::Graph* g : {&kept, &released}) {
    g->tensor_mut(x).set_buffer(codes(640, -128, 127, 0));
    g->tensor_mut(y).set_buffer(codes(640, -20, 40, 3));
  }
  planned.calculate(kept, all);
  planned.calculate(released, outputs, calculate::graph::Kept::outputs_and({swish.quotient}));
  EXPECT_FALSE(all.operators.empty());
  EXPECT_EQ(outputs.operators, all.operators);
  EXPECT_EQ(released.tensor(swish.quotient).buffer(), kept.tensor(swish.quotient).buffer());
}


// ---- ONNX Runtime sub-models of one element at a time ----

namespace ox = npu_ir::testing;

// A model of one node `op` over x [n] (its inputs named in `in`), into y [n].
std::vector<uint8_t> one_float_node(const std::string& op, std::vector<npu_onnx::AttributeProto> attrs = {},
                                    std::vector<std::string> in = {"x"}, int64_t n = 8) {
  return ox::model({.nodes = {ox::node(op, std::move(in), {"y"}, std::move(attrs))},
                    .inputs = {ox::vi("x", ox::kFloat, {n})},
                    .outputs = {ox::vi("y", ox::kFloat, {n})},
                    .opset = 15})
      .encode_to_vec();
}

// A Loop over the state x [n] into y: its node's inputs, the graph's initializers and further
// inputs, and its body (reading i, keep_in and h_in).
struct LoopParts {
  std::vector<npu_onnx::NodeProto> body = {ox::node("Identity", {"keep_in"}, {"keep_out"}),
                                           ox::node("Sigmoid", {"h_in"}, {"h_out"})};
  std::vector<npu_onnx::ValueInfoProto> body_outputs = {ox::vi("keep_out", ox::kBool, {}),
                                                        ox::vi_unshaped("h_out", ox::kFloat)};
  std::vector<npu_onnx::TensorProto> body_initializers = {};
  std::vector<std::string> inputs = {"trips", "keep", "x"};
  std::vector<npu_onnx::TensorProto> initializers = {ox::init_i64("trips", {}, {2}), ox::init_i("keep", ox::kBool, {}, {1})};
  std::vector<npu_onnx::ValueInfoProto> graph_inputs = {};
};
std::vector<uint8_t> loop_model(LoopParts p, int64_t n = 8) {
  npu_onnx::GraphProto body;
  body.name = "body";
  body.node = std::move(p.body);
  body.input = {ox::vi("i", ox::kInt64, {}), ox::vi("keep_in", ox::kBool, {}), ox::vi_unshaped("h_in", ox::kFloat)};
  body.output = std::move(p.body_outputs);
  body.initializer = std::move(p.body_initializers);
  npu_onnx::AttributeProto a;
  a.name = "body";
  a.type = npu_onnx::AttributeType::Graph;
  a.g = std::move(body);
  std::vector<npu_onnx::ValueInfoProto> inputs = {ox::vi("x", ox::kFloat, {n})};
  inputs.insert(inputs.end(), p.graph_inputs.begin(), p.graph_inputs.end());
  return ox::model({.nodes = {ox::node("Loop", std::move(p.inputs), {"y"}, {a})},
                    .inputs = std::move(inputs),
                    .outputs = {ox::vi("y", ox::kFloat, {n})},
                    .initializers = std::move(p.initializers),
                    .opset = 15})
      .encode_to_vec();
}

// The parts with one change.
LoopParts loop_with(const std::function<void(LoopParts&)>& change) {
  LoopParts p;
  change(p);
  return p;
}

struct SubModelCase {
  std::string what;
  std::vector<uint8_t> model;
  bool taken;
  bool runs = true;  // false: a call that never ends, or that the library ends the process on
};

// Models of one element at a time, by what their nodes compute, and models that are not or not
// plainly so.
std::vector<SubModelCase> sub_model_cases(int64_t n) {
  using ox::attr_f;
  using ox::init_i;
  using ox::init_i64;
  using ox::node;
  std::vector<SubModelCase> out = {
      {"Sigmoid", one_float_node("Sigmoid", {}, {"x"}, n), true},
      {"Exp", one_float_node("Exp", {}, {"x"}, n), true},
      {"Erf", one_float_node("Erf", {}, {"x"}, n), true},
      {"Reciprocal", one_float_node("Reciprocal", {}, {"x"}, n), true},
      // Kinds whose library kernels compute some values of a remainder otherwise than the vector
      // body's on some processors (this one among them, at 37 elements).
      {"Sqrt", one_float_node("Sqrt", {}, {"x"}, n), true},
      {"Log", one_float_node("Log", {}, {"x"}, n), true},
      {"Sin", one_float_node("Sin", {}, {"x"}, n), true},
      {"Elu of an alpha", one_float_node("Elu", {attr_f("alpha", 0.3f)}, {"x"}, n), true},
      {"Shrink of both attributes", one_float_node("Shrink", {attr_f("lambd", 0.7f), attr_f("bias", 0.2f)}, {"x"}, n), true},
      {"Neg", one_float_node("Neg", {}, {"x"}, n), true},
      {"Max of one input", one_float_node("Max", {}, {"x"}, n), true},
      {"a Loop of two Sigmoids, its condition passed on", loop_model({}, n), true},
      {"a Loop of no condition, a true constant, Identity, Tanh and Exp",
       loop_model(loop_with([](LoopParts& p) {
                    npu_onnx::AttributeProto value;
                    value.name = "value";
                    value.type = npu_onnx::AttributeType::Tensor;
                    value.t = init_i("", ox::kBool, {}, {1});
                    p.inputs[1] = "";
                    p.initializers.pop_back();
                    p.body = {node("Constant", {}, {"keep_out"}, {value}), node("Identity", {"h_in"}, {"a"}),
                              node("Tanh", {"a"}, {"b"}), node("Exp", {"b"}, {"h_out"})};
                  }),
                  n),
       true},
      {"a Loop of no trips, the state passed on",
       loop_model(loop_with([](LoopParts& p) {
                    p.initializers[0] = init_i64("trips", {1}, {0});
                    p.body = {};
                    p.body_outputs = {ox::vi("keep_in", ox::kBool, {}), ox::vi_unshaped("h_in", ox::kFloat)};
                  }),
                  n),
       true},
      // Not of one element at a time, or not plainly so.
      {"Softmax", one_float_node("Softmax", {}, {"x"}, n), false},
      {"Max of two inputs", one_float_node("Max", {}, {"x", "x"}, n), false},
      {"an attribute the kind lacks", one_float_node("LeakyRelu", {attr_f("beta", 0.1f)}, {"x"}, n), false},
      {"an integer attribute", one_float_node("Elu", {ox::attr_i("alpha", 1)}, {"x"}, n), false},
      {"a Loop whose trip count is an input",
       loop_model(loop_with([](LoopParts& p) {
                    p.initializers.erase(p.initializers.begin());
                    p.graph_inputs = {ox::vi("trips", ox::kInt64, {})};
                  }),
                  n),
       false},
      {"a Loop of no trip count",
       loop_model(loop_with([](LoopParts& p) {
                    p.inputs[0] = "";
                    p.initializers.erase(p.initializers.begin());
                  }),
                  n),
       false, false},
      {"a Loop of more trips than the plan probes",
       loop_model(loop_with([](LoopParts& p) { p.initializers[0] = init_i64("trips", {}, {calculate::graph::kMostTrips + 1}); }), n),
       false},
      {"a Loop of a false condition",
       loop_model(loop_with([](LoopParts& p) { p.initializers[1] = init_i("keep", ox::kBool, {}, {0}); }), n), false},
      {"a Loop whose body computes its condition",
       loop_model(loop_with([](LoopParts& p) {
                    p.body_initializers = {init_i64("limit", {}, {1})};
                    p.body[0] = node("Less", {"i", "limit"}, {"keep_out"});
                  }),
                  n),
       false},
      {"a Loop of a scan output",
       loop_model(loop_with([](LoopParts& p) { p.body_outputs.push_back(ox::vi_unshaped("h_out", ox::kFloat)); }), n), false},
      {"a Loop whose body reads an outer tensor",
       loop_model(loop_with([](LoopParts& p) { p.body[1] = node("Sigmoid", {"x"}, {"h_out"}); }), n), false},
      {"a Loop whose body reads the iteration number",
       loop_model(loop_with([](LoopParts& p) {
                    p.body[1] = node("Cast", {"i"}, {"f"}, {ox::attr_i("to", ox::kFloat)});
                    p.body.push_back(node("Add", {"h_in", "f"}, {"h_out"}));
                  }),
                  n),
       false},
      {"a Loop of a Softmax", loop_model(loop_with([](LoopParts& p) { p.body[1].op_type = "Softmax"; }), n), false},
      {"a Loop of two states",
       loop_model(loop_with([](LoopParts& p) {
                    p.inputs.push_back("x");
                    p.body_outputs.push_back(ox::vi_unshaped("h_out", ox::kFloat));
                  }),
                  n),
       false, false},
  };
  // A local function (a field the decoder skips) could give Sigmoid another meaning.
  std::vector<uint8_t> with_function = one_float_node("Sigmoid", {}, {"x"}, n);
  for (uint8_t b : {0xCA, 0x01, 0x02, 0x0A, 0x00}) with_function.push_back(b);
  out.push_back({"a model holding a local function", with_function, false});
  return out;
}

TEST(CodeTables, OnlySubModelsOfOneElementAtATimeAreTaken) {
  for (const SubModelCase& c : sub_model_cases(8))
    EXPECT_EQ(calculate::graph::per_element_model(c.model).has_value(), c.taken) << c.what;
  // What a call costs: each element passes through two Sigmoids, the library's call beside them.
  EXPECT_EQ(calculate::graph::per_element_model(loop_model({}))->passes, 3u);
}

// x (Int8 of n elements, or of the shape `in`) dequantized, through the sub-model (into `out`,
// else x's shape), quantized again: operators 0, 1, 2.
Net sub_model_chain(const std::vector<uint8_t>& model, uint64_t n, std::optional<TensorShape> in = std::nullopt,
                    std::optional<TensorShape> out = std::nullopt) {
  Net net;
  const TensorShape s = in.value_or(sizes({n}));
  const TensorIndex x = net.input(s, int8(-4, 4));
  const TensorIndex d = net.unary<op::Dequantize>(x, s, ElementType::float32());
  op::OnnxRuntime o;
  o.inputs = {d};
  o.outputs = {net.empty(out.value_or(s), ElementType::float32())};
  o.model = net.constant<uint8_t>(sizes({model.size()}), ElementType(ElementKind::Int8, QuantizationInfo::boundless()), model);
  net.ops.emplace_back("", npu_ir::OperatorOption(o));
  net.unary<op::Quantize>(o.outputs[0], out.value_or(s), int8(-3, 3));
  return net;
}

// Whether the library's call at n elements gives some code's value different bits at the first
// place and at the last (a vector body and its remainder, say).
bool differs_by_place(const std::vector<uint8_t>& model, uint64_t n) {
  if (n < 2) return false;
  // The values the chain's Dequantize gives the codes.
  Net net = sub_model_chain(model, 256);
  npu_ir::Graph g = net.graph();
  std::vector<int8_t> all(256);
  for (int c = 0; c < 256; ++c) all[static_cast<size_t>(c)] = static_cast<int8_t>(c - 128);
  g.tensor_mut(net.inputs[0]).set_buffer(tensor_of<int8_t>(sizes({256}), int8(-4, 4), all).buffer());
  calculate::calculate(net.ops[0].option, g.tensors_mut());
  const std::vector<float> values = values_of<float>(g.tensor(net.ops[0].option.first_output()).buffer());
  calculate::OnnxRuntimeSessions sessions;
  for (float v : values) {
    std::vector<float> in(n, 0.5f);
    in.front() = in.back() = v;
    const npu_ir_common::Tensor t = tensor_of<float>(sizes({n}), ElementType::float32(), in);
    const Buffer b = t.buffer();
    const npu_ir_common::Tensor* p = &t;
    const std::vector<float> out =
        values_of<float>(calculate::calculate_onnxruntime(model, std::span(&b, 1), std::span(&p, 1), sessions).buffers.at(0));
    if (std::memcmp(&out.front(), &out.back(), sizeof(float)) != 0) return true;
  }
  return false;
}

// Between Dequantize and Quantize, a sub-model of one element at a time is looked up with the
// steps around it, every tensor of every run holding the plain path's bytes for every code: at
// one element (a probe per code), at fewer elements than codes and at more (the vector bodies and
// remainders of the library's kernels). Where the library gives a code other bits at another
// place, the table is not made; a model not taken leaves the call to the entry.
TEST(CodeTables, ASubModelOfOneElementAtATimeIsLookedUpAsTheEntryComputesIt) {
  const std::vector<uint64_t> with = {0, 1, 2}, without = {0};
  for (const uint64_t n : {1ull, 37ull, 1000ull}) {
    for (const SubModelCase& c : sub_model_cases(static_cast<int64_t>(n))) {
      if (!c.runs) continue;
      SCOPED_TRACE(c.what + " of " + std::to_string(n));
      const Net net = sub_model_chain(c.model, n);
      std::vector<uint64_t> driven;
      for (npu_ir::OperatorIndex i : Calculator(net.graph(), Calculator::Sessions::Kept).table_driven()) driven.push_back(i.value);
      std::sort(driven.begin(), driven.end());
      if (!c.taken) {
        EXPECT_EQ(driven, without);
      } else if (driven != with) {
        // Declined only for bits that differ by place.
        EXPECT_EQ(driven, without);
        EXPECT_TRUE(differs_by_place(c.model, n) || n > 1) << "declined at one element";
      } else {
        EXPECT_FALSE(differs_by_place(c.model, n));
      }
      expect_plain_results(net, every_code(n), driven);
    }
  }
}

// A call reads and writes buffers in order whatever their shapes: a labeled input and an output
// of the model's own sizes, of as many elements, take the table, and so does the Quantize that
// reads that output in its own shape.
TEST(CodeTables, ASubModelOfAnotherOutputShapeIsLookedUp) {
  const std::vector<uint8_t> model = ox::model({.nodes = {ox::node("Tanh", {"x"}, {"y"})},
                                                .inputs = {ox::vi("x", ox::kFloat, {1, 3, 5, 7})},
                                                .outputs = {ox::vi("y", ox::kFloat, {1, 3, 5, 7})},
                                                .opset = 15})
                                         .encode_to_vec();
  expect_plain_results(sub_model_chain(model, 105, nchw(1, 3, 5, 7), sizes({1, 3, 5, 7})), every_code(105), {0, 1, 2});
  expect_plain_results(sub_model_chain(model, 105, nhwc(1, 5, 7, 3), sizes({1, 3, 5, 7})), every_code(105), {0, 1, 2});
}

// Past the plan's bound of probes (every code at each of this many places), and where a run meets
// another model than planned, the call is the entry's.
TEST(CodeTables, ASubModelPastTheBoundOrChangedTakesTheEntry) {
  const uint64_t many = 20000;
  expect_plain_results(sub_model_chain(one_float_node("Neg", {}, {"x"}, many), many), {{codes(many, -128, 127, 0)}}, {0});
  const Net net = sub_model_chain(one_float_node("Neg", {}, {"x"}, 300), 300);
  const npu_ir::Graph original = net.graph();
  const Calculator planned(original, Calculator::Sessions::Kept);
  ASSERT_EQ(planned.table_driven().size(), 3u);
  npu_ir::Graph work = original;
  work.tensor_mut(net.inputs[0]).set_buffer(codes(300, -128, 127, 0));
  const TensorIndex model = net.ops[1].option.get_if<op::OnnxRuntime>()->model;
  const std::vector<uint8_t> other = one_float_node("Abs", {}, {"x"}, 300);
  work.tensor_mut(model).set_buffer(Buffer::from_slice(std::span<const uint8_t>(other)));
  npu_ir::Graph fresh = work;
  Calculator(fresh).calculate(fresh);
  LookedUp seen;
  planned.calculate(work, seen);
  EXPECT_EQ(seen.operators, (std::vector<uint64_t>{0}));
  for (const auto& [index, tensor] : fresh.tensors()) EXPECT_EQ(work.tensor(index).buffer(), tensor.buffer()) << index.value;
}

// Whether each operator's output held data when the run told of it, by an observer that reads
// no bytes (as a timing profile does, which lets a run leave results unwritten).
struct Written final : calculate::graph::Observer {
  std::vector<std::pair<uint64_t, bool>> heard;
  std::vector<uint64_t> looked;
  bool reads_tensors() const override { return false; }
  void looked_up(npu_ir::OperatorIndex index) override { looked.push_back(index.value); }
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double) override {
    heard.emplace_back(index.value, graph.tensor(graph.operator_at(index).option.first_output()).has_data());
  }
};

// A run that keeps its outputs alone leaves unwritten the floats that only later steps of their
// group read, each of which looks its result up from the root's codes: the Dequantize's and the
// sub-model's of a crossing, and the hard swish's sum, clip and product; what it keeps holds the
// plain path's bytes. A tensor the graph gives out, or one the run keeps, is written. Where a
// later step steps aside (its model changed since the plan), what it reads is written first, and
// the entry computes it with the plain path's bytes.
TEST(CodeTables, ARunOfOutputsOnlyLeavesUnwrittenWhatOnlyItsGroupReads) {
  using calculate::graph::CodeTables;
  using calculate::graph::Kept;
  const std::vector<uint8_t> neg = one_float_node("Neg", {}, {"x"}, 300);
  const std::vector<uint8_t> abs = one_float_node("Abs", {}, {"x"}, 300);
  Net swish_net;
  const TensorShape s = nchw(1, 2, 8, 40);
  const HardSwish swish = hard_swish(swish_net, swish_net.input(s, int8(-4, 5)), s);
  struct Case {
    std::string what;
    Net net;
    std::vector<TensorIndex> outputs;        // the graph's
    TensorIndex kept;                        // the one tensor the run keeps beside them
    std::vector<bool> written;               // per operator, as the run tells of it
    std::vector<uint64_t> looked;            // the operators from their tables
    const std::vector<uint8_t>* model = nullptr;  // the sub-model the run meets, where changed
  };
  const Net chain = sub_model_chain(neg, 300);
  const TensorIndex q = chain.ops[2].option.first_output(), d = chain.ops[0].option.first_output();
  const std::vector<Case> cases = {
      {"a crossing", chain, {q}, q, {false, false, true}, {0, 1, 2}},
      {"a crossing keeping its Dequantize", chain, {q}, d, {true, false, true}, {0, 1, 2}},
      {"a crossing giving out its Dequantize", chain, {q, d}, q, {true, false, true}, {0, 1, 2}},
      {"a crossing whose model changed", chain, {q}, q, {false, true, true}, {0}, &abs},
      {"a hard swish", swish_net, {swish.quotient}, swish.quotient, {false, false, false, true}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const npu_ir::Graph original(c.net.tensors, c.net.inputs, c.outputs, c.net.ops);
    const Calculator planned(original, Calculator::Sessions::Kept);
    const CodeTables tables(original, planned.order());
    // Planned so: the first step's output, which only the next reads, unless the graph gives it out.
    EXPECT_EQ(tables.defers(0), c.outputs.size() == 1);
    npu_ir::Graph work = original;
    work.tensor_mut(c.net.inputs[0]).set_buffer(codes(original.tensor(c.net.inputs[0]).shape().volume(), -128, 127, 0));
    if (c.model) {
      const TensorIndex model = c.net.ops[1].option.get_if<op::OnnxRuntime>()->model;
      work.tensor_mut(model).set_buffer(Buffer::from_slice(std::span<const uint8_t>(*c.model)));
    }
    npu_ir::Graph fresh = work;
    Calculator(fresh).calculate(fresh);
    Written seen;
    planned.calculate(work, seen, Kept::outputs_and({c.kept}));
    std::vector<bool> written;
    for (const auto& [op, held] : seen.heard) written.push_back(held);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(seen.looked, c.looked);
    for (TensorIndex t : c.outputs) EXPECT_EQ(work.tensor(t).buffer(), fresh.tensor(t).buffer()) << t.value;
    EXPECT_EQ(work.tensor(c.kept).buffer(), fresh.tensor(c.kept).buffer());
  }
}

// The compiler moves a Requantize before each Slice of one tensor, so that each requantizes the
// whole of it. Each Slice looks the Requantize's table up over its own elements instead (a row,
// every other element, a block of rows, a per-channel normalization's slice), and a run that keeps
// its outputs alone leaves the whole tensors unwritten, but one the graph gives out or a backward
// Slice reads (the entry's). Every tensor holds the plain path's bytes.
TEST(CodeTables, ASliceOfARequantizedTensorLooksUpItsOwnElements) {
  using calculate::graph::CodeTables;
  using calculate::graph::Kept;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Net n;
  const TensorShape s = sizes({4, 12});
  const TensorIndex x = n.input(s, int8(-4, 4));
  const TensorIndex row = n.slice(n.requantize(x, s, int8(-1, 1), -kInf, kInf), sizes({1, 12}), {1, 0}, {1, 1});
  const TensorIndex odd = n.slice(n.requantize(x, s, int8(-2, 3), -kInf, kInf), sizes({4, 6}), {0, 1}, {1, 2});
  const TensorIndex given = n.requantize(x, s, int8(-3, 2), -kInf, kInf);
  const TensorIndex rows = n.slice(given, sizes({2, 12}), {2, 0}, {1, 1});
  const TensorShape planes = nchw(1, 3, 4, 40);
  const TensorIndex normed = n.batch_norm(n.input(planes, int8(-4, 4)), planes, int8(-3, 3), 3);
  const TensorIndex part = n.slice(normed, nchw(1, 2, 4, 20), {0, 1, 0, 1}, {1, 1, 1, 2});
  // Backward: the entry's, and what it reads is written.
  const TensorIndex back = n.slice(n.requantize(x, s, int8(-2, 2), -kInf, kInf), sizes({4, 3}), {0, 11}, {1, -2});
  const std::vector<uint64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const Buffer y = codes(planes.volume(), -128, 127, 5);
  expect_plain_results(n, {{codes(48, -128, 127, 0), y}, {codes(48, -7, 9, 3), codes(planes.volume(), -20, 20, 1)}}, all);
  const std::vector<TensorIndex> outputs = {row, odd, given, rows, part, back};
  const npu_ir::Graph original(n.tensors, n.inputs, outputs, n.ops);
  const Calculator planned(original, Calculator::Sessions::Kept);
  EXPECT_EQ(CodeTables(original, planned.order()).sliced_steps(), 4u);
  npu_ir::Graph work = original;
  work.tensor_mut(x).set_buffer(codes(48, -128, 127, 0));
  work.tensor_mut(n.inputs[1]).set_buffer(y);
  npu_ir::Graph fresh = work;
  Calculator(fresh).calculate(fresh);
  Written seen;
  planned.calculate(work, seen, Kept::outputs_and());
  std::vector<std::pair<uint64_t, bool>> want;
  for (uint64_t op = 0; op < 10; ++op) want.emplace_back(op, op % 2 == 1 || op == 4 || op == 8);
  std::sort(seen.heard.begin(), seen.heard.end());
  EXPECT_EQ(seen.heard, want);
  for (TensorIndex t : outputs) EXPECT_EQ(work.tensor(t).buffer(), fresh.tensor(t).buffer()) << t.value;
}

// Slices of results of several channels: channels last (a constant along the last axis: every
// element its own channel), rows of two channels, whole rows across a channel bound, the last
// axis strided so that a run steps through the channels, and per-channel planes of long and of
// short runs a step, the latter one run across channel bounds; floats a Dequantize computes. Each
// holds the plain path's bytes, whole and alone.
TEST(CodeTables, ASliceOfSeveralChannelsLooksUpEachElementInItsChannel) {
  using calculate::graph::CodeTables;
  using calculate::graph::Kept;
  Net n;
  const TensorShape tokens = sizes({1, 5, 16});
  std::vector<int8_t> g(16);
  for (int8_t i = 0; i < 16; ++i) g[i] = static_cast<int8_t>(40 + 5 * i);
  const TensorIndex gamma = n.constant<int8_t>(sizes({16}), int8(0, 1), g);
  const TensorIndex m = n.binary<op::Mul>(n.input(tokens, int8(-3, 3)), gamma, tokens, int8(-3, 3));
  const TensorShape long_planes = nchw(1, 3, 4, 40), short_planes = nchw(1, 3, 2, 39);
  const TensorIndex wide = n.batch_norm(n.input(long_planes, int8(-4, 4)), long_planes, int8(-3, 3), 3);
  const TensorIndex narrow = n.batch_norm(n.input(short_planes, int8(-4, 4)), short_planes, int8(-3, 3), 3);
  const TensorIndex floats = n.unary<op::Dequantize>(n.input(sizes({4, 40}), int8(-2, 2)), sizes({4, 40}), ElementType::float32());
  const std::vector<TensorIndex> outputs = {
      n.slice(m, sizes({1, 2, 16}), {0, 1, 0}, {1, 1, 1}),
      n.slice(m, sizes({1, 5, 8}), {0, 0, 0}, {1, 1, 2}),
      n.slice(m, sizes({1, 2, 5}), {0, 1, 1}, {1, 2, 3}),
      n.slice(m, sizes({1, 5, 2}), {0, 0, 7}, {1, 1, 1}),
      n.slice(wide, nchw(1, 2, 4, 40), {0, 1, 0, 0}, {1, 1, 1, 1}),
      n.slice(wide, nchw(1, 2, 4, 13), {0, 0, 0, 2}, {1, 2, 1, 3}),
      n.slice(narrow, nchw(1, 3, 2, 13), {0, 0, 0, 0}, {1, 1, 1, 3}),
      n.slice(floats, sizes({2, 40}), {1, 0}, {1, 1}),
      n.slice(floats, sizes({4, 7}), {0, 3}, {1, 5}),
  };
  const std::vector<std::vector<Buffer>> feeds = {
      {codes(80, -128, 127, 0), codes(long_planes.volume(), -128, 127, 5), codes(short_planes.volume(), -128, 127, 9),
       codes(160, -128, 127, 4)},
      {codes(80, -20, 30, 3), codes(long_planes.volume(), -7, 9, 1), codes(short_planes.volume(), 100, 127, 2),
       codes(160, -3, 3, 0)}};
  expect_plain_results(n, feeds, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const npu_ir::Graph original(n.tensors, n.inputs, outputs, n.ops);
  const Calculator planned(original, Calculator::Sessions::Kept);
  EXPECT_EQ(CodeTables(original, planned.order()).sliced_steps(), outputs.size());
  npu_ir::Graph work = original;
  for (size_t k = 0; k < n.inputs.size(); ++k) work.tensor_mut(n.inputs[k]).set_buffer(feeds[0][k]);
  npu_ir::Graph fresh = work;
  Calculator(fresh).calculate(fresh);
  planned.calculate(work, Kept::outputs_and());
  for (TensorIndex t : outputs) EXPECT_EQ(work.tensor(t).buffer(), fresh.tensor(t).buffer()) << t.value;
  for (TensorIndex t : {m, wide, narrow, floats}) EXPECT_FALSE(work.tensor(t).has_data()) << t.value;
}

// The most bytes the graph's inputs and the results of a run hold as it tells of each operator,
// counted from what holds data then (before what the operator read last is released), by an
// observer that reads no bytes, or says it does (which keeps the run from deferring).
struct HeldPeak final : calculate::graph::Observer {
  bool reads = false;
  std::vector<TensorIndex> counted;  // the graph's inputs and every operator's outputs
  uint64_t peak = 0;
  bool reads_tensors() const override { return reads; }
  void computed(npu_ir::OperatorIndex, const npu_ir::Graph& graph, double) override {
    uint64_t held = 0;
    for (TensorIndex t : counted) {
      if (graph.tensor(t).has_data()) held += Calculator::tensor_bytes(graph, t);
    }
    peak = std::max(peak, held);
  }
};

// peak_bytes follows the plan the run takes: one that leaves its group's floats unwritten counts
// none of them (and holds what their late writing would read), so its figure is below that of the
// same run when an observer reads the tensors; each is the peak the run held.
TEST(CodeTables, ThePeakOfARunIsThatOfThePlanItTakes) {
  using calculate::graph::Kept;
  const std::vector<uint8_t> neg = one_float_node("Neg", {}, {"x"}, 300);
  Net swish_net;
  const TensorShape s = nchw(1, 2, 8, 40);
  const HardSwish swish = hard_swish(swish_net, swish_net.input(s, int8(-4, 5)), s);
  const Net chain = sub_model_chain(neg, 300);
  struct Case {
    std::string what;
    Net net;
    std::vector<TensorIndex> outputs;
  };
  const std::vector<Case> cases = {
      {"a crossing", chain, {chain.ops[2].option.first_output()}},
      {"a hard swish", swish_net, {swish.quotient}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const npu_ir::Graph original(c.net.tensors, c.net.inputs, c.outputs, c.net.ops);
    const Calculator planned(original, Calculator::Sessions::Kept);
    std::vector<TensorIndex> counted = c.net.inputs;
    for (const auto& op : c.net.ops) op.option.append_outputs(counted);
    uint64_t figures[2] = {}, held[2] = {};
    for (bool reads : {false, true}) {
      HeldPeak seen;
      seen.reads = reads;
      seen.counted = counted;
      npu_ir::Graph work = original;
      work.tensor_mut(c.net.inputs[0]).set_buffer(codes(original.tensor(c.net.inputs[0]).shape().volume(), -128, 127, 0));
      planned.calculate(work, seen, Kept::outputs_and());
      figures[reads] = planned.peak_bytes(original, Kept::outputs_and(), &seen);
      held[reads] = seen.peak;
    }
    EXPECT_EQ(figures[0], held[0]);
    EXPECT_EQ(figures[1], held[1]);
    EXPECT_LT(figures[0], figures[1]);
    // Without an observer a run defers as with one that reads nothing.
    EXPECT_EQ(planned.peak_bytes(original, Kept::outputs_and()), figures[0]);
  }
}

// The layers of the report that f throws, outermost first; kNoError alone when f returns normally.
std::vector<std::string> report_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const npu_utils::ErrorReport& e) {
    return e.chain();
  }
  return {npu_utils::testing::kNoError};
}

// A step left unwritten is written when a later step of its group steps aside. What it reads then
// is still held, though its last planned read was the deferred step itself: here the Tanh's codes,
// which a Mean reads before the Add and which the run keeps from the Add until the last step that
// may write it. Whether the later step's constant changed since the plan (the run gives the plain
// path's bytes) or the root meets codes its probe failed on (the run fails as the entry does, on
// that step), what was written late is released after its last reader like any result.
TEST(CodeTables, ADeferredStepWrittenLateFindsWhatItReadsAndIsReleased) {
  using calculate::graph::CodeTables;
  using calculate::graph::Kept;
  Net n;
  const TensorShape s = sizes({3, 400});
  const TensorIndex x = n.input(s, int8(-4, 4));
  const TensorIndex q = n.unary<op::Tanh>(x, s, int8(-1, 1));
  const TensorIndex mean = n.mean(q, sizes({3, 1}), int8(-1, 1), {AxisIndex(1)}, npu_ir_common::unbounded_clip_range());
  // Near -40 at the far zero point's scale: below -40.96 (a Tanh below about -0.55) the codes fail
  // the next Add's shift.
  const TensorIndex forty = n.tensors.push(tensor_from_reals(sizes({1}), int8(-64, 0), {-40.5}));
  const TensorIndex p = n.binary<op::Add>(q, forty, s, far_zero_point());
  const TensorIndex five = n.constant<int8_t>(sizes({1}), int8(-1, 1), {5});
  const TensorIndex out = n.binary<op::Add>(p, five, s, int8(-4, 4));
  const npu_ir::Graph original(n.tensors, n.inputs, {mean, out}, n.ops);
  const Calculator planned(original, Calculator::Sessions::Kept);
  std::vector<uint64_t> driven;
  for (npu_ir::OperatorIndex i : planned.table_driven()) driven.push_back(i.value);
  ASSERT_EQ(driven, (std::vector<uint64_t>{0, 2, 3}));
  const CodeTables tables(original, planned.order());
  ASSERT_EQ(planned.order()[2].value, 2u);
  EXPECT_FALSE(tables.defers(0));  // the Mean reads it
  EXPECT_TRUE(tables.defers(2));
  // Whether the Add's output held data as the run told of each operator, by an observer that reads
  // no bytes (which lets the run defer).
  struct Holds final : calculate::graph::Observer {
    TensorIndex t;
    std::vector<bool> held;
    bool reads_tensors() const override { return false; }
    void computed(npu_ir::OperatorIndex, const npu_ir::Graph& graph, double) override {
      held.push_back(graph.tensor(t).has_data());
    }
  };
  struct Case {
    std::string what;
    Buffer codes;
    int8_t five;             // the last Add's constant as the run meets it
    std::vector<bool> held;  // the Add's output, per operator as the run tells of it
    bool fails;
  };
  const std::vector<Case> cases = {
      {"nothing steps aside", codes(1200, 0, 127, 0), 5, {false, false, false, false}, false},
      {"the last step's constant changed", codes(1200, 0, 127, 0), 9, {false, false, false, true}, false},
      {"the root meets the last step's failed codes", codes(1200, -128, 127, 0), 5, {false, false, false}, true},
  };
  npu_ir::Graph work = original;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    work.tensor_mut(x).set_buffer(c.codes);
    work.tensor_mut(five).set_buffer(Buffer::from_slice(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&c.five), 1)));
    npu_ir::Graph fresh = work;
    const std::vector<std::string> plain = report_of([&] { Calculator(fresh).calculate(fresh); });
    EXPECT_EQ(plain.front() != npu_utils::testing::kNoError, c.fails) << plain.front();
    Holds seen;
    seen.t = p;
    EXPECT_EQ(report_of([&] { planned.calculate(work, seen, Kept::outputs_and()); }), plain);
    EXPECT_EQ(seen.held, c.held);
    if (!c.fails) {
      for (TensorIndex t : {mean, out}) EXPECT_EQ(work.tensor(t).buffer(), fresh.tensor(t).buffer()) << t.value;
      // Released after their last readers, whoever wrote them and when.
      EXPECT_FALSE(work.tensor(q).has_data());
      EXPECT_FALSE(work.tensor(p).has_data());
    }
    planned.reset(work, original);
  }
}

}  // namespace
}  // namespace npu_executor_common::testing
