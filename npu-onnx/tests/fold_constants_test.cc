// Folding of constant subgraphs: what goes, what stays, and ONNX Runtime's outputs bit for bit.
#include "npu_onnx/fold_constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <type_traits>

#include <sys/stat.h>
#include <unistd.h>

#include "npu_onnx/graph_reads.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/runtime_forms.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/testing.h"
#include "fold_test_models.h"
#include "onnx_builders.h"

namespace npu_onnx {
namespace {

using namespace fold_test;
using testing::graph_attr;

// A graph attribute of that name whose graph (of the same name) holds `nodes` and gives out `out`, a
// float of those dims.
AttributeProto branch_giving(const char* name, std::vector<NodeProto> nodes, const char* out,
                             const testing::Dims& dims) {
  GraphProto g;
  g.name = name;
  g.node = std::move(nodes);
  g.output = {info(out, DataType::Float, dims)};
  return graph_attr(name, std::move(g));
}

ModelProto reshape_chain() {
  return model_of({node("Shape", {"x"}, {"s"}), node("Gather", {"s", "zero"}, {"n"}, {}),
                   node("Unsqueeze", {"n", "axes"}, {"n1"}), constant("rest", i64("", {1}, {-1})),
                   node("Concat", {"n1", "rest"}, {"target"}, {axis0()}), node("Reshape", {"x", "target"}, {"flat"}),
                   constant("a", f32("", {1}, {0.7f})), constant("b", f32("", {1}, {3.0f})),
                   node("Div", {"a", "b"}, {"scale"}), node("Mul", {"flat", "scale"}, {"y"})},
                  {info("x", DataType::Float, {2, 3, 4, 5})}, {info("y", DataType::Float, {2, 60})},
                  {i64("zero", {}, {0}), i64("axes", {1}, {0})});
}

TEST(FoldOnnxConstants, FoldsAShapeGatherConcatChainIntoTheReshapeTarget) {
  const ModelProto given = reshape_chain();
  const ConstantFolding f = fold_onnx_constants(given);
  EXPECT_EQ(op_types(f.model), (std::vector<std::string>{"Reshape", "Mul"}));
  // The survivors keep their names; the inputs, outputs and opset imports stay as given.
  EXPECT_EQ(f.model.graph->node[0].name, "Reshape_flat");
  EXPECT_EQ(f.model.graph->input, given.graph->input);
  EXPECT_EQ(f.model.graph->output, given.graph->output);
  EXPECT_EQ(f.model.opset_import, given.opset_import);
  // The given initializers only the folded nodes read are gone.
  EXPECT_EQ(initializer_names(f.model), (std::vector<std::string>{"target", "scale"}));
  const TensorProto& target = *initializer(f.model, "target");
  EXPECT_EQ(target.dims, (std::vector<std::int64_t>{2}));
  std::vector<std::int64_t> values(2);
  ASSERT_EQ(target.raw_data.size(), 16u);
  std::memcpy(values.data(), target.raw_data.data(), 16);
  EXPECT_EQ(values, (std::vector<std::int64_t>{2, -1}));
  EXPECT_EQ(f.folded, 8u);
  EXPECT_EQ(f.initializers, 2u);
  EXPECT_EQ(folding_line(f),
            "folded 8 constant operators (Constant 3, Concat 1, Div 1, Gather 1, Shape 1, Unsqueeze 1) into 2 "
            "initializers before the import");
  expect_same_outputs(given, f.model);
  // Nothing is left to fold the second time.
  const ConstantFolding again = fold_onnx_constants(f.model);
  EXPECT_EQ(again.model, f.model);
  EXPECT_EQ(folding_line(again), "no constant operators to fold before the import");
}

// Each row: a model, the op types that stay (in order), the initializers it ends with and the
// unread nodes removed.
TEST(FoldOnnxConstants, LeavesWhatMustStay) {
  const auto x = info("x", DataType::Float, {1, 4});
  const auto y = info("y", DataType::Float, {1, 4});
  NodeProto foreign = node("Add", {"c", "c"}, {"foreign"});
  foreign.domain = "org.example";
  // Each branch reads a value of the enclosing graph: the first a folded node's output, the
  // second an initializer nothing else reads.
  auto branch = [](const char* name, const char* reads, const char* out) {
    GraphProto g;
    g.name = name;
    g.node = {node("Identity", {reads}, {out})};
    g.output = {info(out, DataType::Float, {1, 4})};
    return graph_attr(name, std::move(g));
  };
  const AttributeProto then_branch = branch("then_branch", "doubled", "t"), else_branch = branch("else_branch", "only_nested", "e");
  // Branches that give out enclosing values as they are: a folded node's output, and through an
  // inner If a node's output and an initializer nothing else reads.
  auto as_is = [](const char* name, const char* out, std::vector<NodeProto> nodes = {}) {
    return branch_giving(name, std::move(nodes), out, {1, 4});
  };
  const auto boolean_of = [](const char* name, bool value) {
    TensorProto t;
    t.name = name;
    t.data_type = static_cast<std::int32_t>(DataType::Bool);
    t.raw_data = {static_cast<std::uint8_t>(value)};
    return t;
  };
  // The Ifs' condition is an initializer a graph input may replace: no constant, so they stay (an If
  // of a constant condition gives way to its branch).
  const auto cond_input = info("cond", DataType::Bool, {});
  const NodeProto inner = node("If", {"cond"}, {"picked"}, {as_is("then_branch", "r"), as_is("else_branch", "only_nested")});
  const AttributeProto gives_folded = as_is("then_branch", "doubled"), gives_inner = as_is("else_branch", "picked", {inner});
  const struct {
    const char* name;
    ModelProto model;
    std::vector<std::string> kept;
    std::vector<std::string> initializers;
    std::size_t removed = 0;
  } cases[] = {
      {"ConstantOfShape beyond the bound, and within it",
       model_of({node("ConstantOfShape", {"big"}, {"filled"}), node("ReduceMax", {"filled"}, {"m"}),
                 node("ConstantOfShape", {"small"}, {"zeros"}), node("Add", {"x", "zeros"}, {"xs"}),
                 node("Add", {"xs", "m"}, {"y"})},
                {x}, {y}, {i64("big", {2}, {2048, 2049}), i64("small", {2}, {1, 4})}),
       {"ConstantOfShape", "ReduceMax", "Add", "Add"}, {"big", "zeros"}},
      {"a random generator and what reads it",
       model_of({node("RandomNormal", {}, {"r"}, {ints_attr("shape", {1, 4})}), node("Abs", {"r"}, {"ra"}),
                 node("Add", {"x", "ra"}, {"y"})},
                {x}, {y}),
       {"RandomNormal", "Abs", "Add"}, {}},
      {"a graph output, while its inputs fold",
       model_of({constant("c", f32("", {1, 4}, {1, 2, 3, 4})), node("Neg", {"c"}, {"y"})}, {}, {y}),
       {"Neg"}, {"c"}},
      {"an overridable initializer, and an unread one",
       model_of({node("Neg", {"w"}, {"nw"}), node("Add", {"x", "nw"}, {"y"})}, {x, info("w", DataType::Float, {1, 4})}, {y},
                {f32("w", {1, 4}, {1, 2, 3, 4}), f32("unread", {1}, {5})}),
       {"Neg", "Add"}, {"w"}},
      {"an If, whose branches read enclosing values",
       model_of({constant("c", f32("", {1, 4}, {1, 2, 3, 4})), node("Add", {"c", "c"}, {"doubled"}),
                 node("If", {"cond"}, {"branch"}, {then_branch, else_branch}), node("Add", {"x", "branch"}, {"y"})},
                {x, cond_input}, {y},
                {[] {
                   TensorProto t;
                   t.name = "cond";
                   t.data_type = static_cast<std::int32_t>(DataType::Bool);
                   t.raw_data = {1};
                   return t;
                 }(),
                 f32("only_nested", {1, 4}, {0, 0, 0, 0})}),
       {"If", "Add"}, {"cond", "only_nested", "doubled"}},
      {"branches that give out enclosing values as they are, at two depths",
       model_of({node("Relu", {"x"}, {"r"}), constant("c", f32("", {1, 4}, {1, 2, 3, 4})), node("Add", {"c", "c"}, {"doubled"}),
                 node("If", {"cond"}, {"branch"}, {gives_folded, gives_inner}), node("Add", {"x", "branch"}, {"y"})},
                {x, cond_input}, {y}, {boolean_of("cond", false), f32("only_nested", {1, 4}, {0, 0, 0, 0})}),
       {"Relu", "If", "Add"}, {"cond", "only_nested", "doubled"}},
      {"a DequantizeLinear of an initializer, and a Gather ONNX Runtime refuses (its index is out of range)",
       model_of({node("DequantizeLinear", {"q", "s"}, {"dq"}), node("Gather", {"q4", "five"}, {"u"}),
                 node("Add", {"x", "dq"}, {"xd"}), node("Add", {"xd", "u"}, {"y"})},
                {x}, {y},
                {[] {
                   TensorProto t;
                   t.name = "q";
                   t.data_type = static_cast<std::int32_t>(DataType::Int8);
                   t.dims = {1, 4};
                   t.raw_data = {1, 2, 3, 4};
                   return t;
                 }(),
                 f32("s", {}, {0.5f}), f32("q4", {4}, {1, 2, 3, 4}), i64("five", {}, {5})}),
       {"DequantizeLinear", "Gather", "Add", "Add"}, {"q", "s", "q4", "five"}},
      {"nodes of another domain, and an unread node",
       model_of({constant("c", f32("", {1, 4}, {1, 2, 3, 4})), foreign, node("Relu", {"x"}, {"unread"}),
                 node("Add", {"x", "c"}, {"xs"}), node("Add", {"xs", "foreign"}, {"y"})},
                {x}, {y}),
       {"Add", "Add", "Add"}, {"c"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConstantFolding f = fold_onnx_constants(c.model);
    EXPECT_EQ(op_types(f.model), c.kept);
    EXPECT_EQ(initializer_names(f.model), c.initializers);
    EXPECT_EQ(f.removed, c.removed);
    EXPECT_EQ(f.model.graph->output, c.model.graph->output);
    if (std::string(c.name).starts_with("an If")) {
      // The node holding graphs is untouched.
      EXPECT_EQ(f.model.graph->node[0], c.model.graph->node[2]);
    }
    if (!std::string(c.name).starts_with("a random") && !std::string(c.name).starts_with("a DequantizeLinear") &&
        !std::string(c.name).starts_with("nodes of another")) {
      expect_same_outputs(c.model, f.model, 1);
    }
  }
}

// The walk every caller shares: what nested graphs give out is read where they are entered, at any
// depth, in order with the nodes' inputs; the top graph's own outputs are left to the caller.
TEST(GraphReads, NestedGraphsOutputsAreReadTheTopGraphsAreNot) {
  auto graph = [](const char* name, std::vector<NodeProto> nodes, const char* out) {
    return branch_giving(name, std::move(nodes), out, {1});
  };
  const NodeProto inner = node("If", {"c"}, {"picked"}, {graph("then_branch", {}, "deep"), graph("else_branch", {}, "k")});
  const NodeProto outer =
      node("If", {"c"}, {"b"},
           {graph("then_branch", {node("Neg", {"x"}, {"n"})}, "n"), graph("else_branch", {inner}, "picked")});
  GraphProto g;
  g.node = {node("Relu", {"x"}, {"deep"}), outer};
  g.output = {info("b", DataType::Float, {1})};
  std::vector<std::string> seen;
  detail::for_each_read_name(g, [&](const std::string& name) { seen.push_back(name); });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "c", "n", "x", "picked", "c", "deep", "k"}));
  seen.clear();
  detail::for_each_nested_read(outer, [&](const std::string& name) { seen.push_back(name); });
  EXPECT_EQ(seen, (std::vector<std::string>{"n", "x", "picked", "c", "deep", "k"}));
  // What the branches define themselves ('n', and 'picked' for the inner If's readers) is no read
  // of the graphs around them.
  seen.clear();
  detail::for_each_outer_read(outer, [&](const std::string& name) { seen.push_back(name); });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "c", "deep", "k"}));
}

