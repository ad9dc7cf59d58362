// Simplifications before the import: each rewrite's model and ONNX Runtime's outputs of it, bit
// for bit the given model's (NaN, signed zeros and infinities among the inputs), and why a rewrite
// leaves a node as it is.
#include "npu_onnx/simplify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

#include "npu_onnx/fold_constants.h"
#include "npu_onnx/ort.h"
#include "onnx_builders.h"

namespace npu_onnx {
namespace {

using testing::boolean;
using testing::graph_attr;
using testing::ints_attr;
using testing::make_node;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ValueInfoProto info(std::string name, testing::Dims dims, DataType type = DataType::Float) {
  return testing::tensor_info(std::move(name), type, dims);
}

TensorProto f32(std::string name, std::vector<std::int64_t> dims, std::vector<float> values) {
  TensorProto t;
  t.name = std::move(name);
  t.dims = std::move(dims);
  t.data_type = static_cast<std::int32_t>(DataType::Float);
  t.float_data = std::move(values);
  return t;
}

AttributeProto f_attr(std::string name, float v) {
  AttributeProto a;
  a.name = std::move(name);
  a.type = AttributeType::Float;
  a.f = v;
  return a;
}

NodeProto named(NodeProto n, std::string name) {
  n.name = std::move(name);
  return n;
}

struct TestModel {
  std::vector<NodeProto> nodes;
  std::vector<ValueInfoProto> inputs, outputs;
  std::vector<TensorProto> initializers;
  std::int64_t opset = 13;
  std::int64_t ir = 7;
};

ModelProto model_of(TestModel s) {
  ModelProto m;
  m.ir_version = s.ir;
  m.opset_import = {OperatorSetIdProto{"", s.opset}};
  GraphProto& g = m.graph.emplace();
  g.name = "g";
  g.node = std::move(s.nodes);
  g.input = std::move(s.inputs);
  g.output = std::move(s.outputs);
  g.initializer = std::move(s.initializers);
  return m;
}

std::vector<std::string> op_types(const ModelProto& m) {
  std::vector<std::string> out;
  for (const NodeProto& n : m.graph->node) out.push_back(n.op_type);
  return out;
}

bool initializer_named(const ModelProto& m, const std::string& name) {
  for (const TensorProto& t : m.graph->initializer) {
    if (t.name == name) return true;
  }
  return false;
}

// Inputs of every awkward kind at several places of a vector and of its tail: NaN, both zeros,
// both infinities, and values on and around the constants below; or the `special` values given.
constexpr float kAwkward[] = {kNan, -0.0f, 0.0f, kInf, -kInf, -0.4f, 1.5f, -kNan};
std::vector<ort::NamedTensor> awkward_inputs(const ModelProto& m, std::uint64_t seed,
                                             std::span<const float> special = kAwkward) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<ort::NamedTensor> out;
  for (const ValueInfoProto& v : m.graph->input) {
    if (initializer_named(m, v.name)) continue;
    std::vector<std::int64_t> dims;
    std::size_t count = 1;
    for (const Dimension& d : std::get<Tensor>(*v.type->value).shape->dim) {
      dims.push_back(std::get<std::int64_t>(*d.value));
      count *= static_cast<std::size_t>(dims.back());
    }
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = (i * 7 + seed) % 5 == 0 ? special[(i + seed) % special.size()] : value(rng);
    }
    out.push_back(ort::NamedTensor::of<float>(v.name, dims, std::span<const float>(values)));
  }
  return out;
}

// ONNX Runtime's outputs of both models (a session of the default settings, all its graph
// rewrites and fusions) are the same bytes.
void expect_same_outputs(const ModelProto& given, const ModelProto& simplified,
                         std::span<const float> special = kAwkward) {
  const ort::Env env("", ORT_LOGGING_LEVEL_ERROR);
  ort::SessionSettings settings;
  settings.log_level = ORT_LOGGING_LEVEL_ERROR;
  const ort::Session a(env, testing::session_bytes(given), settings), b(env, testing::session_bytes(simplified), settings);
  for (std::uint64_t s = 0; s < 3; ++s) {
    const auto in = awkward_inputs(given, s, special);
    const auto x = a.run(in), y = b.run(in);
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      SCOPED_TRACE(x[k].name);
      EXPECT_EQ(x[k].shape, y[k].shape);
      EXPECT_TRUE(x[k].data == y[k].data) << "the outputs differ";
    }
  }
}

// Max or Min of x [1, 37] (a vector body and a tail) and a one-element constant.
ModelProto max_min(const char* op, bool constant_first, float c, std::vector<std::int64_t> c_dims, std::int64_t opset,
                   std::int64_t ir = 7) {
  std::vector<std::string> in =
      constant_first ? std::vector<std::string>{"c", "x"} : std::vector<std::string>{"x", "c"};
  TestModel s{.nodes = {named(make_node(op, in, {"y"}), "the_node")},
              .inputs = {info("x", {1, 37})},
              .outputs = {info("y", {1, 37})},
              .initializers = {f32("c", c_dims, {c})},
              .opset = opset,
              .ir = ir};
  if (ir < 4) s.inputs.push_back(info("c", std::vector<std::optional<std::int64_t>>(c_dims.begin(), c_dims.end())));
  return model_of(std::move(s));
}

TEST(SimplifyOnnxModel, MaxAndMinOfAConstantBecomeClipWithTheSameOutputs) {
  const struct {
    const char* op;
    bool constant_first;
    float c;
    std::vector<std::int64_t> dims;
    std::int64_t opset;
    std::int64_t ir = 7;  // 3: every initializer, the new bounds too, is a graph input
  } cases[] = {
      {"Max", false, -0.4f, {}, 13},   {"Max", true, -0.4f, {}, 13},     {"Min", false, 1.5f, {}, 13},
      {"Min", true, 1.5f, {1}, 13},    {"Max", false, 0.0f, {1, 1}, 13}, {"Max", true, -0.0f, {}, 13},
      {"Min", false, -0.0f, {}, 12},   {"Max", false, 0.0f, {}, 11},     {"Min", true, 0.0f, {1}, 9},
      {"Max", false, -0.4f, {}, 8},    {"Max", false, kInf, {}, 13},     {"Min", false, -kInf, {}, 13},
      {"Max", true, -0.4f, {}, 13, 3}, {"Min", false, 1.5f, {1}, 9, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.constant_first ? "(c, x)" : "(x, c)") + " c=" + std::to_string(c.c) +
                 " opset " + std::to_string(c.opset) + " IR " + std::to_string(c.ir));
    const ModelProto given = max_min(c.op, c.constant_first, c.c, c.dims, c.opset, c.ir);
    ModelProto m = given;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.rewritten, 1u);
    ASSERT_EQ(op_types(m), std::vector<std::string>{"Clip"});
    EXPECT_EQ(m.graph->node[0].name, "the_node");
    EXPECT_EQ(m.graph->node[0].input[0], "x");
    // Before opset 11 the bounds are attributes, and the constant goes with the Max.
    EXPECT_EQ(m.graph->node[0].input.size(), c.opset < 11 ? 1u : 3u);
    EXPECT_EQ(initializer_named(m, "c"), false);
    EXPECT_EQ(m.graph->input.size(), c.ir < 4 ? m.graph->initializer.size() + 1 : 1u);
    expect_same_outputs(given, m);
  }
}

