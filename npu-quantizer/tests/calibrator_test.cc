// The model calibrator: construction checks, sample checks, feeding and ranges.
#include "npu_quantizer/calibrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "model_builder.h"
#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"

namespace npu_quantizer {
namespace {

using namespace npu_quantizer::testing;
using npu_utils::testing::error_of;
constexpr std::int32_t kFloat = 1, kInt64 = 7, kString = 8, kFloat16 = 10, kDouble = 11, kUint32 = 12;

// x -> Relu -> r -> Shape -> s (Int64) ; r -> Neg -> y
std::vector<std::uint8_t> small_model() {
  auto m = model({node("Relu", {"x"}, {"r"}), node("Shape", {"r"}, {"s"}), node("Neg", {"r"}, {"y"})},
                 {value("x", kFloat, {1, 3})}, {value("y", kFloat, {1, 3}), value("s", kInt64, {2})},
                 {value("r", kFloat, {1, 3})});
  return m.encode_to_vec();
}

npu_ir_common::Buffer floats(std::vector<float> v) { return npu_ir_common::Buffer::from_slice(std::span<const float>(v)); }

std::map<std::string, Range> ranges_of(const Calibrator& c) {
  auto v = c.compute_range();
  return {v.begin(), v.end()};
}

TEST(CalibratorTest, FeedsFloatTensorsAndReturnsDeclaredOutputs) {
  Calibrator c(small_model(), CalibrationMethod::MinMaxAsym);
  EXPECT_EQ(c.compute_range().size(), 0u);
  auto outputs = c.collect_and_return_outputs({floats({-1, 2, 3})});
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].typestr, "f4");
  EXPECT_EQ(outputs[0].dims, std::vector<std::uint64_t>({1, 3}));
  EXPECT_EQ(outputs[1].typestr, "i8");
  std::map<std::string, Range> want = {{"x", {-1, 3}}, {"r", {0, 3}}, {"y", {-3, 0}}};
  EXPECT_EQ(ranges_of(c), want);
  c.collect({floats({-5, 0, 1})});
  want["x"] = {-5, 3};
  EXPECT_EQ(ranges_of(c), want);
}

TEST(CalibratorTest, AllZeroFirstSampleDoesNotAbortCollection) {
  Calibrator c(small_model(), CalibrationMethod::EntropySym);
  c.collect({floats({-1, -2, -3})});  // r and y are all zero
  c.collect({floats({1, 2, 3})});
  auto ranges = ranges_of(c);
  EXPECT_EQ(ranges.size(), 3u);
  for (const auto& [name, r] : ranges) EXPECT_LE(r.first, r.second) << name;
}

