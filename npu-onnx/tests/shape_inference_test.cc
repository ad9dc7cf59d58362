// The shape-inference bridge: models built with our messages come back from libonnx inferred.
#include "npu_onnx/shape_inference.h"
#include "npu_onnx/runtime_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "../src/propagating_schemas.h"
#include "onnx_builders.h"

namespace npu_onnx {
namespace {

using namespace npu_onnx::testing;

ModelProto model_of(GraphProto graph) {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 17});
  m.graph = std::move(graph);
  return m;
}

// name -> (element type, dims) of the graph's value_info; -1 for a dimension without a value,
// no dims at all for a tensor without a shape.
std::map<std::string, std::pair<std::int32_t, std::optional<std::vector<std::int64_t>>>> inferred(const ModelProto& m) {
  std::map<std::string, std::pair<std::int32_t, std::optional<std::vector<std::int64_t>>>> out;
  for (const ValueInfoProto& v : m.graph->value_info) {
    const Tensor& t = std::get<Tensor>(v.type.value().value.value());
    std::optional<std::vector<std::int64_t>> dims;
    if (t.shape) {
      dims.emplace();
      for (const Dimension& d : t.shape->dim) {
        dims->push_back(d.value && d.value->index() == 0 ? std::get<0>(*d.value) : -1);
      }
    }
    out[v.name] = {t.elem_type, dims};
  }
  return out;
}

TEST(ShapeInference, FillsValueInfoOfMultiNodeModel) {
  GraphProto g;
  g.name = "net";
  TensorProto w;
  w.name = "w";
  w.data_type = static_cast<std::int32_t>(DataType::Float);
  w.dims = {8, 3, 3, 3};
  w.float_data.assign(8 * 3 * 3 * 3, 0.5f);
  g.initializer.push_back(w);
  g.input.push_back(tensor_info("x", DataType::Float, {1, 3, 8, 8}));
  g.output.push_back(ValueInfoProto{"f", std::nullopt, ""});
  g.node.push_back(make_node("Conv", {"x", "w"}, {"y"}, {ints_attr("pads", {1, 1, 1, 1})}));
  g.node.push_back(make_node("Relu", {"y"}, {"r"}));
  g.node.push_back(
      make_node("MaxPool", {"r"}, {"p"}, {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {2, 2})}));
  g.node.push_back(make_node("Flatten", {"p"}, {"f"}));
  ModelProto model = model_of(g);
  const ModelProto before = model;

  ModelProto out = infer_onnx_shapes(model, false, 0, true);
  EXPECT_EQ(model, before);
  auto shapes = inferred(out);
  using Shape = std::optional<std::vector<std::int64_t>>;
  EXPECT_EQ(shapes["y"], std::make_pair(1, Shape({1, 8, 8, 8})));
  EXPECT_EQ(shapes["r"], std::make_pair(1, Shape({1, 8, 8, 8})));
  EXPECT_EQ(shapes["p"], std::make_pair(1, Shape({1, 8, 4, 4})));
  // An output without a type gets its inferred type among value_info too.
  EXPECT_EQ(shapes["f"], std::make_pair(1, Shape({1, 128})));
  EXPECT_EQ(shapes.size(), 4u);
  // Everything else crosses unchanged.
  out.graph->value_info.clear();
  out.graph->output = before.graph->output;
  EXPECT_EQ(out.graph->initializer, before.graph->initializer);
  EXPECT_EQ(out.graph->node, before.graph->node);
  EXPECT_EQ(out.opset_import, before.opset_import);
}

