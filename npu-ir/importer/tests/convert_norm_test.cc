// BatchNormalization, LayerNormalization, InstanceNormalization and LpNormalization converters.
#include <gtest/gtest.h>

#include "convert_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

// Builds small ONNX models around one normalization node and checks what its converter makes of
// them. Accepted models are converted and the fields of the resulting operator read back; the rest
// compare the string from outcome, which is "ok" or starts with "refused:", "format:" or "error:".
// The builders yield a valid model unless an argument bends one property, so a failing case points
// at that property. Some expectations depend on the configured architecture, which on_vantorin
// selects and kind_name spells inside the messages.
std::string kind_name() { return std::string(npu_config::debug_text(npu_config::global_config().architecture_kind())); }

// X has two channels, so each parameter holds two values. With mean_is_input, m moves from the
// initializers to the graph inputs and its values are unknown at import.
ModelProto batch_norm(std::vector<AttributeProto> attrs, std::vector<float> var, bool mean_is_input = false,
                      std::vector<std::string> outputs = {"Y"}) {
  std::vector<ValueInfoProto> inputs = {vi("X", kFloat, {1, 2, 4, 4})};
  std::vector<TensorProto> inits = {init_f("s", {2}, {1, 1}), init_f("b", {2}, {0, 0}), init_f("v", {2}, var)};
  if (mean_is_input) inputs.push_back(vi("m", kFloat, {2}));
  else inits.push_back(init_f("m", {2}, {0, 0}));
  std::vector<ValueInfoProto> outs;
  // Y keeps the shape of X; the other outputs are per-channel statistics of two values.
  for (const auto& o : outputs) outs.push_back(vi(o, kFloat, o == "Y" ? std::vector<Dim>{1, 2, 4, 4} : std::vector<Dim>{2}));
  return one_node(node("BatchNormalization", {"X", "s", "b", "m", "v"}, outputs, std::move(attrs)), inputs, outs, inits);
}

TEST(ConvertBatchNormalization, ConstantParametersAndChecks) {
  // A variance of 0 is accepted here, although the error text further down asks for elements
  // bigger than zero.
  auto m = batch_norm({attr_f("epsilon", 0.001f), attr_f("momentum", 0.9f), attr_i("training_mode", 0)}, {0, 1});
  Converted r = convert_last(m);
  const auto* bn = r.ops.at(0).option.get_if<op::BatchNormalization>();
  ASSERT_NE(bn, nullptr);
  EXPECT_EQ(bn->epsilon, 0.001f);
  // The node reads m before v while the initializers list v before m, so looking both up by name
  // catches a converter that mixes up the two positions.
  EXPECT_EQ(bn->var, index_of(m, "v"));
  EXPECT_EQ(bn->mean, index_of(m, "m"));

  // Both attributes are objectionable; the expected text shows that training_mode is judged before
  // the unknown foo.
  EXPECT_EQ(outcome(batch_norm({attr_i("training_mode", 1), attr_i("foo", 0)}, {0, 1})),
            "refused: Currently we only inference BatchNormalization with training_mode == 0, but "
            "BatchNormalization.training_mode(1) != 0");
  EXPECT_EQ(outcome(batch_norm({}, {0, 1}, false, {"Y", "rm", "rv"})),
            "format: BatchNormalization cannot have multiple outputs when training_mode is true.");
  EXPECT_EQ(outcome(batch_norm({}, {0, 1}, true)), "refused: BatchNormalization with non-initializer mean is not supported");
  // One negative element is enough: the second variance is a valid 1.
  EXPECT_EQ(outcome(batch_norm({}, {-1, 1})), "format: var elements in BatchNormalization should be bigger than zero");
  EXPECT_EQ(outcome(batch_norm({attr_i("spatial", 1)}, {0, 1})), "format: BatchNormalization.spatial");
}