TEST(CalibratorTest, SampleAndConstructionErrors) {
  Calibrator c(small_model(), CalibrationMethod::PercentileAsym, 99.0);
  EXPECT_EQ(error_of([&] { c.collect({floats({1, 2, 3}), floats({1, 2, 3})}); }), "expected 1 input(s) but got 2");
  std::vector<std::uint64_t> dims{3, 1};
  EXPECT_EQ(error_of([&] { c.check_input(0, ArrayType::Float32, dims); }),
            "a tensor of shape [3, 1] (float32) is invalid for input of shape [1, 3] (float32)");
  std::vector<std::uint64_t> ok{1, 3};
  EXPECT_EQ(error_of([&] { c.check_input(0, ArrayType::Uint8, ok); }),
            "a tensor of shape [1, 3] (uint8) is invalid for input of shape [1, 3] (float32)");
  // The fixed text names no input (a model of two [1, 3] inputs leaves the user guessing): beneath it, which.
  try {
    c.check_input(0, ArrayType::Uint8, ok);
    FAIL();
  } catch (const CalibrationError& e) {
    EXPECT_EQ(e.root_message(), "input 'x' takes arrays of shape [1, 3] (float32), and the sample gives it one of shape "
                                "[1, 3] (uint8): give it an array of that shape and type (numpy.float32)");
  }
  // Of a sample the caller counts, which one; the fixed text stays outermost.
  try {
    c.check_input(0, ArrayType::Float32, dims, 2);
    FAIL();
  } catch (const CalibrationError& e) {
    EXPECT_EQ(e.chain().front(), "a tensor of shape [3, 1] (float32) is invalid for input of shape [1, 3] (float32)");
    EXPECT_EQ(e.root_message(), "input 'x' takes arrays of shape [1, 3] (float32), and sample 2 (counted from 0) gives it "
                                "one of shape [3, 1] (float32): give it an array of that shape and type (numpy.float32)");
  }
  EXPECT_EQ(error_of([&] { c.check_input(0, ArrayType::Float32, ok); }), "<no error>");

  EXPECT_EQ(error_of([&] { Calibrator(small_model(), CalibrationMethod::PercentileSym, 150); }),
            "`percentage` was not between 0 and 100: 150");
  EXPECT_EQ(error_of([&] { Calibrator(small_model(), CalibrationMethod::MinMaxAsym, 150); }), "<no error>");
  std::vector<std::uint8_t> junk{0xff, 0xff};
  try {
    Calibrator bad(junk, CalibrationMethod::MinMaxAsym);
    FAIL();
  } catch (const CalibrationError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Value);
    EXPECT_EQ(std::string(e.what()).rfind("failed to decode Protobuf message: ", 0), 0u);
  }
  auto undescribed = model({node("Relu", {"x"}, {"r"}), node("Neg", {"r"}, {"y"})}, {value("x", kFloat, {1})},
                           {value("y", kFloat, {1})});
  EXPECT_EQ(error_of([&] { Calibrator(undescribed.encode_to_vec(), CalibrationMethod::MinMaxAsym); }),
            "failed to find information on value 'r' in the `output` and `value_info` fields of the graph");
  // A TopK of more than its axis holds, whose outputs inference leaves undescribed: named, with its k.
  auto picking = model({node("TopK", {"x", "k"}, {"picked", "at"}), node("Neg", {"picked"}, {"y"})},
                       {value("x", kFloat, {3})}, {value("y", kFloat, {4})});
  picking.graph->node[0].name = "top";
  npu_onnx::TensorProto& k = picking.graph->initializer.emplace_back();
  k.name = "k";
  k.data_type = static_cast<std::int32_t>(npu_onnx::DataType::Int64);
  k.dims = {1};
  k.int64_data = {4};
  EXPECT_EQ(error_of([&] { Calibrator(picking.encode_to_vec(), CalibrationMethod::MinMaxAsym); }),
            "node 'top' (TopK) picks k = 4 elements along axis -1 of 'x', which holds 3: give it a k of at most 3");
  auto half = model({node("Cast", {"x"}, {"y"})}, {value("x", kFloat, {1})}, {value("y", kFloat16, {1})});
  half.graph->node[0].attribute.push_back({});
  half.graph->node[0].attribute[0].name = "to";
  half.graph->node[0].attribute[0].type = npu_onnx::AttributeType::Int;
  half.graph->node[0].attribute[0].i = kFloat16;
  Calibrator h(half.encode_to_vec(), CalibrationMethod::MinMaxAsym);
  try {
    h.collect({floats({1})});
    FAIL();
  } catch (const CalibrationError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Runtime);
    EXPECT_EQ(std::string(e.what()), "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16");
    // Beneath the fixed text: the tensor and what to give instead.
    EXPECT_EQ(e.root_message(), "tensor 'y' (the output of a Cast without a name, writing 'y') is float16, and the calibrator "
                                "reads no float16 values (it reads float32, int8, uint8, int32, int64 and bool): "
                                "calibrate the model in float32 instead (export it with a float32 output in place of "
                                "the float16 one, and cast that output to float16 after the run)");
  }
  // A Float16 input fails already where the executor is made, named as such, with the count of
  // the others.
  auto half_in = model({node("Cast", {"x"}, {"h"}), node("Cast", {"h"}, {"y"})}, {value("x", kFloat16, {1})},
                       {value("y", kFloat16, {1})});
  for (auto& n : half_in.graph->node) n.attribute = half.graph->node[0].attribute;
  half_in.graph->value_info.push_back(value("h", kFloat16, {1}));
  try {
    Calibrator bad(half_in.encode_to_vec(), CalibrationMethod::MinMaxAsym);
    FAIL();
  } catch (const CalibrationError& e) {
    EXPECT_EQ(std::string(e.what()), "not implemented: ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16");
    EXPECT_EQ(e.root_message().substr(0, 54), "input 'x' and 2 more tensors are float16, and the cali");
  }
  // Double tensors (no Cast back to Float alone reads them, which the simplifications take out)
  // fail where the executor is made, the executor's text outermost and the first of them beneath.
  auto to = [](std::int32_t type) {
    npu_onnx::AttributeProto a;
    a.name = "to";
    a.type = npu_onnx::AttributeType::Int;
    a.i = type;
    return std::vector<npu_onnx::AttributeProto>{a};
  };
  auto wide = model({node("Relu", {"x"}, {"r"}), node("Cast", {"r"}, {"d"}), node("Relu", {"d"}, {"e"}),
                     node("Cast", {"e"}, {"y"})},
                    {value("x", kFloat, {1})}, {value("y", kFloat, {1})},
                    {value("r", kFloat, {1}), value("d", kDouble, {1}), value("e", kDouble, {1})});
  wide.graph->node[1].name = "to_double";
  wide.graph->node[1].attribute = to(kDouble);
  wide.graph->node[3].attribute = to(kFloat);
  auto double_in = model({node("Cast", {"x"}, {"y"})}, {value("x", kDouble, {1})}, {value("y", kFloat, {1})});
  double_in.graph->node[0].attribute = to(kFloat);
  // The types ONNX Runtime's layer or the executor refuses by their enumeration names, each said
  // in ONNX's words with what the calibration takes in its place.
  auto unsigned_between = wide;
  unsigned_between.graph->node[1].attribute = to(kUint32);
  unsigned_between.graph->node[2].op_type = "Identity";  // ONNX Runtime has a uint32 one
  unsigned_between.graph->value_info[1] = value("d", kUint32, {1});
  unsigned_between.graph->value_info[2] = value("e", kUint32, {1});
  auto string_out = model({node("Cast", {"x"}, {"y"})}, {value("x", kFloat, {1})}, {value("y", kString, {1})});
  string_out.graph->node[0].attribute = to(kString);
  const std::string reads = " (it reads float32, int8, uint8, int32, int64 and bool): ";
  const std::string in_float32 = reads + "calibrate the model in float32 instead (";
  struct Row {
    npu_onnx::ModelProto m;
    std::string outer, root;
  };
  const Row rows[] = {
      {wide, "not implemented: Double",
       "tensor 'd' (the output of node 'to_double' (Cast)) and 1 more tensor are float64, and the calibrator reads "
       "no float64 values" + in_float32 + "export it so that no float64 value is left between its nodes; a Cast to "
       "float64 that only Casts back to float32 goes with the simplifications before the import)"},
      {double_in, "not implemented: Double",
       "input 'x' is float64, and the calibrator reads no float64 values" + in_float32 + "export it with a float32 "
       "input in place of the float64 one, and cast the data to float32 before the run)"},
      {unsigned_between, "not implemented: Uint32",
       "tensor 'd' (the output of node 'to_double' (Cast)) and 1 more tensor are uint32, and the calibrator reads "
       "no uint32 values" + reads + "give it int32 or int64 values instead (export it so that no uint32 value is left "
       "between its nodes), or keep the model on ONNX Runtime unquantized where its nodes need uint32"},
      {string_out, "not implemented: String",
       "tensor 'y' (the output of a Cast without a name, writing 'y') is string, and the calibrator reads no string "
       "values" + reads + "no calibration or NPU operator takes string values: keep the model on ONNX Runtime "
       "unquantized, or calibrate and quantize the part without them as a model of its own"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root);
    try {
      Calibrator bad(row.m.encode_to_vec(), CalibrationMethod::MinMaxAsym);
      FAIL();
    } catch (const CalibrationError& e) {
      EXPECT_EQ(std::string(e.what()), row.outer);
      EXPECT_EQ(e.root_message(), row.root);
    }
  }
}

