// Static-shape checks: volumes without one dimension and the dynamic-shape test over a node.
#include <gtest/gtest.h>

#include "../src/quorvia_ir/importer_common.h"
#include "npu_utils/testing.h"
#include "onnx_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

std::vector<Dimension> dims(std::vector<std::optional<Dim>> list) {
  std::vector<Dimension> out;
  for (auto& d : list) {
    Dimension dim;
    if (d) {
      if (auto* v = std::get_if<std::int64_t>(&*d)) dim.value = *v;
      else dim.value = std::get<std::string>(*d);
    }
    out.push_back(dim);
  }
  return out;
}

TEST(StaticVolumeWithout, ProductsAndFailures) {
  const std::string kUnsupported = "the static shape of tensor t contains an unsupported dimension value: ";
  struct Case {
    std::vector<std::optional<Dim>> dims;
    std::size_t excluded;
    std::variant<std::uint64_t, std::string> expected;  // product, or the error text
  } cases[] = {
      {{1, 64, 7, 7}, 1, 49u},
      {{1, 64, 7, 7}, 0, 3136u},
      {{5}, 0, 1u},
      {{"N", 3, 4}, 0, 12u},        // the excluded dimension is never read
      {{2, std::nullopt}, 1, 2u},
      {{2, 0, 3}, 0, 0u},
      {{2, "N", 3}, 0, kUnsupported + "Some(DimParam(\"N\"))"},
      {{2, std::nullopt}, 0, kUnsupported + "None"},
      {{"B", -1}, 2, kUnsupported + "Some(DimParam(\"B\"))"},  // stops at the first failing one
      {{2, -1}, 0, std::string("out of range integral type conversion attempted")},
      {{1LL << 40, 1LL << 40}, 5, std::string("out of range integral type conversion attempted")},
  };
  for (const auto& c : cases) {
    auto d = dims(c.dims);
    std::string got;
    const std::string error =
        npu_utils::testing::error_of([&] { got = std::to_string(static_volume_without("t", d, c.excluded)); });
    if (error != npu_utils::testing::kNoError) got = error;
    std::string want = std::holds_alternative<std::uint64_t>(c.expected) ? std::to_string(std::get<0>(c.expected))
                                                                         : std::get<1>(c.expected);
    EXPECT_EQ(got, want) << "excluded " << c.excluded;
  }
}

TEST(HasDynamicShape, FirstDynamicNamedTensorAnswers) {
  ModelProto m = model({.nodes = {node("Relu", {"a"}, {"b"}), node("Relu", {"c"}, {"d"})},
                        .inputs = {vi("a", kFloat, {"N", 3}), vi("c", kFloat, {2})},
                        .outputs = {vi("b", kFloat, {"N", 3}), vi("d", kFloat, {2})}});
  OnnxImportContext ctx = prepare_onnx_model(m);
  std::vector<Tensor> tensors;
  for (std::size_t i = 0; i < ctx.value_infos.size(); ++i) {
    tensors.push_back(convert_description(ctx, ctx.value_infos.at(i), true));
  }
  std::vector<std::string> fixed = {"c", "d"}, dynamic = {"a"}, unknown = {"x", "y"};
  EXPECT_FALSE(has_dynamic_shape(ctx, tensors, fixed, {}));
  EXPECT_TRUE(has_dynamic_shape(ctx, tensors, fixed, dynamic));
  EXPECT_TRUE(has_dynamic_shape(ctx, tensors, dynamic, unknown));
  EXPECT_FALSE(has_dynamic_shape(ctx, tensors, unknown, unknown));
}

}  // namespace
}  // namespace npu_ir
