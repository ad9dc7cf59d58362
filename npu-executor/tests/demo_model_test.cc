// The demo model's imported float graph computed on the host through the graph calculator, against
// ONNX Runtime on the same generated inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kernel_testing.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/error_report.h"

namespace npu_executor_common::testing {
namespace {

namespace fs = std::filesystem;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint64_t> squeezed(std::vector<uint64_t> sizes) {
  std::erase(sizes, uint64_t{1});
  return sizes;
}

// Seeded inputs of the model's 1x3x48x192 image: pixel-like values in [0, 1), a normalized image
// in [-1, 1) and a constant one (every pixel alike, so padding borders show).
std::vector<std::pair<std::string, std::vector<float>>> generated_inputs() {
  constexpr size_t kCount = 1 * 3 * 48 * 192;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> pixel(0.0f, 1.0f), normalized(-1.0f, 1.0f);
  std::vector<std::pair<std::string, std::vector<float>>> out;
  std::vector<float> v(kCount);
  for (float& x : v) x = pixel(rng);
  out.emplace_back("pixels in [0, 1)", v);
  for (float& x : v) x = normalized(rng);
  out.emplace_back("normalized in [-1, 1)", v);
  out.emplace_back("constant 0.5", std::vector<float>(kCount, 0.5f));
  return out;
}

TEST(DemoModel, FloatGraphOnTheHostMatchesOnnxRuntime) {
  const fs::path file = fs::path(NPU_SOURCE_DIR) / ".deps/models/ocr_cls.onnx";
  if (!fs::exists(file)) GTEST_SKIP() << "demo model missing: run scripts/setup.sh";
  // As the main job prepares it: ONNX shape inference fills in the intermediate types.
  const std::vector<uint8_t> model =
      npu_onnx::infer_onnx_shapes(npu_onnx::ModelProto::decode(read_file(file)), false, 0, true).encode_to_vec();
  const npu_ir::Graph imported = npu_ir::import_onnx_model(model).graph;
  ASSERT_EQ(imported.inputs().size(), 1u);
  // The importer hands the nodes it cannot accelerate (Constant, HardSigmoid, Shape, the dynamic
  // tail) to ONNX Runtime operators; the convolutions, normalizations and pools are the host's own.
  size_t convolutions = 0;
  for (const auto& op : imported.operators()) {
    convolutions += op.option.is(npu_ir::OperatorKind::Conv2d) || op.option.is(npu_ir::OperatorKind::DepthwiseConv2d);
  }
  ASSERT_GT(convolutions, 40u);
  const npu_onnx::ort::Env env;
  const npu_onnx::ort::Session session(env, model);
  ASSERT_EQ(session.input_names().size(), 1u);
  ASSERT_EQ(session.output_names().size(), imported.outputs().size());

  for (const auto& [what, values] : generated_inputs()) {
    SCOPED_TRACE(what);
    npu_ir::Graph g = imported;
    npu_ir_common::Tensor& input = g.tensor_mut(g.inputs()[0]);
    ASSERT_EQ(input.element_type().kind(), ElementKind::Float32);
    ASSERT_EQ(squeezed(input.shape().sizes()), (std::vector<uint64_t>{3, 48, 192}));
    npu_ir_common::Tensor fed = input;
    fed.set_buffer(Buffer::from_slice(std::span<const float>(values)));
    input = std::move(fed);
    try {
      npu_executor_common::calculate::graph::Calculator(g).calculate(g);
    } catch (const npu_utils::ErrorReport& e) {
      FAIL() << e.debug_text();
    }
    const std::vector<npu_onnx::ort::NamedTensor> want = session.run(
        {npu_onnx::ort::NamedTensor::of<float>(session.input_names()[0], {1, 3, 48, 192}, values)});
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(session.output_names()[i]);
      const npu_ir_common::Tensor& got = g.tensor(g.outputs()[i]);
      std::vector<uint64_t> want_sizes(want[i].shape.begin(), want[i].shape.end());
      ASSERT_EQ(squeezed(got.shape().sizes()), squeezed(want_sizes));
      ASSERT_EQ(got.element_type().kind(), ElementKind::Float32);
      const std::vector<double> host = got.to_f64_array().view().to_vec();
      const std::vector<float> runtime = want[i].values<float>();
      expect_close(std::vector<double>(runtime.begin(), runtime.end()), host, 1e-4, 1e-7,
                   "float32 results of another summation order");
    }
  }
}

}  // namespace
}  // namespace npu_executor_common::testing