// A Pad whose pads are a Concat of Constants and a Resize whose sizes come from the input's shape,
// and float weights computed from Constants before a MatMul: the same outputs bit for bit.
TEST(FoldOnnxConstants, GivesOnnxRuntimesOutputsBitForBit) {
  std::vector<float> w(32), s(4);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * static_cast<float>(i) - 0.7f;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 1.0f / (3.0f + static_cast<float>(i));
  const ModelProto given = model_of(
      {constant("ph", i64("", {4}, {0, 0, 1, 2})), constant("pt", i64("", {4}, {0, 0, 2, 1})),
       node("Concat", {"ph", "pt"}, {"pads"}, {axis0()}),
       node("Pad", {"x", "pads"}, {"xp"}), node("Shape", {"xp"}, {"shape"}), constant("two", i64("", {4}, {1, 1, 2, 2})),
       node("Mul", {"shape", "two"}, {"sizes"}), node("Resize", {"xp", "", "", "sizes"}, {"up"}),
       constant("w", f32("", {8, 4}, w)), constant("s", f32("", {4}, s)), node("Sqrt", {"s"}, {"rs"}),
       node("Mul", {"w", "rs"}, {"ws"}), node("Exp", {"ws"}, {"we"}), node("MatMul", {"up", "we"}, {"y"})},
      {info("x", DataType::Float, {1, 2, 3, 1})}, {info("y", DataType::Float, {1, 2, 12, 4})});
  const ConstantFolding f = fold_onnx_constants(given);
  EXPECT_EQ(op_types(f.model), (std::vector<std::string>{"Pad", "Resize", "MatMul"}));
  expect_same_outputs(given, f.model);
}