TEST(ShapeInference, EinsumOutputDimsFollowTheEquation) {
  using D = std::vector<std::vector<std::int64_t>>;
  struct Case {
    const char* equation;
    D inputs;
    std::optional<std::vector<std::int64_t>> out;
  } cases[] = {
      {"bij,bjk->bik", {{2, 8, 16}, {2, 16, 4}}, std::vector<std::int64_t>{2, 8, 4}},
      {"bhqd, bhkd -> bhqk", {{1, 2, 8, 16}, {1, 2, 6, 16}}, std::vector<std::int64_t>{1, 2, 8, 6}},
      // Implicit output: the letters used once, in alphabetical order.
      {"ij,jk", {{3, 5}, {5, 2}}, std::vector<std::int64_t>{3, 2}},
      {"ba", {{3, 5}}, std::vector<std::int64_t>{5, 3}},
      // An ellipsis broadcast from the right; a letter of size 1 takes the other's size.
      {"...ij,...jk->...ik", {{4, 1, 3, 5}, {2, 5, 7}}, std::vector<std::int64_t>{4, 2, 3, 7}},
      {"bij,bjk->bik", {{1, 8, 16}, {3, 16, 4}}, std::vector<std::int64_t>{3, 8, 4}},
      {"i,i->", {{4}, {4}}, std::vector<std::int64_t>{}},
      // Diagonals and traces; upper-case letters sort before lower-case ones.
      {"...ii->...i", {{2, 3, 3}}, std::vector<std::int64_t>{2, 3}},
      {"ii", {{3, 3}}, std::vector<std::int64_t>{}},
      {"Ab,bc", {{3, 4}, {4, 5}}, std::vector<std::int64_t>{3, 5}},
      {"iJ", {{2, 3}}, std::vector<std::int64_t>{3, 2}},
      // Equations that do not fit the inputs give nothing.
      {"bij,bjk->bik", {{2, 8, 16}, {3, 16, 4}}, std::nullopt},
      {"ij,jk->ik", {{2, 8, 16}, {16, 4}}, std::nullopt},
      {"ij->iz", {{2, 8}}, std::nullopt},
      {"ij,jk->ik", {{2, 8}}, std::nullopt},
      // A diagonal does not broadcast; an output letter is written once.
      {"iij->ij", {{1, 3, 2}}, std::nullopt},
      {"i->ii", {{3}}, std::nullopt},
      {"...i->......i", {{2, 3}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.equation);
    EXPECT_EQ(einsum_output_dims(c.equation, c.inputs), c.out);
  }
}

// libonnx infers only an Einsum's rank: the bridge describes its dims from the equation and infers
// again, so the node after it gets its shape too.
TEST(ShapeInference, EinsumOutputsAndTheirConsumersGetShapes) {
  GraphProto g;
  g.name = "net";
  TensorProto w;
  w.name = "w";
  w.data_type = static_cast<std::int32_t>(DataType::Float);
  w.dims = {16, 4};
  w.float_data.assign(16 * 4, 0.5f);
  g.initializer.push_back(w);
  g.input.push_back(tensor_info("x", DataType::Float, {2, 8, 16}));
  AttributeProto eq;
  eq.name = "equation";
  eq.type = AttributeType::String;
  const std::string text = "bld,dk->blk";
  eq.s.assign(text.begin(), text.end());
  g.node.push_back(make_node("Einsum", {"x", "w"}, {"e"}, {eq}));
  g.node.push_back(make_node("Relu", {"e"}, {"y"}));
  g.output.push_back(ValueInfoProto{"y", std::nullopt, ""});
  using Shape = std::optional<std::vector<std::int64_t>>;
  for (bool plain : {false, true}) {  // the slimmed road and the plain one
    SCOPED_TRACE(plain);
    const ModelProto model = model_of(g);
    const ModelProto out = plain ? detail::infer_onnx_shapes_slimmed(model, false, 0, false, UINT64_MAX)
                                 : infer_onnx_shapes(model, false, 0, false);
    auto shapes = inferred(out);
    EXPECT_EQ(shapes["e"], std::make_pair(1, Shape({2, 8, 4})));
    // The output has its dims, and no description of it among value_info keeps open ones.
    GraphProto outputs = *out.graph;
    outputs.value_info = outputs.output;
    EXPECT_EQ(inferred(model_of(outputs))["y"], std::make_pair(1, Shape({2, 8, 4})));
    if (shapes.count("y")) {
      EXPECT_EQ(shapes["y"], std::make_pair(1, Shape({2, 8, 4})));
    }
  }
  // Inputs without fixed dims leave the output as the library infers it.
  g.input[0] = tensor_info("x", DataType::Float, {std::nullopt, 8, 16});
  EXPECT_EQ(inferred(infer_onnx_shapes(model_of(g), false, 0, false))["e"], std::make_pair(1, Shape({-1, -1, -1})));
}

// libonnx counts the letters of an implicit Einsum equation in a table of the lower-case ones
// indexed by the character: "iJ" wrote outside it and crashed the process. Such equations are
// inferred on our side, their dims where the inputs fix them, their rank where not; one that does
// not fit the inputs' ranks is refused.
TEST(ShapeInference, ImplicitEinsumsOfOtherLettersAreInferredWithoutTheLibrarysTable) {
  using Shape = std::optional<std::vector<std::int64_t>>;
  struct Row {
    const char* equation;
    std::vector<std::vector<std::optional<std::int64_t>>> inputs;
    Shape out;  // empty: refused
  } rows[] = {
      {"iJ", {{2, 3}}, Shape({3, 2})},
      {"Ab,bc", {{3, 4}, {4, 5}}, Shape({3, 5})},
      {"bA,Ac", {{3, 4}, {4, 5}}, Shape({3, 5})},
      {"iJ", {{std::nullopt, 3}}, Shape({-1, -1})},
      {"iJ", {{2, 3, 4}}, std::nullopt},
      {"i1", {{2, 3}}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.equation);
    GraphProto g;
    g.name = "net";
    std::vector<std::string> names;
    for (std::size_t k = 0; k < r.inputs.size(); ++k) {
      names.push_back("x" + std::to_string(k));
      g.input.push_back(tensor_info(names.back(), DataType::Float, r.inputs[k]));
    }
    AttributeProto eq;
    eq.name = "equation";
    eq.type = AttributeType::String;
    eq.s.assign(r.equation, r.equation + std::strlen(r.equation));
    g.node.push_back(make_node("Einsum", names, {"y"}, {eq}));
    g.output.push_back(ValueInfoProto{"y", std::nullopt, ""});
    if (!r.out) {
      EXPECT_THROW(infer_onnx_shapes(model_of(g), false, 1, false), ShapeInferenceError);
      continue;
    }
    EXPECT_EQ(inferred(infer_onnx_shapes(model_of(g), false, 0, false))["y"], std::make_pair(1, r.out));
  }
}

// ONNX Runtime 1.13 refuses an implicit equation whose upper-case letter appears once ("iJ", "Ii");
// it is given the explicit form: the ellipsis, then the letters used once in character order
// (upper case first, as numpy's einsum). Explicit and all-lower-case equations stay as they are,
// as do characters no form runs; the rewrite reaches the graphs nested in a node, as does the
// Identity that stands for a ReduceSum of no axes that reduces nothing.
TEST(ShapeInference, ValidNodesOnnxRuntimeRefusesTakeTheFormItRuns) {
  const struct {
    const char* equation;
    std::optional<std::string> out;
  } rows[] = {
      {"iJ", "iJ->Ji"},          {"bA", "bA->Ab"},
      {"Ii", "Ii->Ii"},          {"II", "II->"},
      {"A b, b c", "Ab,bc->Ac"}, {"Ba,ab", "Ba,ab->Bb"},
      {"...Ji", "...Ji->...Ji"}, {"ij,jk", std::nullopt},
      {"iJ->iJ", std::nullopt},  {"i1", std::nullopt},
      {"i..J", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.equation);
    EXPECT_EQ(explicit_einsum_equation(r.equation), r.out);
  }
  const auto einsum = [](const char* equation) {
    AttributeProto eq;
    eq.name = "equation";
    eq.type = AttributeType::String;
    eq.s.assign(equation, equation + std::strlen(equation));
    return make_node("Einsum", {"x"}, {"y"}, {eq});
  };
  GraphProto body;
  body.node.push_back(einsum("ij"));
  body.node.push_back(einsum("iJ"));
  // A ReduceSum that reduces nothing (no axes, noop_with_empty_axes) becomes an Identity; one given
  // axes, or without the flag, stays.
  const AttributeProto noop = int_attr("noop_with_empty_axes", 1);
  body.node.push_back(make_node("ReduceSum", {"x"}, {"r0"}, {noop, int_attr("keepdims", 0)}));
  body.node.push_back(make_node("ReduceSum", {"x", ""}, {"r1"}, {noop}));
  body.node.push_back(make_node("ReduceSum", {"x", "axes"}, {"r2"}, {noop}));
  body.node.push_back(make_node("ReduceSum", {"x"}, {"r3"}, {int_attr("noop_with_empty_axes", 0)}));
  body.node[2].name = "noop";
  GraphProto g;
  g.node.push_back(make_node("Loop", {"n", "", "x"}, {"z"}, {graph_attr("body", body)}));
  const NodeProto loop = g.node[0];
  ASSERT_TRUE(runtime_forms_to_write(g));
  const std::optional<std::vector<NodeProto>> copy = in_runtime_form(loop);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(write_runtime_forms(g));
  EXPECT_EQ(g.node, *copy);
  const GraphProto& written = *g.node[0].attribute[0].g;
  const auto text = [](const NodeProto& n) { return std::string(n.attribute[0].s.begin(), n.attribute[0].s.end()); };
  EXPECT_EQ(text(written.node[0]), "ij");
  EXPECT_EQ(text(written.node[1]), "iJ->Ji");
  EXPECT_EQ(text(loop.attribute[0].g->node[1]), "iJ");  // the copy's source is left as it was
  NodeProto identity = make_node("Identity", {"x"}, {"r0"});
  identity.name = "noop";
  EXPECT_EQ(written.node[2], identity);
  EXPECT_EQ(written.node[3], make_node("Identity", {"x"}, {"r1"}));
  EXPECT_EQ(written.node[4], body.node[4]);
  EXPECT_EQ(written.node[5], body.node[5]);
  EXPECT_FALSE(runtime_forms_to_write(g));
  EXPECT_FALSE(write_runtime_forms(g));
}

// A Loop of a trip count and no condition ignores the condition its body computes (ONNX's for
// loop; ONNX Runtime 1.13 ends where it is false): its body gives out a constant true instead, the
// computed value left to its other readers. A Loop given a condition, or none but no trip count,
// and a body that passes on the condition it takes, stay as they are.
TEST(ShapeInference, ACountedLoopIgnoresItsBodysCondition) {
  GraphProto body;
  body.input = {tensor_info("i", DataType::Int64, {}), tensor_info("c", DataType::Bool, {}),
                tensor_info("v", DataType::Float, {1})};
  body.node = {make_node("Less", {"i", "two"}, {"c2"}), make_node("Add", {"v", "one"}, {"v2"})};
  body.output = {tensor_info("c2", DataType::Bool, {}), tensor_info("v2", DataType::Float, {1})};
  GraphProto passing = body;
  passing.output[0].name = "c";
  const auto loop = [](std::vector<std::string> inputs, const GraphProto& b) {
    return make_node("Loop", std::move(inputs), {"y"}, {graph_attr("body", b)});
  };
  const struct {
    std::vector<std::string> inputs;
    const GraphProto* body;
    bool written;
  } rows[] = {
      {{"n", "", "x"}, &body, true},    {{"n", "cond", "x"}, &body, false}, {{"", "", "x"}, &body, false},
      {{"", "cond", "x"}, &body, false}, {{"n", "", "x"}, &passing, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.inputs[0] + "," + r.inputs[1] + (r.body == &passing ? " passing" : ""));
    GraphProto g;
    g.node.push_back(loop(r.inputs, *r.body));
    g.node.push_back(make_node("Relu", {"y"}, {"c2_ignored"}));  // the fresh name is taken
    EXPECT_EQ(runtime_forms_to_write(g), r.written);
    EXPECT_EQ(write_runtime_forms(g), r.written);
    const GraphProto& written = *g.node[0].attribute[0].g;
    if (!r.written) {
      EXPECT_EQ(written.node, r.body->node);
      continue;
    }
    ASSERT_EQ(written.node.size(), 3u);
    EXPECT_EQ(written.node[0], body.node[0]);
    const NodeProto& constant = written.node[2];
    EXPECT_EQ(constant.op_type, "Constant");
    EXPECT_EQ(constant.output, std::vector<std::string>{"c2_ignored2"});
    EXPECT_EQ(written.output[0].name, "c2_ignored2");
    EXPECT_EQ(written.output[1].name, "v2");
    EXPECT_FALSE(runtime_forms_to_write(g));  // written once
  }
}

// A nested graph that gives out an enclosing graph's value as it is (ONNX Runtime 1.13: "Subgraph
// output (a) is an outer scope value being returned directly") gives it out through an Identity
// under a name no value or node has, at any depth; its own values (an initializer here) stay.
TEST(ShapeInference, NestedGraphsGiveOutEnclosingValuesThroughAnIdentity) {
  const auto graph = [](std::string name, std::vector<NodeProto> nodes, std::vector<std::string> outputs) {
    AttributeProto a;
    a.name = std::move(name);
    a.type = AttributeType::Graph;
    GraphProto& g = a.g.emplace();
    g.node = std::move(nodes);
    for (std::string& o : outputs) g.output.push_back(tensor_info(std::move(o), DataType::Float, {2}));
    return a;
  };
  AttributeProto then_branch = graph("then_branch", {}, {"a", "k"});
  TensorProto k;
  k.name = "k";
  then_branch.g->initializer.push_back(k);
  NodeProto inner = make_node("If", {"c"}, {"e"}, {graph("then_branch", {}, {"a"}), graph("else_branch", {}, {"a_given"})});
  inner.name = "a_given2";  // a node's name is taken too
  GraphProto g;
  g.node.push_back(make_node("Relu", {"x"}, {"a"}));
  g.node.push_back(make_node("Relu", {"x"}, {"a_given"}));
  g.node.push_back(make_node("If", {"c"}, {"y"}, {then_branch, graph("else_branch", {inner}, {"e"})}));
  const NodeProto node = g.node[2];
  ASSERT_TRUE(runtime_forms_to_write(g));
  const std::optional<std::vector<NodeProto>> copy = in_runtime_form(node);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(write_runtime_forms(g));
  EXPECT_EQ(g.node[2], copy->at(0));
  const auto bridge = [](const std::string& from, const std::string& to) {
    NodeProto n = make_node("Identity", {from}, {to});
    n.name = to;
    return n;
  };
  const GraphProto& then_written = *g.node[2].attribute[0].g;
  EXPECT_EQ(then_written.node, std::vector<NodeProto>{bridge("a", "a_given3")});
  EXPECT_EQ(then_written.output[0].name, "a_given3");
  EXPECT_EQ(then_written.output[1].name, "k");
  const GraphProto& else_written = *g.node[2].attribute[1].g;
  ASSERT_EQ(else_written.node.size(), 1u);  // its output is its node's
  const GraphProto& inner_then = *else_written.node[0].attribute[0].g;
  const GraphProto& inner_else = *else_written.node[0].attribute[1].g;
  EXPECT_EQ(inner_then.node, std::vector<NodeProto>{bridge("a", "a_given4")});
  EXPECT_EQ(inner_else.node, std::vector<NodeProto>{bridge("a_given", "a_given_given")});
  EXPECT_EQ(inner_else.output[0].name, "a_given_given");
  EXPECT_FALSE(runtime_forms_to_write(g));
}

// A body that gives out its own input as it is: ONNX Runtime 1.13 gave a Scan's as stale bytes and
// a Loop's trip counter as the last trip's; and one value at two places: an If's first as stale
// bytes. Those go through an Identity (the second place of a value); what a Loop carries or passes
// on as its condition it gives right, and stays as it is.
TEST(ShapeInference, NestedGraphsGiveOutWhatOnnxRuntimeMisgivesThroughAnIdentity) {
  const auto body = [](std::vector<ValueInfoProto> inputs, std::vector<std::string> outputs) {
    AttributeProto a;
    a.name = "body";
    a.type = AttributeType::Graph;
    GraphProto& g = a.g.emplace();
    g.input = std::move(inputs);
    for (std::string& o : outputs) g.output.push_back(tensor_info(std::move(o), DataType::Float, {2}));
    return a;
  };
  const auto names = [](const GraphProto& g) {
    std::vector<std::string> out;
    for (const ValueInfoProto& o : g.output) out.push_back(o.name);
    return out;
  };
  GraphProto g;
  g.node.push_back(make_node("Loop", {"n", "go", "x"}, {"l", "is"},
                             {body({tensor_info("i", DataType::Int64, {}), tensor_info("c", DataType::Bool, {}),
                                    tensor_info("v", DataType::Float, {2})},
                                   {"c", "v", "i"})}));
  g.node.push_back(make_node("Scan", {"init", "x"}, {"last", "rows", "sums"},
                             {body({tensor_info("s", DataType::Float, {2}), tensor_info("a", DataType::Float, {2})},
                                   {"s", "a", "s"})}));
  AttributeProto then_branch = body({}, {"t", "t"});  // one value at two places
  then_branch.name = "then_branch";
  then_branch.g->node.push_back(make_node("Neg", {"x"}, {"t"}));
  AttributeProto else_branch = body({}, {"e", "u"});
  else_branch.name = "else_branch";
  else_branch.g->node = {make_node("Neg", {"x"}, {"e"}), make_node("Abs", {"x"}, {"u"})};
  g.node.push_back(make_node("If", {"c"}, {"y", "z"}, {then_branch, else_branch}));
  ASSERT_TRUE(runtime_forms_to_write(g));
  EXPECT_TRUE(write_runtime_forms(g));
  const GraphProto& loop = *g.node[0].attribute[0].g;
  EXPECT_EQ(names(loop), (std::vector<std::string>{"c", "v", "i_given"}));
  ASSERT_EQ(loop.node.size(), 1u);
  EXPECT_EQ(loop.node[0].input, std::vector<std::string>{"i"});
  const GraphProto& scan = *g.node[1].attribute[0].g;
  EXPECT_EQ(names(scan), (std::vector<std::string>{"s_given", "a_given", "s_given2"}));
  EXPECT_EQ(scan.node.size(), 3u);
  EXPECT_EQ(names(*g.node[2].attribute[0].g), (std::vector<std::string>{"t", "t_given"}));
  EXPECT_EQ(names(*g.node[2].attribute[1].g), (std::vector<std::string>{"e", "u"}));
  EXPECT_EQ(g.node[2].attribute[1].g->node.size(), 2u);
  EXPECT_FALSE(runtime_forms_to_write(g));
  GraphProto right;  // a Loop that gives out only what it carries and its condition
  right.node.push_back(make_node("Loop", {"n", "go", "x"}, {"l"},
                                 {body({tensor_info("i", DataType::Int64, {}), tensor_info("c", DataType::Bool, {}),
                                        tensor_info("v", DataType::Float, {2})},
                                       {"c", "v"})}));
  EXPECT_FALSE(runtime_forms_to_write(right));
}

// libonnx leaves a OneHot's depth dimension open even where the depth is a constant (a model
// whose output has no declared shape was refused for its [-1, 3, 4]): the bridge takes the depth
// of an initializer or a Constant node and inserts it at the axis, and the node after it gets its
// shape too; a depth known only at run time, or none that fits, leaves the library's shape.
TEST(ShapeInference, OneHotOutputsTakeTheirConstantDepth) {
  using Shape = std::optional<std::vector<std::int64_t>>;
  struct Row {
    std::int64_t axis;
    std::vector<float> depth;  // as an initializer; empty: a graph input
    bool constant_node;
    Shape out;  // none: left without fixed dims
  };
  // The fixed dims a value is described with, of its type Float: none where a dimension is open.
  const auto fixed = [](const ModelProto& m, const std::string& name) -> Shape {
    for (const auto* list : {&m.graph->value_info, &m.graph->output}) {
      for (const ValueInfoProto& v : *list) {
        const Tensor* t = v.name == name && v.type && v.type->value ? std::get_if<Tensor>(&*v.type->value) : nullptr;
        if (t == nullptr || t->elem_type != 1 || !t->shape) continue;
        std::vector<std::int64_t> dims;
        for (const Dimension& d : t->shape->dim) {
          if (!d.value || d.value->index() != 0) return std::nullopt;
          dims.push_back(std::get<0>(*d.value));
        }
        return dims;
      }
    }
    return std::nullopt;
  };
  for (const Row& row : std::vector<Row>{{0, {5}, false, Shape({5, 3, 4})},
                                         {1, {5}, false, Shape({3, 5, 4})},
                                         {-1, {5}, true, Shape({3, 4, 5})},
                                         {-3, {6.7f}, false, Shape({6, 3, 4})},
                                         {0, {}, false, std::nullopt},
                                         {0, {0}, false, std::nullopt},
                                         {0, {5, 5}, false, std::nullopt},
                                         {2, {5}, false, Shape({3, 4, 5})},
                                         {3, {5}, false, std::nullopt}}) {
    SCOPED_TRACE(row.axis);
    GraphProto g;
    g.name = "net";
    g.input.push_back(tensor_info("i", DataType::Int64, {3, 4}));
    TensorProto values;
    values.name = "values";
    values.data_type = static_cast<std::int32_t>(DataType::Float);
    values.dims = {2};
    values.float_data = {0, 1};
    g.initializer.push_back(values);
    TensorProto depth;
    depth.name = "depth";
    depth.data_type = static_cast<std::int32_t>(DataType::Float);
    if (row.depth.size() > 1) depth.dims = {static_cast<std::int64_t>(row.depth.size())};
    depth.float_data = row.depth;
    if (row.depth.empty()) {
      g.input.push_back(tensor_info("depth", DataType::Int64, {}));
    } else if (row.constant_node) {
      AttributeProto value;
      value.name = "value";
      value.type = AttributeType::Tensor;
      value.t = depth;
      g.node.push_back(make_node("Constant", {}, {"depth"}, {value}));
    } else {
      g.initializer.push_back(depth);
    }
    AttributeProto axis;
    axis.name = "axis";
    axis.type = AttributeType::Int;
    axis.i = row.axis;
    g.node.push_back(make_node("OneHot", {"i", "depth", "values"}, {"h"}, {axis}));
    g.node.push_back(make_node("Relu", {"h"}, {"y"}));
    g.output.push_back(ValueInfoProto{"y", std::nullopt, ""});
    const ModelProto out = infer_onnx_shapes(model_of(g), false, 0, false);
    EXPECT_EQ(fixed(out, "h"), row.out);
    EXPECT_EQ(fixed(out, "y"), row.out);
  }
}

TEST(ShapeInference, LargeInitializersComeBackWithTheirValues) {
  // Conv weights large enough to cross without their values, once as float_data, once as raw
  // data; a 1-D bias and an integer shape stay whole whatever their size.
  TensorProto w1;
  w1.name = "w1";
  w1.data_type = static_cast<std::int32_t>(DataType::Float);
  w1.dims = {16, 3, 3, 3};
  for (int i = 0; i < 16 * 27; ++i) w1.float_data.push_back(static_cast<float>(i) * 0.25f);
  TensorProto w2 = w1;
  w2.name = "w2";
  w2.dims = {16, 16, 1, 1};
  w2.float_data.clear();
  for (int i = 0; i < 256 * 4; ++i) w2.raw_data.push_back(static_cast<std::uint8_t>(i * 7));
  TensorProto bias;
  bias.name = "b";
  bias.data_type = static_cast<std::int32_t>(DataType::Float);
  bias.dims = {16};
  bias.float_data.assign(16, 1.0f);
  TensorProto shape;
  shape.name = "s";
  shape.data_type = static_cast<std::int32_t>(DataType::Int64);
  shape.dims = {2};
  shape.int64_data = {1, -1};
  GraphProto g;
  g.initializer = {w1, w2, bias, shape};
  g.input.push_back(tensor_info("x", DataType::Float, {1, 3, 8, 8}));
  g.node = {make_node("Conv", {"x", "w1", "b"}, {"y"}), make_node("Conv", {"y", "w2"}, {"z"}),
            make_node("Reshape", {"z", "s"}, {"r"})};
  ModelProto model = model_of(g);

  ModelProto plain = detail::infer_onnx_shapes_slimmed(model, false, 0, true, UINT64_MAX);
  ASSERT_EQ(inferred(plain)["r"].second, (std::vector<std::int64_t>{1, 16 * 6 * 6}));
  EXPECT_EQ(plain.graph->initializer, g.initializer);
  EXPECT_EQ(infer_onnx_shapes(model, false, 0, true), plain);
  EXPECT_EQ(infer_onnx_shapes(ModelProto(model), false, 0, true), plain);
}

TEST(ShapeInference, ADescribedCopysOutputsEncodeWithTheModelsWeights) {
  // Large weights (slimmed in the described copy), a declared output after other node outputs,
  // value information, an unused opset import dropped from the copy alone, metadata after the graph.
  TensorProto w;
  w.name = "w";
  w.data_type = static_cast<std::int32_t>(DataType::Float);
  w.dims = {16, 16, 3, 3};
  for (int i = 0; i < 2304 * 4; ++i) w.raw_data.push_back(static_cast<std::uint8_t>(i * 7));
  GraphProto g;
  g.name = "g";
  g.initializer = {w};
  g.input.push_back(tensor_info("x", DataType::Float, {1, 16, 4, 4}));
  g.node = {make_node("Conv", {"x", "w"}, {"y"}, {ints_attr("pads", {1, 1, 1, 1})}), make_node("Relu", {"y"}, {"r"}),
            make_node("Neg", {"r"}, {"z"})};
  g.output.push_back(tensor_info("z", DataType::Float, {1, 16, 4, 4}));
  ModelProto model = infer_onnx_shapes(model_of(g), false, 0, true);
  model.opset_import.push_back(OperatorSetIdProto{"ai.onnx.ml", 3});
  model.metadata_props.push_back(StringStringEntryProto{"k", "v"});
  ASSERT_FALSE(model.graph->value_info.empty());

  ModelProto full = model, shape = described_copy(model);
  ASSERT_NE(shape.graph->initializer, model.graph->initializer);
  for (ModelProto* m : {&full, &shape}) {
    m->expose_computed_outputs();
    m->opset_import.pop_back();
  }
  EXPECT_EQ(encode_described_as(model, shape), full.encode_to_vec());
  // Described as itself, a model encodes as it is.
  EXPECT_EQ(encode_described_as(model, model), model.encode_to_vec());
}

TEST(ShapeInference, GraphInputsTheLibraryRewritesComeBack) {
  // A node that writes a graph input (not valid, yet accepted in error mode 0): the library merges
  // the inferred shape into that input's type, and the result must show it.
  GraphProto g;
  g.input = {tensor_info("x", DataType::Float, {std::nullopt, 3}), tensor_info("y", DataType::Float, {2, 3})};
  g.node = {make_node("Identity", {"y"}, {"x"})};
  ModelProto model = model_of(g);
  ModelProto plain = detail::infer_onnx_shapes_slimmed(model, false, 0, true, UINT64_MAX);
  EXPECT_NE(plain.graph->input, g.input);
  EXPECT_EQ(infer_onnx_shapes(model, false, 0, true), plain);
}

// A model whose node holds graphs comes back whole, branches inferred, and a model without any
// comes back with only its descriptions read: both the same as the plain road's result.
TEST(ShapeInference, ModelsWithAndWithoutSubGraphsMatchThePlainRoad) {
  auto branch = [](std::string name, std::string op) {
    GraphProto b;
    b.node = {make_node(op, {"x"}, {name + "_t"}), make_node("Identity", {name + "_t"}, {name + "_out"})};
    b.output = {tensor_info(name + "_out", DataType::Float, {2, 3})};
    AttributeProto a;
    a.name = name;
    a.type = AttributeType::Graph;
    a.g = b;
    return a;
  };
  GraphProto with;
  with.input = {tensor_info("c", DataType::Bool, {}), tensor_info("x", DataType::Float, {2, 3})};
  with.node = {make_node("If", {"c"}, {"y"}, {branch("then_branch", "Relu"), branch("else_branch", "Neg")}),
               make_node("Relu", {"y"}, {"z"})};
  with.output = {tensor_info("z", DataType::Float, {std::nullopt, std::nullopt})};
  GraphProto without;
  without.input = {tensor_info("x", DataType::Float, {2, 3})};
  without.node = {make_node("Relu", {"x"}, {"r"}), make_node("Neg", {"r"}, {"n"}), make_node("Abs", {"n"}, {"z"})};
  without.output = {tensor_info("z", DataType::Float, {std::nullopt, 3})};
  for (const GraphProto* g : {&with, &without}) {
    ModelProto model = model_of(*g);
    ModelProto plain = detail::infer_onnx_shapes_slimmed(model, false, 0, true, UINT64_MAX);
    ASSERT_FALSE(plain.graph->value_info.empty());
    EXPECT_EQ(infer_onnx_shapes(model, false, 0, true), plain);
    EXPECT_EQ(infer_onnx_shapes(DeferredModel::decode(model.encode_to_vec()), false, 0, true), plain);
  }
  // The branches' own tensors were inferred inside the attributes.
  ModelProto inferred_with = infer_onnx_shapes(model_of(with), false, 0, true);
  EXPECT_FALSE(inferred_with.graph->node[0].attribute[0].g->value_info.empty());
}

TEST(ShapeInference, PassesTheOptionsToTheLibrary) {
  // Reshape to the shape of x: only data propagation knows the target dimensions.
  GraphProto g;
  g.input = {tensor_info("x", DataType::Float, {2, 3}), tensor_info("y", DataType::Float, {6})};
  g.node = {make_node("Shape", {"x"}, {"s"}), make_node("Reshape", {"y", "s"}, {"z"}),
            make_node("Identity", {"z"}, {"out"})};
  ModelProto m = model_of(g);
  auto with = inferred(infer_onnx_shapes(m, false, 0, true));
  auto without = inferred(infer_onnx_shapes(m, false, 0, false));
  ASSERT_TRUE(with.count("z") && without.count("z"));
  EXPECT_EQ(with["z"].second, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(without["z"].second, std::nullopt);

  // A node whose inputs cannot broadcast: error mode 0 swallows node failures, 1 raises them.
  GraphProto bad;
  bad.input = {tensor_info("a", DataType::Float, {2, 3}), tensor_info("b", DataType::Float, {4, 5})};
  bad.node = {make_node("Add", {"a", "b"}, {"c"})};
  ModelProto bad_model = model_of(bad);
  EXPECT_NO_THROW(infer_onnx_shapes(bad_model, false, 0, true));
  try {
    infer_onnx_shapes(bad_model, false, 1, true);
    FAIL();
  } catch (const ShapeInferenceError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[ShapeInferenceError] ", 0), 0u) << e.what();
  }
}

// A Concat whose first input is an empty constant (what folding makes of a Slice of nothing, as in
// ONNX's expanded LayerNormalization) is valid: propagation once failed it with "axis must be in
// [-rank, rank-1]", counting the values as the rank. The values after it still propagate.
TEST(ShapeInference, ConcatOfAnEmptyFirstValuePropagates) {
  for (bool empty_first : {true, false}) {
    TensorProto e;
    e.name = "e";
    e.data_type = static_cast<std::int32_t>(DataType::Int64);
    e.dims = {0};
    GraphProto g;
    g.initializer.push_back(e);
    g.input = {tensor_info("x", DataType::Float, {2, 3}), tensor_info("y", DataType::Float, {6})};
    const std::vector<std::string> parts = empty_first ? std::vector<std::string>{"e", "s"} : std::vector<std::string>{"s", "e"};
    g.node = {make_node("Shape", {"x"}, {"s"}), make_node("Concat", parts, {"c"}, {int_attr("axis", 0)}),
              make_node("Reshape", {"y", "c"}, {"z"}), make_node("Identity", {"z"}, {"out"})};
    auto shapes = inferred(infer_onnx_shapes(model_of(g), false, 1, true));
    ASSERT_TRUE(shapes.count("z")) << empty_first;
    EXPECT_EQ(shapes["z"].second, (std::vector<std::int64_t>{2, 3})) << empty_first;
  }
}

// Attribute values that make the library divide by zero are refused before it runs (it would
// die of SIGFPE), naming the node as the library itself would; their safe neighbours still cross.
TEST(ShapeInference, DivisionsByZeroAreRefusedBeforeTheLibrary) {
  ValueInfoProto x = tensor_info("x", DataType::Float, {1, 2, 8, 8});
  auto conv_graph = [&](NodeProto n) {
    GraphProto g;
    g.input = {x, tensor_info("w", DataType::Float, {2, 2, 3, 3})};
    g.node = {std::move(n)};
    return g;
  };
  auto named = [](NodeProto n, std::string name) {
    n.name = std::move(name);
    return n;
  };
  struct Case {
    GraphProto graph;
    const char* error;  // null: inference runs
  } cases[] = {
      {conv_graph(named(make_node("Conv", {"x", "w"}, {"y"}, {ints_attr("strides", {1, 0})}), "c1")),
       "[ShapeInferenceError] (op_type:Conv, node name: c1): attribute 'strides' holds 0; every stride must be "
       "positive"},
      {conv_graph(make_node("MaxPool", {"x"}, {"y"}, {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {0, 1})})),
       "[ShapeInferenceError] (op_type:MaxPool): attribute 'strides' holds 0; every stride must be positive"},
      {conv_graph(named(make_node("Split", {"x"}, {}), "s")),
       "[ShapeInferenceError] (op_type:Split, node name: s): Split has no outputs to split its input into"},
      // Zero kernels and dilations, and ConvTranspose strides, do not divide.
      {conv_graph(make_node("Conv", {"x", "w"}, {"y"}, {ints_attr("dilations", {0, 1})})), nullptr},
      {conv_graph(make_node("AveragePool", {"x"}, {"y"}, {ints_attr("kernel_shape", {0, 2})})), nullptr},
      {conv_graph(make_node("ConvTranspose", {"x", "w"}, {"y"}, {ints_attr("strides", {0, 1})})), nullptr},
      {conv_graph([] {
         NodeProto n = make_node("ConvInteger", {"x", "w"}, {"y"}, {ints_attr("strides", {0, 1})});
         n.domain = "ai.onnx";
         return n;
       }()),
       "[ShapeInferenceError] (op_type:ConvInteger): attribute 'strides' holds 0; every stride must be positive"},
  };
  for (auto& c : cases) {
    ModelProto m = model_of(c.graph);
    if (!c.error) {
      EXPECT_NO_THROW(infer_onnx_shapes(m, false, 0, true)) << c.graph.node[0].op_type;
      continue;
    }
    try {
      infer_onnx_shapes(m, false, 0, true);
      ADD_FAILURE() << c.error;
    } catch (const ShapeInferenceError& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(e.op_type(), c.graph.node[0].op_type);
      EXPECT_EQ(e.node_name(), c.graph.node[0].name);
    }
  }

  // A strided pooling inside the else branch of an If is found too.
  GraphProto branch = conv_graph(
      named(make_node("LpPool", {"x"}, {"z"}, {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {0, 0})}),
            "inner"));
  AttributeProto then_branch, else_branch;
  then_branch.name = "then_branch";
  then_branch.type = else_branch.type = AttributeType::Graph;
  then_branch.g = GraphProto{};
  else_branch.name = "else_branch";
  else_branch.g = branch;
  GraphProto outer;
  outer.input = {tensor_info("cond", DataType::Bool, {})};
  outer.node = {make_node("If", {"cond"}, {"z"}, {then_branch, else_branch})};
  try {
    infer_onnx_shapes(model_of(outer), false, 0, true);
    FAIL();
  } catch (const ShapeInferenceError& e) {
    EXPECT_EQ(e.node_name(), "inner");
  }
}

