#include "block_models.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "npu_ir/onnx_context.h"
#include "npu_utils/error.h"
#include "onnx_fixture.h"

namespace npu_eval::block_models {
namespace {

using namespace npu_ir::testing;

// Weights from one seed per tensor, so that a block's figures depend on nothing else.
struct Weights {
  std::uint64_t seed = 100;
  std::vector<TensorProto> list;
  std::string operator()(const std::string& name, std::vector<std::int64_t> dims, float stddev = 0.3f) {
    list.push_back(init_normal(name, std::move(dims), seed++, stddev));
    return name;
  }
  std::string constant(const std::string& name, std::vector<std::int64_t> dims, std::vector<float> values) {
    list.push_back(init_f(name, std::move(dims), std::move(values)));
    return name;
  }
};

NodeProto conv(const std::string& in, const std::string& out, Weights& w, std::int64_t cin, std::int64_t cout,
               std::int64_t k, std::int64_t group = 1, std::int64_t stride = 1) {
  const std::int64_t p = k / 2;
  std::vector<AttributeProto> attrs = {attr_ints("pads", {p, p, p, p}), attr_i("group", group)};
  if (stride != 1) attrs.push_back(attr_ints("strides", {stride, stride}));
  return node("Conv", {in, w(out + "_w", {cout, cin / group, k, k}), w(out + "_b", {cout}, 0.1f)}, {out},
              std::move(attrs));
}

std::vector<std::uint8_t> build(std::vector<NodeProto> nodes, ValueInfoProto input, std::vector<ValueInfoProto> outputs,
                                Weights& w, std::int64_t opset = 13) {
  return model({.nodes = std::move(nodes), .inputs = {std::move(input)}, .outputs = std::move(outputs),
                .initializers = std::move(w.list), .opset = opset})
      .encode_to_vec();
}

// A depthwise separable block on c channels: 3 x 3 depthwise (of the stride), Relu, 1 x 1 to
// `out` channels, Relu.
void separable(std::vector<NodeProto>& nodes, Weights& w, const std::string& in, const std::string& out, std::int64_t c,
               std::int64_t cout, std::int64_t stride = 1) {
  nodes.push_back(conv(in, out + "_dw", w, c, c, 3, c, stride));
  nodes.push_back(node("Relu", {out + "_dw"}, {out + "_dr"}));
  nodes.push_back(conv(out + "_dr", out + "_pw", w, c, cout, 1));
  nodes.push_back(node("Relu", {out + "_pw"}, {out}));
}
}  // namespace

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

// A ConvTranspose in two groups with a 3x3 kernel at stride 2 (overlapping taps), Relu, Conv
// mixing the groups.
std::vector<std::uint8_t> grouped_decoder() {
  Weights w;
  return build({node("ConvTranspose", {"x", w("tw", {4, 3, 3, 3}), w("tb", {6}, 0.1f)}, {"t"},
                     {attr_ints("strides", {2, 2}), attr_ints("pads", {1, 1, 0, 0}), attr_i("group", 2)}),
                node("Relu", {"t"}, {"r"}), conv("r", "y", w, 6, 3, 3)},
               vi("x", kFloat, {1, 4, 6, 6}), {vi("y", kFloat, {1, 3, 12, 12})}, w);
}

// A depthwise ConvTranspose (16 channels, 4 x 4, stride 2, pads 1) doubling the size, Relu, 1 x 1
// Conv.
std::vector<std::uint8_t> depthwise_decoder() {
  Weights w;
  return build({node("ConvTranspose", {"x", w("tw", {16, 1, 4, 4}), w("tb", {16}, 0.1f)}, {"t"},
                     {attr_ints("strides", {2, 2}), attr_ints("pads", {1, 1, 1, 1}), attr_i("group", 16)}),
                node("Relu", {"t"}, {"r"}), conv("r", "y", w, 16, 4, 1)},
               vi("x", kFloat, {1, 16, 16, 16}), {vi("y", kFloat, {1, 4, 32, 32})}, w);
}

// A ConvTranspose in four groups (16 -> 8 channels, 2 x 2, stride 2), Relu, Conv mixing the groups.
std::vector<std::uint8_t> group4_decoder() {
  Weights w;
  return build({node("ConvTranspose", {"x", w("tw", {16, 2, 2, 2}), w("tb", {8}, 0.1f)}, {"t"},
                     {attr_ints("strides", {2, 2}), attr_i("group", 4)}),
                node("Relu", {"t"}, {"r"}), conv("r", "y", w, 8, 3, 3)},
               vi("x", kFloat, {1, 16, 16, 16}), {vi("y", kFloat, {1, 3, 32, 32})}, w);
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

namespace {

// A Constant node's output holding `value`.
NodeProto constant_node(const std::string& output, TensorProto value) {
  AttributeProto a;
  a.name = "value";
  a.type = AttributeType::Tensor;
  a.t = std::move(value);
  return node("Constant", {}, {output}, {a}, output + "_node");
}

}  // namespace

// Resize at opset 11 whose roi is an empty Constant, as opset 11 exports write it. A nearest
// Resize is the NPU's (the roi becomes no tensor); a cubic one runs on ONNX Runtime, which reads
// the empty roi as a tensor of the graph.
std::vector<std::uint8_t> resize_empty_roi(const char* mode) {
  Weights w;
  return build({conv("x", "c", w, 4, 4, 3), constant_node("roi", init_f("roi_value", {0}, {})),
                node("Resize", {"c", "roi", w.constant("scales", {4}, {1, 1, 2, 2})}, {"u"}, {attr_s("mode", mode)}),
                conv("u", "y", w, 4, 2, 1)},
               vi("x", kFloat, {1, 4, 8, 8}), {vi("y", kFloat, {1, 2, 16, 16})}, w, 11);
}

// Conv, a linear Resize doubling the size to [1, 8, 32, 32], Conv.
std::vector<std::uint8_t> resize_linear() {
  Weights w;
  return build({conv("x", "c", w, 4, 8, 3),
                node("Resize", {"c", "", w.constant("scales", {4}, {1, 1, 2, 2})}, {"u"}, {attr_s("mode", "linear")}),
                conv("u", "y", w, 8, 2, 1)},
               vi("x", kFloat, {1, 4, 16, 16}), {vi("y", kFloat, {1, 2, 32, 32})}, w);
}

// Constants as exporters write them, as Constant nodes rather than initializers: Conv, a Clip
// whose min and max are Constants, a Pad whose pads are a Concat of two Constants (shape
// inference then knows the pads' shape but not their values, so the Pad's output shape and every
// shape after it is lost), Conv.
std::vector<std::uint8_t> pad_from_constants() {
  Weights w;
  return build({conv("x", "c1", w, 4, 8, 3), constant_node("lo", init_f("lo_value", {}, {0.0f})),
                constant_node("hi", init_f("hi_value", {}, {6.0f})), node("Clip", {"c1", "lo", "hi"}, {"r"}, {}, "clip"),
                constant_node("pads_head", init_i64("pads_head_value", {4}, {0, 0, 1, 1})),
                constant_node("pads_tail", init_i64("pads_tail_value", {4}, {0, 0, 1, 1})),
                node("Concat", {"pads_head", "pads_tail"}, {"pads"}, {attr_i("axis", 0)}, "pads_concat"),
                node("Pad", {"r", "pads"}, {"rp"}, {}, "pad"),
                node("Conv", {"rp", w("c2_w", {4, 8, 3, 3}), w("c2_b", {4}, 0.1f)}, {"y"}, {}, "c2")},
               vi("x", kFloat, {1, 4, 8, 8}), {vi("y", kFloat, {1, 4, 8, 8})}, w);
}

// A classifier head as PyTorch writes x.view(x.size(0), -1): Conv, Relu, GlobalAveragePool, and a
// Reshape whose target is Shape, Gather, Unsqueeze and a Concat with a Constant -1, then Gemm.
std::vector<std::uint8_t> reshape_from_shape() {
  Weights w;
  w.list.push_back(init_i64("batch_axis", {}, {0}));
  w.list.push_back(init_i64("unsqueeze_axes", {1}, {0}));
  return build({conv("x", "c", w, 4, 8, 3), node("Relu", {"c"}, {"r"}), node("GlobalAveragePool", {"r"}, {"p"}),
                node("Shape", {"p"}, {"p_shape"}, {}, "shape"),
                node("Gather", {"p_shape", "batch_axis"}, {"batch"}, {attr_i("axis", 0)}, "gather"),
                node("Unsqueeze", {"batch", "unsqueeze_axes"}, {"batch1"}, {}, "unsqueeze"),
                constant_node("rest", init_i64("rest_value", {1}, {-1})),
                node("Concat", {"batch1", "rest"}, {"target"}, {attr_i("axis", 0)}, "target_concat"),
                node("Reshape", {"p", "target"}, {"flat"}, {}, "reshape"),
                node("Gemm", {"flat", w("gw", {10, 8}, 1.0f), w("gb", {10}, 0.1f)}, {"y"}, {attr_i("transB", 1)})},
               vi("x", kFloat, {1, 4, 8, 8}), {vi("y", kFloat, {1, 10})}, w);
}

namespace {

// A nearest Resize to twice the size whose sizes come from the input's Shape, a Slice of its last
// two dims by Constant bounds, a product by a Constant 2 (in float between two Casts, or in Int64),
// and a Concat after the Constant leading dims.
std::vector<std::uint8_t> resize_by_computed_sizes(bool in_float) {
  Weights w;
  std::vector<NodeProto> nodes = {conv("x", "c", w, 4, 4, 3), node("Shape", {"c"}, {"c_shape"}, {}, "shape"),
                                  constant_node("starts", init_i64("starts_value", {1}, {2})),
                                  constant_node("ends", init_i64("ends_value", {1}, {4})),
                                  node("Slice", {"c_shape", "starts", "ends"}, {"hw"}, {}, "slice")};
  if (in_float) {
    nodes.push_back(node("Cast", {"hw"}, {"hw_f"}, {attr_i("to", kFloat)}, "to_float"));
    nodes.push_back(constant_node("two", init_f("two_value", {}, {2.0f})));
    nodes.push_back(node("Mul", {"hw_f", "two"}, {"hw2_f"}, {}, "scale"));
    nodes.push_back(node("Cast", {"hw2_f"}, {"hw2"}, {attr_i("to", kInt64)}, "to_int"));
  } else {
    nodes.push_back(constant_node("two", init_i64("two_value", {}, {2})));
    nodes.push_back(node("Mul", {"hw", "two"}, {"hw2"}, {}, "scale"));
  }
  nodes.push_back(constant_node("lead", init_i64("lead_value", {2}, {1, 4})));
  nodes.push_back(node("Concat", {"lead", "hw2"}, {"sizes"}, {attr_i("axis", 0)}, "sizes_concat"));
  nodes.push_back(node("Resize", {"c", "", "", "sizes"}, {"u"}, {attr_s("mode", "nearest")}, "resize"));
  nodes.push_back(conv("u", "y", w, 4, 2, 1));
  return build(std::move(nodes), vi("x", kFloat, {1, 4, 8, 8}), {vi("y", kFloat, {1, 2, 16, 16})}, w);
}

}  // namespace

// As PyTorch writes an interpolation by a scale factor: the product in float.
std::vector<std::uint8_t> resize_from_constants() { return resize_by_computed_sizes(true); }

// As exporters write an integer factor: the product in Int64.
std::vector<std::uint8_t> resize_from_int64_sizes() { return resize_by_computed_sizes(false); }

// Keyword embedding models floor their LeakyRelus with a Max of a constant, which the importer
// leaves to ONNX Runtime; the simplification before the import makes each a Clip, the NPU's.
std::vector<std::uint8_t> leaky_relu_max() {
  Weights w;
  std::vector<NodeProto> n;
  auto leaky_floor = [&](const std::string& in, const std::string& out) {
    n.push_back(node("LeakyRelu", {in}, {out + "_l"}, {attr_f("alpha", 0.2f)}));
    n.push_back(node("Max", {out + "_l", w.constant(out + "_floor", {}, {-0.4f})}, {out}));
  };
  // A separable pair: 1 x 3 along the time axis, then 3 x 1 along the frequencies.
  auto separable_pair = [&](const std::string& in, const std::string& out, std::int64_t cin, std::int64_t cout) {
    n.push_back(node("Conv", {in, w(out + "_tw", {cout, cin, 1, 3}), w(out + "_tb", {cout}, 0.1f)}, {out + "_t"},
                     {attr_ints("pads", {0, 1, 0, 1})}));
    leaky_floor(out + "_t", out + "_tm");
    n.push_back(node("Conv", {out + "_tm", w(out + "_fw", {cout, cout, 3, 1}), w(out + "_fb", {cout}, 0.1f)}, {out + "_f"},
                     {attr_ints("pads", {1, 0, 1, 0})}));
    leaky_floor(out + "_f", out);
  };
  n.push_back(conv("x", "c1", w, 1, 24, 3));
  leaky_floor("c1", "m1");
  separable_pair("m1", "s1", 24, 24);
  n.push_back(node("MaxPool", {"s1"}, {"p1"}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
  separable_pair("p1", "s2", 24, 48);
  n.push_back(conv("s2", "y", w, 48, 16, 1));
  return build(std::move(n), vi("x", kFloat, {1, 1, 38, 16}), {vi("y", kFloat, {1, 16, 19, 8})}, w);
}

// A channel-last input brought to channels first by a Transpose in front of the first Conv.
std::vector<std::uint8_t> channel_last() {
  Weights w;
  return build({node("Transpose", {"x"}, {"xt"}, {attr_ints("perm", {0, 3, 1, 2})}), conv("xt", "c", w, 3, 8, 3),
                node("Relu", {"c"}, {"r"}), conv("r", "y", w, 8, 4, 1)},
               vi("x", kFloat, {1, 16, 16, 3}), {vi("y", kFloat, {1, 4, 16, 16})}, w);
}

// A model quantized beforehand, whose integer operators stand between float ones: QuantizeLinear
// (Uint8, 1/255), a 3x3 QLinearConv of Uint8 weights and an Int32 bias into 8 channels,
// DequantizeLinear, Relu. Only x and the tensors after DequantizeLinear take calibrated ranges.
std::vector<std::uint8_t> qlinear_conv_relu() {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int32_t> weight(88, 168), bias(-2000, 2000);
  std::vector<std::int32_t> w(8 * 3 * 3 * 3), b(8);
  for (std::int32_t& v : w) v = weight(rng);
  for (std::int32_t& v : b) v = bias(rng);
  const ModelProto m = model(
      {.nodes = {node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"}),
                 node("QLinearConv", {"xq", "sx", "zx", "w", "sw", "zw", "sy", "zy", "b"}, {"yq"},
                      {attr_ints("pads", {1, 1, 1, 1})}),
                 node("DequantizeLinear", {"yq", "sy", "zy"}, {"yd"}), node("Relu", {"yd"}, {"y"})},
       .inputs = {vi("x", kFloat, {1, 3, 16, 16})},
       .outputs = {vi("y", kFloat, {1, 8, 16, 16})},
       .initializers = {init_f("sx", {}, {1.0f / 255}), init_i("zx", kUint8, {}, {0}), init_i("w", kUint8, {8, 3, 3, 3}, w),
                        init_f("sw", {}, {0.01f}), init_i("zw", kUint8, {}, {128}), init_f("sy", {}, {0.02f}),
                        init_i("zy", kUint8, {}, {128}), init_i("b", kInt32, {8}, b)}});
  return m.encode_to_vec();
}

// The form ONNX Runtime's quantizer writes: as qlinear_conv_relu, but with Int8 weights of zero
// point 0, one scale per output channel (or one in all), and the Int32 bias on those scales.
std::vector<std::uint8_t> qlinear_conv_s8_weights(bool per_channel) {
  std::mt19937_64 rng(8);
  std::uniform_int_distribution<std::int32_t> weight(-60, 60), bias(-2000, 2000);
  std::vector<std::int32_t> w(8 * 3 * 3 * 3), b(8);
  for (std::int32_t& v : w) v = weight(rng);
  for (std::int32_t& v : b) v = bias(rng);
  std::vector<float> sw(per_channel ? 8 : 1);
  for (std::size_t c = 0; c < sw.size(); ++c) sw[c] = 0.01f + 0.002f * static_cast<float>(c);
  const std::vector<std::int64_t> dims = per_channel ? std::vector<std::int64_t>{8} : std::vector<std::int64_t>{};
  const ModelProto m = model(
      {.nodes = {node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"}),
                 node("QLinearConv", {"xq", "sx", "zx", "w", "sw", "zw", "sy", "zy", "b"}, {"yq"},
                      {attr_ints("pads", {1, 1, 1, 1})}, "qconv"),
                 node("DequantizeLinear", {"yq", "sy", "zy"}, {"yd"}), node("Relu", {"yd"}, {"y"})},
       .inputs = {vi("x", kFloat, {1, 3, 16, 16})},
       .outputs = {vi("y", kFloat, {1, 8, 16, 16})},
       .initializers = {init_f("sx", {}, {1.0f / 255}), init_i("zx", kUint8, {}, {0}), init_i("w", kInt8, {8, 3, 3, 3}, w),
                        init_f("sw", dims, sw), init_i("zw", kInt8, dims, std::vector<std::int32_t>(sw.size(), 0)),
                        init_f("sy", {}, {0.02f}), init_i("zy", kUint8, {}, {128}), init_i("b", kInt32, {8}, b)}});
  return m.encode_to_vec();
}

// Float convolutions around an integer one, as a model quantized in part writes it: a 3 x 3 Conv
// 3 -> 8, QuantizeLinear (Uint8, zero point 128), a 3 x 3 QLinearConv 8 -> 8 of Uint8 weights of
// zero point 128 and an Int32 bias, DequantizeLinear, Relu and a 3 x 3 Conv 8 -> 4, at 16 x 16.
// The weights and the bias are raw bytes, as exporters write them: the import leaves them where
// the decoder put them, so the QLinearConv reads the model's own bytes on every run.
std::vector<std::uint8_t> qlinear_conv_between_convs() {
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<std::int32_t> weight(88, 168), bias(-2000, 2000);
  std::vector<std::uint8_t> qw(8 * 8 * 3 * 3), qb(8 * sizeof(std::int32_t));
  for (std::uint8_t& v : qw) v = static_cast<std::uint8_t>(weight(rng));
  for (std::size_t c = 0; c < 8; ++c) {
    const auto b = static_cast<std::uint32_t>(bias(rng));
    for (std::size_t k = 0; k < 4; ++k) qb[4 * c + k] = static_cast<std::uint8_t>(b >> (8 * k));  // little-endian
  }
  Weights w;
  std::vector<TensorProto> initializers = {
      init_f("sc", {}, {0.03f}),          init_i("zc", kUint8, {}, {128}), init_raw("qw", kUint8, {8, 8, 3, 3}, qw),
      init_f("sqw", {}, {0.01f}),         init_i("zqw", kUint8, {}, {128}), init_f("sq", {}, {0.02f}),
      init_i("zq", kUint8, {}, {128}), init_raw("qb", kInt32, {8}, qb)};
  std::vector<NodeProto> nodes = {
      conv("x", "c", w, 3, 8, 3), node("QuantizeLinear", {"c", "sc", "zc"}, {"cq"}),
      node("QLinearConv", {"cq", "sc", "zc", "qw", "sqw", "zqw", "sq", "zq", "qb"}, {"q"},
           {attr_ints("pads", {1, 1, 1, 1})}, "qconv"),
      node("DequantizeLinear", {"q", "sq", "zq"}, {"qd"}), node("Relu", {"qd"}, {"r"}), conv("r", "y", w, 8, 4, 3)};
  for (TensorProto& t : w.list) initializers.push_back(std::move(t));
  return model({.nodes = std::move(nodes),
                .inputs = {vi("x", kFloat, {1, 3, 16, 16})},
                .outputs = {vi("y", kFloat, {1, 4, 16, 16})},
                .initializers = std::move(initializers)})
      .encode_to_vec();
}

namespace {

// The Uint8 scale and zero point ONNX Runtime's quantizer gives an activation of range [lo, hi]:
// the range widened to hold 0, over 255 steps.
std::pair<float, std::int32_t> uint8_parameters(float lo, float hi) {
  lo = std::min(lo, 0.0f);
  hi = std::max(hi, 0.0f);
  const float scale = (hi - lo) / 255.0f;
  return {scale, static_cast<std::int32_t>(std::clamp(std::nearbyint(-lo / scale), 0.0f, 255.0f))};
}

// An initializer of integer codes under `name` + "_quantized" with its scales and zero points (one
// per index of `axis` when there are several), and the DequantizeLinear that gives `name` +
// "_DequantizeLinear_Output" from them.
NodeProto dequantized_codes(GraphProto& g, const std::string& name, std::int32_t type, std::vector<std::int64_t> dims,
                            std::vector<std::int32_t> codes, const std::vector<float>& scales, std::int64_t axis) {
  const std::string q = name + "_quantized";
  const std::vector<std::int64_t> per_channel{static_cast<std::int64_t>(scales.size())};
  g.initializer.push_back(init_i(q, type, std::move(dims), std::move(codes)));
  g.initializer.push_back(init_f(q + "_scale", per_channel, scales));
  g.initializer.push_back(init_i(q + "_zero_point", type, per_channel, std::vector<std::int32_t>(scales.size(), 0)));
  return node("DequantizeLinear", {q, q + "_scale", q + "_zero_point"}, {name + "_DequantizeLinear_Output"},
              {attr_i("axis", axis)}, name + "_DequantizeLinear");
}

// The float initializer of that name, taken out of the graph.
TensorProto take_initializer(GraphProto& g, const std::string& name) {
  auto it =
      std::find_if(g.initializer.begin(), g.initializer.end(), [&](const TensorProto& t) { return t.name == name; });
  TensorProto t = std::move(*it);
  g.initializer.erase(it);
  return t;
}

// The weight (input 1) of a Conv or ConvTranspose and its bias (input 2) in Int8 and Int32 behind
// DequantizeLinear nodes, appended to `out`: one symmetric scale per output channel, on axis 0 of
// a Conv weight [C_out, C_in/g, kh, kw] and axis 1 of a ConvTranspose weight [C_in, C_out/g, kh,
// kw], and the bias on the input's scale times each weight scale. The codes take 7 bits ([-64,
// 64], the quantizer's reduce_range): ONNX Runtime's Uint8 x Int8 kernels on a processor without
// VNNI add pairs of products in 16 bits with saturation, so that 8-bit weights would leave its
// own run of the model, the reference, off by up to tenths.
void quantize_weights(GraphProto& g, NodeProto& n, float input_scale, std::vector<NodeProto>& out) {
  const std::size_t axis = n.op_type == "Conv" ? 0 : 1;
  const TensorProto w = take_initializer(g, n.input[1]);
  const std::vector<float> values = npu_ir::initializer_floats(w);
  const std::size_t channels = static_cast<std::size_t>(w.dims.at(axis));
  std::size_t inner = 1;
  for (std::size_t d = axis + 1; d < w.dims.size(); ++d) inner *= static_cast<std::size_t>(w.dims[d]);
  const auto channel = [&](std::size_t i) { return (i / inner) % channels; };
  std::vector<float> scales(channels, 0.0f);
  for (std::size_t i = 0; i < values.size(); ++i) {
    scales[channel(i)] = std::max(scales[channel(i)], std::abs(values[i]) / 64);
  }
  for (float& s : scales) s = s == 0.0f ? 1.0f : s;
  std::vector<std::int32_t> codes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    codes[i] = static_cast<std::int32_t>(std::clamp(std::nearbyint(values[i] / scales[channel(i)]), -64.0f, 64.0f));
  }
  out.push_back(dequantized_codes(g, w.name, kInt8, w.dims, codes, scales, static_cast<std::int64_t>(axis)));
  n.input[1] = out.back().output[0];
  if (n.input.size() < 3) return;
  const TensorProto b = take_initializer(g, n.input[2]);
  const std::vector<float> bias = npu_ir::initializer_floats(b);
  std::vector<float> bias_scales(bias.size());
  std::vector<std::int32_t> bias_codes(bias.size());
  for (std::size_t c = 0; c < bias.size(); ++c) {
    bias_scales[c] = input_scale * scales[c % channels];
    bias_codes[c] = static_cast<std::int32_t>(std::nearbyint(bias[c] / bias_scales[c]));
  }
  out.push_back(dequantized_codes(g, b.name, kInt32, b.dims, bias_codes, bias_scales, 0));
  n.input[2] = out.back().output[0];
}

using ActivationRanges = std::vector<std::pair<std::string, std::pair<float, float>>>;

// A float model as ONNX Runtime's quantizer writes it in the QDQ form: every tensor of `ranges`
// (graph inputs and node outputs, with their calibrated ranges) passes a Uint8 QuantizeLinear /
// DequantizeLinear pair whose output its readers take (a graph output keeps its name there), and
// every Conv and ConvTranspose takes its weight and bias per channel (quantize_weights).
ModelProto qdq(ModelProto m, const ActivationRanges& ranges) {
  GraphProto& g = *m.graph;
  std::vector<NodeProto> weights, nodes;
  std::unordered_map<std::string, std::string> read_as;  // a quantized tensor by the name its readers take
  std::unordered_map<std::string, float> scale_of;       // by that name
  // The pair of a ranged tensor appended to `out`; returns the name its producer writes.
  auto quantize_activation = [&](const std::string& t, std::vector<NodeProto>& out) {
    const auto range = std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first == t; });
    if (range == ranges.end()) return t;
    const auto [scale, zero_point] = uint8_parameters(range->second.first, range->second.second);
    g.initializer.push_back(init_f(t + "_scale", {}, {scale}));
    g.initializer.push_back(init_i(t + "_zero_point", kUint8, {}, {zero_point}));
    const bool output =
        std::any_of(g.output.begin(), g.output.end(), [&](const ValueInfoProto& o) { return o.name == t; });
    const std::string in = output ? t + "_QuantizeLinear_Input" : t, dq = output ? t : t + "_DequantizeLinear_Output";
    out.push_back(node("QuantizeLinear", {in, t + "_scale", t + "_zero_point"}, {t + "_QuantizeLinear_Output"}, {},
                       t + "_QuantizeLinear"));
    out.push_back(node("DequantizeLinear", {t + "_QuantizeLinear_Output", t + "_scale", t + "_zero_point"}, {dq}, {},
                       t + "_DequantizeLinear"));
    read_as[t] = dq;
    scale_of[dq] = scale;
    return in;
  };
  for (const ValueInfoProto& in : g.input) quantize_activation(in.name, nodes);
  for (NodeProto n : std::vector<NodeProto>(std::move(g.node))) {
    for (std::string& in : n.input) {
      if (auto it = read_as.find(in); it != read_as.end()) in = it->second;
    }
    if (n.op_type == "Conv" || n.op_type == "ConvTranspose") quantize_weights(g, n, scale_of.at(n.input[0]), weights);
    std::vector<NodeProto> after;
    for (std::string& o : n.output) o = quantize_activation(o, after);
    nodes.push_back(std::move(n));
    nodes.insert(nodes.end(), after.begin(), after.end());
  }
  weights.insert(weights.end(), nodes.begin(), nodes.end());
  g.node = std::move(weights);
  return m;
}

}  // namespace

// A decoder written as a QDQ model: a strided ConvTranspose [16, 8, 2, 2] with its weights per
// channel on axis 1, Relu, Conv.
std::vector<std::uint8_t> qdq_decoder() {
  Weights w;
  const ModelProto m =
      model({.nodes = {node("ConvTranspose", {"x", w("tw", {16, 8, 2, 2}), w("tb", {8}, 0.1f)}, {"t"},
                            {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
                       node("Relu", {"t"}, {"r"}), conv("r", "y", w, 8, 3, 3)},
             .inputs = {vi("x", kFloat, {1, 16, 8, 8})},
             .outputs = {vi("y", kFloat, {1, 3, 16, 16})},
             .initializers = std::move(w.list)});
  return qdq(m, {{"x", {0, 1}}, {"t", {-2.5f, 2.5f}}, {"r", {0, 2.5f}}, {"y", {-3, 4.5f}}}).encode_to_vec();
}

// A MobileNetV3 block written as a QDQ model: 3 x 3 Conv, HardSwish, residual Add (opset 14).
std::vector<std::uint8_t> qdq_mobilenet_block() {
  Weights w;
  const ModelProto m = model({.nodes = {conv("x", "c", w, 8, 8, 3), node("HardSwish", {"c"}, {"h"}),
                                        node("Add", {"h", "x"}, {"y"})},
                              .inputs = {vi("x", kFloat, {1, 8, 8, 8})},
                              .outputs = {vi("y", kFloat, {1, 8, 8, 8})},
                              .initializers = std::move(w.list),
                              .opset = 14});
  return qdq(m, {{"x", {0, 1}}, {"c", {-3, 4.2f}}, {"h", {-0.35f, 4}}, {"y", {-0.35f, 4.8f}}}).encode_to_vec();
}

std::vector<std::uint8_t> unused_opset_imports() {
  ModelProto m = ModelProto::decode(qlinear_conv_s8_weights());
  // And a Max of one input, which the host runs through a sub-model that takes the model's imports.
  m.graph->node.back().output[0] = "r";
  m.graph->node.push_back(node("Max", {"r"}, {"y"}, {}, "max"));
  m.opset_import = {{"", 15},
                    {"ai.onnx.ml", 2},
                    {"ai.onnx.training", 1},
                    {"ai.onnx.preview.training", 1},
                    {"com.microsoft", 1},
                    {"com.microsoft.experimental", 1},
                    {"com.microsoft.nchwc", 1},
                    {"com.ms.internal.nhwc", 19},
                    {"org.pytorch.aten", 1}};
  return m.encode_to_vec();
}

std::vector<std::uint8_t> symbol_output() {
  GraphProto body;
  body.name = "body";
  body.node = {node("Identity", {"keep_in"}, {"keep_out"}), node("Sigmoid", {"h_in"}, {"h_out"})};
  // The state of any shape, as exporters declare it.
  body.input = {vi("i", kInt64, {}), vi("keep_in", kBool, {}), vi_unshaped("h_in", kFloat)};
  body.output = {vi("keep_out", kBool, {}), vi_unshaped("h_out", kFloat)};
  AttributeProto a;
  a.name = "body";
  a.type = AttributeType::Graph;
  a.g = std::move(body);
  const ModelProto m = model({.nodes = {node("MatMul", {"x", "w"}, {"h"}), node("Loop", {"trips", "keep", "h"}, {"output"}, {a})},
                              .inputs = {vi("x", kFloat, {"N", 16})},
                              .outputs = {vi("output", kFloat, {"N", 1})},
                              .initializers = {init_normal("w", {16, 1}, 21, 0.3f), init_i64("trips", {}, {2}),
                                               init_i("keep", kBool, {}, {1})},
                              .opset = 15});
  return m.encode_to_vec();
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

std::vector<std::uint8_t> face_detector_like() {
  Weights w;
  std::vector<NodeProto> n;
  n.push_back(node("Transpose", {"x"}, {"xt"}, {attr_ints("perm", {0, 3, 1, 2})}));
  n.push_back(conv("xt", "c1", w, 3, 16, 3, 1, 2));
  n.push_back(node("Relu", {"c1"}, {"r1"}));  // [1, 16, 64, 64]
  separable(n, w, "r1", "s1", 16, 16);
  n.push_back(node("Add", {"s1", "r1"}, {"a1"}));
  separable(n, w, "a1", "s2", 16, 32, 2);  // [1, 32, 32, 32]
  separable(n, w, "s2", "s3", 32, 32);
  n.push_back(node("Add", {"s3", "s2"}, {"a3"}));
  separable(n, w, "a3", "s4", 32, 32);
  n.push_back(node("Add", {"s4", "a3"}, {"a4"}));
  n.push_back(conv("a4", "boxes", w, 32, 4, 1));
  n.push_back(conv("a4", "logits", w, 32, 2, 1));
  n.push_back(node("Sigmoid", {"logits"}, {"scores"}));
  return build(std::move(n), vi("x", kFloat, {1, 128, 128, 3}),
               {vi("boxes", kFloat, {1, 4, 32, 32}), vi("scores", kFloat, {1, 2, 32, 32})}, w);
}

std::vector<std::uint8_t> keyword_spotting_like() {
  Weights w;
  std::vector<NodeProto> n;
  // 49 x 10 padded to 58 x 13 (top 4, left 1, bottom 5, right 2): 25 x 5 outputs at stride 2.
  n.push_back(node("Conv", {"x", w("c1_w", {32, 1, 10, 4}), w("c1_b", {32}, 0.1f)}, {"c1"},
                   {attr_ints("pads", {4, 1, 5, 2}), attr_ints("strides", {2, 2})}));
  n.push_back(node("Relu", {"c1"}, {"r1"}));  // [1, 32, 25, 5]
  separable(n, w, "r1", "s1", 32, 32);
  separable(n, w, "s1", "s2", 32, 32);
  separable(n, w, "s2", "s3", 32, 32);
  n.push_back(node("AveragePool", {"s3"}, {"pool"}, {attr_ints("kernel_shape", {25, 5})}));
  n.push_back(node("Flatten", {"pool"}, {"flat"}));
  n.push_back(node("Gemm", {"flat", w("fc_w", {12, 32}), w("fc_b", {12}, 0.1f)}, {"fc"}, {attr_i("transB", 1)}));
  n.push_back(node("Softmax", {"fc"}, {"y"}, {attr_i("axis", 1)}));
  return build(std::move(n), vi("x", kFloat, {1, 1, 49, 10}), {vi("y", kFloat, {1, 12})}, w);
}

// The blocks of a face detector's back end: residual blocks over large planes.
std::vector<std::uint8_t> depthwise_residual(std::int64_t side) {
  Weights w;
  std::vector<NodeProto> n;
  n.push_back(node("Transpose", {"x"}, {"xt"}, {attr_ints("perm", {0, 3, 1, 2})}));
  n.push_back(conv("xt", "stem", w, 3, 24, 5, 1, 2));
  n.push_back(node("Relu", {"stem"}, {"r0"}));  // [1, 24, side / 2, side / 2]
  // x -> 3 x 3 depthwise -> 1 x 1 -> (+ x) -> Relu.
  const auto block = [&](const std::string& in, const std::string& out, std::int64_t c) {
    n.push_back(conv(in, out + "_dw", w, c, c, 3, c));
    n.push_back(conv(out + "_dw", out + "_pw", w, c, c, 1));
    n.push_back(node("Add", {out + "_pw", in}, {out + "_add"}));
    n.push_back(node("Relu", {out + "_add"}, {out}));
  };
  block("r0", "b1", 24);
  block("b1", "b2", 24);
  n.push_back(conv("b2", "down_dw", w, 24, 24, 3, 24, 2));
  n.push_back(conv("down_dw", "down_pw", w, 24, 48, 1));
  n.push_back(node("Relu", {"down_pw"}, {"d"}));  // [1, 48, side / 4, side / 4]
  block("d", "b3", 48);
  block("b3", "y", 48);
  return build(std::move(n), vi("x", kFloat, {1, side, side, 3}), {vi("y", kFloat, {1, 48, side / 4, side / 4})}, w);
}

std::vector<std::uint8_t> separable_1xk() {
  Weights w;
  std::vector<NodeProto> n;
  // A k_h x k_w convolution padded to keep the size, and its LeakyRelu.
  const auto conv_kxk = [&](const std::string& in, const std::string& out, std::int64_t cin, std::int64_t cout,
                            std::int64_t kh, std::int64_t kw) {
    n.push_back(node("Conv", {in, w(out + "_w", {cout, cin, kh, kw}), w(out + "_b", {cout}, 0.1f)}, {out + "_c"},
                     {attr_ints("pads", {kh / 2, kw / 2, kh / 2, kw / 2})}));
    n.push_back(node("LeakyRelu", {out + "_c"}, {out}, {attr_f("alpha", 0.1f)}));
  };
  const auto pool = [&](const std::string& in, const std::string& out) {
    n.push_back(node("MaxPool", {in}, {out}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
  };
  conv_kxk("x", "stem", 1, 24, 3, 3);  // [1, 24, 76, 32]
  conv_kxk("stem", "a1", 24, 24, 1, 3);
  conv_kxk("a1", "a2", 24, 48, 3, 1);
  pool("a2", "p1");  // [1, 48, 38, 16]
  conv_kxk("p1", "b1", 48, 48, 1, 3);
  conv_kxk("b1", "b2", 48, 96, 3, 1);
  pool("b2", "p2");  // [1, 96, 19, 8]
  conv_kxk("p2", "c1", 96, 96, 1, 3);
  conv_kxk("c1", "y", 96, 96, 3, 1);
  return build(std::move(n), vi("x", kFloat, {1, 1, 76, 32}), {vi("y", kFloat, {1, 96, 19, 8})}, w);
}

namespace {

// Weights as a dynamic quantization exporter stores them, one zero point in all (ONNX Runtime's
// ConvInteger takes no other): Uint8 codes over the range widened to hold 0 with one scale, Uint8
// codes around 128 or Int8 ones around 0 with one scale per output channel (`channel` is the axis of
// those; the scales of `scale_dims`, so that the Mul of the product broadcasts them along the
// product's channels).
struct CodedWeights {
  std::string codes, scale, zero_point;
};
CodedWeights coded_weights(std::vector<TensorProto>& list, const TensorProto& f, bool int8, bool per_channel,
                           std::size_t channel, std::vector<std::int64_t> scale_dims) {
  const std::vector<float>& v = f.float_data;
  const std::size_t channels = per_channel ? static_cast<std::size_t>(f.dims.at(channel)) : 1;
  std::size_t inner = 1;
  for (std::size_t d = channel + 1; d < f.dims.size(); ++d) inner *= static_cast<std::size_t>(f.dims[d]);
  const auto channel_of = [&](std::size_t k) { return per_channel ? (k / inner) % channels : 0; };
  std::vector<float> lo(channels, 0.0f), hi(channels, 0.0f), scales(channels);
  for (std::size_t k = 0; k < v.size(); ++k) {
    lo[channel_of(k)] = std::min(lo[channel_of(k)], v[k]);
    hi[channel_of(k)] = std::max(hi[channel_of(k)], v[k]);
  }
  const bool symmetric = int8 || per_channel;
  for (std::size_t c = 0; c < channels; ++c) {
    scales[c] = symmetric ? std::max(-lo[c], hi[c]) / 127.0f : (hi[c] - lo[c]) / 255.0f;
  }
  const std::uint8_t zero =
      int8        ? 0
      : symmetric ? 128
                  : static_cast<std::uint8_t>(std::clamp(std::nearbyint(-lo[0] / scales[0]), 0.0f, 255.0f));
  std::vector<std::uint8_t> raw(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    const float q = std::nearbyint(v[k] / scales[channel_of(k)]) + static_cast<float>(zero);
    raw[k] = int8 ? static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f)))
                  : static_cast<std::uint8_t>(std::clamp(q, 0.0f, 255.0f));
  }
  const std::int32_t type = int8 ? kInt8 : kUint8;
  CodedWeights out{f.name + "_quantized", f.name + "_scale", f.name + "_zero_point"};
  list.push_back(init_raw(out.codes, type, f.dims, std::move(raw)));
  list.push_back(init_f(out.scale, per_channel ? std::move(scale_dims) : std::vector<std::int64_t>{}, scales));
  list.push_back(init_raw(out.zero_point, type, {}, {zero}));
  return out;
}

// A float model as a dynamic quantization exporter writes it: each float input of a product
// quantized once per run (DynamicQuantizeLinear), the integer product of its codes and the
// weights' (ConvInteger or MatMulInteger), Cast to Float, Mul by the product of the two scales, and
// a Conv's bias through a Reshape to [1, C, 1, 1] and an Add, with the names such an exporter
// gives. Every Conv of constant weights takes Uint8 ones (of one scale, or, for a 1 x 1 Conv, one
// per output channel) and every MatMul of a constant matrix Int8 ones of a scale per column; the
// other nodes stay as they are.
ModelProto dynamic_form(const ModelProto& float_model) {
  ModelProto m = float_model;
  GraphProto& g = *m.graph;
  std::unordered_map<std::string, TensorProto> constant;
  for (const TensorProto& t : g.initializer) constant.emplace(t.name, t);
  std::vector<NodeProto> nodes;
  std::unordered_map<std::string, bool> quantized;
  for (const NodeProto& n : float_model.graph->node) {
    const auto w = n.input.size() >= 2 ? constant.find(n.input[1]) : constant.end();
    const bool conv = n.op_type == "Conv" && w != constant.end() && w->second.dims.size() == 4;
    const bool matmul = n.op_type == "MatMul" && w != constant.end() && w->second.dims.size() == 2;
    if (!conv && !matmul) {
      nodes.push_back(n);
      continue;
    }
    const std::string& x = n.input[0];
    const std::string& out = n.output[0];
    const std::vector<std::int64_t>& dims = w->second.dims;
    const bool one_by_one = conv && dims[2] == 1 && dims[3] == 1;
    const CodedWeights c = conv ? coded_weights(g.initializer, w->second, false, one_by_one, 0, {dims[0], 1, 1})
                                : coded_weights(g.initializer, w->second, true, true, 1, {dims[1]});
    if (!quantized[x]) {
      quantized[x] = true;
      nodes.push_back(node("DynamicQuantizeLinear", {x}, {x + "_quantized", x + "_scale", x + "_zero_point"}, {},
                           x + "_QuantizeLinear"));
    }
    const bool bias = conv && n.input.size() > 2 && !n.input[2].empty();
    const std::string product = bias ? out + "_output_scale_mul_output" : out;
    nodes.push_back(node(conv ? "ConvInteger" : "MatMulInteger",
                         {x + "_quantized", c.codes, x + "_zero_point", c.zero_point}, {out + "_output_quantized"},
                         n.attribute, n.name + "_quant"));
    nodes.push_back(node("Cast", {out + "_output_quantized"}, {out + "_output_quantized_cast_output"},
                         {attr_i("to", kFloat)}, out + "_output_quantized_cast"));
    nodes.push_back(node("Mul", {x + "_scale", c.scale}, {out + "_scales_mul_output"}, {}, out + "_scales_mul"));
    nodes.push_back(node("Mul", {out + "_output_quantized_cast_output", out + "_scales_mul_output"}, {product}, {},
                         out + "_output_scale_mul"));
    if (!bias) continue;
    g.initializer.push_back(init_i64(out + "_bias_reshape_shape", {4}, {1, -1, 1, 1}));
    nodes.push_back(node("Reshape", {n.input[2], out + "_bias_reshape_shape"}, {out + "_bias_reshape_output"}, {},
                         out + "_bias_reshape"));
    nodes.push_back(node("Add", {product, out + "_bias_reshape_output"}, {out}, {}, out + "_bias_add"));
  }
  g.node = std::move(nodes);
  // The float weights go: only their codes stay.
  std::unordered_set<std::string> read;
  for (const NodeProto& n : g.node) read.insert(n.input.begin(), n.input.end());
  std::erase_if(g.initializer, [&](const TensorProto& t) { return !read.count(t.name); });
  return m;
}

}  // namespace

std::vector<std::uint8_t> dynamic_quantized_convs() {
  Weights w;
  std::vector<NodeProto> n;
  const auto conv_relu = [&](const std::string& in, const std::string& out, std::int64_t cin, std::int64_t cout,
                             std::int64_t k, bool bias, std::int64_t stride = 1) {
    const float stddev = std::sqrt(2.0f / static_cast<float>(cin * k * k));
    std::vector<std::string> inputs = {in, w(out + "_w", {cout, cin, k, k}, stddev)};
    if (bias) inputs.push_back(w(out + "_b", {cout}, 0.1f));
    std::vector<AttributeProto> attrs = {attr_ints("pads", {k / 2, k / 2, k / 2, k / 2}),
                                         attr_ints("kernel_shape", {k, k})};
    if (stride != 1) attrs.push_back(attr_ints("strides", {stride, stride}));
    n.push_back(node("Conv", std::move(inputs), {out}, std::move(attrs), out + "_conv"));
    n.push_back(node("Relu", {out}, {"r" + out.substr(1)}));
  };
  conv_relu("x", "c1", 3, 16, 3, true);  // [1, 16, 32, 32]
  conv_relu("r1", "c2", 16, 16, 1, true);
  conv_relu("r2", "c3", 16, 24, 3, false, 2);  // [1, 24, 16, 16]
  conv_relu("r3", "c4", 24, 24, 3, true);
  conv_relu("r4", "c5", 24, 32, 1, true);
  n.push_back(node("GlobalAveragePool", {"r5"}, {"pool"}));
  n.push_back(node("Flatten", {"pool"}, {"flat"}));  // [1, 32]
  n.push_back(node("MatMul", {"flat", w("fc_w", {32, 10}, std::sqrt(1.0f / 32))}, {"fc"}, {}, "fc_matmul"));
  n.push_back(node("Add", {"fc", w("fc_b", {10}, 0.1f)}, {"y"}));
  return dynamic_form(
             ModelProto::decode(build(std::move(n), vi("x", kFloat, {1, 3, 32, 32}), {vi("y", kFloat, {1, 10})}, w)))
      .encode_to_vec();
}

std::vector<std::uint8_t> dynamic_form(std::string_view name) {
  return dynamic_form(ModelProto::decode(entry(name).build())).encode_to_vec();
}

// A line detector's inverted-residual backbone and its decoder, at a quarter of its input side.
std::vector<std::uint8_t> inverted_residual_backbone(std::int64_t side) {
  Weights w;
  std::vector<NodeProto> n;
  // He-scaled weights (stddev sqrt(2 / fan-in)), so that activations keep their size down the chain.
  const auto conv = [](const std::string& in, const std::string& out, Weights& w, std::int64_t cin,
                        std::int64_t cout, std::int64_t k, std::int64_t group = 1, std::int64_t stride = 1) {
    const std::int64_t p = k / 2;
    const float stddev = std::sqrt(2.0f / static_cast<float>(cin / group * k * k));
    std::vector<AttributeProto> attrs = {attr_ints("pads", {p, p, p, p}), attr_i("group", group)};
    if (stride != 1) attrs.push_back(attr_ints("strides", {stride, stride}));
    return node("Conv", {in, w(out + "_w", {cout, cin / group, k, k}, stddev), w(out + "_b", {cout}, 0.05f)}, {out},
                std::move(attrs));
  };
  // 1 x 1 expansion, 3 x 3 depthwise (of the stride), both with Relu, 1 x 1 projection, and the
  // residual Add where the sizes allow it.
  const auto block = [&](const std::string& in, const std::string& out, std::int64_t c, std::int64_t expanded,
                         std::int64_t cout, std::int64_t stride) {
    n.push_back(conv(in, out + "_ex", w, c, expanded, 1));
    n.push_back(node("Relu", {out + "_ex"}, {out + "_er"}));
    n.push_back(conv(out + "_er", out + "_dw", w, expanded, expanded, 3, expanded, stride));
    n.push_back(node("Relu", {out + "_dw"}, {out + "_dr"}));
    const std::string projected = stride == 1 && c == cout ? out + "_pj" : out;
    n.push_back(conv(out + "_dr", projected, w, expanded, cout, 1));
    if (projected != out) n.push_back(node("Add", {projected, in}, {out}));
  };
  n.push_back(conv("x", "stem", w, 4, 24, 3, 1, 2));
  n.push_back(node("Relu", {"stem"}, {"s"}));  // [1, 24, side / 2, side / 2]
  block("s", "b1", 24, 144, 24, 1);
  block("b1", "b2", 24, 144, 48, 2);  // [1, 48, side / 4, side / 4]
  block("b2", "b3", 48, 288, 48, 1);
  block("b3", "b4", 48, 288, 96, 1);
  block("b4", "b5", 96, 576, 96, 1);
  // The decoder: up to side / 2 beside the first block's features, then 3 x 3 convolutions of 128
  // and 64 channels there, and the line map's head.
  n.push_back(node("Resize", {"b5", "", w.constant("scales", {4}, {1, 1, 2, 2})}, {"up"}, {attr_s("mode", "nearest")}));
  n.push_back(node("Concat", {"up", "b1"}, {"cat"}, {attr_i("axis", 1)}));  // [1, 120, side / 2, side / 2]
  n.push_back(conv("cat", "d1", w, 120, 128, 3));
  n.push_back(node("Relu", {"d1"}, {"d1r"}));
  n.push_back(conv("d1r", "d2", w, 128, 64, 3));
  n.push_back(node("Relu", {"d2"}, {"d2r"}));
  n.push_back(conv("d2r", "d3", w, 64, 64, 3));
  n.push_back(node("Relu", {"d3"}, {"d3r"}));
  n.push_back(conv("d3r", "head", w, 64, 4, 1));
  n.push_back(node("Sigmoid", {"head"}, {"y"}));
  return build(std::move(n), vi("x", kFloat, {1, 4, side, side}), {vi("y", kFloat, {1, 4, side / 2, side / 2})}, w);
}

std::vector<std::uint8_t> qdq_form(std::string_view name) {
  const Entry& e = entry(name);
  const FloatModel m = e.load();
  const npu_quantizer::GivenRanges given =
      calibrate(m, npu_quantizer::CalibrationMethod::MinMaxAsym, e.samples(m, e.calibration, 0));
  ActivationRanges ranges;
  for (const auto& [uid, range] : given) {
    if (const auto* onnx = std::get_if<npu_ir_common::TensorUid::Onnx>(&uid.inner)) {
      ranges.push_back({onnx->name, {static_cast<float>(range.first), static_cast<float>(range.second)}});
    }
  }
  return qdq(ModelProto::decode(e.build()), ranges).encode_to_vec();
}

namespace {

// A 3 x 3 (or k x k) Conv of He-scaled weights (stddev sqrt(2 / fan-in)) and Relu: activations keep
// their size down a deep chain, as in trained models.
void conv_relu(std::vector<NodeProto>& nodes, Weights& w, const std::string& in, const std::string& out, std::int64_t cin,
               std::int64_t cout, std::int64_t k = 3) {
  const float stddev = std::sqrt(2.0f / static_cast<float>(cin * k * k));
  nodes.push_back(node("Conv", {in, w(out + "_w", {cout, cin, k, k}, stddev), w(out + "_b", {cout}, 0.05f)}, {out + "_c"},
                       {attr_ints("pads", {k / 2, k / 2, k / 2, k / 2})}));
  nodes.push_back(node("Relu", {out + "_c"}, {out}));
}

// A kh x kw Conv (padded to keep the size at stride 1) of He-scaled weights, of strides sh x sw.
void scaled_conv(std::vector<NodeProto>& nodes, Weights& w, const std::string& in, const std::string& out,
                 std::int64_t cin, std::int64_t cout, std::int64_t kh, std::int64_t kw, std::int64_t group = 1,
                 std::int64_t sh = 1, std::int64_t sw = 1) {
  const float stddev = std::sqrt(2.0f / static_cast<float>(cin / group * kh * kw));
  nodes.push_back(node("Conv", {in, w(out + "_w", {cout, cin / group, kh, kw}, stddev), w(out + "_b", {cout}, 0.05f)},
                       {out}, {attr_ints("pads", {kh / 2, kw / 2, kh / 2, kw / 2}), attr_i("group", group),
                               attr_ints("strides", {sh, sw})}));
}

// An inverted-residual block of a mobile backbone: a 1 x 1 expansion to three times `cin`, HardSwish,
// a 3 x 3 depthwise of strides sh x sw, HardSwish, a 1 x 1 projection to `cout`, and the residual Add
// where the shape stays.
void mobile_block(std::vector<NodeProto>& n, Weights& w, const std::string& in, const std::string& out, std::int64_t cin,
                  std::int64_t cout, std::int64_t sh = 1, std::int64_t sw = 1) {
  const std::int64_t e = 3 * cin;
  scaled_conv(n, w, in, out + "_e", cin, e, 1, 1);
  n.push_back(node("HardSwish", {out + "_e"}, {out + "_eh"}));
  scaled_conv(n, w, out + "_eh", out + "_d", e, e, 3, 3, e, sh, sw);
  n.push_back(node("HardSwish", {out + "_d"}, {out + "_dh"}));
  const bool residual = cin == cout && sh == 1 && sw == 1;
  scaled_conv(n, w, out + "_dh", residual ? out + "_p" : out, e, cout, 1, 1);
  if (residual) n.push_back(node("Add", {out + "_p", in}, {out}));
}

// Blocks of `count` (the first of strides sh x sw, from `cin` channels) of a backbone's stage, from
// `at`; returns the last one's output.
std::string mobile_stage(std::vector<NodeProto>& n, Weights& w, std::string at, const std::string& name, std::int64_t cin,
                         std::int64_t cout, int count, std::int64_t sh, std::int64_t sw) {
  for (int i = 0; i < count; ++i) {
    const std::string out = name + "_" + std::to_string(i);
    mobile_block(n, w, at, out, i == 0 ? cin : cout, cout, i == 0 ? sh : 1, i == 0 ? sw : 1);
    at = out;
  }
  return at;
}

}  // namespace

std::vector<std::uint8_t> conv_chain_1024() {
  Weights w;
  std::vector<NodeProto> n;
  std::string at = "x";
  for (int i = 0; i < 20; ++i) {
    const std::string out = i == 19 ? "y" : "r" + std::to_string(i);
    conv_relu(n, w, at, out, i == 0 ? 3 : 16, 16);
    at = out;
  }
  return build(std::move(n), vi("x", kFloat, {1, 3, 1024, 1024}), {vi("y", kFloat, {1, 16, 1024, 1024})}, w);
}

std::vector<std::uint8_t> unet_1024() {
  Weights w;
  std::vector<NodeProto> n;
  auto pool = [&](const std::string& in, const std::string& out) {
    n.push_back(node("MaxPool", {in}, {out}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
  };
  conv_relu(n, w, "x", "e1a", 3, 16);
  conv_relu(n, w, "e1a", "e1", 16, 16);  // [1, 16, 1024, 1024]
  pool("e1", "p1");
  conv_relu(n, w, "p1", "e2a", 16, 32);
  conv_relu(n, w, "e2a", "e2", 32, 32);  // [1, 32, 512, 512]
  pool("e2", "p2");
  conv_relu(n, w, "p2", "bna", 32, 64);
  conv_relu(n, w, "bna", "bn", 64, 64);  // [1, 64, 256, 256]
  n.push_back(node("ConvTranspose", {"bn", w("up2_w", {64, 32, 2, 2}, 0.125f), w("up2_b", {32}, 0.05f)}, {"up2"},
                   {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
  n.push_back(node("Concat", {"up2", "e2"}, {"cat2"}, {attr_i("axis", 1)}));
  conv_relu(n, w, "cat2", "d2a", 64, 32);
  conv_relu(n, w, "d2a", "d2", 32, 32);  // [1, 32, 512, 512]
  n.push_back(node("Resize", {"d2", "", w.constant("scales", {4}, {1, 1, 2, 2})}, {"up1"}, {attr_s("mode", "nearest")}));
  conv_relu(n, w, "up1", "u1", 32, 16, 1);
  n.push_back(node("Concat", {"u1", "e1"}, {"cat1"}, {attr_i("axis", 1)}));
  conv_relu(n, w, "cat1", "d1a", 32, 16);
  conv_relu(n, w, "d1a", "d1", 16, 16);  // [1, 16, 1024, 1024]
  n.push_back(node("Conv", {"d1", w("head_w", {1, 16, 1, 1}, 0.35f), w("head_b", {1}, 0.05f)}, {"head"}));
  n.push_back(node("Sigmoid", {"head"}, {"y"}));
  return build(std::move(n), vi("x", kFloat, {1, 3, 1024, 1024}), {vi("y", kFloat, {1, 1, 1024, 1024})}, w);
}

std::vector<std::uint8_t> text_recognizer() {
  Weights w;
  std::vector<NodeProto> n;
  scaled_conv(n, w, "x", "stem", 3, 16, 3, 3, 1, 2, 2);
  n.push_back(node("HardSwish", {"stem"}, {"stem_h"}));  // [1, 16, 24, 160]
  std::string at = mobile_stage(n, w, "stem_h", "s1", 16, 24, 6, 2, 1);  // [1, 24, 12, 160]
  at = mobile_stage(n, w, at, "s2", 24, 48, 10, 2, 2);                      // [1, 48, 6, 80]
  at = mobile_stage(n, w, at, "s3", 48, 96, 12, 2, 1);                      // [1, 96, 3, 80]
  at = mobile_stage(n, w, at, "s4", 96, 128, 10, 1, 1);                     // [1, 128, 3, 80]
  n.push_back(node("AveragePool", {at}, {"pooled"}, {attr_ints("kernel_shape", {3, 2}), attr_ints("strides", {3, 2})}));
  n.push_back(node("Reshape", {"pooled", "seq_shape"}, {"seq"}));  // [1, 128, 40]
  n.push_back(node("Transpose", {"seq"}, {"h0"}, {attr_ints("perm", {0, 2, 1})}));  // [1, 40, 128]
  // Gated layers in place of the recurrence: Sigmoid(x Wg + bg) * Tanh(x Wc + bc), residual.
  std::string h = "h0";
  for (int l = 0; l < 2; ++l) {
    const std::string p = "seq" + std::to_string(l);
    n.push_back(node("MatMul", {h, w(p + "_wg", {128, 128}, 0.09f)}, {p + "_g"}));
    n.push_back(node("Add", {p + "_g", w(p + "_bg", {128}, 0.05f)}, {p + "_gb"}));
    n.push_back(node("Sigmoid", {p + "_gb"}, {p + "_gs"}));
    n.push_back(node("MatMul", {h, w(p + "_wc", {128, 128}, 0.09f)}, {p + "_c"}));
    n.push_back(node("Add", {p + "_c", w(p + "_bc", {128}, 0.05f)}, {p + "_cb"}));
    n.push_back(node("Tanh", {p + "_cb"}, {p + "_ct"}));
    n.push_back(node("Mul", {p + "_gs", p + "_ct"}, {p + "_m"}));
    n.push_back(node("Add", {h, p + "_m"}, {p}));
    h = p;
  }
  n.push_back(node("MatMul", {h, w("cls_w", {128, 6625}, 0.09f)}, {"logits"}));
  n.push_back(node("Add", {"logits", w("cls_b", {6625}, 0.05f)}, {"scores"}));
  n.push_back(node("Softmax", {"scores"}, {"y"}, {attr_i("axis", -1)}));
  w.list.push_back(init_i64("seq_shape", {3}, {1, 128, 40}));
  return build(std::move(n), vi("x", kFloat, {1, 3, 48, 320}), {vi("y", kFloat, {1, 40, 6625})}, w, 14);
}

std::vector<std::uint8_t> text_detector() {
  Weights w;
  std::vector<NodeProto> n;
  scaled_conv(n, w, "x", "stem", 3, 16, 3, 3, 1, 2, 2);
  n.push_back(node("HardSwish", {"stem"}, {"stem_h"}));  // [1, 16, 320, 320]
  const std::string c2 = mobile_stage(n, w, "stem_h", "s1", 16, 24, 3, 2, 2);  // [1, 24, 160, 160]
  const std::string c3 = mobile_stage(n, w, c2, "s2", 24, 40, 4, 2, 2);        // [1, 40, 80, 80]
  const std::string c4 = mobile_stage(n, w, c3, "s3", 40, 80, 6, 2, 2);        // [1, 80, 40, 40]
  const std::string c5 = mobile_stage(n, w, c4, "s4", 80, 160, 4, 2, 2);       // [1, 160, 20, 20]
  const auto up = [&](const std::string& in, const std::string& out, float scale) {
    n.push_back(node("Resize", {in, "", w.constant(out + "_scales", {4}, {1, 1, scale, scale})}, {out},
                     {attr_s("mode", "nearest")}));
  };
  // The feature pyramid: 1 x 1 lateral convolutions into 96 channels, top-down upsampled sums,
  // 3 x 3 convolutions into 24 channels each, upsampled to a quarter of the input and concatenated.
  const std::vector<std::pair<std::string, std::int64_t>> levels = {{c2, 24}, {c3, 40}, {c4, 80}, {c5, 160}};
  std::string above;
  std::vector<std::string> maps;
  for (std::size_t k = levels.size(); k-- > 0;) {
    const std::string l = "lat" + std::to_string(k);
    scaled_conv(n, w, levels[k].first, l, levels[k].second, 96, 1, 1);
    std::string p = l;
    if (!above.empty()) {
      up(above, l + "_up", 2.0f);
      p = "fpn" + std::to_string(k);
      n.push_back(node("Add", {l, l + "_up"}, {p}));
    }
    above = p;
    const std::string o = "out" + std::to_string(k);
    scaled_conv(n, w, p, o, 96, 24, 3, 3);
    if (k == 0) {
      maps.push_back(o);
    } else {
      up(o, o + "_up", static_cast<float>(1 << k));
      maps.push_back(o + "_up");
    }
  }
  n.push_back(node("Concat", maps, {"fused"}, {attr_i("axis", 1)}));  // [1, 96, 160, 160]
  // The probability map's head: 3 x 3 Conv, Relu, two 2 x 2 stride-2 ConvTransposes, Sigmoid.
  scaled_conv(n, w, "fused", "head", 96, 24, 3, 3);
  n.push_back(node("Relu", {"head"}, {"head_r"}));
  n.push_back(node("ConvTranspose", {"head_r", w("up1_w", {24, 24, 2, 2}, 0.14f), w("up1_b", {24}, 0.05f)}, {"up1"},
                   {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
  n.push_back(node("Relu", {"up1"}, {"up1_r"}));
  n.push_back(node("ConvTranspose", {"up1_r", w("up2_w", {24, 1, 2, 2}, 0.14f), w("up2_b", {1}, 0.05f)}, {"up2"},
                   {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}));
  n.push_back(node("Sigmoid", {"up2"}, {"y"}));
  return build(std::move(n), vi("x", kFloat, {1, 3, 640, 640}), {vi("y", kFloat, {1, 1, 640, 640})}, w, 14);
}

std::vector<std::uint8_t> stft_front_end() {
  Weights w;
  std::vector<NodeProto> n;
  n.push_back(node("Conv", {"x", w("stft_w", {257, 1, 1, 512}, std::sqrt(2.0f / 512)), w("stft_b", {257}, 0.05f)},
                   {"bins"}, {attr_ints("kernel_shape", {1, 512}), attr_ints("strides", {1, 160})}));
  n.push_back(node("Relu", {"bins"}, {"power"}));
  n.push_back(node("Conv", {"power", w("band_w", {40, 257, 1, 1}, std::sqrt(2.0f / 257)), w("band_b", {40}, 0.05f)},
                   {"bands"}));
  n.push_back(node("Relu", {"bands"}, {"y"}));
  return build(std::move(n), vi("x", kFloat, {1, 1, 1, 1152}), {vi("y", kFloat, {1, 40, 1, 5})}, w);
}

std::vector<std::uint8_t> dilated_block(std::int64_t side) {
  Weights w;
  std::vector<NodeProto> n;
  conv_relu(n, w, "x", "features", 8, 64);
  n.push_back(node("Conv",
                   {"features", w("context_w", {64, 64, 3, 3}, std::sqrt(2.0f / (64 * 9))), w("context_b", {64}, 0.05f)},
                   {"context_c"}, {attr_ints("pads", {2, 2, 2, 2}), attr_ints("dilations", {2, 2})}));
  n.push_back(node("Relu", {"context_c"}, {"context"}));
  scaled_conv(n, w, "context", "head", 64, 8, 1, 1);
  n.push_back(node("Sigmoid", {"head"}, {"y"}));
  return build(std::move(n), vi("x", kFloat, {1, 8, side, side}), {vi("y", kFloat, {1, 8, side, side})}, w);
}

// A BERT encoder as exporters write it (opset 17): word, position and token-type embeddings by
// Gather (the positions a Range to the ids' length), LayerNormalization, an attention mask of
// (1 - mask) * -10000 added to the scores, and per layer Q, K and V projections (MatMul, bias
// Add) split into heads by a Reshape whose target comes from Shape, Gather, Unsqueeze and Concat,
// scaled scores, Softmax, the heads joined again, the output projection and residual,
// LayerNormalization, an Erf GELU feed-forward of 4 d and LayerNormalization; a Gemm and Tanh pool
// the first token. Inputs input_ids, attention_mask, token_type_ids [1, seq] (Int64).
std::vector<std::uint8_t> bert_encoder(std::int64_t seq, std::int64_t d, std::int64_t heads, std::int64_t layers,
                                       std::int64_t vocab) {
  Weights w;
  std::vector<NodeProto> n;
  int count = 0;
  const auto op = [&](const std::string& kind, std::vector<std::string> in, std::vector<AttributeProto> attrs = {}) {
    const std::string out = kind + "_" + std::to_string(++count);
    n.push_back(node(kind, std::move(in), {out}, std::move(attrs), "/" + out));
    return out;
  };
  const auto i64 = [&](std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
    const std::string name = "c" + std::to_string(++count);
    w.list.push_back(init_i64(name, std::move(dims), std::move(values)));
    return name;
  };
  const auto f32 = [&](float v) { return w.constant("f" + std::to_string(++count), {}, {v}); };
  const auto unsqueeze = [&](const std::string& x, std::int64_t axis) { return op("Unsqueeze", {x, i64({1}, {axis})}); };
  const auto dim_of = [&](const std::string& shape, std::int64_t k) {
    return unsqueeze(op("Gather", {shape, i64({}, {k})}, {attr_i("axis", 0)}), 0);
  };
  const auto layer_norm = [&](const std::string& x) {
    const std::string g = "ln" + std::to_string(++count);
    return op("LayerNormalization", {x, w(g + ".weight", {d}, 0.1f), w(g + ".bias", {d}, 0.1f)},
              {attr_i("axis", -1), attr_f("epsilon", 1e-12f)});
  };
  // Weights of deviation 1 / sqrt(fan-in), as initialisers draw them; the gains near 1.
  const auto linear = [&](const std::string& x, std::int64_t din, std::int64_t dout) {
    const std::string l = "lin" + std::to_string(++count);
    const std::string mm = op("MatMul", {x, w(l + ".weight", {din, dout}, 1.0f / std::sqrt(static_cast<float>(din)))});
    return op("Add", {w(l + ".bias", {dout}, 0.02f), mm});
  };
  const std::int64_t dh = d / heads;
  const std::string pos = unsqueeze(
      op("Range", {i64({}, {0}), op("Gather", {op("Shape", {"input_ids"}), i64({}, {1})}, {attr_i("axis", 0)}),
                   i64({}, {1})}),
      0);
  const std::string words = op("Gather", {w("word_embeddings", {vocab, d}, 1.0f), "input_ids"}, {attr_i("axis", 0)});
  const std::string types =
      op("Gather", {w("token_type_embeddings", {2, d}, 1.0f), "token_type_ids"}, {attr_i("axis", 0)});
  const std::string places = op("Gather", {w("position_embeddings", {seq, d}, 1.0f), pos}, {attr_i("axis", 0)});
  std::string x = layer_norm(op("Add", {op("Add", {words, types}), places}));
  const std::string mask = op("Cast", {unsqueeze(unsqueeze("attention_mask", 1), 2)}, {attr_i("to", kFloat)});
  const std::string ext = op("Mul", {op("Sub", {f32(1.0f), mask}), f32(-10000.0f)});
  for (std::int64_t l = 0; l < layers; ++l) {
    const auto heads_of = [&](const std::string& t, bool keys) {
      const std::string shape = op("Shape", {t});
      const std::string target =
          op("Concat", {dim_of(shape, 0), dim_of(shape, 1), i64({1}, {heads}), i64({1}, {dh})}, {attr_i("axis", 0)});
      return op("Transpose", {op("Reshape", {t, target})},
                {attr_ints("perm", keys ? std::vector<std::int64_t>{0, 2, 3, 1} : std::vector<std::int64_t>{0, 2, 1, 3})});
    };
    const std::string q = heads_of(linear(x, d, d), false), k = heads_of(linear(x, d, d), true),
                      v = heads_of(linear(x, d, d), false);
    const std::string scores =
        op("Add", {op("Div", {op("MatMul", {q, k}), f32(std::sqrt(static_cast<float>(dh)))}), ext});
    const std::string p = op("Softmax", {scores}, {attr_i("axis", -1)});
    const std::string a = op("Transpose", {op("MatMul", {p, v})}, {attr_ints("perm", {0, 2, 1, 3})});
    const std::string shape = op("Shape", {a});
    const std::string joined =
        op("Reshape", {a, op("Concat", {dim_of(shape, 0), dim_of(shape, 1), i64({1}, {d})}, {attr_i("axis", 0)})});
    x = layer_norm(op("Add", {linear(joined, d, d), x}));
    const std::string h = linear(x, d, 4 * d);
    const std::string erf = op("Erf", {op("Div", {h, f32(1.4142135381698608f)})});
    const std::string gelu = op("Mul", {op("Mul", {h, op("Add", {erf, f32(1.0f)})}), f32(0.5f)});
    x = layer_norm(op("Add", {linear(gelu, 4 * d, d), x}));
  }
  n.back().output.at(0) = "last_hidden_state";
  const std::string first = op("Gather", {"last_hidden_state", i64({}, {0})}, {attr_i("axis", 1)});
  n.push_back(node("Gemm", {first, w("pooler.weight", {d, d}, 1.0f / std::sqrt(static_cast<float>(d))), w("pooler.bias", {d}, 0.02f)},
                   {"pooled"}, {}, "/pooler"));
  n.push_back(node("Tanh", {"pooled"}, {"pooler_output"}, {}, "/pooler_tanh"));
  return model({.nodes = std::move(n),
                .inputs = {vi("input_ids", kInt64, {1, seq}), vi("attention_mask", kInt64, {1, seq}),
                           vi("token_type_ids", kInt64, {1, seq})},
                .outputs = {vi("last_hidden_state", kFloat, {1, seq, d}), vi("pooler_output", kFloat, {1, d})},
                .initializers = std::move(w.list),
                .opset = 17})
      .encode_to_vec();
}

// Token ids drawn over the vocabulary (the word embeddings' rows), a mask of ones up to a drawn
// length and zeros after (padding), the token types 0 for the first half and 1 after: the
// generator's integers of [1, 8) would index past the two token types.
std::vector<Sample> token_samples(const FloatModel& model, std::size_t count, std::uint64_t seed) {
  const std::uint64_t seq = model.inputs.at(0).dims.at(1);
  const auto& table = model.proto.graph->initializer;
  const auto words = std::find_if(table.begin(), table.end(), [](const auto& t) { return t.name == "word_embeddings"; });
  if (words == table.end()) throw npu::Panic("token_samples takes a model of word embeddings");
  const std::int64_t vocab = words->dims.at(0);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int64_t> token(0, vocab - 1);
  std::uniform_int_distribution<std::uint64_t> length(seq / 2, seq);
  std::vector<Sample> out;
  for (std::size_t s = 0; s < count; ++s) {
    std::vector<std::int64_t> ids(seq), mask(seq), types(seq);
    const std::uint64_t len = length(rng);
    for (std::uint64_t i = 0; i < seq; ++i) {
      ids[i] = token(rng);
      mask[i] = i < len ? 1 : 0;
      types[i] = i < seq / 2 ? 0 : 1;
    }
    out.push_back({Buffer::from_slice(std::span<const std::int64_t>(ids)),
                   Buffer::from_slice(std::span<const std::int64_t>(mask)),
                   Buffer::from_slice(std::span<const std::int64_t>(types))});
  }
  return out;
}

const std::vector<Entry>& large_entries() {
  static const std::vector<Entry> list = {
      {"conv_chain_1024", conv_chain_1024},
      {"unet_1024", unet_1024},
      {.name = "conv_chain_1024_dynamic", .build = [] { return dynamic_form("conv_chain_1024"); }, .fold = true}};
  return list;
}

const std::vector<Entry>& text_entries() {
  static const std::vector<Entry> list = {{"text_recognizer", text_recognizer}, {"text_detector", text_detector}};
  return list;
}

const std::vector<Entry>& entries() {
  static const std::vector<Entry> list = {
      {"one_softmax", one_softmax},
      {"classifier", classifier, coloured_images, 64},
      {"attention", [] { return attention(8); }},
      {"attention_two_tokens", [] { return attention(2); }},
      {"unet_step", unet_step},
      {"decoder", decoder},
      {"grouped_decoder", grouped_decoder},
      {"depthwise_decoder", depthwise_decoder},
      {"group4_decoder", group4_decoder},
      {"mobilenet_v3", mobilenet_v3},
      {"gelu_mlp", gelu_mlp},
      {"split_slice_concat", split_slice_concat},
      {"pad_conv_clip_pool", pad_conv_clip_pool},
      {"resize_cubic_empty_roi", [] { return resize_empty_roi("cubic"); }},
      {"resize_empty_roi", [] { return resize_empty_roi("nearest"); }},
      {"resize_linear", resize_linear},
      {"keyword_classifier", keyword_classifier},
      {"channel_last", channel_last},
      {"pad_from_constants", pad_from_constants},
      {"reshape_from_shape", reshape_from_shape},
      {"resize_from_constants", resize_from_constants},
      {"resize_from_int64_sizes", resize_from_int64_sizes},
      {"leaky_relu_max", leaky_relu_max},
      {"face_detector", face_detector_like},
      {"keyword_spotting", keyword_spotting_like},
      {"qlinear_conv_relu", qlinear_conv_relu},
      {"qlinear_conv_s8_weights", [] { return qlinear_conv_s8_weights(); }},
      {.name = "qlinear_conv_between_convs",
       .build = qlinear_conv_between_convs,
       .qdq = [] { return qdq_form("qlinear_conv_between_convs"); }},
      {.name = "qdq_decoder", .build = qdq_decoder, .qdq = qdq_decoder},
      {.name = "qdq_mobilenet_block", .build = qdq_mobilenet_block, .qdq = qdq_mobilenet_block},
      {"unused_opset_imports", unused_opset_imports},
      {"symbol_output", symbol_output, generate_samples, 8, {{"x", {1, 16}}}},
      {.name = "depthwise_residual",
       .build = [] { return depthwise_residual(); },
       .qdq = [] { return qdq_form("depthwise_residual"); },
       .small = [] { return depthwise_residual(128); }},
      {.name = "separable_1xk", .build = separable_1xk, .qdq = [] { return qdq_form("separable_1xk"); }},
      {.name = "dynamic_quantized_convs", .build = dynamic_quantized_convs, .fold = true},
      {.name = "inverted_residual_backbone",
       .build = [] { return inverted_residual_backbone(); },
       .qdq = [] { return qdq_form("inverted_residual_backbone"); },
       .small = [] { return inverted_residual_backbone(64); }},
      {.name = "stft_front_end", .build = stft_front_end, .qdq = [] { return qdq_form("stft_front_end"); }},
      {.name = "dilated_block",
       .build = [] { return dilated_block(); },
       .qdq = [] { return qdq_form("dilated_block"); },
       .small = [] { return dilated_block(32); }},
      {.name = "bert_encoder",
       .build = [] { return bert_encoder(128, 128, 2, 2, 512); },
       .samples = token_samples,
       .small = [] { return bert_encoder(16, 64, 2, 2, 512); }},
  };
  return list;
}

const Entry& entry(std::string_view name) {
  for (const auto* list : {&entries(), &large_entries(), &text_entries()}) {
    for (const Entry& e : *list) {
      if (e.name == name) return e;
    }
  }
  throw npu::Panic("no block model named '" + std::string(name) + "'");
}

}  // namespace npu_eval::block_models
