// The native sub-models against ONNX Runtime, bit for bit, and the planned calculator computing
// them in place of the call.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "../src/planned/native_sub_models.h"
#include "executor_fixture.h"
#include "native_cases.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_ir/graph.h"
#include "onnx_fixture.h"

namespace npu_executor_common::testing {
namespace {

using calculate::graph::ElementwiseNode;
using calculate::graph::compute_elementwise;
using calculate::graph::elementwise_node;

// A one-node model of `op` over float32 values of the given dimensions.
std::vector<std::uint8_t> one_node(const std::string& op, std::vector<npu_onnx::AttributeProto> attrs = {},
                                   std::vector<npu_ir::testing::Dim> dims = {std::string("n")}) {
  using namespace npu_ir::testing;
  return model({.nodes = {node(op, {"x"}, {"y"}, std::move(attrs))},
                .inputs = {vi("x", kFloat, dims)},
                .outputs = {vi("y", kFloat, dims)},
                .opset = 14})
      .encode_to_vec();
}

// The session's result over the values, in a kept session.
std::vector<float> library(calculate::OnnxRuntimeSessions& sessions, const std::vector<std::uint8_t>& model,
                           const std::vector<float>& values) {
  ExecutorFixture f;
  const TensorIndex x = f.add<float>(sizes({values.size()}), {}, values);
  const Buffer in = f.tensor(x).buffer();
  const npu_ir_common::Tensor* t = &f.tensor(x);
  calculate::OnnxRuntimeOutputs out = calculate::calculate_onnxruntime(model, std::span(&in, 1), std::span(&t, 1), sessions);
  return values_of<float>(out.buffers.at(0));
}

// The first few inputs whose bits differ, as text.
std::string differences(const std::vector<float>& in, const std::vector<float>& want, const std::vector<float>& got) {
  std::string text;
  size_t shown = 0, total = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(want[i]) == std::bit_cast<std::uint32_t>(got[i])) continue;
    ++total;
    if (shown++ < 8) {
      char line[160];
      std::snprintf(line, sizeof line, "x=%08x (%a): library %08x (%a), loop %08x (%a)\n", std::bit_cast<std::uint32_t>(in[i]),
                    in[i], std::bit_cast<std::uint32_t>(want[i]), want[i], std::bit_cast<std::uint32_t>(got[i]), got[i]);
      text += line;
    }
  }
  return total == 0 ? std::string() : std::to_string(total) + " differ:\n" + text;
}

struct Kind {
  const char* what;
  std::vector<std::uint8_t> model;
};
std::vector<Kind> kinds() {
  using npu_ir::testing::attr_f;
  return {{"HardSigmoid", one_node("HardSigmoid")},
          {"HardSigmoid alpha 1/6 beta 0.5", one_node("HardSigmoid", {attr_f("alpha", 1.0f / 6.0f), attr_f("beta", 0.5f)})},
          {"HardSigmoid alpha -0.3 beta 0.7", one_node("HardSigmoid", {attr_f("beta", 0.7f), attr_f("alpha", -0.3f)})},
          {"HardSigmoid alpha 0.25 beta -0", one_node("HardSigmoid", {attr_f("alpha", 0.25f), attr_f("beta", -0.0f)})},
          {"HardSwish", one_node("HardSwish")}};
}

// The loop over the values against the library's session, bit for bit.
void expect_library_bits(const std::vector<float>& values) {
  calculate::OnnxRuntimeSessions sessions;
  for (const Kind& k : kinds()) {
    const std::optional<ElementwiseNode> node = elementwise_node(k.model);
    ASSERT_TRUE(node) << k.what;
    std::vector<float> got(values.size());
    compute_elementwise(*node, values, got);
    EXPECT_EQ(differences(values, library(sessions, k.model, values), got), "") << k.what;
  }
}

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// NaN of both signs and several payloads, signed zeros, infinities, denormals, the extremes, and
// each clamp point with its neighbours (for the default and the other alpha/beta).
TEST(NativeSubModels, EdgeValuesGiveTheLibrarysBits) {
  std::vector<float> values;
  for (std::uint32_t b : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u, 0x7fbfffffu, 0x7fc12345u, 0xffd00001u,
                          0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x00000001u, 0x80000001u, 0x007fffffu,
                          0x807fffffu, 0x00800000u, 0x80800000u, 0x7f7fffffu, 0xff7fffffu}) {
    values.push_back(from_bits(b));
  }
  for (float clamp : {-2.5f, 2.5f, -3.0f, 3.0f, 0.0f, 7.0f / 3.0f, -1.0f, 1.0f, 0.5f, -0.5f, 1.0f / 6.0f}) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(clamp);
    for (std::int32_t d = -4; d <= 4; ++d) values.push_back(from_bits(b + static_cast<std::uint32_t>(d)));
  }
  // At every place of a vector body and its remainder: behind 0 to 16 ones, each length.
  for (std::size_t shift = 0; shift <= 16; ++shift) {
    std::vector<float> shifted(shift, 1.0f);
    shifted.insert(shifted.end(), values.begin(), values.end() - static_cast<std::ptrdiff_t>(shift));
    expect_library_bits(shifted);
  }
}

// A few million values spread over every exponent and sign, with random fractions.
TEST(NativeSubModels, ValuesOverEveryExponentGiveTheLibrarysBits) {
  std::mt19937 random(7);
  std::vector<float> values;
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (std::uint32_t sign = 0; sign < 2; ++sign) {
      for (int i = 0; i < 4096; ++i) values.push_back(from_bits(sign << 31 | exponent << 23 | (random() & 0x7fffffu)));
    }
  }
  // And densely around the clamp points, where the rounding of the sum decides.
  for (int i = 0; i < 1 << 20; ++i) values.push_back(std::uniform_real_distribution<float>(-4.0f, 4.0f)(random));
  expect_library_bits(values);
}

