// Quantizing imported float graphs with ranges: the range rules and whole models.
#include "npu_quantizer/graph_quantization.h"

#include <gtest/gtest.h>

#include "model_builder.h"
#include "npu_ir/onnx_import.h"
#include "npu_quantizer/calibrator.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"
#include "npu_utils/text.h"

namespace npu_quantizer {
namespace {

using namespace npu_quantizer::testing;
using npu_ir::OperatorKind;
using npu_utils::testing::error_of;
constexpr std::int32_t kFloat = 1, kInt64 = 7;

class GraphQuantizationTest : public ::testing::Test {};

Graph import(const npu_onnx::ModelProto& m) { return npu_ir::import_onnx_model(m.encode_to_vec()).graph; }

GivenRanges given(std::initializer_list<std::pair<std::string, TensorRange>> entries) {
  GivenRanges out;
  for (const auto& [name, r] : entries) out[TensorUid::onnx(name)] = r;
  return out;
}

std::optional<TensorIndex> tensor_named(const Graph& g, const std::string& name) {
  for (const auto& [i, t] : g.tensors()) {
    if (!t.source().uids().empty() && t.source().first_uid() == TensorUid::onnx(name)) return i;
  }
  return std::nullopt;
}

std::size_t count_kind(const Graph& g, OperatorKind k) {
  std::size_t n = 0;
  for (const auto& op : g.operators()) n += op.option.is(k);
  return n;
}

npu_onnx::TensorProto int64s(std::string name, std::vector<std::int64_t> v) {
  npu_onnx::TensorProto t;
  t.name = std::move(name);
  t.data_type = kInt64;
  t.dims = {std::int64_t(v.size())};
  t.int64_data = std::move(v);
  return t;
}

// x -> Reshape -> a -> Reshape -> b -> Sigmoid -> y
npu_onnx::ModelProto reshape_chain() {
  auto m = model({node("Reshape", {"x", "s1"}, {"a"}), node("Reshape", {"a", "s2"}, {"b"}), node("Sigmoid", {"b"}, {"y"})},
                 {value("x", kFloat, {1, 4})}, {value("y", kFloat, {4})});
  m.graph->initializer = {int64s("s1", {2, 2}), int64s("s2", {4})};
  return m;
}

TEST_F(GraphQuantizationTest, ReshapeRangesTravelThroughRequeuedConsumers) {
  Graph g = import(reshape_chain());
  TensorRanges r = resolve_tensor_ranges(g, given({{"x", {-1, 1}}, {"nowhere", {0, 1}}}));
  EXPECT_EQ(r.at(*tensor_named(g, "a")), TensorRange(-1, 1));
  EXPECT_EQ(r.at(*tensor_named(g, "b")), TensorRange(-1, 1));
  EXPECT_EQ(error_of([&] { resolve_tensor_ranges(g, {}); }), "not-quantized operator exists");
}

// x -> Shape -> s -> Concat -> shape -> Reshape(x, shape) -> y, with a dynamic batch: the Reshape
// runs on the host and reads the Int64 shape computation, which is also an output (else the Concat
// would be left to the host with the rest of the shape arithmetic).
TEST_F(GraphQuantizationTest, IntegerShapeComputationsNeedNoRange) {
  auto m = model({node("Shape", {"x"}, {"s"}), node("Concat", {"s"}, {"shape"}), node("Reshape", {"x", "shape"}, {"y"})},
                 {value("x", kFloat, {"N", 4})}, {value("y", kFloat, {"N", 4}), value("shape", kInt64, {2})},
                 {value("s", kInt64, {2})});
  npu_onnx::AttributeProto axis;
  axis.name = "axis";
  axis.type = npu_onnx::AttributeType::Int;
  m.graph->node[1].attribute.push_back(axis);
  Graph g = import(m);
  ASSERT_EQ(count_kind(g, OperatorKind::Concatenation), 1u);
  TensorRanges r = resolve_tensor_ranges(g, given({{"x", {-1, 1}}, {"y", {-1, 1}}}));
  EXPECT_EQ(r.count(*tensor_named(g, "shape")), 0u);
  EXPECT_EQ(r.at(*tensor_named(g, "y")), TensorRange(-1, 1));
}

TEST_F(GraphQuantizationTest, ChainsTakeTheOutputMostRange) {
  Graph g = import(reshape_chain());
  const TensorIndex x = *tensor_named(g, "x"), a = *tensor_named(g, "a"), b = *tensor_named(g, "b");
  TensorRanges r{{x, {-1, 1}}, {a, {-3, 3}}, {b, {-2, 2}}};
  unify_chain_ranges(g, r);
  EXPECT_EQ(r.at(x), TensorRange(-2, 2));
  EXPECT_EQ(r.at(a), TensorRange(-2, 2));
  TensorRanges no_end{{x, {-1, 1}}, {a, {-3, 3}}};
  EXPECT_NE(error_of([&] { unify_chain_ranges(g, no_end); }), "<no error>");
}

TEST_F(GraphQuantizationTest, InputRangeInsertsQuantizeAndDequantize) {
  auto m = model({node("Sigmoid", {"x"}, {"y"})}, {value("x", kFloat, {1, 4})}, {value("y", kFloat, {1, 4})});
  Graph g = import(m);
  const TensorIndex x = *tensor_named(g, "x");
  quantize_with_ranges(g, given({{"x", {-1, 1}}, {"y", {0, 1}}}));
  g.verify();
  EXPECT_EQ(count_kind(g, OperatorKind::Quantize), 2u);
  EXPECT_EQ(count_kind(g, OperatorKind::Dequantize), 2u);
  ASSERT_EQ(g.inputs().size(), 1u);
  EXPECT_NE(g.inputs()[0], x);
  EXPECT_EQ(g.get_tensor(g.inputs()[0]).element_type().kind(), npu_ir_common::ElementKind::Float32);

  Graph bad = import(m);
  EXPECT_EQ(error_of([&] { quantize_with_ranges(bad, given({{"x", {1, -1}}})); }),
            "min_value(1) should be less than or equal to max_value(-1)");
}

// A Softmax output keeps the range it is given or calibrated to whenever its Int8 type is one a
// Softmax may write (zero point -128, scale at most 1/255); any other that reaches 0 takes the
// nearest such range, [0, max] with max held within [0, 1], and the debug log names the tensor and
// the reason.
TEST_F(GraphQuantizationTest, ASoftmaxOutputKeepsEveryRangeItsRuleTakes) {
  npu_onnx::AttributeProto axis;
  axis.name = "axis";
  axis.type = npu_onnx::AttributeType::Int;
  axis.i = 1;
  auto m = model({node("Softmax", {"x"}, {"y"})}, {value("x", kFloat, {1, 10})}, {value("y", kFloat, {1, 10})});
  m.graph->node[0].attribute.push_back(axis);
  struct Row {
    TensorRange given, taken;
    std::string why;  // the reason the log gives, empty when the range is kept
  };
  const Row rows[] = {
      {{0, 1}, {0, 1}, ""},
      {{0.02, 0.26}, {0.02, 0.26}, ""},  // its type is that of [0, 0.26]
      {{0, 1e-6}, {0, 1e-6}, ""},        // scale 1e-6 / 255
      {{0, 0}, {0, 0}, ""},
      {{-1e-9, 0.9}, {-1e-9, 0.9}, ""},  // the minimum rounds to the lowest code
      {{0, 1.00000005}, {0, 1.00000005}, ""},  // within 1/255 in single precision
      {{0, 1.0000001}, {0, 1}, "its scale 0.003921569019607844 is above 1/255"},
      {{0.1, 1.5}, {0, 1}, "its scale 0.0058823529411764705 is above 1/255"},
      {{-0.5, 0.5}, {0, 0.5}, "its zero point would be 0, not -128"},
      {{-2, 3}, {0, 1}, "its zero point would be -26, not -128"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(npu_utils::debug_string(row.given));
    auto sink = std::make_shared<npu_utils::log::CaptureSink>();
    npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
        std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Debug), sink));
    Graph g = import(m);
    TensorRanges t = resolve_tensor_ranges(g, given({{"x", {-5, 5}}, {"y", row.given}}));
    const TensorIndex y = *tensor_named(g, "y");
    EXPECT_EQ(t.at(y), row.taken);
    std::vector<std::string> said;
    for (const std::string& line : sink->messages()) {
      if (line.starts_with("Softmax")) said.push_back(line);
    }
    if (row.why.empty()) {
      EXPECT_EQ(said, std::vector<std::string>{});
    } else {
      EXPECT_EQ(said, std::vector<std::string>{"Softmax output 'y' takes the range " + npu_utils::debug_string(row.taken) +
                                               " in place of " + npu_utils::debug_string(row.given) + ": " + row.why +
                                               ", which a Softmax output cannot have"});
    }
    insert_quantization(g, t);
    g.verify();
  }
  // A range with nothing above 0 has no range near it that a Softmax output takes (one whose
  // maximum is 0 would be fitted to [0, 0], every output written as 0): refused, naming the tensor
  // and the range.
  for (const TensorRange& below : {TensorRange{-3, -1}, TensorRange{-1, -1e-3}, TensorRange{-3, 0}}) {
    Graph g = import(m);
    EXPECT_EQ(error_of([&] { resolve_tensor_ranges(g, given({{"x", {-5, 5}}, {"y", below}})); }),
              "the range of Softmax output 'y' is (" + npu_utils::display_f64(below.first) + ", " +
                  npu_utils::display_f64(below.second) + "), which holds no value " +
                  (below.second < 0 ? "at or " : "") +
                  "above 0, where a Softmax writes values from 0 to 1: give it a range within [0, 1], such as the "
                  "one a Calibrator computes for it");
  }
  // A range that makes no type at all is refused where it is quantized, as any other's.
  Graph bad = import(m);
  EXPECT_EQ(error_of([&] { quantize_with_ranges(bad, given({{"x", {-5, 5}}, {"y", {1, -1}}})); }),
            "min_value(1) should be less than or equal to max_value(-1)");
  // A Softmax output given no range stays float, also when its input is quantized: the Softmax
  // reads its input dequantized.
  Graph one = import(m);
  EXPECT_TRUE(resolve_tensor_ranges(one, {}).empty());
  TensorRanges input_only = resolve_tensor_ranges(one, given({{"x", {-5, 5}}}));
  EXPECT_EQ(input_only.count(*tensor_named(one, "y")), 0u);
  insert_quantization(one, input_only);
  one.verify();
  EXPECT_EQ(count_kind(one, OperatorKind::Quantize), 1u);
  EXPECT_EQ(one.tensor(*tensor_named(one, "y")).element_type().kind(), npu_ir_common::ElementKind::Float32);
}

