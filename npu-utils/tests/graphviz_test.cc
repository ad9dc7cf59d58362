// Graphviz helpers: escaping, digit grouping, SipHash colours, HTML tables and the DAG logger.
#include "npu_utils/graphviz.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using namespace npu_utils;

// Renders the low 32 bits of the 64-bit hash as unpadded hex, so a low word under 0x10000000 would
// give fewer than eight digits.
std::string colour_of(uint64_t kind) {
  unsigned char le[8];
  // Shifting fixes the byte order whatever the host's: kind 3 is hashed as 03 followed by seven
  // zero bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(kind >> (8 * i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%x", static_cast<uint32_t>(siphash13(0, 0, le, 8)));
  return buf;
}

TEST(Graphviz, Escaping) {
  EXPECT_EQ(dot_escape("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // The ampersand must not be escaped after the others, or the `&lt;` made from `<` would become
  // `&amp;lt;`.
  EXPECT_EQ(html_escape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(group_digits(1234567), "1,234,567");
  // 999 and 1000 sit on either side of the first comma.
  EXPECT_EQ(group_digits(999), "999");
  EXPECT_EQ(group_digits(0), "0");
  EXPECT_EQ(group_digits(1000), "1,000");
}

TEST(Graphviz, SipHashColours) {
  EXPECT_EQ(colour_of(0), "#58c79e45");
  EXPECT_EQ(colour_of(3), "#99409cfa");
  EXPECT_EQ(colour_of(7), "#a4fe8a7b");
}

TEST(Graphviz, HtmlTable) {
  HtmlTable t{{{{"a<b", CellAlign::Left}, {"c", CellAlign::Center}}}};
  std::string out;
  t.write_html(out);
  EXPECT_EQ(out,
            "<TABLE BORDER='0' CELLBORDER='1' CELLSPACING='0'><TR>\n<TD ALIGN='left'>a&lt;b</TD>\n"
            "<TD ALIGN='center'>c</TD>\n</TR>\n</TABLE>");
}

struct FakeGraph {
  int id;
};
// Reached only through the logger's dump calls, never called directly here. The name goes in raw,
// while the label is escaped here, so escaping it earlier too would double the backslashes.
void write_dot_cluster(const FakeGraph& g, std::string& body, const std::string& name,
                       const std::string& label) {
  // As the graph's writer does: the logger hands the title as given.
  body += "subgraph cluster_" + name + " {\n  n" + std::to_string(g.id) + ";\n  label = \"" + dot_escape(label) +
          "\";\n}\n";
}

// A folder of this process's own: a fixed name would be shared with the same test run beside it
// (another build's suite on the machine), which removes it under this one.
std::filesystem::path own_temp_dir(const std::string& stem) {
  return std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()));
}

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened yields an empty string, so a missing dump shows up as a text
  // mismatch.
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Graphviz, DisabledLoggerWritesNothing) {
  auto dir = own_temp_dir("npu_dag_disabled");
  std::filesystem::remove_all(dir);
  {
    GraphvizLogger logger = new_shared_dag_writer();
    // Sets a path but leaves `enabled` at its default, so a stray write would have somewhere to
    // land and be noticed.
    logger.with_writer([&](DagWriter& w) { w.path = dir / "x.dot"; });
    logger.dump(FakeGraph{1}, "t");
    logger.dump_dfg(FakeGraph{2});
    logger.with_writer([](DagWriter& w) {
      EXPECT_EQ(w.count, 0u);
      EXPECT_EQ(w.body, "");
    });
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Graphviz, EnabledLoggerWritesClustersAndEscapesTitle) {
  auto dir = own_temp_dir("npu_dag_enabled");
  std::filesystem::remove_all(dir);
  // Neither directory level exists at this point, so the dump has to create both.
  auto path = dir / "deep" / "dag.dot";
  {
    GraphvizLogger logger = new_shared_dag_writer();
    logger.with_writer([&](DagWriter& w) {
      w.enabled = true;
      w.path = path;
    });
    {
      // The copy shares its writer with `logger`: its dump takes graph0 and the later one through
      // `logger` takes graph1. The file is read while `logger` still lives, so it must already be
      // complete, closing brace included.
      GraphvizLogger clone = logger;
      clone.dump(FakeGraph{1}, "say \"hi\"");
    }
    EXPECT_EQ(read_file(path),
              "digraph DAG {\nrankdir=TB;\nsubgraph cluster_graph0 {\n  n1;\n  label = \"say \\\"hi\\\"\";\n}\n}\n");
    logger.dump_dfg(FakeGraph{2});
  }
  std::string text = read_file(path);
  EXPECT_NE(text.find("cluster_graph0"), std::string::npos);
  EXPECT_NE(text.find("subgraph cluster_graph1 {\n  n2;\n  label = \"DFG\";"), std::string::npos);
  EXPECT_LT(text.find("cluster_graph0"), text.find("cluster_graph1"));
  std::filesystem::remove_all(dir);
}

}  // namespace
