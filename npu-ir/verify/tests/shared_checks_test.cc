// The checks the per-kind rules share: bias quantization, broadcasts, element type
// compatibility, vector lengths, and the common rules of the frame.
#include <gtest/gtest.h>

#include "npu_utils/testing.h"
#include "verify_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

// error_of() runs the check and returns its message, or kNoError. The first case is a mixed i8/u8
// pair, so its f32 bias goes unexamined; the second has matching u8 types and fails on the bias
// type before any scale is compared.
TEST(BiasQuantization, AppliesToMatchingEightBitPairsWithTolerance) {
  EXPECT_EQ(error_of([] { check_bias_quantization(i8(), u8(), f32()); }), kNoError);
  EXPECT_EQ(error_of([] { check_bias_quantization(u8(), u8(), f32()); }), "bias should be a type of i32");
  // input 0.5 x filter 0.2 = 0.1: 5e-5 away passes (floor 1e-4), 0.002 away fails.
  EXPECT_EQ(error_of([] { check_bias_quantization(u8(0, 0.5), u8(0, 0.2), i32(0.10005)); }), kNoError);
  // The difference of 0.002 is beyond the 1e-4 floor, and the relative part is only about 2e-6 at
  // this size.
  EXPECT_EQ(error_of([] { check_bias_quantization(u8(0, 0.5), u8(0, 0.2), i32(0.102)); }),
            "bias scale(0.102) should be input scale(0.5) * filter scale(0.2)");
  // The filter has two parameter ranges and the bias one scale, so the count test fires before
  // scales are paired.
  EXPECT_EQ(error_of([] {
              check_bias_quantization(i8(0, 0.5), quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {0}), i32(0.1));
            }),
            "# of input scales(2) and filter scales(1) should be same");
  // The zero point is tested before the scales, so this message appears whatever scale the bias
  // range gives.
  EXPECT_EQ(error_of([] { check_bias_quantization(i8(0, 1.0), i8(0, 1.0), quantized(ElementKind::Int32, {{0, 10}})); }),
            "bias zero point should be a zero");
}

// Sizes align from the right: 4 meets 1, 1 meets 3, and the leading 2 stands alone, giving [2, 3,
// 4]. The two refused outputs differ from that in rank only, one with an extra trailing 1 and one
// without the leading 2.
TEST(Broadcast, WholeOutputListIsCompared) {
  Tensors t;
  const auto a = t.un({2, 1, 4});
  const auto b = t.un({3, 1});
  const auto good = t.un({2, 3, 4});
  const auto longer = t.un({2, 3, 4, 1});
  const auto shorter = t.un({3, 4});
  EXPECT_EQ(error_of([&] { check_broadcast(t.map, a, b, good); }), kNoError);
  EXPECT_EQ(error_of([&] { check_broadcast(t.map, a, b, longer); }),
            "output shape [2, 3, 4, 1] does not match broadcast shape [2, 3, 4]");
  EXPECT_EQ(error_of([&] { check_broadcast(t.map, a, b, shorter); }),
            "output shape [3, 4] does not match broadcast shape [2, 3, 4]");
  EXPECT_EQ(error_of([&] { check_broadcast(t.map, a, TensorIndex(99), good); }), "no tensor exists for 99");
}

TEST(Broadcast, SizeListArithmetic) {
  // A 0 against a 1 stays 0, so an empty tensor keeps its empty axis through a broadcast. Taking
  // the larger of the two sizes would wrongly give 1.
  const std::vector<std::vector<uint64_t>> zero = {{5, 0}, {1}};
  EXPECT_EQ(broadcast_shapes(zero), (std::vector<uint64_t>{5, 0}));
  const std::vector<std::vector<uint64_t>> conflict = {{2, 3}, {4}};
  EXPECT_FALSE(broadcast_shapes(conflict));
  // The first list is the target. An empty list can reach [2, 5], while a list with more axes than
  // the target cannot.
  EXPECT_TRUE(is_broadcastable_to(std::vector<uint64_t>{2, 5}, std::vector<uint64_t>{}));
  EXPECT_FALSE(is_broadcastable_to(std::vector<uint64_t>{2, 5}, std::vector<uint64_t>{2, 1, 5}));
  EXPECT_EQ(matmul_output_shape(std::vector<uint64_t>{1, 2, 3}, std::vector<uint64_t>{3, 5}),
            (std::vector<uint64_t>{1, 2, 5}));
}

