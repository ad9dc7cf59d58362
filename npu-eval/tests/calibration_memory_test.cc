// Calibration within NPU_CALIBRATION_MEMORY: with a budget that splits a sample's node outputs into
// groups, every range of every method is the same bits as one run per sample, on the demo model
// and every block of the suite.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "block_models.h"
#include "npu_eval/models.h"
#include "npu_eval/samples.h"
#include "npu_quantizer/calibrator.h"

namespace npu_eval {
namespace {

// Sets NPU_CALIBRATION_MEMORY for the calibrators made in its life, and unsets it after.
struct Budget {
  explicit Budget(const char* text) { ::setenv(npu_quantizer::kCalibrationMemoryVariable, text, 1); }
  ~Budget() { ::unsetenv(npu_quantizer::kCalibrationMemoryVariable); }
};

struct Outcome {
  std::vector<std::pair<std::string, npu_quantizer::Range>> ranges;
  std::vector<npu_quantizer::SampleOutput> outputs;  // of the first sample
  std::size_t groups = 0;
};

// Calibrates with the budget: the first sample through collect_and_return_outputs, the rest
// through collect_all (several runs in flight where one sample fits) or one collect each.
Outcome calibrate_within(const char* budget, const FloatModel& model, npu_quantizer::CalibrationMethod method,
                         const std::vector<Sample>& samples, bool all_at_once) {
  const Budget set(budget);
  npu_quantizer::Calibrator calibrator(model.bytes, method);
  Outcome out;
  out.groups = calibrator.groups().count;
  out.outputs = calibrator.collect_and_return_outputs(samples.at(0));
  std::size_t next = 1;
  if (all_at_once) {
    calibrator.collect_all([&]() -> std::optional<Sample> {
      if (next == samples.size()) return std::nullopt;
      return samples[next++];
    });
  } else {
    for (; next < samples.size(); ++next) calibrator.collect(samples[next]);
  }
  out.ranges = calibrator.compute_range();
  return out;
}

TEST(CalibrationMemory, GroupsOfNodeOutputsGiveTheRangesOfOneRunPerSample) {
  std::vector<std::pair<std::string, FloatModel>> models;
  const std::filesystem::path demo = std::filesystem::path(NPU_SOURCE_DIR) / ".deps" / "models" / "ocr_cls.onnx";
  if (std::filesystem::exists(demo)) models.emplace_back("demo", load_model(read_file(demo.string())));
  for (const block_models::Entry& e : block_models::entries()) models.emplace_back(e.name, e.load());
  // 256M splits none of these models; a few KB splits the demo, one byte every node of every block
  // into a group of its own.
  for (const char* budget : {"256M", "4K", "1"}) {
    for (const auto& [name, model] : models) {
      if (std::string(budget) == (name == "demo" ? "1" : "4K")) continue;
      const block_models::Entry* entry = nullptr;
      for (const block_models::Entry& e : block_models::entries()) entry = name == e.name ? &e : entry;
      const std::vector<Sample> samples =
          entry ? entry->samples(model, 3, 7) : generate_samples(model, 3, 7);
      for (int m = 0; m < 10; ++m) {
        const auto method = npu_quantizer::CalibrationMethod(m);
        SCOPED_TRACE(name + " " + std::string(npu_quantizer::method_name(method)) + " within " + budget);
        const Outcome whole = calibrate_within("1048576G", model, method, samples, m % 2 == 0);
        const Outcome parts = calibrate_within(budget, model, method, samples, m % 2 == 0);
        ASSERT_EQ(whole.groups, 1u);
        // The demo's sample is about 2 MB: a few KB split it.
        if (std::string(budget) != "256M" && name == "demo") {
          EXPECT_GT(parts.groups, 10u);
        }
        ASSERT_EQ(parts.ranges.size(), whole.ranges.size());
        for (std::size_t i = 0; i < whole.ranges.size(); ++i) {
          const auto& [tensor, expected] = whole.ranges[i];
          const auto& got = parts.ranges[i].second;
          EXPECT_EQ(parts.ranges[i].first, tensor);
          char text[160];
          std::snprintf(text, sizeof text, "[%a, %a], one run per sample [%a, %a]", got.first, got.second,
                        expected.first, expected.second);
          EXPECT_TRUE(std::bit_cast<std::uint64_t>(got.first) == std::bit_cast<std::uint64_t>(expected.first) &&
                      std::bit_cast<std::uint64_t>(got.second) == std::bit_cast<std::uint64_t>(expected.second))
              << tensor << ": " << text;
        }
        ASSERT_EQ(parts.outputs.size(), whole.outputs.size());
        for (std::size_t k = 0; k < whole.outputs.size(); ++k) {
          EXPECT_EQ(parts.outputs[k].dims, whole.outputs[k].dims);
          EXPECT_EQ(parts.outputs[k].typestr, whole.outputs[k].typestr);
          EXPECT_TRUE(std::ranges::equal(parts.outputs[k].data.as_bytes(), whole.outputs[k].data.as_bytes()));
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace npu_eval
