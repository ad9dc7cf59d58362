// The quantization driver on the demo model: calibrated ranges in, a graph that passes the
// whole-graph check and survives its IR bytes out, with and without its float boundary.
#include "quorvia_quantizer/quantize_graph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "npu_ir/onnx_import.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_onnx/shape_inference.h"
#include "npu_quantizer/calibrator.h"
#include "npu_utils/error.h"
#include "onnx_fixture.h"
#include "quorvia_quantizer/graph_dot.h"

namespace quorvia_quantizer {
namespace {

namespace fs = std::filesystem;
using npu_ir_common::ElementKind;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Min-max ranges of the demo model over two pixel-like samples, by source tensor.
npu_quantizer::GivenRanges demo_ranges(const std::vector<std::uint8_t>& model) {
  npu_quantizer::Calibrator c(model, npu_quantizer::CalibrationMethod::MinMaxAsym);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> pixel(0.0f, 1.0f);
  for (int s = 0; s < 2; ++s) {
    std::vector<float> v(1 * 3 * 48 * 192);
    for (float& x : v) x = pixel(rng);
    c.collect({npu_ir_common::Buffer::from_slice(std::span<const float>(v))});
  }
  npu_quantizer::GivenRanges out;
  for (const auto& [name, r] : c.compute_range()) out[npu_ir_common::TensorUid::onnx(name)] = r;
  return out;
}

TEST(QuantizeGraph, DemoModelPassesTheWholeGraphCheck) {
  const fs::path file = fs::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!fs::exists(file)) GTEST_SKIP() << "demo model missing: run scripts/setup.sh";
  const auto model = npu_onnx::infer_onnx_shapes(npu_onnx::ModelProto::decode(read_file(file)), false, 0, true)
                         .encode_to_vec();
  const npu_quantizer::GivenRanges ranges = demo_ranges(model);
  struct Case {
    std::optional<bool> with_quantize;
    std::optional<std::vector<uint64_t>> pixel_outputs;
    ElementKind input, output;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ElementKind::Float32, ElementKind::Float32},
      {false, std::vector<uint64_t>{}, ElementKind::Uint8, ElementKind::Float32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_quantize ? "without Quantize" : "as calibrated");
    npu_ir::Graph g = npu_ir::import_onnx_model(model).graph;
    quantize_graph(g, ranges, c.with_quantize, c.pixel_outputs);
    try {
      g.verify();
    } catch (const npu_utils::ErrorReport& e) {
      ADD_FAILURE() << e.debug_text();
    }
    ASSERT_EQ(g.inputs().size(), 1u);
    ASSERT_EQ(g.outputs().size(), 1u);
    EXPECT_EQ(g.tensor(g.inputs()[0]).element_type().kind(), c.input);
    EXPECT_EQ(g.tensor(g.outputs()[0]).element_type().kind(), c.output);
    std::size_t quantized_convolutions = 0;
    for (const auto& op : g.operators()) {
      if (!op.option.is(npu_ir::OperatorKind::Conv2d) && !op.option.is(npu_ir::OperatorKind::DepthwiseConv2d)) continue;
      quantized_convolutions += g.tensor(op.option.first_output()).element_type().kind() != ElementKind::Float32;
    }
    EXPECT_GT(quantized_convolutions, 10u);
    // The IR bytes read back into a graph that writes the same bytes.
    const std::vector<uint8_t> bytes = graph_to_ir_bytes(g);
    auto [header, ir] = npu_ir::QuorviaIr::from_bytes(bytes);
    ASSERT_NE(ir.graph(), nullptr);
    EXPECT_EQ(ir.graph()->operator_count(), g.operator_count());
    EXPECT_EQ(graph_to_ir_bytes(*ir.graph()), bytes);
  }
}

// A Transpose model whose one output names a value that nothing produces: the quantized graph
// would be stored but refused when read back, so quantization refuses it with the reader's text.
TEST(QuantizeGraph, RefusesAGraphItsReaderWouldRefuse) {
  const std::vector<std::uint8_t> model = {
      0x08, 0x07, 0x12, 0x0c, 0x62, 0x61, 0x63, 0x6b, 0x65, 0x6e, 0x64, 0x2d, 0x74, 0x65, 0x73, 0x74,
      0x3a, 0x75, 0x0a, 0x1d, 0x0a, 0x04, 0x64, 0x61, 0x74, 0x61, 0x12, 0x0a, 0x74, 0x72, 0x61, 0x6e,
      0x73, 0x70, 0x6f, 0x73, 0x65, 0x64, 0x22, 0x09, 0x54, 0x72, 0x61, 0x6e, 0x73, 0x70, 0x6f, 0x73,
      0x65, 0x12, 0x16, 0x74, 0x65, 0x73, 0x74, 0x5f, 0x74, 0x72, 0x61, 0x6e, 0x73, 0x70, 0x6f, 0x73,
      0x65, 0x5f, 0x64, 0x65, 0x66, 0x61, 0x75, 0x6c, 0x74, 0x5a, 0x1a, 0x0a, 0x04, 0x64, 0x61, 0x74,
      0x61, 0x12, 0x12, 0x0a, 0x10, 0x08, 0x01, 0x12, 0x0c, 0x0a, 0x02, 0x08, 0x02, 0x0a, 0x02, 0x08,
      0x03, 0x0a, 0x02, 0x08, 0x04, 0x62, 0x20, 0x0a, 0x0a, 0x74, 0x72, 0x3b, 0x6e, 0x73, 0x70, 0x6f,
      0x73, 0x65, 0x64, 0x12, 0x12, 0x0a, 0x10, 0x08, 0x01, 0x12, 0x0c, 0x0a, 0x02, 0x08, 0x04, 0x0a,
      0x02, 0x08, 0x03, 0x0a, 0x02, 0x08, 0x02, 0x42, 0x04, 0x0a, 0x00, 0x10, 0x0d,
  };
  npu_ir::Graph g = npu_ir::import_onnx_model(model).graph;
  npu_quantizer::GivenRanges ranges;
  ranges[npu_ir_common::TensorUid::onnx("data")] = {-1.0, 1.0};
  ranges[npu_ir_common::TensorUid::onnx("transposed")] = {-1.0, 1.0};
  try {
    quantize_graph(g, ranges, std::nullopt, std::nullopt);
    ADD_FAILURE() << "quantized a graph whose stored form does not read back";
  } catch (const npu::Error& e) {
    EXPECT_EQ(std::string(e.what()), "graph output tensor 1 should have a producer or should be a graph input itself.");
  }
}