// What a session of the model as given refuses (or would end the process on), folding refuses
// first with the same text.
TEST(FoldOnnxConstants, RefusesWhatASessionOfTheModelRefusesWithItsText) {
  const auto x = info("x", DataType::Float, {1, 4});
  const auto y = info("y", DataType::Float, {1, 4});
  auto div_into_y = [&](std::vector<NodeProto> nodes, std::vector<TensorProto> inits) {
    nodes.push_back(node("Cast", {"q"}, {"qf"}, {int_attr("to", 1)}));
    nodes.push_back(node("Add", {"x", "qf"}, {"y"}));
    return model_of(std::move(nodes), {x}, {y}, std::move(inits));
  };
  // An If whose then_branch divides the graph's 'a' by a Constant holding 0, giving `out`.
  auto pick_dividing = [](const char* out) {
    GraphProto then_branch, else_branch;
    then_branch.name = "then";
    then_branch.node = {constant("b", i64("", {1}, {0})), node("Div", {"a", "b"}, {"tq"})};
    then_branch.output = {info("tq", DataType::Int64, {1})};
    else_branch.name = "else";
    else_branch.node = {node("Identity", {"a"}, {"eq"})};
    else_branch.output = {info("eq", DataType::Int64, {1})};
    NodeProto branch = node("If", {"c"}, {out});
    branch.name = "pick";
    branch.attribute = {graph_attr("then_branch", then_branch), graph_attr("else_branch", else_branch)};
    return branch;
  };
  // The same If whose branch divides by the graph's 'b' (computed outside).
  auto pick_dividing_by_b = [&](const char* out) {
    NodeProto branch = pick_dividing(out);
    GraphProto& then_branch = *branch.attribute[0].g;
    then_branch.node.erase(then_branch.node.begin());
    return branch;
  };
  TensorProto yes = i64("c", {}, {1});
  yes.data_type = static_cast<std::int32_t>(DataType::Bool);
  yes.int64_data.clear();
  yes.int32_data = {1};
  // A Loop of one trip whose body gives out its 'p' (a Constant or initializer of it) as a scan output.
  auto loop_giving_p = [&](std::vector<NodeProto> nodes, std::vector<TensorProto> inits) {
    GraphProto body;
    body.name = "body";
    body.node = std::move(nodes);
    body.node.push_back(node("Identity", {"p"}, {"trip_q"}));
    body.node.push_back(node("Identity", {"cond_in"}, {"cond_out"}));
    body.input = {info("i", DataType::Int64, {}), info("cond_in", DataType::Bool, {})};
    body.output = {info("cond_out", DataType::Bool, {}), info("trip_q", DataType::Int64, {2})};
    body.initializer = std::move(inits);
    NodeProto loop = node("Loop", {"n", ""}, {"q"});
    loop.name = "loop";
    loop.attribute.push_back(graph_attr("body", std::move(body)));
    return div_into_y({loop}, {i64("n", {}, {1})});
  };
  TensorProto short_p = i64("p", {2}, {});
  short_p.raw_data = Bytes(15, 0);
  NodeProto untyped = constant("k", f32("", {1, 4}, {1, 2, 3, 4}));
  untyped.attribute[0].type = AttributeType::Undefined;
  TensorProto outside = f32("", {4}, {});
  outside.data_location = DataLocation::External;
  outside.external_data = {{"location", "/etc/hostname"}, {"length", "16"}};
  ModelProto shape_start =
      model_of({node("Shape", {"x"}, {"s"}, {int_attr("start", 1)}), node("Cast", {"s"}, {"sf"}, {int_attr("to", 1)}),
                node("Add", {"x", "sf"}, {"y"})},
               {x}, {y});
  const struct {
    const char* name;
    ModelProto model;
    std::string text;
  } cases[] = {
      {"a Div of Int64 initializers by 0",
       div_into_y({node("Div", {"a", "b"}, {"q"})}, {i64("a", {1}, {6}), i64("b", {1}, {0})}),
       "node 'Div_q' (Div) divides by zero: its divisor 'b' is a constant holding 0, and an integer division by zero "
       "has no result: give the node a divisor without zeros"},
      {"a Mod by a Constant holding 0 among other values",
       div_into_y({constant("b", i64("", {4}, {1, 2, 0, 3})), node("Mod", {"a", "b"}, {"q"})}, {i64("a", {1}, {6})}),
       "node 'Mod_q' (Mod) divides by zero: its divisor 'b' is a constant holding 0, and an integer division by zero "
       "has no result: give the node a divisor without zeros"},
      {"a Div by a 0 that a Sub of constants computes",
       div_into_y({node("Sub", {"a", "a"}, {"b"}), node("Div", {"a", "b"}, {"q"})}, {i64("a", {1}, {6})}),
       "node 'Div_q' (Div) divides by zero: its divisor 'b' is a constant holding 0, and an integer division by zero "
       "has no result: give the node a divisor without zeros"},
      // A dividend that only a run gives: the divisor is still a session's constant (it was refused by the run alone).
      {"a Div of the graph's input by a 0 that a Sub of constants computes",
       div_into_y({node("Cast", {"x"}, {"xi"}, {int_attr("to", 7)}), node("Sub", {"a", "a"}, {"b"}),
                   node("Div", {"xi", "b"}, {"q"})},
                  {i64("a", {1}, {6})}),
       "node 'Div_q' (Div) divides by zero: its divisor 'b' is a constant holding 0, and an integer division by zero "
       "has no result: give the node a divisor without zeros"},
      {"a Div by a Constant holding 0 inside an If's branch", div_into_y({pick_dividing("q")}, {i64("a", {1}, {6}), yes}),
       "node 'Div_tq' (Div), inside the 'then_branch' of node 'pick' (If), divides by zero: its divisor 'b' is a "
       "constant holding 0, and an integer division by zero has no result: give the node a divisor without zeros"},
      {"the same If inside a Loop's body",
       [&] {
         GraphProto body;
         body.name = "body";
         body.node = {pick_dividing("trip_q"), node("Identity", {"cond_in"}, {"cond_out"})};
         body.input = {info("i", DataType::Int64, {}), info("cond_in", DataType::Bool, {})};
         body.output = {info("cond_out", DataType::Bool, {}), info("trip_q", DataType::Int64, {1})};
         NodeProto loop = node("Loop", {"n", ""}, {"q"});
         loop.name = "loop";
         loop.attribute.push_back(graph_attr("body", std::move(body)));
         return div_into_y({loop}, {i64("a", {1}, {6}), yes, i64("n", {}, {1})});
       }(),
       "node 'Div_tq' (Div), inside the 'then_branch' of node 'pick' (If), inside the 'body' of node 'loop' (Loop), "
       "divides by zero: its divisor 'b' is a constant holding 0, and an integer division by zero has no result: give "
       "the node a divisor without zeros"},
      // ONNX Runtime computes a held graph's divisor from constants, the graphs' around it among them, when it makes
      // its session, and ended the process on the 0.
      {"a Div inside an If's branch by a 0 that a Sub of the main graph's constants computes",
       div_into_y({node("Sub", {"a", "a"}, {"b"}), pick_dividing_by_b("q")}, {i64("a", {1}, {6}), yes}),
       "node 'Div_tq' (Div), inside the 'then_branch' of node 'pick' (If), divides by zero: its divisor 'b' is a "
       "constant holding 0, and an integer division by zero has no result: give the node a divisor without zeros"},
      {"a Div inside a Loop's body by a 0 that a Sub of the body's and the main graph's constants computes",
       [&] {
         ModelProto m = loop_giving_p({node("Sub", {"k", "a"}, {"b"}), node("Div", {"k", "b"}, {"p"})}, {i64("k", {2}, {6, 6})});
         m.graph->initializer.push_back(i64("a", {1}, {6}));
         return m;
       }(),
       "node 'Div_p' (Div), inside the 'body' of node 'loop' (Loop), divides by zero: its divisor 'b' is a constant "
       "holding 0, and an integer division by zero has no result: give the node a divisor without zeros"},
      {"two nodes writing one name",
       model_of({node("Add", {"x", "x"}, {"k"}), node("Mul", {"x", "x"}, {"k"}), node("Add", {"x", "k"}, {"y"})}, {x}, {y}),
       "the model defines value 'k' twice, as the output of node 'Add_k' (Add) and as the output of node 'Mul_k' (Mul), "
       "which ONNX Runtime refuses: give each value one definition"},
      {"a node writing a graph input",
       model_of({node("Neg", {"y"}, {"x"}), node("Relu", {"x"}, {"y"})}, {x}, {y}),
       "the model defines value 'x' twice, as a graph input and as the output of node 'Neg_x' (Neg), which ONNX "
       "Runtime refuses: give each value one definition"},
      {"a node reading a value nothing defines",
       model_of({node("Shape", {"nowhere"}, {"s"}), node("Cast", {"s"}, {"sf"}, {int_attr("to", 1)}),
                 node("Add", {"x", "sf"}, {"y"})},
                {x}, {y}),
       "node 'Shape_s' (Shape) reads 'nowhere', which no graph input, initializer or node of the graph defines, and "
       "ONNX Runtime refuses it: define the value, or leave the node out"},
      // The checker reads a large value only as far as its field goes: refused as a small one is.
      {"a large Constant of strings in raw bytes",
       model_of({constant("s", [] {
                   TensorProto t;
                   t.data_type = static_cast<std::int32_t>(DataType::String);
                   t.dims = {32, 64};
                   t.raw_data = Bytes(2048, 'a');
                   return t;
                 }()),
                 node("Add", {"x", "x"}, {"y"})},
                {x}, {y}),
       "node 'Constant_s' (Constant) is not a valid node of opset 13 (STRING data (tensor name: ) should not be stored "
       "in raw_data field), which ONNX Runtime refuses: make it as the opset defines it, or import the opset it was "
       "made for"},
      {"a Constant whose raw bytes end inside an element",
       model_of({constant("p", [] {
                   TensorProto t = i64("", {2}, {});
                   t.raw_data = Bytes(15, 0);
                   return t;
                 }()),
                 node("Cast", {"p"}, {"q"}, {int_attr("to", 7)}), node("Cast", {"q"}, {"qf"}, {int_attr("to", 1)}),
                 node("Add", {"x", "qf"}, {"y"})},
                {x}, {y}),
       "Constant node 'Constant_p' holds 15 bytes of Int64 data for dims [2], which need 16 bytes, and ONNX Runtime "
       "refuses it: save the tensor again with onnx.numpy_helper.from_array"},
      {"a Range whose delta holds no value",
       model_of({node("Range", {"start", "limit", "delta"}, {"r"}), node("ReduceMax", {"r"}, {"m"}, {int_attr("keepdims", 0)}),
                 node("Cast", {"m"}, {"mf"}, {int_attr("to", 1)}), node("Add", {"x", "mf"}, {"y"})},
                {x}, {y}, {i64("start", {}, {0}), i64("limit", {}, {3}), i64("delta", {}, {})}),
       "initializer 'delta' holds 0 Int64 values for dims [], which need 1, and ONNX Runtime refuses it: save the "
       "tensor again with onnx.numpy_helper.from_array"},
      {"an initializer of one value for two",
       model_of({node("Range", {"start", "limit", "delta"}, {"r"}), node("ReduceMax", {"r"}, {"m"}, {int_attr("keepdims", 0)}),
                 node("Cast", {"m"}, {"mf"}, {int_attr("to", 1)}), node("Add", {"x", "mf"}, {"y"})},
                {x}, {y}, {i64("start", {}, {0}), i64("limit", {2}, {3}), i64("delta", {}, {1})}),
       "initializer 'limit' holds 1 Int64 value for dims [2], which need 2, and ONNX Runtime refuses it: save the "
       "tensor again with onnx.numpy_helper.from_array"},
      // ONNX Runtime's own refusal of it named no node ("CopyLittleEndian source and destination buffer size mismatch").
      {"a Loop body's initializer whose raw bytes end inside an element",
       loop_giving_p({}, {short_p}),
       "initializer 'p', inside the 'body' of node 'loop' (Loop), holds 15 bytes of Int64 data for dims [2], which need "
       "16 bytes, and ONNX Runtime refuses it: save the tensor again with onnx.numpy_helper.from_array"},
      {"a Constant of the same inside a Loop's body", loop_giving_p({constant("p", short_p)}, {}),
       "Constant node 'Constant_p', inside the 'body' of node 'loop' (Loop), holds 15 bytes of Int64 data for dims [2], "
       "which need 16 bytes, and ONNX Runtime refuses it: save the tensor again with onnx.numpy_helper.from_array"},
      // A Constant of two attributes inside a body: the one-attribute rule is the main graph's check; its tensor is
      // still checked.
      {"a Constant of the same and a second attribute inside a Loop's body",
       loop_giving_p({[&] {
                        NodeProto k = constant("p", short_p);
                        k.attribute.push_back(int_attr("value_int", 1));
                        return k;
                      }()},
                     {}),
       "Constant node 'Constant_p', inside the 'body' of node 'loop' (Loop), holds 15 bytes of Int64 data for dims [2], "
       "which need 16 bytes, and ONNX Runtime refuses it: save the tensor again with onnx.numpy_helper.from_array"},
      {"a Constant attribute without a type", model_of({untyped, node("Add", {"x", "k"}, {"y"})}, {x}, {y}),
       "Constant node 'Constant_k' declares its attribute 'value' of type Undefined, not Tensor, which ONNX Runtime "
       "refuses: save the node with its attribute's type (onnx.helper.make_node sets it)"},
      {"Shape's start at opset 13", shape_start,
       "node 'Shape_s' (Shape) is not a valid node of opset 13 (Unrecognized attribute: start for operator Shape), "
       "which ONNX Runtime refuses: make it as the opset defines it, or import the opset it was made for"},
      {"a Constant whose value is in a file outside, given as bytes",
       model_of({constant("c", outside), node("Mul", {"c", "c"}, {"c2"}), node("Add", {"x", "c2"}, {"y"})},
                {info("x", DataType::Float, {4})}, {info("y", DataType::Float, {4})}),
       "Constant node 'Constant_c' keeps its value in an external file ('/etc/hostname'), and a model given as bytes "
       "has no folder to read it from: save the model with its data inside it "
       "(onnx.save_model(model, path, save_as_external_data=False))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { fold_onnx_constants(c.model); }), c.text);
    // The check a session of the model as given passes first (the calibrator's): ONNX Runtime
    // would compute the Sub and the Div when it makes its session.
    EXPECT_EQ(error_of([&] { check_model_for_runtime(c.model); }), c.text);
  }
  // A Shape (opset 15 on) of a value inference cannot type, the output of an operator of another
  // domain: the library's data propagation would read the missing type. It stays.
  ModelProto untyped_shape = model_of({node("Add", {"x", "x"}, {"xx"}), node("Shape", {"xx"}, {"s"}),
                                 node("Cast", {"s"}, {"sf"}, {int_attr("to", 1)}), node("Add", {"x", "sf"}, {"y"})},
                                {x}, {y});
  untyped_shape.graph->node[0].domain = "org.example";
  untyped_shape.opset_import[0].version = 15;
  EXPECT_EQ(op_types(fold_onnx_constants(untyped_shape).model), (std::vector<std::string>{"Add", "Shape", "Cast", "Add"}));
  // ONNX Runtime sorts the nodes: a Constant after its reader is a model it runs, folded or not.
  const ModelProto late = model_of({node("Add", {"x", "k"}, {"y"}), constant("k", f32("", {1, 4}, {1, 2, 3, 4}))}, {x}, {y});
  check_model_for_runtime(late);
  const ConstantFolding f = fold_onnx_constants(late);
  EXPECT_EQ(op_types(f.model), (std::vector<std::string>{"Add"}));
  expect_same_outputs(late, f.model, 1);
  // A branch's divisor that the main graph's constants make 5: no refusal, and the same outputs folded.
  const ModelProto divides =
      div_into_y({node("Sub", {"a", "one"}, {"b"}), pick_dividing_by_b("q")}, {i64("a", {1}, {6}), i64("one", {1}, {1}), yes});
  check_model_for_runtime(divides);
  expect_same_outputs(divides, fold_onnx_constants(divides).model, 1);
}

// A value defined twice: what ONNX Runtime makes of it, run through our layer, and the text that
// says so. It turns Constants into initializers before it looks for duplicates.
TEST(ModelCheck, SaysWhatOnnxRuntimeDoesWithAValueDefinedTwice) {
  const auto x = info("x", DataType::Float, {1, 4});
  const auto y = info("y", DataType::Float, {1, 4});
  auto named = [](NodeProto n, std::string name) {
    n.name = std::move(name);
    return n;
  };
  auto filled = [](float v) { return f32("", {1, 4}, {v, v, v, v}); };
  const NodeProto add = node("Add", {"x", "k"}, {"y"});
  const std::string settled = ", but the toolchain does not guess which one was meant: give each value one definition";
  const struct {
    const char* name;
    ModelProto model;
    std::optional<float> added;  // what ONNX Runtime adds to x; nothing when it refuses the model
    std::string text;
  } cases[] = {
      {"two Constants", model_of({named(constant("k", filled(1)), "c1"), named(constant("k", filled(2)), "c2"), add}, {x}, {y}),
       2.0f,
       "the model defines value 'k' twice, as the output of node 'c1' (Constant) and as the output of node 'c2' "
       "(Constant), which ONNX Runtime runs with a warning, taking the value of the last Constant that writes it" +
           settled},
      {"a Constant before an initializer", model_of({named(constant("k", filled(1)), "c1"), add}, {x}, {y}, {f32("k", {1, 4}, {5, 5, 5, 5})}),
       1.0f,
       "the model defines value 'k' twice, as an initializer and as the output of node 'c1' (Constant), which ONNX "
       "Runtime runs with a warning, taking the value of the last Constant that writes it" + settled},
      {"a Constant over a graph input",
       model_of({named(constant("k", filled(1)), "c1"), add}, {x, info("k", DataType::Float, {1, 4})}, {y}), 3.0f,
       "the model defines value 'k' twice, as a graph input and as the output of node 'c1' (Constant), which ONNX "
       "Runtime runs with the graph input's value in place of the Constant's" + settled},
      {"two initializers", model_of({add}, {x}, {y}, {f32("k", {1, 4}, {1, 1, 1, 1}), f32("k", {1, 4}, {4, 4, 4, 4})}), 4.0f,
       "the model defines value 'k' twice, as two initializers, which ONNX Runtime runs with a warning, taking the "
       "last one's value" + settled},
      // ONNX Runtime's check of the node holding a graph refuses two initializers of one name in it.
      {"two initializers in a Loop's body", [&] {
         GraphProto body;
         body.input = {info("i", DataType::Int64, {}), info("c", DataType::Bool, {}), info("v", DataType::Float, {1, 4})};
         body.node = {node("Add", {"v", "k"}, {"v2"}), node("Identity", {"c"}, {"c2"})};
         body.output = {info("c2", DataType::Bool, {}), info("v2", DataType::Float, {1, 4})};
         body.initializer = {f32("k", {1, 4}, {1, 1, 1, 1}), f32("k", {1, 4}, {4, 4, 4, 4})};
         NodeProto loop = named(node("Loop", {"n", "", "x"}, {"y"}), "loop");
         loop.attribute.push_back(graph_attr("body", std::move(body)));
         return model_of({loop}, {x}, {y}, {i64("n", {}, {1})});
       }(),
       std::nullopt,
       "the model defines value 'k' twice, as two initializers inside the 'body' of node 'loop' (Loop), which ONNX "
       "Runtime refuses: give each value one definition"},
      {"a Constant and a Relu", model_of({named(constant("k", filled(1)), "c1"), node("Relu", {"x"}, {"k"}), add}, {x}, {y}),
       std::nullopt,
       "the model defines value 'k' twice, as the output of node 'c1' (Constant) and as the output of node 'Relu_k' "
       "(Relu), which ONNX Runtime refuses: give each value one definition"},
  };
  const ort::Env env("", ORT_LOGGING_LEVEL_ERROR);
  ort::SessionSettings settings;
  settings.log_level = ORT_LOGGING_LEVEL_ERROR;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { check_model_for_runtime(c.model); }), c.text);
    if (!c.added) {
      EXPECT_THROW(ort::Session(env, c.model.encode_to_vec(), settings), ort::OrtError);
      continue;
    }
    const ort::Session session(env, c.model.encode_to_vec(), settings);
    std::vector<ort::NamedTensor> in = {ort::NamedTensor::of<float>("x", {1, 4}, {10, 20, 30, 40})};
    if (c.model.graph->input.size() == 2) in.push_back(ort::NamedTensor::of<float>("k", {1, 4}, {3, 3, 3, 3}));
    const float a = *c.added;
    EXPECT_EQ(session.run(in)[0].values<float>(), (std::vector<float>{10 + a, 20 + a, 30 + a, 40 + a}));
  }
}