// After the operators ONNX Runtime fuses with a following Clip (Conv), and after LeakyRelu.
TEST(SimplifyOnnxModel, AClipAfterAConvOrLeakyReluGivesTheSameOutputs) {
  std::vector<float> w(4 * 2 * 3 * 3);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.25f;
  const ModelProto given = model_of(
      {.nodes = {make_node("Conv", {"x", "w"}, {"c"}, {ints_attr("pads", {1, 1, 1, 1})}),
                 make_node("Max", {"c", "lo"}, {"m"}), make_node("LeakyRelu", {"m"}, {"l"}, {f_attr("alpha", 0.1f)}),
                 make_node("Min", {"hi", "l"}, {"y"})},
       .inputs = {info("x", {1, 2, 5, 7})},
       .outputs = {info("y", {1, 4, 5, 7})},
       .initializers = {f32("w", {4, 2, 3, 3}, w), f32("lo", {}, {-0.4f}), f32("hi", {1}, {0.7f})}});
  ModelProto m = given;
  const Simplification s = simplify_onnx_model(m);
  EXPECT_EQ(s.kinds, (std::vector<std::pair<std::string, std::size_t>>{{"Max to Clip", 1}, {"Min to Clip", 1}}));
  EXPECT_EQ(op_types(m), (std::vector<std::string>{"Conv", "Clip", "LeakyRelu", "Clip"}));
  expect_same_outputs(given, m);
}

// Each node given another op type or removed is recorded in the model's metadata by its first
// output; simplifying again records nothing twice, and other metadata stays.
TEST(SimplifyOnnxModel, TheMetadataRecordsWhatEachNodeBecame) {
  ModelProto m = model_of({.nodes = {named(make_node("Max", {"x", "lo"}, {"m"}), "floor"),
                                     make_node("Dropout", {"m"}, {"d"}), make_node("Min", {"hi", "d"}, {"y"})},
                           .inputs = {info("x", {1, 4})},
                           .outputs = {info("y", {1, 4})},
                           .initializers = {f32("lo", {}, {-0.4f}), f32("hi", {1}, {0.7f})}});
  m.metadata_props.push_back({"author", "someone"});
  ASSERT_EQ(simplify_onnx_model(m).rewritten, 3u);
  const std::vector<SimplifiedNode> expected{
      {"Dropout", "", "d", ""}, {"Max", "floor", "m", "Clip"}, {"Min", "", "y", "Clip"}};
  std::vector<SimplifiedNode> got = simplified_nodes(m);
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.output < b.output; });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(m.metadata_props.front().key, "author");
  const std::size_t entries = m.metadata_props.size();
  EXPECT_EQ(simplify_onnx_model(m).rewritten, 0u);
  EXPECT_EQ(m.metadata_props.size(), entries);
}