TEST(ConvertBatchNormalization, ParametersFromConstantNodes) {
  // The tensor travels in the node's "value" attribute instead of the initializer list.
  auto constant = [](std::string out, std::vector<float> v) {
    NodeProto n = node("Constant", {}, {out});
    AttributeProto a;
    a.name = "value";
    a.type = AttributeType::Tensor;
    a.t = init_f(out, {2}, std::move(v));
    n.attribute.push_back(a);
    return n;
  };
  auto bn = [&](std::vector<float> var) {
    // The Constant nodes come first because ONNX requires a node's inputs to be produced before
    // it.
    return model({.nodes = {constant("s", {1, 1}), constant("b", {0, 0}), constant("m", {0, 0}), constant("v", var),
                            node("BatchNormalization", {"X", "s", "b", "m", "v"}, {"Y"})},
                  .inputs = {vi("X", kFloat, {1, 2, 2, 2})},
                  .outputs = {vi("Y", kFloat, {1, 2, 2, 2})}});
  };
  EXPECT_EQ(outcome(bn({0, 1})), "ok");
  // The same error as for an initializer proves that the values are read through the Constant
  // node.
  EXPECT_EQ(outcome(bn({-1, 1})), "format: var elements in BatchNormalization should be bigger than zero");
}

TEST(ConvertBatchNormalization, QuantizedVarianceIsJudgedDequantized) {
  // Int8 -3 with scale 0.5 is -1.5: below -epsilon.
  auto bn = [](std::int32_t q) {
    return model({.nodes = {node("DequantizeLinear", {"vq", "vs", "vz"}, {"v"}),
                            node("BatchNormalization", {"X", "s", "b", "m", "v"}, {"Y"})},
                  .inputs = {vi("X", kFloat, {1, 2, 2, 2})},
                  .outputs = {vi("Y", kFloat, {1, 2, 2, 2})},
                  .initializers = {init_f("s", {2}, {1, 1}), init_f("b", {2}, {0, 0}), init_f("m", {2}, {0, 0}),
                                   init_i("vq", kInt8, {2}, {q, 2}), init_f("vs", {}, {0.5f}), init_i("vz", kInt8, {}, {0})}});
  };
  // With zero point 0 the variance is 2 * 0.5 = 1; the second element is fixed at the same value,
  // so only q decides the outcome.
  EXPECT_EQ(outcome(bn(2)), "ok");
  EXPECT_EQ(outcome(bn(-3)), "format: var elements in BatchNormalization should be bigger than zero");
}

// The last argument of one_node is the opset, 17 being the first with LayerNormalization. When
// scale_is_input is set, scale_dims no longer shapes the scale, which is then always [768].
ModelProto layer_norm(std::vector<std::int64_t> scale_dims, std::vector<AttributeProto> attrs, bool with_bias,
                      std::vector<std::string> outputs = {"Y"}, bool scale_is_input = false) {
  // Element count of the scale, for example 16 * 768 = 12288, so that its data fills its shape.
  std::int64_t n = 1;
  for (auto d : scale_dims) n *= d;
  std::vector<std::string> in = {"X", "s"};
  std::vector<TensorProto> inits;
  std::vector<ValueInfoProto> inputs = {vi("X", kFloat, {2, 16, 768})};
  if (scale_is_input) inputs.push_back(vi("s", kFloat, {768}));
  else inits.push_back(init_f("s", scale_dims, std::vector<float>(n, 1.0f)));
  if (with_bias) {
    in.push_back("b");
    // The bias stays [768] whatever shape the scale has.
    inits.push_back(init_f("b", {768}, std::vector<float>(768, 0.0f)));
  }
  std::vector<ValueInfoProto> outs;
  for (const auto& o : outputs) outs.push_back(vi(o, kFloat, {2, 16, o == "Y" ? 768 : 1}));
  return one_node(node("LayerNormalization", in, outputs, std::move(attrs)), inputs, outs, inits, 17);
}