// p = Softmax(x) -> Reshape -> r, z = Sigmoid(x), s = Softmax(z), c = Concat(r, s, z): a range
// chain and a concatenation hand a Softmax output their range where its rule takes it; where it
// does not, the chain takes the nearest range it does take, and the concatenation, which
// requantizes its inputs, leaves the Softmax output its own.
TEST_F(GraphQuantizationTest, ChainsAndConcatenationsGiveASoftmaxOutputOnlyARangeItTakes) {
  auto m = model({node("Softmax", {"x"}, {"p"}), node("Reshape", {"p", "shape"}, {"r"}), node("Sigmoid", {"x"}, {"z"}),
                  node("Softmax", {"z"}, {"s"}), node("Concat", {"r", "s", "z"}, {"c"})},
                 {value("x", kFloat, {1, 10})}, {value("c", kFloat, {1, 30})});
  m.graph->initializer = {int64s("shape", {1, 10})};
  npu_onnx::AttributeProto axis;
  axis.name = "axis";
  axis.type = npu_onnx::AttributeType::Int;
  axis.i = 1;
  for (std::size_t n : {0, 3, 4}) m.graph->node[n].attribute.push_back(axis);
  struct Row {
    GivenRanges ranges;
    TensorRange p_r, s, z;
  };
  const Row rows[] = {
      {given({{"x", {-5, 5}}, {"p", {0.02, 0.26}}, {"r", {0.02, 0.26}}, {"z", {0, 1}}, {"s", {0.05, 0.15}},
              {"c", {-0.5, 1}}}),
       {0, 1}, {0.05, 0.15}, {-0.5, 1}},
      {given({{"x", {-5, 5}}, {"c", {-0.5, 1}}}), {0, 1}, {0, 1}, {-0.5, 1}},
      {given({{"x", {-5, 5}}, {"p", {0.02, 0.26}}, {"s", {0.05, 0.15}}, {"c", {0, 0.5}}}), {0, 0.5}, {0, 0.5}, {0, 0.5}},
  };
  for (const Row& row : rows) {
    Graph g = import(m);
    TensorRanges t = resolve_tensor_ranges(g, row.ranges);
    unify_chain_ranges(g, t);
    for (const char* name : {"p", "r"}) EXPECT_EQ(t.at(*tensor_named(g, name)), row.p_r) << name;
    EXPECT_EQ(t.at(*tensor_named(g, "s")), row.s);
    EXPECT_EQ(t.at(*tensor_named(g, "z")), row.z);
    insert_quantization(g, t);
    g.verify();
  }
}

