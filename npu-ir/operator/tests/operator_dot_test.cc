// Graphviz drawings of operators: node texts, colours, column spans, edges, escaping, and `dot`
// accepting the whole document.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "npu_ir/operator_dot.h"
#include "npu_utils/graphviz.h"
#include "npu_utils/list_option.h"

namespace npu_ir {
namespace {

using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

// Draws operators, tensors and whole graphs as Graphviz text and searches that text for expected
// fragments. A small in-memory graph supplies the lookups the drawing code asks for, and the
// nodes, port cells and clusters are checked first on their own and then combined. Names with
// quotes, markup and backslashes run through the drawing because labels use two syntaxes with
// different escaping. Where the dot program is installed, it also has to accept the finished
// document.
TensorIndex t(uint64_t v) { return TensorIndex(v); }

struct Pos {
  uint64_t value;
};

// A minimal graph: the lookups the drawing needs, with producer and consumer indexes.
struct FakeGraph {
  TensorMap map;
  std::vector<TensorIndex> ins, outs;
  std::vector<Operator> ops;
  FakeGraph(TensorMap m, std::vector<TensorIndex> i, std::vector<TensorIndex> o, std::vector<Operator> p)
      : map(std::move(m)), ins(std::move(i)), outs(std::move(o)), ops(std::move(p)) {}
  const TensorMap& tensors() const { return map; }
  const std::vector<TensorIndex>& inputs() const { return ins; }
  const std::vector<TensorIndex>& outputs() const { return outs; }
  const std::vector<Operator>& operators() const { return ops; }
  // Scans in list order and returns the first operator that outputs the tensor, so with several
  // producers the earliest is the recorded one. A tensor that no operator outputs, such as a graph
  // input, gives nullopt.
  std::optional<Pos> producer_of(TensorIndex x) const {
    for (uint64_t i = 0; i < ops.size(); ++i)
      for (auto o : ops[i].option.outputs())
        if (o == x) return Pos{i};
    return std::nullopt;
  }
  // An operator that reads the tensor through two inputs is listed twice, once per input.
  std::vector<Pos> consumers_of(TensorIndex x) const {
    std::vector<Pos> out;
    for (uint64_t i = 0; i < ops.size(); ++i)
      for (auto o : ops[i].option.inputs())
        if (o == x) out.push_back(Pos{i});
    return out;
  }
};

// Float32 elements without a data buffer, so the drawn byte size comes from the shape: 4 bytes per
// element.
Tensor tensor(std::vector<uint64_t> sizes, std::string name = "") {
  return std::move(Tensor::create(TensorShape::unlabeled_from_sizes(sizes), ElementType::float32(),
                                  npu_ir_common::Buffer()))
      .with_name(std::move(name));
}

TEST(OperatorDot, LabelTextBreaksLinesOnly) {
  struct Row {
    std::string_view in, out;
  };
  for (const Row& r : std::vector<Row>{
           {"", ""},
           {"no breaks <&>", "no breaks <&>"},
           {"first\nsecond", "first<BR ALIGN='left'/>second"},
           {"\n\nend\n", "<BR ALIGN='left'/><BR ALIGN='left'/>end<BR ALIGN='left'/>"},
           {"a\r\tb", "a\r\tb"},
       }) {
    EXPECT_EQ(npu_ir::dot_label_text(r.in), r.out) << r.in;
  }
}

TEST(OperatorDot, Colours) {
  EXPECT_EQ(operator_colour(OperatorKind::AveragePool2d), "#58c79e45");
  EXPECT_EQ(operator_colour(OperatorKind::Conv2d), "#99409cfa");
  EXPECT_EQ(operator_colour(OperatorKind::Add), "#a4fe8a7b");
}

TEST(OperatorDot, OperatorNodeSpansAndLabel) {
  std::string out;
  Operator op("x", op::Tflite{{t(1), t(2)}, {t(3), t(4), t(5)}, t(6)});
  dot_operator_node_only(out, "n", 4, 1234567, op);
  // 3 inputs (two listed and the model) and 3 outputs: L = 3.
  EXPECT_NE(out.find("<TD colspan='1' PORT='Input2'>Input2</TD></TR>"), std::string::npos) << out;
  Operator two_three("", op::Mlir{{t(1), t(2)}, {t(3), t(4), t(5)}});
  // Emptied between drawings so that a search cannot match text left by the previous node.
  out.clear();
  dot_operator_node_only(out, "n", 0, 0, two_three);
  // The port rows share one table, so its column count must divide by both port counts. Two inputs
  // and three outputs need 6 columns: each input spans 3, each output 2, and the title cell all 6.
  EXPECT_NE(out.find("<TR>" + input_port_cells(2, 3) + "</TR>"), std::string::npos) << out;
  EXPECT_NE(out.find("<TR>" + output_port_cells(3, 2) + "</TR>"), std::string::npos) << out;
  EXPECT_EQ(input_port_cells(2, 3), "<TD colspan='3' PORT='Input0'>Input0</TD><TD colspan='3' PORT='Input1'>Input1</TD>");
  EXPECT_EQ(output_port_cells(1, 1), "<TD colspan='1' PORT='Output0'>Output0</TD>");
  EXPECT_NE(out.find("<TD colspan='2' PORT='Output2'>Output2</TD>"), std::string::npos) << out;
  EXPECT_NE(out.find("<TD colspan='6'>O0] Mlir<BR ALIGN='left'/>name: <BR ALIGN='left'/>output_is_returned: false"
                     "<BR ALIGN='left'/>name: <BR ALIGN='left'/><BR ALIGN='left'/></TD>"),
            std::string::npos)
      << out;
  out.clear();
  dot_operator_node_only(out, "n", 4, 1234567, Operator("", op::Add{t(1), t(2), t(3)}));
  // The operator's byte count is written without separators, unlike the tensor sizes, which are
  // grouped by thousands.
  EXPECT_NE(out.find("xlabel=\"1234567B\"\n  shape=\"plaintext\"];\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("BGCOLOR='#a4fe8a7b'"), std::string::npos);
}

TEST(OperatorDot, TensorNode) {
  std::string out;
  Tensor big = tensor({1234567});
  GraphIoPosition io{0, 1};
  dot_tensor_node(out, "tn", t(3), big, io);
  EXPECT_EQ(out.substr(0, 25), "tn [label=\"T3] in#0 out#1");
  // 1234567 elements of 4 bytes are 4,938,268 bytes.
  EXPECT_NE(out.find("xlabel=\"4,938,268 B / "), std::string::npos) << out;
  EXPECT_NE(out.find("style=\"filled, bold\""), std::string::npos);
  EXPECT_NE(out.find("fillcolor=\"Snow1\""), std::string::npos);
  out.clear();
  // With undetermined dimensions there is no size to compute, and the node shows 0 bytes instead
  // of failing.
  Tensor dynamic = Tensor::create(TensorShape::undetermined(2), ElementType::float32(), npu_ir_common::Buffer());
  // An empty position means neither graph input nor graph output, which drops the bold style.
  dot_tensor_node(out, "tn", t(3), dynamic, GraphIoPosition{});
  EXPECT_NE(out.find("xlabel=\"0 B / 0 B\""), std::string::npos) << out;
  EXPECT_NE(out.find("style=\"filled, \""), std::string::npos);
}

TEST(OperatorDot, GraphClusterEdgesAndDotAcceptsHostileNames) {
  TensorMap map;
  map.insert(t(0), tensor({4}, "in\"put<>&{x}\\"));
  map.insert(t(1), tensor({4}));
  map.insert(t(2), tensor({4}));
  std::vector<Operator> ops{
      Operator("a\"<>&/b", op::Sigmoid{t(0), t(1)}),
      Operator("<TD>", op::Add{t(1), t(9), t(2)}),  // tensor 9 is not in the graph
      Operator("none", op::Concatenation{{}, t(2)}),  // recorded producer of 2 is operator 1
  };
  op::SubGraph sg{{t(2)}, {t(1)}};
  // The inner graph numbers its tensors from 0 again, so its node names need the enclosing
  // operator's name as a prefix to stay apart from the outer ones.
  sg.inner.tensors.insert(t(0), tensor({4}));
  sg.inner.tensors.insert(t(1), tensor({4}));
  sg.inner.inputs = {t(0)};
  sg.inner.outputs = {t(1)};
  sg.inner.operators.operators.push_back(Operator("inner", op::Sigmoid{t(0), t(1)}));
  ops.push_back(Operator("sub", sg));
  FakeGraph g(map, {t(0)}, {t(2)}, ops);
  std::string body;
  write_dot_cluster(g, body, "graph0", "title \"quoted\" <b>");
  EXPECT_NE(body.find("subgraph cluster_graph0 {\nsubgraph cluster_graph0_subgraph0 {\n"), std::string::npos);
  EXPECT_NE(body.find("graph0_subgraph0_tensor0 -> graph0_subgraph0_operator0:Input0;\n"), std::string::npos);
  // Both Add and the Concatenation output tensor 2, and the lookup returns Add because it comes
  // first. The edge from the other producer is still drawn, but dotted and gray.
  EXPECT_NE(body.find("graph0_subgraph0_operator2:Output0 -> graph0_subgraph0_tensor2 [style=\"dotted\" color=\"gray\"];"),
            std::string::npos);
  EXPECT_NE(body.find("subgraph cluster_graph0_subgraph0_operator3 {"), std::string::npos);
  // A graph's cluster writes no invisible ordering edges; an operator group drawn with the
  // option joins consecutive operators by them right before its label.
  EXPECT_EQ(body.find("[style = \"invis\"]"), std::string::npos) << body;
  std::string group;
  // Four operators give three ordering edges, each from one operator to the next in the list.
  write_operator_group_cluster(g, ops, group, "grp", "grp");
  EXPECT_NE(group.find("grp_operator0 -> grp_operator1 [style = \"invis\"];\n"
                       "grp_operator1 -> grp_operator2 [style = \"invis\"];\n"
                       "grp_operator2 -> grp_operator3 [style = \"invis\"];\n"
                       "  label = \"grp\";\n}\n"),
            std::string::npos)
      << group;
  // Operator labels are HTML-like, so quotes and angle brackets become entities. The name is also
  // broken before its slash, with the rest indented on a new line.
  EXPECT_NE(body.find("name: a&quot;&lt;&gt;&amp;<BR ALIGN='left'/>  /b"), std::string::npos) << body;
  // The cluster title is an ordinary quoted string, so its quotes take a backslash while the angle
  // brackets stay as they are.
  EXPECT_NE(body.find("label = \"title \\\"quoted\\\" <b>\";"), std::string::npos);

  // The cluster text is not a document by itself; dot needs the surrounding digraph.
  std::string doc = "digraph DAG {\nrankdir=TB;\n" + body + "}\n";
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  std::string path = ::testing::TempDir() + "/operator_dot_test_" + std::to_string(::getpid()) + ".dot";
  // The skip comes after the text checks, so those still count on machines without Graphviz.
  if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "graphviz not installed";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // dot opens it.
  std::ofstream(path) << doc;
  std::string cmd = "dot -Tsvg " + npu_utils::shell_word(path) + " -o /dev/null 2>" +
                    npu_utils::shell_word(path + ".err");
  EXPECT_EQ(std::system(cmd.c_str()), 0) << doc;
  std::ifstream err(path + ".err");
  std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // The missing first letter lets the search match both "Error" and "error".
  EXPECT_EQ(err_text.find("rror"), std::string::npos) << err_text;
  std::remove(path.c_str());
  std::remove((path + ".err").c_str());
}

// A title reaches the file escaped once: the logger hands it to the writer as given (escaped by
// both, a quote was written \\\" and drawn with its backslash).
TEST(OperatorDot, LoggedTitleIsEscapedOnce) {
  TensorMap map;
  map.insert(t(0), tensor({4}, "x"));
  map.insert(t(1), tensor({4}, "y"));
  FakeGraph g(map, {t(0)}, {t(1)}, {Operator("s", op::Sigmoid{t(0), t(1)})});
  npu_utils::GraphvizLogger logger = npu_utils::new_shared_dag_writer();
  // The writer is switched on before the dump, whose output is read back from its body below.
  logger.with_writer([](npu_utils::DagWriter& w) { w.enabled = true; });
  // What dump does for a graph whose write_dot_cluster argument-dependent lookup finds.
  logger.dump_with("say \"hi\" & <b>", [&](std::string& body, const std::string& name, const std::string& label) {
    write_dot_cluster(g, body, name, label);
  });
  // The lambda returns a copy, so the text stays valid after with_writer has finished.
  const std::string body = logger.with_writer([](npu_utils::DagWriter& w) { return w.body; });
  // The ampersand becomes an entity while the angle brackets stay. Each quote has exactly one
  // backslash in the file, and a second pass of escaping would break this match.
  EXPECT_NE(body.find("  label = \"say \\\"hi\\\" &amp; <b>\";\n}\n"), std::string::npos) << body;
}

}  // namespace
}  // namespace npu_ir
