// The evaluation's models built in code.
#include "host_models.h"

namespace npu_eval::models {

using namespace npu_ir::testing;

// Takes the current seed and then advances it, so the first tensor of a model draws from 100, the
// next from 101. The values therefore depend on the order of the calls: a tensor inserted in the
// middle changes all random weights after it.
std::string Weights::operator()(const std::string& name, std::vector<std::int64_t> dims, float stddev) {
  list.push_back(init_normal(name, std::move(dims), seed++, stddev));
  return name;
}

// Leaves the seed alone, so adding or removing a constant does not change the random weights
// around it.
std::string Weights::constant(const std::string& name, std::vector<std::int64_t> dims, std::vector<float> values) {
  list.push_back(init_f(name, std::move(dims), std::move(values)));
  return name;
}

NodeProto conv(const std::string& in, const std::string& out, Weights& w, std::int64_t cin, std::int64_t cout,
               std::int64_t k, std::int64_t group, std::int64_t stride) {
  // Keeps the size for odd k only: k = 3 pads 1 and k = 1 pads 0, while k = 2 would pad 1 and grow
  // each side by one. At stride 2, 128 with k = 3 gives (128 + 2 - 3) / 2 + 1 = 64.
  const std::int64_t p = k / 2;
  std::vector<AttributeProto> attrs = {attr_ints("pads", {p, p, p, p}), attr_i("group", group)};
  if (stride != 1) attrs.push_back(attr_ints("strides", {stride, stride}));
  // The weight and bias are named after the output, so `out` must be unique within a model. The
  // braced list is evaluated left to right, which gives the weight the earlier seed. `group` must
  // divide cin; a depthwise filter (group = cin) has shape [cout, 1, k, k].
  return node("Conv", {in, w(out + "_w", {cout, cin / group, k, k}), w(out + "_b", {cout}, 0.1f)}, {out},
              std::move(attrs));
}

std::vector<std::uint8_t> build(std::vector<NodeProto> nodes, ValueInfoProto input, std::vector<ValueInfoProto> outputs,
                                Weights& w, std::int64_t opset) {
  // Moves the initializers out of `w`, so each model needs its own Weights.
  return model({.nodes = std::move(nodes), .inputs = {std::move(input)}, .outputs = std::move(outputs),
                .initializers = std::move(w.list), .opset = opset})
      .encode_to_vec();
}

namespace {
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

std::vector<std::uint8_t> face_detector_like() {
  Weights w;
  std::vector<NodeProto> n;
  n.push_back(node("Transpose", {"x"}, {"xt"}, {attr_ints("perm", {0, 3, 1, 2})}));
  n.push_back(conv("xt", "c1", w, 3, 16, 3, 1, 2));
  n.push_back(node("Relu", {"c1"}, {"r1"}));  // [1, 16, 64, 64]
  separable(n, w, "r1", "s1", 16, 16);
  // A residual needs equal shapes, here [1, 16, 64, 64] on both sides. Block s2 has none, as it
  // halves the size and doubles the channels.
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
  // The kernel covers the whole 25 x 5 map, leaving [1, 32, 1, 1], which Flatten turns into the
  // [1, 32] that Gemm multiplies by its transposed [12, 32] weight.
  n.push_back(node("AveragePool", {"s3"}, {"pool"}, {attr_ints("kernel_shape", {25, 5})}));
  n.push_back(node("Flatten", {"pool"}, {"flat"}));
  n.push_back(node("Gemm", {"flat", w("fc_w", {12, 32}), w("fc_b", {12}, 0.1f)}, {"fc"}, {attr_i("transB", 1)}));
  n.push_back(node("Softmax", {"fc"}, {"y"}, {attr_i("axis", 1)}));
  return build(std::move(n), vi("x", kFloat, {1, 1, 49, 10}), {vi("y", kFloat, {1, 12})}, w);
}

}  // namespace npu_eval::models
