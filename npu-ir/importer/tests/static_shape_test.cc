// Static-shape checks: volumes without one dimension, the dynamic-shape test over a node, and the
// importer's axis normalisation.
#include <gtest/gtest.h>

#include "../src/quorvia_ir/importer_common.h"
#include "npu_utils/testing.h"
#include "onnx_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;
using npu_utils::testing::error_of;

// Turns a short list into ONNX dimensions of three kinds: a number is a static size, a string a
// symbolic one, and nullopt a dimension whose value is left unset.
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

TEST(AxisNormalisation, CountsFromTheEndOnce) {
  struct Case {
    std::int64_t axis;
    std::uint64_t rank;
    std::optional<std::uint64_t> within;  // axis_within
    std::optional<std::uint64_t> normal;  // normalize_axis; none: the integer-conversion error
  } cases[] = {
      {-1, 4, 3, 3}, {0, 4, 0, 0}, {3, 4, 3, 3}, {-4, 4, 0, 0},
      // The rank itself names no axis, yet normalize_axis leaves the upper bound to its caller.
      {4, 4, std::nullopt, 4},
      {-5, 4, std::nullopt, std::nullopt},
      {-1, 0, std::nullopt, std::nullopt},
      {INT64_MIN, 4, std::nullopt, std::nullopt},
  };
  // The two functions agree within the rank: -1 of 4 gives -1 + 4 = 3 in both. They part at 4 of
  // 4, where axis_within gives nothing and normalize_axis returns 4. Below the range, as with -5 +
  // 4 = -1, one gives nothing and the other throws.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.axis) + " of rank " + std::to_string(c.rank));
    EXPECT_EQ(axis_within(c.axis, c.rank), c.within);
    if (c.normal) {
      EXPECT_EQ(normalize_axis(c.axis, c.rank), *c.normal);
    } else {
      EXPECT_EQ(error_of([&] { normalize_axis(c.axis, c.rank); }), "out of range integral type conversion attempted");
    }
  }
  // A rank beyond the signed range cannot count a negative axis.
  EXPECT_EQ(error_of([] { count_axis_from_end(-1, UINT64_MAX); }), "out of range integral type conversion attempted");
  // An axis that is not negative is returned as it is, so the rank that failed above does no harm
  // here.
  EXPECT_EQ(count_axis_from_end(2, UINT64_MAX), 2);
}

// Traces: {1, 64, 7, 7} without dimension 1 is 1 * 7 * 7 = 49, and without dimension 0 it is 64 *
// 49 = 3136. {5} without its only dimension is the empty product, 1. An excluded index past the
// end leaves nothing out, so 2^40 * 2^40 overflows 64 bits and fails.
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
    // The product is stored only if the call returns, so the error text can replace it below and
    // one comparison serves both outcomes.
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
  // Converts the descriptions in order, so that tensors[i] belongs to description i of the
  // context.
  for (std::size_t i = 0; i < ctx.value_infos.size(); ++i) {
    tensors.push_back(convert_description(ctx, ctx.value_infos.at(i), true));
  }
  std::vector<std::string> fixed = {"c", "d"}, dynamic = {"a"}, unknown = {"x", "y"};
  // Names are tried in the first list, then in the second. One dynamic tensor in either is enough,
  // and names the model does not describe count as not dynamic rather than failing.
  EXPECT_FALSE(has_dynamic_shape(ctx, tensors, fixed, {}));
  EXPECT_TRUE(has_dynamic_shape(ctx, tensors, fixed, dynamic));
  EXPECT_TRUE(has_dynamic_shape(ctx, tensors, dynamic, unknown));
  EXPECT_FALSE(has_dynamic_shape(ctx, tensors, unknown, unknown));
}

}  // namespace
}  // namespace npu_ir
