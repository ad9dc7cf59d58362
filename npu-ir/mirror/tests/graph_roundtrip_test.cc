// Imported graphs through their "dfg" bytes: ONNX's own node tests and the demo model come back
// as equal graphs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/graph_proxy.h"
#include "npu_utils/testing.h"
#include "npu_ir/onnx_import.h"

namespace npu_ir {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> operator_texts(const Graph& g) {
  std::vector<std::string> out;
  for (const Operator& op : g.operators()) out.push_back(op.name + " " + debug_string(op.option));
  return out;
}

// The graph written and its payload read back into an equal graph. Reading a container also runs
// the whole-graph check: a graph that passes it comes back through Graph::from_bytes, one that
// does not (the importer leaves convolution and pooling operands unlabeled until the compiler
// labels them) is refused there with the check's own error.
void expect_round_trip(const Graph& g, const std::string& what) {
  std::vector<uint8_t> bytes = g.to_bytes();
  Graph back = Graph::try_from_proxy(npu_utils::proto::decode<proxy::dfg::Graph>(bytes));
  EXPECT_EQ(operator_texts(back), operator_texts(g)) << what;
  EXPECT_EQ(back.inputs(), g.inputs()) << what;
  EXPECT_EQ(back.outputs(), g.outputs()) << what;
  EXPECT_EQ(back.tensors().len(), g.tensors().len()) << what;
  EXPECT_EQ(back.to_bytes(), bytes) << what;
  std::string check_error;
  try {
    g.verify();
  } catch (const std::exception& e) {
    check_error = e.what();
  }
  if (check_error.empty()) {
    EXPECT_EQ(Graph::from_bytes(bytes).to_bytes(), bytes) << what;
  } else {
    EXPECT_EQ(npu_utils::testing::error_of([&] { Graph::from_bytes(bytes); }), check_error) << what;
  }
}

TEST(GraphRoundTrip, OnnxNodeTests) {
  fs::path root = "/usr/share/libonnx-testdata/data/node";
  if (!fs::exists(root)) GTEST_SKIP() << "no ONNX node tests installed";
  int imported = 0, refused = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::path file = entry.path() / "model.onnx";
    if (!fs::exists(file)) continue;
    Graph g;
    try {
      g = import_onnx_model(read_file(file)).graph;
    } catch (const std::exception&) {
      ++refused;  // not importable: nothing to store
      continue;
    }
    ++imported;
    try {
      expect_round_trip(g, entry.path().filename().string());
    } catch (const std::exception& e) {
      ADD_FAILURE() << entry.path().filename().string() << ": " << e.what();
    }
  }
  std::cout << imported << " node tests imported and round-tripped, " << refused << " not importable\n";
  EXPECT_GT(imported, 0);
}

TEST(GraphRoundTrip, DemoModel) {
  fs::path file = fs::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!fs::exists(file)) GTEST_SKIP() << "demo model missing";
  Graph g = import_onnx_model(read_file(file)).graph;
  ASSERT_GT(g.operators().size(), 0u);
  expect_round_trip(g, "demo model");
}

}  // namespace
}  // namespace npu_ir
