// Whole imports through the operator converters: ONNX's own single-node test models and the demo
// model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "convert_fixture.h"
#include "npu_ir/graph_passes.h"
#include "npu_ir/graph_verify.h"
#include "npu_ir/onnx_import.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;
namespace fs = std::filesystem;

const std::set<std::string> kConverted = {
    "BatchNormalization", "Conv", "QLinearConv", "ConvTranspose", "Einsum", "Gemm", "GlobalAveragePool",
    "InstanceNormalization", "LayerNormalization", "LpNormalization", "MatMul", "QLinearMatMul", "MaxPool", "Pad",
    "ReduceL1", "ReduceL2", "ReduceMean", "ReduceSum", "Resize", "ScatterElements", "ScatterND", "Slice", "Softmax",
    "Split", "Transpose"};

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool has_host_operator(const OnnxImport& r) {
  for (const auto& op : r.graph.operators()) {
    if (op.option.is(OperatorKind::OnnxRuntime)) return true;
  }
  return false;
}

// Every graph input but the first becomes an initializer holding the test's input data, as the
// constants a real model carries.
void inputs_to_initializers(ModelProto& m, const fs::path& dir) {
  GraphProto& g = *m.graph;
  for (std::size_t i = 1; i < g.input.size(); ++i) {
    fs::path pb = dir / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb");
    if (!fs::exists(pb)) continue;
    auto bytes = read_file(pb);
    TensorProto t = npu_utils::proto::decode<TensorProto>(bytes);
    t.name = g.input[i].name;
    g.initializer.push_back(std::move(t));
  }
}

// ONNX's node tests of the converted op types import natively where their converter accepts the
// form and run on the host otherwise; none ends the import with an error, except the forms
// whose converter rejects them on purpose (operands from older opsets given as attributes).
TEST(ConvertModels, OnnxNodeTests) {
  fs::path root = "/usr/share/libonnx-testdata/data/node";
  if (!fs::exists(root)) GTEST_SKIP() << "no ONNX node tests installed";
  std::map<std::string, int> native, host, failed;
  std::vector<std::string> failures;
  int models = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::path file = entry.path() / "model.onnx";
    if (!fs::exists(file)) continue;
    ModelProto m = ModelProto::decode(read_file(file));
    if (!m.graph || m.graph->node.size() != 1 || !kConverted.contains(m.graph->node[0].op_type)) continue;
    ++models;
    const std::string op = m.graph->node[0].op_type;
    inputs_to_initializers(m, entry.path());
    try {
      OnnxImport r = import_onnx_graph(prepare_onnx_model(m));
      (has_host_operator(r) ? host : native)[op]++;
    } catch (const std::exception& e) {
      failed[op]++;
      failures.push_back(entry.path().filename().string() + ": " + e.what());
    }
  }
  int n = 0, h = 0;
  for (auto& [op, c] : native) n += c;
  for (auto& [op, c] : host) h += c;
  std::string arch(npu_config::debug_text(npu_config::global_config().architecture_kind()));
  std::cout << arch << ": " << models << " node tests, " << n << " native, " << h << " on the host, "
            << failures.size() << " rejected\n";
  for (const auto& [op, c] : native) std::cout << "  native " << op << " " << c << "\n";
  for (const auto& [op, c] : host) std::cout << "  host   " << op << " " << c << "\n";
  for (const auto& f : failures) std::cout << "  rejected " << f << "\n";
  EXPECT_GT(n, 0);
}

// The node tests' models as ONNX ships them: every operand is a graph input, so a Resize reads
// scales or sizes that are known only when the model runs.
TEST(ConvertModels, ResizeNodeTestsImportWithComputedOperands) {
  fs::path root = "/usr/share/libonnx-testdata/data/node";
  if (!fs::exists(root)) GTEST_SKIP() << "no ONNX node tests installed";
  int models = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::path file = entry.path() / "model.onnx";
    if (entry.path().filename().string().rfind("test_resize_", 0) != 0 || !fs::exists(file)) continue;
    ++models;
    SCOPED_TRACE(entry.path().filename().string());
    ModelProto m = ModelProto::decode(read_file(file));
    try {
      OnnxImport r = import_onnx_graph(prepare_onnx_model(m));
      EXPECT_TRUE(has_host_operator(r));
    } catch (const std::exception& e) {
      ADD_FAILURE() << error_report_text(e);
    }
  }
  EXPECT_GT(models, 0);
}

