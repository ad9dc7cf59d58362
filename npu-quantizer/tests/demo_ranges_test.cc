// The ranges of every tensor of the demo model over fixed samples, pinned per method as a digest
// of their exact bits: faster collection must not move a single range by one ulp.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "npu_onnx/shape_inference.h"
#include "npu_quantizer/calibrator.h"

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

std::uint64_t digest(const std::vector<std::pair<std::string, Range>>& ranges) {
  std::uint64_t h = 0xcbf29ce484222325u;
  auto add = [&](std::uint64_t byte) { h = (h ^ byte) * 0x100000001b3u; };
  for (const auto& [name, r] : ranges) {
    for (char ch : name) add(std::uint8_t(ch));
    for (double d : {r.first, r.second}) {
      const auto bits = std::bit_cast<std::uint64_t>(d);
      for (int k = 0; k < 64; k += 8) add((bits >> k) & 0xff);
    }
  }
  return h;
}

TEST(DemoRangesTest, EveryMethodGivesThePinnedRanges) {
  const auto model = demo_model();
  if (model.empty()) GTEST_SKIP() << "the demo model is missing: " << NPU_DEMO_MODEL;
  // Recorded from the collection as it was before its binning was made faster.
  constexpr std::uint64_t kDigests[10] = {
      0x80e73f9f5f446ea6u, 0x3efd00a18c38a4a8u, 0x366d6a286915d937u, 0x7b338fe34c4aef92u, 0x526f60b0c15ff7b1u,
      0x00cae4930916d3dau, 0x867cca7ceba86d0eu, 0x1f56612276a9ea56u, 0x7ee9eeff6bd13074u, 0x4da422e9d410f506u,
  };
  std::vector<std::vector<Buffer>> inputs;
  for (int m = 0; m < 10; ++m) {
    Calibrator c(model, CalibrationMethod(m));
    if (inputs.empty()) inputs = samples(c, model, 3);
    // Half of the methods go through the pipelined collection, half one sample at a time.
    if (m % 2 == 0) {
      for (const auto& sample : inputs) c.collect(sample);
    } else {
      std::size_t next = 0;
      c.collect_all([&]() -> std::optional<std::vector<Buffer>> {
        if (next == inputs.size()) return std::nullopt;
        return inputs[next++];
      });
    }
    const auto ranges = c.compute_range();
    EXPECT_EQ(ranges.size(), c.calibrator_count());
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llxu", static_cast<unsigned long long>(digest(ranges)));
    EXPECT_EQ(digest(ranges), kDigests[m]) << method_name(CalibrationMethod(m)) << ": " << text;
  }
}

}  // namespace
}  // namespace npu_quantizer
