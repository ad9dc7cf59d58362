// The whole-graph Graphviz text and IR bytes of the Python Graph object: statement order, ports,
// repeated tensors, model-controlled names, and `dot` accepting the result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "npu_ir/graph.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_utils/list_option.h"
#include "quorvia_quantizer/graph_dot.h"

namespace quorvia_quantizer {
namespace {

using npu_ir::Graph;
using npu_ir::Operator;
using npu_ir::OperatorOption;
using npu_ir::TensorIndex;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

TensorIndex T(uint64_t i) { return TensorIndex(i); }

// The shape is fixed at [1, 4] and the buffer is default-constructed, so tensors built here differ
// only by name.
Tensor tensor(std::string name) {
  uint64_t sizes[] = {1, 4};
  return Tensor::create(TensorShape::unlabeled_from_sizes(sizes), ElementType::float32(), npu_ir_common::Buffer())
      .with_name(std::move(name));
}

// Tensors 0 and 1 named as given; graph input 0, graph output 1; one operator.
Graph one_operator_graph(OperatorOption option, std::string in_name = "x", std::string out_name = "y",
                         std::string op_name = "op") {
  // The push order fixes the indices: the first tensor becomes T(0), the graph input, and the
  // second T(1), the graph output. An option passed in must refer to these two indices.
  std::vector<Tensor> tensors;
  tensors.push_back(tensor(std::move(in_name)));
  tensors.push_back(tensor(std::move(out_name)));
  Graph g(npu_ir::TensorMap::from_tensors(std::move(tensors)), {T(0)}, {T(1)}, {});
  g.insert_operator(Operator{std::move(op_name), std::move(option)});
  return g;
}

OperatorOption sigmoid() {
  npu_ir::op::Sigmoid o;
  o.input = T(0);
  o.output = T(1);
  return o;
}

// Positions of `parts` in `text`, each searched after the previous one; fails on the first missing.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  // The search resumes past the end of the last match, so two parts cannot match overlapping text,
  // though other text may stand between them. The ASSERT returns from this helper only; the
  // calling test goes on.
  size_t at = 0;
  for (const auto& p : parts) {
    size_t found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << p << "\n" << text;
    at = found + p.size();
  }
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Stepping by one character also counts overlapping matches: "aa" in "aaa" gives 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(GraphDot, GraphWithoutOperators) {
  Graph g(npu_ir::TensorMap::from_tensors({tensor("x")}), {T(0)}, {T(0)}, {});
  // The tensor is both graph input and output, yet gets no statement, because no operator uses it.
  EXPECT_EQ(graph_to_dot(g), "digraph DAG {\n}\n");
}

TEST(GraphDot, OneOperatorStatementsInOrder) {
  std::string dot = graph_to_dot(one_operator_graph(sigmoid()));
  expect_in_order(dot, {"digraph DAG {\n", "operator_0 [label=<", "PORT='Input0'", "PORT='Output0'",
                        "tensor_0 [label=\"T0] in#0\\l", "tensor_0 -> operator_0:Input0;\n",
                        "tensor_1 [label=\"T1] out#0\\l", "operator_0 -> tensor_1;\n"});
  // The ordered search accepts trailing text, so this pins the last edge as the end of the body.
  EXPECT_TRUE(dot.ends_with("operator_0 -> tensor_1;\n}\n")) << dot;
}

TEST(GraphDot, SameTensorAtTwoPositions) {
  npu_ir::op::Add add;
  add.lhs = T(0);
  add.rhs = T(0);
  add.output = T(1);
  std::string dot = graph_to_dot(one_operator_graph(add));
  expect_in_order(dot, {"tensor_0 -> operator_0:Input0;\n", "tensor_0 -> operator_0:Input1;\n"});
  // The node statement is written once per input position, so a tensor read twice has two
  // statements and two edges, told apart by port.
  EXPECT_EQ(count(dot, "tensor_0 [label="), 2u);
}

// Names come from the model: quotes, backslashes, angle brackets and ampersands must not break
// the text, and names without them stay as they are.
TEST(GraphDot, ModelNamesAreEscapedAndDotAcceptsTheText) {
  std::string dot = graph_to_dot(one_operator_graph(sigmoid(), "in\"<&>\\", "out{x}", "Sig<TD>\"&amp"));
  // An ampersand that already looks like an entity is escaped again: "&amp" in the name becomes
  // "&amp;amp".
  EXPECT_NE(dot.find("Sig&lt;TD&gt;&quot;&amp;amp"), std::string::npos) << dot;
  EXPECT_EQ(dot.find("<TD>\""), std::string::npos);
  std::string plain = graph_to_dot(one_operator_graph(sigmoid(), "input_1", "output_1", "conv/relu"));
  // A slash in an operator name starts a new indented line in the label, so "conv/relu" is not
  // found as one piece.
  EXPECT_NE(plain.find("name: conv<BR ALIGN='left'/>  /relu"), std::string::npos) << plain;

  // The skip leaves the test here, so the text checks above run even without Graphviz.
  if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "graphviz not installed";
  std::string path = ::testing::TempDir() + "/graph_dot_test_" + std::to_string(::getpid()) + ".dot";
  // The temporary stream closes at the end of this statement, so the file is complete before dot
  // reads it.
  std::ofstream(path) << dot;
  std::string cmd = "dot -Tsvg " + npu_utils::shell_word(path) + " -o /dev/null 2>" +
                    npu_utils::shell_word(path + ".err");
  EXPECT_EQ(std::system(cmd.c_str()), 0) << dot;
  std::ifstream err(path + ".err");
  std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // "rror" matches both "Error" and "error", catching messages printed despite a zero exit status.
  EXPECT_EQ(err_text.find("rror"), std::string::npos) << err_text;
  std::remove(path.c_str());
  std::remove((path + ".err").c_str());
}

TEST(GraphIrBytes, OperatorLessGraphWritesAContainerThatReadsBack) {
  Graph g(npu_ir::TensorMap::from_tensors({tensor("x")}), {T(0)}, {T(0)}, {});
  std::vector<uint8_t> bytes = graph_to_ir_bytes(g);
  // Stops the test before the fixed indices below, up to 9, could read past the end.
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "dfg");
  EXPECT_EQ(bytes[7], 0);
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[9], 1);
  // Writing the same graph twice must give identical bytes.
  EXPECT_EQ(graph_to_ir_bytes(g), bytes);
  auto [header, ir] = npu_ir::QuorviaIr::from_bytes(bytes);
  ASSERT_NE(ir.graph(), nullptr);
  EXPECT_EQ(graph_to_ir_bytes(*ir.graph()), bytes);
}

}  // namespace
}  // namespace quorvia_quantizer