// A name with a quote or a line break in it is shown escaped in every refusal of a definition,
// the text staying on one line and its quotes telling where the name ends.
// The If a run-time guard writes around a node is no node of the user's: a node inside it that the
// checker refuses is told of as the node it guards, named or not; a user's If of a like name stays.
TEST(ModelCheck, ARefusedGuardIsToldOfAsTheNodeItGuards) {
  const auto x = info("x", DataType::Float, {2, 3});
  const auto y = info("y", DataType::Float, {2, 3});
  const auto guard = [&](const std::string& name, const std::string& guarded, bool marked = true) {
    NodeProto bad = node("Shape", {"x"}, {"s"}, {int_attr("start", 1)});  // no such attribute at opset 13
    NodeProto padded = node("Neg", {"x"}, {"y_padded"});
    padded.name = guarded;
    NodeProto as_is = node("Neg", {"x"}, {"y_if_held"});
    as_is.name = guarded;
    NodeProto test = node("If", {"c"}, {"y"});
    test.name = name;
    if (marked) test.doc_string = std::string(kGuardDoc);
    test.attribute = {branch_giving("then_branch", {bad, padded}, "y_padded", {2, 3}),
                      branch_giving("else_branch", {as_is}, "y_if_held", {2, 3})};
    TensorProto yes = i64("c", {}, {1});
    yes.data_type = static_cast<std::int32_t>(DataType::Bool);
    yes.int64_data.clear();
    yes.int32_data = {1};
    return model_of({test}, {x}, {y}, {yes});
  };
  const std::string why = " is not a valid node of opset 13 (Unrecognized attribute: start for operator Shape), "
                          "which ONNX Runtime refuses: make it as the opset defines it, or import the opset it was made for";
  const struct {
    const char* what;
    std::string if_name, guarded, text;
    bool marked = true;
  } cases[] = {
      {"a guard of a named node", "neg (guard)", "neg", "node 'neg' (Neg)" + why},
      {"a guard of an unnamed node, its name taken", " (guard)_1", "", "a Neg without a name, writing 'y'" + why},
      {"a user's If whose branch holds a node of the name before the mark", "neg (guard)x", "neg",
       "node 'neg (guard)x' (If)" + why, false},
      // A user's If of a guard's very name: only the guard's mark tells them apart.
      {"a user's If of a guard's name", "neg (guard)", "neg", "node 'neg (guard)' (If)" + why, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { check_model_for_runtime(guard(c.if_name, c.guarded, c.marked)); }), c.text);
  }
}