// Only a model of exactly one float32 HardSigmoid or HardSwish node is taken, with its attributes
// or their defaults.
TEST(NativeSubModels, RecognisesOnlyOneFloatNodeOverTheGraphsInputAndOutput) {
  using namespace npu_ir::testing;
  auto of = [](ModelSpec spec) {
    spec.opset = 14;
    return model(std::move(spec)).encode_to_vec();
  };
  const auto hs = elementwise_node(one_node("HardSwish", {}, {2, 3}));
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->kind, ElementwiseNode::Kind::HardSwish);
  EXPECT_EQ(hs->alpha, 1.0f / 6.0f);
  EXPECT_EQ(hs->beta, 0.5f);
  const auto given = elementwise_node(one_node("HardSigmoid", {attr_f("beta", 0.25f)}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->kind, ElementwiseNode::Kind::HardSigmoid);
  EXPECT_EQ(given->alpha, 0.2f);
  EXPECT_EQ(given->beta, 0.25f);
  const struct {
    const char* what;
    std::vector<std::uint8_t> model;
  } refused[] = {
      {"another operator", one_node("Relu")},
      {"an unknown attribute", one_node("HardSigmoid", {attr_f("gamma", 1.0f)})},
      {"an integer attribute", one_node("HardSigmoid", {attr_i("alpha", 1)})},
      {"a NaN alpha", one_node("HardSigmoid", {attr_f("alpha", std::numeric_limits<float>::quiet_NaN())})},
      {"an infinite beta", one_node("HardSigmoid", {attr_f("beta", std::numeric_limits<float>::infinity())})},
      {"an attribute on HardSwish", one_node("HardSwish", {attr_f("alpha", 0.2f)})},
      {"a double input",
       of({.nodes = {node("HardSigmoid", {"x"}, {"y"})}, .inputs = {vi("x", kDouble, {3})}, .outputs = {vi("y", kDouble, {3})}})},
      {"another output type",
       of({.nodes = {node("HardSigmoid", {"x"}, {"y"})}, .inputs = {vi("x", kFloat, {3})}, .outputs = {vi("y", kFloat, {1, 3})}})},
      {"two nodes",
       of({.nodes = {node("HardSigmoid", {"x"}, {"h"}), node("Relu", {"h"}, {"y"})},
           .inputs = {vi("x", kFloat, {3})},
           .outputs = {vi("y", kFloat, {3})}})},
      {"an initializer",
       of({.nodes = {node("HardSigmoid", {"x"}, {"y"})},
           .inputs = {vi("x", kFloat, {3})},
           .outputs = {vi("y", kFloat, {3})},
           .initializers = {init_f("w", {1}, {1})}})},
      {"not the graph's output",
       of({.nodes = {node("HardSigmoid", {"x"}, {"h"})}, .inputs = {vi("x", kFloat, {3})}, .outputs = {vi("y", kFloat, {3})}})},
      {"no model", {1, 2, 3}},
  };
  for (const auto& r : refused) EXPECT_FALSE(elementwise_node(r.model)) << r.what;

  // A product: exactly MatMul over the graph's two inputs in their order, both float32.
  const auto mm = [&](std::vector<std::string> in, std::vector<ValueInfoProto> inputs, std::vector<TensorProto> inits = {},
                      std::string op = "MatMul") {
    return of({.nodes = {node(op, std::move(in), {"y"})},
               .inputs = std::move(inputs),
               .outputs = {vi("y", kFloat, {2, 2})},
               .initializers = std::move(inits)});
  };
  EXPECT_TRUE(calculate::graph::is_matmul_node(mm({"a", "b"}, {vi("a", kFloat, {2, 3}), vi("b", kFloat, {3, 2})})));
  const struct {
    const char* what;
    std::vector<std::uint8_t> model;
  } not_products[] = {
      {"the inputs swapped", mm({"b", "a"}, {vi("a", kFloat, {2, 3}), vi("b", kFloat, {3, 2})})},
      {"one input twice", mm({"a", "a"}, {vi("a", kFloat, {2, 2}), vi("b", kFloat, {2, 2})})},
      {"an int8 input", mm({"a", "b"}, {vi("a", kInt8, {2, 3}), vi("b", kFloat, {3, 2})})},
      {"a constant factor", mm({"a", "w"}, {vi("a", kFloat, {2, 3})}, {init_f("w", {3, 2}, {1, 2, 3, 4, 5, 6})})},
      {"another operator", mm({"a", "b"}, {vi("a", kFloat, {2, 2}), vi("b", kFloat, {2, 2})}, {}, "Add")},
  };
  for (const auto& r : not_products) EXPECT_FALSE(calculate::graph::is_matmul_node(r.model)) << r.what;
}

// A one-node MatMul model of [batch..., m, k] by [batch..., k, n] float32 inputs.
std::vector<std::uint8_t> matmul_model(std::vector<npu_ir::testing::Dim> a, std::vector<npu_ir::testing::Dim> b,
                                       std::vector<npu_ir::testing::Dim> y) {
  using namespace npu_ir::testing;
  return model({.nodes = {node("MatMul", {"a", "b"}, {"y"})},
                .inputs = {vi("a", kFloat, std::move(a)), vi("b", kFloat, std::move(b))},
                .outputs = {vi("y", kFloat, std::move(y))},
                .opset = 13})
      .encode_to_vec();
}

// The product of a and b (sizes given) from the library's session.
std::vector<float> library_matmul(calculate::OnnxRuntimeSessions& sessions, const std::vector<std::uint8_t>& model,
                                  const std::vector<uint64_t>& da, const std::vector<float>& a,
                                  const std::vector<uint64_t>& db, const std::vector<float>& b) {
  ExecutorFixture f;
  const TensorIndex ia = f.add<float>(sizes(da), {}, a);
  const TensorIndex ib = f.add<float>(sizes(db), {}, b);
  const Buffer in[2] = {f.tensor(ia).buffer(), f.tensor(ib).buffer()};
  const npu_ir_common::Tensor* t[2] = {&f.tensor(ia), &f.tensor(ib)};
  calculate::OnnxRuntimeOutputs out = calculate::calculate_onnxruntime(model, in, t, sessions);
  return values_of<float>(out.buffers.at(0));
}

// Finite values of every kind a sum meets: signed zeros, denormals, the extremes (whose products
// overflow to infinities and then NaN), and ordinary ones of all signs, so that cancellation,
// rounding and the sign of a zero sum all depend on the order and fusion of the steps.
std::vector<float> mixed_values(std::size_t count, std::mt19937& random) {
  const float edge[] = {0.0f, -0.0f, from_bits(1), from_bits(0x80000001u), from_bits(0x007fffffu),
                        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1.0f, -1.0f};
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) {
    const std::uint32_t pick = random() % 16;
    x = pick < std::size(edge) && random() % 4 == 0 ? edge[pick] : normal(random) * std::ldexp(1.0f, int(random() % 9) - 4);
  }
  return v;
}

struct MatMulCase {
  calculate::graph::MatMulShape shape;
  bool native;  // whether the loop is taken at this shape
};