// n = LpNormalization(x) -> Reshape -> r: an L1 or L2 normalization writes [-1, 127/128] in steps
// of 1/128 whatever it was calibrated to, so its output and the chain behind it take that range.
TEST_F(GraphQuantizationTest, ANormalizationOutputTakesTheUnitRange) {
  for (std::int64_t p : {1, 2}) {
    SCOPED_TRACE(p);
    auto m = model({node("LpNormalization", {"x"}, {"n"}), node("Reshape", {"n", "shape"}, {"r"})},
                   {value("x", kFloat, {1, 10})}, {value("r", kFloat, {10})});
    m.graph->initializer = {int64s("shape", {10})};
    npu_onnx::AttributeProto order;
    order.name = "p";
    order.type = npu_onnx::AttributeType::Int;
    order.i = p;
    m.graph->node[0].attribute.push_back(order);
    Graph g = import(m);
    TensorRanges t = resolve_tensor_ranges(g, given({{"x", {0, 1}}, {"n", {0.01, 0.7}}, {"r", {0.01, 0.7}}}));
    unify_chain_ranges(g, t);
    for (const char* name : {"n", "r"}) EXPECT_EQ(t.at(*tensor_named(g, name)), TensorRange(-1, 127.0 / 128)) << name;
    insert_quantization(g, t);
    g.verify();
  }
}