TEST(SimplifyOnnxModel, MaxAndMinStayWhereClipWouldDiffer) {
  ModelProto three = max_min("Max", false, 1.0f, {}, 13);
  three.graph->node[0].input.push_back("x");
  ModelProto two_tensors = max_min("Max", false, 1.0f, {}, 13);
  two_tensors.graph->node[0].input[1] = "x";
  ModelProto integer = max_min("Max", false, 1.0f, {}, 13);
  integer.graph->initializer[0].data_type = static_cast<std::int32_t>(DataType::Int32);
  integer.graph->initializer[0].float_data.clear();
  integer.graph->initializer[0].int32_data = {1};
  ModelProto overridable = max_min("Max", false, 1.0f, {}, 13);
  overridable.graph->input.push_back(info("c", {}));
  const struct {
    const char* name;
    ModelProto model;
    std::string why;
  } cases[] = {
      {"NaN", max_min("Max", false, kNan, {}, 13), "'Max' node 'the_node': its constant 'c' is NaN"},
      {"more axes", max_min("Min", false, 1.0f, {1, 1, 1}, 13),
       "'Min' node 'the_node': its constant 'c' may have more axes than 'x'"},
      {"-0 as an attribute", max_min("Max", false, -0.0f, {}, 10),
       "'Max' node 'the_node': its constant is -0, which Clip's attributes lose"},
      {"opset 7", max_min("Max", false, 1.0f, {}, 7),
       "'Max' node 'the_node': before opset 8 a constant does not broadcast"},
      {"three inputs", three, "'Max' node 'the_node': it has not two inputs and one output"},
      {"no constant", two_tensors, "'Max' node 'the_node': neither input is a constant initializer"},
      {"Int32", integer, "'Max' node 'the_node': its constant 'c' is not one Float value"},
      {"a graph input", overridable, "'Max' node 'the_node': neither input is a constant initializer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelProto m = c.model;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.rewritten, 0u);
    EXPECT_EQ(s.declined, std::vector<std::string>{c.why});
    EXPECT_EQ(m.encode_to_vec(), c.model.encode_to_vec());  // bytes: a NaN is not equal to itself
  }
}

// The model with an If of a constant condition whose branches read `name` by name (a Relu of
// it, or, of a value of `as_is` type, giving it out as it is), the If's output 'w' (of `dims`)
// another graph output.
ModelProto with_nested_reader(ModelProto m, const std::string& name, testing::Dims dims,
                              std::optional<DataType> as_is = std::nullopt) {
  GraphProto branch;
  branch.name = "branch";
  if (!as_is) branch.node = {make_node("Relu", {name}, {"z"})};
  branch.output = {info(as_is ? name : "z", dims, as_is.value_or(DataType::Float))};
  const AttributeProto then_branch = graph_attr("then_branch", branch);
  const AttributeProto else_branch = graph_attr("else_branch", branch);
  m.graph->node.push_back(make_node("If", {"cond"}, {"w"}, {then_branch, else_branch}));
  m.graph->initializer.push_back(boolean("cond", true));
  m.graph->output.push_back(info("w", dims, as_is.value_or(DataType::Float)));
  return m;
}

// Conv, Dropout (its ratio, maybe a training_mode, its mask maybe read), Relu.
ModelProto dropout(std::vector<std::string> in, std::vector<std::string> out, std::vector<TensorProto> extra = {},
                   bool mask_is_output = false, bool dropout_is_output = false) {
  TestModel s{
      .nodes = {make_node("Relu", {"x"}, {"r"}), named(make_node("Dropout", std::move(in), std::move(out)), "drop"),
                make_node("Relu", {"d"}, {"y"})},
      .inputs = {info("x", {1, 3, 4, 5})},
      .outputs = {info("y", {1, 3, 4, 5})},
      .initializers = {},
      .opset = 13};
  if (s.nodes[1].input.size() > 1) s.initializers.push_back(f32("ratio", {}, {0.3f}));
  for (TensorProto& t : extra) s.initializers.push_back(std::move(t));
  if (mask_is_output) s.outputs.push_back(info("mask", {1, 3, 4, 5}, DataType::Bool));
  if (dropout_is_output) s.outputs.push_back(info("d", {1, 3, 4, 5}));
  return model_of(std::move(s));
}

TEST(SimplifyOnnxModel, AnInferenceDropoutWhoseMaskNothingReadsGoes) {
  const struct {
    const char* name;
    ModelProto model;
    std::vector<std::string> ops;
    const char* rewrite;
  } cases[] = {
      {"no mask", dropout({"r"}, {"d"}), {"Relu", "Relu"}, "Dropout removed"},
      {"an unread mask and a ratio", dropout({"r", "ratio"}, {"d", "mask"}), {"Relu", "Relu"}, "Dropout removed"},
      {"training_mode false",
       dropout({"r", "ratio", "mode"}, {"d"}, {boolean("mode", false)}),
       {"Relu", "Relu"},
       "Dropout removed"},
      {"its output a graph output",
       dropout({"r", "ratio"}, {"d", "mask"}, {}, false, true),
       {"Relu", "Identity", "Relu"},
       "Dropout to Identity"},
      // The branches read 'd' by its name, which the Identity keeps.
      {"its output read by a nested graph",
       with_nested_reader(dropout({"r", "ratio"}, {"d"}), "d", {1, 3, 4, 5}),
       {"Relu", "Identity", "Relu", "If"},
       "Dropout to Identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelProto m = c.model;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.kinds, (std::vector<std::pair<std::string, std::size_t>>{{c.rewrite, 1}}));
    EXPECT_EQ(op_types(m), c.ops);
    EXPECT_FALSE(initializer_named(m, "ratio") || initializer_named(m, "mode"))
        << "the ratio and training_mode went with it";
    expect_same_outputs(c.model, m);
  }
  const struct {
    const char* name;
    ModelProto model;
    std::string why;
  } kept[] = {
      {"mask read", dropout({"r", "ratio"}, {"d", "mask"}, {}, true), "'Dropout' node 'drop': its mask 'mask' is read"},
      {"training", dropout({"r", "ratio", "mode"}, {"d"}, {boolean("mode", true)}),
       "'Dropout' node 'drop': its training_mode 'mode' is not a constant false"},
      {"training_mode an input", dropout({"r", "ratio", "x"}, {"d"}),
       "'Dropout' node 'drop': its training_mode 'x' is not a constant false"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    ModelProto m = c.model;
    EXPECT_EQ(simplify_onnx_model(m).declined, std::vector<std::string>{c.why});
    EXPECT_EQ(m, c.model);
  }
}

// An opset-9 model: Relu, a Slice of attributes, MaxPool, AveragePool, and a second Slice.
ModelProto slices_at_opset9(std::int64_t ir = 7, const char* extra_op = nullptr) {
  TestModel s{.nodes = {make_node("Relu", {"x"}, {"r"}),
                        named(make_node("Slice", {"r"}, {"s"},
                                        {ints_attr("starts", {1, -6}), ints_attr("ends", {3, 1000}),
                                         ints_attr("axes", {1, 3})}),
                              "slice"),
                        make_node("MaxPool", {"s"}, {"p"}, {ints_attr("kernel_shape", {2, 2})}),
                        make_node("AveragePool", {"p"}, {"a"}, {ints_attr("kernel_shape", {2, 2})}),
                        make_node("Slice", {"a"}, {"y"}, {ints_attr("starts", {1}), ints_attr("ends", {-1})})},
              .inputs = {info("x", {2, 4, 6, 9})},
              .outputs = {info("y", {1, 2, 4, 4})},
              .initializers = {},
              .opset = 9,
              .ir = ir};
  if (extra_op) s.nodes.insert(s.nodes.begin(), make_node(extra_op, {"x"}, {"unused"}));
  return model_of(std::move(s));
}

// A model whose simplification declines the opset-10 form, `why` among its reasons: its opset stays 9.
struct Declined {
  const char* name;
  ModelProto model;
  std::string why;
};
void expect_opset9_kept(const std::vector<Declined>& cases) {
  for (const Declined& c : cases) {
    SCOPED_TRACE(c.name);
    ModelProto m = c.model;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_NE(std::find(s.declined.begin(), s.declined.end(), c.why), s.declined.end())
        << ::testing::PrintToString(s.declined);
    EXPECT_EQ(m.opset_import.at(0).version, 9);
  }
}

TEST(SimplifyOnnxModel, SlicesOfAttributesTakeTheOpset10FormWithTheSameOutputs) {
  // MaxPool and AveragePool have other versions at opset 10 than at 7 to 9, whose new attributes'
  // defaults keep the old results.
  for (auto [ir, opset] : {std::pair{3, 9}, std::pair{4, 9}, std::pair{7, 9}, std::pair{7, 8}, std::pair{7, 7}}) {
    SCOPED_TRACE("IR version " + std::to_string(ir) + ", opset " + std::to_string(opset));
    ModelProto given = slices_at_opset9(ir);
    given.opset_import.at(0).version = opset;
    ModelProto m = given;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.kinds, (std::vector<std::pair<std::string, std::size_t>>{{"Slice to its opset-10 form", 2}}));
    EXPECT_EQ(m.opset_import.at(0).version, 10);
    EXPECT_EQ(m.graph->node[1].input, (std::vector<std::string>{"r", "s_starts", "s_ends", "s_axes"}));
    EXPECT_TRUE(m.graph->node[1].attribute.empty());
    EXPECT_EQ(m.graph->node[4].input, (std::vector<std::string>{"a", "y_starts", "y_ends"}));
    // IR version 3 lists every initializer among the graph's inputs.
    EXPECT_EQ(m.graph->input.size(), ir < 4 ? 6u : 1u);
    expect_same_outputs(given, m);
  }
}

TEST(SimplifyOnnxModel, SlicesOfAttributesStayWhereOpset10WouldChangeAnotherNode) {
  ModelProto read_mask = slices_at_opset9(7, "Dropout");
  read_mask.graph->node[0].output.push_back("mask");
  read_mask.graph->output.push_back(info("mask", {2, 4, 6, 9}));
  ModelProto nested = slices_at_opset9();
  {
    GraphProto body;
    body.name = "body";
    body.node = {make_node("Slice", {"x"}, {"z"}, {ints_attr("starts", {0}), ints_attr("ends", {1})})};
    body.output = {info("z", {1, 4, 6, 9})};
    const AttributeProto then_branch = graph_attr("then_branch", body);
    const AttributeProto else_branch = graph_attr("else_branch", body);
    nested.graph->node.push_back(make_node("If", {"cond"}, {"w"}, {then_branch, else_branch}));
  }
  expect_opset9_kept({
      {"TopK", slices_at_opset9(7, "TopK"),
       "'Slice' node 'slice': opset 10 would change it: the model's 'TopK' has another version at opset 10 (10 for "
       "1)"},
      {"a read Dropout's mask", read_mask,
       "'Slice' node 'slice': opset 10 would change it: the model's 'Dropout' has another version at opset 10 (10 for "
       "7)"},
      {"a nested Slice", nested,
       "'Slice' node 'slice': opset 10 would change it: a Slice in a nested graph would need the opset-10 form too"},
  });
}

// An Upsample of opset 7 to 9 is opset 10's Resize, which the NPU takes: the model moves to opset 10
// with it, as with a Slice of attributes, and ONNX Runtime's outputs stay the same bytes.
TEST(SimplifyOnnxModel, AnUpsampleBecomesTheResizeOfOpset10WithTheSameOutputs) {
  const auto floats = [](std::vector<float> v) {
    AttributeProto a;
    a.name = "scales";
    a.type = AttributeType::Floats;
    a.floats = std::move(v);
    return a;
  };
  const struct {
    const char* name;
    std::int64_t opset;
    const char* mode;  // none: the default, nearest
    std::vector<float> scales;
    bool slice;  // a Slice of attributes beside it
    std::vector<std::pair<std::string, std::size_t>> kinds;
  } cases[] = {
      {"opset 7 nearest, scales attribute", 7, nullptr, {1, 1, 2, 3}, false, {{"Upsample to the Resize of opset 10", 1}}},
      {"opset 8 linear, scales attribute", 8, "linear", {1, 1, 2, 2}, false, {{"Upsample to the Resize of opset 10", 1}}},
      {"opset 9 nearest, scales input", 9, "nearest", {1, 2, 1.5f, 2}, false, {{"Upsample to the Resize of opset 10", 1}}},
      {"opset 9 linear, scales input", 9, "linear", {1, 1, 3, 2}, false, {{"Upsample to the Resize of opset 10", 1}}},
      {"opset 7 with a Slice", 7, "nearest", {1, 1, 2, 2}, true,
       {{"Slice to its opset-10 form", 1}, {"Upsample to the Resize of opset 10", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProto up = named(make_node("Upsample", {"r"}, {"u"}), "up");
    if (c.mode) up.attribute.push_back(testing::str_attr("mode", c.mode));
    std::vector<TensorProto> inits;
    if (c.opset >= 9) {
      up.input.push_back("scales");
      inits.push_back(f32("scales", {4}, c.scales));
    } else {
      up.attribute.push_back(floats(c.scales));
    }
    std::vector<NodeProto> nodes = {make_node("Relu", {"x"}, {"r"}), up};
    const std::int64_t h = static_cast<std::int64_t>(3 * c.scales[2]), w = static_cast<std::int64_t>(4 * c.scales[3]);
    const testing::Dims out = {static_cast<std::int64_t>(c.scales[0]), static_cast<std::int64_t>(2 * c.scales[1]), h,
                               c.slice ? w - 2 : w};
    if (c.slice) {
      nodes.push_back(make_node("Slice", {"u"}, {"y"}, {ints_attr("starts", {1}), ints_attr("ends", {-1}),
                                                        ints_attr("axes", {3})}));
    } else {
      nodes.back().output = {"y"};
    }
    const ModelProto given = model_of({.nodes = nodes, .inputs = {info("x", {1, 2, 3, 4})}, .outputs = {info("y", out)},
                                       .initializers = inits, .opset = c.opset, .ir = 7});
    ModelProto m = given;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.kinds, c.kinds);
    EXPECT_EQ(m.opset_import.at(0).version, 10);
    EXPECT_EQ(m.graph->node[1].op_type, "Resize");
    EXPECT_EQ(m.graph->node[1].name, "up");
    EXPECT_EQ(m.graph->node[1].input.size(), 2u);
    EXPECT_EQ(m.graph->node[1].attribute.size(), c.mode ? 1u : 0u);
    expect_same_outputs(given, m);
  }
}

// An Upsample that is not the plain form, or one inside a nested graph, keeps the model's opset.
TEST(SimplifyOnnxModel, AnUpsampleStaysWhereItCannotTakeTheOpset10Form) {
  ModelProto odd = slices_at_opset9(7, "Upsample");
  odd.graph->node[0].input.push_back("s");  // opset 9's Upsample of an extra attribute
  odd.graph->node[0].attribute = {testing::str_attr("mode", "nearest"), testing::int_attr("extra", 1)};
  ModelProto nested = slices_at_opset9();
  {
    GraphProto body;
    body.name = "body";
    body.node = {make_node("Upsample", {"x", "s"}, {"z"})};
    body.output = {info("z", {2, 4, 12, 18})};
    nested.graph->node.push_back(
        make_node("If", {"cond"}, {"w"}, {graph_attr("then_branch", body), graph_attr("else_branch", body)}));
  }
  expect_opset9_kept({
      {"an extra attribute", odd,
       "'Upsample' node 'unused': it is not an Upsample of opset 7 or 9 with its scales and mode only"},
      {"in a nested graph", nested,
       "'Slice' node 'slice': opset 10 would change it: an Upsample in a nested graph would need the opset-10 form "
       "too"},
  });
}

// ONNX Runtime refuses an Upsample's scale below 1, where the Resize of opset 10 shrinks by it: an
// Upsample folds only by scales known to be 1 or more, else the model stays as given.
TEST(SimplifyOnnxModel, AnUpsampleByScalesBelowOneOrNotKnownStays) {
  enum Form { kAttribute, kInitializer, kFed };
  const std::string below = "its scales hold one below 1, which ONNX Runtime refuses in an Upsample";
  const struct {
    const char* name;
    std::int64_t opset;
    Form form;
    bool slice;  // a Slice of attributes beside it, kept from opset 10 with it
    std::string why;
  } cases[] = {
      {"opset 7, attribute", 7, kAttribute, false, "'Upsample' node 'up': " + below},
      {"opset 8, attribute", 8, kAttribute, false, "'Upsample' node 'up': " + below},
      {"opset 9, initializer", 9, kInitializer, false, "'Upsample' node 'up': " + below},
      {"opset 9, run-time input", 9, kFed, false, "'Upsample' node 'up': its scales are not known before it runs"},
      {"opset 9, initializer, with a Slice", 9, kInitializer, true,
       "'Slice' node 'slice': the Upsample 'up' cannot take the opset-10 form (" + below +
           "), and the model's opset stays"},
  };
  const std::vector<float> scales = {1, 1, 0.5f, 0.5f};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProto up = named(make_node("Upsample", {"r"}, {"u"}), "up");
    up.attribute.push_back(testing::str_attr("mode", "nearest"));
    std::vector<TensorProto> inits;
    std::vector<ValueInfoProto> inputs = {info("x", {1, 2, 4, 4})};
    if (c.form == kAttribute) {
      AttributeProto a;
      a.name = "scales";
      a.type = AttributeType::Floats;
      a.floats = scales;
      up.attribute.push_back(a);
    } else {
      up.input.push_back("scales");
      if (c.form == kInitializer) inits.push_back(f32("scales", {4}, scales));
      if (c.form == kFed) inputs.push_back(info("scales", {4}));
    }
    std::vector<NodeProto> nodes = {make_node("Relu", {"x"}, {"r"}), up};
    if (c.slice) {
      nodes.push_back(named(make_node("Slice", {"u"}, {"y"}, {ints_attr("starts", {0}), ints_attr("ends", {1}),
                                                              ints_attr("axes", {3})}),
                            "slice"));
    } else {
      nodes.back().output = {"y"};
    }
    ModelProto m = model_of({.nodes = nodes,
                             .inputs = inputs,
                             .outputs = {info("y", {1, 2, 2, c.slice ? 1 : 2})},
                             .initializers = inits,
                             .opset = c.opset,
                             .ir = 7});
    const Simplification s = simplify_onnx_model(m);
    EXPECT_NE(std::find(s.declined.begin(), s.declined.end(), c.why), s.declined.end())
        << ::testing::PrintToString(s.declined);
    EXPECT_TRUE(s.kinds.empty()) << ::testing::PrintToString(s.kinds);
    EXPECT_EQ(m.opset_import.at(0).version, c.opset);
    EXPECT_EQ(m.graph->node[1].op_type, "Upsample");
    if (c.slice) {
      EXPECT_EQ(m.graph->node[2].attribute.size(), 3u);
    }
  }
}

// The mask of an opset-9 Dropout that nothing reads: the Dropout goes first, then the Slices.
TEST(SimplifyOnnxModel, ADropoutThatGoesLetsTheSlicesTakeTheOpset10Form) {
  ModelProto given = slices_at_opset9();
  given.graph->node.push_back(make_node("Dropout", {"y"}, {"z"}));
  given.graph->node.push_back(make_node("Relu", {"z"}, {"out"}));
  given.graph->output = {info("out", {1, 2, 4, 4})};
  ModelProto m = given;
  const Simplification s = simplify_onnx_model(m);
  EXPECT_EQ(s.kinds, (std::vector<std::pair<std::string, std::size_t>>{{"Slice to its opset-10 form", 2},
                                                                       {"Dropout removed", 1}}));
  EXPECT_EQ(m.opset_import.at(0).version, 10);
  expect_same_outputs(given, m);
}

// ---- Cast to Double and back ----

// Float bit patterns a Cast's arithmetic could change: signalling and quiet NaNs of either sign
// with payloads, subnormals, both zeros and infinities, and the smallest and largest normals.
constexpr float kBitPatterns[] = {
    std::bit_cast<float>(0x7f800001u), std::bit_cast<float>(0xffbfffffu), std::bit_cast<float>(0x7fc00123u),
    std::bit_cast<float>(0xffc00001u), std::bit_cast<float>(0x00000001u), std::bit_cast<float>(0x807fffffu),
    -0.0f, 0.0f, kInf, -kInf, std::numeric_limits<float>::min(), std::numeric_limits<float>::max()};

NodeProto cast(std::string name, std::string in, std::string out, DataType to) {
  return named(make_node("Cast", {std::move(in)}, {std::move(out)},
                         {testing::int_attr("to", static_cast<std::int64_t>(to))}),
               std::move(name));
}

// x [1, 37] of `x_type` and the nodes, with the outputs y (and the others given).
ModelProto casts(std::vector<NodeProto> nodes, std::vector<ValueInfoProto> extra_outputs = {},
                 DataType x_type = DataType::Float) {
  TestModel s{.nodes = std::move(nodes),
              .inputs = {info("x", {1, 37}, x_type)},
              .outputs = {info("y", {1, 37})},
              .initializers = {}};
  for (ValueInfoProto& o : extra_outputs) s.outputs.push_back(std::move(o));
  return model_of(std::move(s));
}

TEST(SimplifyOnnxModel, ACastToDoubleAndBackToFloatGoesWithTheSameOutputs) {
  constexpr DataType D = DataType::Double, F = DataType::Float;
  const NodeProto relu = make_node("Relu", {"x"}, {"r"});  // 'r' of no declared type: inference gives Float
  const struct {
    const char* name;
    ModelProto model;
    std::vector<std::string> ops;
    std::size_t rewritten;
    std::vector<SimplifiedNode> records;  // by output
  } cases[] = {
      {"read by a Relu",
       casts({relu, cast("wide", "r", "d", D), cast("narrow", "d", "f", F), make_node("Relu", {"f"}, {"y"})}),
       {"Relu", "Relu"},
       1,
       {{"Cast", "wide", "d", ""}, {"Cast", "narrow", "f", ""}}},
      {"a graph output", casts({relu, cast("wide", "r", "d", D), cast("narrow", "d", "y", F)}),
       {"Relu", "Identity"}, 1, {{"Cast", "wide", "d", ""}, {"Cast", "narrow", "y", "Identity"}}},
      {"of a graph input", casts({cast("wide", "x", "d", D), cast("narrow", "d", "y", F)}), {"Identity"}, 1,
       {{"Cast", "wide", "d", ""}, {"Cast", "narrow", "y", "Identity"}}},
      {"two Casts back",
       casts({relu, cast("wide", "r", "d", D), cast("narrow", "d", "f", F), cast("narrow2", "d", "g", F),
              make_node("Add", {"f", "g"}, {"y"})}),
       {"Relu", "Add"},
       2,
       {{"Cast", "wide", "d", ""}, {"Cast", "narrow", "f", ""}, {"Cast", "narrow2", "g", ""}}},
      // The Double value a Relu reads stays; the Cast back goes all the same.
      {"its Double value read by another node",
       casts({relu, cast("wide", "r", "d", D), cast("narrow", "d", "f", F), make_node("Relu", {"d"}, {"e"}),
              make_node("Relu", {"f"}, {"y"})},
             {info("e", {1, 37}, D)}),
       {"Relu", "Cast", "Relu", "Relu"},
       1,
       {{"Cast", "narrow", "f", ""}}},
      // The branches read 'f' by its name: an Identity of 'r' keeps it.
      {"its Float value read by a nested graph",
       with_nested_reader(
           casts({relu, cast("wide", "r", "d", D), cast("narrow", "d", "f", F), make_node("Relu", {"f"}, {"y"})}),
           "f", {1, 37}),
       {"Relu", "Identity", "Relu", "If"},
       1,
       {{"Cast", "wide", "d", ""}, {"Cast", "narrow", "f", "Identity"}}},
      // The branches give out 'd' as it is: the Cast to Double stays.
      {"its Double value given out by a nested graph",
       with_nested_reader(
           casts({relu, cast("wide", "r", "d", D), cast("narrow", "d", "f", F), make_node("Relu", {"f"}, {"y"})}),
           "d", {1, 37}, D),
       {"Relu", "Cast", "Relu", "If"},
       1,
       {{"Cast", "narrow", "f", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelProto m = c.model;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.kinds,
              (std::vector<std::pair<std::string, std::size_t>>{{"Cast to Double and back removed", c.rewritten}}));
    EXPECT_TRUE(s.same_outputs);
    EXPECT_EQ(op_types(m), c.ops);
    std::vector<SimplifiedNode> got = simplified_nodes(m), want = c.records;
    for (auto* list : {&got, &want}) {
      std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.output < b.output; });
    }
    EXPECT_EQ(got, want);
    expect_same_outputs(c.model, m, kBitPatterns);
  }
  // A Dropout between the Casts goes first; the round trip is found in the next round.
  const ModelProto through_dropout = casts({relu, cast("wide", "r", "d", D), make_node("Dropout", {"d"}, {"o"}),
                                            cast("narrow", "o", "f", F), make_node("Relu", {"f"}, {"y"})});
  ModelProto m = through_dropout;
  EXPECT_EQ(simplify_onnx_model(m).kinds, (std::vector<std::pair<std::string, std::size_t>>{
                                              {"Cast to Double and back removed", 1}, {"Dropout removed", 1}}));
  EXPECT_EQ(op_types(m), (std::vector<std::string>{"Relu", "Relu"}));
  expect_same_outputs(through_dropout, m, kBitPatterns);
}

TEST(SimplifyOnnxModel, CastsToDoubleThatNoCastBackReadsStaySayingWhy) {
  constexpr DataType D = DataType::Double, F = DataType::Float;
  const struct {
    const char* name;
    ModelProto model;
    std::vector<std::string> declined;
  } cases[] = {
      {"an Int32 input", casts({cast("wide", "x", "d", D), cast("narrow", "d", "y", F)}, {}, DataType::Int32),
       {"'Cast' node 'wide': its input 'x' is not known as Float"}},
      {"read by a Relu only",
       casts({cast("wide", "x", "d", D), make_node("Relu", {"d"}, {"e"}), cast("narrow", "e", "y", F)}),
       {"'Cast' node 'wide': no Cast to Float reads its output 'd' (nested graphs aside)"}},
      {"back to Float16", casts({cast("wide", "x", "d", D), cast("half", "d", "y", DataType::Float16)}),
       {"'Cast' node 'wide': no Cast to Float reads its output 'd' (nested graphs aside)"}},
      // Casts of other types are no round trip through Double, and not listed.
      {"through Int32", casts({cast("to_int", "x", "i", DataType::Int32), cast("back", "i", "y", F)}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelProto m = c.model;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.rewritten, 0u);
    EXPECT_EQ(s.declined, c.declined);
    EXPECT_EQ(m, c.model);
  }
}

// Nodes of the patterns' kinds in shapes no exporter writes (no inputs, no outputs, empty names,
// attributes of other types or lengths, a constant without data) are left as they are.
TEST(SimplifyOnnxModel, MalformedNodesAreLeftAsTheyAre) {
  TensorProto empty = f32("c", {}, {});
  AttributeProto starts = ints_attr("starts", {0, 1});
  AttributeProto f_starts = f_attr("starts", 1.0f);
  for (std::int64_t opset : {9, 13}) {
    for (const char* op : {"Max", "Min", "Dropout", "Slice", "Cast", "ConvInteger", "MatMulInteger"}) {
      const std::vector<NodeProto> nodes = {make_node(op, {}, {}),
                                            make_node(op, {""}, {""}),
                                            make_node(op, {"", "c"}, {"y"}),
                                            make_node(op, {"x"}, {"y", "", ""}, {starts, ints_attr("ends", {1})}),
                                            make_node(op, {"x"}, {"y"}, {f_starts, ints_attr("ends", {1})}),
                                            make_node(op, {"x", "c", "c"}, {"y"})};
      for (const NodeProto& n : nodes) {
        SCOPED_TRACE(std::string(op) + " opset " + std::to_string(opset) + ": " + ::testing::PrintToString(n.input));
        ModelProto m = model_of({.nodes = {n},
                                 .inputs = {info("x", {1, 4})},
                                 .outputs = {info("y", {1, 4})},
                                 .initializers = {empty},
                                 .opset = opset});
        const ModelProto given = m;
        EXPECT_EQ(simplify_onnx_model(m).rewritten, 0u);
        EXPECT_EQ(m.encode_to_vec(), given.encode_to_vec());
      }
    }
  }
}

// ---- dynamically quantized Conv and MatMul ----

TensorProto codes(std::string name, bool int8, std::vector<std::int64_t> dims, const std::vector<std::int32_t>& v) {
  TensorProto t;
  t.name = std::move(name);
  t.dims = std::move(dims);
  t.data_type = static_cast<std::int32_t>(int8 ? DataType::Int8 : DataType::Uint8);
  for (std::int32_t c : v) t.raw_data.push_back(static_cast<std::uint8_t>(c));  // as exporters store them
  return t;
}

// A dynamically quantized Conv (x [1, 4, 5, 6], weights [6, 4 / group, 3, 3], pads 1) or MatMul
// (x [2, 3, 5], weights [5, 7]) as an exporter writes it: DynamicQuantizeLinear 'dq', the integer
// operator 'q', Cast 'cast' to Float, Mul 'scales' of x's scale and the weights' 'ws', Mul 'mul'
// writing 'y', or 'm' and then an Add 'add' of the constant 'b' writing 'y'.
struct DynamicChain {
  bool conv = true;
  bool per_channel = false;
  bool int8 = false;
  std::vector<std::int64_t> bias_dims = {};  // none when empty
  std::int64_t group = 1;
  bool zero_per_channel = false;              // a zero point per output channel (the weights' zero point)
  std::vector<std::int64_t> scale_dims = {};  // per channel: a Conv's [6, 1, 1], a MatMul's [7], unless given
  std::int64_t cast_to = 1;
  std::int64_t ir = 7;  // 3: every initializer is a graph input too
};

ModelProto dynamic_chain(const DynamicChain& c) {
  const std::int64_t channels = c.conv ? 6 : 7;
  const std::vector<std::int64_t> w_dims =
      c.conv ? std::vector<std::int64_t>{6, 4 / c.group, 3, 3} : std::vector<std::int64_t>{5, 7};
  std::size_t count = 1;
  for (std::int64_t d : w_dims) count *= static_cast<std::size_t>(d);
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<std::int32_t> code(c.int8 ? -128 : 0, c.int8 ? 127 : 255);
  std::vector<std::int32_t> w(count), zero(c.zero_per_channel ? channels : 1);
  for (std::int32_t& v : w) v = code(rng);
  for (std::size_t k = 0; k < zero.size(); ++k) zero[k] = (c.int8 ? -3 : 121) + static_cast<std::int32_t>(k);
  std::vector<float> scale(c.per_channel ? channels : 1);
  for (std::size_t k = 0; k < scale.size(); ++k) scale[k] = 0.004f + 0.0015f * static_cast<float>(k);
  std::vector<std::int64_t> scale_dims = c.scale_dims;
  if (c.per_channel && scale_dims.empty())
    scale_dims = c.conv ? std::vector<std::int64_t>{channels, 1, 1} : std::vector<std::int64_t>{channels};
  const bool bias = !c.bias_dims.empty();
  TestModel s{.nodes = {named(make_node("DynamicQuantizeLinear", {"x"}, {"xq", "xs", "xz"}), "dq"),
                        named(make_node(c.conv ? "ConvInteger" : "MatMulInteger", {"xq", "w", "xz", "wz"}, {"p"}), "q"),
                        named(make_node("Cast", {"p"}, {"pc"}, {testing::int_attr("to", c.cast_to)}), "cast"),
                        named(make_node("Mul", {"xs", "ws"}, {"s"}), "scales"),
                        named(make_node("Mul", {"pc", "s"}, {bias ? "m" : "y"}), "mul")},
              .inputs = {c.conv ? info("x", {1, 4, 5, 6}) : info("x", {2, 3, 5})},
              .outputs = {c.conv ? info("y", {1, 6, 5, 6}) : info("y", {2, 3, 7})},
              .initializers = {
                  codes("w", c.int8, w_dims, w),
                  codes("wz", c.int8,
                        c.zero_per_channel ? std::vector<std::int64_t>{channels} : std::vector<std::int64_t>{}, zero),
                  f32("ws", c.per_channel ? scale_dims : std::vector<std::int64_t>{}, scale)}};
  if (c.conv) {
    s.nodes[1].attribute = {ints_attr("pads", {1, 1, 1, 1}), ints_attr("kernel_shape", {3, 3}),
                            testing::int_attr("group", c.group)};
  }
  if (bias) {
    std::size_t n = 1;
    for (std::int64_t d : c.bias_dims) n *= static_cast<std::size_t>(d);
    std::vector<float> b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = 0.25f * static_cast<float>(k) - 0.5f;
    s.initializers.push_back(f32("b", c.bias_dims, b));
    s.nodes.push_back(named(make_node("Add", {"m", "b"}, {"y"}), "add"));
  }
  s.ir = c.ir;
  for (const TensorProto& t : c.ir < 4 ? s.initializers : std::vector<TensorProto>{}) {
    s.inputs.push_back(info(t.name, testing::Dims(t.dims.begin(), t.dims.end()), static_cast<DataType>(t.data_type)));
  }
  return model_of(std::move(s));
}

// The same computation in codes ONNX Runtime's ConvInteger takes (Uint8 weights and zero point):
// Int8 codes and zero point moved up by 128 keep every difference.
ModelProto as_uint8_weights(ModelProto m) {
  for (TensorProto& t : m.graph->initializer) {
    if (t.data_type != static_cast<std::int32_t>(DataType::Int8)) continue;
    t.data_type = static_cast<std::int32_t>(DataType::Uint8);
    for (std::uint8_t& b : t.raw_data) b = static_cast<std::uint8_t>(static_cast<std::int8_t>(b) + 128);
  }
  return m;
}

// Inputs in [-2, 2) and what one run moves an output by at most through the activation's rounding:
// half of DynamicQuantizeLinear's step (its range, 0 included, over 255) times the largest sum of
// the magnitudes of one output's dequantized weights.
std::vector<float> chain_input(const ModelProto& m, std::uint64_t seed) {
  std::size_t count = 1;
  for (const Dimension& d : std::get<Tensor>(*m.graph->input[0].type->value).shape->dim) {
    count *= static_cast<std::size_t>(std::get<std::int64_t>(*d.value));
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<float> v(count);
  for (float& x : v) x = value(rng);
  return v;
}

double rounding_bound(const ModelProto& rewritten, const std::vector<float>& x, bool conv) {
  const float lo = std::min(0.0f, *std::min_element(x.begin(), x.end()));
  const float hi = std::max(0.0f, *std::max_element(x.begin(), x.end()));
  const TensorProto* w = nullptr;
  for (const TensorProto& t : rewritten.graph->initializer) {
    if (t.name == rewritten.graph->node.at(0).input.at(1)) w = &t;
  }
  if (w == nullptr) return 0;
  const std::size_t channels = static_cast<std::size_t>(conv ? w->dims[0] : w->dims[1]);
  std::vector<double> sums(channels, 0.0);
  for (std::size_t k = 0; k < w->float_data.size(); ++k) {
    sums[conv ? k / (w->float_data.size() / channels) : k % channels] += std::fabs(w->float_data[k]);
  }
  return (hi - lo) / 255.0 / 2 * *std::max_element(sums.begin(), sums.end());
}

TEST(SimplifyOnnxModel, DynamicallyQuantizedConvAndMatMulBecomeFloatOnesWithinTheActivationsRounding) {
  const struct {
    const char* name;
    DynamicChain chain;
    std::vector<std::string> ops;  // of the rewritten model
  } cases[] = {
      {"Conv, Uint8, per tensor", {}, {"Conv"}},
      {"Conv, Uint8, per channel, bias [1, 6, 1, 1], IR version 3", {.per_channel = true, .bias_dims = {1, 6, 1, 1}, .ir = 3},
       {"Conv"}},
      {"Conv, Int8, per tensor, bias [1, 6, 1, 1]", {.int8 = true, .bias_dims = {1, 6, 1, 1}}, {"Conv"}},
      {"Conv, Uint8, per channel, bias [6, 1, 1]", {.per_channel = true, .bias_dims = {6, 1, 1}}, {"Conv"}},
      {"Conv, Int8, per channel, in two groups, one bias in all",
       {.per_channel = true, .int8 = true, .bias_dims = {1}, .group = 2},
       {"Conv"}},
      // A constant added along the width is no bias of a Conv: the Add stays after it.
      {"Conv, bias along the width", {.bias_dims = {6}}, {"Conv", "Add"}},
      {"MatMul, Uint8, per tensor", {.conv = false}, {"MatMul"}},
      {"MatMul, Int8, per column", {.conv = false, .per_channel = true, .int8 = true}, {"MatMul"}},
      {"MatMul, Uint8, per column, zero point per column",
       {.conv = false, .per_channel = true, .zero_per_channel = true},
       {"MatMul"}},
      {"MatMul, Int8, scale [1, 7], Add after it",
       {.conv = false, .per_channel = true, .int8 = true, .bias_dims = {7}, .scale_dims = {1, 7}},
       {"MatMul", "Add"}},
  };
  const ort::Env env("", ORT_LOGGING_LEVEL_ERROR);
  ort::SessionSettings settings;
  settings.log_level = ORT_LOGGING_LEVEL_ERROR;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelProto given = dynamic_chain(c.chain);
    ModelProto m = given;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.kinds, (std::vector<std::pair<std::string, std::size_t>>{
                           {c.chain.conv ? "ConvInteger to Conv" : "MatMulInteger to MatMul", 1}}));
    EXPECT_EQ(s.declined, std::vector<std::string>{});
    EXPECT_FALSE(s.same_outputs);
    ASSERT_EQ(op_types(m), c.ops);
    const NodeProto& op = m.graph->node[0];
    EXPECT_EQ(op.name, "q");
    EXPECT_EQ(op.input.at(0), "x");
    EXPECT_EQ(op.output, std::vector<std::string>{c.ops.size() > 1 ? "m" : "y"});
    EXPECT_EQ(op.input.size(), c.chain.conv && c.ops.size() == 1 && !c.chain.bias_dims.empty() ? 3u : 2u);
    // The codes, their zero point and scale are no longer read.
    for (const char* name : {"w", "wz", "ws"}) EXPECT_FALSE(initializer_named(m, name)) << name;
    // Every initializer is an input of its own at IR version 3, none else.
    const std::size_t inputs = m.graph->input.size() - 1;
    EXPECT_EQ(inputs, c.chain.ir < 4 ? m.graph->initializer.size() : 0u);
    // ONNX Runtime's ConvInteger takes Uint8 weights only: the Int8 ones run moved into that range.
    const ort::Session a(env, as_uint8_weights(given).encode_to_vec(), settings), b(env, m.encode_to_vec(), settings);
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
      const std::vector<float> x = chain_input(given, seed);
      std::vector<std::int64_t> dims;
      for (const Dimension& d : std::get<Tensor>(*given.graph->input[0].type->value).shape->dim) {
        dims.push_back(std::get<std::int64_t>(*d.value));
      }
      const std::vector<ort::NamedTensor> in = {ort::NamedTensor::of<float>("x", dims, std::span<const float>(x))};
      const std::vector<float> want = a.run(in).at(0).values<float>(), got = b.run(in).at(0).values<float>();
      ASSERT_EQ(want.size(), got.size());
      // And a float rounding of the sums on top, relative to the largest output.
      const double largest = std::fabs(
          *std::max_element(want.begin(), want.end(), [](float p, float q) { return std::fabs(p) < std::fabs(q); }));
      const double bound = rounding_bound(m, x, c.chain.conv) + 1e-5 * largest;
      ASSERT_GT(bound, 0.0);
      double worst = 0;
      for (std::size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::fabs(double(want[k]) - got[k]));
      EXPECT_LE(worst, bound) << "largest output " << largest;
      // Not the same bits: the activation's rounding is gone.
      EXPECT_GT(worst, 0.0);
    }
  }
}

// A chain that differs from the exporters' form in any part is left as it is, and says why.
TEST(SimplifyOnnxModel, ADynamicallyQuantizedChainOfAnotherFormIsLeftSayingWhy) {
  const auto edit = [](DynamicChain chain, std::function<void(ModelProto&)> f) {
    ModelProto m = dynamic_chain(chain);
    f(m);
    return m;
  };
  const auto initializer = [](ModelProto& m, const std::string& name) -> TensorProto& {
    for (TensorProto& t : m.graph->initializer) {
      if (t.name == name) return t;
    }
    throw std::logic_error("no initializer " + name);
  };
  const struct {
    const char* name;
    ModelProto model;
    std::string why;
  } cases[] = {
      {"weights an input",
       edit({},
            [](ModelProto& m) {
              m.graph->input.push_back(info("w", {6, 4, 3, 3}, DataType::Uint8));
            }),
       "its weights 'w' are not a constant initializer"},
      {"zero point of another type",
       edit({}, [&](ModelProto& m) { initializer(m, "wz").data_type = static_cast<std::int32_t>(DataType::Int8); }),
       "its weights' zero point 'wz' is not of its weights' type, as many values as its dims say"},
      {"weights of too few values", edit({}, [&](ModelProto& m) { initializer(m, "w").raw_data.pop_back(); }),
       "its weights 'w' are not Uint8 or Int8 values, as many as their dims say"},
      {"a scale along the width", dynamic_chain({.per_channel = true, .scale_dims = {6}}),
       "the weights' scale 'ws' of dims [6] does not scale the product as a whole or per output channel"},
      {"a zero point of two values",
       edit({},
            [&](ModelProto& m) {
              initializer(m, "wz").dims = {2};
              initializer(m, "wz").raw_data = {1, 2};
            }),
       "its weights' zero point 'wz' of dims [2] is neither one value nor one per output channel"},
      {"Cast to Int32", dynamic_chain({.cast_to = 6}), "its Cast 'cast' is not to Float"},
      {"the Cast's output read twice",
       edit({},
            [](ModelProto& m) {
              m.graph->output.push_back(info("pc", {1, 6, 5, 6}));
            }),
       "its Cast's output 'pc' is not read by one Mul alone"},
      {"the scale of x alone", edit({}, [](ModelProto& m) { m.graph->node[4].input[1] = "xs"; }),
       "its Mul 'mul' does not multiply by the product of the input's scale 'xs' and the weights' scale"},
      {"the input's zero point a constant", edit({}, [](ModelProto& m) { m.graph->node[1].input[2] = "wz"; }),
       "its input's zero point is not the DynamicQuantizeLinear's 'xz'"},
      // Unnamed, the product's zero point is 0, whatever the quantization's is.
      {"both zero points unnamed",
       edit({},
            [](ModelProto& m) {
              m.graph->node[0].output[2] = "";
              m.graph->node[1].input[2] = "";
            }),
       "its input's zero point is not the DynamicQuantizeLinear's ''"},
      {"codes from an input",
       edit({},
            [](ModelProto& m) {
              m.graph->node[1].input[0] = "codes";
              m.graph->input.push_back(info("codes", {1, 4, 5, 6}, DataType::Uint8));
            }),
       "its input 'codes' is not the codes of a DynamicQuantizeLinear"},
      {"a MatMul of batched weights",
       edit({.conv = false},
            [&](ModelProto& m) {
              initializer(m, "w").dims = {1, 5, 7};
            }),
       "its weights 'w' of dims [1, 5, 7] are not a matrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelProto m = c.model;
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.rewritten, 0u);
    EXPECT_TRUE(s.same_outputs);
    const std::string op = m.graph->node[1].op_type;
    EXPECT_EQ(s.declined, std::vector<std::string>{"'" + op + "' node 'q': " + c.why});
    EXPECT_EQ(m.encode_to_vec(), c.model.encode_to_vec());
  }
}

// One DynamicQuantizeLinear feeding two products of the same weights goes, with each product's
// scales, once neither product reads it any more; while one is left, it and that one's scales stay.
TEST(SimplifyOnnxModel, ADynamicQuantizationSharedByTwoProductsGoesWithTheLastOfThem) {
  ModelProto two = dynamic_chain({});
  GraphProto& g = *two.graph;
  for (const char* name : {"q", "cast", "scales", "mul"}) {
    for (const NodeProto& n : std::vector<NodeProto>(g.node)) {
      if (n.name != name) continue;
      NodeProto copy = n;
      copy.name += "2";
      for (std::string& o : copy.output) o += "2";
      for (std::string& i : copy.input) {
        if (i == "p" || i == "pc" || i == "s") i += "2";
      }
      g.node.push_back(copy);
    }
  }
  g.output.push_back(info("y2", {1, 6, 5, 6}));
  ModelProto both = two;
  EXPECT_EQ(simplify_onnx_model(both).kinds,
            (std::vector<std::pair<std::string, std::size_t>>{{"ConvInteger to Conv", 2}}));
  EXPECT_EQ(op_types(both), (std::vector<std::string>{"Conv", "Conv"}));
  // The same weights, zero point and scale give one set of values.
  EXPECT_EQ(both.graph->node[0].input[1], both.graph->node[1].input[1]);
  EXPECT_EQ(both.graph->initializer.size(), 1u);
  // The second product's Cast to Int32: it keeps the quantization and its own scales.
  ModelProto one = two;
  for (NodeProto& n : one.graph->node) {
    if (n.name == "cast2") n.attribute[0].i = 6;
  }
  const Simplification s = simplify_onnx_model(one);
  EXPECT_EQ(s.rewritten, 1u);
  EXPECT_EQ(s.declined, std::vector<std::string>{"'ConvInteger' node 'q2': its Cast 'cast2' is not to Float"});
  EXPECT_EQ(op_types(one),
            (std::vector<std::string>{"DynamicQuantizeLinear", "Conv", "ConvInteger", "Cast", "Mul", "Mul"}));
}

// The folding's line says what the simplifications did, and --no-fold's switch is the folding's.
// A ConvTranspose of x [1, 2, 5, 7] (through a Relu when `behind`, whose output no value
// information describes) and a [2, 3, 3, 3] weight, of these attributes.
ModelProto conv_transpose(std::vector<AttributeProto> attrs, std::vector<std::int64_t> y, bool behind = false) {
  std::vector<float> w(2 * 3 * 3 * 3);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(static_cast<int>(i % 11) - 5) * 0.125f;
  std::vector<NodeProto> nodes{named(make_node("ConvTranspose", {behind ? "r" : "x", "w"}, {"y"}, std::move(attrs)), "up")};
  if (behind) nodes.insert(nodes.begin(), make_node("Relu", {"x"}, {"r"}));
  return model_of({.nodes = std::move(nodes),
                   .inputs = {info("x", {1, 2, 5, 7})},
                   .outputs = {info("y", testing::Dims(y.begin(), y.end()))},
                   .initializers = {f32("w", {2, 3, 3, 3}, w)}});
}

// ONNX's rule puts the larger half of an odd total padding first, ONNX Runtime last: such an
// output_shape becomes the pads ONNX Runtime takes from it, which both read alike.
TEST(SimplifyOnnxModel, AConvTransposeOutputShapeOfAnOddPaddingBecomesItsPads) {
  using testing::int_attr;
  const struct {
    std::vector<AttributeProto> attrs;
    std::vector<std::int64_t> y;
    std::vector<std::int64_t> pads;  // empty: left as it is
    bool behind = false;
  } cases[] = {
      // Natural sizes 11 x 15 at stride 2; totals 1 and 2.
      {{ints_attr("strides", {2, 2}), ints_attr("output_shape", {10, 13})}, {1, 3, 10, 13}, {0, 1, 1, 1}},
      {{ints_attr("strides", {2, 2}), ints_attr("output_shape", {8, 14})}, {1, 3, 8, 14}, {1, 0, 2, 1}, true},
      // The output padding counts in the total; given pads are ignored beside an output_shape.
      {{ints_attr("strides", {2, 2}), ints_attr("output_padding", {1, 1}), ints_attr("pads", {2, 2, 2, 2}),
        ints_attr("output_shape", {11, 13})},
       {1, 3, 11, 13}, {0, 1, 1, 2}},
      {{ints_attr("dilations", {2, 1}), ints_attr("kernel_shape", {3, 3}), ints_attr("output_shape", {8, 8})},
       {1, 3, 8, 8}, {0, 0, 1, 1}},
      // Even totals split alike.
      {{ints_attr("strides", {2, 2}), ints_attr("output_shape", {9, 13})}, {1, 3, 9, 13}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.y));
    const ModelProto given = conv_transpose(c.attrs, c.y, c.behind);
    ModelProto m = given;
    const Simplification s = simplify_onnx_model(m);
    const NodeProto& up = m.graph->node.back();
    if (c.pads.empty()) {
      EXPECT_EQ(s.rewritten, 0u);
      EXPECT_EQ(up, given.graph->node.back());
      continue;
    }
    EXPECT_EQ(s.kinds, (std::vector<std::pair<std::string, std::size_t>>{{"ConvTranspose output_shape to pads", 1}}));
    std::vector<std::string> names;
    const AttributeProto* pads = nullptr;
    for (const AttributeProto& a : up.attribute) {
      names.push_back(a.name);
      if (a.name == "pads") pads = &a;
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "output_shape"), 0);
    ASSERT_NE(pads, nullptr);
    EXPECT_EQ(pads->ints, c.pads);
    EXPECT_EQ(std::count(names.begin(), names.end(), "pads"), 1);
    expect_same_outputs(given, m);
  }
  // An output larger than the convolution makes, another auto_pad, or sizes no convolution has
  // (whose arithmetic would overflow) stay as they are, saying why.
  constexpr std::int64_t kHuge = std::int64_t{1} << 62;
  const std::string range = "its sizes, strides, dilations or output_padding are out of the usual range";
  const std::pair<std::vector<AttributeProto>, std::string> declined[] = {
      {{ints_attr("strides", {2, 2}), ints_attr("output_shape", {12, 13})},
       "its output_shape is larger than the convolution produces"},
      {{ints_attr("strides", {2, 2}), ints_attr("output_shape", {10, 13}), testing::str_attr("auto_pad", "SAME_UPPER")},
       "its auto_pad is not NOTSET"},
      {{ints_attr("dilations", {0, 1}), ints_attr("output_shape", {4, 8})}, range},
      {{ints_attr("strides", {-1, 1}), ints_attr("output_shape", {4, 8})}, range},
      {{ints_attr("strides", {kHuge, 1}), ints_attr("output_shape", {4, 8})}, range},
      {{ints_attr("output_padding", {0, -1}), ints_attr("output_shape", {4, 8})}, range},
      {{ints_attr("kernel_shape", {2, 3}), ints_attr("output_shape", {4, 8})}, range},
  };
  for (const auto& [attrs, why] : declined) {
    SCOPED_TRACE(why);
    ModelProto m = conv_transpose(attrs, {1, 3, 0, 0});
    const Simplification s = simplify_onnx_model(m);
    EXPECT_EQ(s.rewritten, 0u);
    EXPECT_EQ(s.declined, std::vector<std::string>{"'ConvTranspose' node 'up': " + why});
  }
}

