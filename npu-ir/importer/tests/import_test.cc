// import_onnx_graph: dispatch, converters, refusals and the ONNX Runtime fallback operators.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "npu_ir/graph_verify.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"
#include "onnx_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;
using npu_ir_common::TensorIndex;

TensorIndex T(std::uint64_t i) { return TensorIndex(i); }

OnnxImport import_model(ModelSpec spec) { return import_onnx_graph(prepare_onnx_model(model(std::move(spec)))); }

// A single node between 4-D float tensors a, b (inputs) and y (output, as inferred).
ModelSpec single(NodeProto n, std::vector<ValueInfoProto> inputs = {}, std::vector<TensorProto> inits = {},
                 ValueInfoProto out = vi("y", kFloat, {1, 2, 4, 4})) {
  if (inputs.empty()) inputs = {vi("a", kFloat, {1, 2, 4, 4}), vi("b", kFloat, {1, 2, 4, 4})};
  return {.nodes = {std::move(n)}, .inputs = inputs, .outputs = {out}, .initializers = inits};
}

const Operator& only_operator(const OnnxImport& r) {
  EXPECT_EQ(r.graph.operators().size(), 1u);
  return r.graph.operators().at(0);
}

bool is_vantorin() { return std::getenv("NPU_TEST_VANTORIN") != nullptr; }

TEST(Import, GraphWithoutNodes) {
  auto r = import_model({.inputs = {vi("a", kFloat, {2}), vi("k", kFloat, {2})},
                         .outputs = {vi("a", kFloat, {2})},
                         .initializers = {init_f("k", {2}, {1, 2})}});
  EXPECT_TRUE(r.graph.operators().empty());
  EXPECT_EQ(r.graph.inputs(), std::vector<TensorIndex>{T(0)});  // k is an initializer
  EXPECT_EQ(r.graph.outputs(), std::vector<TensorIndex>{T(0)});
  EXPECT_FALSE(r.graph.tensors().contains(T(1)));  // nothing reads k: the post-import pass prunes it
  EXPECT_TRUE(r.fallback_hints.empty());
}

// A given-up context lends its raw initializer bytes to the graph; a kept one is copied, so
// writing through the graph never reaches the caller's context.
// The imported graph is labeled NCHW from its convolutions and passes the whole-graph check as
// it comes; the post-import pass drops what no output reaches.
TEST(Import, ConvolutionModelIsLabeledCheckedAndPruned) {
  auto r = import_model({.nodes = {node("Conv", {"x", "w", "b"}, {"c"}), node("Relu", {"x"}, {"dead"}),
                                   node("BatchNormalization", {"c", "s", "o", "m", "v"}, {"y"})},
                         .inputs = {vi("x", kFloat, {1, 2, 4, 4})},
                         .outputs = {vi("y", kFloat, {1, 3, 4, 4})},
                         .initializers = {init_f("w", {3, 2, 1, 1}, {1, 0, 0, 1, 1, 1}), init_f("b", {3}, {0, 0, 1}),
                                          init_f("s", {3}, {1, 2, 3}), init_f("o", {3}, {0, 0, 0}),
                                          init_f("m", {3}, {0, 1, 0}), init_f("v", {3}, {1, 1, 4})}});
  ASSERT_EQ(r.graph.operators().size(), 2u);
  const npu_ir_common::TensorShape& x = r.graph.tensors()[r.graph.inputs().at(0)].shape();
  ASSERT_TRUE(x.is_labeled());
  EXPECT_EQ(x.axes(), npu_ir_common::AXES_NCHW());
  EXPECT_NO_THROW(verify_graph(r.graph));
}

TEST(Import, InitializerBytesSharedOnlyWithAGivenUpContext) {
  std::vector<std::uint8_t> raw = {0, 0, 128, 63, 0, 0, 0, 64};  // 1.0f, 2.0f
  ModelProto m = model({.nodes = {node("Add", {"a", "w"}, {"y"})},
                        .inputs = {vi("a", kFloat, {2})},
                        .outputs = {vi("y", kFloat, {2})},
                        .initializers = {init_raw("w", kFloat, {2}, raw)}});
  auto bytes_of = [](const Tensor& t) {
    auto b = t.buffer().as_bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  OnnxImport given_up = import_onnx_graph(prepare_onnx_model(m));
  EXPECT_EQ(bytes_of(given_up.graph.tensors()[T(2)]), raw);  // the context is gone by now

  OnnxImportContext ctx = prepare_onnx_model(m);
  OnnxImport kept = import_onnx_graph(ctx);
  Tensor w = kept.graph.tensors()[T(2)];
  kept = OnnxImport{};  // w holds the only reference to its bytes
  w.buffer_mut().as_bytes_mut()[0] = 7;
  EXPECT_EQ(ctx.initializer("w")->raw_data, raw);
}

// Each initializer's bytes that a given-up context lends have an owner of their own once the
// import is done: a tensor the graph lets go of (a weight replaced by its codes) frees its bytes
// while the others stay, not with the last of the model's weights.
TEST(Import, EachLentInitializerIsFreedWithItsLastTensor) {
  std::vector<std::uint8_t> one = {0, 0, 128, 63, 0, 0, 0, 64}, two = {0, 0, 64, 64, 0, 0, 128, 64};
  ModelProto m = model({.nodes = {node("Add", {"a", "v"}, {"s"}), node("Mul", {"s", "w"}, {"y"})},
                        .inputs = {vi("a", kFloat, {2})},
                        .outputs = {vi("y", kFloat, {2})},
                        .initializers = {init_raw("v", kFloat, {2}, one), init_raw("w", kFloat, {2}, two)}});
  OnnxImport r = import_onnx_graph(prepare_onnx_model(m));
  std::map<std::string, TensorIndex> named;
  for (std::uint64_t i = 0; i < 8; ++i) {
    if (r.graph.tensors().contains(T(i))) named.emplace(r.graph.tensors()[T(i)].name(), T(i));
  }
  ASSERT_TRUE(named.count("v") && named.count("w"));
  const npu_ir_common::Buffer& w = r.graph.tensors()[named.at("w")].buffer();
  ASSERT_NE(w.storage().owner(), nullptr);
  const std::weak_ptr<const void> v_owner = r.graph.tensors()[named.at("v")].buffer().storage().owner();
  ASSERT_FALSE(v_owner.expired());
  r.graph.tensor_mut(named.at("v")).buffer_mut() = npu_ir_common::Buffer();
  EXPECT_TRUE(v_owner.expired());
  const auto bytes = w.as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), two);
}

// A large float weight as raw bytes (the importer's common case) or in float_data.
TensorProto large_weight(std::string name, std::vector<std::int64_t> dims, bool raw) {
  TensorProto t = init_normal(std::move(name), std::move(dims), 7, 0.1f);
  if (raw) {
    t.raw_data.resize(t.float_data.size() * sizeof(float));
    std::memcpy(t.raw_data.data(), t.float_data.data(), t.raw_data.size());
    t.float_data.clear();
  }
  return t;
}

// A model its caller keeps imports as a copy of it does, byte for byte, its weights' bytes lent
// rather than copied and never written, whatever reads them: the converters (a MatMul's weight, a
// QLinearConv's codes dequantized for its host model), a host model's initializers, the
// per-channel parameters, values kept in typed fields.
TEST(Import, AKeptModelImportsAsItsCopyWithItsWeightsLent) {
  std::vector<std::uint8_t> codes(64 * 32);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<float> scales(64);
  for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = 0.01f * static_cast<float>(i + 1);
  const std::vector<std::pair<std::string, ModelSpec>> cases = {
      {"matmul", {.nodes = {node("MatMul", {"a", "w"}, {"m"}), node("Add", {"m", "b"}, {"y"})},
                  .inputs = {vi("a", kFloat, {1, 64})},
                  .outputs = {vi("y", kFloat, {1, 64})},
                  .initializers = {large_weight("w", {64, 64}, true), init_normal("b", {64}, 3, 0.1f)}}},
      {"typed fields", {.nodes = {node("MatMul", {"a", "w"}, {"y"})},
                        .inputs = {vi("a", kFloat, {1, 64})},
                        .outputs = {vi("y", kFloat, {1, 64})},
                        .initializers = {large_weight("w", {64, 64}, false)}}},
      {"host model", {.nodes = {node("relu", {"a", "w"}, {"y"}, {}, "n1")},
                      .inputs = {vi("a", kFloat, {64, 64})},
                      .outputs = {vi("y", kFloat, {64, 64})},
                      .initializers = {large_weight("w", {64, 64}, true)}}},
      {"qlinearconv", {.nodes = {node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz"}, {"y"},
                                      {attr_ints("kernel_shape", {1, 1})})},
                       .inputs = {vi("x", kUint8, {1, 32, 2, 2})},
                       .outputs = {vi("y", kUint8, {1, 64, 2, 2})},
                       .initializers = {init_f("xs", {}, {0.5f}), init_i("xz", kUint8, {}, {0}),
                                        init_raw("w", kUint8, {64, 32, 1, 1}, codes), init_f("ws", {64}, scales),
                                        init_i("wz", kUint8, {64}, std::vector<std::int32_t>(64, 3)),
                                        init_f("ys", {}, {1.0f}), init_i("yz", kUint8, {}, {0})},
                       .opset = 13}},
  };
  for (const auto& [name, spec] : cases) {
    SCOPED_TRACE(name);
    const ModelProto m = model(spec);
    const npu_onnx::Bytes given = m.encode_to_vec();
    const std::vector<std::uint8_t> want = QuorviaIr::from_graph(import_onnx_graph(prepare_onnx_model(m)).graph).to_bytes();
    const auto owner = std::make_shared<int>(0);
    {
      OnnxImport kept = import_onnx_graph(prepare_kept_onnx_model(m, owner));
      EXPECT_EQ(QuorviaIr::from_graph(kept.graph).to_bytes(), want);
      // A tensor of a raw weight stands on the model's bytes; a writer copies them.
      if (name == "matmul") {
        EXPECT_GT(owner.use_count(), 1);
      }
      for (auto& [index, tensor] : kept.graph.tensors_mut()) {
        if (tensor.buffer().storage().owner() != owner) continue;
        EXPECT_EQ(tensor.name(), "w");
        tensor.buffer_mut().as_bytes_mut()[0] ^= 1;
      }
    }
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_EQ(m.encode_to_vec(), given);
  }
}

