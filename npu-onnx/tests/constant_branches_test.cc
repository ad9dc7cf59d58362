// An If whose condition is a constant gives way to the branch it takes, when folding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "npu_onnx/fold_constants.h"
#include "npu_onnx/ort.h"
#include "fold_test_models.h"
#include "onnx_builders.h"

namespace npu_onnx {
namespace {

using namespace fold_test;
using testing::boolean;
using testing::graph_attr;

GraphProto branch(std::string name, std::vector<NodeProto> nodes, std::vector<std::string> outputs,
                  std::vector<TensorProto> initializers = {}) {
  GraphProto g;
  g.name = std::move(name);
  g.node = std::move(nodes);
  for (std::string& o : outputs) g.output.push_back(info(std::move(o), DataType::Float, {std::nullopt, 3}));
  g.initializer = std::move(initializers);
  return g;
}

NodeProto if_node(std::string name, std::string cond, std::vector<std::string> out, GraphProto then, GraphProto other) {
  NodeProto n = node("If", {std::move(cond)}, std::move(out));
  n.name = std::move(name);
  n.attribute = {graph_attr("then_branch", std::move(then)), graph_attr("else_branch", std::move(other))};
  return n;
}

std::vector<const NodeProto*> nodes_named(const GraphProto& g, const std::string& name) {
  std::vector<const NodeProto*> out;
  for (const NodeProto& n : g.node) {
    if (n.name == name) out.push_back(&n);
  }
  return out;
}

// `x.shape[0] == 2` decides the If 'pick'. Its then branch reads the outer 'x' and 'u', has a node
// 'add' as the outer graph does, an initializer 'a' and a value 't' as the branches of the If 'keep'
// (which data decides) have values, and gives out the outer 'u'; its else branch reads the outer
// initializer 'w' and gives its one value out twice.
ModelProto shape_decided(std::int64_t rows) {
  NodeProto add = node("Add", {"x", "a"}, {"t"});
  add.name = "add";
  GraphProto then = branch("then", {add, node("Mul", {"t", "u"}, {"p"})}, {"p", "u"}, {f32("a", {1}, {3.0f})});
  GraphProto other = branch("else", {node("Sub", {"x", "w"}, {"e"})}, {"e", "e"});
  NodeProto outer_add = node("Add", {"x", "w"}, {"o"});
  outer_add.name = "add";
  return model_of({node("Shape", {"x"}, {"s"}), node("Gather", {"s", "zero"}, {"d"}, {axis0()}),
                   node("Equal", {"d", "two"}, {"c"}), outer_add, node("Neg", {"x"}, {"u"}),
                   if_node("pick", "c", {"y", "z"}, std::move(then), std::move(other)),
                   node("ReduceSum", {"x"}, {"sum"}), node("Greater", {"sum", "nought"}, {"flag"}),
                   if_node("keep", "flag", {"k"}, branch("keep_then", {node("Neg", {"x"}, {"t"})}, {"t"}),
                           branch("keep_else", {node("Abs", {"x"}, {"a"})}, {"a"}))},
                  {info("x", DataType::Float, {rows, 3})},
                  {info("y", DataType::Float, {rows, 3}), info("z", DataType::Float, {rows, 3}),
                   info("o", DataType::Float, {rows, 3}), info("k", DataType::Float, {rows, 3})},
                  {i64("zero", {}, {0}), i64("two", {}, {2}), f32("w", {1}, {0.5f}), f32("nought", {}, {0.0f})});
}

TEST(TakeConstantBranches, AShapeDecidedIfGivesWayToItsBranchUnderNamesOfItsOwn) {
  struct Case {
    std::int64_t rows;
    std::vector<std::string> ops;  // what folding leaves
  };
  for (const Case& c : {Case{2, {"Add", "Neg", "Add", "Mul", "Identity", "ReduceSum", "Greater", "If"}},
                       Case{3, {"Add", "Sub", "Identity", "Identity", "ReduceSum", "Greater", "If"}}}) {
    SCOPED_TRACE(c.rows);
    const ModelProto given = shape_decided(c.rows);
    const ConstantFolding folded = fold_onnx_constants(given);
    EXPECT_EQ(op_types(folded.model), c.ops);
    EXPECT_EQ(folded.taken_branches, 1u);
    EXPECT_NE(folding_line(folded).find("; took the branch of 1 If operator whose condition is a constant"),
              std::string::npos);
    const GraphProto& g = *folded.model.graph;
    // The branch's 'add' and 't' are new names; the outer ones stay; the If's outputs keep theirs.
    EXPECT_EQ(nodes_named(g, "add").size(), 1u);
    EXPECT_EQ(nodes_named(g, "add").front()->output, std::vector<std::string>{"o"});
    if (c.rows == 2) {
      ASSERT_EQ(nodes_named(g, "add_1").size(), 1u);
      EXPECT_EQ(nodes_named(g, "add_1").front()->input, (std::vector<std::string>{"x", "a_1"}));
      EXPECT_EQ(nodes_named(g, "add_1").front()->output, std::vector<std::string>{"t_1"});
      ASSERT_NE(initializer(folded.model, "a_1"), nullptr);
      EXPECT_EQ(initializer(folded.model, "a_1")->float_data, std::vector<float>{3.0f});
      EXPECT_EQ(nodes_named(g, "Mul_p").front()->input, (std::vector<std::string>{"t_1", "u"}));
      EXPECT_EQ(nodes_named(g, "Mul_p").front()->output, std::vector<std::string>{"y"});
      EXPECT_EQ(nodes_named(g, "pick/z").front()->input, std::vector<std::string>{"u"});
    } else {
      EXPECT_EQ(nodes_named(g, "pick/y").front()->input, std::vector<std::string>{"e"});
      EXPECT_EQ(nodes_named(g, "pick/z").front()->input, std::vector<std::string>{"e"});
    }
    expect_same_outputs(given, folded.model);
  }
}

// A condition that is data (a graph input, an initializer a graph input may replace, a value
// computed from the input) leaves the If: nothing of the model changes for it. So does a branch
// whose initializer has an outer value's name.
TEST(TakeConstantBranches, AnIfTheDataDecidesStays) {
  const auto ifs = [](const ModelProto& m) {
    const std::vector<std::string> ops = op_types(m);
    return std::count(ops.begin(), ops.end(), std::string("If"));
  };
  GraphProto then = branch("then", {node("Neg", {"x"}, {"n"})}, {"n"});
  GraphProto other = branch("else", {node("Abs", {"x"}, {"a"})}, {"a"});
  ModelProto m = model_of({if_node("by_input", "c", {"y"}, then, other), if_node("by_default", "d", {"z"}, then, other),
                           node("ReduceSum", {"x"}, {"sum"}), node("Greater", {"sum", "zero"}, {"positive"}),
                           if_node("by_value", "positive", {"v"}, then, other),
                           // a branch initializer of an outer value's name: ONNX Runtime reads the outer one
                           if_node("shadowing", "yes", {"w"},
                                   branch("then", {node("Mul", {"x", "zero"}, {"m"})}, {"m"}, {f32("zero", {}, {3.0f})}),
                                   other)},
                          {info("x", DataType::Float, {2, 3}), info("c", DataType::Bool, {}), info("d", DataType::Bool, {})},
                          {info("y", DataType::Float, {2, 3}), info("z", DataType::Float, {2, 3}),
                           info("v", DataType::Float, {2, 3}), info("w", DataType::Float, {2, 3})},
                          {boolean("d", true), f32("zero", {}, {0.0f}), boolean("yes", true)});
  const ConstantFolding folded = fold_onnx_constants(m);
  EXPECT_EQ(ifs(folded.model), 4);
  EXPECT_EQ(folded.taken_branches, 0u);
  EXPECT_EQ(folding_line(folded).find("If"), std::string::npos);
}

// An If in a Loop body whose condition is a Constant of the body: the body holds the branch, which
// reads the main graph's 'r' and the body's carried 'v'.
TEST(TakeConstantBranches, AnIfInsideALoopBodyGivesWayThere) {
  GraphProto then = branch("then", {node("Add", {"v", "r"}, {"p"})}, {"p"});
  GraphProto other = branch("else", {node("Sub", {"v", "r"}, {"q"})}, {"q"});
  GraphProto body;
  body.name = "body";
  body.node = {constant("odd", boolean("", false)), if_node("inner_if", "odd", {"v2"}, then, other),
               node("Identity", {"cond_in"}, {"cond_out"})};
  body.input = {info("i", DataType::Int64, {}), info("cond_in", DataType::Bool, {}), info("v", DataType::Float, {2, 3})};
  body.output = {info("cond_out", DataType::Bool, {}), info("v2", DataType::Float, {2, 3})};
  NodeProto loop = node("Loop", {"trips", "", "x"}, {"l"});
  loop.name = "loop";
  loop.attribute.push_back(graph_attr("body", std::move(body)));
  const ModelProto given = model_of({node("Relu", {"x"}, {"r"}), loop}, {info("x", DataType::Float, {2, 3})},
                                    {info("l", DataType::Float, {2, 3})}, {i64("trips", {}, {3})});
  const ConstantFolding folded = fold_onnx_constants(given);
  EXPECT_EQ(folded.taken_branches, 1u);
  const GraphProto& inner = *folded.model.graph->node.at(1).attribute.at(0).g;
  std::vector<std::string> ops;
  for (const NodeProto& n : inner.node) ops.push_back(n.op_type);
  EXPECT_EQ(ops, (std::vector<std::string>{"Constant", "Sub", "Identity"}));
  EXPECT_EQ(inner.node[1].input, (std::vector<std::string>{"v", "r"}));
  EXPECT_EQ(inner.node[1].output, std::vector<std::string>{"v2"});
  expect_same_outputs(given, folded.model);
}


// A Loop body carrying 'v': `v op by` comes out, and 'cond_in' goes round.
GraphProto loop_body(std::string name, std::vector<NodeProto> nodes, std::string out) {
  GraphProto body;
  body.name = std::move(name);
  body.node = std::move(nodes);
  body.node.push_back(node("Identity", {"cond_in"}, {"cond_out"}));
  body.input = {info("i", DataType::Int64, {}), info("cond_in", DataType::Bool, {}), info("v", DataType::Float, {2, 3})};
  body.output = {info("cond_out", DataType::Bool, {}), info(std::move(out), DataType::Float, {2, 3})};
  return body;
}

NodeProto loop_node(std::string name, std::string out, GraphProto body) {
  NodeProto loop = node("Loop", {"trips", "", "x"}, {std::move(out)});
  loop.name = std::move(name);
  loop.attribute.push_back(graph_attr("body", std::move(body)));
  return loop;
}

// The branch's 't' and node 'mul' meet a value and a node of the sibling Loop body 'other', so they
// take new names; the branch's own Loop body defines 't_1' (a value of its own, beside the branch's
// 't' it reads) and has a node 'mul_1': the new names pass them by, else that body would read its
// own 't_1' for the branch's 't' (which ONNX Runtime refuses as a second definition).
TEST(TakeConstantBranches, NewNamesPassByTheNamesOfGraphsTheBranchHolds) {
  NodeProto other_mul = node("Mul", {"v", "x"}, {"t"});
  other_mul.name = "mul";
  NodeProto inner_mul = node("Mul", {"v", "v"}, {"t_1"});
  inner_mul.name = "mul_1";
  NodeProto branch_mul = node("Mul", {"x", "x"}, {"t"});
  branch_mul.name = "mul";
  GraphProto then = branch(
      "then", {branch_mul, loop_node("inner", "l", loop_body("inner_body", {inner_mul, node("Add", {"t_1", "t"}, {"w"})}, "w"))},
      {"l"});
  GraphProto other = branch("else", {node("Neg", {"x"}, {"n"})}, {"n"});
  const ModelProto given =
      model_of({loop_node("other", "o", loop_body("other_body", {other_mul, node("Neg", {"t"}, {"s"})}, "s")),
                if_node("pick", "yes", {"y"}, std::move(then), std::move(other))},
               {info("x", DataType::Float, {2, 3})},
               {info("o", DataType::Float, {2, 3}), info("y", DataType::Float, {2, 3})},
               {i64("trips", {}, {2}), boolean("yes", true)});
  const ConstantFolding folded = fold_onnx_constants(given);
  EXPECT_EQ(folded.taken_branches, 1u);
  expect_same_outputs(given, folded.model);
  const GraphProto& g = *folded.model.graph;
  ASSERT_EQ(nodes_named(g, "mul_2").size(), 1u);
  EXPECT_EQ(nodes_named(g, "mul_2").front()->output, std::vector<std::string>{"t_2"});
  const GraphProto& inner = *nodes_named(g, "inner").at(0)->attribute.at(0).g;
  EXPECT_EQ(inner.node.at(1).input, (std::vector<std::string>{"t_1", "t_2"}));
}

}  // namespace
}  // namespace npu_onnx