// The fused chain against the library's GEMM at each shape the loop takes, bit for bit (at the
// shapes left to the call the two differ in some elements).
TEST(NativeSubModels, MatMulGivesTheLibrarysBitsWhereItIsTaken) {
  using calculate::graph::MatMulShape;
  const MatMulCase cases[] = {
      {{1, 2, 16, 2}, true},    {{1, 2, 2, 16}, true},   {{1, 8, 16, 8}, true},    {{1, 8, 8, 16}, true},
      {{3, 5, 7, 9}, true},     {{1, 2, 1, 3}, true},    {{1, 17, 64, 37}, true},  {{1, 4, 128, 3}, true},
      {{1, 2, 128, 40}, true},  {{4, 2, 16, 300}, true}, {{1, 2, 20, 2000}, true},
      // Rows in fours beside the rows left over, columns past sixteen in eights and one by one,
      // and attention's scores and their weighted sum over two heads.
      {{1, 7, 16, 41}, true},   {{2, 6, 9, 25}, true},   {{1, 4, 1, 16}, true},    {{2, 128, 64, 128}, true},
      {{2, 128, 128, 64}, true},
      // The library's one-row and one-column routes, and sums split in passes: left to the call.
      {{1, 1, 16, 8}, false},   {{2, 3, 33, 1}, false},  {{1, 4, 129, 500}, false}, {{1, 3, 200, 200}, false},
  };

  calculate::OnnxRuntimeSessions sessions;
  std::mt19937 random(11);
  for (const MatMulCase& c : cases) {
    const MatMulShape& s = c.shape;
    const std::string what = std::to_string(s.batch) + "x" + std::to_string(s.m) + "x" + std::to_string(s.k) + " by " +
                             std::to_string(s.k) + "x" + std::to_string(s.n);
    EXPECT_EQ(calculate::graph::computes_as_library(s), c.native) << what;
    using npu_ir::testing::Dim;
    const auto i64 = [](std::size_t v) { return Dim(std::int64_t(v)); };
    const std::vector<uint64_t> da = {s.batch, s.m, s.k}, db = {s.batch, s.k, s.n};
    const std::vector<std::uint8_t> model = matmul_model({i64(s.batch), i64(s.m), i64(s.k)}, {i64(s.batch), i64(s.k), i64(s.n)},
                                                         {i64(s.batch), i64(s.m), i64(s.n)});
    ASSERT_TRUE(calculate::graph::is_matmul_node(model));
    if (!c.native) continue;
    for (int round = 0; round < 20; ++round) {
      const std::vector<float> a = mixed_values(s.batch * s.m * s.k, random), b = mixed_values(s.batch * s.k * s.n, random);
      std::vector<float> got(s.batch * s.m * s.n);
      calculate::graph::compute_matmul(s, a, b, got);
      const std::vector<float> want = library_matmul(sessions, model, da, a, db, b);
      std::size_t differ = 0;
      for (std::size_t i = 0; i < got.size(); ++i)
        differ += std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]);
      ASSERT_EQ(differ, 0u) << what << " round " << round;
    }
  }
}

