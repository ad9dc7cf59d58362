// The list arithmetic of the ONNX conversions: quantization, convolution padding, operand lists.
#include "npu_ir/onnx_operands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisIndex;
using npu_ir_common::GeneralPadding;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;
using Pads = std::vector<GeneralPadding>;
using Sizes = std::vector<std::uint64_t>;

// Checks the pure list functions behind the ONNX conversions by feeding them small literal lists
// and comparing whole results. Quantization comes first, then convolution attributes, then operand
// lists such as axes and permutations. Rejected input is checked either as a thrown npu::Panic or
// through error_of, which yields the message to compare; this constant is the message expected
// wherever a signed value does not fit its target type. Cases compared with kNoError only require
// that some error occurs.
constexpr const char* kIntegerConversion = "out of range integral type conversion attempted";

TEST(QuantizationArithmetic, ParametersOfScalesAndBiases) {
  EXPECT_EQ(pair_scales_with_zero_points(std::vector<float>{0.5f, 0.25f}, std::vector<std::int32_t>{3, -1}),
            (std::vector<ScaleZeroPoint>{{0.5, 3}, {0.25, -1}}));
  // 0.1f widens exactly: the pair keeps the f32 value, not 0.1.
  EXPECT_EQ(pair_scales_with_zero_points(std::vector<float>{0.1f}, std::vector<std::int32_t>{0})[0].scale,
            static_cast<double>(0.1f));
  EXPECT_THROW(pair_scales_with_zero_points(std::vector<float>{0.5f}, std::vector<std::int32_t>{}), npu::Panic);

  const std::vector<ScaleZeroPoint> weight{{0.5, 7}, {0.25, 0}}, input{{0.5, 128}};
  // Each bias scale is the weight scale times the input scale, 0.5 × 0.5 = 0.25 and 0.25 × 0.5 =
  // 0.125. The zero points 7 and 128 play no part: a bias always gets 0.
  EXPECT_EQ(derive_bias_parameters(weight, input), (std::vector<ScaleZeroPoint>{{0.25, 0}, {0.125, 0}}));
  EXPECT_THROW(derive_bias_parameters(weight, {}), npu::Panic);
  EXPECT_EQ(derive_bias_scales(weight, 0.5), (std::vector<double>{0.25, 0.125}));
  EXPECT_EQ(derive_bias_scales(std::vector<ScaleZeroPoint>{{0.5, 0}}, 0.5).size(), 1u);  // per-tensor bias
  EXPECT_EQ(multiply_scales(std::vector<float>{0.5f, 0.1f}, 0.3f), (std::vector<float>{0.5f * 0.3f, 0.1f * 0.3f}));
}