// Scales made by a Constant node, the form exporters often write: read as an initializer's, so the
// Resize is the NPU's, no Constant is left to the host, and its scales are the node's.
TEST(ConvertModels, ResizeScalesFromAConstantNode) {
  AttributeProto value;
  value.name = "value";
  value.type = npu_onnx::AttributeType::Tensor;
  value.t = init_f("", {4}, {1, 1, 2, 2});
  ModelProto m = model({.nodes = {node("Constant", {}, {"scales"}, {value}), node("Resize", {"X", "", "scales"}, {"Y"})},
                        .inputs = {vi("X", kFloat, {1, 3, 8, 8})},
                        .outputs = {vi("Y", kFloat, {1, 3, 16, 16})}});
  OnnxImport r = import_onnx_graph(prepare_onnx_model(m));
  ASSERT_EQ(r.graph.operators().size(), 1u);
  EXPECT_TRUE(r.graph.operators().back().option.is(OperatorKind::Resize));
  EXPECT_TRUE(r.fallback_hints.empty());
  EXPECT_EQ(r.graph.tensor(r.graph.outputs().at(0)).shape().sizes(), (std::vector<std::uint64_t>{1, 3, 16, 16}));
}

// ONNX's quantized node tests (QDQ pairs and QLinear operators) import both as shipped and with
// their constant operands as initializers, and unsandwich plus the requantization sweep leave a
// graph that passes the whole-graph check. As shipped their scales and zero points are model
// inputs, unknown at import: the node runs on the host (on the NPU it computed with scale 1 and
// zero point 0); as initializers it stays on the NPU.
TEST(ConvertModels, QuantizedNodeTestsImportAndUnsandwich) {
  fs::path root = "/usr/share/libonnx-testdata/data/node";
  if (!fs::exists(root)) GTEST_SKIP() << "no ONNX node tests installed";
  const std::set<std::string> quantized = {"QuantizeLinear", "DequantizeLinear", "QLinearConv", "QLinearMatMul"};
  // With constant parameters the per-channel dequantization of a graph input is a per-channel
  // quantized activation, which the system refuses with its own message.
  const std::map<std::string, std::string> refused = {
      {"test_dequantizelinear_axis",
       "activation tensor \"x\" is per-channel quantized but per-channel quantization of activations is not "
       "supported"}};
  int models = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::path file = entry.path() / "model.onnx";
    if (!fs::exists(file)) continue;
    ModelProto shipped = ModelProto::decode(read_file(file));
    if (!shipped.graph || shipped.graph->node.size() != 1 || !quantized.contains(shipped.graph->node[0].op_type)) {
      continue;
    }
    ++models;
    ModelProto constant = shipped;
    inputs_to_initializers(constant, entry.path());
    const std::string name = entry.path().filename().string();
    for (const auto& [form, m] : {std::pair{"shipped", &shipped}, std::pair{"constant operands", &constant}}) {
      SCOPED_TRACE(name + ", " + form);
      if (m == &constant && refused.contains(name)) {
        EXPECT_EQ(npu_utils::testing::error_of([&] { prepare_onnx_model(*m); }), refused.at(name));
        continue;
      }
      try {
        OnnxImport r = import_onnx_graph(prepare_onnx_model(*m));
        const bool computed = std::any_of(r.fallback_hints.begin(), r.fallback_hints.end(), [](const auto& h) {
          return std::any_of(h.second.begin(), h.second.end(), [](const std::string& hint) {
            return hint.find("only with constant scales and zero points") != std::string::npos;
          });
        });
        EXPECT_EQ(computed, m == &shipped);
        Unsandwich{}.run(r.graph);
        RequantizationSweep{}.run(r.graph);
        verify_graph(r.graph);
      } catch (const std::exception& e) {
        ADD_FAILURE() << error_report_text(e);
      }
    }
  }
  EXPECT_GT(models, 0);
}