// collect_all feeds sample k while it runs k + 1: the result must be that of one collect per
// sample, whatever the number of workers.
TEST(CalibratorTest, CollectAllMatchesOneCollectPerSample) {
  std::vector<std::vector<npu_ir_common::Buffer>> samples;
  for (int s = 0; s < 5; ++s) samples.push_back({floats({float(s) - 2.5f, 0.5f * float(s * s), -1.0f / float(s + 1)})});
  for (auto method : {CalibrationMethod::MinMaxSym, CalibrationMethod::EntropyAsym, CalibrationMethod::PercentileSym}) {
    Calibrator one_by_one(small_model(), method);
    for (const auto& sample : samples) one_by_one.collect(sample);
    for (std::size_t workers : {1, 4}) {
      // Polled, the work goes on other threads; the result is the same.
      for (bool polled : {false, true}) {
        Calibrator all(small_model(), method);
        std::size_t next = 0, polls = 0;
        const auto caller = std::this_thread::get_id();
        bool elsewhere = false;
        npu_utils::parallel::with_workers(workers, [&] {
          all.collect_all(
              [&]() -> std::optional<std::vector<npu_ir_common::Buffer>> {
                elsewhere |= std::this_thread::get_id() != caller;
                if (next == samples.size()) return std::nullopt;
                return samples[next++];
              },
              polled ? std::function<void()>([&] {
                elsewhere |= std::this_thread::get_id() != caller;
                ++polls;
              })
                     : std::function<void()>());
        });
        EXPECT_EQ(all.compute_range(), one_by_one.compute_range()) << method_name(method) << ", " << workers;
        EXPECT_FALSE(elsewhere);
        if (polled) { EXPECT_GE(polls, samples.size() + 1); }  // before every sample asked for
      }
    }
  }
}