TEST(QuantizationArithmetic, DequantizedWeightsAndBiases) {
  struct Row {
    const char* what;
    std::vector<std::int32_t> values, zero_points;
    std::vector<float> scales, want;
  };
  // Every value becomes (value − zero point) × scale, so 10 gives (10 − 2) × 0.5 = 4. In the
  // per-channel row the channels are consecutive runs: 1, 2, 3 use the first pair, and 4, 5, 6 use
  // the second, giving (4 − 1) × 2 = 6.
  const std::vector<Row> rows{
      {"per tensor", {10, -3}, {2}, {0.5f}, {4.0f, -2.5f}},
      {"per tensor, no values", {}, {2}, {0.5f}, {}},
      {"per channel of length 3", {1, 2, 3, 4, 5, 6}, {0, 1}, {1.0f, 2.0f}, {1, 2, 3, 6, 8, 10}},
      // A zero point far outside the 8-bit range: the difference does not wrap in 32 bits.
      {"wide zero point", {-128}, {std::numeric_limits<std::int32_t>::max()}, {1.0f},
       {static_cast<float>(-128.0 - 2147483647.0)}},
  };
  for (const Row& r : rows) {
    // The number of scales picks the function, so a row with a single scale never reaches the
    // per-channel one.
    std::vector<float> got = r.scales.size() == 1
                                 ? dequantize_weights_per_tensor(r.values, r.zero_points[0], r.scales[0])
                                 : dequantize_weights_per_channel(r.values, r.zero_points, r.scales);
    EXPECT_EQ(got, r.want) << r.what;
  }
  // The channel count must divide the values; the importer checks the initializers first.
  EXPECT_THROW(dequantize_weights_per_channel(std::vector<std::int32_t>{1, 2, 3}, std::vector<std::int32_t>{0, 0},
                                              std::vector<float>{1, 1}),
               npu::Panic);

  // The scales are powers of two, so the expected values are exact: 100 × 0.5 × 0.25 = 12.5 and
  // −50 × 0.5 × 0.125 = −3.125.
  EXPECT_EQ(dequantize_bias(std::vector<std::int32_t>{100, -50}, 0.5f, std::vector<float>{0.25f, 0.125f}),
            (std::vector<float>{12.5f, -3.125f}));
  // Two f32 multiplications in order: (b × s_in) × s_w, not b × (s_in × s_w).
  const float s_in = 0.1f, s_w = 0.3f;
  EXPECT_EQ(dequantize_bias(std::vector<std::int32_t>{7}, s_in, std::vector<float>{s_w})[0], (7.0f * s_in) * s_w);
  EXPECT_THROW(dequantize_bias(std::vector<std::int32_t>{1, 2}, 0.5f, std::vector<float>{1}), npu::Panic);
}

TEST(ConvolutionAttributes, PadsSizesAndTransposePadding) {
  // ONNX lists all begins before all ends, so 1, 2 are the begins and 3, 4 the ends, and each pair
  // joins one axis's begin and end.
  EXPECT_EQ(pads_to_pairs(std::vector<std::int64_t>{1, 2, 3, 4}), (Pads{{1, 3}, {2, 4}}));
  EXPECT_EQ(pads_to_pairs(std::vector<std::int64_t>{}), Pads{});
  EXPECT_EQ(error_of([] { pads_to_pairs(std::vector<std::int64_t>{0, -1}); }), kIntegerConversion);
  EXPECT_EQ(attribute_to_sizes(std::vector<std::int64_t>{1, 2}), (Sizes{1, 2}));
  EXPECT_EQ(error_of([] { attribute_to_sizes(std::vector<std::int64_t>{1, -2}); }), kIntegerConversion);

  // Input extent 4, kernel 3, stride 2, dilation 1, output padding 1: the convolution gives 9 + 1.
  struct Row {
    std::uint64_t output_shape;
    GeneralPadding want;
  };
  // The full extent is (4 − 1) × 2 + (3 − 1) × 1 + 1 + 1 = 10, and the padding is what must be cut
  // from it. For 8 the excess 2 splits evenly; for 7 the excess 3 puts the odd element in the
  // first field; for 10 nothing is cut.
  for (const Row& r : {Row{8, {1, 1}}, Row{7, {2, 1}}, Row{10, {0, 0}}}) {
    EXPECT_EQ(conv_transpose_pads_from_output_shape(Sizes{1, 1, 4}, Sizes{1, 1, 3}, Sizes{2}, Sizes{1}, Sizes{1},
                                                    Sizes{r.output_shape}),
              Pads{r.want})
        << r.output_shape;
  }
  auto transpose_error = [](Sizes input, Sizes weight, Sizes strides, Sizes output_shape) {
    return error_of(
        [&] { conv_transpose_pads_from_output_shape(input, weight, strides, Sizes{1, 1}, Sizes{0, 0}, output_shape); });
  };
  // Without output padding each axis reaches (4 − 1) × 2 + 3 = 9, so 9 fits and 11 on the second
  // axis is too large. The message shows the whole requested shape, not just the failing axis.
  EXPECT_EQ(transpose_error({1, 1, 4, 4}, {1, 1, 3, 3}, {2, 2}, {9, 11}),
            "ConvTranspose.output_shape: [9, 11] is larger than the convolution produces");
  EXPECT_EQ(transpose_error({1, 1, 4, 4}, {1, 1, 3, 3}, {2, 0}, {9, 9}), "assertion failed: stride >= 1");
  EXPECT_EQ(transpose_error({1, 1, 4, 4}, {1, 1, 0, 3}, {2, 2}, {9, 9}), "kernel(0) > 0");
  EXPECT_NE(transpose_error({1, 1, 0, 4}, {1, 1, 3, 3}, {2, 2}, {9, 9}), kNoError);
  EXPECT_NE(transpose_error({1, 1, 4, 4}, {1, 1, 3}, {2, 2}, {9, 9}), kNoError);  // weight too short
  EXPECT_NE(transpose_error({1, 1, 4, 4}, {1, 1, 3, 3}, {2}, {9, 9}), kNoError);  // strides too short
}

