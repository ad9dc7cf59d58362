// The per-operator entry: readiness, pass-through, routing, clipping and installing outputs, and
// the forwarding, conversion and refusing arms of its family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "../src/calculate_entry.h"
#include "executor_fixture.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_executor_common/calculate/pass_through.h"
#include "npu_ir/operator.h"
#include "npu_ir_common/axis_operation.h"
#include "onnx_fixture.h"
#include "npu_onnx/ort.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"

namespace npu_executor_common::testing {
namespace {

ElementType int32() { return ElementType(ElementKind::Int32, npu_ir_common::QuantizationInfo::boundless()); }

TEST(Entry, IsaInstructionIsRefusedBeforeItsInputsAreLookedAt) {
  ExecutorFixture f;
  op::IsaInstruction isa;
  isa.inputs = {TensorIndex(7)};
  EXPECT_EQ(f.run_error(isa), "IsaInstruction should be handled as an executable.");
}

TEST(Entry, InputsMustBePresentAndHoldData) {
  ExecutorFixture f;
  TensorIndex ready = f.add<float>(sizes({2}), {}, {1, 2});
  TensorIndex empty = f.add_empty(sizes({2}));
  TensorIndex out = f.add_empty(sizes({2}));
  op::Mlir missing;
  missing.inputs = {ready, TensorIndex(42)};
  missing.outputs = {out};
  EXPECT_EQ(f.run_error(missing), "no tensor exists for 42");
  op::Mlir unready;
  unready.inputs = {ready, empty};
  unready.outputs = {out};
  EXPECT_EQ(f.run_error(unready), "operator inputs are not ready. OperatorOption: " +
                                      npu_ir::debug_string(OperatorOption(unready)) + ", TensorIndex: TensorIndex(1)");
  op::Mlir both_ready;
  both_ready.inputs = {ready};
  both_ready.outputs = {out};
  EXPECT_EQ(f.run_error(both_ready), "mlir feature is disabled");
}

TEST(Entry, ReshapeSharesTheInputStorageOrFailsVerificationAfterInstalling) {
  ExecutorFixture f;
  TensorIndex in = f.add<float>(sizes({2, 3}), {}, {1, 2, 3, 4, 5, 6});
  TensorIndex out = f.add_empty(sizes({3, 2}));
  TensorIndex small = f.add_empty(sizes({5}));
  f.run(op::Reshape{in, out});
  EXPECT_TRUE(f.tensor(out).buffer().shares_storage_with(f.tensor(in).buffer()));
  EXPECT_EQ(f.stored<float>(out), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_NE(f.run_error(op::Reshape{in, small}).find("Invalid buffer length(24 B) != (20 B)"), std::string::npos);
  // The rejected buffer stays installed: nothing is rolled back.
  EXPECT_TRUE(f.tensor(small).buffer().shares_storage_with(f.tensor(in).buffer()));
}

TEST(Entry, RetypeReadsTheSameBytesUnderTheOutputType) {
  ExecutorFixture f;
  TensorIndex in = f.add<int8_t>(sizes({2}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), {-1, 5});
  TensorIndex out = f.add_empty(sizes({2}), ElementType(ElementKind::Uint8, npu_ir_common::QuantizationInfo::boundless()));
  f.run(op::Retype{in, out});
  EXPECT_EQ(f.stored<uint8_t>(out), (std::vector<uint8_t>{255, 5}));
  EXPECT_TRUE(f.tensor(out).buffer().shares_storage_with(f.tensor(in).buffer()));
}

TEST(Entry, RequantizeThatChangesNothingPassesTheBufferThrough) {
  ExecutorFixture f;
  TensorIndex in = f.add(tensor_from_reals(sizes({3}), int8(-1, 1), {-1, 0, 0.5}));
  TensorIndex out = f.add_empty(sizes({3}), int8(-1, 1));
  op::Requantize r{in, out, {-kInf, kInf}};
  f.run(r);
  EXPECT_TRUE(f.tensor(out).buffer().shares_storage_with(f.tensor(in).buffer()));
}

TEST(Entry, RequantizeClipsIntoItsRangeInRealTerms) {
  ExecutorFixture f;
  const std::vector<double> values = {-8, -1, 0, 2.5, 6, 7.9};
  for (ElementType in_type : {int8(-8, 8), uint8(-8, 8)}) {
    TensorIndex in = f.add(tensor_from_reals(sizes({6}), in_type, values));
    TensorIndex out = f.add_empty(sizes({6}), int8(-8, 8));
    f.run(op::Requantize{in, out, {0, 6}});
    const ElementType& t = f.tensor(out).element_type();
    const double step = t.scale();
    for (double v : f.reals(out)) {
      EXPECT_GE(v, 0 - step / 2);
      EXPECT_LE(v, 6 + step / 2);
    }
    const std::vector<double> got = f.reals(out);
    EXPECT_NEAR(got[3], 2.5, step);
    EXPECT_NEAR(got[0], 0, step / 2);
  }
}

// Scales 2^70 apart: the device's multiplication stops on the left shift, and the operator is
// refused with that text (the scales come with the graph, from outside).
TEST(Entry, AnArithmeticStopOnTheOperandsRefusesTheOperator) {
  ExecutorFixture f;
  TensorIndex in = f.add<int8_t>(sizes({2}), ElementType::new_int8(0, std::ldexp(1.0, 70)), {1, 2});
  TensorIndex out = f.add_empty(sizes({2}), ElementType::new_int8(0, 1.0));
  EXPECT_EQ(f.run_error(op::Requantize{in, out, {-kInf, kInf}}), "attempt to shift left with overflow");
  EXPECT_FALSE(f.tensor(out).has_data());
}

TEST(Entry, QuantizeAndDequantizeConvertThroughReals) {
  ExecutorFixture f;
  TensorIndex x = f.add<float>(sizes({4}), {}, {-1.0f, 0.0f, 0.5f, 1.0f});
  TensorIndex q = f.add_empty(sizes({4}), uint8(-1, 1));
  TensorIndex back = f.add_empty(sizes({4}));
  f.run(op::Quantize{x, q});
  f.run(op::Dequantize{q, back});
  const auto [scale, zp] = f.tensor(q).element_type().scale_and_zero_point();
  const std::vector<uint8_t> codes = f.stored<uint8_t>(q);
  const std::vector<float> real = f.stored<float>(back);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(real[i], static_cast<float>((int(codes[i]) - zp) * scale)) << i;
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[3], 255);
}

TEST(Entry, TestDynamicCodeAddsATriangularNumberToTheFirstValue) {
  struct Case {
    std::vector<uint32_t> input;
    uint64_t degree;
    std::vector<uint32_t> want;
  };
  for (const Case& c : {Case{{5, 7, 9}, 4, {11, 0, 0}}, Case{{5, 7, 9}, 0, {5, 0, 0}}, Case{{5, 7, 9}, 1, {5, 0, 0}},
                        Case{{4294967295u}, 2, {0}}}) {
    ExecutorFixture f;
    TensorIndex in = f.add<uint32_t>(sizes({c.input.size()}), int32(), c.input);
    TensorIndex out = f.add_empty(sizes({c.input.size()}), int32());
    op::TestDynamicCode o;
    o.input = in;
    o.output = out;
    o.degree = c.degree;
    f.run(o);
    EXPECT_EQ(f.stored<uint32_t>(out), c.want) << c.degree;
  }
  ExecutorFixture f;
  TensorIndex in = f.add<uint32_t>(sizes({1}), int32(), {1});
  op::TestDynamicCode huge;
  huge.input = in;
  huge.output = in;
  huge.degree = uint64_t{1} << 40;
  EXPECT_EQ(f.run_error(huge), "attempt to multiply with overflow");
}

TEST(Entry, KindsTheHostDoesNotComputeAreRefusedByName) {
  ExecutorFixture f;
  TensorIndex in = f.add<float>(sizes({1}), {}, {1});
  TensorIndex out = f.add_empty(sizes({1}));
  op::Primitive p;
  p.inputs = {in};
  p.output = out;
  EXPECT_EQ(f.run_error(p), "not yet implemented");
  op::Aten a;
  a.inputs = {in};
  a.output = out;
  EXPECT_EQ(f.run_error(a), "not yet implemented");
  // The entry hands a VantorinCommand to its command module, which refuses one without input.
  op::VantorinCommand v;
  v.outputs = {out};
  EXPECT_EQ(f.run_error(v), "no sram input");
}

// Words whose computations stop as a broken invariant of the device arithmetic would: the entry
// refuses the operator with the text (npu::Error) on every computing road, the command's too.
struct StoppingWords {
  static const Tensor& get(const TensorMap& map, TensorIndex i) { return map.try_get(i); }
  static Tensor& get_mut(TensorMap& map, TensorIndex i) { return map.try_get_mut(i); }
  template <class F>
  static decltype(auto) guard(F&& f) {
    return f();
  }
  static npu_ir_common::Buffer dispatch(const npu_ir::OperatorOption&, const TensorMap&) {
    throw npu::Panic("attempt to shift left with overflow");
  }
  static std::vector<npu_ir_common::Buffer> command(const TensorMap&, const npu_ir::OperatorOption&) {
    throw npu::Panic("index out of bounds: the len is 2 but the index is 7");
  }
};

TEST(Entry, StopsInTheComputationAreRefusals) {
  ExecutorFixture f;
  TensorIndex in = f.add<float>(sizes({1}), {}, {1});
  TensorIndex out = f.add_empty(sizes({1}));
  op::VantorinCommand v;
  v.outputs = {out};
  for (const auto& [option, text] : std::vector<std::pair<npu_ir::OperatorOption, std::string>>{
           {op::Sigmoid{in, out}, "attempt to shift left with overflow"},
           {v, "index out of bounds: the len is 2 but the index is 7"}}) {
    try {
      calculate::entry::calculate_host_operator<StoppingWords>(option, f.map);
      ADD_FAILURE() << "no refusal";
    } catch (const npu::Error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(Entry, SubGraphComputesItsBodyAndBindsOutputsByPosition) {
  ExecutorFixture f;
  TensorIndex a = f.add<float>(sizes({2}), {}, {1, 2});
  TensorIndex extra = f.add<float>(sizes({2}), {}, {3, 4});
  TensorIndex out = f.add_empty(sizes({1, 2}));
  TensorIndex untouched = f.add_empty(sizes({2}));
  npu_ir::SubGraph body;
  body.tensors.insert(TensorIndex(0), shape_only(sizes({2})));
  body.tensors.insert(TensorIndex(1), shape_only(sizes({2, 1})));
  body.tensors.insert(TensorIndex(2), shape_only(sizes({1, 2})));
  body.inputs = {TensorIndex(0)};
  body.outputs = {TensorIndex(2)};
  body.operators.operators = {npu_ir::Operator(OperatorOption(op::Reshape{TensorIndex(0), TensorIndex(1)})),
                              npu_ir::Operator(OperatorOption(op::Reshape{TensorIndex(1), TensorIndex(2)}))};
  op::SubGraph s;
  s.inputs = {a, extra};
  s.outputs = {out, untouched};
  s.inner = body;
  f.run(s);
  EXPECT_EQ(f.stored<float>(out), (std::vector<float>{1, 2}));
  EXPECT_TRUE(f.tensor(out).buffer().shares_storage_with(f.tensor(a).buffer()));
  EXPECT_FALSE(f.tensor(untouched).has_data());

  // A failing inner operator reaches the caller with the inner calculator's context.
  op::SubGraph failing = s;
  failing.inner.operators.operators.push_back(npu_ir::Operator(OperatorOption(op::Primitive{})));
  EXPECT_EQ(f.run_error(failing), "calculating operator#2 failed.");
}

TEST(Entry, OutputListHelpers) {
  std::vector<TensorIndex> indices = {TensorIndex(1), TensorIndex(2), TensorIndex(3)};
  std::vector<Buffer> buffers = {Buffer::allocate(4), Buffer::allocate(8)};
  calculate::CalculatedOutputs zipped = calculate::zip_outputs(indices, buffers);
  ASSERT_EQ(zipped.size(), 2u);
  EXPECT_EQ(zipped[1].index, TensorIndex(2));
  EXPECT_TRUE(zipped[1].buffer.shares_storage_with(buffers[1]));
  EXPECT_EQ(calculate::take_last_output(zipped).index, TensorIndex(2));
  calculate::take_last_output(zipped);
  EXPECT_EQ(error_of([&] { calculate::take_last_output(zipped); }), "No output tensor yet");
}

TEST(Entry, TimingEventIsTracedPerComputedOperatorOnly) {
  namespace log = npu_utils::log;
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedDefault scope(std::make_shared<log::Dispatcher>(std::make_shared<log::MaxLevelFilter>(log::LevelFilter::Trace), sink));
  ExecutorFixture f;
  TensorIndex in = f.add<float>(sizes({2}), {}, {1, 2});
  TensorIndex same = f.add_empty(sizes({2}));
  TensorIndex other = f.add_empty(sizes({1, 2}));
  f.run(op::Reshape{in, same});   // passes through: no event
  f.run(op::Reshape{in, other});  // computed
  std::vector<std::string> timing;
  for (const std::string& m : sink->messages()) {
    if (m.starts_with("elapsed time for calculate ")) timing.push_back(m);
  }
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_TRUE(timing[0].starts_with("elapsed time for calculate Reshape: ")) << timing[0];
  EXPECT_TRUE(timing[0].ends_with(" ms")) << timing[0];
}

}  // namespace
}  // namespace npu_executor_common::testing

namespace npu_executor_common::testing {
namespace {

// A one-node ONNX model y = Relu(x) over a float input of the given dimensions (a string is a
// symbolic dimension).
std::vector<uint8_t> relu_model(std::optional<std::vector<npu_ir::testing::Dim>> dims) {
  using namespace npu_ir::testing;
  auto info = [&](std::string name) { return dims ? vi(name, kFloat, *dims) : vi_unshaped(name, kFloat); };
  return model({.nodes = {node("Relu", {"x"}, {"y"})}, .inputs = {info("x")}, .outputs = {info("y")}}).encode_to_vec();
}

TEST(Entry, OnnxRuntimeResolvesDynamicOutputsAndKeepsStaticOnes) {
  // Open, unknown-rank and fixed input dimensions.
  for (int form = 0; form < 3; ++form) {
    const bool dynamic = form != 2;
    ExecutorFixture f;
    const std::vector<uint8_t> bytes =
        form == 0 ? relu_model(std::vector<npu_ir::testing::Dim>{std::string("n"), int64_t{3}})
                  : form == 1 ? relu_model(std::nullopt) : relu_model(std::vector<npu_ir::testing::Dim>{2, 3});
    const TensorIndex model = f.add<uint8_t>(sizes({bytes.size()}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), bytes);
    const TensorIndex x = f.add<float>(sizes({2, 3}), {}, {-1, 2, -3, 4, -5, 6});
    const TensorShape out_shape = dynamic ? TensorShape(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{2}})
                                          : sizes({2, 3});
    const TensorIndex y = f.add_empty(out_shape);
    op::OnnxRuntime o;
    o.inputs = {x};
    o.outputs = {y};
    o.model = model;
    f.run(o);
    EXPECT_EQ(f.stored<float>(y), (std::vector<float>{0, 2, 0, 4, 0, 6}));
    if (dynamic) {
      ASSERT_TRUE(f.tensor(y).shape().is_dynamic());
      EXPECT_EQ(f.tensor(y).shape().stored_sizes(), (std::vector<uint64_t>{2, 3}));
    } else {
      EXPECT_EQ(f.tensor(y).shape(), sizes({2, 3}));
    }
  }
}

// A model whose declared output dimensions are not those of the output its node makes: the call
// gives the output as made (ONNX Runtime would refuse buffers of the declared dimensions), and the
// lent input's bytes stay as they were.
TEST(Entry, OnnxRuntimeOutputOfOtherDimensionsThanDeclaredIsTheOneMade) {
  using namespace npu_ir::testing;
  const std::vector<uint8_t> bytes =
      model({.nodes = {node("Relu", {"x"}, {"y"})}, .inputs = {vi("x", kFloat, {2, 3})}, .outputs = {vi("y", kFloat, {3, 2})}})
          .encode_to_vec();
  ExecutorFixture f;
  const TensorIndex model_index = f.add<uint8_t>(sizes({bytes.size()}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), bytes);
  const TensorIndex x = f.add<float>(sizes({2, 3}), {}, {-1, 2, -3, 4, -5, 6});
  const TensorIndex y = f.add_empty(TensorShape(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{2}}));
  op::OnnxRuntime o;
  o.inputs = {x};
  o.outputs = {y};
  o.model = model_index;
  calculate::OnnxRuntimeSessions sessions;
  for (int call = 0; call < 2; ++call) {
    calculate::calculate(o, f.map, &sessions);
    EXPECT_EQ(f.stored<float>(y), (std::vector<float>{0, 2, 0, 4, 0, 6}));
    EXPECT_EQ(f.tensor(y).shape().stored_sizes(), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(f.stored<float>(x), (std::vector<float>{-1, 2, -3, 4, -5, 6}));
  }
}

// The operator feeds the inputs the node reads, not every name of the session: an input that is
// also an initializer (listed as a graph input, so ONNX Runtime names it) keeps its stored value,
// and a tensor the node reads twice is one model input. Feeding every session input name, one
// buffer each, would refuse both models.
TEST(Entry, OnnxRuntimeFeedsTheNodesInputsNotEverySessionName) {
  using namespace npu_ir::testing;
  struct Case {
    const char* what;
    ModelSpec spec;
    size_t feeds;
    std::vector<float> want;
  } cases[] = {
      {"an overridable initializer",
       {.nodes = {node("Add", {"x", "w"}, {"y"})},
        .inputs = {vi("x", kFloat, {3}), vi("w", kFloat, {3})},
        .outputs = {vi("y", kFloat, {3})},
        .initializers = {init_f("w", {3}, {10, 20, 30})}},
       1,
       {11, 22, 33}},
      {"one tensor read twice",
       {.nodes = {node("Mul", {"x", "x"}, {"y"})}, .inputs = {vi("x", kFloat, {3})}, .outputs = {vi("y", kFloat, {3})}},
       2,
       {1, 4, 9}},
  };
  for (Case& c : cases) {
    ExecutorFixture f;
    const std::vector<uint8_t> bytes = model(c.spec).encode_to_vec();
    const TensorIndex m = f.add<uint8_t>(sizes({bytes.size()}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), bytes);
    const TensorIndex x = f.add<float>(sizes({3}), {}, {1, 2, 3});
    const TensorIndex y = f.add_empty(sizes({3}));
    op::OnnxRuntime o;
    o.inputs = std::vector<TensorIndex>(c.feeds, x);
    o.outputs = {y};
    o.model = m;
    f.run(o);
    EXPECT_EQ(f.stored<float>(y), c.want) << c.what;
  }
}

// The model comes with the operator: one whose loop body holds a Constant without its value,
// on which ONNX Runtime would crash, is refused before the library sees it.
TEST(Entry, OnnxRuntimeRefusesALoopBodyConstantWithoutItsValue) {
  using namespace npu_ir::testing;
  npu_onnx::GraphProto body;
  body.name = "body";
  body.node = {node("Identity", {"cond_in"}, {"cond_out"}), node("Constant", {}, {"one"}),
               node("Add", {"y_in", "one"}, {"y_out"})};
  body.input = {vi("i", kInt64, {}), vi("cond_in", kBool, {}), vi("y_in", kFloat, {1})};
  body.output = {vi("cond_out", kBool, {}), vi("y_out", kFloat, {1})};
  npu_onnx::AttributeProto graph;
  graph.name = "body";
  graph.type = npu_onnx::AttributeType::Graph;
  graph.g = body;
  const std::vector<uint8_t> bytes =
      model({.nodes = {node("Loop", {"n", "cond", "y"}, {"y_last"}, {graph})},
             .inputs = {vi("n", kInt64, {}), vi("cond", kBool, {}), vi("y", kFloat, {1})},
             .outputs = {vi("y_last", kFloat, {1})}})
          .encode_to_vec();
  ExecutorFixture f;
  const TensorIndex m = f.add<uint8_t>(sizes({bytes.size()}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), bytes);
  const TensorIndex n = f.add<int64_t>(sizes({1}), ElementType(ElementKind::Int64), {2});
  const TensorIndex cond = f.add<uint8_t>(sizes({1}), ElementType(ElementKind::Bool), {1});
  const TensorIndex y = f.add<float>(sizes({1}), {}, {1});
  op::OnnxRuntime o;
  o.inputs = {n, cond, y};
  o.outputs = {f.add_empty(sizes({1}))};
  o.model = m;
  EXPECT_EQ(f.run_error(o), "Constant node 'one_node' needs exactly one attribute, its value; it has 0");
}

// Sessions kept for many calls serve each model alone, give the bytes and shapes of a session made
// for the call, input after input, and keep no failed model: it fails again, with the same text.
TEST(Entry, OnnxRuntimeSessionsKeptForManyCallsGiveThePerCallResults) {
  const std::vector<uint8_t> open = relu_model(std::vector<npu_ir::testing::Dim>{std::string("n"), int64_t{3}});
  const std::vector<uint8_t> fixed = relu_model(std::vector<npu_ir::testing::Dim>{2, 3});
  calculate::OnnxRuntimeSessions sessions;
  const auto first = sessions.session(open);
  EXPECT_EQ(sessions.session(open), first);
  EXPECT_NE(sessions.session(fixed), first);
  const TensorShape undetermined(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{2}});
  for (const std::vector<uint8_t>* bytes : {&open, &fixed, &open}) {
    for (const std::vector<float>& values : {std::vector<float>{-1, 2, -3, 4, -5, 6}, std::vector<float>{6, -5, 4, -3, 2, -1}}) {
      ExecutorFixture per_call, kept;
      TensorIndex y;
      for (ExecutorFixture* f : {&per_call, &kept}) {
        op::OnnxRuntime o;
        o.model = f->add<uint8_t>(sizes({bytes->size()}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), *bytes);
        o.inputs = {f->add<float>(sizes({2, 3}), {}, values)};
        y = f->add_empty(bytes == &open ? undetermined : sizes({2, 3}));
        o.outputs = {y};
        if (f == &per_call) {
          f->run(o);
        } else {
          calculate::calculate(o, f->map, &sessions);
        }
      }
      EXPECT_EQ(kept.stored<float>(y), per_call.stored<float>(y));
      EXPECT_EQ(kept.tensor(y).shape(), per_call.tensor(y).shape());
    }
  }
  const std::vector<uint8_t> broken = {1, 2, 3};
  const std::string text = error_of([&] { calculate::OnnxRuntimeSessions own; own.session(broken); });
  EXPECT_NE(text, npu_utils::testing::kNoError);
  EXPECT_EQ(error_of([&] { sessions.session(broken); }), text);
  EXPECT_EQ(error_of([&] { sessions.session(broken); }), text);
}

// The OnnxRuntime operator of the model `bytes` (q of a and b, all [4] of `type`, Int32 or Int64) run
// on a = {7, 8, 9, 10} and b = `divisor` through `sessions`, or through a session of its own: q.
std::vector<std::int64_t> divided(const std::vector<uint8_t>& bytes, std::int32_t type, std::vector<std::int64_t> divisor,
                                  calculate::OnnxRuntimeSessions* sessions) {
  using namespace npu_ir::testing;
  ExecutorFixture f;
  op::OnnxRuntime o;
  o.model = f.add<uint8_t>(sizes({bytes.size()}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()),
                           bytes);
  const auto add = [&](std::vector<std::int64_t> v) {
    if (type == kInt64) return f.add<std::int64_t>(sizes({4}), ElementType(ElementKind::Int64), v);
    return f.add<std::int32_t>(sizes({4}), int32(), std::vector<std::int32_t>(v.begin(), v.end()));
  };
  o.inputs = {add({7, 8, 9, 10}), add(std::move(divisor))};
  const TensorIndex q = f.add_empty(sizes({4}), type == kInt64 ? ElementType(ElementKind::Int64) : int32());
  o.outputs = {q};
  if (sessions != nullptr) {
    calculate::calculate(o, f.map, sessions);
  } else {
    f.run(o);
  }
  if (type == kInt64) return f.stored<std::int64_t>(q);
  std::vector<std::int64_t> out;
  for (std::int32_t v : f.stored<std::int32_t>(q)) out.push_back(v);
  return out;
}

// An integer Div or Mod whose divisor the caller feeds holds a 0: ONNX Runtime's kernel would trap
// (SIGFPE) and end the process, so the call is refused first, naming the node, the element and the
// step and sample of the run, and the same session serves the next call.
TEST(Entry, OnnxRuntimeRefusesAFedZeroDivisorBeforeTheCallAndServesTheNext) {
  using namespace npu_ir::testing;
  for (const std::string op : {"Div", "Mod"}) {
    for (const std::int32_t type : {kInt32, kInt64}) {
      NodeProto n = node(op, {"a", "b"}, {"q"});
      n.name = "d";
      const std::vector<uint8_t> bytes =
          model({.nodes = {n}, .inputs = {vi("a", type, {4}), vi("b", type, {4})}, .outputs = {vi("q", type, {4})}})
              .encode_to_vec();
      calculate::OnnxRuntimeSessions sessions;
      for (const bool kept : {false, true}) {
        const auto run = [&](std::vector<std::int64_t> divisor) {
          return divided(bytes, type, std::move(divisor), kept ? &sessions : nullptr);
        };
        const std::string tail =
            ", and an integer division by zero has no result: give data for which no divisor is 0";
        EXPECT_EQ(error_of([&] { run({1, 2, 0, 3}); }),
                  "node 'd' (" + op + ") divides by zero at element 2 of its divisor" + tail);
        {
          const npu_onnx::ort::StepScope step(npu_onnx::ort::RunStep::HostRun, 5);
          EXPECT_EQ(error_of([&] { run({0, 2, 1, 3}); }),
                    "node 'd' (" + op + ") divides by zero at element 0 of its divisor during the host run of the "
                    "quantized model of sample 5 (counted from 0)" + tail);
        }
        const std::vector<std::int64_t> want =
            op == "Div" ? std::vector<std::int64_t>{7, 4, 9, 3} : std::vector<std::int64_t>{0, 0, 0, 1};
        EXPECT_EQ(run({1, 2, 1, 3}), want);
      }
    }
  }
}

// A division whose divisor the model computes, or one inside an If's branch, is no fed divisor: the
// session carries a guard on it whose flag each run checks, so that a 0 is refused by name and
// place where ONNX Runtime's kernel would end the process, and the next call runs.
TEST(Entry, OnnxRuntimeRefusesAZeroDivisorItComputesOrHoldsInAnIfAndServesTheNext) {
  using namespace npu_ir::testing;
  const auto i64 = [](std::string name) { return vi(std::move(name), kInt64, {4}); };
  NodeProto divide = node("Div", {"a", "bb"}, {"q"}, {}, "d");
  const ModelProto computed =
      model({.nodes = {node("Mul", {"b", "b"}, {"bb"}, {}, "m"), divide}, .inputs = {i64("a"), i64("b")}, .outputs = {i64("q")}});
  GraphProto then_branch, else_branch;
  then_branch.name = "then";
  then_branch.node = {node("Div", {"a", "b"}, {"tq"}, {}, "d")};
  then_branch.output = {i64("tq")};
  else_branch.name = "else";
  else_branch.node = {node("Identity", {"a"}, {"eq"}, {}, "e")};
  else_branch.output = {i64("eq")};
  NodeProto pick = node("If", {"c"}, {"q"}, {}, "pick");
  for (auto& [name, g] : {std::pair{"then_branch", &then_branch}, std::pair{"else_branch", &else_branch}}) {
    AttributeProto a;
    a.name = name;
    a.type = npu_onnx::AttributeType::Graph;
    a.g = *g;
    pick.attribute.push_back(std::move(a));
  }
  const ModelProto held = model({.nodes = {node("ReduceMin", {"a"}, {"low"}, {attr_i("keepdims", 0)}, "low"),
                                           node("Greater", {"low", "zero"}, {"c"}, {}, "greater"), pick},
                                 .inputs = {i64("a"), i64("b")},
                                 .outputs = {i64("q")},
                                 .initializers = {init_i64("zero", {}, {0})}});
  const std::string tail = " divides by zero at element 2 of its divisor, and an integer division by zero has no result: "
                           "give data for which no divisor is 0";
  const struct {
    const char* name;
    ModelProto model;
    std::string refused;
    std::vector<std::int64_t> want;  // of a = {7, 8, 9, 10} and b = {1, 2, 1, 3}
  } cases[] = {
      {"a divisor the model computes", computed, "node 'd' (Div)" + tail, {7, 2, 9, 1}},
      {"a division inside an If's branch", held, "node 'd' (Div), inside the 'then_branch' of node 'pick' (If)," + tail,
       {7, 4, 9, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = c.model.encode_to_vec();
    calculate::OnnxRuntimeSessions sessions;
    for (const bool kept : {false, true}) {
      const auto run = [&](std::vector<std::int64_t> divisor) {
        return divided(bytes, kInt64, std::move(divisor), kept ? &sessions : nullptr);
      };
      EXPECT_EQ(error_of([&] { run({1, 2, 0, 3}); }), c.refused);
      EXPECT_EQ(run({1, 2, 1, 3}), c.want);
    }
  }
}

// A kept session runs into outputs of its last run's dimensions, over values it made for the same
// memory before: runs whose sizes change, and one over the very bytes of the run before given
// other dimensions, give the bytes and shapes of a session made for the call, input after input.
TEST(Entry, OnnxRuntimeKeptRunsFollowChangingSizesOverTheSameBytes) {
  using Dim = npu_ir::testing::Dim;
  const std::vector<uint8_t> bytes = relu_model(std::vector<Dim>{std::string("n"), std::string("m")});
  const TensorShape undetermined(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{2}});
  const ElementType model_type(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless());
  const std::vector<float> six = {-1, 2, -3, 4, -5, 6};
  // Each step: the input's sizes and values, or, without values, the previous input's bytes.
  const std::vector<std::pair<std::vector<uint64_t>, std::vector<float>>> steps = {
      {{2, 3}, six}, {{2, 3}, {6, -5, 4, -3, 2, -1}}, {{3, 2}, {}}, {{1, 6}, {}}, {{1, 2}, {7, -7}}, {{2, 3}, six}};
  calculate::OnnxRuntimeSessions sessions;
  ExecutorFixture kept;
  const TensorIndex m = kept.add<uint8_t>(sizes({bytes.size()}), model_type, bytes);
  TensorIndex previous;
  for (const auto& [step_sizes, values] : steps) {
    const TensorShape shape = sizes(step_sizes);
    const TensorIndex x = values.empty()
                              ? kept.add(npu_ir_common::Tensor::create(shape, {}, kept.tensor(previous).buffer()))
                              : kept.add<float>(shape, {}, values);
    ASSERT_TRUE(!values.empty() || kept.tensor(x).buffer().shares_storage_with(kept.tensor(previous).buffer()));
    op::OnnxRuntime o;
    o.model = m;
    o.inputs = {x};
    const TensorIndex y = kept.add_empty(undetermined);
    o.outputs = {y};
    calculate::calculate(o, kept.map, &sessions);
    ExecutorFixture per_call;
    op::OnnxRuntime p;
    p.model = per_call.add<uint8_t>(sizes({bytes.size()}), model_type, bytes);
    p.inputs = {per_call.add<float>(shape, {}, kept.stored<float>(x))};
    p.outputs = {per_call.add_empty(undetermined)};
    per_call.run(p);
    EXPECT_EQ(kept.stored<float>(y), per_call.stored<float>(p.outputs[0])) << step_sizes.size() << " " << step_sizes[0];
    EXPECT_EQ(kept.tensor(y).shape(), per_call.tensor(p.outputs[0]).shape()) << step_sizes.size() << " " << step_sizes[0];
    previous = x;
  }
}

// A kept session of fixed dimensions copies a small input and output through storage of its own
// and binds a larger one where it lies: at both sizes, calls over fresh inputs (and over the very
// input of the call before) give the bytes of a session made for each call.
TEST(Entry, OnnxRuntimeKeptRunsOfSmallAndLargeTensorsGiveThePerCallResults) {
  const ElementType model_type(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless());
  for (const uint64_t rows : {uint64_t{2}, uint64_t{40}}) {
    SCOPED_TRACE(rows);
    const uint64_t cols = rows == 2 ? 3 : 40;  // 24 bytes, and 6400: beyond what is copied
    const std::vector<uint8_t> bytes = relu_model(std::vector<npu_ir::testing::Dim>{int64_t(rows), int64_t(cols)});
    calculate::OnnxRuntimeSessions sessions;
    ExecutorFixture kept;
    const TensorIndex m = kept.add<uint8_t>(sizes({bytes.size()}), model_type, bytes);
    TensorIndex previous;
    for (int call = 0; call < 4; ++call) {
      std::vector<float> values(rows * cols);
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = float((int(i) * 7 + call * 3) % 11) - 5.0f;
      // The third call reads the second's input.
      const TensorIndex x = call == 2 ? previous : kept.add<float>(sizes({rows, cols}), {}, values);
      op::OnnxRuntime o;
      o.model = m;
      o.inputs = {x};
      o.outputs = {kept.add_empty(sizes({rows, cols}))};
      calculate::calculate(o, kept.map, &sessions);
      ExecutorFixture per_call;
      op::OnnxRuntime p;
      p.model = per_call.add<uint8_t>(sizes({bytes.size()}), model_type, bytes);
      p.inputs = {per_call.add<float>(sizes({rows, cols}), {}, kept.stored<float>(x))};
      p.outputs = {per_call.add_empty(sizes({rows, cols}))};
      per_call.run(p);
      EXPECT_EQ(kept.stored<float>(o.outputs[0]), per_call.stored<float>(p.outputs[0])) << call;
      previous = x;
    }
  }
}

// A kept session of fixed output dimensions hands each call's output over in a buffer of its own,
// which a later call writes again only once nothing else refers to it: an output kept as a buffer
// or only through a view keeps its bytes while later calls run, and a let-go one is written again
// where it lies. Every call, into buffers or plain, gives the bytes of a session made for it.
TEST(Entry, OnnxRuntimeKeptOutputsAreWrittenAgainOnlyOnceLetGo) {
  const std::vector<uint8_t> bytes = relu_model(std::vector<npu_ir::testing::Dim>{2, 3});
  calculate::OnnxRuntimeSessions sessions;
  const std::shared_ptr<const calculate::ModelSession> session = sessions.session(bytes);
  ASSERT_TRUE(calculate::fixed_output_shapes(*session));
  EXPECT_EQ(*calculate::fixed_output_shapes(*session)->front(), TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 3}));
  std::vector<std::pair<Buffer, std::vector<float>>> kept;
  std::vector<std::pair<std::shared_ptr<const void>, std::vector<float>>> viewed;
  const uint8_t* let_go = nullptr;
  for (int call = 0; call < 12; ++call) {
    SCOPED_TRACE(call);
    std::vector<float> values(6);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float((int(i) * 5 + call * 3) % 7) - 3.0f;
    const npu_ir_common::Tensor x = tensor_of<float>(sizes({2, 3}), {}, values);
    const calculate::SessionInput in{0, &x.buffer(), &x, session.get(), 0};
    Buffer out;
    if (call % 2 == 0) {
      ASSERT_TRUE(calculate::run_kept_session_into(*session, std::span(&in, 1), std::span(&out, 1)));
    } else {
      out = calculate::run_kept_session(*session, std::span(&in, 1)).buffers.at(0);
    }
    const npu_ir_common::Tensor* tensors[] = {&x};
    const Buffer want = calculate::calculate_onnxruntime(bytes, std::span(&x.buffer(), 1), tensors).buffers.at(0);
    ASSERT_EQ(out, want);
    if (let_go != nullptr) {
      EXPECT_EQ(out.as_bytes().data(), let_go) << "a let-go output is written again";
    }
    let_go = nullptr;
    const auto floats = out.as_slice<float>();
    switch (call % 3) {
      case 0:
        kept.emplace_back(out, std::vector<float>(floats.begin(), floats.end()));
        break;
      case 1:
        viewed.emplace_back(out.keep_alive(), std::vector<float>(floats.begin(), floats.end()));
        break;
      default:
        let_go = out.as_bytes().data();
    }
  }
  for (const auto& [buffer, floats] : kept) {
    const auto now = buffer.as_slice<float>();
    EXPECT_EQ(std::vector<float>(now.begin(), now.end()), floats);
  }
  for (const auto& [view, floats] : viewed)
    EXPECT_EQ(std::memcmp(view.get(), floats.data(), floats.size() * sizeof(float)), 0);
}

// A planned calculator's lone ONNX Runtime call runs with the shape its input has in each run:
// a shape other than the planned one, one the library refuses and the planned one again give the
// plain calculator's bytes and, for the refused one, its failure, the report's whole chain.
TEST(GraphCalculator, APlannedOnnxRuntimeCallFollowsItsInputsShapeAsThePlainOne) {
  using namespace npu_ir::testing;
  const std::vector<uint8_t> bytes =
      model({.nodes = {node("Reshape", {"x", "to"}, {"y"})},
             .inputs = {vi("x", kFloat, {std::string("n")})},
             .outputs = {vi("y", kFloat, {2, 3})},
             .initializers = {init_i64("to", {2}, {2, 3})}})
          .encode_to_vec();
  TensorMap tensors;
  tensors.insert(TensorIndex(0), tensor_of<uint8_t>(sizes({bytes.size()}),
                                                    ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), bytes));
  tensors.insert(TensorIndex(1), shape_only(sizes({6})));
  tensors.insert(TensorIndex(2), shape_only(sizes({2, 3})));
  op::OnnxRuntime reshape;
  reshape.inputs = {TensorIndex(1)};
  reshape.outputs = {TensorIndex(2)};
  reshape.model = TensorIndex(0);
  const npu_ir::Graph original(tensors, {TensorIndex(1)}, {TensorIndex(2)}, {npu_ir::Operator(OperatorOption(reshape))});
  const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
  auto failure = [](const calculate::graph::Calculator& calculator, npu_ir::Graph& g) {
    try {
      calculator.calculate(g);
    } catch (const npu_utils::ErrorReport& e) {
      return e.debug_text();
    }
    return std::string();
  };
  npu_ir::Graph work = original;
  const std::vector<std::vector<float>> runs = {{1, -2, 3, -4, 5, -6}, {6, 5, 4, 3, 2, 1}, {1, 2, 3, 4}, {7, 8, 9, 1, 2, 3}};
  for (const std::vector<float>& values : runs) {
    SCOPED_TRACE(values.size());
    npu_ir::Graph plain = original;
    for (npu_ir::Graph* g : {&plain, &work}) {
      npu_ir_common::Tensor& x = g->tensor_mut(TensorIndex(1));
      x.set_shape(sizes({values.size()}));
      x.set_buffer(tensor_of<float>(sizes({values.size()}), {}, values).buffer());
    }
    const std::string want = failure(calculate::graph::Calculator(plain), plain);
    EXPECT_EQ(want.empty(), values.size() == 6) << want;
    EXPECT_EQ(failure(planned, work), want);
    EXPECT_EQ(work.tensor(TensorIndex(2)).buffer(), plain.tensor(TensorIndex(2)).buffer());
    planned.reset(work, original);
  }
}

// Calls on threads of their own over one kept session each get their own outputs: the values and
// storage a run keeps serve one run at a time.
TEST(Entry, OnnxRuntimeKeptRunsOnSeveralThreadsEachGetTheirOwnOutputs) {
  const std::vector<uint8_t> bytes = relu_model(std::vector<npu_ir::testing::Dim>{2, 3});
  const ElementType model_type(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless());
  calculate::OnnxRuntimeSessions sessions;
  sessions.session(bytes);
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < 50; ++call) {
        const float v = float(t * 100 + call);
        ExecutorFixture f;
        op::OnnxRuntime o;
        o.model = f.add<uint8_t>(sizes({bytes.size()}), model_type, bytes);
        o.inputs = {f.add<float>(sizes({2, 3}), {}, {v, -v, v + 1, -1, v + 2, 0})};
        o.outputs = {f.add_empty(sizes({2, 3}))};
        calculate::calculate(o, f.map, &sessions);
        if (f.stored<float>(o.outputs[0]) != std::vector<float>{v, 0, v + 1, 0, v + 2, 0}) {
          failures[t] = "thread " + std::to_string(t) + " call " + std::to_string(call);
          return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

// Outputs of open dimensions that no node computes from the inputs, an initializer and a Constant
// node's value, come out of every kept run as from a session made for the call: a run into
// buffers of the last run's dimensions fills them too.
TEST(Entry, OnnxRuntimeKeptRunsGiveConstantOutputs) {
  using namespace npu_ir::testing;
  npu_onnx::AttributeProto value;
  value.name = "value";
  value.type = npu_onnx::AttributeType::Tensor;
  value.t = init_f("k_value", {3}, {4, 5, 6});
  const std::vector<uint8_t> bytes =
      model({.nodes = {node("Relu", {"x"}, {"y"}), node("Constant", {}, {"k"}, {value})},
             .inputs = {vi("x", kFloat, {std::string("n")})},
             .outputs = {vi("y", kFloat, {std::string("n")}), vi("c", kFloat, {std::string("m")}),
                         vi("k", kFloat, {std::string("m")})},
             .initializers = {init_f("c", {3}, {1, 2, 3})}})
          .encode_to_vec();
  const TensorShape undetermined(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{1}});
  const ElementType model_type(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless());
  calculate::OnnxRuntimeSessions sessions;
  for (int call = 0; call < 3; ++call) {
    ExecutorFixture f;
    op::OnnxRuntime o;
    o.model = f.add<uint8_t>(sizes({bytes.size()}), model_type, bytes);
    o.inputs = {f.add<float>(sizes({2}), {}, {-1.0f * call, 2})};
    o.outputs = {f.add_empty(undetermined), f.add_empty(undetermined), f.add_empty(undetermined)};
    calculate::calculate(o, f.map, &sessions);
    EXPECT_EQ(f.stored<float>(o.outputs[0]), (std::vector<float>{0, 2})) << call;
    EXPECT_EQ(f.stored<float>(o.outputs[1]), (std::vector<float>{1, 2, 3})) << call;
    EXPECT_EQ(f.stored<float>(o.outputs[2]), (std::vector<float>{4, 5, 6})) << call;
  }
}

// A session prepared ahead from a buffer serves the calls over that buffer's bytes and over a copy
// of them (found by the bytes); a model the library refuses fails at prepare and at each call with
// one text.
TEST(Entry, OnnxRuntimeSessionsPreparedAheadServeTheBufferAndItsBytes) {
  const std::vector<uint8_t> bytes = relu_model(std::vector<npu_ir::testing::Dim>{2, 3});
  const Buffer model = Buffer::from_slice(std::span<const uint8_t>(bytes));
  calculate::OnnxRuntimeSessions sessions;
  sessions.prepare(model);
  const auto prepared = sessions.session(model.as_bytes());
  EXPECT_EQ(sessions.session(bytes), prepared);
  const Buffer copy = Buffer::from_slice(std::span<const uint8_t>(bytes));
  EXPECT_EQ(sessions.session(copy.as_bytes()), prepared);
  // The prepared buffer's share holds its bytes: no copy of them is kept beside it (a graph's
  // weights kept in float stood twice so). A model that no buffer holds is kept as a copy.
  EXPECT_EQ(sessions.copied_bytes(), 0u);
  const std::vector<uint8_t> other = relu_model(std::vector<npu_ir::testing::Dim>{4});
  sessions.session(other);
  EXPECT_EQ(sessions.copied_bytes(), other.size());
  // A model handed over (a combined call's, encoded for it) is kept as it is, not copied beside itself.
  std::vector<uint8_t> handed = relu_model(std::vector<npu_ir::testing::Dim>{5});
  const std::vector<uint8_t> kept = handed;
  const auto made = sessions.session(std::move(handed));
  EXPECT_TRUE(handed.empty());  // NOLINT(bugprone-use-after-move): what was handed over is the session's now
  EXPECT_EQ(sessions.session(kept), made);
  EXPECT_EQ(sessions.copied_bytes(), other.size() + kept.size());
  const std::vector<uint8_t> broken_bytes = {1, 2, 3};
  const Buffer broken = Buffer::from_slice(std::span<const uint8_t>(broken_bytes));
  const std::string text = error_of([&] { sessions.prepare(broken); });
  EXPECT_NE(text, npu_utils::testing::kNoError);
  EXPECT_EQ(error_of([&] { sessions.session(broken.as_bytes()); }), text);
}

// A calculator planned for many runs keeps its sessions across calculations, tells its observer
// of each operator in order, and puts a calculated copy back as a fresh copy: the written
// tensors hold no data and the output whose shape the run determined is undetermined again, so
// the next input's run gives what a fresh copy gives.
TEST(GraphCalculator, APlannedCalculatorResetsACalculatedCopyToAFreshOne) {
  const std::vector<uint8_t> bytes = relu_model(std::vector<npu_ir::testing::Dim>{std::string("n"), int64_t{3}});
  TensorMap tensors;
  tensors.insert(TensorIndex(0), tensor_of<uint8_t>(sizes({bytes.size()}),
                                                    ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), bytes));
  tensors.insert(TensorIndex(1), shape_only(sizes({2, 3})));
  const TensorShape undetermined(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{2}});
  tensors.insert(TensorIndex(2), shape_only(undetermined));
  tensors.insert(TensorIndex(3), shape_only(undetermined));
  op::OnnxRuntime relu;
  relu.inputs = {TensorIndex(1)};
  relu.outputs = {TensorIndex(2)};
  relu.model = TensorIndex(0);
  op::OnnxRuntime again = relu;
  again.inputs = {TensorIndex(2)};
  again.outputs = {TensorIndex(3)};
  const npu_ir::Graph original(tensors, {TensorIndex(1)}, {TensorIndex(3)},
                               {npu_ir::Operator(OperatorOption(relu)), npu_ir::Operator(OperatorOption(again))});
  struct Seen final : calculate::graph::Observer {
    std::vector<uint64_t> operators;
    void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& g, double seconds) override {
      EXPECT_EQ(seconds, 0.0);
      EXPECT_TRUE(g.tensor(g.operator_at(index).option.first_output()).has_data());
      operators.push_back(index.value);
    }
  };
  const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
  npu_ir::Graph work = original;
  for (const std::vector<float>& values : {std::vector<float>{-1, 2, -3, 4, -5, 6}, std::vector<float>{6, -5, 4, -3, 2, -1}}) {
    npu_ir::Graph fresh = original;
    for (npu_ir::Graph* g : {&fresh, &work}) g->tensor_mut(TensorIndex(1)).set_buffer(tensor_of<float>(sizes({2, 3}), {}, values).buffer());
    calculate::graph::Calculator(fresh).calculate(fresh);
    Seen seen;
    planned.calculate(work, seen);
    EXPECT_EQ(seen.operators, (std::vector<uint64_t>{0, 1}));
    for (uint64_t t : {2, 3}) {
      EXPECT_EQ(work.tensor(TensorIndex(t)).buffer(), fresh.tensor(TensorIndex(t)).buffer()) << t;
      EXPECT_EQ(work.tensor(TensorIndex(t)).shape(), fresh.tensor(TensorIndex(t)).shape()) << t;
    }
    planned.reset(work, original);
    for (uint64_t t : {2, 3}) {
      EXPECT_FALSE(work.tensor(TensorIndex(t)).has_data()) << t;
      EXPECT_EQ(work.tensor(TensorIndex(t)).shape(), undetermined) << t;
    }
    EXPECT_TRUE(work.tensor(TensorIndex(1)).has_data());  // an input: the next run feeds it
  }
}