// A node output whose declared shape the run contradicts (shape inference could not know it) is
// still collected, one sample or several at a time, as from the model that declares it right.
TEST(CalibratorTest, OutputShapeThatTheRunContradictsIsCollected) {
  auto reshaped = [](std::vector<Dim> declared) {
    return model({node("Reshape", {"x", "k"}, {"y"}), node("Neg", {"y"}, {"z"})},
                 {value("x", kFloat, {6}), value("k", kInt64, {2})}, {value("z", kFloat, declared)},
                 {value("y", kFloat, declared)})
        .encode_to_vec();
  };
  const std::vector<std::int64_t> k{2, 3};
  std::vector<std::vector<npu_ir_common::Buffer>> samples;
  for (int s = 0; s < 6; ++s) {
    samples.push_back({floats({float(s), -1, 2, 0.5f * float(s), -3, float(s * s)}),
                       npu_ir_common::Buffer::from_slice(std::span<const std::int64_t>(k))});
  }
  Calibrator right(reshaped({2, 3}), CalibrationMethod::EntropyAsym);
  for (const auto& sample : samples) right.collect(sample);
  for (std::size_t workers : {1, 4}) {
    Calibrator wrong(reshaped({3, 2}), CalibrationMethod::EntropyAsym);
    wrong.collect(samples[0]);
    std::size_t next = 1;
    npu_utils::parallel::with_workers(workers, [&] {
      wrong.collect_all([&]() -> std::optional<std::vector<npu_ir_common::Buffer>> {
        if (next == samples.size()) return std::nullopt;
        return samples[next++];
      });
    });
    EXPECT_EQ(wrong.compute_range(), right.compute_range()) << workers;
  }
}

// A poll that throws stops the collection: its exception is raised (not the runs' own failures),
// the samples fed before stay collected, nothing is asked for after it, and the calibrator goes on
// working afterwards.
TEST(CalibratorTest, APollThatThrowsStopsTheCollection) {
  for (std::size_t workers : {1, 4}) {
    for (std::size_t stop_at : {1, 3, 6}) {
      Calibrator cal(small_model(), CalibrationMethod::MinMaxAsym);
      std::size_t asked = 0, polls = 0;
      bool asked_after_stop = false;
      const std::string error = error_of([&] {
        npu_utils::parallel::with_workers(workers, [&] {
          cal.collect_all(
              [&]() -> std::optional<std::vector<npu_ir_common::Buffer>> {
                asked_after_stop |= polls >= stop_at;
                const std::size_t k = asked++;
                if (k == 50) return std::nullopt;
                return std::vector{floats({-float(k), 0, 0})};
              },
              [&] {
                if (++polls == stop_at) throw npu::Error("stop");
              });
        });
      });
      EXPECT_EQ(error, "stop") << workers << ", " << stop_at;
      EXPECT_FALSE(asked_after_stop);
      EXPECT_LT(asked, 50u);
      // Whatever was fed is among the samples asked for.
      auto ranges = ranges_of(cal);
      if (!ranges.empty()) { EXPECT_GT(ranges["x"].first, -double(asked)); }
      cal.collect({floats({-70, 1, 1})});
      EXPECT_EQ(ranges_of(cal)["x"], Range(-70, 1));
    }
  }
}