// `count` random samples of pixel-like values for a model's inputs.
std::vector<std::vector<Buffer>> random_samples(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  const auto ex = OnnxRuntimeExecutor::create(npu_onnx::ModelProto::decode(bytes));
  std::vector<std::vector<Buffer>> samples(count);
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t i = 0; i < ex.input_shapes().size(); ++i) {
      std::size_t n = 1;
      for (auto d : ex.input_shapes()[i]) n *= d;
      samples[s].push_back(random_floats(n, s * 31 + i, 0.0f, 1.0f));
    }
  }
  return samples;
}

// Calibrates a model over the samples with one method and quantizes its imported graph.
void calibrate_and_quantize(const std::vector<std::uint8_t>& bytes, CalibrationMethod method,
                            const std::vector<std::vector<Buffer>>& samples) {
  Calibrator c(bytes, method);
  for (const auto& inputs : samples) c.collect(inputs);
  GivenRanges ranges;
  for (const auto& [name, r] : c.compute_range()) ranges[TensorUid::onnx(name)] = r;
  Graph g = npu_ir::import_onnx_model(bytes).graph;
  g.verify();
  quantize_with_ranges(g, ranges);
  g.verify();
  EXPECT_GT(count_kind(g, OperatorKind::Quantize), 0u);
}

class WholeModel : public GraphQuantizationTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(WholeModel, EveryMethodGivesAVerifiedGraph) {
  const auto bytes = with_value_info(node_test(GetParam()) / "model.onnx");
  const auto samples = random_samples(bytes, 2);  // the same samples for every method
  for (unsigned m = 0; m < 10; ++m) {
    SCOPED_TRACE(method_name(CalibrationMethod(m)));
    calibrate_and_quantize(bytes, CalibrationMethod(m), samples);
  }
}

// Models whose imported float graph passes the whole-graph check as it is; convolution and pooling
// graphs (and the demo model) need the compiler's reify step first.
INSTANTIATE_TEST_SUITE_P(NodeTests, WholeModel,
                         ::testing::Values("test_sigmoid", "test_relu", "test_tanh", "test_add", "test_mul",
                                           "test_softmax_axis_1", "test_transpose_default", "test_leakyrelu",
                                           "test_clip"));

}  // namespace
}  // namespace npu_quantizer