// A planned calculator computes a MatMul sub-model's step without its call where it may, and
// otherwise makes the call: either way its output is the plain calculator's (which always makes
// the call), bit for bit, shape included.
TEST(NativeSubModels, MatMulStepsGiveThePlainCalculatorsOutput) {
  using npu_ir::OperatorOption;
  using npu_ir::testing::Dim;
  const float nan1 = from_bits(0x7fc00001u), nan2 = from_bits(0xffc00002u);
  const struct {
    const char* what;
    std::vector<uint64_t> da, db;
    std::vector<float> a, b;
    bool native;
  } cases[] = {
      {"two rows", {1, 2, 3}, {1, 3, 2}, {1, -2, 0.5f, 3, 0, -0.0f}, {0.25f, 1, -1, 2, 4, -0.5f}, true},
      {"NaNs of two payloads meeting", {1, 2, 3}, {1, 3, 2}, {nan1, -2, 0.5f, 3, 0, 1}, {nan2, 1, -1, 2, 4, -0.5f}, false},
      {"one row", {1, 1, 3}, {1, 3, 2}, {1, -2, 0.5f}, {0.25f, 1, -1, 2, 4, -0.5f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> bytes = matmul_model({std::string("b"), std::string("m"), std::string("k")},
                                                         {std::string("b"), std::string("k"), std::string("n")},
                                                         {std::string("b"), std::string("m"), std::string("n")});
    TensorMap tensors;
    tensors.insert(TensorIndex(0), tensor_of<std::uint8_t>(sizes({bytes.size()}),
                                                           npu_ir_common::ElementType(npu_ir_common::ElementKind::Int8,
                                                                                      npu_ir_common::QuantizationInfo::boundless()),
                                                           bytes));
    tensors.insert(TensorIndex(1), tensor_of<float>(sizes(c.da), {}, c.a));
    tensors.insert(TensorIndex(2), tensor_of<float>(sizes(c.db), {}, c.b));
    tensors.insert(TensorIndex(3), shape_only(TensorShape(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{3}})));
    npu_ir::op::OnnxRuntime o;
    o.inputs = {TensorIndex(1), TensorIndex(2)};
    o.outputs = {TensorIndex(3)};
    o.model = TensorIndex(0);
    const npu_ir::Graph original(tensors, {TensorIndex(1), TensorIndex(2)}, {TensorIndex(3)}, {npu_ir::Operator(OperatorOption(o))});
    npu_ir::Graph plain = original;
    calculate::graph::Calculator(plain).calculate(plain);
    const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
    EXPECT_EQ(planned.native_sub_models().size(), 1u);
    npu_ir::Graph work = original;
    planned.calculate(work);
    const std::vector<float> want = values_of<float>(plain.tensor(TensorIndex(3)).buffer());
    const std::vector<float> got = values_of<float>(work.tensor(TensorIndex(3)).buffer());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
    EXPECT_EQ(work.tensor(TensorIndex(3)).shape(), plain.tensor(TensorIndex(3)).shape());
    // Where the loop is taken, it gives what compute_matmul gives at that shape.
    if (c.native) {
      std::vector<float> loop(got.size());
      calculate::graph::compute_matmul({1, c.da[1], c.da[2], c.db[2]}, c.a, c.b, loop);
      EXPECT_EQ(loop, got);
    }
  }
}

// Two tensors' arithmetic is computed where it is a lone call; beside another call (a Relu, which
// no loop here computes) it would split that call's group, and keeps its call. Either way the
// plain calculator's bytes, a NaN meeting a number and broadcast over a squeeze-excite shape
// among them.
TEST(NativeSubModels, BinaryStepsAreComputedOnlyWhereTheyAreALoneCall) {
  using npu_ir::OperatorOption;
  const std::vector<std::uint8_t> mul = npu_native_cases::binary_model("Mul", {1, 3, 2, 2}, {1, 3, 1, 1}, true);
  const std::vector<std::uint8_t> relu = npu_native_cases::unary_model("Relu", {}, 4, {1, 3, 2, 2});
  const npu_ir_common::ElementType model_type(npu_ir_common::ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless());
  for (const bool chained : {false, true}) {
    SCOPED_TRACE(chained ? "Mul then Relu" : "Mul alone");
    TensorMap tensors;
    tensors.insert(TensorIndex(0), tensor_of<std::uint8_t>(sizes({mul.size()}), model_type, mul));
    tensors.insert(TensorIndex(1), tensor_of<float>(sizes({1, 3, 2, 2}), {},
                                                    {1, -2, 0.5f, 3, 0, -0.0f, INFINITY, from_bits(0x7fc00001u), 7, 8, 9, -1}));
    tensors.insert(TensorIndex(2), tensor_of<float>(sizes({1, 3, 1, 1}), {}, {-0.0f, 2, 0.25f}));
    tensors.insert(TensorIndex(3), shape_only(sizes({1, 3, 2, 2}), npu_ir_common::ElementType::float32()));
    npu_ir::op::OnnxRuntime m;
    m.inputs = {TensorIndex(1), TensorIndex(2)};
    m.outputs = {TensorIndex(3)};
    m.model = TensorIndex(0);
    std::vector<npu_ir::Operator> ops = {npu_ir::Operator(OperatorOption(m))};
    TensorIndex out(3);
    if (chained) {
      tensors.insert(TensorIndex(4), tensor_of<std::uint8_t>(sizes({relu.size()}), model_type, relu));
      tensors.insert(TensorIndex(5), shape_only(sizes({1, 3, 2, 2}), npu_ir_common::ElementType::float32()));
      npu_ir::op::OnnxRuntime r;
      r.inputs = {TensorIndex(3)};
      r.outputs = {TensorIndex(5)};
      r.model = TensorIndex(4);
      ops.emplace_back(OperatorOption(r));
      out = TensorIndex(5);
    }
    const npu_ir::Graph original(tensors, {TensorIndex(1), TensorIndex(2)}, {out}, ops);
    npu_ir::Graph plain = original;
    calculate::graph::Calculator(plain).calculate(plain);
    const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
    EXPECT_EQ(planned.native_sub_models().size(), chained ? 0u : 1u);
    npu_ir::Graph work = original;
    planned.calculate(work);
    const std::vector<float> want = values_of<float>(plain.tensor(out).buffer());
    const std::vector<float> got = values_of<float>(work.tensor(out).buffer());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
  }
}

// A Dequantize, HardSwish (a one-node model) and Quantize chain on the codes of one Int8 tensor:
// the planned calculator looks all three up in code tables, every tensor holding the plain
// calculator's bytes, for every code at an odd size.
TEST(NativeSubModels, AnElementWiseModelBetweenDequantizeAndQuantizeIsLookedUp) {
  using npu_ir::OperatorOption;
  const std::vector<uint64_t> dims = {1, 3, 7, 13};
  const TensorShape shape = sizes(dims);
  const std::vector<std::uint8_t> bytes = one_node("HardSwish", {}, {std::int64_t{1}, std::int64_t{3}, std::int64_t{7}, std::int64_t{13}});
  TensorMap tensors;
  tensors.insert(TensorIndex(0), tensor_of<std::uint8_t>(sizes({bytes.size()}),
                                                         npu_ir_common::ElementType(npu_ir_common::ElementKind::Int8,
                                                                                    npu_ir_common::QuantizationInfo::boundless()),
                                                         bytes));
  tensors.insert(TensorIndex(1), shape_only(shape, int8(-4, 3)));
  tensors.insert(TensorIndex(2), shape_only(shape, npu_ir_common::ElementType::float32()));
  tensors.insert(TensorIndex(3), shape_only(shape, npu_ir_common::ElementType::float32()));
  tensors.insert(TensorIndex(4), shape_only(shape, int8(-0.5, 3)));
  npu_ir::op::Dequantize d;
  d.input = TensorIndex(1);
  d.output = TensorIndex(2);
  npu_ir::op::OnnxRuntime o;
  o.inputs = {TensorIndex(2)};
  o.outputs = {TensorIndex(3)};
  o.model = TensorIndex(0);
  npu_ir::op::Quantize q;
  q.input = TensorIndex(3);
  q.output = TensorIndex(4);
  const npu_ir::Graph original(tensors, {TensorIndex(1)}, {TensorIndex(4)},
                               {npu_ir::Operator(OperatorOption(d)), npu_ir::Operator(OperatorOption(o)),
                                npu_ir::Operator(OperatorOption(q))});
  const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
  EXPECT_EQ(planned.table_driven().size(), 3u);
  npu_ir::Graph work = original;
  for (std::uint64_t seed : {0, 1}) {
    std::vector<std::int8_t> codes(shape.volume());
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::int8_t>(i * 89 + seed * 7);
    npu_ir::Graph plain = original;
    plain.tensor_mut(TensorIndex(1)).set_buffer(tensor_of<std::int8_t>(shape, int8(-4, 3), codes).buffer());
    work.tensor_mut(TensorIndex(1)).set_buffer(plain.tensor(TensorIndex(1)).buffer());
    calculate::graph::Calculator(plain).calculate(plain);
    planned.calculate(work);
    for (std::uint64_t t = 1; t <= 4; ++t)
      EXPECT_EQ(work.tensor(TensorIndex(t)).buffer(), plain.tensor(TensorIndex(t)).buffer()) << "tensor " << t;
  }
}

// A graph attribute of an If: the branch `name` of one node, its output of the given type.
npu_onnx::AttributeProto branch(const std::string& name, npu_onnx::NodeProto body, npu_onnx::ValueInfoProto out) {
  npu_onnx::GraphProto g;
  g.name = name;
  g.node = {std::move(body)};
  g.output = {std::move(out)};
  npu_onnx::AttributeProto a;
  a.name = name;
  a.type = npu_onnx::AttributeType::Graph;
  a.g = std::move(g);
  return a;
}

// `op` of the tensor x [n] and the constant c (of the dimensions given), in the order given.
npu_onnx::NodeProto with_constant(const std::string& op, bool constant_first, const std::string& out) {
  if (op == "Identity") return npu_ir::testing::node(op, {"x"}, {out});
  return npu_ir::testing::node(op, constant_first ? std::vector<std::string>{"c", "x"} : std::vector<std::string>{"x", "c"},
                               {out});
}

// A comparison of x [n] with the constant, into booleans.
std::vector<std::uint8_t> comparison_model(const std::string& op, float c, bool constant_first) {
  using namespace npu_ir::testing;
  return model({.nodes = {with_constant(op, constant_first, "y")},
                .inputs = {vi("x", kFloat, {std::string("n")})},
                .outputs = {vi("y", kBool, {std::string("n")})},
                .initializers = {init_f("c", {}, {c})}})
      .encode_to_vec();
}

// An If on the boolean `cond` giving op(x, c) (or op(c, x)) or x as it is.
std::vector<std::uint8_t> if_model(const std::string& op, float c, bool constant_first,
                                   std::vector<std::int64_t> constant_dims = {}) {
  using namespace npu_ir::testing;
  const ValueInfoProto x = vi("x", kFloat, {std::string("n")});
  return model({.nodes = {node("If", {"cond"}, {"y"},
                               {branch("then_branch", with_constant(op, constant_first, "t"), vi("t", kFloat, {std::string("n")})),
                                branch("else_branch", node("Identity", {"x"}, {"e"}), vi("e", kFloat, {std::string("n")}))})},
                .inputs = {vi("cond", kBool, {}), x},
                .outputs = {vi("y", kFloat, {std::string("n")})},
                .initializers = {init_f("c", std::move(constant_dims), {c})}})
      .encode_to_vec();
}

// A Cast of x [n] of the element type to `to`.
std::vector<std::uint8_t> cast_model(std::int32_t element, std::int64_t to) {
  using namespace npu_ir::testing;
  return model({.nodes = {node("Cast", {"x"}, {"y"}, {attr_i("to", to)})},
                .inputs = {vi("x", element, {std::string("n")})},
                .outputs = {vi("y", static_cast<std::int32_t>(to), {std::string("n")})}})
      .encode_to_vec();
}

// The session's one output over the tensors, in a kept session.
Buffer library_output(calculate::OnnxRuntimeSessions& sessions, const std::vector<std::uint8_t>& model,
                      const std::vector<npu_ir_common::Tensor>& inputs) {
  std::vector<Buffer> buffers;
  std::vector<const npu_ir_common::Tensor*> tensors;
  for (const npu_ir_common::Tensor& t : inputs) {
    buffers.push_back(t.buffer());
    tensors.push_back(&t);
  }
  return calculate::calculate_onnxruntime(model, buffers, tensors, sessions).buffers.at(0);
}

npu_ir_common::Tensor float_tensor(const std::vector<float>& v) { return tensor_of<float>(sizes({v.size()}), {}, v); }
npu_ir_common::Tensor bool_tensor(TensorShape shape, const std::vector<std::uint8_t>& v) {
  return tensor_of<std::uint8_t>(std::move(shape), type_of(npu_ir_common::ElementKind::Bool), v);
}

// The edge values and their neighbours, then values over every exponent and sign.
std::vector<float> awkward_floats() {
  std::vector<float> values;
  for (std::uint32_t b : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u, 0x7fc12345u, 0x00000000u, 0x80000000u,
                          0x7f800000u, 0xff800000u, 0x00000001u, 0x80000001u, 0x007fffffu, 0x807fffffu, 0x00800000u,
                          0x7f7fffffu, 0xff7fffffu, 0x3f800000u, 0xbf800000u, 0x40400000u, 0x3ef3f7cfu, 0x3ef3f7ceu,
                          0x3ef3f7d0u}) {
    values.push_back(from_bits(b));
  }
  std::mt19937 random(5);
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (int i = 0; i < 64; ++i) values.push_back(from_bits((random() & 0x80000000u) | exponent << 23 | (random() & 0x7fffffu)));
  }
  return values;
}

