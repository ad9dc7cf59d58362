// The reifier visiting every operator of ONNX's own node-test models: each operator is rewritten
// or recorded as unreifiable, nothing else goes wrong, and the result passes the whole-graph check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "npu_compiler/dfg/reifier.h"
#include "npu_ir/onnx_import.h"
#include "npu_utils/proto.h"
#include "npu_utils/toolchain_error.h"

namespace npu_compiler::dfg::reifier {
namespace {

namespace fs = std::filesystem;
using npu_onnx::ModelProto;
using npu_onnx::TensorProto;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every graph input but the first becomes an initializer holding the test's data, as the
// constant weights of a real model.
void inputs_to_initializers(ModelProto& m, const fs::path& dir) {
  auto& g = *m.graph;
  for (std::size_t i = 1; i < g.input.size(); ++i) {
    const fs::path pb = dir / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb");
    if (!fs::exists(pb)) continue;
    TensorProto t = npu_utils::proto::decode<TensorProto>(read_file(pb));
    t.name = g.input[i].name;
    g.initializer.push_back(std::move(t));
  }
}

std::string report_text(const std::exception& e) {
  if (const auto* r = dynamic_cast<const npu_utils::ErrorReport*>(&e)) return r->debug_text();
  return e.what();
}

TEST(ReifierNodeModels, EveryOperatorIsRewrittenOrRecorded) {
  const fs::path root = "/usr/share/libonnx-testdata/data/node";
  if (!fs::exists(root)) GTEST_SKIP() << "no ONNX node tests installed";
  int reified = 0;
  std::map<std::string, int> skipped;
  std::map<std::string, int> refused_hints;
  for (const auto& entry : fs::directory_iterator(root)) {
    const fs::path file = entry.path() / "model.onnx";
    if (!fs::exists(file)) continue;
    const std::string name = entry.path().filename().string();
    // Only a native import whose graph is sound to begin with says something about the reifier.
    npu_ir::Graph g;
    const char* stage = "import";
    try {
      ModelProto m = ModelProto::decode(read_file(file));
      inputs_to_initializers(m, entry.path());
      g = npu_ir::import_onnx_graph(npu_ir::prepare_onnx_model(m)).graph;
      stage = "host operators";
      for (const auto& op : g.operators()) {
        if (op.option.is(npu_ir::OperatorKind::OnnxRuntime)) throw npu::Error("runs on the host");
      }
      stage = "imported graph fails the check";
      g.verify();
    } catch (const std::exception&) {
      ++skipped[stage];
      continue;
    }
    SCOPED_TRACE(name);
    Reifier r = Reifier::create();
    try {
      r.reify(g);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "reify: " << report_text(e);
      continue;
    }
    try {
      g.verify();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "whole-graph check: " << report_text(e);
      continue;
    }
    ++reified;
    for (const auto& [op, hints] : r.unreifiable_operators()) {
      for (const auto& hint : hints) refused_hints[hint.substr(0, hint.find(':'))]++;
    }
  }
  std::cout << reified << " node-test graphs reified\n";
  for (const auto& [stage, n] : skipped) std::cout << "  skipped " << n << ": " << stage << "\n";
  for (const auto& [hint, n] : refused_hints) std::cout << "  refused " << n << " x " << hint << "\n";
  EXPECT_GT(reified, 0);
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier
