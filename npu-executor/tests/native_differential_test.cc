// The native sub-models against ONNX Runtime's own run of each one-node model, in this process:
// a table of the attributes' and values' edge cases, then seeded draws of every family.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "native_cases.h"
#include "onnx_fixture.h"

namespace npu_native_cases {
namespace {

namespace ox = npu_ir::testing;

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Values of every awkward kind, repeated to `count`: signed zeros, infinities, NaNs of both signs
// and two payloads, denormals, the extremes, and ordinary values.
std::vector<float> awkward(std::uint64_t count, bool nans = true) {
  std::vector<float> kinds = {-0.0f, 1.5f, INFINITY, -2.25f, 0.0f, from_bits(0x80000001u), -INFINITY, 3.0f,
                              from_bits(0x007fffffu), std::numeric_limits<float>::max(), -0.5f, 7.0f};
  if (nans) kinds.insert(kinds.end(), {from_bits(0x7fc12345u), from_bits(0xffc00000u)});
  std::vector<float> v(count);
  for (std::uint64_t i = 0; i < count; ++i) v[i] = kinds[(i * 5 + i / kinds.size()) % kinds.size()];
  return v;
}

// Ordinary finite values, no zero among them.
std::vector<float> plain(std::uint64_t count) {
  std::vector<float> v(count);
  for (std::uint64_t i = 0; i < count; ++i) v[i] = static_cast<float>((i * 37) % 13) * 0.37f - 2.1f;
  return v;
}

Case resize(const char* what, std::vector<std::uint64_t> sizes, float scale_h, float scale_w, const char* mode,
            std::vector<float> values, std::int64_t opset = 11) {
  std::vector<npu_onnx::AttributeProto> attrs = {ox::attr_s("mode", "cubic")};
  if (*mode) attrs.push_back(ox::attr_s("coordinate_transformation_mode", mode));
  return {what, resize_model({1, 1, scale_h, scale_w}, std::move(attrs), opset, sizes), {floats(sizes, values)}};
}

struct Row {
  Case c;
  bool loop;  // whether the run takes a native loop for it
};

std::vector<Row> edge_rows() {
  const std::vector<std::uint64_t> planes = {1, 2, 5, 6}, column = {1, 1, 5, 1}, one = {1, 1, 1, 1};
  const auto scalar = [](const char* op, float c, bool first, std::vector<std::uint64_t> s, std::vector<float> v) {
    return Case{op, comparison_model(op, c, 0, first, s.size()), {floats(s, v)}};
  };
  std::vector<Row> rows = {
      // Output sizes equal to the input's: the library copies the input, whatever the scales.
      {resize("scales 1, 1: -0, infinities and NaN copied", planes, 1, 1, "", awkward(60)), true},
      {resize("scale 1.1 on 5 rows and 6 columns: sizes kept", planes, 1.1f, 1.1f, "half_pixel", plain(60)), true},
      {resize("scale 1.1 asymmetric, sizes kept", planes, 1.1f, 1.1f, "asymmetric", awkward(60, false)), true},
      {resize("scale 1.15 x 1.1 align_corners, sizes kept", planes, 1.15f, 1.1f, "align_corners", plain(60)), true},
      {resize("just below 6/5 pytorch_half_pixel, sizes kept", planes, std::nextafter(1.2f, 1.0f), 1.1f,
              "pytorch_half_pixel", plain(60), 13),
       true},
      {resize("one element by 1.5: sizes kept", one, 1.5f, 1.5f, "", {-0.0f}), true},
      {resize("a column of one by 1.19 x 1.9, sizes kept", column, 1.19f, 1.9f, "", awkward(5, false), 17), true},
      // An axis of equal sizes beside a resized one is interpolated, as any other.
      {resize("rows kept by 1.1, columns doubled", planes, 1.1f, 2, "", awkward(60, false)), true},
      {resize("rows by 1, columns doubled", planes, 1, 2, "align_corners", awkward(60, false)), true},
      {resize("rows doubled, columns kept by 1.1", planes, 2, 1.1f, "asymmetric", plain(60)), true},
      {resize("one element by 3", one, 3, 3, "", {-0.0f}), true},
      {resize("the first sizes past equal: 6/5 on 5 rows", planes, 1.2f, 1, "", plain(60)), true},
      {resize("a NaN where the sizes change: the call", planes, 1, 2, "", awkward(60)), false},
      {resize("downscaled: the call", planes, 0.5f, 1, "", plain(60)), false},
      // The element-wise loop.
      {{"HardSigmoid, beta -0", unary_model("HardSigmoid", {ox::attr_f("beta", -0.0f)}, 1, {}), {floats({14}, awkward(14))}},
       true},
      {{"HardSwish of a scalar", unary_model("HardSwish", {}, 0, {}), {floats({}, {-3.0f})}}, true},
      {{"HardSwish of one-element axes", unary_model("HardSwish", {}, 3, {1, 1, 1}), {floats({1, 1, 1}, {-0.0f})}}, true},
      {{"HardSwish, a vector body and its rest", unary_model("HardSwish", {}, 2, {}), {floats({5, 13}, awkward(65))}}, true},
      // The product: zero sums' signs, infinities meeting zeros.
      {{"MatMul with signed zeros and infinities", matmul_model(2, {}, {}),
        {floats({2, 3}, {-0.0f, 1, INFINITY, -0.0f, -0.0f, 2}), floats({3, 2}, {0.0f, -1, 0, 0, 1, -0.0f})}},
       true},
      {{"MatMul of one row: the call", matmul_model(3, {}, {}), {floats({2, 1, 3}, plain(6)), floats({2, 3, 2}, plain(12))}},
       false},
      {{"MatMul of 129 terms: the call", matmul_model(2, {}, {}), {floats({2, 129}, plain(258)), floats({129, 2}, plain(258))}},
       false},
      // Comparisons with a constant, a Cast to the tensor's own type, an If's branches.
      {scalar("Equal", -0.0f, false, {14}, awkward(14)), true},
      {scalar("GreaterOrEqual", INFINITY, true, {14}, awkward(14)), true},
      {scalar("Less", from_bits(1), false, {2, 7}, awkward(14)), true},
      {{"Less, a constant of more dimensions: the call", comparison_model("Less", 0.5f, 2, false, 1), {floats({3}, plain(3))}},
       false},
      {{"Cast of floats", cast_model(false, 1), {floats({14}, awkward(14))}}, true},
      {{"Cast of booleans, a scalar", cast_model(true, 0), {booleans({}, {1})}}, true},
      {{"If: Div by -0 or z", if_model({"Div", 0, -0.0f, 0, false}, {"Identity", 1}, 1),
        {booleans({}, {1}), floats({14}, awkward(14)), floats({14}, plain(14))}},
       true},
      {{"If: Sub of infinity, else Identity", if_model({"Div", 0, -0.0f, 0, false}, {"Sub", 1, INFINITY, 1, true}, 1),
        {booleans({}, {0}), floats({14}, plain(14)), floats({14}, awkward(14))}},
       true},
      // Arithmetic of two tensors, broadcast: a squeeze-excite product, a row, a scalar, one-element axes.
      {{"Mul of [1, 3, 2, 2] by [1, 3, 1, 1]", binary_model("Mul", {1, 3, 2, 2}, {1, 3, 1, 1}, true),
        {floats({1, 3, 2, 2}, awkward(12)), floats({1, 3, 1, 1}, {-0.0f, INFINITY, from_bits(0x80000001u)})}},
       true},
      {{"Div of a scalar by [2, 7]", binary_model("Div", {}, {2, 7}, false), {floats({}, {-0.0f}), floats({2, 7}, awkward(14))}},
       true},
      {{"Sub of [3, 1] and [1, 5]", binary_model("Sub", {3, 1}, {1, 5}, false),
        {floats({3, 1}, {INFINITY, -0.0f, from_bits(0x007fffffu)}), floats({1, 5}, awkward(5, false))}},
       true},
      {{"Add of one-element axes", binary_model("Add", {1, 1, 1}, {1}, true), {floats({1, 1, 1}, {-0.0f}), floats({1}, {-0.0f})}},
       true},
      {{"Add of two NaNs at one element: the call", binary_model("Add", {2}, {2}, true),
        {floats({2}, {from_bits(0x7fc12345u), 1.0f}), floats({2}, {from_bits(0xffc00000u), 2.0f})}},
       false},
      // Models whose results the code tables take from the library: each element's alone.
      {{"Sigmoid over a vector body and its rest", unary_model("Sigmoid", {}, 1, {}), {floats({65}, awkward(65))}}, false},
      {{"a Loop of two trips through Exp and Tanh", loop_model(2, {"Exp", "Tanh"}, true, 2), {floats({3, 11}, awkward(33))}},
       false},
  };
  return rows;
}

TEST(NativeSubModelsDifferential, EdgeCasesGiveTheLibrarysBits) {
  for (const Row& r : edge_rows()) {
    const Outcome o = check(r.c);
    EXPECT_EQ(o.finding, "") << r.c.what;
    EXPECT_FALSE(o.refused) << r.c.what;
    EXPECT_EQ(o.loop, r.loop) << r.c.what;
  }
}

// Seeded draws of every family, with edges now and then and with edges at every draw; each
// family but the probed ones takes its loop in some of them.
TEST(NativeSubModelsDifferential, DrawnCasesOfEveryFamilyGiveTheLibrarysBits) {
  for (unsigned family = 0; family < kFamilies; ++family) {
    SCOPED_TRACE(family_name(family));
    std::size_t loops = 0;
    for (std::uint64_t seed = 0; seed < 96; ++seed) {
      Draw d(seed * kFamilies + family, seed % 3 == 0);
      const Case c = draw_case(family, d);
      const Outcome o = check(c);
      ASSERT_EQ(o.finding, "") << "seed " << seed;
      loops += o.loop;
    }
    if (family != kPerElement) {
      EXPECT_GT(loops, 0u);
    }
  }
}

}  // namespace
}  // namespace npu_native_cases