// Comparisons with a constant, and an If's branches (one IEEE operation of the tensor and a
// constant, or Identity), against the library's session, bit for bit: NaNs of both signs and
// several payloads, signed zeros, infinities and denormals among the elements and the constants,
// the constant on either side. A Cast to the tensor's own type gives its bytes as they are.
TEST(NativeSubModels, ExactNodesGiveTheLibrarysBits) {
  calculate::OnnxRuntimeSessions sessions;
  const std::vector<float> values = awkward_floats();
  const npu_ir_common::Tensor x = float_tensor(values);
  EXPECT_EQ(library_output(sessions, cast_model(npu_ir::testing::kFloat, npu_ir::testing::kFloat), {x}), x.buffer());
  const npu_ir_common::Tensor flags = bool_tensor(sizes({5}), {0, 1, 1, 0, 1});
  EXPECT_EQ(library_output(sessions, cast_model(npu_ir::testing::kBool, npu_ir::testing::kBool), {flags}), flags.buffer());
  const float constants[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.0f, 0.1f, 0.4765f, from_bits(1), from_bits(0x807fffffu),
                             std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
  for (const float c : constants) {
    for (const bool first : {false, true}) {
      for (const char* op : {"Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual"}) {
        SCOPED_TRACE(std::string(op) + (first ? " constant first " : " ") + std::to_string(c));
        const std::vector<std::uint8_t> m = comparison_model(op, c, first);
        const std::optional<calculate::graph::ExactNode> node = calculate::graph::exact_node(m);
        ASSERT_TRUE(node && node->kind == calculate::graph::ExactNode::Kind::Compare);
        std::vector<std::uint8_t> got(values.size());
        calculate::graph::compute_comparison(node->op, values, got);
        EXPECT_EQ(got, values_of<std::uint8_t>(library_output(sessions, m, {x})));
      }
      for (const char* op : {"Add", "Sub", "Mul", "Div", "Identity"}) {
        SCOPED_TRACE(std::string(op) + (first ? " constant first " : " ") + std::to_string(c));
        const std::vector<std::uint8_t> m = if_model(op, c, first);
        const std::optional<calculate::graph::ExactNode> node = calculate::graph::exact_node(m);
        ASSERT_TRUE(node && node->kind == calculate::graph::ExactNode::Kind::If);
        for (const std::uint8_t cond : {1, 0}) {
          std::vector<float> got(values.size());
          calculate::graph::compute_scalar_op(cond ? node->op : node->other, values, got);
          const std::vector<float> want = values_of<float>(library_output(sessions, m, {bool_tensor(sizes({}), {cond}), x}));
          EXPECT_EQ(differences(values, want, got), "") << "condition " << int(cond);
        }
      }
    }
  }
}

// Only a model of exactly one comparison with a scalar constant, Cast to the input's own type, or
// If over branches of one operation each of the enclosing graph's values is taken.
TEST(NativeSubModels, RecognisesOnlyExactNodesOverTheGraphsValues) {
  using namespace npu_ir::testing;
  using Kind = calculate::graph::ExactNode::Kind;
  using Op = calculate::graph::ScalarOp::Kind;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto of = [](ModelSpec spec) { return model(std::move(spec)).encode_to_vec(); };
  const ValueInfoProto x = vi("x", kFloat, {4}), cond = vi("cond", kBool, {});
  const auto if_of = [&](NodeProto then, std::vector<TensorProto> inits, std::vector<ValueInfoProto> inputs = {}) {
    if (inputs.empty()) inputs = {cond, x};
    return of({.nodes = {node("If", {"cond"}, {"y"},
                              {branch("then_branch", std::move(then), vi("t", kFloat, {4})),
                               branch("else_branch", node("Identity", {"x"}, {"e"}), vi("e", kFloat, {4}))})},
               .inputs = std::move(inputs),
               .outputs = {vi("y", kFloat, {4})},
               .initializers = std::move(inits)});
  };
  const std::vector<TensorProto> one = {init_f("c", {}, {1.0f})};

  const auto ge = calculate::graph::exact_node(comparison_model("GreaterOrEqual", 0.5f, true));
  ASSERT_TRUE(ge);
  EXPECT_EQ(ge->op.kind, Op::GreaterOrEqual);
  EXPECT_TRUE(ge->op.constant_first);
  EXPECT_EQ(ge->op.constant, 0.5f);
  const auto sub = calculate::graph::exact_node(if_model("Sub", 1.0f, true, {1, 1}));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->kind, Kind::If);
  EXPECT_EQ(sub->op.kind, Op::Sub);
  EXPECT_EQ(sub->op.input, 1u);
  EXPECT_EQ(sub->op.constant_rank, 2u);
  EXPECT_EQ(sub->other.kind, Op::Identity);
  const auto cast = calculate::graph::exact_node(cast_model(kBool, kBool));
  ASSERT_TRUE(cast);
  EXPECT_EQ(cast->kind, Kind::Cast);
  EXPECT_TRUE(cast->boolean_input);
  EXPECT_TRUE(calculate::graph::exact_node(cast_model(kFloat, kFloat)));

  const struct {
    const char* what;
    std::vector<std::uint8_t> model;
  } refused[] = {
      {"a NaN constant", comparison_model("Less", nan, false)},
      {"a NaN constant in a branch", if_model("Add", nan, false)},
      {"a constant of two values",
       of({.nodes = {node("Less", {"x", "c"}, {"y"})}, .inputs = {x}, .outputs = {vi("y", kBool, {4})},
           .initializers = {init_f("c", {2}, {1, 2})}})},
      {"booleans of another shape",
       of({.nodes = {node("Less", {"x", "c"}, {"y"})}, .inputs = {x}, .outputs = {vi("y", kBool, {1, 4})}, .initializers = one})},
      {"floats from a comparison",
       of({.nodes = {node("Less", {"x", "c"}, {"y"})}, .inputs = {x}, .outputs = {vi("y", kFloat, {4})}, .initializers = one})},
      {"a comparison of two inputs",
       of({.nodes = {node("Less", {"x", "z"}, {"y"})}, .inputs = {x, vi("z", kFloat, {4})}, .outputs = {vi("y", kBool, {4})}})},
      {"an arithmetic node outside an If",
       of({.nodes = {node("Sub", {"c", "x"}, {"y"})}, .inputs = {x}, .outputs = {x}, .initializers = one})},
      {"a Cast to another type", cast_model(kFloat, kBool)},
      {"a Cast with another attribute",
       of({.nodes = {node("Cast", {"x"}, {"y"}, {attr_i("to", kFloat), attr_i("saturate", 1)})}, .inputs = {x},
           .outputs = {vi("y", kFloat, {4})}})},
      {"a branch comparing", if_of(node("Less", {"x", "c"}, {"t"}), one)},
      {"a branch of two constants", if_of(node("Add", {"c", "c"}, {"t"}), one)},
      {"a branch over the condition", if_of(node("Identity", {"cond"}, {"t"}), {})},
      {"a float condition", if_of(node("Identity", {"x"}, {"t"}), {}, {vi("cond", kFloat, {}), x})},
      {"a branch of another type",
       if_of(node("Identity", {"z"}, {"t"}), {}, {cond, x, vi("z", kFloat, {1, 4})})},
      {"an initializer named like an input",
       if_of(node("Identity", {"x"}, {"t"}), {init_f("x", {4}, {1, 2, 3, 4})})},
      {"a branch of two nodes",
       of({.nodes = {node("If", {"cond"}, {"y"},
                          {[&] {
                             npu_onnx::AttributeProto a = branch("then_branch", node("Neg", {"x"}, {"m"}), vi("t", kFloat, {4}));
                             a.g->node.push_back(node("Identity", {"m"}, {"t"}));
                             return a;
                           }(),
                           branch("else_branch", node("Identity", {"x"}, {"e"}), vi("e", kFloat, {4}))})},
           .inputs = {cond, x},
           .outputs = {vi("y", kFloat, {4})}})},
  };
  for (const auto& r : refused) EXPECT_FALSE(calculate::graph::exact_node(r.model)) << r.what;
}

