// The ranges of every tensor of the demo model over fixed samples, for every method: faster
// collection must not move a single range by one ulp.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "npu_onnx/shape_inference.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/histogram.h"

namespace npu_quantizer {
namespace {

std::vector<std::uint8_t> demo_model() {
  std::ifstream in(NPU_DEMO_MODEL, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) return bytes;
  // The demo model describes no intermediate values; shape inference fills them in.
  return npu_onnx::infer_onnx_shapes(npu_onnx::ModelProto::decode(bytes), false, 0, true).encode_to_vec();
}

// Samples in [-1, 1) from the engine's raw output, which the standard fixes (the distributions'
// results are the library's own).
std::vector<std::vector<Buffer>> samples(const Calibrator& c, const std::vector<std::uint8_t>& model, int count) {
  const auto ex = OnnxRuntimeExecutor::create(npu_onnx::ModelProto::decode(model));
  EXPECT_EQ(ex.input_shapes().size(), c.input_count());
  std::mt19937_64 rng(20261219);
  std::vector<std::vector<Buffer>> out(count);
  for (auto& sample : out) {
    for (const auto& shape : ex.input_shapes()) {
      std::size_t n = 1;
      for (auto s : shape) n *= s;
      std::vector<float> v(n);
      for (float& x : v) x = float(double(rng() >> 11) * 0x1p-52 - 1.0);
      sample.push_back(Buffer::from_slice(std::span<const float>(v)));
    }
  }
  return out;
}

// The binning's vector forms and the pipelined collection against the plain collection (scalar
// binning, one sample at a time) in the same run: ONNX Runtime's float kernels differ in their last
// bits from one instruction set to another, so no machine's ranges are pinned, but nothing the
// faster collection does may move a range by one ulp.
TEST(DemoRangesTest, EveryMethodGivesThePlainCollectionsRanges) {
  const auto model = demo_model();
  if (model.empty()) GTEST_SKIP() << "the demo model is missing: " << NPU_DEMO_MODEL;
  std::vector<std::vector<Buffer>> inputs;
  for (int m = 0; m < 10; ++m) {
    const CalibrationMethod method = CalibrationMethod(m);
    SCOPED_TRACE(method_name(method));
    limit_binning_vectors(BinningVectors::None);
    Calibrator plain(model, method);
    if (inputs.empty()) inputs = samples(plain, model, 3);
    for (const auto& sample : inputs) plain.collect(sample);
    const auto expected = plain.compute_range();
    limit_binning_vectors(BinningVectors::Widest);

    Calibrator fast(model, method);
    // Half of the methods go through the pipelined collection, half one sample at a time.
    if (m % 2 == 0) {
      for (const auto& sample : inputs) fast.collect(sample);
    } else {
      std::size_t next = 0;
      fast.collect_all([&]() -> std::optional<std::vector<Buffer>> {
        if (next == inputs.size()) return std::nullopt;
        return inputs[next++];
      });
    }
    const auto got = fast.compute_range();
    EXPECT_EQ(got.size(), fast.calibrator_count());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, expected[i].first);
      for (const auto& [g, e] : {std::pair{got[i].second.first, expected[i].second.first},
                                 std::pair{got[i].second.second, expected[i].second.second}}) {
        char text[96];
        std::snprintf(text, sizeof text, "%a, the plain collection %a", g, e);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(g), std::bit_cast<std::uint64_t>(e)) << got[i].first << ": " << text;
      }
    }
  }
}

}  // namespace
}  // namespace npu_quantizer