// A Resize's sizes computed in float from its input's Shape, as PyTorch writes a scale factor, with
// ranges for every float tensor (the product's clipped, as MSE and SQNR methods clip): the import
// leaves the shape arithmetic to ONNX Runtime, and its float values are quantized nowhere; the
// data is.
TEST(QuantizeGraph, ShapeValuesStayExact) {
  using namespace npu_ir::testing;
  const auto onnx =
      model({.nodes = {node("Relu", {"x"}, {"r"}), node("Shape", {"r"}, {"s"}, {}, "shape"),
                       node("Slice", {"s", "starts", "ends"}, {"hw"}, {}, "slice"),
                       node("Cast", {"hw"}, {"hw_f"}, {attr_i("to", kFloat)}, "to_float"),
                       node("Mul", {"hw_f", "two"}, {"hw2_f"}, {}, "scale"),
                       node("Cast", {"hw2_f"}, {"hw2"}, {attr_i("to", kInt64)}, "to_int"),
                       node("Concat", {"lead", "hw2"}, {"sizes"}, {attr_i("axis", 0)}, "sizes_concat"),
                       node("Resize", {"r", "", "", "sizes"}, {"u"}, {attr_s("mode", "nearest")}, "resize"),
                       node("Relu", {"u"}, {"y"})},
             .inputs = {vi("x", kFloat, {1, 2, 4, 4})},
             .outputs = {vi("y", kFloat, {1, 2, 8, 8})},
             .initializers = {init_i64("starts", {1}, {2}), init_i64("ends", {1}, {4}), init_f("two", {}, {2.0f}),
                              init_i64("lead", {2}, {1, 2})}})
          .encode_to_vec();
  npu_quantizer::GivenRanges ranges;
  for (const char* name : {"x", "r", "u", "y"}) ranges[npu_ir_common::TensorUid::onnx(name)] = {-1.0, 1.0};
  ranges[npu_ir_common::TensorUid::onnx("hw_f")] = {0.0, 4.0};
  ranges[npu_ir_common::TensorUid::onnx("hw2_f")] = {0.0, 7.5};
  npu_ir::Graph g = npu_ir::import_onnx_model(onnx).graph;
  quantize_graph(g, ranges, std::nullopt, std::nullopt);
  std::set<std::string> quantized;
  for (const auto& [index, t] : g.tensors()) {
    if (t.element_type().kind() == ElementKind::Int8 && !t.source().uids().empty()) {
      quantized.insert(t.source().first_uid().to_string());
    }
  }
  EXPECT_EQ(quantized.count("hw_f") + quantized.count("hw2_f"), 0u);
  EXPECT_EQ(quantized.count("x"), 1u);  // the data is quantized as given
}


// The note on an input left float names the nodes that read it: a Loop whose body has a carried value
// of the input's name reads its own value, not the input; one whose body reads the input does.
TEST(QuantizeGraph, InputLeftFloatNoteCountsOnlyTheReadsOfTheInput) {
  using namespace npu_ir::testing;
  const auto loop = [](std::vector<std::string> body_inputs) {
    GraphProto body;
    body.name = "body";
    for (const std::string& in : body_inputs) body.input.push_back(vi(in, kFloat, {1, 4}));
    body.node = {node("Identity", {"cond_in"}, {"cond_out"}), node("Neg", {"e"}, {"v_out"})};
    body.output = {vi("cond_out", kBool, {}), vi("v_out", kFloat, {1, 4})};
    AttributeProto a;
    a.name = "body";
    a.type = AttributeType::Graph;
    a.g = std::move(body);
    return node("Loop", {"n", "", "x"}, {"y"}, {std::move(a)}, "loop");
  };
  const std::string note = "with_quantize false leaves input 'e' float32: no operator of the NPU reads it (";
  const std::string tail = " on ONNX Runtime), so it has no Quantize to remove; give it float values";
  const struct {
    const char* name;
    std::vector<std::string> body_inputs;
    std::string expected;
  } cases[] = {
      {"carried value of the name", {"i", "cond_in", "e"}, note + "node 'last' (Einsum) runs" + tail},
      {"reads the input", {"i", "cond_in", "v"}, note + "node 'loop' (Loop), node 'last' (Einsum) run" + tail},
  };
  for (const auto& c : cases) {
    GraphProto g;
    g.node = {loop(c.body_inputs), node("Einsum", {"e"}, {"z"}, {attr_s("equation", "ij->ij")}, "last")};
    EXPECT_EQ(input_left_float_note("e", &g), c.expected) << c.name;
  }
}
}  // namespace
}  // namespace quorvia_quantizer