TEST(ModelCheck, NamesItRefusesADefinitionOfAreEscaped) {
  const auto x = info("x", DataType::Float, {1, 4});
  const auto y = info("y", DataType::Float, {1, 4});
  const std::string untidy = "k'\n";
  GraphProto body;
  body.input = {info("i", DataType::Int64, {}), info("c", DataType::Bool, {}), info("v", DataType::Float, {1, 4})};
  body.node = {node("Add", {"v", untidy}, {"v2"}), node("Identity", {"c"}, {"c2"})};
  body.output = {info("c2", DataType::Bool, {}), info("v2", DataType::Float, {1, 4})};
  body.initializer = {f32(untidy, {1, 4}, {1, 1, 1, 1}), f32(untidy, {1, 4}, {4, 4, 4, 4})};
  NodeProto loop = node("Loop", {"n", "", "x"}, {"y"});
  loop.name = "loop";
  loop.attribute.push_back(graph_attr("body", std::move(body)));
  NodeProto add = node("Add", {"x", untidy}, {"y"});
  add.name = "add";
  const struct {
    const char* name;
    ModelProto model;
    std::string text;
  } cases[] = {
      {"two initializers in a Loop's body", model_of({loop}, {x}, {y}, {i64("n", {}, {1})}),
       "the model defines value 'k\\'\\n' twice, as two initializers inside the 'body' of node 'loop' (Loop), which "
       "ONNX Runtime refuses: give each value one definition"},
      {"a value nothing defines", model_of({add}, {x}, {y}),
       "node 'add' (Add) reads 'k\\'\\n', which no graph input, initializer or node of the graph defines, and ONNX "
       "Runtime refuses it: define the value, or leave the node out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { check_model_for_runtime(c.model); }), c.text);
  }
}

// An integer input that divides, directly or through nodes that keep its elements, is checked
// before each run; a 0 in it names the node and the input.
TEST(ModelCheck, InputDivisorsAreFoundThroughNodesThatKeepTheirElements) {
  const auto ids = info("ids", DataType::Int64, {1, 4});
  const auto q = info("q", DataType::Int64, {1, 4});
  const ModelProto m = model_of({node("Reshape", {"ids", "shape"}, {"r"}), node("Cast", {"r"}, {"c"}, {int_attr("to", 6)}),
                                 node("Div", {"a", "c"}, {"q"}), node("Gather", {"ids", "zero"}, {"g"}),
                                 node("Mod", {"a", "g"}, {"m"}), node("Div", {"a", "ids"}, {"direct"})},
                                {ids}, {q, info("m", DataType::Int64, {4}), info("direct", DataType::Int64, {1, 4})},
                                {i64("shape", {2}, {1, 4}), i64("a", {1}, {6}), i64("zero", {}, {0})});
  const std::vector<InputDivisor> found = input_divisors(m);
  ASSERT_EQ(found.size(), 2u);  // the Gather keeps only some elements: a 0 elsewhere divides nothing
  EXPECT_EQ(found[0].node, "node 'Div_q' (Div)");
  EXPECT_EQ(found[1].node, "node 'Div_direct' (Div)");
  auto bytes = [](const auto& values) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values), sizeof values);
  };
  const std::int64_t values[] = {3, 1, 0, 2};
  EXPECT_EQ(error_of([&] { check_input_divisor(found[0], bytes(values), 8); }),
            "node 'Div_q' (Div) divides by zero: its divisor comes from input 'ids', which holds 0 at element 2, and "
            "an integer division by zero has no result: give that input no 0 where it divides");
  const std::int64_t fine[] = {3, 1, 256, 2};
  check_input_divisor(found[0], bytes(fine), 8);
}