TEST(SimplifyOnnxModel, TheFoldingLineEndsWithTheSimplifications) {
  const ConstantFolding f = fold_onnx_constants(max_min("Max", false, -0.4f, {}, 13));
  EXPECT_EQ(op_types(f.model), std::vector<std::string>{"Clip"});
  EXPECT_EQ(folding_line(f), "no constant operators to fold before the import; simplified 1 operator (Max to Clip 1)");
  EXPECT_EQ(folding_line(fold_onnx_constants(dropout({"r"}, {"d"}))),
            "no constant operators to fold before the import; simplified 1 operator (Dropout removed 1)");
  const ConstantFolding round_trip = fold_onnx_constants(
      casts({cast("wide", "x", "d", DataType::Double), cast("narrow", "d", "f", DataType::Float),
             make_node("Relu", {"f"}, {"y"})}));
  EXPECT_EQ(op_types(round_trip.model), std::vector<std::string>{"Relu"});
  EXPECT_EQ(folding_line(round_trip),
            "no constant operators to fold before the import; simplified 1 operator (Cast to Double and back removed 1)");
  const ConstantFolding dynamic = fold_onnx_constants(dynamic_chain({.conv = false}));
  EXPECT_FALSE(dynamic.simplification.same_outputs);
  EXPECT_EQ(folding_line(dynamic),
            "no constant operators to fold before the import; simplified 1 operator (MatMulInteger to MatMul 1)");
}

}  // namespace
}  // namespace npu_onnx