TEST(OperandLists, PadsScalesAxesAndPermutations) {
  EXPECT_EQ(pad_pairs_from_initializer(std::vector<std::int64_t>{0, 1, 2, 3}), (Pads{{0, 2}, {1, 3}}));
  EXPECT_EQ(error_of([] { pad_pairs_from_initializer(std::vector<std::int64_t>{0, -1}); }), kIntegerConversion);

  // The output sizes come first and the input sizes second: 20 / 10 = 2 and 5 / 10 = 0.5.
  EXPECT_EQ(resize_scales_from_sizes(Sizes{1, 3, 20, 5}, Sizes{1, 3, 10, 10}), (std::vector<float>{1, 1, 2, 0.5f}));
  EXPECT_EQ(resize_scales_from_sizes(Sizes{1, 3, 10, 3}, Sizes{1, 3, 10, 10}), (std::vector<float>{1, 1, 1, 0.3f}));
  // Zero input sizes are not rejected: 4 / 0 yields infinity and 0 / 0 yields NaN, so a caller has
  // to expect non-finite scales.
  std::vector<float> degenerate = resize_scales_from_sizes(Sizes{4, 0}, Sizes{0, 0});
  EXPECT_TRUE(std::isinf(degenerate[0]));
  EXPECT_TRUE(std::isnan(degenerate[1]));
  EXPECT_NE(error_of([] { resize_scales_from_sizes(Sizes{1, 2}, Sizes{1}); }), kNoError);

  auto axes = [](std::initializer_list<std::uint8_t> v) {
    std::vector<AxisIndex> out;
    for (std::uint8_t a : v) out.emplace_back(a);
    return out;
  };
  EXPECT_EQ(default_reduce_axes(4), axes({0, 1, 2, 3}));
  EXPECT_EQ(default_reduce_axes(0), axes({}));
  // A negative axis counts from the end, so −1 at rank 4 becomes 3. The listed order is kept, not
  // sorted.
  EXPECT_EQ(reduce_axes_from_initializer(std::vector<std::int64_t>{-1, 1}, 4), axes({3, 1}));
  // −5 is still negative after adding the rank 4, 300 does not fit an 8-bit axis, and the smallest
  // 64-bit value must fail the same way.
  for (std::int64_t bad : {std::int64_t{-5}, std::int64_t{300}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(error_of([&] { reduce_axes_from_initializer(std::vector<std::int64_t>{bad}, 4); }), kIntegerConversion)
        << bad;
  }

  // Without a given permutation the axes are reversed.
  EXPECT_EQ(default_transpose_perm(4), (Sizes{3, 2, 1, 0}));
  EXPECT_EQ(default_transpose_perm(1), (Sizes{0}));
  EXPECT_EQ(split_einsum_inputs("ij,jk"), (std::vector<std::string>{"ij", "jk"}));
  // Empty terms are kept, both between commas and after a trailing one, so the number of terms is
  // always one more than the number of commas.
  EXPECT_EQ(split_einsum_inputs("ij,,k"), (std::vector<std::string>{"ij", "", "k"}));
  EXPECT_EQ(split_einsum_inputs("ij,"), (std::vector<std::string>{"ij", ""}));
}

}  // namespace
}  // namespace npu_ir