TEST(BroadcastAxes, OnlyWidthHeightChannelAreHeldToOne) {
  const auto lowered = npu_ir_common::LoweredActivationShape::from_sizes_hcw(1, 8, 8, 4, 1, 32);
  // Channel broadcast with an inner channel of 1 passes; a Height broadcast with inner height 4 fails.
  EXPECT_EQ(error_of([&] { check_broadcast_axes(labeled("NHWC", {1, 8, 8, 1}), lowered, labeled("NHWC", {1, 8, 8, 16})); }), kNoError);
  // Height grows from 1 to 8, so the lowered height has to be 1, but it is 4.
  EXPECT_EQ(error_of([&] { check_broadcast_axes(labeled("NHWC", {1, 1, 8, 16}), lowered, labeled("NHWC", {1, 8, 8, 16})); }),
            "invalid broadcast axis");
  // Batch grows from 1 to 4. It is not one of the three restricted axes, so the lowered shape is
  // not consulted.
  EXPECT_EQ(error_of([&] { check_broadcast_axes(labeled("NHWC", {1, 8, 8, 16}), lowered, labeled("NHWC", {4, 8, 8, 16})); }), kNoError);
  // Three axes against four fail on the count, before any pair is compared. Only the presence of
  // an error is asserted, not its text.
  EXPECT_NE(error_of([&] { check_broadcast_axes(labeled("HWC", {8, 8, 16}), lowered, labeled("NHWC", {4, 8, 8, 16})); }), kNoError);
}

TEST(ElementTypes, CompatibleAcrossSignednessWith128Apart) {
  EXPECT_TRUE(element_types_compatible(u8(128, 0.5), i8(0, 0.5)));
  // The swapped order gives a difference of -128 instead of 128 and must be accepted as well.
  EXPECT_TRUE(element_types_compatible(i8(0, 0.5), u8(128, 0.5)));
  // Zero points 128 and 1 are 127 apart, one short of the required distance.
  EXPECT_FALSE(element_types_compatible(u8(128, 0.5), i8(1, 0.5)));
  // Two parameter ranges on the i8 side: the single-parameter requirement refuses the pair before
  // zero points are compared.
  EXPECT_FALSE(element_types_compatible(u8(128, 0.5), quantized(ElementKind::Int8, {{-1, 1}, {-1, 1}}, {0})));
  EXPECT_TRUE(element_types_compatible(f32(), f32()));
  EXPECT_FALSE(element_types_compatible(u8(0, 0.5), u8(1, 0.5)));
  EXPECT_TRUE(is_vector_of_len(64, TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{64})));
  // The volume is 64 here too; the rank of 2 is what fails.
  EXPECT_FALSE(is_vector_of_len(64, TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1, 64})));
}

TEST(SharedChecks, ElementKindAndDimensionRules) {
  Tensors t;
  const auto a16 = t.un({2}, i16());
  const auto b16 = t.un({2}, i16());
  const auto ua = t.un({2}, u8(0, 0.5));
  const auto ub = t.un({2}, u8(3, 0.25));
  // These two differ in rank, 2 against 3, to show that a pair of dynamic shapes is not compared
  // at all.
  const auto d1 = t.add(TensorShape::undetermined(2));
  const auto d2 = t.add(TensorShape::undetermined(3));
  const auto s3 = t.un({1, 2});
  const auto s5 = t.un({2, 1});
  // The types are identical, yet i16 lies outside the range of kinds that the check accepts. The
  // next case passes although scale and zero point differ.
  EXPECT_NE(error_of([&] { verify_same_element_kind(t.map, a16, b16); }), kNoError);
  EXPECT_EQ(error_of([&] { verify_same_element_kind(t.map, ua, ub); }), kNoError);
  EXPECT_EQ(error_of([&] { verify_same_dimension(t.map, d1, d2); }), kNoError);
  // The numbers in the message are positions in the order of creation: this tensor is the seventh
  // added, hence 6. Adding a tensor above it shifts the expected text.
  EXPECT_EQ(error_of([&] { verify_same_dimension(t.map, s3, s5); }),
            "tensor6([1, 2]) should have a same dimension with that of tensor7([2, 1])");
  // One undetermined dynamic shape has no sizes: an error, never a stop.
  EXPECT_EQ(error_of([&] { verify_same_dimension(t.map, s3, d1); }), "Undetermined DynamicShape does not have sizes.");
}

TEST(CommonRules, LowLevelRuleDependsOnKindAndArchitecture) {
  Tensors t;
  const auto labeled_in = t.lab("NHWC", {1, 4, 4, 32});
  const auto lowered = t.low(4, 8, 32);
  // The lowering DMA kinds still need their tensors to exist.
  EXPECT_EQ(error_of([&] {
              // Index 42 was never added to the map. The shape test is off for this kind, so only
              // the lookup can produce the error.
              op::LowLevelLower k;
              k.input = TensorIndex(42);
              k.output = lowered;
              verify_operator(Operator(k), t.map);
            }),
            "no tensor exists for 42");
  // Five kinds are low level only on Vantorin; the default configuration is not.
  op::LowLevelMax m;
  m.input = labeled_in;
  m.output = labeled_in;
  // rfind() with position 0 finds a match only at the start, so the result 0 means the message
  // begins with this text. It comes from the kind's own rule, which shows that the common
  // low-level rule let the labeled tensors through.
  EXPECT_EQ(error_of([&] { verify_operator(Operator(m), t.map); }).rfind("unsupported input shape(LabeledShape", 0), 0u);
}

}  // namespace
}  // namespace npu_ir