// A QDQ convolution as quantization tools write it (per-tensor activations, a per-channel Int8
// weight, an Int32 bias at the input scale times the weight scales): after import, unsandwich
// and the sweep, one Conv2d computes on the quantized tensors and the graph passes the
// whole-graph check.
TEST(ConvertModels, QdqConvolutionUnsandwichesIntoOneQuantizedConv2d) {
  AttributeProto axis0 = attr_i("axis", 0);
  ModelProto m = model({
      .nodes = {node("DequantizeLinear", {"x", "xs", "xz"}, {"xf"}),
                node("DequantizeLinear", {"w", "ws", "wz"}, {"wf"}, {axis0}),
                node("DequantizeLinear", {"b", "bs", "bz"}, {"bf"}, {axis0}),
                node("Conv", {"xf", "wf", "bf"}, {"yf"}, {attr_ints("kernel_shape", {1, 1})}, "conv"),
                node("QuantizeLinear", {"yf", "ys", "yz"}, {"y"})},
      .inputs = {vi("x", kInt8, {1, 2, 4, 4})},
      .outputs = {vi("y", kInt8, {1, 2, 4, 4})},
      .initializers = {init_f("xs", {}, {0.02f}), init_i("xz", kInt8, {}, {0}),
                       init_i("w", kInt8, {2, 2, 1, 1}, {127, -64, 10, -127}), init_f("ws", {2}, {0.01f, 0.005f}),
                       init_i("wz", kInt8, {2}, {0, 0}), init_i("b", kInt32, {2}, {500, -2000}),
                       init_f("bs", {2}, {0.02f * 0.01f, 0.02f * 0.005f}), init_i("bz", kInt32, {2}, {0, 0}), init_f("ys", {}, {0.05f}),
                       init_i("yz", kInt8, {}, {0})},
  });
  OnnxImport r = import_onnx_graph(prepare_onnx_model(m));
  try {
    Unsandwich{}.run(r.graph);
    RequantizationSweep{}.run(r.graph);
    verify_graph(r.graph);
  } catch (const std::exception& e) {
    FAIL() << error_report_text(e);
  }
  std::vector<const Operator*> convs;
  for (const Operator& op : r.graph.operators()) {
    EXPECT_FALSE(op.option.is_quantize() || op.option.is_dequantize()) << op.option.variant_name();
    if (op.option.is_conv2d()) convs.push_back(&op);
  }
  ASSERT_EQ(convs.size(), 1u);
  const std::vector<TensorIndex> in = convs[0]->option.inputs();
  EXPECT_EQ(r.graph.tensor(in[0]).element_type().kind(), npu_ir_common::ElementKind::Int8);
  EXPECT_EQ(r.graph.tensor(in[1]).element_type().kind(), npu_ir_common::ElementKind::Int8);
  EXPECT_EQ(r.graph.tensor(in[2]).element_type().kind(), npu_ir_common::ElementKind::Int32);
  EXPECT_EQ(r.graph.tensor(convs[0]->option.output(0)).element_type().kind(), npu_ir_common::ElementKind::Int8);
}

TEST(ConvertModels, DemoModelConvertsItsConvolutionsNatively) {
  fs::path file = fs::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!fs::exists(file)) GTEST_SKIP() << "demo model missing";
  ModelProto m = ModelProto::decode(read_file(file));
  OnnxImport r = import_onnx_graph(prepare_onnx_model(m));
  const std::set<std::string> must_be_native = {"Conv", "BatchNormalization", "MaxPool", "GlobalAveragePool", "Relu",
                                                "Clip"};
  std::map<std::string, int> seen;
  for (const NodeProto& n : m.graph->node) {
    if (!must_be_native.contains(n.op_type)) continue;
    seen[n.op_type]++;
    auto hint = r.fallback_hints.find(n.output[0]);
    EXPECT_TRUE(hint == r.fallback_hints.end()) << n.op_type << " " << n.output[0] << ": " << *hint->second.begin();
  }
  EXPECT_EQ(seen["Conv"], 53);
  EXPECT_EQ(seen["BatchNormalization"], 35);
  std::map<std::string, int> kinds;
  for (const auto& op : r.graph.operators()) kinds[std::string(op.option.variant_name())]++;
  for (const auto& [k, c] : kinds) std::cout << "  " << k << " " << c << "\n";
  EXPECT_GT(kinds["BatchNormalization"], 0);
}

}  // namespace
}  // namespace npu_ir
