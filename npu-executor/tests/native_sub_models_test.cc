// The native element-wise sub-models against ONNX Runtime, bit for bit, and the planned
// calculator computing them in place of the call.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "../src/native_sub_models.h"
#include "executor_fixture.h"
#include "npu_executor_common/calculate/sub_models.h"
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

}  // namespace
}  // namespace npu_executor_common::testing