// A failing sample, or a failure to get one, ends the collection there: what came before is
// collected, nothing after it is even asked for.
TEST(CalibratorTest, CollectAllStopsAtTheFirstFailureInSampleOrder) {
  struct Case {
    std::size_t failing;
    bool next_throws;  // else the sample has two inputs
    std::string message;
  };
  for (const Case& c : {Case{0, false, "expected 1 input(s) but got 2"}, Case{2, false, "expected 1 input(s) but got 2"},
                        Case{2, true, "no sample"}}) {
    Calibrator cal(small_model(), CalibrationMethod::MinMaxAsym);
    std::size_t asked = 0;
    const std::string error = error_of([&] {
      cal.collect_all([&]() -> std::optional<std::vector<npu_ir_common::Buffer>> {
        const std::size_t k = asked++;
        if (k == c.failing && c.next_throws) throw npu::Error("no sample");
        if (k == c.failing) return std::vector{floats({1, 1, 1}), floats({1, 1, 1})};
        return std::vector{floats({float(k), 1, 1})};
      });
    });
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(asked, c.failing + 1);
    auto ranges = ranges_of(cal);
    if (c.failing == 0) {
      EXPECT_TRUE(ranges.empty());
    } else {
      EXPECT_EQ(ranges["x"], Range(0, float(c.failing - 1)));
    }
  }
}

// With several runs in flight, a failure found early in a later sample (a wrong input count, a
// failed `next`) still waits for the earlier samples, and the first failure in sample order is
// the one raised; `next` is only ever called on the calling thread (Python's iterator needs it).
TEST(CalibratorTest, CollectAllSideBySideRaisesTheFirstFailureInSampleOrder) {
  struct Case {
    std::vector<std::size_t> bad_bytes;  // samples whose run fails ("a buffer of 12 + k bytes ...")
    std::size_t two_inputs;              // a sample with one input too many (or none: 99)
    std::size_t next_throws;             // the sample `next` cannot give (or none: 99)
    std::size_t failing;
  };
  const auto bad_sample = [](std::size_t k) { return npu_ir_common::Buffer::allocate(12 + k); };
  for (const Case& c : {Case{{2}, 4, 99, 2}, Case{{3, 5}, 99, 99, 3}, Case{{2}, 99, 3, 2}, Case{{}, 99, 2, 2},
                        Case{{6}, 1, 99, 1}, Case{{}, 99, 99, 12}}) {
    Calibrator cal(small_model(), CalibrationMethod::MinMaxAsym);
    std::string expected = "<no error>";
    if (c.failing == c.next_throws) expected = "no sample";
    if (c.failing == c.two_inputs) expected = "expected 1 input(s) but got 2";
    if (c.failing < 12 && expected == "<no error>") expected = error_of([&] { cal.collect({bad_sample(c.failing)}); });
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    std::size_t asked = 0;
    const std::string error = error_of([&] {
      npu_utils::parallel::with_workers(4, [&] {
        cal.collect_all([&]() -> std::optional<std::vector<npu_ir_common::Buffer>> {
          elsewhere |= std::this_thread::get_id() != caller;
          const std::size_t k = asked++;
          if (k == 12) return std::nullopt;
          if (k == c.next_throws) throw npu::Error("no sample");
          if (k == c.two_inputs) return std::vector{floats({1, 1, 1}), floats({1, 1, 1})};
          if (std::find(c.bad_bytes.begin(), c.bad_bytes.end(), k) != c.bad_bytes.end()) {
            return std::vector{bad_sample(k)};
          }
          return std::vector{floats({float(k), 1, 1})};
        });
      });
    });
    EXPECT_EQ(error, expected) << c.failing;
    EXPECT_FALSE(elsewhere);
    auto ranges = ranges_of(cal);
    const double last = double(std::min<std::size_t>(c.failing, 12)) - 1;  // samples 0 .. last, each [k, 1, 1]
    EXPECT_EQ(ranges["x"], Range(0, std::max(last, 1.0))) << c.failing;
  }
}