// A planned calculator reads each operator's operands, first output and clipping from its plan:
// its results and its failures (the report's whole chain) are the plain calculator's, for an
// operator that fails in its computation and for one without an output.
TEST(GraphCalculator, APlannedCalculatorComputesAndFailsAsThePlainOne) {
  TensorMap tensors;
  tensors.insert(TensorIndex(0), tensor_from_reals(sizes({6}), int8(-8, 8), {-8, -1, 0, 2.5, 6, 7.9}));
  tensors.insert(TensorIndex(1), shape_only(sizes({6}), int8(-8, 8)));
  tensors.insert(TensorIndex(2), shape_only(sizes({6}), int8(-8, 8)));
  tensors.insert(TensorIndex(3), shape_only(sizes({6}), int8(-8, 8)));
  op::Mlir refused;
  refused.inputs = {TensorIndex(2)};
  refused.outputs = {TensorIndex(3)};
  op::Mlir no_output;
  no_output.inputs = {TensorIndex(2)};
  const calculate::OperandPlan clipped = calculate::OperandPlan::of(OperatorOption(op::Requantize{TensorIndex(0), TensorIndex(1), {0, 6}}));
  EXPECT_EQ(clipped.inputs, std::vector<TensorIndex>{TensorIndex(0)});
  EXPECT_EQ(clipped.output(), TensorIndex(1));
  ASSERT_TRUE(clipped.clipping.has_value());
  EXPECT_EQ(std::make_pair(clipped.clipping->min, clipped.clipping->max), std::make_pair(0.0, 6.0));
  const calculate::OperandPlan bare = calculate::OperandPlan::of(OperatorOption(no_output));
  EXPECT_FALSE(bare.clipping.has_value());
  try {
    bare.output();
    ADD_FAILURE() << "an operator without outputs has a first output";
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "invalid output index#0");
  }
  for (const OperatorOption& last : {OperatorOption(refused), OperatorOption(no_output)}) {
    // The clipping of the Requantize, then a Reshape that passes its input through.
    const npu_ir::Graph original(tensors, {TensorIndex(0)}, {TensorIndex(3)},
                                 {npu_ir::Operator(OperatorOption(op::Requantize{TensorIndex(0), TensorIndex(1), {0, 6}})),
                                  npu_ir::Operator(OperatorOption(op::Reshape{TensorIndex(1), TensorIndex(2)})),
                                  npu_ir::Operator(last)});
    auto failure = [](const calculate::graph::Calculator& calculator, npu_ir::Graph& g) {
      try {
        calculator.calculate(g);
      } catch (const npu_utils::ErrorReport& e) {
        return e.debug_text();
      }
      return std::string("no failure");
    };
    npu_ir::Graph plain = original;
    const std::string expected = failure(calculate::graph::Calculator(plain), plain);
    EXPECT_NE(expected, "no failure");
    const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
    npu_ir::Graph work = original;
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(failure(planned, work), expected) << run;
      for (uint64_t t : {1, 2}) EXPECT_EQ(work.tensor(TensorIndex(t)).buffer(), plain.tensor(TensorIndex(t)).buffer()) << t;
      planned.reset(work, original);
    }
  }
}