TEST(Import, OneInputConvertersTable) {
  struct Case {
    const char* op;
    OperatorKind kind;
    std::vector<Dim> out = {1, 2, 4, 4};
  } cases[] = {
      {"Abs", OperatorKind::Abs},         {"Cos", OperatorKind::Cos},         {"Erf", OperatorKind::Erf},
      {"Exp", OperatorKind::Exp},         {"Log", OperatorKind::Log},         {"Gelu", OperatorKind::Gelu},
      {"Identity", OperatorKind::Noop},   {"Flatten", OperatorKind::Reshape, {1, 32}},
      {"Sigmoid", OperatorKind::Sigmoid}, {"Sin", OperatorKind::Sin},       {"Softplus", OperatorKind::Softplus},
      {"Sqrt", OperatorKind::Sqrt},       {"Tanh", OperatorKind::Tanh},     {"Squeeze", OperatorKind::Reshape, {2, 4, 4}},
      {"Unsqueeze", OperatorKind::Reshape, {1, 1, 2, 4, 4}}, 
      {"Reshape", OperatorKind::Reshape, {2, 16}}, {"Expand", OperatorKind::Broadcast, {3, 2, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Input 1 (Reshape's shape, Expand's target) is not read, even when it is undescribed.
    auto r = import_model(single(node(c.op, {"a", "undescribed"}, {"y"}), {vi("a", kFloat, {1, 2, 4, 4})}, {},
                                 vi("y", kFloat, c.out)));
    const Operator& op = only_operator(r);
    EXPECT_EQ(op.name, "y");
    EXPECT_EQ(op.option.kind(), c.kind);
    EXPECT_EQ(op.option.inputs(), std::vector<TensorIndex>{T(0)});
    EXPECT_EQ(op.option.outputs(), std::vector<TensorIndex>{T(1)});
  }
}

TEST(Import, TwoInputConvertersTable) {
  struct Case {
    const char* op;
    OperatorKind kind;
  } cases[] = {{"Add", OperatorKind::Add}, {"Div", OperatorKind::Div},
               {"Mul", OperatorKind::Mul}, {"Sub", OperatorKind::Sub}, {"Pow", OperatorKind::Pow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = import_model(single(node(c.op, {"b", "a"}, {"y"})));
    const Operator& op = only_operator(r);
    EXPECT_EQ(op.option.kind(), c.kind);
    EXPECT_EQ(op.option.inputs(), (std::vector<TensorIndex>{T(1), T(0)}));
  }
}

std::string import_failure(ModelSpec spec) {
  return npu_utils::testing::error_of<std::exception>([&] { import_model(std::move(spec)); });
}

TEST(Import, MissingTensorNamesTheFirstUnresolvedName) {
  // Div resolves input 0, input 1, then output 0; Sum stops at its first missing input.
  EXPECT_EQ(import_failure(single(node("Div", {"a", "gone"}, {"gone_too"}), {}, {}, vi("y", kFloat, {1}))),
            "failed to find information on tensor 'gone' in the `input`, `output`, and `value_info` fields of the "
            "graph");
  EXPECT_EQ(import_failure(single(node("Sum", {"a", "s1", "s2"}, {"y"}))),
            "failed to find information on tensor 's1' in the `input`, `output`, and `value_info` fields of the "
            "graph");
  try {
    import_model(single(node("Relu", {"nope"}, {"y"}, {}, "relu_node")));
    FAIL();
  } catch (const OnnxImportError& e) {
    std::string report = e.report_text();
    EXPECT_NE(report.find("Suggestion: could you check that you have performed quantization?"), std::string::npos);
    EXPECT_NE(report.find("the failing node is 'relu_node' (op type 'Relu')"), std::string::npos) << report;
  }
}

TEST(Import, AttributeConverters) {
  auto first = [](ModelSpec s) {
    auto r = import_model(std::move(s));
    return r.graph.operators().at(0).option;
  };
  EXPECT_EQ(first(single(node("Elu", {"a"}, {"y"}))).get_if<op::Elu>()->alpha, 1.0f);
  EXPECT_EQ(first(single(node("Elu", {"a"}, {"y"}, {attr_f("alpha", 0.5f), attr_i("other", 1)})))
                .get_if<op::Elu>()
                ->alpha,
            0.5f);
  EXPECT_EQ(first(single(node("LeakyRelu", {"a"}, {"y"}))).get_if<op::LeakyRelu>()->alpha, 0.01);
  EXPECT_EQ(first(single(node("LeakyRelu", {"a"}, {"y"}, {attr_f("alpha", 0.2f)}))).get_if<op::LeakyRelu>()->alpha,
            static_cast<double>(0.2f));
  EXPECT_EQ(import_failure(single(node("LeakyRelu", {"a"}, {"y"}, {attr_f("alpha", 0.2f), attr_i("beta", 1)}))),
            "LeakyRelu.beta");
  EXPECT_EQ(first(single(node("DepthToSpace", {"a"}, {"y"}, {attr_i("blocksize", 1)}))).get_if<op::DepthToSpace>()->mode,
            DepthToSpaceMode::DepthColumnRow);
  EXPECT_EQ(first(single(node("DepthToSpace", {"a"}, {"y"}, {attr_s("mode", "CRD"), attr_i("blocksize", 1)})))
                .get_if<op::DepthToSpace>()
                ->mode,
            DepthToSpaceMode::ColumnRowDepth);
  EXPECT_EQ(import_failure(single(node("DepthToSpace", {"a"}, {"y"}, {attr_s("mode", "crd")}))),
            "DepthSpace.mode = [99, 114, 100]");
  EXPECT_EQ(import_failure(single(node("DepthToSpace", {"a"}, {"y"}, {attr_i("bs", 2)}))), "DepthToSpace.bs");
  // A scalar index along the last axis: other gathers stay on ONNX Runtime (GathersTheHostCannotPickStayThere).
  auto gather_inputs = std::vector<ValueInfoProto>{vi("a", kFloat, {1, 2, 4, 4}), vi("i", kInt64, {})};
  EXPECT_EQ(first(single(node("Gather", {"a", "i"}, {"y"}, {attr_i("axis", -1)}), gather_inputs, {},
                         vi("y", kFloat, {1, 2, 4})))
                .get_if<op::Gather>()
                ->axis,
            3u);
  EXPECT_EQ(first(single(node("Gather", {"a", "i"}, {"y"}), {vi("a", kFloat, {2, 1}), vi("i", kInt64, {})}, {},
                         vi("y", kFloat, {1})))
                .get_if<op::Gather>()
                ->axis,
            0u);
  EXPECT_EQ(import_failure(single(node("Gather", {"a", "i"}, {"y"}, {attr_i("axis", -5)}), gather_inputs)),
            "out of range integral type conversion attempted");
  EXPECT_EQ(first(single(node("ArgMax", {"a"}, {"y"}, {attr_i("axis", -1), attr_i("keepdims", 7)}), {}, {},
                         vi("y", kInt64, {1, 2, 4})))
                .get_if<op::ArgMax>()
                ->axis,
            3u);
  EXPECT_EQ(import_failure(single(node("ArgMax", {"a"}, {"y"}, {attr_i("axis", 4)}), {}, {}, vi("y", kInt64, {1, 2, 4, 4}))),
            "ArgMax.axis: 4");
  auto relu = first(single(node("Relu", {"a"}, {"y"})));
  EXPECT_EQ(relu.clipping()->min, 0.0);
  EXPECT_EQ(relu.clipping()->max, std::numeric_limits<double>::infinity());
}

TEST(Import, ConcatAxis) {
  auto inputs = std::vector<ValueInfoProto>{vi("a", kFloat, {1, 3, 8, 8}), vi("b", kFloat, {1, 3, 8, 8}),
                                            vi_unshaped("u", kFloat)};
  auto concat = [&](std::vector<std::string> in, std::vector<AttributeProto> attrs) {
    return single(node("Concat", std::move(in), {"y"}, std::move(attrs)), inputs, {}, vi("y", kFloat, {1, 3, 8, 16}));
  };
  auto r = import_model(concat({"a", "b"}, {attr_i("axis", -1)}));
  const auto* c = only_operator(r).option.get_if<op::Concatenation>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->axis.to_index(), 3u);
  EXPECT_EQ(c->inputs, (std::vector<TensorIndex>{T(0), T(1)}));
  EXPECT_EQ(import_failure(concat({"a", "b"}, {attr_i("axis", -5)})), "out of range integral type conversion attempted");
  EXPECT_EQ(import_failure(concat({"a", "b"}, {attr_i("axis", 256)})), "out of range integral type conversion attempted");
  EXPECT_EQ(import_failure(concat({"a", "b"}, {attr_i("other", 1)})),
            "failed to find the required 'axis' attribute of Concat 'y'");
  // A negative axis on an input without a shape: the node runs on the host.
  auto refused = import_model(concat({"u", "a"}, {attr_i("axis", -1)}));
  const auto& op = only_operator(refused);
  EXPECT_TRUE(op.option.is(OperatorKind::OnnxRuntime));
  // A tensor that shape inference left without a shape is dynamic, so the dispatcher refuses first.
  EXPECT_EQ(*refused.fallback_hints.at("y").begin(), "y_node has dynamic shape");
}

TEST(Import, ClipBounds) {
  auto clip = [](std::vector<std::string> in, std::vector<TensorProto> inits, std::vector<NodeProto> extra = {}) {
    ModelSpec s = single(node("Clip", std::move(in), {"y"}), {vi("a", kFloat, {1, 2, 4, 4}), vi("m", kFloat, {})},
                         std::move(inits));
    for (auto& n : extra) s.nodes.insert(s.nodes.begin(), n);
    auto r = import_model(std::move(s));
    return r.graph.operators().back();
  };
  auto op = clip({"a", "", "six"}, {init_f("six", {}, {6.0f})});
  ASSERT_TRUE(op.option.is(OperatorKind::Requantize));
  EXPECT_EQ(op.option.clipping()->min, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(op.option.clipping()->max, 6.0);
  op = clip({"a"}, {});
  EXPECT_TRUE(op.option.clipping()->is_unbounded());
  // A bound computed by another node: host.
  op = clip({"a", "m2"}, {}, {node("Neg", {"m"}, {"m2"})});
  EXPECT_TRUE(op.option.is(OperatorKind::OnnxRuntime));
  EXPECT_EQ(import_failure(single(node("Clip", {"a", "", "", ""}, {"y"})) ),
            "Clip.inputs: [\"a\", \"\", \"\", \"\"]");
}

// AveragePool on a 1x8xHxW input with the given output size and attributes.
const Operator pool(std::int64_t in, std::int64_t out, std::vector<AttributeProto> attrs) {
  auto r = import_model(single(node("AveragePool", {"a"}, {"y"}, std::move(attrs)), {vi("a", kFloat, {1, 8, in, in})},
                               {}, vi("y", kFloat, {1, 8, out, out})));
  return r.graph.operators().at(0);
}

TEST(Import, AveragePoolPadding) {
  auto k3 = attr_ints("kernel_shape", {3, 3});
  auto padding_of = [](const Operator& op) { return *op.option.padding(); };
  Padding p = padding_of(pool(5, 5, {k3, attr_s("auto_pad", "SAME_UPPER"), attr_i("count_include_pad", 1)}));
  EXPECT_EQ(p, Padding::uniform(1));
  p = padding_of(pool(5, 3, {k3, attr_ints("strides", {2, 2}), attr_s("auto_pad", "SAME_UPPER"),
                             attr_i("count_include_pad", 1)}));
  EXPECT_EQ(p, Padding::uniform(1));
  p = padding_of(pool(4, 2, {k3, attr_ints("strides", {2, 2}), attr_s("auto_pad", "SAME_UPPER"),
                             attr_i("count_include_pad", 1)}));
  EXPECT_EQ(p.top, 0u);
  EXPECT_EQ(p.bottom, 1u);
  p = padding_of(pool(4, 2, {k3, attr_ints("strides", {2, 2}), attr_s("auto_pad", "SAME_LOWER"),
                             attr_i("count_include_pad", 1)}));
  EXPECT_EQ(p.top, 1u);
  EXPECT_EQ(p.bottom, 0u);
  EXPECT_TRUE(padding_of(pool(5, 5, {k3, attr_ints("pads", {1, 1, 1, 1}), attr_s("auto_pad", "VALID")})).is_zero());
  // count_include_pad 0 with padding goes to the host.
  EXPECT_TRUE(pool(5, 5, {k3, attr_ints("pads", {1, 1, 1, 1})}).option.is(OperatorKind::OnnxRuntime));
  EXPECT_TRUE(pool(5, 5, {k3, attr_ints("strides", {1, 1, 1})}).option.is(OperatorKind::OnnxRuntime));
  // The outputs are declared as libonnx infers them for these incomplete nodes.
  EXPECT_EQ(import_failure(single(node("AveragePool", {"a"}, {"y"}, {attr_ints("strides", {1, 1})}), {}, {},
                                  vi("y", kFloat, {1, 2, 2, 2}))),
            "AveragePool.kernel_shape: None");
  EXPECT_EQ(import_failure(single(node("AveragePool", {"a"}, {"y"}), {}, {}, vi("y", kFloat, {1, 2, 6, 6}))),
            "AveragePool.kernel_shape: None");
  EXPECT_EQ(import_failure(single(node("AveragePool", {"a"}, {"y"}, {k3, attr_s("auto_pad", "SAME")}), {}, {},
                                  vi("y", kFloat, {1, 2, 2, 2}))),
            "AveragePool.auto_pad: [83, 65, 77, 69]");
  EXPECT_EQ(import_failure(single(node("AveragePool", {"a"}, {"y"}, {attr_ints("kernel_shape", {-1, 3})}), {}, {},
                                  vi("y", kFloat, {1, 2, 6, 2}))),
            "out of range integral type conversion attempted");
}

TEST(Import, GenerationBoundConverters) {
  for (const char* op : {"Equal", "GreaterOrEqual", "Less", "Where", "Cast"}) {
    SCOPED_TRACE(op);
    std::vector<std::string> in = std::string(op) == "Where" ? std::vector<std::string>{"a", "b", "b"}
                                  : std::string(op) == "Cast" ? std::vector<std::string>{"a"}
                                                              : std::vector<std::string>{"a", "b"};
    std::vector<AttributeProto> attrs;
    if (std::string(op) == "Cast") attrs.push_back(attr_i("to", kFloat));
    bool comparison = std::string(op) != "Where" && std::string(op) != "Cast";
    auto r = import_model(single(node(op, in, {"y"}, attrs), {}, {}, vi("y", comparison ? kBool : kFloat, {1, 2, 4, 4})));
    const Operator& result = only_operator(r);
    if (is_vantorin()) {
      // The second generation accepts them, but the host computes none of them (a Cast only from
      // Int8 or Bfloat16): they stay on ONNX Runtime (NodesTheHostCannotComputeStayThere).
      EXPECT_TRUE(result.option.is(OperatorKind::OnnxRuntime));
      EXPECT_EQ(*r.fallback_hints.at("y").begin(),
                std::string(op) == "Cast" ? "'Cast' from Float32 to Float32 cannot be accelerated yet: the NPU widens "
                                            "only Int8 to Int32 and Bfloat16 to Float32"
                                          : "'" + std::string(op) + "' cannot be accelerated yet");
    } else {
      EXPECT_TRUE(result.option.is(OperatorKind::OnnxRuntime));
      EXPECT_EQ(*r.fallback_hints.at("y").begin(), "'" + std::string(op) + "' cannot be accelerated by OstrelA0 yet");
    }
    // Named by the first generation's reason, yet the second would not take them either.
    EXPECT_TRUE(r.second_generation.empty());
  }
}

// The host models written straight from the context's records are the builder's models byte for
// byte: a Constant node with its tensor, an initializer read twice and described in the inputs, a
// name described in several lists, a sparse initializer, no IR version and a second opset.
TEST(Import, HostModelsEncodeLikeTheBuilder) {
  AttributeProto value;
  value.name = "value";
  value.type = AttributeType::Tensor;
  value.t = init_f("", {2}, {1.5f, -2.0f});
  ModelProto m = model({.nodes = {node("Constant", {}, {"c"}, {value}), node("Mul", {"w", "w"}, {"ww"}),
                                  node("relu", {"a"}, {"r"}), node("Atan", {"r"}, {"y"})},
                        .inputs = {vi("a", kFloat, {1, 2}), vi("w", kFloat, {2})},
                        .outputs = {vi("y", kFloat, {1, 2}), vi("c", kFloat, {2}), vi("ww", kFloat, {2}),
                                    vi("r", kFloat, {1, 2})},
                        .initializers = {init_f("w", {2}, {3, 4})},
                        .value_infos = {vi("r", kFloat, {1, 2})}});
  m.ir_version = 0;
  m.opset_import.push_back({"com.example", 1});
  SparseTensorProto sparse;
  sparse.values = init_f("sp", {1}, {7});
  sparse.indices = init_i64("sp_indices", {1}, {0});
  sparse.dims = {3};
  m.graph->sparse_initializer.push_back(sparse);
  const OnnxImportContext ctx = prepare_onnx_model(m);
  auto r = import_onnx_graph(prepare_onnx_model(m));
  std::size_t host = 0;
  for (const Operator& op : r.graph.operators()) {
    const auto* o = op.option.get_if<op::OnnxRuntime>();
    if (!o) continue;
    ++host;
    const auto& nodes = ctx.graph().node;
    auto n = std::find_if(nodes.begin(), nodes.end(), [&](const NodeProto& x) { return x.output[0] == op.name; });
    ASSERT_NE(n, nodes.end()) << op.name;
    const npu_onnx::Bytes want = build_fallback_model(ctx, *n).encode_to_vec();
    EXPECT_TRUE(std::ranges::equal(r.graph.tensors()[o->model].buffer().as_bytes(), want)) << op.name;
  }
  EXPECT_GE(host, 3u);
}

TEST(Import, CastChecksItsTargetOnVantorin) {
  if (!is_vantorin()) GTEST_SKIP() << "runs under the Vantorin configuration";
  EXPECT_EQ(import_failure(single(node("Cast", {"a"}, {"y"}))), "failed to find the required 'to' attribute of Cast 'y'");
}

TEST(Import, RefusedNodesBecomeOnnxRuntimeOperators) {
  // An unknown op type (case matters), a known one with a dynamic output, and their hints.
  ModelSpec s{.nodes = {node("relu", {"a"}, {"r"}, {}, "n1"), node("Add", {"r", "b"}, {"d"}, {}, "n2"),
                        node("GlobalMaxPool", {"a"}, {"m"}, {}, "n3")},
              .inputs = {vi("a", kFloat, {1, 2, 4, 4}), vi("b", kFloat, {"N", 2, 4, 4})},
              .outputs = {vi("d", kFloat, {"N", 2, 4, 4}), vi("m", kFloat, {1, 2, 1, 1})},
              .value_infos = {vi("r", kFloat, {1, 2, 4, 4})}};
  auto r = import_model(s);
  const auto& ops = r.graph.operators();
  ASSERT_EQ(ops.size(), 3u);
  for (const auto& op : ops) EXPECT_TRUE(op.option.is(OperatorKind::OnnxRuntime));
  // Each host model is the builder's model of its node, byte for byte, whether it was built while
  // the nodes were walked or ahead of them.
  const OnnxImportContext ctx = prepare_onnx_model(model(s));
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const auto& bytes = r.graph.tensors()[ops[k].option.get_if<op::OnnxRuntime>()->model].buffer().as_bytes();
    const npu_onnx::Bytes want = build_fallback_model(ctx, ctx.graph().node[k]).encode_to_vec();
    EXPECT_TRUE(std::ranges::equal(bytes, want)) << k;
  }
  EXPECT_EQ(r.fallback_hints.at("r"), std::unordered_set<std::string>{"'relu' cannot be accelerated yet"});
  EXPECT_EQ(r.fallback_hints.at("d"), std::unordered_set<std::string>{"n2 has dynamic shape"});
  const auto* relu = ops[0].option.get_if<op::OnnxRuntime>();
  EXPECT_EQ(relu->name, "relu");
  EXPECT_EQ(relu->layout_conversion_type, LayoutConversionType::Terminate);  // in neither table
  EXPECT_EQ(ops[1].option.get_if<op::OnnxRuntime>()->layout_conversion_type, LayoutConversionType::Terminate);
  EXPECT_EQ(ops[2].option.get_if<op::OnnxRuntime>()->layout_conversion_type, LayoutConversionType::Implicit);
  // The model tensor: Int8 [n] holding the encoded one-node model, after the described tensors.
  const auto* maxpool = ops[2].option.get_if<op::OnnxRuntime>();
  const auto& t = r.graph.tensors()[maxpool->model];
  EXPECT_EQ(maxpool->model, T(7));
  EXPECT_EQ(t.element_type(), npu_ir_common::ElementType::new_int8(0, 1.0));
  auto bytes = t.buffer().as_bytes();
  // An anchor's layout inputs include its model, which layout inference pads to four axes.
  EXPECT_EQ(t.shape().sizes(), (std::vector<std::uint64_t>{bytes.size(), 1, 1, 1}));
  ModelProto m = ModelProto::decode(bytes);
  ASSERT_TRUE(m.graph);
  ASSERT_EQ(m.graph->node.size(), 1u);
  EXPECT_EQ(m.graph->node[0].op_type, "GlobalMaxPool");
  EXPECT_EQ(m.graph->input.size(), 1u);
  EXPECT_EQ(m.graph->output.size(), 1u);
}

// Shape arithmetic as exporters write it stays on ONNX Runtime, exact, with the reason: every node
// whose outputs only reach shape operands (here a Resize's sizes through Shape, Slice, Cast, Mul,
// Cast and Concat, integer or float; a Reshape target through Gather, Unsqueeze and Concat) and
// that computes them (the Mul) or holds them as floats. Integer shape values only moved (the Slice,
// the Concat) are exact on the NPU and stay there, as data operators do; a tensor that also
// reaches data is no shape value.
TEST(Import, ShapeArithmeticStaysOnTheHost) {
  const std::string sizes = "it computes only shape values (the 'sizes' of Resize 'resize'), which stay exact on "
                            "ONNX Runtime";
  auto resize = [](bool float_scale) {
    std::vector<NodeProto> n = {node("Relu", {"x"}, {"r"}), node("Shape", {"r"}, {"s"}, {}, "shape"),
                                node("Slice", {"s", "starts", "ends"}, {"hw"}, {}, "slice")};
    std::vector<TensorProto> inits = {init_i64("starts", {1}, {2}), init_i64("ends", {1}, {4}),
                                      init_i64("lead", {2}, {1, 2})};
    if (float_scale) {
      n.push_back(node("Cast", {"hw"}, {"hw_f"}, {attr_i("to", kFloat)}, "to_float"));
      n.push_back(node("Mul", {"hw_f", "two"}, {"hw2_f"}, {}, "scale"));
      n.push_back(node("Cast", {"hw2_f"}, {"hw2"}, {attr_i("to", kInt64)}, "to_int"));
      inits.push_back(init_f("two", {}, {2.0f}));
    } else {
      n.push_back(node("Mul", {"hw", "two"}, {"hw2"}, {}, "scale"));
      inits.push_back(init_i64("two", {}, {2}));
    }
    n.push_back(node("Concat", {"lead", "hw2"}, {"sizes"}, {attr_i("axis", 0)}, "sizes_concat"));
    n.push_back(node("Resize", {"r", "", "", "sizes"}, {"y"}, {attr_s("mode", "nearest")}, "resize"));
    return ModelSpec{.nodes = std::move(n),
                     .inputs = {vi("x", kFloat, {1, 2, 4, 4})},
                     .outputs = {vi("y", kFloat, {1, 2, 8, 8})},
                     .initializers = std::move(inits)};
  };
  const ModelSpec reshape{
      .nodes = {node("Relu", {"x"}, {"r"}), node("Shape", {"r"}, {"s"}, {}, "shape"),
                node("Gather", {"s", "zero"}, {"n"}, {attr_i("axis", 0)}, "gather"),
                node("Unsqueeze", {"n", "axes"}, {"n1"}, {}, "unsqueeze"),
                node("Concat", {"n1", "rest"}, {"target"}, {attr_i("axis", 0)}, "target_concat"),
                node("Reshape", {"r", "target"}, {"y"}, {}, "reshape")},
      .inputs = {vi("x", kFloat, {1, 2, 4, 4})},
      .outputs = {vi("y", kFloat, {1, 32})},
      .initializers = {init_i64("zero", {}, {0}), init_i64("axes", {1}, {0}), init_i64("rest", {1}, {-1})}};
  // Indices computed from data (an ArgMax) are no shape arithmetic: the ArgMax stays on the NPU.
  const ModelSpec gather{.nodes = {node("Relu", {"x"}, {"r"}),
                                   node("ArgMax", {"r"}, {"i"}, {attr_i("axis", 1), attr_i("keepdims", 0)}, "argmax"),
                                   node("Gather", {"table", "i"}, {"y"}, {attr_i("axis", 0)}, "gather")},
                         .inputs = {vi("x", kFloat, {1, 2, 4, 4})},
                         .outputs = {vi("y", kFloat, {1, 4, 4, 3})},
                         .initializers = {init_f("table", {2, 3}, {1, 2, 3, 4, 5, 6})}};
  // The float product also leaves the model: it is data, and the Mul with it stays on the NPU.
  ModelSpec shared = resize(true);
  shared.outputs.push_back(vi("hw2_f", kFloat, {2}));
  struct Case {
    const char* name;
    ModelSpec spec;
    std::vector<std::string> shape_values;
    std::map<std::string, std::string> host;  // operator (output) name -> hint; the rest on the NPU
  } cases[] = {
      {"Int64 Mul", resize(false), {"hw", "hw2", "s", "sizes"},
       {{"s", "'Shape' cannot be accelerated yet"}, {"hw2", sizes}}},
      {"float Mul", resize(true), {"hw", "hw2", "hw2_f", "hw_f", "s", "sizes"},
       {{"s", "'Shape' cannot be accelerated yet"}, {"hw_f", sizes}, {"hw2_f", sizes}, {"hw2", sizes}}},
      // The Reshape on the NPU takes its target from its output's recorded shape, so nothing
      // reads the chain, and the import prunes it.
      {"Reshape target", reshape, {"n", "n1", "s", "target"}, {}},
      {"indices from data", gather, {}, {}},
      {"product also an output", shared, {"hw2", "sizes"},
       {{"s", "'Shape' cannot be accelerated yet"}, {"hw2", sizes}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> shape_values;
    for (const auto& [name, reached] : shape_value_tensors(model(c.spec).graph.value())) shape_values.push_back(name);
    std::sort(shape_values.begin(), shape_values.end());
    EXPECT_EQ(shape_values, c.shape_values);
    const OnnxImport r = import_model(std::move(c.spec));
    std::map<std::string, std::string> host;
    for (const Operator& op : r.graph.operators()) {
      if (!op.option.is(OperatorKind::OnnxRuntime) || op.name == "y") continue;  // y: dynamic shape
      ASSERT_EQ(r.fallback_hints.at(op.name).size(), 1u) << op.name;
      host[op.name] = *r.fallback_hints.at(op.name).begin();
    }
    // The Casts of Int64 and to Int64 run on the host whatever they compute: the first generation
    // computes no Cast, the second none of those.
    for (const char* cast : {"hw_f", "hw2"}) {
      if (host.count(cast) && c.host.count(cast) == 0) host.erase(cast);
    }
    EXPECT_EQ(host, c.host);
  }
}

// Add, Sub, Mul and Div of integers (outside shape computations too) have no kernel on the NPU's
// side: they run on ONNX Runtime, which computes them exactly; floats stay on the NPU.
TEST(Import, IntegerArithmeticStaysOnTheHost) {
  for (const char* op : {"Add", "Sub", "Mul", "Div"}) {
    for (std::int32_t elem : {kInt64, kInt32, kFloat}) {
      SCOPED_TRACE(std::string(op) + " " + std::to_string(elem));
      const auto r = import_model(single(node(op, {"a", "b"}, {"y"}), {vi("a", elem, {4}), vi("b", elem, {4})}, {},
                                         vi("y", elem, {4})));
      const Operator& o = only_operator(r);
      if (elem == kFloat) {
        EXPECT_FALSE(o.option.is(OperatorKind::OnnxRuntime));
        continue;
      }
      ASSERT_TRUE(o.option.is(OperatorKind::OnnxRuntime));
      EXPECT_EQ(r.fallback_hints.at("y"), std::unordered_set<std::string>{"'" + std::string(op) + "' of " +
                                                                          (elem == kInt64 ? "Int64" : "Int32") +
                                                                          " values cannot be accelerated yet"});
    }
  }
}

// A node reading a QuantizeLinear's codes computes on the codes (ONNX's Relu of Int8 codes is their
// max with 0): on the NPU only when that is the same as computing on their values.
TEST(Import, NodesReadingCodesAsNumbersStayOnTheHost) {
  struct Case {
    const char* op;
    std::vector<AttributeProto> attrs;
    std::int32_t zero;      // the QuantizeLinear's zero point
    std::optional<float> dequantized;  // the scale of a DequantizeLinear of the node's output, if any
    bool on_host;
  };
  const std::vector<AttributeProto> pool = {attr_ints("kernel_shape", {1, 1})};
  const Case cases[] = {
      // The codes are the model's output: they stay codes, which only the host gives.
      {"Relu", {}, 0, std::nullopt, true},
      {"Identity", {}, 0, std::nullopt, true},
      {"Reshape", {}, 0, std::nullopt, true},
      {"MaxPool", pool, 0, std::nullopt, true},
      // Read back with the same quantization: moving or picking codes is computing on their values.
      {"Identity", {}, 3, 0.5f, false},
      {"Reshape", {}, 3, 0.5f, false},
      {"MaxPool", pool, 3, 0.5f, false},
      {"Relu", {}, 0, 0.5f, false},
      // ... but Relu's 0 is the value -3 x 0.5 here, and another scale changes what the codes stand for.
      {"Relu", {}, 3, 0.5f, true},
      {"Identity", {}, 0, 0.25f, true},
      // Arithmetic on codes is no computation on values whatever the quantization.
      {"Sigmoid", {}, 0, 0.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " zero " + std::to_string(c.zero) + (c.dequantized ? " dequantized" : ""));
    std::vector<std::string> in = {"t"};
    std::vector<TensorProto> inits = {init_f("s", {}, {0.5f}), init_i("z", kInt8, {}, {c.zero})};
    if (std::string(c.op) == "Reshape") {
      in.push_back("shape");
      inits.push_back(init_i64("shape", {4}, {1, 2, 4, 4}));
    }
    std::vector<NodeProto> nodes = {node("QuantizeLinear", {"a", "s", "z"}, {"t"}, {}, "ql"),
                                    node(c.op, in, {"u"}, c.attrs, "n")};
    ValueInfoProto out = vi("u", kInt8, {1, 2, 4, 4});
    if (c.dequantized) {
      inits.push_back(init_f("s2", {}, {*c.dequantized}));
      nodes.push_back(node("DequantizeLinear", {"u", "s2", "z"}, {"y"}, {}, "dq"));
      out = vi("y", kFloat, {1, 2, 4, 4});
    }
    const auto r = import_model({.nodes = nodes,
                                 .inputs = {vi("a", kFloat, {1, 2, 4, 4})},
                                 .outputs = {out},
                                 .initializers = inits});
    const auto reader = std::find_if(r.graph.operators().begin(), r.graph.operators().end(),
                                     [](const Operator& o) { return o.name == "u"; });
    ASSERT_NE(reader, r.graph.operators().end());
    EXPECT_EQ(reader->option.is(OperatorKind::OnnxRuntime), c.on_host);
    if (c.on_host) {
      EXPECT_EQ(r.fallback_hints.at("u"),
                std::unordered_set<std::string>{
                    "it reads 't', codes that QuantizeLinear 'ql' writes, as numbers, which ONNX Runtime computes "
                    "as the model states and the NPU cannot (it computes on the values the codes stand for); to run "
                    "it on the NPU, read 't' through a DequantizeLinear (and quantize its output again where codes "
                    "are wanted)"});
    }
  }
}

// Codes the model takes as input are codes too: read by a DequantizeLinear as values, by a Relu as numbers.
TEST(Import, AnInputOfCodesReadAsNumbersStaysOnTheHost) {
  const auto r = import_model({.nodes = {node("DequantizeLinear", {"t", "s", "z"}, {"y"}, {}, "dq"),
                                         node("Relu", {"t"}, {"u"}, {}, "n")},
                               .inputs = {vi("t", kInt8, {1, 8})},
                               .outputs = {vi("y", kFloat, {1, 8}), vi("u", kInt8, {1, 8})},
                               .initializers = {init_f("s", {}, {0.5f}), init_i("z", kInt8, {}, {0})}});
  ASSERT_EQ(r.fallback_hints.size(), 1u);
  EXPECT_EQ(r.fallback_hints.at("u").begin()->rfind("it reads 't', codes that the model takes as input, as numbers", 0),
            0u);
}

// A Gather of one non-negative scalar index along the last axis (or one followed by axes of size 1)
// is the NPU's; the host executor picks no other, so those stay on ONNX Runtime.
TEST(Import, GathersTheHostCannotPickStayThere) {
  struct Case {
    std::vector<Dim> in;
    std::int64_t axis;
    std::vector<std::int64_t> dims, values;
    std::vector<Dim> out;
    std::string hint;  // empty: on the NPU
  } cases[] = {
      {{1, 4, 8}, -1, {}, {2}, {1, 4}, ""},
      {{1, 4, 1, 1}, 1, {}, {3}, {1, 1, 1}, ""},
      {{1, 4, 8}, 2, {3}, {2, 0, 1}, {1, 4, 3}, "'Gather' of an index tensor [3] cannot be accelerated yet: only a single index can"},
      {{1, 4, 8}, 1, {1, 2}, {0, 3}, {1, 1, 2, 8}, "'Gather' of an index tensor [1, 2] cannot be accelerated yet: only a single index can"},
      // The class token of a [1, tokens, channels] sequence.
      {{1, 4, 8}, 1, {}, {0}, {1, 8}, "'Gather' along axis 1 of a [1, 4, 8] tensor cannot be accelerated yet: only along the last axis"},
      {{1, 4, 8}, 2, {}, {-1}, {1, 4}, "'Gather' of the negative index -1 cannot be accelerated yet: only an index counted from the start can"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    const auto r = import_model(single(node("Gather", {"x", "idx"}, {"y"}, {attr_i("axis", c.axis)}),
                                       {vi("x", kFloat, c.in)}, {init_i64("idx", c.dims, c.values)},
                                       vi("y", kFloat, c.out)));
    const Operator& o = only_operator(r);
    EXPECT_EQ(o.option.is(OperatorKind::OnnxRuntime), !c.hint.empty());
    if (!c.hint.empty()) {
      EXPECT_EQ(r.fallback_hints.at("y"), std::unordered_set<std::string>{c.hint});
    }
  }
}

// The host executor computes neither logic nor comparisons, nor a broadcast to more than four
// axes, nor integer reductions, nor InstanceNormalization, nor a Cast but Int8 to Int32 and
// Bfloat16 to Float32, nor a quantized product that is no 2-D convolution, nor a cubic Resize:
// such nodes stay on ONNX Runtime on every generation, with the generation's reason first where it
// has one.
TEST(Import, NodesTheHostCannotComputeStayThere) {
  const std::string generation = is_vantorin() ? "" : " by OstrelA0";
  const std::string ostrel_cast = "'Cast' cannot be accelerated by OstrelA0 yet";
  const std::string ostrel_matmul = "This MatMul cannot be converted to Conv2d";
  const std::string ostrel_resize = "Currently we support 'Resize' only for Nearest mode with special cases for OstrelA0";
  const std::string widens = " cannot be accelerated yet: the NPU widens only Int8 to Int32 and Bfloat16 to Float32";
  auto cast = [](std::int32_t from, std::int32_t to) {
    return single(node("Cast", {"t"}, {"y"}, {attr_i("to", to)}), {vi("t", from, {1, 8})}, {}, vi("y", to, {1, 8}));
  };
  auto resize = [](std::string mode, std::vector<float> scales, std::vector<Dim> out) {
    return single(node("Resize", {"a", "", "sc"}, {"y"}, {attr_s("mode", std::move(mode))}), {vi("a", kFloat, {1, 2, 4, 4})},
                  {init_f("sc", {4}, std::move(scales))}, vi("y", kFloat, std::move(out)));
  };
  struct Case {
    ModelSpec spec;
    std::string hint;  // empty: on the NPU
    std::optional<std::string> vantorin = std::nullopt;  // the second generation's, where it differs
  } cases[] = {
      {single(node("Not", {"b"}, {"y"}), {vi("b", kBool, {1, 4})}, {}, vi("y", kBool, {1, 4})), "'Not' cannot be accelerated yet"},
      {single(node("And", {"b", "b"}, {"y"}), {vi("b", kBool, {1, 4})}, {}, vi("y", kBool, {1, 4})), "'And' cannot be accelerated yet"},
      {single(node("Less", {"a", "a"}, {"y"}), {}, {}, vi("y", kBool, {1, 2, 4, 4})), "'Less' cannot be accelerated" + generation + " yet"},
      // A bias broadcast to four axes is the NPU's, and so is a repeat to five that its Broadcast's
      // verification takes where no convolution's or pool's layout reaches it (see
      // ARepeatToFiveAxesTakesNoLayout); one it refuses stays.
      {single(node("Expand", {"m", "s"}, {"y"}), {vi("m", kFloat, {4, 4})}, {init_i64("s", {4}, {1, 2, 4, 4})},
              vi("y", kFloat, {1, 2, 4, 4})),
       ""},
      {single(node("Expand", {"m", "s"}, {"y"}), {vi("m", kFloat, {1, 4, 4, 4})}, {init_i64("s", {5}, {2, 1, 4, 4, 4})},
              vi("y", kFloat, {2, 1, 4, 4, 4})),
       ""},
      {single(node("Expand", {"m", "s"}, {"y"}), {vi("m", kFloat, {1, 4})}, {init_i64("s", {5}, {2, 1, 3, 1, 4})},
              vi("y", kFloat, {2, 1, 3, 1, 4})),
       ""},
      {single(node("Expand", {"m", "s"}, {"y"}), {vi("m", kFloat, {4, 3})}, {init_i64("s", {5}, {2, 1, 1, 4, 3})},
              vi("y", kFloat, {2, 1, 1, 4, 3})),
       "'Expand' of a [4, 3] tensor to [2, 1, 1, 4, 3] cannot be accelerated yet: incompatible shape input : [1, 1, 4, "
       "3], output : [2, 1, 1, 4, 3]"},
      // Token ids summed (a sequence length, say): the reductions compute floats and 8-bit codes.
      {single(node("ReduceSum", {"t"}, {"y"}, {attr_i("keepdims", 0)}), {vi("t", kInt64, {1, 8})}, {},
              vi("y", kInt64, {})),
       "'ReduceSum' of Int64 values cannot be accelerated yet"},
      {single(node("InstanceNormalization", {"a", "s", "b"}, {"y"}), {vi("a", kFloat, {1, 2, 4, 4})},
              {init_f("s", {2}, {1, 1}), init_f("b", {2}, {0, 0})}),
       "'InstanceNormalization' cannot be accelerated" + generation + " yet"},
      // Token ids, a mask and a rounding to integers; a widening of Int8 codes is the NPU's.
      {cast(kInt64, kFloat), ostrel_cast, "'Cast' from Int64 to Float32" + widens},
      {cast(kBool, kFloat), ostrel_cast, "'Cast' from Bool to Float32" + widens},
      {cast(kFloat, kInt32), ostrel_cast, "'Cast' from Float32 to Int32" + widens},
      {cast(kInt8, kInt32), ostrel_cast, ""},
      // Attention scores, q by k over two heads; a product by a [1, 16, 8] operand is a convolution.
      {single(node("MatMul", {"q", "k"}, {"y"}), {vi("q", kFloat, {1, 2, 8, 16}), vi("k", kFloat, {1, 2, 16, 8})}, {},
              vi("y", kFloat, {1, 2, 8, 8})),
       ostrel_matmul,
       "'MatMul' of a [1, 2, 8, 16] by a [1, 2, 16, 8] tensor cannot be accelerated yet: only with two to four axes "
       "each, a first operand whose leading size is a power of two and a second whose batch axes are 1"},
      {single(node("MatMul", {"q", "k"}, {"y"}), {vi("q", kFloat, {2, 8, 16}), vi("k", kFloat, {1, 16, 8})}, {},
              vi("y", kFloat, {2, 8, 8})),
       ostrel_matmul, ""},
      // A convolution over depth: the second generation's general Conv is no quantized operator, so
      // neither generation takes it (the first's import named it as the second's).
      {single(node("Conv", {"v", "w"}, {"y"}), {vi("v", kFloat, {1, 2, 3, 4, 4})},
              {init_f("w", {2, 2, 1, 2, 2}, std::vector<float>(16, 0.5f))}, vi("y", kFloat, {1, 2, 3, 3, 3})),
       "'Conv' cannot be accelerated by OstrelA0 yet",
       "'Conv' over a 3-D input cannot be accelerated yet: only over 1-D (N, C, W) and 2-D (N, C, H, W) inputs"},
      {resize("cubic", {1, 1, 2, 2}, {1, 2, 8, 8}), ostrel_resize,
       "'Resize' in cubic mode cannot be accelerated yet: only in nearest and linear modes"},
      {resize("linear", {1, 2, 1, 1}, {1, 4, 4, 4}), ostrel_resize,
       "'Resize' in linear mode by the scales [1, 2, 1, 1] cannot be accelerated yet: only of height and width "
       "(scales 1 for the first two axes)"},
  };
  for (Case& c : cases) {
    const std::string& hint = is_vantorin() && c.vantorin ? *c.vantorin : c.hint;
    SCOPED_TRACE(hint);
    const auto r = import_model(std::move(c.spec));
    EXPECT_EQ(only_operator(r).option.is(OperatorKind::OnnxRuntime), !hint.empty());
    if (!hint.empty()) {
      EXPECT_EQ(r.fallback_hints.at("y"), std::unordered_set<std::string>{hint});
    }
    // The first generation's import names the host operators the second would convert, and no other.
    const bool moves = !is_vantorin() && !c.hint.empty() && c.vantorin && c.vantorin->empty();
    EXPECT_EQ(r.second_generation, moves ? OperatorNames{"y"} : OperatorNames{});
  }
}

// A first-generation import tries a node it refuses under the second generation (for the advice to
// set it); the reasons of that try are the other generation's, and their debug lines say so.
TEST(Import, TheSecondGenerationsReasonsAreLoggedAsThatGenerations) {
  auto sink = std::make_shared<npu_utils::log::CaptureSink>();
  npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Debug), sink));
  const auto r = import_model(single(node("Resize", {"a", "", "sc"}, {"y"}, {attr_s("mode", "cubic")}),
                                     {vi("a", kFloat, {1, 2, 4, 4})}, {init_f("sc", {4}, {1, 1, 2, 2})},
                                     vi("y", kFloat, {1, 2, 8, 8})));
  ASSERT_TRUE(only_operator(r).option.is(OperatorKind::OnnxRuntime));
  const std::string cubic = "'Resize' in cubic mode cannot be accelerated yet: only in nearest and linear modes";
  const std::vector<std::string> said = sink->messages();
  const auto has = [&](const std::string& line) { return std::find(said.begin(), said.end(), line) != said.end(); };
  EXPECT_EQ(has(cubic), is_vantorin());
  EXPECT_EQ(has("the second NPU generation (NPU_GLOBAL_CONFIG_PATH=vantorin) would leave it on ONNX Runtime too: " + cubic),
            !is_vantorin());
}

// A tensor of five axes takes no layout: a repeat to five axes that a convolution's layout reaches
// (through its output or operators that pass layouts on) stays on ONNX Runtime, naming the node
// the layout comes from; behind a Reshape, which stops layouts, the NPU repeats it.
TEST(Import, ARepeatToFiveAxesTakesNoLayout) {
  const struct {
    const char* between;  // the node between the Conv and the Expand, if any
    std::string hint;     // empty: on the NPU
  } cases[] = {
      {nullptr, "'Expand' of a [1, 4, 4, 4] tensor to [2, 1, 4, 4, 4] cannot be accelerated yet: a tensor of more "
                "than four axes takes no layout, and the layout of node 'conv' (Conv) reaches it"},
      {"Relu", "'Expand' of a [1, 4, 4, 4] tensor to [2, 1, 4, 4, 4] cannot be accelerated yet: a tensor of more "
               "than four axes takes no layout, and the layout of node 'conv' (Conv) reaches it"},
      {"Reshape", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.between ? c.between : "direct");
    std::vector<NodeProto> nodes = {node("Conv", {"x", "w"}, {"c"}, {}, "conv")};
    std::vector<TensorProto> inits = {init_normal("w", {4, 4, 1, 1}, 1, 0.5f), init_i64("s", {5}, {2, 1, 4, 4, 4})};
    std::string into = "c";
    if (c.between && std::string(c.between) == "Relu") nodes.push_back(node("Relu", {"c"}, {"m"}));
    if (c.between && std::string(c.between) == "Reshape") {
      nodes.push_back(node("Reshape", {"c", "r"}, {"m"}));
      inits.push_back(init_i64("r", {3}, {4, 4, 4}));
    }
    if (c.between) into = "m";
    nodes.push_back(node("Expand", {into, "s"}, {"y"}));
    const auto r = import_model({.nodes = nodes,
                                 .inputs = {vi("x", kFloat, {1, 4, 4, 4})},
                                 .outputs = {vi("y", kFloat, {2, 1, 4, 4, 4})},
                                 .initializers = inits});
    ASSERT_FALSE(r.graph.operators().empty());
    const Operator& expand = r.graph.operators().back();
    EXPECT_EQ(expand.option.is(OperatorKind::OnnxRuntime), !c.hint.empty());
    if (c.hint.empty()) {
      EXPECT_TRUE(expand.option.is(OperatorKind::Broadcast));
      EXPECT_FALSE(r.fallback_hints.contains("y"));
    } else {
      EXPECT_EQ(r.fallback_hints.at("y"), std::unordered_set<std::string>{c.hint});
    }
    // The Conv keeps its layout either way.
    EXPECT_TRUE(r.graph.tensors()[r.graph.inputs().at(0)].shape().is_labeled());
    EXPECT_NO_THROW(verify_graph(r.graph));
  }
}

// A Dropout has no converter: it stays on ONNX Runtime with the dispatcher's hint, whatever its mask
// and training_mode (the simplification before the import removes one at inference whose mask
// nothing reads).
TEST(Import, ADropoutRunsOnOnnxRuntime) {
  const TensorProto ratio = init_f("ratio", {}, {0.1f});
  for (std::vector<std::string> out : {std::vector<std::string>{"y"}, std::vector<std::string>{"y", "mask"}}) {
    ModelSpec s = single(node("Dropout", {"a", "ratio"}, out), {vi("a", kFloat, {1, 2, 4, 4})}, {ratio});
    const auto r = import_model(std::move(s));
    ASSERT_EQ(r.graph.operators().size(), 1u);
    EXPECT_TRUE(r.graph.operators().at(0).option.is(OperatorKind::OnnxRuntime));
    EXPECT_EQ(r.fallback_hints.at("y"), std::unordered_set<std::string>{"'Dropout' cannot be accelerated yet"});
  }
}

// An If whose branches read tensors of the enclosing graph: its host model takes them as inputs
// (after the node's own, in order of first use; an initializer as an initializer, a name made
// inside a body not at all), and the operator reads them, so it also runs after their producers.
TEST(Import, HostModelOfABodyReadsItsOuterScopeNames) {
  auto body = [](std::string name, std::vector<NodeProto> nodes, std::string out) {
    AttributeProto a;
    a.name = name;
    a.type = AttributeType::Graph;
    GraphProto g;
    g.name = std::move(name);
    g.node = std::move(nodes);
    g.output = {vi(out, kFloat, {2})};
    a.g = std::move(g);
    return a;
  };
  ModelSpec s{.nodes = {node("Relu", {"a"}, {"k"}),
                        node("If", {"cond"}, {"y"},
                             {body("then_branch", {node("Relu", {"k"}, {"u"}), node("Add", {"u", "w"}, {"t"})}, "t"),
                              body("else_branch", {node("Identity", {"a"}, {"e"})}, "e")})},
              .inputs = {vi("a", kFloat, {2}), vi("cond", kBool, {})},
              .outputs = {vi("y", kFloat, {2})},
              .initializers = {init_f("w", {2}, {1, 2})},
              .value_infos = {vi("k", kFloat, {2})}};
  auto r = import_model(s);
  const OnnxImportContext ctx = prepare_onnx_model(model(s));
  const NodeProto& if_node = ctx.graph().node[1];
  EXPECT_EQ(host_model_inputs(if_node), (std::vector<std::string>{"cond", "k", "w", "a"}));
  const ModelProto m = build_fallback_model(ctx, if_node);
  std::vector<std::string> inputs;
  for (const auto& info : m.graph->input) inputs.push_back(info.name);
  EXPECT_EQ(inputs, (std::vector<std::string>{"cond", "k", "a"}));
  ASSERT_EQ(m.graph->initializer.size(), 1u);
  EXPECT_EQ(m.graph->initializer[0].name, "w");
  const npu_ir::Operator* host = nullptr;
  for (const auto& op : r.graph.operators()) {
    if (const auto* o = op.option.get_if<op::OnnxRuntime>(); o && o->name == "If") host = &op;
  }
  ASSERT_NE(host, nullptr);
  const auto* o = host->option.get_if<op::OnnxRuntime>();
  std::vector<std::string> read;
  for (TensorIndex t : o->inputs) read.push_back(r.graph.tensors()[t].name());
  EXPECT_EQ(read, (std::vector<std::string>{"cond", "k", "a"}));
  EXPECT_TRUE(std::ranges::equal(r.graph.tensors()[o->model].buffer().as_bytes(), m.encode_to_vec()));
}

TEST(Import, LayoutClassTables) {
  EXPECT_EQ(onnx_op_layout_class("Relu"), LayoutConversionType::Transparent);
  EXPECT_EQ(onnx_op_layout_class("MaxPool"), LayoutConversionType::Implicit);
  EXPECT_EQ(onnx_op_layout_class("Gelu"), LayoutConversionType::Transparent);
  EXPECT_EQ(onnx_op_layout_class("FastGelu"), LayoutConversionType::Terminate);
  EXPECT_EQ(onnx_op_layout_class("GatherND"), LayoutConversionType::Terminate);
  EXPECT_EQ(onnx_op_layout_class("Pad"), LayoutConversionType::Transparent);  // first table wins
  EXPECT_EQ(onnx_op_layout_class("HardSwish"), LayoutConversionType::Terminate);
}

TEST(Import, FallbackOperatorLayoutFollowsShapes) {
  // GlobalMaxPool has no converter and the Implicit class.
  auto maxpool = [](std::vector<Dim> in, std::vector<Dim> out) {
    auto r = import_model(single(node("GlobalMaxPool", {"a"}, {"y"}),
                                 {vi("a", kFloat, in)}, {}, vi("y", kFloat, out)));
    return only_operator(r).option.get_if<op::OnnxRuntime>()->layout_conversion_type;
  };
  EXPECT_EQ(maxpool({1, 2, 4, 4}, {1, 2, 1, 1}), LayoutConversionType::Implicit);
  EXPECT_EQ(maxpool({1, 2, 4}, {1, 2, 1}), LayoutConversionType::Terminate);
}

NodeProto general_node() { return node("HardSwish", {"k", "a", "w"}, {"c"}); }

TEST(FallbackModel, GeneralNodeTakesDescriptionsAndInitializers) {
  ModelProto src = model({.nodes = {node("Relu", {"a"}, {"k"}), general_node()},
                          .inputs = {vi("a", kFloat, {2})},
                          .outputs = {vi("c", kFloat, {2})},
                          .initializers = {init_f("w", {2}, {1, 2}), init_f("unused", {1}, {1})},
                          .value_infos = {vi("k", kFloat, {2})}});
  src.opset_import.push_back({"com.microsoft", 1});
  src.opset_import.push_back({"com.ms.internal.nhwc", 19});
  auto ctx = prepare_onnx_model(src);
  ModelProto m = build_fallback_model(ctx, ctx.graph().node[1]);
  EXPECT_EQ(m.ir_version, src.ir_version);
  // The model's imports but those of domains no node uses, which ONNX Runtime could refuse.
  EXPECT_EQ(m.opset_import, (std::vector<npu_onnx::OperatorSetIdProto>{{"", 13}}));
  const auto& g = *m.graph;
  ASSERT_EQ(g.input.size(), 2u);
  EXPECT_EQ(g.input[0].name, "k");  // ordered by the node's inputs
  EXPECT_EQ(g.input[1].name, "a");
  ASSERT_EQ(g.initializer.size(), 1u);
  EXPECT_EQ(g.initializer[0].name, "w");
  ASSERT_EQ(g.output.size(), 1u);
  EXPECT_EQ(g.output[0].name, "c");
  EXPECT_TRUE(g.value_info.empty());
  EXPECT_EQ(g.node[0], ctx.graph().node[1]);
}

TEST(FallbackModel, NameDescribedTwiceIsOneEntry) {
  // ONNX Runtime refuses a one-node model that lists a value twice ("Duplicate definition-site"):
  // "a" stands in the input and value_info lists, "k" in value_info and output, and each reader
  // and writer of them gets one entry.
  ModelProto src = model({.nodes = {node("Relu", {"a"}, {"k"}), general_node()},
                          .inputs = {vi("a", kFloat, {2})},
                          .outputs = {vi("c", kFloat, {2}), vi("k", kFloat, {2})},
                          .initializers = {init_f("w", {2}, {1, 2})},
                          .value_infos = {vi("k", kFloat, {2}), vi("a", kFloat, {2})}});
  auto ctx = prepare_onnx_model(src);
  auto names = [](const std::vector<ValueInfoProto>& list) {
    std::vector<std::string> out;
    for (const auto& info : list) out.push_back(info.name);
    return out;
  };
  const ModelProto relu = build_fallback_model(ctx, ctx.graph().node[0]);
  EXPECT_EQ(names(relu.graph->input), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(relu.graph->output), (std::vector<std::string>{"k"}));
  const ModelProto reader = build_fallback_model(ctx, ctx.graph().node[1]);
  EXPECT_EQ(names(reader.graph->input), (std::vector<std::string>{"k", "a"}));
  // The import's operator carries that model, written from the context's records.
  auto r = import_onnx_graph(prepare_onnx_model(src));
  std::size_t host = 0;
  for (const Operator& op : r.graph.operators()) {
    if (const auto* o = op.option.get_if<op::OnnxRuntime>()) {
      ++host;
      EXPECT_TRUE(std::ranges::equal(r.graph.tensors()[o->model].buffer().as_bytes(), reader.encode_to_vec()));
    }
  }
  EXPECT_EQ(host, 1u);
}

// Shape inference sees the model's own bytes, so an attribute that holds its zero value (axis 0)
// reaches the library as written instead of falling back to the operator's default.
TEST(Import, ZeroValuedAttributeReachesShapeInference) {
  const char* path = "/usr/share/libonnx-testdata/data/node/test_flatten_axis0/model.onnx";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << "libonnx-testdata is not installed";
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  OnnxImport imported = import_onnx_model(bytes);
  const Graph& g = imported.graph;
  ASSERT_EQ(g.outputs().size(), 1u);
  EXPECT_EQ(g.tensor(g.outputs()[0]).shape().sizes(), (std::vector<std::uint64_t>{1, 120}));
}

ModelSpec qlinearconv_spec(bool bias, bool weight_from_node = false) {
  std::vector<std::string> in{"x", "xs", "xz", weight_from_node ? "wd" : "w", "ws", "wz", "ys", "yz"};
  if (bias) in.push_back("b");
  ModelSpec s{.nodes = {node("QLinearConv", in, {"y"}, {attr_ints("kernel_shape", {1, 1}), attr_ints("strides", {1, 1})})},
              .inputs = {vi("x", kUint8, {1, 1, 3, 3})},
              .outputs = {vi("y", kUint8, {1, 2, 3, 3})},
              .initializers = {init_f("xs", {}, {0.5f}), init_i("xz", kUint8, {}, {0}),
                               init_i("w", kUint8, {2, 1, 1, 1}, {1, 2}), init_f("ws", {}, {0.25f}),
                               init_i("wz", kUint8, {}, {0}), init_f("ys", {}, {1.0f}), init_i("yz", kUint8, {}, {0}),
                               init_i("b", kInt32, {2}, {4, 8})},
              .opset = 12};
  if (weight_from_node) s.nodes.insert(s.nodes.begin(), node("Identity", {"w"}, {"wd"}));
  return s;
}

TEST(FallbackModel, QLinearConvBecomesFloatConvolution) {
  for (bool bias : {false, true}) {
    auto ctx = prepare_onnx_model(model(qlinearconv_spec(bias)));
    ModelProto m = build_fallback_model(ctx, ctx.graph().node[0]);
    EXPECT_EQ(m.opset_import, (std::vector<npu_onnx::OperatorSetIdProto>{{"", 13}}));
    const auto& g = *m.graph;
    ASSERT_EQ(g.node.size(), 3u);
    EXPECT_EQ(g.node[0].op_type, "DequantizeLinear");
    EXPECT_EQ(g.node[1].op_type, "Conv");
    EXPECT_EQ(g.node[1].attribute, ctx.graph().node[0].attribute);
    EXPECT_EQ(g.node[1].input.size(), bias ? 3u : 2u);
    EXPECT_EQ(g.node[2].op_type, "QuantizeLinear");
    EXPECT_EQ(g.initializer.size(), bias ? 6u : 5u);
    EXPECT_EQ(g.value_info.size(), bias ? 4u : 3u);
    EXPECT_EQ(g.initializer[2].name, "w_dequantized");
    EXPECT_EQ(g.initializer[2].float_data, (std::vector<float>{0.25f, 0.5f}));
    if (bias) {
      EXPECT_EQ(g.initializer[3].float_data, (std::vector<float>{0.5f, 1.0f}));
    }
    EXPECT_EQ(g.input.at(0).name, "x");
    EXPECT_EQ(g.output.at(0).name, "y");
  }
  auto ctx = prepare_onnx_model(model(qlinearconv_spec(false, true)));
  try {
    build_qlinearconv_fallback_graph(ctx, ctx.graph().node[1]);
    FAIL();
  } catch (const OnnxImportError& e) {
    EXPECT_STREQ(e.what(), "failed to find an initializer for tensor 'wd'");
  }
  // A weight computed by another node cannot be dequantized here: ONNX Runtime runs the node as
  // it stands, in the model's own opsets.
  ModelProto as_is = build_fallback_model(ctx, ctx.graph().node[1]);
  ASSERT_EQ(as_is.graph->node.size(), 1u);
  EXPECT_EQ(as_is.graph->node[0].op_type, "QLinearConv");
  EXPECT_EQ(as_is.graph->node[0].input, ctx.graph().node[1].input);
  EXPECT_EQ(as_is.opset_import, ctx.model.opset_import);
}

TEST(FallbackModel, ConvTransposeConstantsAreInitializersNotInputs) {
  ModelSpec s = single(node("ConvTranspose", {"a", "w", "bias"}, {"y"}), {vi("a", kFloat, {1, 2, 4, 4})},
                       {init_f("w", {2, 2, 1, 1}, {1, 2, 3, 4}), init_f("bias", {2}, {0, 0})});
  auto ctx = prepare_onnx_model(model(s));
  ModelProto m = build_fallback_model(ctx, ctx.graph().node[0]);
  const auto& g = *m.graph;
  ASSERT_EQ(g.input.size(), 1u);
  EXPECT_EQ(g.input[0].name, "a");
  ASSERT_EQ(g.value_info.size(), 2u);
  EXPECT_EQ(g.value_info[0].name, "w");
  EXPECT_EQ(g.value_info[1].name, "bias");
  EXPECT_EQ(g.initializer.size(), 2u);
  EXPECT_EQ(g.output.size(), 1u);
}

// Protobuf bytes written field by field: the malformed models below are ones a well-formed
// builder would not write.
std::string varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
  return out + static_cast<char>(v);
}
std::string int_field(int field, std::uint64_t v) { return varint(static_cast<std::uint64_t>(field) << 3) + varint(v); }
std::string bytes_field(int field, const std::string& body) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(body.size()) + body;
}
// NodeProto: input 1, output 2, op_type 4, attribute 5. AttributeProto: name 1, i 3, g 6, type 20.
std::string node_bytes(const std::string& op, const std::string& input, const std::string& attrs) {
  return bytes_field(1, input) + bytes_field(2, "y") + bytes_field(4, op) + attrs;
}
std::string int_attr(const std::string& name) { return bytes_field(5, bytes_field(1, name) + int_field(3, 1) + int_field(20, 2)); }
std::string graph_attr(const std::string& name, const std::string& graph) {
  return bytes_field(5, bytes_field(1, name) + bytes_field(6, graph) + int_field(20, 5));
}
// ModelProto: ir_version 1, graph 7 (node 1), opset_import 8 (version 2).
std::vector<std::uint8_t> model_bytes(const std::string& node) {
  std::string m = int_field(1, 8) + bytes_field(7, bytes_field(1, node)) + bytes_field(8, int_field(2, 17));
  return {m.begin(), m.end()};
}