TEST(CalibratorTest, EveryMethodOnAConvolution) {
  const auto bytes = with_value_info(node_test("test_conv_with_strides_padding") / "model.onnx");
  for (unsigned m = 0; m < 10; ++m) {
    Calibrator c(bytes, CalibrationMethod(m));
    // Non-negative data keeps the histograms one-sided, so the asymmetric searches stay quick.
    for (std::uint64_t s = 0; s < 3; ++s) c.collect({random_floats(35, s, 0, 1), random_floats(9, 100 + s, 0, 1)});
    auto ranges = c.compute_range();
    EXPECT_EQ(ranges.size(), 3u) << method_name(CalibrationMethod(m));
    for (const auto& [name, r] : ranges) {
      EXPECT_LE(r.first, r.second) << name;
      if (m >= 2) {
        EXPECT_EQ(r.first, 0.0) << name;  // histograms are anchored at zero
      }
    }
  }
}

// x + w, w a Constant node's [1, 3] weight, which the session holds as an initializer: it is
// calibrated from its values, and a further sample after restored statistics that its values
// cannot have made is refused, naming it, rather than giving it a range of counts it cannot hold.
TEST(CalibratorTest, AConstantWeightIsCalibratedFromItsValues) {
  npu_onnx::NodeProto constant = node("Constant", {}, {"w"});
  constant.name = "c";
  npu_onnx::AttributeProto& attribute = constant.attribute.emplace_back();
  attribute.name = "value";
  attribute.type = npu_onnx::AttributeType::Tensor;
  npu_onnx::TensorProto& t = attribute.t.emplace();
  t.dims = {1, 3};
  t.data_type = kFloat;
  t.float_data = {-0.5f, 2.0f, 1.0f};
  npu_onnx::NodeProto add = node("Add", {"x", "w"}, {"y"});
  add.name = "add";
  const auto bytes = model({constant, add}, {value("x", kFloat, {1, 3})}, {value("y", kFloat, {1, 3})},
                           {value("w", kFloat, {1, 3})})
                         .encode_to_vec();
  Calibrator c(bytes, CalibrationMethod::EntropyAsym);
  c.keep_all_methods();
  for (std::uint64_t s = 0; s < 2; ++s) c.collect({random_floats(3, s)});
  const std::vector<TensorStatistics> saved = c.statistics();
  const auto w = std::find_if(saved.begin(), saved.end(), [](const TensorStatistics& s) { return s.name == "w"; });
  ASSERT_NE(w, saved.end());
  EXPECT_EQ(std::make_pair(w->min, w->max), std::make_pair(-0.5, 2.0));
  std::uint64_t counted = w->values.zero_bin;
  for (const auto* side : {&w->values.neg_hist, &w->values.pos_hist}) {
    for (std::uint64_t n : *side) counted += n;
  }
  EXPECT_EQ(counted, 6u);  // its three values, at each of the two samples
  // Restored as they were, a sample adds to them; with a histogram of twice the width, it is refused.
  Calibrator restored(bytes, CalibrationMethod::EntropyAsym);
  restored.restore_statistics(saved, 2);
  restored.collect({random_floats(3, 2)});
  std::vector<TensorStatistics> other = saved;
  other[std::size_t(w - saved.begin())].values.width *= 2;
  Calibrator refused(bytes, CalibrationMethod::EntropyAsym);
  refused.restore_statistics(other, 2);
  const std::vector<TensorStatistics> before = refused.statistics();
  EXPECT_EQ(error_of([&] { refused.collect({random_floats(3, 2)}); }),
            "tensor 'w' (the output of node 'c' (Constant)), a constant, cannot take sample 2 (counted from 0): the "
            "statistics restored for it are not those its values give; collect the samples again without the "
            "restored ones");
  // The refused sample changes nothing: x and y, fed beside w, are as they were.
  EXPECT_EQ(refused.statistics(), before);
  EXPECT_EQ(refused.collected(), 2u);
}

}  // namespace
}  // namespace npu_quantizer