// A divisor computed from an integer input with constants is 0 exactly where the arithmetic, in the
// node's type and wrapping as ONNX Runtime's kernels wrap, makes it 0: each sample is checked so.
TEST(ModelCheck, InputDivisorsFollowArithmeticWithConstants) {
  const auto ids = info("ids", DataType::Int64, {1, 4});
  const auto out = [](const char* name) { return info(name, DataType::Int64, {1, 4}); };
  const ModelProto m = model_of(
      {node("Sub", {"ids", "one"}, {"s"}), node("Div", {"seven", "s"}, {"q"}),
       // 3 - (ids times 2), then its absolute value and an Unsqueeze: never 0 for an integer ids.
       node("Mul", {"two", "ids"}, {"m"}), node("Sub", {"three", "m"}, {"t"}), node("Abs", {"t"}, {"a"}),
       node("Mod", {"seven", "a"}, {"r"}),
       // Cast to int8 of ids times 128: 0 for every even ids, as the 8-bit product wraps.
       node("Cast", {"ids"}, {"c"}, {int_attr("to", 3)}), node("Mul", {"c", "k128"}, {"w"}),
       node("Div", {"s7", "w"}, {"v"}),
       // ids plus another input: no constant, no check (the trap names what stays).
       node("Add", {"ids", "ids2"}, {"p"}), node("Div", {"seven", "p"}, {"u"})},
      {ids, info("ids2", DataType::Int64, {1, 4})},
      {out("q"), out("r"), info("v", DataType::Int8, {1, 4}), out("u")},
      {i64("one", {1}, {1}), i64("seven", {}, {7}), i64("two", {}, {2}), i64("three", {1, 1}, {3}),
       [] {
         TensorProto t;
         t.name = "k128";
         t.data_type = static_cast<std::int32_t>(DataType::Int8);
         t.raw_data = {std::uint8_t{128}};
         return t;
       }(),
       [] {
         TensorProto t;
         t.name = "s7";
         t.data_type = static_cast<std::int32_t>(DataType::Int8);
         t.int32_data = {7};
         return t;
       }()});
  const std::vector<InputDivisor> found = input_divisors(m);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].expression, "'ids' minus 1");
  EXPECT_EQ(found[1].expression, "the absolute value of 3 minus ('ids' times 2)");
  EXPECT_EQ(found[2].expression, "'ids' times -128");
  auto bytes = [](const auto& values) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values), sizeof values);
  };
  const std::int64_t values[] = {3, 0, 1, -1};
  EXPECT_EQ(error_of([&] { check_input_divisor(found[0], bytes(values), 8, 3); }),
            "node 'Div_q' (Div) divides by zero on sample 3 of input 'ids' (counted from 0): its divisor is 'ids' minus "
            "1, which is 0 at element 2, where that input holds 1, and an integer division by zero has no result: give "
            "data for which 'ids' minus 1 is never 0");
  EXPECT_EQ(error_of([&] { check_input_divisor(found[0], bytes(values), 8); }),
            "node 'Div_q' (Div) divides by zero: its divisor is 'ids' minus 1, which is 0 at element 2 of input 'ids', "
            "where it holds 1, and an integer division by zero has no result: give data for which 'ids' minus 1 is "
            "never 0");
  // A generated sample says so, and which option gives data in its place.
  EXPECT_EQ(error_of([&] { check_input_divisor(found[0], bytes(values), 8, 0, "--calibration-data"); }),
            "node 'Div_q' (Div) divides by zero on sample 0 of input 'ids' (counted from 0): its divisor is 'ids' minus "
            "1, which is 0 at element 2, where that input holds 1, and an integer division by zero has no result: the "
            "samples were generated (integers from 1 to 7 for an integer input), as no data was given: give data for "
            "which 'ids' minus 1 is never 0 with --calibration-data");
  check_input_divisor(found[1], bytes(values), 8, 0);
  const std::int64_t odd[] = {1, 3, -5, 255};
  check_input_divisor(found[2], bytes(odd), 8, 0);
  const std::int64_t wraps[] = {1, 3, 258, 255};
  EXPECT_EQ(error_of([&] { check_input_divisor(found[2], bytes(wraps), 8, 1); }),
            "node 'Div_v' (Div) divides by zero on sample 1 of input 'ids' (counted from 0): its divisor is 'ids' times "
            "-128, which is 0 at element 2, where that input holds 258, and an integer division by zero has no result: "
            "give data for which 'ids' times -128 is never 0");
  // Without arithmetic, a generated sample keeps the plain text and names the option.
  const std::vector<InputDivisor> plain = input_divisors(model_of({node("Div", {"seven", "ids"}, {"q"})}, {ids}, {out("q")},
                                                                  {i64("seven", {}, {7})}));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(error_of([&] { check_input_divisor(plain[0], bytes(values), 8, 2, "--evaluation-data"); }),
            "node 'Div_q' (Div) divides by zero on sample 2 of input 'ids' (counted from 0): its divisor comes from that "
            "input, which holds 0 at element 1, and an integer division by zero has no result: the samples were "
            "generated (integers from 1 to 7 for an integer input), as no data was given: give data for which 'ids' "
            "holds no 0 with --evaluation-data");
}

// A Loop 'loop' of 'trips' whose body of `nodes` gives out its int64 scalar 'trip_q' as the Loop's 'q'.
NodeProto loop_giving_q(std::vector<NodeProto> nodes) {
  GraphProto body;
  body.name = "body";
  body.node = std::move(nodes);
  body.node.push_back(node("Identity", {"cond_in"}, {"cond_out"}));
  body.input = {info("i", DataType::Int64, {}), info("cond_in", DataType::Bool, {})};
  body.output = {info("cond_out", DataType::Bool, {}), info("trip_q", DataType::Int64, {})};
  NodeProto loop = node("Loop", {"trips", ""}, {"q"});
  loop.name = "loop";
  loop.attribute.push_back(graph_attr("body", std::move(body)));
  return loop;
}

// A divisor that the static shape of an input fixes is computed when ONNX Runtime makes its session
// (folded or not): a 0 names the division and the shape.
TEST(ModelCheck, RefusesADivisorTheStaticShapeMakesZero) {
  auto with_batch = [](std::int64_t batch) {
    return model_of({node("Shape", {"x"}, {"s"}), node("Gather", {"s", "zero"}, {"n"}, {axis0()}),
                     node("Sub", {"n", "one"}, {"b"}), node("Div", {"seven", "b"}, {"q"}),
                     node("Cast", {"q"}, {"qf"}, {int_attr("to", 1)}), node("Mul", {"x", "qf"}, {"y"})},
                    {info("x", DataType::Float, {batch, 4})}, {info("y", DataType::Float, {batch, 4})},
                    {i64("zero", {}, {0}), i64("one", {}, {1}), i64("seven", {}, {7})});
  };
  const std::string refused =
      "node 'Div_q' (Div) divides by zero: its divisor 'b' is computed from the static shape of input 'x' [1, 4] and "
      "holds 0 for that shape, and an integer division by zero has no result: give the node a divisor without zeros "
      "for that shape, or give the input another shape";
  EXPECT_EQ(error_of([&] { check_model_for_runtime(with_batch(1)); }), refused);
  EXPECT_EQ(error_of([&] { fold_onnx_constants(with_batch(1)); }), refused);
  check_model_for_runtime(with_batch(2));
  EXPECT_EQ(op_types(fold_onnx_constants(with_batch(2)).model), (std::vector<std::string>{"Mul"}));
  // The division inside a Loop's body of one trip, its divisor computed there or outside: ONNX Runtime
  // computes it when it makes its session too, and ended the process on the 0.
  auto in_body = [](std::int64_t batch, bool shape_inside) {
    std::vector<NodeProto> shape = {node("Shape", {"x"}, {"s"}), node("Gather", {"s", "zero"}, {"n"}, {axis0()}),
                                    node("Sub", {"n", "one"}, {"b"})};
    std::vector<NodeProto> body = shape_inside ? shape : std::vector<NodeProto>{};
    body.push_back(node("Div", {"seven", "b"}, {"trip_q"}));
    const NodeProto loop = loop_giving_q(std::move(body));
    std::vector<NodeProto> nodes = shape_inside ? std::vector<NodeProto>{} : shape;
    nodes.insert(nodes.end(), {loop, node("Cast", {"q"}, {"qf"}, {int_attr("to", 1)}), node("Mul", {"x", "qf"}, {"y"})});
    return model_of(std::move(nodes), {info("x", DataType::Float, {batch, 4})}, {info("y", DataType::Float, {batch, 4})},
                    {i64("zero", {}, {0}), i64("one", {}, {1}), i64("seven", {}, {7}), i64("trips", {}, {1})});
  };
  const std::string refused_inside =
      "node 'Div_trip_q' (Div), inside the 'body' of node 'loop' (Loop), divides by zero: its divisor 'b' is computed "
      "from the static shape of input 'x' [1, 4] and holds 0 for that shape, and an integer division by zero has no "
      "result: give the node a divisor without zeros for that shape, or give the input another shape";
  for (const bool shape_inside : {true, false}) {
    SCOPED_TRACE(shape_inside ? "computed inside the body" : "computed outside");
    EXPECT_EQ(error_of([&] { check_model_for_runtime(in_body(1, shape_inside)); }), refused_inside);
    EXPECT_EQ(error_of([&] { fold_onnx_constants(in_body(1, shape_inside)); }), refused_inside);
    check_model_for_runtime(in_body(2, shape_inside));
    expect_same_outputs(in_body(2, shape_inside), fold_onnx_constants(in_body(2, shape_inside)).model, 1);
  }
  // The body's divisor the quotient of a division outside that the shape makes a division by 0: that
  // one is refused, not the body's, whose divisor has no value.
  ModelProto outside_first = in_body(1, false);
  GraphProto& main = *outside_first.graph;
  main.node.insert(main.node.begin() + 3, node("Div", {"seven", "b"}, {"c"}));
  for (NodeProto& n : main.node) {
    if (n.op_type == "Loop") n.attribute[0].g->node[0].input[1] = "c";
  }
  const std::string refused_outside =
      "node 'Div_c' (Div) divides by zero: its divisor 'b' is computed from the static shape of input 'x' [1, 4] and "
      "holds 0 for that shape, and an integer division by zero has no result: give the node a divisor without zeros "
      "for that shape, or give the input another shape";
  EXPECT_EQ(error_of([&] { check_model_for_runtime(outside_first); }), refused_outside);
  EXPECT_EQ(error_of([&] { fold_onnx_constants(outside_first); }), refused_outside);
}

