// The quantization driver on the demo model: calibrated ranges in, a graph that passes the
// whole-graph check and survives its IR bytes out, with and without its float boundary.
#include "quorvia_quantizer/quantize_graph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "npu_ir/onnx_import.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_onnx/shape_inference.h"
#include "npu_quantizer/calibrator.h"
#include "npu_utils/error.h"
#include "quorvia_quantizer/graph_dot.h"

namespace quorvia_quantizer {
namespace {

namespace fs = std::filesystem;
using npu_ir_common::ElementKind;

// A file that cannot be opened gives an empty vector, not an error, so the caller checks that it
// exists first.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Min-max ranges of the demo model over two pixel-like samples, by source tensor.
npu_quantizer::GivenRanges demo_ranges(const std::vector<std::uint8_t>& model) {
  npu_quantizer::Calibrator c(model, npu_quantizer::CalibrationMethod::MinMaxAsym);
  // The fixed seed gives the same samples, and so the same ranges, on each run with a given
  // standard library.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> pixel(0.0f, 1.0f);
  for (int s = 0; s < 2; ++s) {
    std::vector<float> v(1 * 3 * 48 * 192);
    for (float& x : v) x = pixel(rng);
    c.collect({npu_ir_common::Buffer::from_slice(std::span<const float>(v))});
  }
  npu_quantizer::GivenRanges out;
  // The calibrator reports ranges by name; quantize_graph takes them keyed by tensor uid, so each
  // name is wrapped as an ONNX one.
  for (const auto& [name, r] : c.compute_range()) out[npu_ir_common::TensorUid::onnx(name)] = r;
  return out;
}

TEST(QuantizeGraph, DemoModelPassesTheWholeGraphCheck) {
  const fs::path file = fs::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!fs::exists(file)) GTEST_SKIP() << "demo model missing: run scripts/setup.sh";
  // The calibrator and the importer both work from these re-encoded bytes, so the names of the
  // ranges match the tensors of the graph.
  const auto model = npu_onnx::infer_onnx_shapes(npu_onnx::ModelProto::decode(read_file(file)), false, 0, true)
                         .encode_to_vec();
  const npu_quantizer::GivenRanges ranges = demo_ranges(model);
  struct Case {
    std::optional<bool> with_quantize;
    std::optional<std::vector<uint64_t>> pixel_outputs;
    ElementKind input, output;
  };
  // The second case drops Quantize at the input, so the graph takes Uint8 directly. Its empty list
  // is present but names no position: the pass that removes Dequantize runs, and the output stays
  // Float32.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ElementKind::Float32, ElementKind::Float32},
      {false, std::vector<uint64_t>{}, ElementKind::Uint8, ElementKind::Float32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_quantize ? "without Quantize" : "as calibrated");
    // quantize_graph changes the graph in place, so each case imports its own.
    npu_ir::Graph g = npu_ir::import_onnx_model(model).graph;
    quantize_graph(g, ranges, c.with_quantize, c.pixel_outputs);
    try {
      g.verify();
    } catch (const npu_utils::ErrorReport& e) {
      // A non-fatal failure: the report's text is recorded and the checks below still run.
      ADD_FAILURE() << e.debug_text();
    }
    // These two are fatal because the checks after them index element 0 of each list.
    ASSERT_EQ(g.inputs().size(), 1u);
    ASSERT_EQ(g.outputs().size(), 1u);
    EXPECT_EQ(g.tensor(g.inputs()[0]).element_type().kind(), c.input);
    EXPECT_EQ(g.tensor(g.outputs()[0]).element_type().kind(), c.output);
    std::size_t quantized_convolutions = 0;
    for (const auto& op : g.operators()) {
      if (!op.option.is(npu_ir::OperatorKind::Conv2d) && !op.option.is(npu_ir::OperatorKind::DepthwiseConv2d)) continue;
      // The comparison adds 0 or 1: a convolution counts as quantized when its first output is no
      // longer Float32.
      quantized_convolutions += g.tensor(op.option.first_output()).element_type().kind() != ElementKind::Float32;
    }
    // The boundary types alone could be right while the inside of the graph stayed float; this
    // count rules that out.
    EXPECT_GT(quantized_convolutions, 10u);
    // The IR bytes read back into a graph that writes the same bytes.
    const std::vector<uint8_t> bytes = graph_to_ir_bytes(g);
    auto [header, ir] = npu_ir::QuorviaIr::from_bytes(bytes);
    // Fatal, since the next lines dereference the pointer.
    ASSERT_NE(ir.graph(), nullptr);
    EXPECT_EQ(ir.graph()->operator_count(), g.operator_count());
    // Comparing bytes also catches a change that leaves the number of operators the same, such as
    // a lost attribute that the writer stores.
    EXPECT_EQ(graph_to_ir_bytes(*ir.graph()), bytes);
  }
}

}  // namespace
}  // namespace quorvia_quantizer
