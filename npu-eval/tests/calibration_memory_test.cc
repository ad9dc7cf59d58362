// Calibration within NPU_CALIBRATION_MEMORY: with a budget that splits a sample's node outputs into
// groups, every range of every method is the same bits as one run per sample, on the demo model
// and every block of the suite; per-tensor figures whose float run goes in parts are those of
// one run; and both split past nodes that hold graphs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "block_models.h"
#include "onnx_fixture.h"
#include "npu_eval/evaluation.h"
#include "npu_eval/float_run.h"
#include "npu_eval/models.h"
#include "npu_eval/samples.h"
#include "npu_onnx/attributes.h"
#include "npu_quantizer/calibrator.h"

namespace npu_eval {
namespace {

using npu_onnx::graph_attribute;

// Sets NPU_CALIBRATION_MEMORY for the calibrators made in its life, and unsets it after.
struct Budget {
  explicit Budget(const char* text) { ::setenv(npu_quantizer::kCalibrationMemoryVariable, text, 1); }
  ~Budget() { ::unsetenv(npu_quantizer::kCalibrationMemoryVariable); }
};

// The float run of `model` under a budget it fits whole: the reference its parts must give.
void run_whole(std::optional<FloatRunner>& whole, const FloatModel& model) {
  const Budget set("1048576G");
  whole.emplace(model, true, 1);
}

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
  npu_quantizer::Calibrator calibrator(model.proto, method);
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
  // into a group of its own. One run per sample does not depend on the budget: made once per
  // model and method, it is the reference of the budgets. A budget that splits nothing takes the
  // reference's own road whatever the method (one group, and for samples this small as many runs
  // in flight and held samples): it is run for the first two methods only, one for each way of
  // collecting.
  for (const auto& [name, model] : models) {
    const block_models::Entry* entry = nullptr;
    for (const block_models::Entry& e : block_models::entries()) entry = name == e.name ? &e : entry;
    const std::vector<Sample> samples = entry ? entry->samples(model, 3, 7) : generate_samples(model, 3, 7);
    for (int m = 0; m < 10; ++m) {
      const auto method = npu_quantizer::CalibrationMethod(m);
      const Outcome whole = calibrate_within("1048576G", model, method, samples, m % 2 == 0);
      ASSERT_EQ(whole.groups, 1u);
      for (const char* budget : {"256M", "4K", "1"}) {
        if (std::string(budget) == (name == "demo" ? "1" : "4K")) continue;
        if (std::string(budget) == "256M" && m >= 2) continue;
        SCOPED_TRACE(name + " " + std::string(npu_quantizer::method_name(method)) + " within " + budget);
        const Outcome parts = calibrate_within(budget, model, method, samples, m % 2 == 0);
        // The demo's sample is about 2 MB: a few KB split it.
        if (std::string(budget) == "256M") {
          EXPECT_EQ(parts.groups, 1u);
        } else if (name == "demo") {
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

// Per-tensor figures of the blocks, against references made within `budget`, the parts of the
// float run those references make and the tensors it exposes.
std::tuple<MethodResult, std::size_t, std::size_t> per_tensor_within(const char* budget, const block_models::Entry& entry,
                                                       const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                                                       const EvaluationSamples& evaluation) {
  const Budget set(budget);
  const References references = float_references(model, evaluation, true);
  return {evaluate_ranges(model, npu_quantizer::CalibrationMethod::MinMaxAsym, ranges, evaluation, references, true),
          references.runner->parts(), references.names.size()};
}

TEST(CalibrationMemory, PerTensorFiguresOfAFloatRunInPartsAreThoseOfOneRun) {
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  std::size_t split_models = 0;
  for (const block_models::Entry& entry : block_models::entries()) {
    const std::string name = entry.name;
    SCOPED_TRACE(name);
    const FloatModel model = entry.load(entry.fold);
    const npu_quantizer::GivenRanges ranges = calibrate(model, npu_quantizer::CalibrationMethod::MinMaxAsym,
                                                        entry.samples(model, entry.calibration, 0));
    // The block's own samples (token ids index a vocabulary the generator's integers do not know).
    const EvaluationSamples evaluation(entry.samples(model, 3, 1));
    const auto [whole, one, tensors] = per_tensor_within("1048576G", entry, model, ranges, evaluation);
    const auto [split, parts, _] = per_tensor_within("1", entry, model, ranges, evaluation);
    ASSERT_EQ(split.failure, whole.failure);
    EXPECT_EQ(one, 1u);
    // A reference at the basic level (QDQ or integer operators) is not split; most others of
    // several tensors are (a graph ONNX Runtime cannot save or run in parts runs whole).
    if (reference_at_basic_level(model) || tensors < 2) {
      EXPECT_EQ(parts, 1u);
    }
    split_models += parts > 1;
    ASSERT_EQ(split.outputs.size(), whole.outputs.size());
    for (std::size_t k = 0; k < whole.outputs.size(); ++k) {
      EXPECT_EQ(output_line(split.outputs[k]), output_line(whole.outputs[k]));
      EXPECT_EQ(bits(split.outputs[k].accuracy.sqnr_db()), bits(whole.outputs[k].accuracy.sqnr_db()));
    }
    ASSERT_EQ(split.tensors.size(), whole.tensors.size());
    for (std::size_t t = 0; t < whole.tensors.size(); ++t) {
      SCOPED_TRACE(whole.tensors[t].source);
      EXPECT_EQ(tensor_line(split.tensors[t]), tensor_line(whole.tensors[t]));
      EXPECT_EQ(bits(split.tensors[t].accuracy.sqnr_db()), bits(whole.tensors[t].accuracy.sqnr_db()));
      EXPECT_EQ(bits(split.tensors[t].range.sqnr_db()), bits(whole.tensors[t].range.sqnr_db()));
      EXPECT_EQ(bits(split.tensors[t].clipped), bits(whole.tensors[t].clipped));
    }
  }
  EXPECT_GE(split_models, block_models::entries().size() / 2);
}

Buffer floats(std::vector<float> v) { return Buffer::from_slice(std::span<const float>(v)); }


// Every part's tensors of each sample are the bytes of the whole run's.
void expect_parts_give_the_whole_run(const FloatRunner& split, const FloatRunner& whole,
                                     const std::vector<Sample>& samples) {
  ASSERT_EQ(split.names(), whole.names());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::vector<Buffer> expected = whole.run(samples[i]);
    std::vector<bool> given(split.names().size(), false);
    for (std::size_t p = 0; p < split.parts(); ++p) {
      FloatRunner::PartOutputs outputs;
      const auto views = split.run_part(samples[i], p, outputs);
      for (std::size_t k = 0; k < split.names().size(); ++k) {
        if (split.part_of(k) != p) continue;
        given[k] = true;
        EXPECT_TRUE(std::ranges::equal(views[split.position(k)].bytes, expected[k].as_bytes()))
            << "sample " << i << ", tensor '" << split.names()[k] << "' of part " << p;
      }
    }
    EXPECT_EQ(given, std::vector<bool>(given.size(), true));
  }
}

// At a budget of one byte: the float run of `model` in parts (each exposed tensor, `names`, a part of
// its own), each part's tensors those of the whole run; and its calibration in groups, whose ranges
// are those of one run per sample.
void expect_parts_and_groups_of_one_byte(const FloatModel& model, const std::vector<std::string>& names,
                                const std::vector<Sample>& samples) {
  {
    const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
    const Outcome whole = calibrate_within("1048576G", model, method, samples, false);
    const Outcome grouped = calibrate_within("1", model, method, samples, false);
    EXPECT_EQ(whole.groups, 1u);
    EXPECT_GT(grouped.groups, 2u);
    ASSERT_EQ(grouped.ranges.size(), whole.ranges.size());
    for (std::size_t i = 0; i < whole.ranges.size(); ++i) {
      EXPECT_EQ(grouped.ranges[i].first, whole.ranges[i].first);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(grouped.ranges[i].second.first),
                std::bit_cast<std::uint64_t>(whole.ranges[i].second.first)) << whole.ranges[i].first;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(grouped.ranges[i].second.second),
                std::bit_cast<std::uint64_t>(whole.ranges[i].second.second)) << whole.ranges[i].first;
    }
  }
  std::optional<FloatRunner> whole;
  run_whole(whole, model);
  ASSERT_EQ(whole->parts(), 1u);
  const Budget set("1");
  const FloatRunner split(model, true, 1);
  EXPECT_EQ(split.names(), names);
  ASSERT_EQ(split.parts(), names.size());
  expect_parts_give_the_whole_run(split, *whole, samples);
}

// An If whose then branch reads outer 'b' and whose else branch holds a Loop reading outer 'd', the
// input 's' and the weight 'w' (none named by the If's inputs): the If runs whole in one part
// with what its graphs read, and each branch's run gives the whole run's bytes and ranges.
TEST(CalibrationMemory, PartsAndGroupsGoPastNodesHoldingGraphs) {
  namespace t = npu_ir::testing;
  const auto f4 = [&](std::string name) { return t::vi(std::move(name), t::kFloat, {1, 4}); };
  npu_onnx::NodeProto loop = t::node("Loop", {"trip", "go", "a"}, {"e"});
  loop.attribute = {graph_attribute("body",
                                    {t::node("Identity", {"go_in"}, {"go_out"}), t::node("Add", {"v_in", "d"}, {"v1"}),
                                     t::node("Mul", {"v1", "w"}, {"v2"}), t::node("Add", {"v2", "s"}, {"v_out"})},
                                    {t::vi("i", t::kInt64, {}), t::vi("go_in", t::kBool, {}), f4("v_in")},
                                    {t::vi("go_out", t::kBool, {}), f4("v_out")})};
  npu_onnx::NodeProto pick = t::node("If", {"c"}, {"y"});
  pick.attribute = {graph_attribute("then_branch", {t::node("Mul", {"a", "b"}, {"t_out"})}, {}, {f4("t_out")}),
                    graph_attribute("else_branch", {loop}, {}, {f4("e")})};
  const npu_onnx::ModelProto m = t::model(
      {.nodes = {t::node("Relu", {"x"}, {"a"}), t::node("Neg", {"a"}, {"b"}), t::node("Abs", {"a"}, {"d"}),
                 t::node("ReduceMean", {"x"}, {"mean"}, {t::attr_i("keepdims", 0)}),
                 t::node("Greater", {"mean", "half"}, {"c"}), pick, t::node("Sigmoid", {"y"}, {"z"})},
       .inputs = {f4("x"), f4("s")},
       .outputs = {f4("z")},
       .initializers = {t::init_f("half", {}, {0.5f}), t::init_normal("w", {1, 4}, 3, 1.0f),
                        t::init_i64("trip", {}, {2}), t::init_i("go", t::kBool, {}, {1})},
       .opset = 17});
  // The mean of x above 0.5 takes the then branch, below it the else branch.
  expect_parts_and_groups_of_one_byte(load_model(m.encode_to_vec()), {"z", "a", "b", "d", "mean", "c", "y"},
                                      {{floats({0.9f, 0.2f, 0.7f, 0.8f}), floats({0.1f, -0.3f, 0.5f, 0.25f})},
                                       {floats({0.1f, 0.4f, -0.2f, 0.3f}), floats({0.6f, 0.2f, -0.1f, 0.05f})}});
}

// A sum over a Slice of computed bounds, which shape inference leaves open, runs as an If on
// whether the slice holds any element (the runtime form of a sum that may be over nothing): its
// float run goes in parts and its calibration in groups too.
TEST(CalibrationMemory, PartsAndGroupsGoPastASumGuardedByAnIf) {
  namespace t = npu_ir::testing;
  const npu_onnx::ModelProto m = t::model(
      {.nodes = {t::node("Shape", {"x"}, {"dims"}), t::node("Gather", {"dims", "one"}, {"width"}),
                 t::node("Div", {"width", "two"}, {"half"}), t::node("Slice", {"x", "zero", "half", "one"}, {"left"}),
                 t::node("ReduceSum", {"left", "one"}, {"sum"}, {t::attr_i("keepdims", 1)}),
                 t::node("Add", {"sum", "x"}, {"y"})},
       .inputs = {t::vi("x", t::kFloat, {2, 6})},
       .outputs = {t::vi("y", t::kFloat, {2, 6})},
       .initializers = {t::init_i64("one", {1}, {1}), t::init_i64("two", {}, {2}), t::init_i64("zero", {1}, {0})},
       .opset = 13});
  const FloatModel model = load_model(m.encode_to_vec());
  expect_parts_and_groups_of_one_byte(model, {"y", "dims", "width", "half", "left", "sum"},
                                      {{floats({0.9f, 0.2f, 0.7f, 0.1f, 0.6f, 0.3f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f})}});
  // The guard's test of the slice (its size, whether it is 0) is of ONNX Runtime's graph, of no
  // rank its session declares: counted in no figure (each was the whole budget, so the largest
  // "held" more than twice the budget and the line advised that), said apart, unnamed.
  const Budget set("100");
  const npu_quantizer::Calibrator calibrator(model.proto, npu_quantizer::CalibrationMethod::MinMaxAsym);
  const std::string text = calibrator.groups_text();
  EXPECT_LE(calibrator.groups().largest, 100u) << text;
  EXPECT_EQ(text.find("NPU_CALIBRATION_MEMORY="), std::string::npos) << text;
  EXPECT_NE(text.find("; beside that, 2 tensors of the graph ONNX Runtime runs, which the model does not name, have "
                      "sizes that ONNX Runtime gives only at run time"),
            std::string::npos)
      << text;
}

// x -> Clip(x, "", max) -> c -> LSTM -> ("", h): an optional input and an optional output left out,
// both named "", which names no tensor: the nodes are no cycle, and the float run goes in parts.
TEST(CalibrationMemory, NamesLeftOutAreNoTensorsThatTheFloatRunsPartsWaitFor) {
  namespace t = npu_ir::testing;
  const npu_onnx::ModelProto m = t::model(
      {.nodes = {t::node("Clip", {"x", "", "max"}, {"c"}),
                 t::node("LSTM", {"c", "w", "r"}, {"", "h"}, {t::attr_i("hidden_size", 2)})},
       .inputs = {t::vi("x", t::kFloat, {1, 1, 4})},
       .outputs = {t::vi("h", t::kFloat, {1, 1, 2})},
       .initializers = {t::init_f("max", {}, {0.5f}), t::init_normal("w", {1, 8, 4}, 1, 0.5f),
                        t::init_normal("r", {1, 8, 2}, 2, 0.5f)},
       .opset = 14});
  const FloatModel model = load_model(m.encode_to_vec());
  const EvaluationSamples evaluation = EvaluationSamples::generated(model, 1, 1);
  const Budget set("1");
  const References references = float_references(model, evaluation, true);
  EXPECT_EQ(references.names, (std::vector<std::string>{"h", "c"}));
  EXPECT_EQ(references.runner->parts(), 2u);
}

// Sizes only the run gives: a NonZero's count, a Loop of that many trips stacking its carried value,
// and a sum over a Slice of that count (guarded by an If). The float run still goes in parts, those
// tensors in parts apart from the parts of known sizes, and every part gives the whole run's bytes,
// on a sample of a few nonzeros and on one of none.
TEST(CalibrationMemory, TheFloatRunGoesInPartsPastSizesOnlyTheRunGives) {
  namespace t = npu_ir::testing;
  const auto f8 = [&](std::string name) { return t::vi(std::move(name), t::kFloat, {1, 8}); };
  npu_onnx::NodeProto loop = t::node("Loop", {"count", "", "a"}, {"v", "stack"});
  loop.attribute = {graph_attribute("body",
                                    {t::node("Identity", {"go_in"}, {"go_out"}), t::node("Add", {"v_in", "a"}, {"v_out"}),
                                     t::node("Identity", {"v_in"}, {"trip_v"})},
                                    {t::vi("i", t::kInt64, {}), t::vi("go_in", t::kBool, {}), f8("v_in")},
                                    {t::vi("go_out", t::kBool, {}), f8("v_out"), f8("trip_v")})};
  const npu_onnx::ModelProto m = t::model(
      {.nodes = {t::node("Relu", {"x"}, {"a"}), t::node("NonZero", {"a"}, {"nz"}), t::node("Shape", {"nz"}, {"dims"}),
                 t::node("Gather", {"dims", "one"}, {"count"}, {t::attr_i("axis", 0)}), loop,
                 t::node("Unsqueeze", {"count", "zero"}, {"ends"}), t::node("Slice", {"x", "zero", "ends", "one_1d"}, {"left"}),
                 t::node("ReduceSum", {"left", "one_1d"}, {"sum"}, {t::attr_i("keepdims", 1)}),
                 t::node("Add", {"v", "sum"}, {"y"})},
       .inputs = {f8("x")},
       .outputs = {f8("y")},
       .initializers = {t::init_i64("one", {}, {1}), t::init_i64("zero", {1}, {0}), t::init_i64("one_1d", {1}, {1})},
       .opset = 13});
  const FloatModel model = load_model(m.encode_to_vec());
  const std::vector<Sample> samples = {{floats({0.9f, -0.2f, 0.7f, -0.8f, 0.3f, -1.f, 0.f, 2.f})},
                                       {floats({-0.9f, -0.2f, -0.7f, -0.8f, -0.3f, -1.f, 0.f, -2.f})}};
  std::optional<FloatRunner> whole;
  run_whole(whole, model);
  ASSERT_EQ(whole->parts(), 1u);
  const Budget set("1");
  const FloatRunner split(model, true, 1);
  ASSERT_GT(split.parts(), 2u);
  // Each known size a part of its own at one byte; no part mixes them with a size the run gives.
  std::vector<std::vector<std::string>> known(split.parts()), unknown(split.parts());
  for (std::size_t k = 0; k < split.names().size(); ++k) {
    (split.dims_known(k) ? known : unknown)[split.part_of(k)].push_back(split.names()[k]);
  }
  std::size_t unsized_parts = 0;
  for (std::size_t p = 0; p < split.parts(); ++p) {
    SCOPED_TRACE(p);
    if (unknown[p].empty()) {
      EXPECT_EQ(known[p].size(), 1u);
    } else {
      EXPECT_EQ(known[p], std::vector<std::string>{}) << unknown[p].front();
      ++unsized_parts;
    }
  }
  EXPECT_GE(unsized_parts, 1u);
  expect_parts_give_the_whole_run(split, *whole, samples);
}

}  // namespace
}  // namespace npu_eval
