// The Constant nodes' host models built while shape inference runs: the import with a second
// worker gives the graph and hints of the sequential import, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../src/quorvia_ir/importer_common.h"
#include "npu_ir/onnx_import.h"
#include "npu_utils/parallel.h"
#include "onnx_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

AttributeProto tensor_value(TensorProto t) {
  AttributeProto a;
  a.name = "value";
  a.type = AttributeType::Tensor;
  a.t = std::move(t);
  return a;
}

// The import of the bytes, and the prepared context, with that many workers.
struct ImportRun {
  std::vector<std::uint8_t> graph;
  FallbackHints hints;
  std::size_t presumed = 0;
  std::vector<std::string> held;  // the outputs of the presumed models that the import takes
};

ImportRun run_with(std::size_t workers, const std::vector<std::uint8_t>& bytes) {
  ImportRun run;
  npu_utils::parallel::with_workers(workers, [&] {
    OnnxImport r = import_onnx_model(bytes);
    run.graph = r.graph.to_bytes();
    run.hints = std::move(r.fallback_hints);
    const OnnxImportContext ctx = prepare_onnx_model(npu_onnx::DeferredModel::decode(bytes));
    run.presumed = ctx.presumed_host_models.size();
    for (const PresumedHostModel& p : ctx.presumed_host_models) {
      if (presumption_holds(ctx, p)) run.held.push_back(p.description.name);
    }
  });
  return run;
}

// Both roads agree; returns the two-worker run.
ImportRun expect_same_import(const std::vector<std::uint8_t>& bytes) {
  ImportRun one = run_with(1, bytes);
  ImportRun two = run_with(2, bytes);
  EXPECT_EQ(one.presumed, 0u);  // one worker: nothing is built ahead
  EXPECT_TRUE(one.graph == two.graph);
  EXPECT_EQ(one.hints, two.hints);
  return two;
}

TEST(PresumedHostModels, ConstantsBuiltAheadMatchTheSequentialImport) {
  // Scalar, 1-D and 2-D values (the last long enough to be cut from what crosses to the library),
  // an integer shape read by Reshape, and a Constant given by value_float (never presumed).
  std::vector<float> big(16 * 32, 0.25f);
  AttributeProto vf;
  vf.name = "value_float";
  vf.type = AttributeType::Float;
  vf.f = 2.0f;
  ModelProto m = model({.nodes = {node("Constant", {}, {"s"}, {tensor_value(init_f("", {}, {3.0f}))}),
                                  node("Constant", {}, {"v"}, {tensor_value(init_f("", {4}, {1, 2, 3, 4}))}),
                                  node("Constant", {}, {"w"}, {tensor_value(init_f("", {16, 32}, big))}),
                                  node("Constant", {}, {"shape"}, {tensor_value(init_i64("", {2}, {2, 2}))}),
                                  node("Constant", {}, {"f"}, {vf}), node("Mul", {"a", "s"}, {"as"}),
                                  node("Add", {"as", "v"}, {"av"}), node("Reshape", {"av", "shape"}, {"r"}),
                                  node("Mul", {"r", "f"}, {"y"}), node("MatMul", {"x", "w"}, {"z"})},
                        .inputs = {vi("a", kFloat, {4}), vi("x", kFloat, {2, 16})},
                        .outputs = {vi("y", kFloat, {2, 2}), vi("z", kFloat, {2, 32})}});
  // The import takes every one of them as an initializer: none is built ahead, none is held.
  ImportRun two = expect_same_import(m.encode_to_vec());
  EXPECT_EQ(two.presumed, 0u);
  EXPECT_TRUE(two.held.empty());
}

TEST(PresumedHostModels, DescriptionsOtherThanPresumedAreNotTaken) {
  // "c" is a graph output and described in value_info too (its model still lists it once, as
  // presumed); "d" is described with a symbolic dimension and "e" is a graph output: theirs are
  // taken only if inference describes them as presumed.
  TensorProto two = init_f("", {2}, {1.5f, -2.0f});
  ModelProto m = model({.nodes = {node("Constant", {}, {"c"}, {tensor_value(two)}),
                                  node("Constant", {}, {"d"}, {tensor_value(two)}),
                                  node("Constant", {}, {"e"}, {tensor_value(two)}), node("Add", {"c", "d"}, {"y"})},
                        .outputs = {vi("y", kFloat, {2}), vi("c", kFloat, {2}), vi("e", kFloat, {2})},
                        .value_infos = {vi("c", kFloat, {2}), vi("d", kFloat, {"N"})}});
  // "d" is taken as an initializer; the outputs "c" and "e" stay nodes, built ahead.
  ImportRun run = expect_same_import(m.encode_to_vec());
  EXPECT_EQ(run.presumed, 2u);
  EXPECT_EQ(std::count(run.held.begin(), run.held.end(), "c"), 1);
}

TEST(PresumedHostModels, DemoModel) {
  const std::filesystem::path file = std::filesystem::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "demo model missing";
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ImportRun two = expect_same_import(bytes);
  // Every one of its Constant nodes is taken as an initializer: none is left to build ahead.
  EXPECT_EQ(two.presumed, 0u);
  EXPECT_TRUE(two.held.empty());
}

// ONNX's node tests as shipped (every operand a graph input) and with their inputs after the first
// as initializers: each imports to the same graph and hints with one worker and with two, or
// fails the same way.
TEST(PresumedHostModels, OnnxNodeTestsImportAlikeWithOneWorkerAndTwo) {
  const std::filesystem::path root = "/usr/share/libonnx-testdata/data/node";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no ONNX node tests installed";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto outcome = [](std::size_t workers, const std::vector<std::uint8_t>& bytes) {
    std::string out;
    npu_utils::parallel::with_workers(workers, [&] {
      try {
        OnnxImport r = import_onnx_model(bytes);
        const std::vector<std::uint8_t> graph = r.graph.to_bytes();
        out.assign(graph.begin(), graph.end());
        for (const auto& [name, hints] : r.fallback_hints) {
          out += "\n" + name;
          for (const std::string& h : hints) out += "\n  " + h;
        }
      } catch (const std::exception& e) {
        out = "error: " + error_report_text(e);
      }
    });
    return out;
  };
  std::size_t models = 0, imported = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::filesystem::path file = entry.path() / "model.onnx";
    if (!std::filesystem::exists(file)) continue;
    ++models;
    const std::vector<std::uint8_t> given = read(file);
    ModelProto m = ModelProto::decode(given);
    if (m.graph) {
      for (std::size_t i = 1; i < m.graph->input.size(); ++i) {
        const auto pb = entry.path() / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb");
        if (!std::filesystem::exists(pb)) continue;
        TensorProto t = npu_utils::proto::decode<TensorProto>(read(pb));
        t.name = m.graph->input[i].name;
        m.graph->initializer.push_back(std::move(t));
      }
    }
    for (const std::vector<std::uint8_t>& bytes : {given, m.encode_to_vec()}) {
      const std::string one = outcome(1, bytes);
      EXPECT_TRUE(one == outcome(2, bytes)) << entry.path();
      imported += one.rfind("error: ", 0) != 0;
    }
  }
  EXPECT_GT(models, 900u);
  EXPECT_GT(imported, models) << imported;  // most of them import
}

}  // namespace
}  // namespace npu_ir