// A model input declared float fed by a tensor of six bytes: refused, not an invariant broken.
TEST(Entry, OnnxRuntimeRefusesAnInputOfNoWholeElements) {
  ExecutorFixture f;
  const std::vector<uint8_t> bytes = relu_model(std::nullopt);
  const TensorIndex m = f.add<uint8_t>(sizes({bytes.size()}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), bytes);
  op::OnnxRuntime o;
  o.inputs = {f.add<uint8_t>(sizes({6}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()), {1, 2, 3, 4, 5, 6})};
  o.outputs = {f.add_empty(sizes({6}))};
  o.model = m;
  EXPECT_EQ(f.run_error(o), "a buffer of 6 bytes holds no whole number of ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT elements");
}

}  // namespace
}  // namespace npu_executor_common::testing

namespace npu_executor_common::testing {
namespace {

TEST(Entry, AnOutputThatFailsVerificationLeavesTheEarlierOutputsWritten) {
  ExecutorFixture f;
  const TensorIndex a = f.add<float>(sizes({2}), {}, {1, 2});
  const TensorIndex first = f.add_empty(sizes({2}));
  const TensorIndex second = f.add_empty(sizes({3}));
  npu_ir::SubGraph body;
  body.tensors.insert(TensorIndex(0), shape_only(sizes({2})));
  body.inputs = {TensorIndex(0)};
  body.outputs = {TensorIndex(0), TensorIndex(0)};
  op::SubGraph s;
  s.inputs = {a};
  s.outputs = {first, second};
  s.inner = body;
  EXPECT_TRUE(f.run_error(s).starts_with("Invalid buffer length(8 B) != (12 B)"));
  EXPECT_EQ(f.stored<float>(first), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace npu_executor_common::testing