// A comparison, Cast and If chain as the keyword classifier's (the If's branches x and 1 - x)
// and an If alone on a given condition, through a planned calculator: each step computed without
// its call where it may, else the call made, the outputs always the plain calculator's (which
// always makes the call), bit for bit, shapes included. The call's own shapes win where a
// constant of more dimensions widens the result, and where a condition byte is neither 0 nor 1.
TEST(NativeSubModels, ExactStepsGiveThePlainCalculatorsOutput) {
  using npu_ir::OperatorOption;
  const npu_ir_common::ElementType boolean = type_of(npu_ir_common::ElementKind::Bool);
  const npu_ir_common::ElementType model_bytes(npu_ir_common::ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless());
  const auto model_tensor = [&](const std::vector<std::uint8_t>& bytes) {
    return tensor_of<std::uint8_t>(sizes({bytes.size()}), model_bytes, bytes);
  };
  const TensorShape open(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{2}});
  const auto sub_model = [](std::vector<std::uint64_t> in, std::uint64_t model, std::uint64_t out) {
    npu_ir::op::OnnxRuntime o;
    for (std::uint64_t i : in) o.inputs.push_back(TensorIndex(i));
    o.outputs = {TensorIndex(out)};
    o.model = TensorIndex(model);
    return npu_ir::Operator(OperatorOption(o));
  };
  // The planned run against the plain one, every tensor alike.
  const auto expect_as_plain = [](const npu_ir::Graph& original, std::size_t native) {
    npu_ir::Graph plain = original;
    calculate::graph::Calculator(plain).calculate(plain);
    const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
    EXPECT_EQ(planned.native_sub_models().size(), native);
    npu_ir::Graph work = original;
    for (int twice = 0; twice < 2; ++twice) {
      planned.calculate(work);
      for (const auto& [index, t] : plain.tensors()) {
        EXPECT_EQ(work.tensor(index).buffer(), t.buffer()) << "tensor " << index.value;
        EXPECT_EQ(work.tensor(index).shape(), t.shape()) << "tensor " << index.value;
      }
    }
  };

  const float nan = from_bits(0xffc12345u);
  const std::vector<float> p = {0.25f, -0.0f, nan, from_bits(0x80000001u)};
  const struct {
    const char* what;
    float mean;
    std::vector<std::int64_t> constant_dims;
  } chains[] = {{"the mean above the threshold", 0.5f, {}},
                {"the mean below", 0.25f, {}},
                {"a NaN mean", nan, {}},
                {"the mean at the threshold, the constant [1]", 0.4765f, {1}},
                {"a constant of more dimensions than the scores", 0.5f, {1, 1}},
                {"a constant of more dimensions, unused", 0.25f, {1, 1}}};
  for (const auto& c : chains) {
    SCOPED_TRACE(c.what);
    using namespace npu_ir::testing;
    TensorMap tensors;
    tensors.insert(TensorIndex(0), model_tensor(comparison_model("GreaterOrEqual", 0.4765f, false)));
    tensors.insert(TensorIndex(1), model_tensor(cast_model(kBool, kBool)));
    tensors.insert(TensorIndex(2), model_tensor(if_model("Sub", 1.0f, true, c.constant_dims)));
    tensors.insert(TensorIndex(3), tensor_of<float>(sizes({1}), {}, {c.mean}));
    tensors.insert(TensorIndex(4), shape_only(sizes({1}), boolean));
    tensors.insert(TensorIndex(5), shape_only(sizes({}), boolean));
    tensors.insert(TensorIndex(6), float_tensor(p));
    tensors.insert(TensorIndex(7), shape_only(open));
    // The Cast's one boolean is taken as the scalar the If's condition is declared.
    const npu_ir::Graph original(tensors, {TensorIndex(3), TensorIndex(6)}, {TensorIndex(7)},
                                 {sub_model({3}, 0, 4), sub_model({4}, 1, 5), sub_model({5, 6}, 2, 7)});
    expect_as_plain(original, 3);
  }
  for (const std::uint8_t condition : {0, 1, 2, 255}) {
    SCOPED_TRACE(int(condition));
    TensorMap tensors;
    tensors.insert(TensorIndex(0), model_tensor(if_model("Div", 3.0f, false)));
    tensors.insert(TensorIndex(1), bool_tensor(sizes({}), {condition}));
    tensors.insert(TensorIndex(2), float_tensor(p));
    tensors.insert(TensorIndex(3), shape_only(sizes({4})));
    const npu_ir::Graph original(tensors, {TensorIndex(1), TensorIndex(2)}, {TensorIndex(3)}, {sub_model({1, 2}, 0, 3)});
    expect_as_plain(original, 1);
  }
}