// Folding the nodes of a divisor the static shape fixes may fail for another reason than a 0: that
// failure is told as it is (it was told as a division by zero), and a divisor the folding cannot
// learn leaves the model as it was.
TEST(ModelCheck, ADivisorFoldingFailsForWhatItIsNotAZero) {
  // The divisor 'b' computed from the shape of 'x' through `chain` (ending in "b"), in the main graph
  // or inside a Loop's body of one trip.
  auto dividing = [](std::vector<NodeProto> chain, const testing::Dims& dims, bool in_body) {
    std::vector<NodeProto> nodes;
    const std::string q = in_body ? "trip_q" : "q";
    chain.push_back(node("Div", {"seven", "b"}, {q}));
    if (in_body) {
      nodes.push_back(loop_giving_q(std::move(chain)));
    } else {
      nodes = std::move(chain);
    }
    nodes.push_back(node("Cast", {"q"}, {"qf"}, {int_attr("to", 1)}));
    nodes.push_back(node("Mul", {"x", "qf"}, {"y"}));
    return model_of(std::move(nodes), {info("x", DataType::Float, dims)}, {info("y", DataType::Float, dims)},
                    {i64("zero", {}, {0}), i64("one", {}, {1}), i64("seven", {}, {7}), i64("trips", {}, {1}),
                     i64("big", {1}, {std::int64_t{3} << 20})});
  };
  TensorProto one = i64("", {1}, {1});
  AttributeProto filled;
  filled.name = "value";
  filled.type = AttributeType::Tensor;
  filled.t = one;
  // An integer mean over the no elements of an empty 'x': NaN, which the folding refuses in words of its own.
  const std::vector<NodeProto> mean_of_nothing = {node("Shape", {"x"}, {"s"}),
                                                  node("ConstantOfShape", {"s"}, {"e"}, {filled}),
                                                  node("ReduceMean", {"e"}, {"b"}, {int_attr("keepdims", 1)})};
  const std::string mean_refused =
      "node 'ReduceMean_b' (ReduceMean) reduces its int64 input 'e' over an axis of no element, where its value is NaN "
      "(a mean over nothing), which int64 does not hold: give the node a float input (a Cast to float before it), or "
      "data with elements on the axes it reduces";
  // A uint16 Sub, which ONNX Runtime has no kernel for: it refuses the nodes, which stay unfolded, and the 0
  // they would compute is the session's to refuse.
  const std::vector<NodeProto> refused_by_the_runtime = {
      node("Shape", {"x"}, {"s"}), node("Gather", {"s", "zero"}, {"n"}, {axis0()}),
      node("Cast", {"n"}, {"n16"}, {int_attr("to", 4)}), node("Sub", {"n16", "n16"}, {"z16"}),
      node("Cast", {"z16"}, {"b"}, {int_attr("to", 7)})};
  // A value of 24 MiB on the way (3 Mi int64), past what folding computes.
  const std::vector<NodeProto> past_the_bound = {
      node("Shape", {"x"}, {"s"}), node("Gather", {"s", "zero"}, {"n"}, {axis0()}), node("Expand", {"n", "big"}, {"e"}),
      node("ReduceMin", {"e"}, {"m"}, {int_attr("keepdims", 0)}), node("Sub", {"m", "one"}, {"b"})};
  const std::string runs = npu_utils::testing::kNoError;
  const struct {
    const char* name;
    ModelProto model;
    std::string text;
  } cases[] = {
      {"a node the folding refuses", dividing(mean_of_nothing, {0}, false), mean_refused},
      {"a node the folding refuses, inside a Loop's body", dividing(mean_of_nothing, {0}, true), mean_refused},
      {"a node ONNX Runtime refuses", dividing(refused_by_the_runtime, {2, 4}, false), runs},
      {"a node ONNX Runtime refuses, inside a Loop's body", dividing(refused_by_the_runtime, {2, 4}, true), runs},
      {"a value past the folding bound", dividing(past_the_bound, {2, 4}, false), runs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { check_computed_divisors(c.model); }), c.text);
  }
}