// A control-flow node without the sub-graph (or Scan without the count) its op requires would
// crash ONNX's shape inference, which reads them without checking they are there: the import
// refuses it first.
TEST(ImporterErrors, NodesWithoutRequiredAttributes) {
  const std::string scan_without_body = node_bytes("Scan", "x", int_attr("num_scan_inputs"));
  struct Case {
    std::vector<std::uint8_t> model;
    const char* missing;
  } cases[] = {
      {model_bytes(scan_without_body), "Required attribute 'body' is missing."},
      {model_bytes(node_bytes("Loop", "", "")), "Required attribute 'body' is missing."},
      {model_bytes(node_bytes("If", "c", graph_attr("then_branch", ""))), "Required attribute 'else_branch' is missing."},
      {model_bytes(node_bytes("If", "c", graph_attr("else_branch", ""))), "Required attribute 'then_branch' is missing."},
      // Present under the name but not a graph.
      {model_bytes(node_bytes("Scan", "x", int_attr("num_scan_inputs") + int_attr("body"))),
       "attribute 'body' holds no graph"},
      // Inside a branch of an If that has both.
      {model_bytes(node_bytes("If", "c", graph_attr("then_branch", bytes_field(1, scan_without_body)) +
                                             graph_attr("else_branch", ""))),
       "Required attribute 'body' is missing."},
      // Scan's inference reads num_scan_inputs unchecked too.
      {model_bytes(node_bytes("Scan", "x", graph_attr("body", ""))),
       "(op_type:Scan): Required attribute 'num_scan_inputs' is missing."},
      {model_bytes(node_bytes("If", "c", graph_attr("then_branch", "") +
                                             graph_attr("else_branch", bytes_field(1, node_bytes("Scan", "x", graph_attr("body", "")))))),
       "Required attribute 'num_scan_inputs' is missing."},
  };
  for (const auto& c : cases) {
    std::string error = npu_utils::testing::error_of([&] { import_onnx_model(c.model); });
    EXPECT_NE(error.find(c.missing), std::string::npos) << error;
  }
}

TEST(ImporterErrors, TextForms) {
  OnnxFormatError f("say \"hi\"");
  EXPECT_STREQ(f.what(), "say \"hi\"");
  EXPECT_EQ(f.debug(), "OnnxFormatError { message: \"say \\\"hi\\\"\" }");
  NodeProto n = node("Foo", {}, {"o"}, {}, "n");
  auto u = UncompilableOnnxNode::from_node_with(n, "'Foo' cannot be accelerated yet");
  EXPECT_STREQ(u.what(), "UncompilableOnnxNode { name: \"n\", op_type: \"Foo\", hint: \"'Foo' cannot be accelerated yet\" }");
  EXPECT_FALSE(u.hint_is_fixed());
  EXPECT_TRUE(UncompilableOnnxNode::from_node(n, "fixed").hint_is_fixed());
}

}  // namespace
}  // namespace npu_ir