// A one-node Resize model of a float32 [N, C, H, W] input by constant scales (the roi an empty
// initializer, or at opset 13 no input).
std::vector<std::uint8_t> resize_model(std::vector<std::int64_t> dims, std::vector<float> scales,
                                       std::vector<npu_onnx::AttributeProto> attrs, std::int64_t opset = 11,
                                       bool sizes_input = false) {
  using namespace npu_ir::testing;
  std::vector<npu_onnx::TensorProto> inits = {init_f("scales", {4}, std::move(scales))};
  std::vector<std::string> in = {"x", opset >= 13 ? "" : "roi", "scales"};
  if (opset < 13) inits.push_back(init_f("roi", {0}, {}));
  if (sizes_input) {
    in.push_back("sizes");
    inits.push_back(init_i64("sizes", {4}, {dims[0], dims[1], dims[2] * 2, dims[3] * 2}));
  }
  std::vector<Dim> d(dims.begin(), dims.end());
  return model({.nodes = {node("Resize", in, {"y"}, std::move(attrs))},
                .inputs = {vi("x", kFloat, d)},
                .outputs = {vi("y", kFloat, {std::string("n"), std::string("c"), std::string("h"), std::string("w")})},
                .initializers = std::move(inits),
                .opset = opset})
      .encode_to_vec();
}

// A planned calculator computes a cubic Resize without its call where the loop gives the
// library's bits, and keeps the call elsewhere: either way every tensor is the plain calculator's
// (which always makes the call), bit for bit, shape included, over values whose sums cancel,
// overflow, and meet signed zeros and denormals.
TEST(NativeSubModels, CubicResizeStepsGiveThePlainCalculatorsOutput) {
  using npu_ir::testing::attr_f;
  using npu_ir::testing::attr_i;
  using npu_ir::testing::attr_s;
  const auto mode = [](const char* m) { return attr_s("coordinate_transformation_mode", m); };
  const npu_onnx::AttributeProto cubic = attr_s("mode", "cubic");
  const struct {
    const char* what;
    std::vector<std::int64_t> dims;
    std::vector<float> scales;
    std::vector<npu_onnx::AttributeProto> attrs;
    std::int64_t opset;
    bool native;
  } cases[] = {
      {"half pixel by default, doubled", {1, 4, 8, 8}, {1, 1, 2, 2}, {cubic}, 11, true},
      {"half pixel, 3 x 1.5, two images", {2, 3, 5, 7}, {1, 1, 3, 1.5f}, {cubic, mode("half_pixel")}, 11, true},
      {"asymmetric, 1.25 x 2, a = -0.5", {1, 2, 6, 5}, {1, 1, 1.25f, 2}, {cubic, mode("asymmetric"), attr_f("cubic_coeff_a", -0.5f)}, 13, true},
      {"pytorch half pixel, one row kept one", {1, 2, 1, 6}, {1, 1, 1.5f, 2.5f}, {cubic, mode("pytorch_half_pixel")}, 11, true},
      {"align corners, a column of one", {1, 1, 4, 1}, {1, 1, 2.5f, 3}, {cubic, mode("align_corners")}, 11, true},
      {"scale 1 on one axis, every attribute", {1, 3, 9, 4}, {1, 1, 1, 4},
       {cubic, mode("half_pixel"), attr_f("cubic_coeff_a", -0.75f), attr_i("exclude_outside", 0),
        attr_f("extrapolation_value", 2.0f), attr_s("nearest_mode", "floor")}, 17, true},
      {"wide planes", {1, 2, 17, 33}, {1, 1, 2, 2}, {cubic}, 13, true},
      {"scales of 1: the input copied", {1, 2, 5, 6}, {1, 1, 1, 1}, {cubic}, 11, true},
      {"1.1 on 5 rows and 6 columns: the sizes kept, the input copied", {2, 1, 5, 6}, {1, 1, 1.1f, 1.1f}, {cubic, mode("asymmetric")}, 13, true},
      {"downscaled: the call", {1, 2, 8, 8}, {1, 1, 0.5f, 0.75f}, {cubic}, 11, false},
      {"exclude_outside: the call", {1, 2, 4, 4}, {1, 1, 2, 2}, {cubic, attr_i("exclude_outside", 1)}, 11, false},
      {"linear: the call", {1, 2, 4, 4}, {1, 1, 2, 2}, {attr_s("mode", "linear")}, 11, false},
  };
  std::mt19937 random(17);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> bytes = resize_model(c.dims, c.scales, c.attrs, c.opset);
    EXPECT_EQ(calculate::graph::cubic_resize_node(bytes).has_value(), c.native);
    std::uint64_t count = 1;
    for (std::int64_t d : c.dims) count *= static_cast<std::uint64_t>(d);
    for (int round = 0; round < 4; ++round) {
      TensorMap tensors;
      tensors.insert(TensorIndex(0), tensor_of<std::uint8_t>(sizes({bytes.size()}),
                                                             npu_ir_common::ElementType(npu_ir_common::ElementKind::Int8,
                                                                                        npu_ir_common::QuantizationInfo::boundless()),
                                                             bytes));
      std::vector<std::uint64_t> dims(c.dims.begin(), c.dims.end());
      tensors.insert(TensorIndex(1), tensor_of<float>(sizes(dims), {}, mixed_values(count, random)));
      tensors.insert(TensorIndex(2), shape_only(TensorShape(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Undetermined{4}})));
      npu_ir::op::OnnxRuntime o;
      o.inputs = {TensorIndex(1)};
      o.outputs = {TensorIndex(2)};
      o.model = TensorIndex(0);
      const npu_ir::Graph original(tensors, {TensorIndex(1)}, {TensorIndex(2)}, {npu_ir::Operator(npu_ir::OperatorOption(o))});
      npu_ir::Graph plain = original;
      calculate::graph::Calculator(plain).calculate(plain);
      const calculate::graph::Calculator planned(original, calculate::graph::Calculator::Sessions::Kept);
      EXPECT_EQ(planned.native_sub_models().size(), c.native ? 1u : 0u);
      npu_ir::Graph work = original;
      planned.calculate(work);
      const std::vector<float> want = values_of<float>(plain.tensor(TensorIndex(2)).buffer());
      const std::vector<float> got = values_of<float>(work.tensor(TensorIndex(2)).buffer());
      ASSERT_EQ(got.size(), want.size());
      std::size_t differ = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(want[i])) continue;
        if (differ++ < 4)
          ADD_FAILURE() << "element " << i << ": library " << std::hexfloat << want[i] << ", loop " << got[i];
      }
      ASSERT_EQ(differ, 0u) << "round " << round;
      EXPECT_EQ(work.tensor(TensorIndex(2)).shape(), plain.tensor(TensorIndex(2)).shape());
    }
  }
}