// Without kernel_shape the library takes the kernel from the weights and would read past it when
// the weights have fewer dimensions than the input: a failure of the node instead, or no shape
// for it when failures are ignored.
TEST(ShapeInference, ConvolutionWeightsOfAnotherRankAreRefused) {
  for (const char* op : {"Conv", "ConvInteger"}) {
    GraphProto g;
    g.input = {tensor_info("x", DataType::Float, {1, 2, 8, 8}), tensor_info("w", DataType::Float, {2, 2, 3})};
    g.node = {make_node(op, {"x", "w"}, {"y"})};
    try {
      infer_onnx_shapes(model_of(g), false, 1, true);
      ADD_FAILURE() << op;
    } catch (const ShapeInferenceError& e) {
      EXPECT_NE(std::string(e.what()).find("without kernel_shape the weights need the input's rank 4, not 3"),
                std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(infer_onnx_shapes(model_of(g), false, 0, true)) << op;
    // The same weights with a kernel_shape are the library's ordinary case.
    g.node[0].attribute = {ints_attr("kernel_shape", {3, 3})};
    EXPECT_NO_THROW(infer_onnx_shapes(model_of(g), false, 0, true)) << op;
  }
}

// The guarded schemas, walked down from the latest version of each op type the bridge names, are
// every version of the registry's whole history that propagates data (the copy of that history is
// the plain road): a library that propagates through another op type fails here.
TEST(ShapeInference, EveryDataPropagatingSchemaIsGuarded) {
  std::set<std::tuple<std::string, std::string, int>> history, guarded;
  for (const onnx::OpSchema& s : onnx::OpSchemaRegistry::get_all_schemas_with_history()) {
    if (s.has_data_propagation_function()) history.emplace(s.Name(), s.domain(), s.SinceVersion());
  }
  for (const onnx::OpSchema* s : detail::data_propagating_schemas()) guarded.emplace(s->Name(), s->domain(), s->SinceVersion());
  EXPECT_EQ(guarded, history);
  EXPECT_TRUE(history.count({"Shape", "", 15})) << "the library propagates no data through Shape";
}

// The node that a library failure names is kept; texts naming none keep nothing.
TEST(ShapeInference, FailuresKeepTheNodeTheyName) {
  ShapeInferenceError named("[ShapeInferenceError] (op_type:Add, node name: my add): [TypeInferenceError] x");
  EXPECT_EQ(named.op_type(), "Add");
  EXPECT_EQ(named.node_name(), "my add");
  ShapeInferenceError unnamed("[ShapeInferenceError] (op_type:Range): [TypeInferenceError] x");
  EXPECT_EQ(unnamed.op_type(), "Range");
  EXPECT_EQ(unnamed.node_name(), "");
  ShapeInferenceError no_opset("[TypeInferenceError] Cannot infer type and shape for node name n1. No opset import "
                              "for domain optype Relu");
  EXPECT_EQ(no_opset.op_type(), "Relu");
  EXPECT_EQ(no_opset.node_name(), "n1");
  ShapeInferenceError none("[ShapeInferenceError] Inferred shape and existing shape differ in rank: (2) vs (1)");
  EXPECT_FALSE(none.names_node());
  EXPECT_STREQ(none.what(), "[ShapeInferenceError] Inferred shape and existing shape differ in rank: (2) vs (1)");
}

TEST(ShapeInference, EdgeModels) {
  // An empty model crosses as zero bytes; the library hands it back with an empty graph.
  ModelProto empty = infer_onnx_shapes(ModelProto{}, false, 0, true);
  ASSERT_TRUE(empty.graph.has_value());
  EXPECT_EQ(*empty.graph, GraphProto{});
  empty.graph.reset();
  EXPECT_EQ(empty, ModelProto{});

  // Nesting beyond the protobuf runtime's limit: the library cannot parse, nothing is decoded.
  TypeProto type;
  type.value = Tensor{1, std::nullopt};
  for (int i = 0; i < 120; ++i) {
    Sequence s;
    s.elem_type = std::move(type);
    TypeProto outer;
    outer.value = std::move(s);
    type = std::move(outer);
  }
  GraphProto g;
  g.input.push_back(ValueInfoProto{"x", std::move(type), ""});
  try {
    infer_onnx_shapes(model_of(std::move(g)), false, 0, true);
    FAIL();
  } catch (const ShapeInferenceError& e) {
    EXPECT_STREQ(e.what(), "Unable to parse model from buffer. Please check if it is a valid protobuf buffer.");
  }
}

// What helps a value inference leaves undescribed: nothing to say where inference describes it (a
// function body's operator too: GreaterOrEqual was said to have no inference), a newer opset where
// the default domain's old definition has none, value_info where converting cannot help.
TEST(ShapeInference, UninferredValuesSayWhatHelps) {
  struct Case {
    const char* op;
    const char* domain;
    std::int64_t opset;
    const char* says;  // nullptr: no cause, inference describes the value
  };
  const Case cases[] = {
      {"Relu", "", 13, nullptr},
      {"GreaterOrEqual", "", 13, nullptr},
      {"LessOrEqual", "", 12, nullptr},
      {"MeanVarianceNormalization", "", 9, nullptr},
      {"Relu", "", 1, "ONNX defines no shape inference for Relu at opset 1 (the model's), so no value it writes is "
                      "described: convert the model to a newer opset first"},
      {"Scaler", "ai.onnx.ml", 1, "ONNX defines no shape inference for Scaler at opset 1 of domain 'ai.onnx.ml': "
                                  "describe 'y' in the graph's value_info (its element type and shape)"},
      {"Frobnicate", "com.example", 1, "ONNX knows no Frobnicate at opset 1 of domain 'com.example': describe 'y' in "
                                       "the graph's value_info (its element type and shape)"},
  };
  for (const Case& c : cases) {
    GraphProto g;
    g.input.push_back(tensor_info("x", DataType::Float, {1, 4}));
    NodeProto node = make_node(c.op, {"x"}, {"y"});
    node.domain = c.domain;
    g.node.push_back(std::move(node));
    ModelProto m = model_of(std::move(g));
    m.opset_import = {OperatorSetIdProto{c.domain, c.opset}};
    const std::optional<std::string> cause = uninferred_value_cause(m, "y");
    if (c.says == nullptr) {
      EXPECT_FALSE(cause.has_value()) << c.op << ": " << cause.value_or("");
      continue;
    }
    ASSERT_TRUE(cause.has_value()) << c.op;
    EXPECT_EQ(cause->find("value 'y', an output of a " + std::string(c.op)), 0u) << *cause;
    EXPECT_NE(cause->find(c.says), std::string::npos) << *cause;
  }
}

}  // namespace
}  // namespace npu_onnx