TEST(ConvertLayerNormalization, AxisScaleBiasAndRefusals) {
  Converted r = convert_last(layer_norm({768}, {attr_f("epsilon", 1e-6f), attr_i("stash_type", 1)}, false));
  const auto* ln = r.ops.at(0).option.get_if<op::LayerNormalization>();
  ASSERT_NE(ln, nullptr);
  // Without an axis attribute ONNX's default of -1 applies: 3 - 1 = 2 for the rank 3 input.
  EXPECT_EQ(ln->axis, 2u);
  EXPECT_EQ(ln->epsilon, 1e-6f);
  // The zero bias is shaped like the scale and appended.
  ASSERT_EQ(r.tensors.size(), r.described + 1);
  // Tensors added by the converter follow the described ones, so the first added index equals
  // r.described.
  EXPECT_EQ(ln->bias.index(), r.described);
  EXPECT_EQ(r.tensors.back().shape().sizes(), (std::vector<std::uint64_t>{768}));

  // Axis -2 of rank 3 is 3 - 2 = 1, and the scale then spans both normalized dimensions, 16 and
  // 768.
  EXPECT_EQ(convert_last(layer_norm({16, 768}, {attr_i("axis", -2)}, false)).ops[0].option.get_if<op::LayerNormalization>()->axis, 1u);
  // The default axis normalizes over [768] alone, so the rank 2 scale has one dimension too many
  // to broadcast.
  EXPECT_EQ(outcome(layer_norm({16, 768}, {}, true)),
            "error: Unable to broadcast tensor shape([16, 768]) into normalized shape([768])");
  EXPECT_EQ(outcome(layer_norm({768}, {}, true, {"Y", "mean", "inv"})),
            "refused: LayerNormalization with multiple outputs is not supported");
  EXPECT_EQ(outcome(layer_norm({768}, {}, true, {"Y"}, true)),
            "refused: LayerNormalization with non-initializer scale is not supported");
  EXPECT_EQ(outcome(layer_norm({768}, {attr_i("foo", 1)}, true)), "format: LayerNormalization.foo");
}

TEST(ConvertInstanceAndLpNormalization, GenerationLimits) {
  auto instance = one_node(node("InstanceNormalization", {"X", "s", "b"}, {"Y"}),
                           {vi("X", kFloat, {1, 2, 4}), vi("s", kFloat, {2}), vi("b", kFloat, {2})},
                           {vi("Y", kFloat, {1, 2, 4})});
  // The output has the input's shape, as normalization keeps it.
  auto lp = [](std::vector<Dim> x, std::vector<AttributeProto> attrs) {
    return one_node(node("LpNormalization", {"X"}, {"Y"}, std::move(attrs)), {vi("X", kFloat, x)}, {vi("Y", kFloat, x)});
  };
  if (on_vantorin()) {
    // The second generation's, but the host executor does not compute it yet.
    EXPECT_EQ(outcome(instance), "refused: 'InstanceNormalization' cannot be accelerated yet");
    EXPECT_EQ(outcome(lp({1, 3, 224}, {attr_i("axis", 2)})), "ok");
  } else {
    EXPECT_EQ(outcome(instance), "refused: 'InstanceNormalization' cannot be accelerated by " + kind_name() + " yet");
    // The 3 in the message is the product of the dimensions outside the axis, 1 * 3; the limit is
    // 2.
    EXPECT_EQ(outcome(lp({1, 3, 224}, {attr_i("axis", 2)})),
              "refused: LpNormalization with large batch (3 > 2) is run by OnnxRuntime");
    // The axis defaults to the last one, which leaves 4 lanes of 8 values.
    EXPECT_EQ(outcome(lp({4, 8}, {})), "refused: LpNormalization with large batch (4 > 2) is run by OnnxRuntime");
  }
  // Along the first axis on both generations: [3] fits the first's lanes of at most 2.
  for (const std::vector<Dim>& x : {std::vector<Dim>{3}, std::vector<Dim>{2, 1}}) {
    // Both shapes have a single lane along axis 0, so the lane limit cannot be what refuses them.
    EXPECT_EQ(outcome(lp(x, {attr_i("axis", 0)})), "refused: LpNormalization along the first axis cannot be accelerated: "
                                                   "the NPU does not normalise along the batch axis");
  }
  // Two lanes fit the limit, so from here on the expectations hold on both architectures. Axis -1
  // becomes 2.
  Converted l1 = convert_last(lp({1, 2, 224}, {attr_i("p", 1), attr_i("axis", -1)}));
  EXPECT_EQ(l1.ops.at(0).option.get_if<op::L1Normalization>()->axis, 2u);
  // Without p ONNX's default of 2 applies, which selects L2; the lanes are 1 * 2 * 1 = 2.
  EXPECT_NE(convert_last(lp({1, 2, 1, 4}, {attr_i("axis", 3)})).ops.at(0).option.get_if<op::L2Normalization>(), nullptr);
  EXPECT_EQ(outcome(lp({1, 2, 224}, {attr_i("p", 3)})),
            "refused: Currently we only support L1/L2 Normalization, but LpNormalization.p (3) != 1 or 2");
  EXPECT_EQ(outcome(lp({1, 2, 224}, {attr_i("q", 3)})), "format: LpNormalization.q");
}

}  // namespace
}  // namespace npu_ir
