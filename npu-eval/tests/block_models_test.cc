// The blocks real models are made of, each taken through every calibration method, quantize, the
// host run and the comparison with ONNX Runtime's float model: one table of models with the SQNR
// each method reached on each output (the guard is that figure less 3 dB), walked by one test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "npu_eval/evaluation.h"
#include "npu_eval/figures.h"
#include "npu_eval/float_run.h"
#include "npu_eval/host_run.h"
#include "npu_eval/loss_ranking.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_eval/samples.h"
#include "npu_onnx/shape_inference.h"
#include "block_models.h"
#include "onnx_fixture.h"
#include "npu_utils/testing.h"
#include "quorvia_quantizer/placement.h"

namespace npu_eval {
namespace {

using namespace npu_ir::testing;
using namespace block_models;

// The SQNR (dB) each method reached on one output, in method order (MIN_MAX_ASYM .. SQNR_SYM), on
// 8 calibration and 32 other evaluation samples unless the row says otherwise. The test
// npu_eval.blocks_vantorin holds the second NPU generation to the same figures.
using Figures = std::array<double, 10>;

struct Block {
  const char* name;               // the entry of block_models::entries()
  std::vector<Figures> outputs;  // one row per declared output
  std::size_t evaluation = 32;
  double top1 = 0;  // the least top-1 agreement of a classifier output, when set
  bool fold = false;  // its constant subgraphs folded first, as the tools do by default
};
std::string test_name(const Block& block) { return std::string(block.name) + (block.fold ? "_folded" : ""); }
void PrintTo(const Block& block, std::ostream* os) { *os << test_name(block); }

const Block kBlocks[] = {
    {"one_softmax", {{49.2, 49.2, 49.2, 49.2, 49.2, 49.2, 48.6, 48.6, 48.6, 48.6}}},
    {"classifier", {{32.2, 31.9, 32.2, 30.4, 32.2, 31.9, 32.0, 31.8, 31.9, 31.9}}, 64, 0.9},
    {"attention", {{39.1, 41.4, 39.2, 41.9, 39.2, 41.6, 38.9, 41.5, 39.2, 41.6}}},
    {"attention_two_tokens", {{32.6, 37.0, 31.2, 37.1, 32.8, 37.1, 32.4, 36.9, 32.6, 37.3}}},
    {"unet_step", {{39.0, 38.8, 36.0, 37.6, 39.0, 38.8, 39.1, 38.9, 39.0, 39.0}}},
    {"decoder", {{37.6, 37.0, 37.6, 36.8, 37.6, 37.0, 37.4, 36.9, 37.5, 36.9}}},
    {"grouped_decoder", {{37.0, 37.2, 33.5, 35.4, 37.0, 37.2, 36.8, 37.2, 36.9, 37.2}}},
    {"depthwise_decoder", {{40.0, 38.8, 40.1, 39.0, 40.1, 39.0, 40.1, 39.0, 40.1, 38.9}}},
    {"group4_decoder", {{37.8, 37.4, 37.7, 37.4, 37.8, 37.4, 37.8, 37.4, 37.8, 37.4}}},
    {"mobilenet_v3", {{48.1, 45.0, 47.4, 44.7, 48.1, 45.0, 47.9, 44.9, 48.1, 44.9}}},
    {"gelu_mlp", {{36.0, 35.1, 32.1, 29.4, 36.1, 35.1, 36.2, 35.2, 36.4, 35.0}}},
    {"split_slice_concat", {{42.4, 41.7, 35.9, 41.5, 42.4, 41.7, 42.3, 41.9, 42.4, 41.7}}},
    {"pad_conv_clip_pool", {{41.3, 41.5, 36.8, 36.7, 41.3, 41.4, 41.3, 41.4, 41.2, 41.3}}},
    {"resize_cubic_empty_roi", {{35.3, 35.5, 32.1, 35.1, 35.3, 35.5, 35.2, 35.6, 35.3, 35.6}}},
    {"resize_empty_roi", {{33.6, 36.0, 31.1, 36.0, 33.6, 36.0, 33.2, 36.0, 33.5, 36.0}}},
    // A sample taking the other branch on the host would bring it near 13 dB.
    {"keyword_classifier", {{32.7, 33.0, 32.8, 33.1, 32.8, 33.1, 32.9, 33.1, 32.8, 33.1}}, 16},
    {"channel_last", {{42.6, 41.6, 41.9, 41.2, 42.6, 41.6, 42.4, 41.6, 42.6, 41.6}}},
    {"face_detector",
     {{38.2, 38.2, 29.7, 29.7, 38.2, 38.2, 39.1, 39.0, 39.0, 38.8}, {41.3, 41.0, 34.6, 34.5, 41.8, 41.6, 42.8, 42.3, 42.5, 42.3}}},
    {"keyword_spotting", {{42.1, 42.0, 40.1, 40.2, 42.4, 42.1, 42.5, 42.5, 42.5, 42.2}}, 32, 0.9},
    {"pad_from_constants", {{36.5, 38.5, 35.7, 36.7, 36.4, 38.5, 36.0, 38.6, 36.3, 38.5}}},
    // Folded, the Clip, Pad and Conv above are the NPU's too.
    {"pad_from_constants", {{33.6, 33.6, 32.8, 33.6, 33.6, 33.6, 33.4, 33.5, 33.5, 33.6}}, 32, 0, true},
    {"reshape_from_shape", {{39.3, 38.5, 39.1, 38.7, 39.1, 38.7, 38.8, 38.6, 39.1, 38.4}}, 32, 0.9, true},
    {"resize_from_constants", {{33.6, 36.0, 31.1, 36.0, 33.6, 36.0, 33.2, 36.0, 33.5, 36.0}}, 32, 0, true},
    // As given, the sizes' arithmetic stays exact on ONNX Runtime: every method gives the Resize
    // 16 x 16, where quantizing the float product once gave 15 x 15.
    {"resize_from_constants", {{39.4, 39.5, 34.2, 39.4, 39.4, 39.4, 39.3, 39.4, 39.4, 39.4}}},
    {"resize_from_int64_sizes", {{39.4, 39.5, 34.2, 39.4, 39.4, 39.4, 39.3, 39.4, 39.4, 39.4}}},
    {"resize_from_int64_sizes", {{33.6, 36.0, 31.1, 36.0, 33.6, 36.0, 33.2, 36.0, 33.5, 36.0}}, 32, 0, true},
    {"leaky_relu_max", {{33.1, 31.4, 18.4, 25.7, 32.7, 31.0, 33.4, 29.9, 33.0, 30.6}}, 32, 0, true},
    {"qlinear_conv_relu", {{43.6, 43.6, 48.1, 48.1, 48.7, 48.7, 40.0, 40.0, 39.9, 39.9}}},
    {"qlinear_conv_s8_weights", {{49.0, 49.0, 54.4, 54.4, 54.4, 54.4, 45.0, 45.0, 45.0, 45.0}}},
    {"qlinear_conv_between_convs", {{31.0, 30.9, 30.5, 30.7, 31.0, 30.9, 31.0, 30.9, 31.0, 30.9}}},
    {"qdq_decoder", {{36.5, 36.1, 36.1, 35.3, 36.3, 35.9, 36.2, 35.9, 36.2, 35.9}}},
    {"qdq_mobilenet_block", {{40.5, 36.5, 31.9, 31.5, 40.5, 36.5, 39.9, 36.3, 39.9, 36.3}}},
    {"unused_opset_imports", {{49.0, 49.0, 54.4, 54.4, 54.4, 54.4, 45.0, 45.0, 45.0, 45.0}}},
    {"symbol_output", {{51.3, 51.7, 51.3, 51.7, 51.3, 51.7, 51.2, 51.7, 51.2, 51.7}}},
    // 8 evaluation samples: its host run of 256 x 256 inputs takes some milliseconds each.
    {"depthwise_residual", {{30.2, 29.6, 29.2, 27.5, 31.2, 30.7, 30.4, 29.3, 30.1, 29.8}}, 8},
    {"separable_1xk", {{28.2, 26.8, 28.2, 26.3, 28.4, 26.5, 28.4, 26.7, 28.4, 26.4}}},
    // Against the model as given, its activations quantized per run on ONNX Runtime.
    {"dynamic_quantized_convs", {{36.5, 36.1, 36.6, 35.9, 36.5, 36.3, 36.6, 36.1, 36.6, 36.0}}, 32, 0.9, true},
    // 8 evaluation samples, as depthwise_residual.
    {"inverted_residual_backbone", {{29.7, 29.6, 29.0, 29.0, 30.3, 30.2, 30.6, 30.2, 30.3, 30.0}}, 8},
    {"stft_front_end", {{36.8, 36.8, 36.0, 36.0, 36.1, 36.1, 36.7, 36.7, 36.8, 36.8}}},
    // last_hidden_state, then pooler_output: the second generation's figures (the first reaches
    // 33.5-34.5 and 28.8-32.5 dB).
    {"bert_encoder",
     {{30.0, 29.6, 30.2, 29.7, 30.2, 29.9, 30.1, 29.9, 30.2, 29.8}, {29.5, 29.1, 29.0, 27.6, 29.6, 29.1, 29.2, 28.9, 29.7, 28.8}}},
};

class BlockModel : public ::testing::TestWithParam<Block> {};

TEST_P(BlockModel, EveryMethodQuantizesAndRunsCloseToTheFloatModel) {
  const Block& block = GetParam();
  const Entry& entry = block_models::entry(block.name);
  const FloatModel model = entry.load(block.fold);
  const auto calibration = entry.samples(model, entry.calibration, 0);
  const auto evaluation = entry.samples(model, block.evaluation, 1);
  const References refs = float_references(model, evaluation, false);
  for (int m = 0; m < 10; ++m) {
    const MethodResult r =
        evaluate_method(model, static_cast<npu_quantizer::CalibrationMethod>(m), calibration, evaluation, refs, false);
    SCOPED_TRACE(r.method);
    ASSERT_EQ(r.failure, "");
    ASSERT_EQ(r.outputs.size(), block.outputs.size());
    for (std::size_t o = 0; o < r.outputs.size(); ++o) {
      const Accuracy& a = r.outputs[o].accuracy;
      std::printf("%s %s: %s\n", test_name(block).c_str(), r.method.c_str(), output_line(r.outputs[o]).c_str());
      EXPECT_GE(a.sqnr_db(), block.outputs[o][m] - 3.0) << output_line(r.outputs[o]);
      if (block.top1 > 0) {
        EXPECT_GE(static_cast<double>(a.agreeing_rows()), block.top1 * static_cast<double>(a.rows()))
            << output_line(r.outputs[o]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockModel, ::testing::ValuesIn(kBlocks),
                         [](const ::testing::TestParamInfo<Block>& info) { return test_name(info.param); });

// Constant chains as exporters write them (a Reshape target from Shape, Gather, Unsqueeze and
// Concat; pads and Resize sizes from Constants), and Max with a constant after LeakyRelu: once
// folded and simplified, every operator is the NPU's, and ONNX Runtime gives the float model's
// outputs bit for bit before and after.
TEST(BlockModels, ConstantChainsFoldedRunOnTheNpuWithTheSameFloatOutputs) {
  for (const char* name : {"reshape_from_shape", "pad_from_constants", "resize_from_constants", "resize_from_int64_sizes",
                           "leaky_relu_max"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> onnx = block_models::entry(name).build();
    const FloatModel given = load_model(onnx), folded = load_model(onnx, {}, true);
    ASSERT_TRUE(folded.folding.has_value());
    std::printf("%s: %s\n", name, folded.folding->c_str());
    const auto samples = generate_samples(given, 4, 0);
    const FloatRunner before(given, false), after(folded, false);
    for (const Sample& sample : samples) {
      const std::vector<Buffer> x = before.run(sample), y = after.run(sample);
      ASSERT_EQ(x.size(), y.size());
      for (std::size_t k = 0; k < x.size(); ++k) EXPECT_TRUE(std::ranges::equal(x[k].as_bytes(), y[k].as_bytes()));
    }
    const MethodResult unfolded = evaluate_method(given, npu_quantizer::CalibrationMethod::MinMaxAsym, samples, samples,
                                                  float_references(given, samples, false), false);
    const MethodResult r = evaluate_method(folded, npu_quantizer::CalibrationMethod::MinMaxAsym, samples, samples,
                                           float_references(folded, samples, false), false);
    ASSERT_EQ(unfolded.failure, "");
    ASSERT_EQ(r.failure, "");
    ASSERT_FALSE(r.placement.empty() || unfolded.placement.empty());
    std::printf("%s as given: %s\n", name, unfolded.placement[0].c_str());
    EXPECT_EQ(unfolded.placement[0].rfind("on ONNX Runtime (the host): 0 of", 0), std::string::npos) << unfolded.placement[0];
    EXPECT_EQ(r.placement[0].rfind("on ONNX Runtime (the host): 0 of", 0), 0u) << r.placement[0];
  }
}

// A dynamically quantized model, folded, runs wholly on the NPU (its products made float), and
// its float reference is ONNX Runtime's run of the model as given, not of the rewritten one; as
// given, its integer operators stay on the host.
TEST(BlockModels, ADynamicallyQuantizedModelRunsOnTheNpuMeasuredAgainstTheModelAsGiven) {
  const Entry& entry = block_models::entry("dynamic_quantized_convs");
  const FloatModel folded = entry.load(true), given = entry.load(false);
  ASSERT_TRUE(folded.folding.has_value());
  EXPECT_EQ(*folded.folding,
            "folded 4 constant operators (Reshape 4) into 4 initializers before the import; simplified 6 operators "
            "(ConvInteger to Conv 5, MatMulInteger to MatMul 1)");
  ASSERT_TRUE(folded.given.has_value());
  EXPECT_FALSE(given.given.has_value());
  const auto samples = entry.samples(folded, 4, 1);
  const References refs = float_references(folded, samples, false), own = float_references(given, samples, false);
  FloatModel rewritten = folded;
  rewritten.given.reset();
  const FloatRunner rewritten_run(rewritten, false);
  for (std::size_t s = 0; s < samples.size(); ++s) {
    EXPECT_EQ(refs.values.at(s), own.values.at(s));
    EXPECT_NE(values_of(rewritten_run.run(samples[s]).at(0), rewritten_run.infos()[0]), refs.values[s][0]);
  }
  const auto calibration = entry.samples(folded, entry.calibration, 0);
  const MethodResult r =
      evaluate_method(folded, npu_quantizer::CalibrationMethod::MinMaxAsym, calibration, samples, refs, false);
  const MethodResult as_given =
      evaluate_method(given, npu_quantizer::CalibrationMethod::MinMaxAsym, calibration, samples, own, false);
  ASSERT_EQ(r.failure, "");
  ASSERT_EQ(as_given.failure, "");
  ASSERT_FALSE(r.placement.empty());
  EXPECT_EQ(r.placement[0], "on ONNX Runtime (the host): 0 of 12 operators");
  EXPECT_EQ(r.host_operators, 0u);
  EXPECT_GT(as_given.host_operators, 0u);
  // As given, what runs where says that folding moves them.
  EXPECT_NE(std::find(as_given.placement.begin(), as_given.placement.end(),
                      std::string(quorvia_quantizer::kDynamicFoldingAdvice)),
            as_given.placement.end());
}

// A model load_model made goes to ONNX Runtime without its checks and shape inference again: the
// session gets the bytes the full path makes, for the declared outputs and with every tensor exposed,
// and the runner's descriptions and outputs are those of a runner of the same model put together by
// hand (which takes the full path).
TEST(BlockModels, TheFloatRunOfALoadedModelSkipsNothingItsSessionSees) {
  using Executor = npu_quantizer::OnnxRuntimeExecutor;
  for (const auto& [name, fold] : std::vector<std::pair<const char*, bool>>{
           {"attention", false}, {"classifier", true}, {"dynamic_quantized_convs", true}, {"qlinear_conv_relu", false}}) {
    SCOPED_TRACE(name);
    const FloatModel loaded = block_models::entry(name).load(fold);
    ASSERT_TRUE(loaded.checked);
    npu_onnx::ModelProto exposed = npu_onnx::described_copy(loaded.reference());
    exposed.expose_computed_outputs();
    for (const bool plain : {false, true}) {
      const npu_quantizer::SessionMaking making{.plain_memory = plain, .any_output_type = true};
      EXPECT_EQ(Executor::checked_session_model_bytes(loaded.reference(), making),
                Executor::session_model_bytes(loaded.reference(), making));
      EXPECT_EQ(Executor::checked_session_model_bytes(loaded.reference(), exposed, making),
                Executor::session_model_bytes(loaded.reference(), exposed, making));
    }
    FloatModel by_hand = loaded;
    by_hand.checked = false;
    const auto samples = generate_samples(loaded, 2, 3);
    for (const bool all_tensors : {false, true}) {
      const FloatRunner fast(loaded, all_tensors), full(by_hand, all_tensors);
      ASSERT_EQ(fast.names(), full.names());
      EXPECT_EQ(fast.shapes(), full.shapes());
      for (const Sample& sample : samples) {
        const std::vector<Buffer> x = fast.run(sample), y = full.run(sample);
        ASSERT_EQ(x.size(), y.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
          EXPECT_TRUE(std::ranges::equal(x[k].as_bytes(), y[k].as_bytes())) << fast.names()[k];
        }
      }
    }
  }
}

// As given (not folded), a Resize's sizes computed from its input's Shape stay exact on ONNX
// Runtime where they are computed, in Int64 or in float between Casts, and what runs where says why; MSE_ASYM clipped the
// float product to 15.x before, a Resize of [1, 2, 15, 15] that ONNX Runtime refused.
TEST(BlockModels, ShapeArithmeticAsGivenStaysExactOnTheHost) {
  const std::string reason = "it computes only shape values (the 'sizes' of Resize 'resize'), which stay exact on ONNX "
                             "Runtime";
  const struct {
    const char* name;
    std::vector<std::string> lines;  // the host kinds' lines of the shape values
  } cases[] = {
      // The Slice and the Concat only move integers: exact on the NPU, they stay there.
      {"resize_from_constants", {"  Cast 2: " + reason, "  Mul 1: " + reason}},
      {"resize_from_int64_sizes", {"  Mul 1: " + reason}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FloatModel model = block_models::entry(c.name).load(false);
    const auto samples = generate_samples(model, 4, 0);
    const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MseAsym, samples, samples,
                                           float_references(model, samples, false), false);
    ASSERT_EQ(r.failure, "");
    std::vector<std::string> lines;
    for (const std::string& line : r.placement) {
      if (line.find(reason) != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_GT(r.outputs[0].accuracy.sqnr_db(), 30.0) << output_line(r.outputs[0]);
  }
}

// What runs where says which node lost the shapes, and what made it so, rather than only that the
// nodes after it have dynamic shapes.
TEST(BlockModels, ThePlacementNamesThePadWhosePadsAreComputedAsWhereShapesAreFirstLost) {
  const FloatModel model = load_model(pad_from_constants());
  const auto samples = generate_samples(model, 2, 0);
  const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym, samples, samples,
                                         float_references(model, samples, false), false);
  ASSERT_EQ(r.failure, "");
  for (const std::string& line : r.placement) std::printf("%s\n", line.c_str());
  const std::vector<std::string> expected = {
      // The Clip's bounds, Constant nodes, are read as initializers': it is the NPU's.
      "on ONNX Runtime (the host): 2 of 5 operators, by ONNX kind and the importer's reason:",
      "  the first operator whose output shape is unknown: Pad 'pad'; its input 'pads' is computed by Concat "
      "'pads_concat', whose values shape inference does not know",
      // The kinds left on the host for the lost shape alone follow the line that says why.
      "  Conv 1: c2 has dynamic shape",
      "  and 1 more kind for the same cause: Pad 1",
      std::string(quorvia_quantizer::kFoldingAdvice)};
  ASSERT_GE(r.placement.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(r.placement.begin(), r.placement.begin() + expected.size()), expected);
  for (const std::string& line : r.placement) EXPECT_LT(line.size(), 200u) << line;
}

// A QLinear operator of a Uint8 input and Int8 weights (ONNX Runtime's usual form, per channel or
// per tensor) runs on ONNX Runtime, and what runs where names it and both kinds, and that the
// model's own integer operators stay there; one of Uint8 weights stays on the NPU.
TEST(BlockModels, AQLinearOperatorOfUint8InputAndInt8WeightsRunsOnTheHostWithItsReason) {
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<std::int32_t> code(-60, 60);
  std::vector<std::int32_t> w(16 * 8);
  for (std::int32_t& v : w) v = code(rng);
  const std::vector<std::uint8_t> matmul =
      model({.nodes = {node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"}),
                       node("QLinearMatMul", {"xq", "sx", "zx", "w", "sw", "zw", "sy", "zy"}, {"yq"}, {}, "qmm"),
                       node("DequantizeLinear", {"yq", "sy", "zy"}, {"y"})},
             .inputs = {vi("x", kFloat, {1, 16})},
             .outputs = {vi("y", kFloat, {1, 8})},
             .initializers = {init_f("sx", {}, {1.0f / 255}), init_i("zx", kUint8, {}, {0}),
                              init_i("w", kInt8, {16, 8}, w), init_f("sw", {}, {0.01f}), init_i("zw", kInt8, {}, {0}),
                              init_f("sy", {}, {0.02f}), init_i("zy", kUint8, {}, {128})}})
          .encode_to_vec();
  const std::string conv = "  QLinearConv 1: QLinearConv 'qconv' takes a Uint8 input with Int8 weights, which the NPU "
                           "does not compute together";
  const struct {
    const char* name;
    std::vector<std::uint8_t> onnx;
    std::string reason;  // empty: nothing on the host
    const char* kind;
  } cases[] = {
      {"per channel", qlinear_conv_s8_weights(true), conv, "QLinearConv"},
      {"per tensor", qlinear_conv_s8_weights(false), conv, "QLinearConv"},
      {"QLinearMatMul", matmul,
       "  QLinearMatMul 1: QLinearMatMul 'qmm' takes a Uint8 input with Int8 weights, which the NPU does not compute "
       "together",
       "QLinearMatMul"},
      {"Uint8 weights", qlinear_conv_relu(), "", "QLinearConv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FloatModel model = load_model(c.onnx);
    const auto samples = generate_samples(model, 4, 0);
    const References refs = float_references(model, samples, false);
    const MethodResult r = evaluate_method(model, npu_quantizer::CalibrationMethod::MinMaxAsym, samples, samples, refs, false);
    ASSERT_EQ(r.failure, "");
    for (const std::string& line : r.placement) std::printf("%s\n", line.c_str());
    const bool named = std::find(r.placement.begin(), r.placement.end(), c.reason) != r.placement.end();
    EXPECT_EQ(named, !c.reason.empty());
    // And that the model's own integer operators stay there.
    const std::string integer = std::string("  the model's own integer operators (") + c.kind +
                                " 1) stay on ONNX Runtime: quantize the float model it came from for the NPU";
    EXPECT_EQ(std::count(r.placement.begin(), r.placement.end(), integer), c.reason.empty() ? 0 : 1);
    ASSERT_FALSE(r.placement.empty());
    EXPECT_EQ(r.placement[0].rfind("on ONNX Runtime (the host): 0 of", 0) == 0, c.reason.empty()) << r.placement[0];
    std::printf("%s: SQNR %s dB\n", c.name, db_text(r.outputs.at(0).accuracy.sqnr_db()).c_str());
    EXPECT_GT(r.outputs.at(0).accuracy.sqnr_db(), 30.0);
  }
}

// Ranges given by hand: the Softmax output keeps a range it may take ([0.02, 0.26] quantizes as
// [0, 0.26]), one it may not gives way to the nearest it may, and with one left out the Softmax
// stays float, on ONNX Runtime: the NPU makes no codes of no range.
TEST(BlockModels, ASoftmaxWithHandGivenRangesRunsOnTheHost) {
  const FloatModel model = load_model(one_softmax());
  const auto samples = generate_samples(model, 16, 1);
  const References refs = float_references(model, samples, false);
  using Ranges = std::vector<std::pair<const char*, npu_quantizer::TensorRange>>;
  for (const Ranges& hand : {Ranges{{"x", {-5, 5}}, {"y", {0, 1}}}, Ranges{{"x", {-5, 5}}, {"y", {0.02, 0.26}}},
                             Ranges{{"x", {-5, 5}}, {"y", {-0.5, 2}}}, Ranges{{"x", {-5, 5}}}}) {
    npu_quantizer::GivenRanges ranges;
    for (const auto& [name, range] : hand) ranges[npu_ir_common::TensorUid::onnx(name)] = range;
    const npu_ir::Graph graph = quantize(model, ranges);
    Accuracy y;
    for (std::size_t s = 0; s < samples.size(); ++s) {
      const npu_ir::Graph run = run_on_host(graph, model, samples[s]);
      y.add(refs.values[s][0], npu_utils::array_into_vec(run.tensor(run.outputs()[0]).to_f64_array()));
    }
    SCOPED_TRACE(hand.size() == 1 ? "no range for y" : std::to_string(hand[1].second.second));
    std::size_t softmaxes = 0, on_host = 0;
    for (const auto& op : graph.operators()) {
      on_host += op.option.is(npu_ir::OperatorKind::OnnxRuntime);
      if (!op.option.is(npu_ir::OperatorKind::Softmax)) continue;
      ++softmaxes;
      EXPECT_NE(graph.tensor(op.option.first_output()).element_type().kind(), npu_ir_common::ElementKind::Float32);
    }
    EXPECT_EQ(softmaxes, hand.size() == 1 ? 0u : 1u);
    EXPECT_EQ(on_host, hand.size() == 1 ? 1u : 0u);
    std::printf("hand ranges: SQNR %s dB\n", db_text(y.sqnr_db()).c_str());
    // The input's scale of 10/255 dominates the error: 35.5 dB.
    EXPECT_GT(y.sqnr_db(), 32.5);
  }
}

// The classifier's Softmax kept in float (by its op type, as --keep-float Softmax asks): it runs on
// ONNX Runtime with that reason, the rest as before, and the output gains what the NPU's integer
// softmax cost. A name the model lacks is refused naming it.
TEST(BlockModels, TheClassifiersSoftmaxKeptInFloatRunsOnTheHostAndGainsAccuracy) {
  const Entry& entry = block_models::entry("classifier");
  FloatModel model = entry.load();
  const auto calibration = entry.samples(model, entry.calibration, 0);
  const auto evaluation = entry.samples(model, 64, 1);
  const References refs = float_references(model, evaluation, true);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxSym;
  const MethodResult on_npu = evaluate_method(model, method, calibration, evaluation, refs, true);
  model.keep_float = npu_ir::checked_keep_float(*model.proto.graph, {"Softmax"}, "--keep-float");
  const MethodResult kept = evaluate_method(model, method, calibration, evaluation, refs, true);
  ASSERT_EQ(on_npu.failure, "");
  ASSERT_EQ(kept.failure, "");
  EXPECT_EQ(on_npu.host_operators, 0u);
  EXPECT_EQ(kept.host_operators, 1u);
  ASSERT_GE(kept.placement.size(), 2u);
  EXPECT_EQ(kept.placement[1], "  Softmax 1: kept in float as asked");
  const double before = on_npu.outputs.at(0).accuracy.sqnr_db(), after = kept.outputs.at(0).accuracy.sqnr_db();
  std::printf("classifier, Softmax on the NPU: %s dB; kept in float: %s dB\n", db_text(before).c_str(), db_text(after).c_str());
  for (const auto& t : on_npu.tensors) std::printf("  on the NPU: %s\n", tensor_line(t).c_str());
  for (const auto& t : kept.tensors) std::printf("  kept: %s\n", tensor_line(t).c_str());
  EXPECT_GT(after, before);
  // Every tensor before the Softmax is the same computation: only the output moved.
  for (std::size_t t = 0; t + 1 < kept.tensors.size() && t < on_npu.tensors.size(); ++t) {
    if (kept.tensors[t].source == "y") break;
    EXPECT_EQ(kept.tensors[t].accuracy.sqnr_db(), on_npu.tensors[t].accuracy.sqnr_db()) << kept.tensors[t].source;
  }
  // The per-tensor figures end, where tensors are below a threshold, with the remedy whose measurement
  // gained most (the Softmax's, which the ranking measures too); where none was measured or none
  // bears out, with how many are below and that none is advised.
  model.keep_float = {};
  std::vector<TensorLoss> losses = tensor_losses(on_npu, model);
  EXPECT_EQ(low_tensors_line(on_npu, losses, 100), "4 tensors are below 100.00 dB; no remedy was measured");
  ASSERT_TRUE(on_npu.calibrated);
  measure_remedies(losses, model, method, *on_npu.calibrated, evaluation);
  // Chosen by its gain on the 22 choosing samples; the gain said is the 42 others'.
  const TensorLoss::Trial* best = nullptr;
  for (const TensorLoss& l : losses) {
    for (const TensorLoss::Trial& t : l.trials) {
      if (best == nullptr || t.choosing_gain_db > best->choosing_gain_db) best = &t;
    }
  }
  ASSERT_NE(best, nullptr);
  ASSERT_GT(best->choosing_gain_db, kLeastRemedyGainDb);
  ASSERT_GT(best->gain_db, best->spread_db);
  EXPECT_EQ(low_tensors_line(on_npu, losses, 100),
            "some tensors are below 100.00 dB; the best remedy measured below: --keep-float " + best->keep + " gains +" +
                db_text(best->gain_db) + " dB on the 42 evaluation samples that did not choose it (" +
                interval_text(best->spread_db, 42) + "; chosen on the other 22, the first of every three, where it " +
                "gained +" + db_text(best->choosing_gain_db) + " dB) on 'y' (measured; " + rare_cases_text(42) + ")");
  EXPECT_EQ(low_tensors_line(on_npu, losses, -1000), "every compared tensor is at or above -1000.00 dB");
  // A measurement that gains nothing on the choosing samples advises nothing, whatever the others say.
  for (TensorLoss& l : losses) {
    for (TensorLoss::Trial& t : l.trials) t.choosing_gain_db = std::min(t.choosing_gain_db, 0.05);
  }
  EXPECT_EQ(low_tensors_line(on_npu, losses, 100),
            "4 tensors are below 100.00 dB; no remedy measured is borne out (see each tensor's line below)");

  EXPECT_EQ(npu_utils::testing::error_of([&] { npu_ir::checked_keep_float(*model.proto.graph, {"Softmax", "softmax", "conv9"}, "--keep-float"); }),
            "--keep-float names 'softmax', 'conv9', which are neither a node name, an op type nor a tensor of the "
            "model: give node names or op types it has (Conv, Flatten, Gemm, GlobalAveragePool, Relu, Softmax), or "
            "names of its tensors");
}

// --keep-float names are read against the model as given, before the simplifications folding
// makes: a Max of a constant that became Clip is kept by its op type or its node name as given, and
// a Dropout that went is taken, keeping nothing, with a line that says so. Unknown names are still
// refused, offering the op types of both forms.
TEST(BlockModels, KeepFloatReadsNamesAsTheModelWasGiven) {
  const Entry& entry = block_models::entry("leaky_relu_max");
  FloatModel model = entry.load(true);
  ASSERT_TRUE(std::none_of(model.proto.graph->node.begin(), model.proto.graph->node.end(),
                           [](const npu_onnx::NodeProto& n) { return n.op_type == "Max"; }));
  const auto calibration = entry.samples(model, entry.calibration, 0);
  const auto evaluation = entry.samples(model, 16, 1);
  const References refs = float_references(model, evaluation, false);
  const auto method = npu_quantizer::CalibrationMethod::MinMaxSym;
  const struct {
    std::vector<std::string> keep;
    std::vector<std::string> lines;
    std::size_t host;  // operators kept on ONNX Runtime
  } cases[] = {
      {{"Max"}, {"op type Max (5 nodes, now Clip)"}, 5},
      {{"m1_node"}, {"node 'm1_node' (Max, now Clip)"}, 1},
      // The Clips by their op type now: the same five.
      {{"Clip"}, {"op type Clip (5 nodes)"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep.front());
    model.keep_float = npu_ir::checked_keep_float(model.proto, c.keep, "--keep-float");
    EXPECT_EQ(npu_ir::keep_float_lines(model.proto, c.keep), c.lines);
    const MethodResult r = evaluate_method(model, method, calibration, evaluation, refs, false);
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.host_operators, c.host);
    EXPECT_NE(std::find(r.placement.begin(), r.placement.end(),
                        "  Clip " + std::to_string(c.host) + ": kept in float as asked"),
              r.placement.end());
  }
  EXPECT_EQ(npu_utils::testing::error_of([&] { npu_ir::checked_keep_float(model.proto, {"Maxx"}, "--keep-float"); }),
            "--keep-float names 'Maxx', which is neither a node name, an op type nor a tensor of the model: give node "
            "names or op types it has (Clip, Conv, LeakyRelu, Max, MaxPool), or names of its tensors");

  // Conv, an inference Dropout (removed by the simplifications) and a Relu.
  ModelSpec spec{.nodes = {node("Conv", {"x", "w"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1})}),
                           node("Dropout", {"c", "ratio"}, {"d"}, {}, "dropout"), node("Relu", {"d"}, {"y"})},
                 .inputs = {vi("x", kFloat, {1, 4, 8, 8})},
                 .outputs = {vi("y", kFloat, {1, 8, 8, 8})},
                 .initializers = {init_normal("w", {8, 4, 3, 3}, 12, 0.2f), init_f("ratio", {}, {0.1f})}};
  FloatModel dropout = load_model(npu_ir::testing::model(std::move(spec)).encode_to_vec(), {}, true);
  const std::string removed = "removed before the import (at inference it passes its input on), so nothing needs "
                              "keeping float";
  const struct {
    const char* keep;
    std::string line;
  } gone[] = {
      {"Dropout", "op type Dropout (1 node): " + removed},
      {"dropout", "node 'dropout' (Dropout), " + removed},
      {"d", "tensor 'd' (written by node 'dropout' (Dropout)), " + removed},
  };
  for (const auto& c : gone) {
    SCOPED_TRACE(c.keep);
    EXPECT_EQ(npu_ir::checked_keep_float(dropout.proto, {c.keep}, "--keep-float"), npu_ir::KeepFloat{});
    EXPECT_EQ(npu_ir::keep_float_lines(dropout.proto, {c.keep}), std::vector<std::string>{c.line});
    EXPECT_EQ(npu_ir::keep_float_removed_lines(dropout.proto, {c.keep}), std::vector<std::string>{c.line});
  }
  // What stays is read as before, and a line of what is kept is no removed one.
  EXPECT_EQ(npu_ir::checked_keep_float(dropout.proto, {"Relu"}, "--keep-float"), npu_ir::KeepFloat{"Relu"});
  EXPECT_TRUE(npu_ir::keep_float_removed_lines(dropout.proto, {"Relu"}).empty());

  // A dynamically quantized product, made float before the import, is kept by its op type as given.
  const FloatModel dynamic = block_models::entry("dynamic_quantized_convs").load(true);
  ASSERT_FALSE(npu_ir::checked_keep_float(dynamic.proto, {"MatMulInteger"}, "--keep-float").empty());
  EXPECT_EQ(npu_ir::keep_float_lines(dynamic.proto, {"MatMulInteger"}),
            std::vector<std::string>{"op type MatMulInteger (1 node, now MatMul)"});
}

}  // namespace
}  // namespace npu_eval

namespace npu_eval {
namespace {

// The memory benchmark's models (no test runs them: see large_entries()) take a 1024 x 1024 image
// and give maps of its size, their shapes inferred whole (folded where the entry says so), and are
// found by name.
TEST(BlockModels, TheLargeModelsTakeAnImageOf1024And1024) {
  for (const block_models::Entry& e : block_models::large_entries()) {
    SCOPED_TRACE(e.name);
    const FloatModel m = e.load(e.fold);
    ASSERT_EQ(m.inputs.size(), 1u);
    EXPECT_EQ(m.inputs[0].dims, (std::vector<std::uint64_t>{1, 3, 1024, 1024}));
    const auto& dims = std::get<npu_onnx::Tensor>(*m.proto.graph->output.at(0).type->value).shape->dim;
    ASSERT_EQ(dims.size(), 4u);
    for (std::size_t d : {2, 3}) EXPECT_EQ(std::get<std::int64_t>(*dims[d].value), 1024);
    EXPECT_EQ(m.proto.graph->value_info.size() + 1, m.proto.graph->node.size());
    EXPECT_EQ(&block_models::entry(e.name), &e);
  }
}

}  // namespace
}  // namespace npu_eval
