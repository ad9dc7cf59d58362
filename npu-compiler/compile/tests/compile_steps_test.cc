// Tests of the compile steps over imported ONNX models and over small graphs: every pass of the
// order runs and the result passes the whole-graph check.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <optional>

#include "npu_compiler/compile/compile.h"
#include "npu_compiler/dfg/reifier/optimizer/adjust_quant_param.h"
#include "npu_compiler/dfg/reifier/optimizer/buffer_deduplicator.h"
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_batch_normalization.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_layer_normalization.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_lp_normalization.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_pad.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_reduce_lp.h"
#include "npu_compiler/dfg/reifier/optimizer/operator_deduplicator.h"
#include "npu_compiler/dfg/reifier/optimizer/redundancy_remover.h"
#include "npu_compiler/dfg/reifier/optimizer/silu_optimizer.h"
#include "npu_compiler/dfg/reifier/optimizer/vector_optimizer.h"
#include "npu_config/config.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_ir/graph_passes.h"
#include "npu_ir/layout_inference.h"
#include "npu_ir/onnx_context.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/proto.h"
#include "npu_utils/testing.h"
#include "npu_utils/toolchain_error.h"
#include "onnx_fixture.h"

namespace npu_compiler::compile {
namespace {

namespace fs = std::filesystem;
using namespace npu_ir::testing;
using npu_ir::Graph;
using npu_ir::OperatorKind;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every graph input but the first becomes an initializer holding the test's data, as the
// constant weights of a real model.
void inputs_to_initializers(ModelProto& m, const fs::path& dir) {
  GraphProto& g = *m.graph;
  for (std::size_t i = 1; i < g.input.size(); ++i) {
    fs::path pb = dir / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb");
    if (!fs::exists(pb)) continue;
    TensorProto t = npu_utils::proto::decode<TensorProto>(read_file(pb));
    t.name = g.input[i].name;
    g.initializer.push_back(std::move(t));
  }
}

// The imported graph as the quantizer receives it (labeled NCHW and aligned by the importer).
Graph import(const ModelProto& m) { return npu_ir::import_onnx_graph(npu_ir::prepare_onnx_model(m)).graph; }

// reify_only then compile_dfg with the configured options; the refusals come back in `refused`.
void compile(Graph& g, UnreifiableOperators& refused) {
  reify_only(g);
  compile_dfg(DfgCompileOptions::from_config(), g, refused);
}

// The whole-graph check, failing the test with the report's full chain.
void expect_valid(const Graph& g) {
  try {
    g.verify();
  } catch (const npu_utils::ErrorReport& e) {
    ADD_FAILURE() << e.debug_text();
  }
}

bool has_kind(const Graph& g, OperatorKind k) {
  for (const auto& op : g.operators()) {
    if (op.option.is(k)) return true;
  }
  return false;
}

TEST(CompileSteps, OnnxNodeTestModels) {
  const fs::path root = "/usr/share/libonnx-testdata/data/node";
  if (!fs::exists(root)) GTEST_SKIP() << "no ONNX node tests installed";
  const char* names[] = {"test_matmul_2d", "test_matmul_3d", "test_matmul_4d", "test_gemm_alpha",
                         "test_gemm_transposeB", "test_gemm_default_vector_bias", "test_conv_with_strides_padding",
                         "test_conv_with_strides_no_padding"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ModelProto m = ModelProto::decode(read_file(root / name / "model.onnx"));
    inputs_to_initializers(m, root / name);
    Graph g = import(m);
    expect_valid(g);
    UnreifiableOperators refused;
    compile(g, refused);
    expect_valid(g);
  }
}

TEST(CompileSteps, DemoModel) {
  const fs::path file = fs::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!fs::exists(file)) GTEST_SKIP() << "demo model missing";
  Graph g = import(ModelProto::decode(read_file(file)));
  expect_valid(g);
  UnreifiableOperators refused;
  compile(g, refused);
  expect_valid(g);
  EXPECT_TRUE(has_kind(g, OperatorKind::Conv2d));
}

// A MatMul [8, 64] x constant [64, 32] model: the reifier rewrites it into a 1x1 convolution.
TEST(CompileSteps, MatMulModelIsReified) {
  std::vector<float> w(64 * 32, 0.25f);
  ModelProto m = model({.nodes = {node("MatMul", {"x", "w"}, {"y"}, {}, "mm")},
                        .inputs = {vi("x", kFloat, {8, 64})},
                        .outputs = {vi("y", kFloat, {8, 32})},
                        .initializers = {init_f("w", {64, 32}, w)}});
  Graph g = import(m);
  ASSERT_TRUE(has_kind(g, OperatorKind::MatMul));
  UnreifiableOperators refused;
  compile(g, refused);
  EXPECT_FALSE(has_kind(g, OperatorKind::MatMul));
  EXPECT_TRUE(has_kind(g, OperatorKind::Conv2d));
  EXPECT_TRUE(refused.empty());
  expect_valid(g);
}

// A MatMul whose rows are not a power of two is refused; the refusal joins the map handed in.
// Off Vantorin the MatMul check refuses such a product too, so the graph is built unchecked, as
// a graph that reached the compiler by another road.
TEST(CompileSteps, RefusalsComeBackThroughCompileDfg) {
  if (npu_config::global_config().architecture_kind() == npu_config::ArchitectureKind::Vantorin) {
    GTEST_SKIP() << "Vantorin leaves unconvertible products alone";
  }
  using npu_ir_common::TensorShape;
  const std::vector<uint64_t> xs{6, 4}, ws{4, 2}, ys{6, 2};
  std::vector<npu_ir_common::Tensor> tensors;
  tensors.push_back(npu_ir_common::Tensor::create(TensorShape::unlabeled_from_sizes(xs), {}, {}));
  tensors.push_back(npu_ir_common::Tensor::create(TensorShape::unlabeled_from_sizes(ws), {}, {}));
  tensors.back().set_f64_array(npu_utils::NdArray<double>::from_vec(ws, std::vector<double>(8, 0.5)));
  tensors.push_back(npu_ir_common::Tensor::create(TensorShape::unlabeled_from_sizes(ys), {}, {}));
  const npu_ir_common::TensorIndex x(0), w(1), y(2);
  Graph g(npu_ir_common::TensorMap::from_tensors(std::move(tensors)), {x}, {y},
          {npu_ir::Operator("mm", npu_ir::op::MatMul{x, w, y})});
  reify_only(g);
  UnreifiableOperators refused{{"earlier", {"a hint"}}};
  compile_dfg(DfgCompileOptions{}, g, refused);
  EXPECT_EQ(refused.at("earlier"), (std::unordered_set<std::string>{"a hint"}));
  EXPECT_EQ(refused.at("mm"), (std::unordered_set<std::string>{"unreifiable MatMul: not convertible to Conv2d"}));
  EXPECT_TRUE(has_kind(g, OperatorKind::MatMul));
}

// A pass of optimize_and_reify that fails leaves the caller's map empty. Pad fusion fails on a
// pool whose padding would overflow; the graph enters unchecked, as one read from a file.
TEST(CompileSteps, FailingOptimizeAndReifyEmptiesTheMap) {
  using npu_ir_common::TensorShape;
  std::vector<npu_ir_common::Tensor> tensors;
  tensors.push_back(npu_ir_common::Tensor::create(TensorShape::from_four_sizes(1, 4, 4, 2), {}, {}));
  tensors.push_back(npu_ir_common::Tensor::create(TensorShape::from_four_sizes(1, 5, 4, 2), {}, {}));
  tensors.push_back(npu_ir_common::Tensor::create(TensorShape::from_four_sizes(1, 4, 3, 2), {}, {}));
  const npu_ir_common::TensorIndex x(0), p(1), y(2);
  const npu_ir_common::Clipping none{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  npu_ir::op::AveragePool2d pool{p, y, {}, {1, 1}, {2, 2}, none, {1, 1}};
  pool.padding.top = std::numeric_limits<uint64_t>::max();
  Graph g(npu_ir_common::TensorMap::from_tensors(std::move(tensors)), {x}, {y},
          {npu_ir::Operator("pad", npu_ir::op::Pad{x, p, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}, npu_ir_common::PadValue::Zero}),
           npu_ir::Operator("pool", std::move(pool))});
  UnreifiableOperators refused{{"earlier", {"a hint"}}};
  EXPECT_EQ(npu_utils::testing::error_of([&] { compile_dfg(DfgCompileOptions{}, g, refused); }),
            "attempt to add with overflow");
  EXPECT_TRUE(refused.empty());
}

// Each optimizer pass on imported node-test graphs where it finds nothing to rewrite: the graph
// keeps its operators and still passes the whole-graph check.
TEST(CompileSteps, PassesLeaveUnmatchedImportedGraphsAlone) {
  namespace opt = npu_compiler::dfg::reifier::optimizer;
  const fs::path root = "/usr/share/libonnx-testdata/data/node";
  if (!fs::exists(root)) GTEST_SKIP() << "no ONNX node tests installed";
  const npu_compiler::dfg::PassSettings prune{true};
  const std::pair<const char*, std::function<void(Graph&)>> passes[] = {
      {"vector_optimizer", [&](Graph& g) { opt::vector_optimizer(prune, g); }},
      {"fuse_reduce_lp", [&](Graph& g) { opt::fuse_reduce_lp(prune, g); }},
      {"silu_optimizer", [&](Graph& g) { opt::silu_optimizer(prune, g); }},
      {"fold_constants", [&](Graph& g) { opt::fold_constants(prune, g); }},
      {"fuse_lp_normalization", [&](Graph& g) { opt::fuse_lp_normalization(prune, g); }},
      {"fuse_layer_normalization", [&](Graph& g) { opt::fuse_layer_normalization(prune, g); }},
      {"fuse_pad", [&](Graph& g) { opt::fuse_pad(prune, g); }},
      {"fuse_batch_normalization", [&](Graph& g) { opt::fuse_batch_normalization::fuse_batch_normalization(prune, g); }},
      {"finish", [&](Graph& g) { opt::fuse_batch_normalization::finish(prune, g); }},
      {"adjust_quant_param", [&](Graph& g) { opt::adjust_quant_param({true, false}, g); }},
      {"redundancy_remover", [&](Graph& g) { opt::redundancy_remover({opt::is_reshape_operator, true}, g); }},
      {"buffer_deduplicator", [&](Graph& g) { opt::buffer_deduplicator(prune, g); }},
      {"operator_deduplicator", [&](Graph& g) { opt::operator_deduplicator(prune, g); }},
  };
  for (const char* name : {"test_conv_with_strides_padding", "test_maxpool_2d_pads", "test_averagepool_2d_pads",
                           "test_sigmoid", "test_concat_2d_axis_0", "test_reduce_sum_keepdims_example",
                           "test_batchnorm_example", "test_softmax_axis_1"}) {
    if (!fs::exists(root / name)) continue;
    ModelProto m = ModelProto::decode(read_file(root / name / "model.onnx"));
    inputs_to_initializers(m, root / name);
    const Graph imported = import(m);
    for (const auto& [pass, run] : passes) {
      SCOPED_TRACE(std::string(name) + " / " + pass);
      Graph g = imported;
      run(g);
      expect_valid(g);
      ASSERT_EQ(g.operators().size(), imported.operators().size());
      for (std::size_t i = 0; i < g.operators().size(); ++i) {
        EXPECT_EQ(g.operators()[i].option.kind(), imported.operators()[i].option.kind());
      }
    }
  }
}

// The imported Constant nodes run on the host: their outputs hold data and the operators go.
TEST(CompileSteps, ReifyOnlyFoldsConstantNodes) {
  TensorProto value = init_f("", {2}, {1.5f, -2.0f});
  AttributeProto attr;
  attr.name = "value";
  attr.type = npu_onnx::AttributeType::Tensor;
  attr.t = value;
  // A second Constant writes a graph output, which stays computed by the graph.
  ModelProto m = model({.nodes = {node("Constant", {}, {"c"}, {attr}, "const"), node("Add", {"x", "c"}, {"y"}, {}, "add"),
                                  node("Constant", {}, {"k"}, {attr}, "out_const")},
                        .inputs = {vi("x", kFloat, {2})},
                        .outputs = {vi("y", kFloat, {2}), vi("k", kFloat, {2})}});
  Graph g = import(m);
  reify_only(g);
  expect_valid(g);
  std::vector<std::string> host_run;
  for (const auto& op : g.operators()) {
    if (op.option.is(OperatorKind::OnnxRuntime)) host_run.push_back(op.name);
  }
  EXPECT_EQ(host_run, std::vector<std::string>{"k"});
  for (const auto& op : g.operators()) {
    if (op.option.is(OperatorKind::Add)) {
      EXPECT_EQ(g.tensor(op.option.input(1)).to_f64_array().view().to_vec(), (std::vector<double>{1.5, -2.0}));
    }
  }
  // The Add, fed by the graph input, stays.
  EXPECT_TRUE(has_kind(g, OperatorKind::Add));
}

TEST(CompileSteps, DemoModelConstantsFoldInReifyOnly) {
  const fs::path file = fs::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!fs::exists(file)) GTEST_SKIP() << "demo model missing";
  Graph g = import(ModelProto::decode(read_file(file)));
  auto constants = [](const Graph& graph) {
    std::size_t n = 0;
    for (const auto& op : graph.operators()) {
      const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>();
      n += o != nullptr && o->name == "Constant";
    }
    return n;
  };
  // Its 250 Constant nodes are imported as initializers, not as operators left for the folding.
  EXPECT_EQ(constants(g), 0u);
  reify_only(g);
  EXPECT_EQ(constants(g), 0u);
  expect_valid(g);
}

}  // namespace
}  // namespace npu_compiler::compile