// A Constant's external value is read from the model's own folder only.
TEST(FoldOnnxConstants, ReadsExternalValuesFromTheModelsFolderOnly) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("fold_external_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "model" / "data");
  auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  const float values[] = {1, 2, 3, 4};
  write(root / "model" / "data" / "c.bin", "xxxx" + std::string(reinterpret_cast<const char*>(values), sizeof values));
  write(root / "secret.bin", std::string(16, 'S'));
  fs::create_symlink(root / "secret.bin", root / "model" / "link.bin");
  fs::create_hard_link(root / "secret.bin", root / "model" / "hard.bin");
  ASSERT_EQ(::mkfifo((root / "model" / "fifo.bin").c_str(), 0600), 0);
  auto model_reading = [](std::string location, std::string offset = "0") {
    TensorProto t = f32("", {4}, {});
    t.data_location = DataLocation::External;
    t.external_data = {{"location", std::move(location)}, {"offset", std::move(offset)}, {"length", "16"}};
    return model_of({constant("c", t), node("Mul", {"c", "c"}, {"c2"}), node("Add", {"x", "c2"}, {"y"})},
                    {info("x", DataType::Float, {4})}, {info("y", DataType::Float, {4})});
  };
  const fs::path folder = root / "model";
  // The check before folding lets the in-folder value through only when it knows the folder.
  EXPECT_NO_THROW(check_model_for_runtime(model_reading("data/c.bin", "4"), folder));
  EXPECT_EQ(error_of([&] { check_model_for_runtime(model_reading("data/c.bin", "4")); }),
            external_data_text("Constant node 'Constant_c'", "data/c.bin"));
  const ConstantFolding f = fold_onnx_constants(model_reading("data/c.bin", "4"), folder);
  ASSERT_EQ(op_types(f.model), (std::vector<std::string>{"Add"}));
  const TensorProto* squared = initializer(f.model, "c2");
  ASSERT_NE(squared, nullptr);
  const float expected[] = {1, 4, 9, 16};
  EXPECT_EQ(squared->raw_data, Bytes(reinterpret_cast<const std::uint8_t*>(expected),
                                     reinterpret_cast<const std::uint8_t*>(expected) + sizeof expected));
  const struct {
    std::string location;
    std::string why;
  } refused[] = {
      {(root / "secret.bin").string(), "is not a path relative to the model's folder"},
      {"../secret.bin", "climbs out of the model's folder"},
      {"data/../../secret.bin", "climbs out of the model's folder"},
      {"link.bin", "is a link that leads out of the model's folder"},
      {"fifo.bin", "is not a regular file"},
      {"hard.bin", "is a file with 2 hard links, any of which may lie outside the model's folder (copy the file to "
                   "give it one name)"},
      {std::string("data/c.bin\0../../secret.bin", 27), "holds a NUL byte, which no file name holds"},
      {"missing.bin", "cannot be found in the model's folder '" + fs::canonical(folder).string() + "'"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.location);
    std::string shown = r.location;  // a NUL shown as \0
    if (const auto nul = shown.find('\0'); nul != std::string::npos) shown.replace(nul, 1, "\\0");
    const std::string text = "Constant node 'Constant_c' keeps its value in the external file '" + shown +
                             "', which " + r.why + ": external data is read only from the model's own folder";
    EXPECT_EQ(error_of([&] { fold_onnx_constants(model_reading(r.location), folder); }), text);
    EXPECT_EQ(error_of([&] { check_model_for_runtime(model_reading(r.location), folder); }), text);
  }
  // Without a folder the whole location is named too.
  EXPECT_EQ(error_of([&] { check_model_for_runtime(model_reading(std::string("c\0d", 3))); }),
            "Constant node 'Constant_c' keeps its value in an external file ('c\\0d'), and a model given as bytes has "
            "no folder to read it from: save the model with its data inside it "
            "(onnx.save_model(model, path, save_as_external_data=False))");
  // A model run as given has its values read in from the same folder, with the same checks.
  ModelProto given = model_reading("data/c.bin", "4");
  read_external_constants(given, folder);
  const TensorProto& read = *given.graph->node[0].attribute[0].t;
  EXPECT_EQ(read.data_location, DataLocation::Default);
  EXPECT_TRUE(read.external_data.empty());
  EXPECT_EQ(read.raw_data, Bytes(reinterpret_cast<const std::uint8_t*>(values),
                                 reinterpret_cast<const std::uint8_t*>(values) + sizeof values));
  ModelProto linked = model_reading("hard.bin");
  EXPECT_THROW(read_external_constants(linked, folder), npu::Error);
  // A model saved with its weights beside it (initializers of external data) is read in the same way,
  // with the same checks: the tools took it only to fail at the calibration's session.
  const auto initializer_reading = [&](std::string location) {
    ModelProto m = model_reading(location, "4");
    TensorProto w = *m.graph->node[0].attribute[0].t;
    w.name = "w";
    m.graph->initializer.push_back(w);
    return m;
  };
  ModelProto weights = initializer_reading("data/c.bin");
  read_external_constants(weights, folder);
  const TensorProto& w = weights.graph->initializer.back();
  EXPECT_EQ(w.data_location, DataLocation::Default);
  EXPECT_TRUE(w.external_data.empty());
  EXPECT_EQ(w.raw_data, read.raw_data);
  ModelProto outside = initializer_reading("data/c.bin");
  outside.graph->initializer.back().external_data[0].value = "../secret.bin";
  EXPECT_EQ(error_of([&] { read_external_constants(outside, folder); }),
            "initializer 'w' keeps its value in the external file '../secret.bin', which climbs out of the model's "
            "folder: external data is read only from the model's own folder");
  EXPECT_EQ(error_of([&] { fold_onnx_constants(model_reading("data/c.bin", "8"), folder); }),
            "Constant node 'Constant_c' needs 16 bytes at offset 8 of its external file 'data/c.bin', which holds 20: "
            "save the model again with onnx.save_model");
  // An offset or length that is no byte count, or one past what 64 bits hold, is refused before any file is read.
  struct Number {
    std::string key, value, why;
  };
  for (const Number& n : std::vector<Number>{
           {"offset", "-1", "not a whole number of bytes"},
           {"offset", "4 ", "not a whole number of bytes"},
           {"offset", "18446744073709551616", "more bytes than any file holds"},
           {"length", "184467440737095516160", "more bytes than any file holds"},
       }) {
    ModelProto m = model_reading("data/c.bin");
    for (StringStringEntryProto& e : m.graph->node[0].attribute[0].t->external_data) {
      if (e.key == n.key) e.value = n.value;
    }
    EXPECT_EQ(error_of([&] { read_external_constants(m, folder); }),
              "Constant node 'Constant_c' gives its external value's " + n.key + " as '" + n.value + "', " + n.why +
                  ": save the model again with onnx.save_model")
        << n.key << " " << n.value;
  }
  // The largest length 64 bits hold is a number, and not the value's size.
  ModelProto longest = model_reading("data/c.bin");
  longest.graph->node[0].attribute[0].t->external_data[2].value = "18446744073709551615";
  EXPECT_EQ(error_of([&] { read_external_constants(longest, folder); }),
            "Constant node 'Constant_c' needs 16 bytes at offset 0 of its external file 'data/c.bin', which holds 20 "
            "(and its length says 18446744073709551615): save the model again with onnx.save_model");
  // A nested graph's values (onnx.save writes them apart too) are read and checked alike, named where they stand.
  const auto nested_reading = [&](std::string location) {
    const ModelProto inner = initializer_reading(std::move(location));
    GraphProto branch;
    branch.name = "then";
    branch.node = inner.graph->node;
    branch.initializer = inner.graph->initializer;
    branch.output = inner.graph->output;
    const AttributeProto then_branch = graph_attr("then_branch", branch);
    const AttributeProto else_branch = graph_attr("else_branch", branch);
    NodeProto pick = node("If", {"cond"}, {"z"}, {then_branch, else_branch});
    pick.name = "pick";
    return model_of({pick}, {info("x", DataType::Float, {4}), info("cond", DataType::Bool, {})},
                    {info("z", DataType::Float, {4})});
  };
  ModelProto nested = nested_reading("data/c.bin");
  EXPECT_NO_THROW(check_model_for_runtime(nested, folder));
  EXPECT_EQ(error_of([&] { check_model_for_runtime(nested); }),
            external_data_text("Constant node 'Constant_c', inside the 'then_branch' of node 'pick' (If),", "data/c.bin"));
  read_external_constants(nested, folder);
  for (const AttributeProto& a : nested.graph->node[0].attribute) {
    EXPECT_EQ(a.g->initializer.back().raw_data, read.raw_data);
    EXPECT_EQ(a.g->node[0].attribute[0].t->raw_data, read.raw_data);
  }
  EXPECT_NO_THROW(check_model_for_runtime(nested));
  ModelProto climbing = nested_reading("data/c.bin");
  climbing.graph->node[0].attribute[1].g->initializer.back().external_data[0].value = "../secret.bin";
  const std::string climbs = "initializer 'w', inside the 'else_branch' of node 'pick' (If), keeps its value in the "
                             "external file '../secret.bin', which climbs out of the model's folder: external data is "
                             "read only from the model's own folder";
  EXPECT_EQ(error_of([&] { check_model_for_runtime(climbing, folder); }), climbs);
  EXPECT_EQ(error_of([&] { read_external_constants(climbing, folder); }), climbs);
  fs::remove_all(root);
}

// Folding's memory: a total budget over every folded node, and sizes from inference, not from the
// model's own value information.
TEST(FoldOnnxConstants, BoundsTheTotalItFoldsBySizesInferenceDerives) {
  const auto x = info("x", DataType::Float, {1});
  const auto y = info("y", DataType::Float, {1});
  // 8 ConstantOfShape of 4 Mi floats, each within the per-node bound: 128 MiB together (within
  // what a model may make).
  std::vector<NodeProto> nodes;
  std::string sum = "x";
  for (int k = 0; k < 8; ++k) {
    const std::string n = std::to_string(k);
    nodes.push_back(node("ConstantOfShape", {"shape"}, {"filled" + n}));
    nodes.push_back(node("ReduceMax", {"filled" + n}, {"m" + n}, {ints_attr("axes", {0}), int_attr("keepdims", 1)}));
    nodes.push_back(node("Add", {sum, "m" + n}, {k == 7 ? "y" : "s" + n}));
    sum = "s" + n;
  }
  const ConstantFolding many = fold_onnx_constants(model_of(nodes, {x}, {y}, {i64("shape", {1}, {4 << 20})}));
  std::size_t kept = 0;
  for (const std::string& op : op_types(many.model)) kept += op == "ConstantOfShape";
  // Three of 16 MiB and their ReduceMax fit the budget of 64 MiB; a fourth would not.
  EXPECT_EQ(kept, 5u);
  // A Range whose value information says [10] but whose limit is computed to 3e7 stays.
  ModelProto lying = model_of({node("Add", {"l1", "l2"}, {"limit"}), node("Range", {"start", "limit", "delta"}, {"r"}),
                               node("ReduceMax", {"r"}, {"m"}, {int_attr("keepdims", 0)}), node("Cast", {"m"}, {"mf"}, {int_attr("to", 1)}),
                               node("Add", {"x", "mf"}, {"y"})},
                              {x}, {y},
                              {i64("l1", {}, {10000000}), i64("l2", {}, {20000000}), i64("start", {}, {0}),
                               i64("delta", {}, {1})});
  lying.graph->value_info = {info("r", DataType::Int64, {10})};
  const ConstantFolding f = fold_onnx_constants(lying);
  EXPECT_EQ(op_types(f.model), (std::vector<std::string>{"Range", "ReduceMax", "Cast", "Add"}));
}


TEST(FoldOnnxConstants, TheDemoModelKeepsItsOutputsWithItsConstantsFolded) {
  const std::filesystem::path path = std::filesystem::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no demo model at " << path;
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  const ModelProto given = ModelProto::decode(bytes);
  const ConstantFolding f = fold_onnx_constants(given);
  EXPECT_EQ(folding_line(f),
            "folded 256 constant operators (Constant 250, Cast 3, Concat 1, Shape 1, Slice 1) into 250 initializers "
            "before the import");
  EXPECT_EQ(fold_onnx_constants(bytes), f.model.encode_to_vec());
  expect_same_outputs(given, f.model, 2);
}

}  // namespace
}  // namespace npu_onnx
