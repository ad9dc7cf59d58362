// The blocks real models are made of, each taken through every calibration method, quantize, the
// host run and the comparison with ONNX Runtime's float model: one table of models with the SQNR
// each method reached on each output (the guard is that figure less 3 dB), walked by one test.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "host_models.h"
#include "npu_eval.h"

namespace npu_eval {
namespace {

using namespace npu_ir::testing;

using models::Weights;
using models::build;
using models::conv;

std::vector<std::uint8_t> one_softmax() {
  Weights w;
  return build({node("Softmax", {"x"}, {"y"}, {attr_i("axis", 1)})}, vi("x", kFloat, {1, 10}), {vi("y", kFloat, {1, 10})}, w);
}

// Conv, Relu, GlobalAveragePool, Flatten, Gemm, Softmax, fed images of one colour each (below):
// the filters take each colour's mean around mid-grey, its excess and its shortfall apart, so
// that the winning class moves with the colour (7 of the 10 win over the 64 evaluation samples).
// The calibration samples are as many: with fewer, the evaluation's scores often pass beyond the
// calibrated range, and that clipping, not the arithmetic, would set the figures.
std::vector<std::uint8_t> classifier() {
  std::vector<float> filters(6 * 27), bias(6);
  for (int c = 0; c < 3; ++c) {
    for (int t = 0; t < 9; ++t) {
      filters[2 * c * 27 + c * 9 + t] = 1.0f / 9;
      filters[(2 * c + 1) * 27 + c * 9 + t] = -1.0f / 9;
    }
    bias[2 * c] = -0.5f;
    bias[2 * c + 1] = 0.5f;
  }
  Weights w;
  return build({node("Conv", {"x", w.constant("cw", {6, 3, 3, 3}, filters), w.constant("cb", {6}, bias)}, {"c"},
                     {attr_ints("pads", {1, 1, 1, 1})}),
                node("Relu", {"c"}, {"r"}), node("GlobalAveragePool", {"r"}, {"p"}), node("Flatten", {"p"}, {"f"}),
                node("Gemm", {"f", w("gw", {10, 6}, 1.0f), w("gb", {10}, 0.1f)}, {"g"}, {attr_i("transB", 1)}),
                node("Softmax", {"g"}, {"y"}, {attr_i("axis", 1)})},
               vi("x", kFloat, {1, 3, 16, 16}), {vi("y", kFloat, {1, 10})}, w);
}

// Images [1, 3, H, W] of one colour each, drawn per sample, with a little noise: averaged over
// the image, uniform noise alone would give every sample the same features, and a classifier the
// same winner.
std::vector<Sample> coloured_images(const FloatModel& model, std::size_t count, std::uint64_t seed) {
  const std::vector<std::uint64_t>& dims = model.inputs.at(0).dims;
  const std::size_t pixels = dims.at(2) * dims.at(3);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<Sample> out;
  for (std::size_t s = 0; s < count; ++s) {
    std::vector<float> v(dims.at(1) * pixels);
    for (std::size_t c = 0; c < dims.at(1); ++c) {
      const float level = uniform(rng);
      for (std::size_t i = 0; i < pixels; ++i) v[c * pixels + i] = level + 0.1f * (uniform(rng) - 0.5f);
    }
    out.push_back({Buffer::from_slice(std::span<const float>(v))});
  }
  return out;
}

// Layer normalization spelled out, Q/K/V, scaled scores, Softmax, output projection, residual,
// over `s` tokens. The first generation computes a Softmax over at most two rows, so with eight
// tokens the scores' Softmax (and the products of two activations) run on ONNX Runtime; with two
// it is the NPU's.
std::vector<std::uint8_t> attention(std::int64_t s) {
  Weights w;
  const std::int64_t d = 16;
  return build(
      {node("ReduceMean", {"x"}, {"mu"}, {attr_ints("axes", {-1})}), node("Sub", {"x", "mu"}, {"xc"}),
       node("Mul", {"xc", "xc"}, {"sq"}), node("ReduceMean", {"sq"}, {"var"}, {attr_ints("axes", {-1})}),
       node("Add", {"var", w.constant("eps", {}, {1e-5f})}, {"ve"}), node("Sqrt", {"ve"}, {"sd"}),
       node("Div", {"xc", "sd"}, {"n"}), node("Mul", {"n", w("gamma", {d}, 0.1f)}, {"ng"}),
       node("Add", {"ng", w("beta", {d}, 0.1f)}, {"ln"}), node("MatMul", {"ln", w("wq", {d, d})}, {"q"}),
       node("MatMul", {"ln", w("wk", {d, d})}, {"k"}), node("MatMul", {"ln", w("wv", {d, d})}, {"v"}),
       node("Transpose", {"k"}, {"kt"}, {attr_ints("perm", {0, 2, 1})}), node("MatMul", {"q", "kt"}, {"scores"}),
       node("Mul", {"scores", w.constant("scale", {}, {0.25f})}, {"scaled"}),
       node("Softmax", {"scaled"}, {"p"}, {attr_i("axis", -1)}), node("MatMul", {"p", "v"}, {"a"}),
       node("MatMul", {"a", w("wo", {d, d})}, {"o"}), node("Add", {"x", "o"}, {"y"})},
      vi("x", kFloat, {1, s, d}), {vi("y", kFloat, {1, s, d})}, w);
}

// Conv, Relu, MaxPool, Conv, Resize by scales, Concat with the skip, Conv, Sigmoid.
std::vector<std::uint8_t> unet_step() {
  Weights w;
  return build({conv("x", "c1", w, 4, 8, 3), node("Relu", {"c1"}, {"r1"}),
                node("MaxPool", {"r1"}, {"p"}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
                conv("p", "c2", w, 8, 8, 3),
                node("Resize", {"c2", "", w.constant("scales", {4}, {1, 1, 2, 2})}, {"u"}, {attr_s("mode", "nearest")}),
                node("Concat", {"r1", "u"}, {"cat"}, {attr_i("axis", 1)}), conv("cat", "c3", w, 16, 4, 1),
                node("Sigmoid", {"c3"}, {"y"})},
               vi("x", kFloat, {1, 4, 16, 16}), {vi("y", kFloat, {1, 4, 16, 16})}, w);
}

// A strided ConvTranspose doubling the size, Relu, Conv.
std::vector<std::uint8_t> decoder() {
  Weights w;
  return build({node("ConvTranspose", {"x", w("tw", {8, 4, 2, 2}), w("tb", {4}, 0.1f)}, {"t"},
                     {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
                node("Relu", {"t"}, {"r"}), conv("r", "y", w, 4, 3, 3)},
               vi("x", kFloat, {1, 8, 8, 8}), {vi("y", kFloat, {1, 3, 16, 16})}, w);
}

// 1x1 Conv, HardSwish, depthwise Conv, BatchNormalization, HardSwish, squeeze-excitation,
// 1x1 Conv, residual Add (opset 14, HardSwish's first; it and HardSigmoid run on ONNX Runtime).
std::vector<std::uint8_t> mobilenet_v3() {
  Weights w;
  const std::int64_t c = 8, e = 16;
  return build(
      {conv("x", "expand", w, c, e, 1), node("HardSwish", {"expand"}, {"h1"}), conv("h1", "dw", w, e, e, 3, e),
       node("BatchNormalization",
            {"dw", w.constant("bn_scale", {e}, std::vector<float>(e, 0.9f)), w("bn_bias", {e}, 0.1f),
             w("bn_mean", {e}, 0.1f), w.constant("bn_var", {e}, std::vector<float>(e, 1.2f))},
            {"bn"}),
       node("HardSwish", {"bn"}, {"h2"}), node("GlobalAveragePool", {"h2"}, {"se_p"}), conv("se_p", "se_c1", w, e, 4, 1),
       node("Relu", {"se_c1"}, {"se_r"}), conv("se_r", "se_c2", w, 4, e, 1), node("HardSigmoid", {"se_c2"}, {"se_s"}),
       node("Mul", {"h2", "se_s"}, {"se"}), conv("se", "project", w, e, c, 1), node("Add", {"x", "project"}, {"y"})},
      vi("x", kFloat, {1, c, 8, 8}), {vi("y", kFloat, {1, c, 8, 8})}, w, 14);
}

// MatMul, Add, GELU through Erf (Div, Erf, Add, Mul, Mul), MatMul.
std::vector<std::uint8_t> gelu_mlp() {
  Weights w;
  return build({node("MatMul", {"x", w("w1", {16, 32})}, {"h0"}), node("Add", {"h0", w("b1", {32}, 0.1f)}, {"h"}),
                node("Div", {"h", w.constant("sqrt2", {}, {1.41421356f})}, {"hd"}), node("Erf", {"hd"}, {"erf"}),
                node("Add", {"erf", w.constant("one", {}, {1.0f})}, {"erf1"}), node("Mul", {"h", "erf1"}, {"g2"}),
                node("Mul", {"g2", w.constant("half", {}, {0.5f})}, {"g"}), node("MatMul", {"g", w("w2", {32, 16})}, {"y"})},
               vi("x", kFloat, {1, 8, 16}), {vi("y", kFloat, {1, 8, 16})}, w);
}

// Split, Slice and Concat along the channels between two convolutions.
std::vector<std::uint8_t> split_slice_concat() {
  Weights w;
  w.list.push_back(init_i64("split", {2}, {4, 4}));
  w.list.push_back(init_i64("starts", {1}, {1}));
  w.list.push_back(init_i64("ends", {1}, {3}));
  w.list.push_back(init_i64("axes", {1}, {1}));
  return build({conv("x", "c", w, 8, 8, 1), node("Split", {"c", "split"}, {"a", "b"}, {attr_i("axis", 1)}),
                node("Slice", {"a", "starts", "ends", "axes"}, {"s"}), node("Relu", {"b"}, {"r"}),
                node("Concat", {"s", "r"}, {"cat"}, {attr_i("axis", 1)}), conv("cat", "y", w, 6, 4, 1)},
               vi("x", kFloat, {1, 8, 8, 8}), {vi("y", kFloat, {1, 4, 8, 8})}, w);
}

// Sub and Mul by constants (input normalization), Pad, Conv, Clip as ReLU6 (min and max
// inputs), AveragePool.
std::vector<std::uint8_t> pad_conv_clip_pool() {
  Weights w;
  w.list.push_back(init_i64("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
  return build({node("Sub", {"x", w.constant("mean", {1, 3, 1, 1}, {0.485f, 0.456f, 0.406f})}, {"xs"}),
                node("Mul", {"xs", w.constant("inv_std", {1, 3, 1, 1}, {4.37f, 4.46f, 4.44f})}, {"xn"}),
                node("Pad", {"xn", "pads"}, {"xp"}), node("Conv", {"xp", w("w", {8, 3, 3, 3}), w("b", {8}, 0.1f)}, {"c"}),
                node("Clip", {"c", w.constant("lo", {}, {0.0f}), w.constant("hi", {}, {6.0f})}, {"r6"}),
                node("AveragePool", {"r6"}, {"y"}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})})},
               vi("x", kFloat, {1, 3, 16, 16}), {vi("y", kFloat, {1, 8, 8, 8})}, w);
}

// Resize at opset 11 whose roi is an empty Constant, as opset 11 exports write it. A nearest
// Resize is the NPU's (the roi becomes no tensor); a cubic one runs on ONNX Runtime, which reads
// the empty roi as a tensor of the graph.
std::vector<std::uint8_t> resize_empty_roi(const char* mode) {
  Weights w;
  AttributeProto empty;
  empty.name = "value";
  empty.type = AttributeType::Tensor;
  empty.t = init_f("roi_value", {0}, {});
  return build({conv("x", "c", w, 4, 4, 3), node("Constant", {}, {"roi"}, {empty}),
                node("Resize", {"c", "roi", w.constant("scales", {4}, {1, 1, 2, 2})}, {"u"}, {attr_s("mode", mode)}),
                conv("u", "y", w, 4, 2, 1)},
               vi("x", kFloat, {1, 4, 8, 8}), {vi("y", kFloat, {1, 2, 16, 16})}, w, 11);
}

// A channel-last input brought to channels first by a Transpose in front of the first Conv.
std::vector<std::uint8_t> channel_last() {
  Weights w;
  return build({node("Transpose", {"x"}, {"xt"}, {attr_ints("perm", {0, 3, 1, 2})}), conv("xt", "c", w, 3, 8, 3),
                node("Relu", {"c"}, {"r"}), conv("r", "y", w, 8, 4, 1)},
               vi("x", kFloat, {1, 16, 16, 3}), {vi("y", kFloat, {1, 4, 16, 16})}, w);
}

// A small keyword classifier: Flatten, Gemm, a layer normalization spelled out (ReduceMean, Sub,
// Pow, ReduceMean, Add, Sqrt, Div), Relu, Gemm, Sigmoid, and an If (GreaterOrEqual, Cast) on the
// mean feature whose branches pass the scores or their complement, both read from the enclosing
// graph. The threshold lies 0.01 from every evaluation sample's mean (12 take the first branch, 4
// the second), well beyond what quantizing the features moves it.
std::vector<std::uint8_t> keyword_classifier() {
  auto branch = [](std::string name, NodeProto body) {
    GraphProto g;
    g.name = std::move(name);
    g.node = {std::move(body)};
    g.output = {vi(g.node[0].output[0], kFloat, {1, 4})};
    AttributeProto a;
    a.name = g.name;
    a.type = AttributeType::Graph;
    a.g = std::move(g);
    return a;
  };
  const ModelProto m = model(
      {.nodes = {node("Flatten", {"x"}, {"f"}, {attr_i("axis", 1)}), node("Gemm", {"f", "w1", "b1"}, {"h"}),
                 node("ReduceMean", {"h"}, {"mu"}, {attr_ints("axes", {-1})}), node("Sub", {"h", "mu"}, {"d"}),
                 node("Pow", {"d", "two"}, {"d2"}), node("ReduceMean", {"d2"}, {"var"}, {attr_ints("axes", {-1})}),
                 node("Add", {"var", "eps"}, {"ve"}), node("Sqrt", {"ve"}, {"sd"}), node("Div", {"d", "sd"}, {"n"}),
                 node("Relu", {"n"}, {"r"}), node("Gemm", {"r", "w2", "b2"}, {"logits"}),
                 node("Sigmoid", {"logits"}, {"p"}),
                 node("ReduceMean", {"f"}, {"fm"}, {attr_i("keepdims", 0)}),
                 node("GreaterOrEqual", {"fm", "threshold"}, {"ge"}), node("Cast", {"ge"}, {"cond"}, {attr_i("to", kBool)}),
                 node("If", {"cond"}, {"y"},
                      {branch("then_branch", node("Identity", {"p"}, {"then_y"})),
                       branch("else_branch", node("Sub", {"one", "p"}, {"else_y"}))})},
       .inputs = {vi("x", kFloat, {1, 1, 8, 5})},
       .outputs = {vi("y", kFloat, {1, 4})},
       .initializers = {init_normal("w1", {40, 16}, 11, 0.3f), init_normal("b1", {16}, 12, 0.3f), init_f("two", {}, {2.0f}),
                        init_f("eps", {}, {1e-5f}), init_normal("w2", {16, 4}, 13, 0.3f), init_normal("b2", {4}, 14, 0.3f),
                        init_f("threshold", {}, {0.4765f}), init_f("one", {}, {1.0f})}});
  return m.encode_to_vec();
}

// The SQNR (dB) each method reached on one output, in method order (MIN_MAX_ASYM .. SQNR_SYM), on
// 8 calibration and 32 other evaluation samples unless the row says otherwise.
using Figures = std::array<double, 10>;

struct Block {
  const char* name;
  std::function<std::vector<std::uint8_t>()> build;
  std::vector<Figures> outputs;  // one row per declared output
  std::size_t calibration = 8, evaluation = 32;
  double top1 = 0;  // the least top-1 agreement of a classifier output, when set
  // The samples: uniform in [0, 1) unless the block needs others.
  std::vector<Sample> (*samples)(const FloatModel&, std::size_t, std::uint64_t) = generate_samples;
};
void PrintTo(const Block& block, std::ostream* os) { *os << block.name; }

const Block kBlocks[] = {
    {"one_softmax", one_softmax, {{37.7, 37.7, 37.7, 37.7, 37.7, 37.7, 37.6, 37.6, 37.6, 37.6}}},
    {"classifier", classifier, {{32.3, 31.9, 32.2, 30.5, 32.3, 31.9, 32.0, 31.9, 32.0, 31.9}}, 64, 64, 0.9, coloured_images},
    {"attention", [] { return attention(8); }, {{39.1, 41.4, 39.2, 41.9, 39.2, 41.6, 38.9, 41.5, 39.2, 41.6}}},
    {"attention_two_tokens", [] { return attention(2); }, {{32.6, 37.0, 31.2, 37.1, 32.8, 37.1, 32.4, 36.9, 32.6, 37.3}}},
    {"unet_step", unet_step, {{39.0, 38.8, 36.0, 37.6, 39.0, 38.8, 39.1, 38.9, 39.0, 39.0}}},
    {"decoder", decoder, {{37.6, 37.0, 37.6, 36.8, 37.6, 37.0, 37.4, 36.9, 37.5, 36.9}}},
    {"mobilenet_v3", mobilenet_v3, {{48.1, 45.0, 47.4, 44.7, 48.1, 45.0, 47.9, 44.9, 48.1, 44.9}}},
    {"gelu_mlp", gelu_mlp, {{36.0, 35.1, 32.1, 29.4, 36.1, 35.1, 36.2, 35.2, 36.4, 35.0}}},
    {"split_slice_concat", split_slice_concat, {{42.4, 41.7, 35.9, 41.5, 42.4, 41.7, 42.3, 41.9, 42.4, 41.7}}},
    {"pad_conv_clip_pool", pad_conv_clip_pool, {{41.3, 41.5, 36.8, 36.7, 41.3, 41.4, 41.3, 41.4, 41.2, 41.3}}},
    {"resize_cubic_empty_roi", [] { return resize_empty_roi("cubic"); }, {{35.3, 35.5, 32.1, 35.1, 35.3, 35.5, 35.2, 35.6, 35.3, 35.6}}},
    {"resize_empty_roi", [] { return resize_empty_roi("nearest"); }, {{33.6, 36.0, 31.1, 36.0, 33.6, 36.0, 33.2, 36.0, 33.5, 36.0}}},
    // A sample taking the other branch on the host would bring it near 13 dB.
    {"keyword_classifier", keyword_classifier, {{32.7, 33.0, 32.8, 33.1, 32.8, 33.1, 32.9, 33.1, 32.8, 33.1}}, 8, 16},
    {"channel_last", channel_last, {{42.6, 41.6, 41.9, 41.2, 42.6, 41.6, 42.4, 41.6, 42.6, 41.6}}},
};

class BlockModel : public ::testing::TestWithParam<Block> {};

TEST_P(BlockModel, EveryMethodQuantizesAndRunsCloseToTheFloatModel) {
  const Block& block = GetParam();
  const FloatModel model = load_model(block.build());
  const auto calibration = block.samples(model, block.calibration, 0);
  const auto evaluation = block.samples(model, block.evaluation, 1);
  const References refs = float_references(model, evaluation, false);
  for (int m = 0; m < 10; ++m) {
    const MethodResult r =
        evaluate_method(model, static_cast<npu_quantizer::CalibrationMethod>(m), calibration, evaluation, refs, false);
    SCOPED_TRACE(r.method);
    ASSERT_EQ(r.failure, "");
    ASSERT_EQ(r.outputs.size(), block.outputs.size());
    for (std::size_t o = 0; o < r.outputs.size(); ++o) {
      const Accuracy& a = r.outputs[o].accuracy;
      std::printf("%s %s: %s\n", block.name, r.method.c_str(), output_line(r.outputs[o]).c_str());
      EXPECT_GE(a.sqnr_db(), block.outputs[o][m] - 3.0) << output_line(r.outputs[o]);
      if (block.top1 > 0) {
        EXPECT_GE(static_cast<double>(a.agreeing_rows()), block.top1 * static_cast<double>(a.rows()))
            << output_line(r.outputs[o]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockModel, ::testing::ValuesIn(kBlocks),
                         [](const ::testing::TestParamInfo<Block>& info) { return std::string(info.param.name); });

// Ranges given by hand: the Softmax output's range, whatever it is or when it is left out, gives way
// to [0, 1], the only one its table-driven computation writes.
TEST(BlockModels, ASoftmaxWithHandGivenRangesRunsOnTheHost) {
  const FloatModel model = load_model(one_softmax());
  const auto samples = generate_samples(model, 16, 1);
  const References refs = float_references(model, samples, false);
  using Ranges = std::vector<std::pair<const char*, npu_quantizer::TensorRange>>;
  for (const Ranges& hand : {Ranges{{"x", {-5, 5}}, {"y", {0, 1}}}, Ranges{{"x", {-5, 5}}, {"y", {0.02, 0.26}}},
                             Ranges{{"x", {-5, 5}}}}) {
    npu_quantizer::GivenRanges ranges;
    for (const auto& [name, range] : hand) ranges[npu_ir_common::TensorUid::onnx(name)] = range;
    const npu_ir::Graph graph = quantize(model, ranges);
    Accuracy y;
    for (std::size_t s = 0; s < samples.size(); ++s) {
      const npu_ir::Graph run = run_on_host(graph, model, samples[s]);
      y.add(refs.values[s][0], npu_utils::array_into_vec(run.tensor(run.outputs()[0]).to_f64_array()));
    }
    SCOPED_TRACE(hand.size() == 1 ? "no range for y" : std::to_string(hand[1].second.second));
    std::printf("hand ranges: SQNR %s dB\n", db_text(y.sqnr_db()).c_str());
    // The input's scale of 10/255 dominates the error: 35.5 dB.
    EXPECT_GT(y.sqnr_db(), 32.5);
  }
}

}  // namespace
}  // namespace npu_eval