// Only a cubic Resize of the graph's one input by constant scales of 1 on N and C and at least 1
// on H and W, at an opset of these coordinate modes, is taken.
TEST(NativeSubModels, RecognisesOnlyAnUpscalingCubicResize) {
  using npu_ir::testing::attr_f;
  using npu_ir::testing::attr_s;
  const npu_onnx::AttributeProto cubic = attr_s("mode", "cubic");
  const std::vector<std::int64_t> d = {1, 2, 4, 4};
  const struct {
    const char* what;
    std::vector<std::uint8_t> model;
  } others[] = {
      {"nearest", resize_model(d, {1, 1, 2, 2}, {attr_s("mode", "nearest")})},
      {"no mode (nearest)", resize_model(d, {1, 1, 2, 2}, {})},
      {"the channels scaled", resize_model(d, {1, 2, 2, 2}, {cubic})},
      {"a NaN scale", resize_model(d, {1, 1, std::nanf(""), 2}, {cubic})},
      {"an infinite scale", resize_model(d, {1, 1, 2, INFINITY}, {cubic})},
      {"tf_crop_and_resize", resize_model(d, {1, 1, 2, 2}, {cubic, attr_s("coordinate_transformation_mode", "tf_crop_and_resize")})},
      {"an infinite cubic_coeff_a", resize_model(d, {1, 1, 2, 2}, {cubic, attr_f("cubic_coeff_a", INFINITY)})},
      {"an unknown attribute", resize_model(d, {1, 1, 2, 2}, {cubic, attr_f("antialias", 1)})},
      {"mode given twice", resize_model(d, {1, 1, 2, 2}, {cubic, attr_s("mode", "linear")})},
      {"opset 10's Resize", resize_model(d, {1, 1, 2, 2}, {cubic}, 10)},
      {"opset 18's Resize", resize_model(d, {1, 1, 2, 2}, {cubic}, 18)},
      {"sizes given", resize_model(d, {1, 1, 2, 2}, {cubic}, 11, true)},
  };
  for (const auto& o : others) EXPECT_FALSE(calculate::graph::cubic_resize_node(o.model)) << o.what;
  const auto node = calculate::graph::cubic_resize_node(resize_model(d, {1, 1, 3, 1.5f}, {cubic}));
  ASSERT_TRUE(node);
  const std::array<std::uint64_t, 4> in = {2, 3, 5, 7};
  EXPECT_EQ(calculate::graph::cubic_resize_sizes(*node, in), (std::array<std::uint64_t, 4>{2, 3, 15, 10}));
}

// Every float bit pattern (minutes: run by hand, with --gtest_also_run_disabled_tests).
TEST(NativeSubModels, DISABLED_EveryBitPatternGivesTheLibrarysBits) {
  constexpr std::uint64_t kChunk = 1u << 24;
  calculate::OnnxRuntimeSessions sessions;
  const std::vector<Kind> all = kinds();
  std::vector<float> values(kChunk), got(kChunk);
  for (std::uint64_t start = 0; start < (std::uint64_t{1} << 32); start += kChunk) {
    for (std::uint64_t i = 0; i < kChunk; ++i) values[i] = from_bits(static_cast<std::uint32_t>(start + i));
    for (const Kind& k : all) {
      compute_elementwise(*elementwise_node(k.model), values, got);
      const std::string d = differences(values, library(sessions, k.model, values), got);
      ASSERT_EQ(d, "") << k.what << " from " << start;
    }
  }
}

// The keyword classifier's comparison and If branches over every float bit pattern (minutes:
// run by hand, with --gtest_also_run_disabled_tests).
TEST(NativeSubModels, DISABLED_EveryBitPatternGivesTheLibrarysExactBits) {
  constexpr std::uint64_t kChunk = 1u << 24;
  calculate::OnnxRuntimeSessions sessions;
  const std::vector<std::uint8_t> compare = comparison_model("GreaterOrEqual", 0.4765f, false);
  const std::vector<std::uint8_t> choose = if_model("Sub", 1.0f, true);
  const calculate::graph::ExactNode ge = *calculate::graph::exact_node(compare);
  const calculate::graph::ExactNode sub = *calculate::graph::exact_node(choose);
  std::vector<float> values(kChunk), got(kChunk);
  std::vector<std::uint8_t> flags(kChunk);
  for (std::uint64_t start = 0; start < (std::uint64_t{1} << 32); start += kChunk) {
    for (std::uint64_t i = 0; i < kChunk; ++i) values[i] = from_bits(static_cast<std::uint32_t>(start + i));
    const npu_ir_common::Tensor x = float_tensor(values);
    calculate::graph::compute_comparison(ge.op, values, flags);
    ASSERT_EQ(flags, values_of<std::uint8_t>(library_output(sessions, compare, {x}))) << "from " << start;
    for (const std::uint8_t cond : {1, 0}) {
      calculate::graph::compute_scalar_op(cond ? sub.op : sub.other, values, got);
      const std::vector<float> want = values_of<float>(library_output(sessions, choose, {bool_tensor(sizes({}), {cond}), x}));
      ASSERT_EQ(differences(values, want, got), "") << "condition " << int(cond) << " from " << start;
    }
  }
}

}  // namespace
}  // namespace npu_executor_common::testing
