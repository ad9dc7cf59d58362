// The core family's kernels and steps: requantization with its clip, the 8-bit ReduceL2 steps,
// bias annotation, the element conversions of the frame, the pass-through test and the
// TensorFlow Lite call order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "executor_fixture.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/calculate/conversions.h"
#include "npu_executor_common/calculate/pass_through.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_ir/tflite.h"
#include "npu_ir_common/shape_kinds.h"

namespace npu_executor_common::testing {
namespace {

using npu_utils::NdArray;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The length is read before the vector is moved. Function arguments have no fixed order of
// evaluation, so calling size() beside the move could see an emptied vector.
NdArray<double> f64s(std::vector<double> v) {
  const uint64_t n = v.size();
  return NdArray<double>::from_vec({n}, std::move(v));
}

// Comparing bits tells -0.0 from 0.0, which == would treat as equal. A NaN matches any other NaN,
// whatever its payload. The size is asserted first because the loop indexes both vectors by the
// expected length.
void expect_same_bits(const std::vector<double>& want, const std::vector<double>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(want[i]), std::bit_cast<uint64_t>(got[i])) << i << ": " << got[i];
    }
  }
}

TEST(ClipToRange, Table) {
  struct Case {
    std::vector<double> in;
    double min, max;
    std::vector<double> want;
  };
  // The rows fix the corner cases of the clamp: a NaN passes through unchanged even between finite
  // bounds, -0.0 keeps its sign at a minimum of 0.0 because it does not compare less, and equal
  // bounds turn -4, 0.5 and 7 into 2.
  const Case cases[] = {
      {{-3.5, 0.25, 9.0}, -1.0, 1.0, {-1.0, 0.25, 1.0}},
      {{-kInf, -2.0, kInf, kNan}, -kInf, kInf, {-kInf, -2.0, kInf, kNan}},
      {{kNan, 5.0}, 0.0, 1.0, {kNan, 1.0}},
      {{-0.0}, 0.0, 1.0, {-0.0}},
      {{-4, 0.5, 7}, 2.0, 2.0, {2.0, 2.0, 2.0}},
  };
  for (const Case& c : cases) expect_same_bits(c.want, kernels::clip_to_range(f64s(c.in).view(), c.min, c.max).view().to_vec());
  // A minimum above the maximum is refused, and so is a NaN bound, which has no order with
  // anything.
  EXPECT_NE(error_of([] { kernels::clip_to_range(f64s({1}).view(), 1.0, 0.0); }), npu_utils::testing::kNoError);
  EXPECT_NE(error_of([] { kernels::clip_to_range(f64s({1}).view(), kNan, 0.0); }), npu_utils::testing::kNoError);
  // The bounds are as unordered as above, but a 0 x 3 array has no element to clip, so the call
  // succeeds and keeps the shape.
  const NdArray<double> empty({0, 3}, 0.0);
  EXPECT_EQ(kernels::clip_to_range(empty.view(), 1.0, 0.0).shape(), (npu_utils::NdShape{0, 3}));
}

TEST(ReduceL2Steps, SquareAfterNarrowingAndF32Roots) {
  const NdArray<double> reals = f64s({3.0, -2.5, 1e20, 1e-30, 0.1});
  // The values are narrowed to float before squaring. 1e20 fits a float but its square does not,
  // giving infinity; 1e-30 squares to 0. For 0.1 the order shows in the last digits: squaring in
  // double and narrowing afterwards would give about 0.0099999998 instead of 0.0100000007.
  const NdArray<float> sq = kernels::map_elements(reals.view(), kernels::square_dequantized);
  const std::vector<float> s = sq.view().to_vec();
  EXPECT_EQ(s[0], 9.0f);
  EXPECT_EQ(s[1], 6.25f);
  EXPECT_EQ(s[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(s[3], 0.0f);
  EXPECT_EQ(static_cast<double>(s[4]), 0.010000000707805157);
  // The root is taken in float and widened afterwards, so the root of 2 is 1.4142135381698608 and
  // not the double's 1.4142135623730951. Negative zero keeps its sign, and -1 gives NaN.
  const NdArray<float> roots = NdArray<float>::from_vec({5}, {2.0f, 0.0f, -0.0f, std::numeric_limits<float>::infinity(), -1.0f});
  expect_same_bits({1.4142135381698608, 0.0, -0.0, kInf, kNan}, kernels::map_elements(roots.view(), kernels::sqrt_f32_to_f64).view().to_vec());
  // A transposed argument gives the values of its contiguous copy at the same positions.
  const NdArray<double> m = NdArray<double>::from_vec({2, 3}, {1, 2, 3, 4, 5, 6});
  // The view is 3 x 2 over unchanged storage and reads 1, 4, 2, 5, 3, 6. Clipped to 2..5 that is
  // 2, 4, 2, 5, 3, 5; a kernel that walked the storage in memory order would give 2, 2, 3, 4, 5,
  // 5.
  const auto t = m.view().permuted({1, 0});
  EXPECT_EQ(kernels::clip_to_range(t, 2, 5).view().to_vec(), kernels::clip_to_range(t.to_owned().view(), 2, 5).view().to_vec());
  const npu_utils::NdView<const double> ct = t;
  const NdArray<double> owned = ct.to_owned();
  EXPECT_EQ(kernels::map_elements(ct, kernels::square_dequantized).view().to_vec(),
            kernels::map_elements(owned.view(), kernels::square_dequantized).view().to_vec());
}

TEST(Requantize, SignByteFlipForEqualRangesWithoutClipping) {
  // Both types cover the same real range, so their codes differ by 128, which is a flip of the top
  // bit: 0x00 becomes 0x80 (-128), 0x80 becomes 0x00, and 0xFF becomes 0x7F (127).
  const Tensor in = tensor_of<uint8_t>(sizes({3}), uint8(-1, 2), {0, 128, 255});
  const Tensor out = shape_only(sizes({3}), int8(-1, 2));
  const Buffer b = kernels::calculate_requantize(in, out, -kInf, kInf);
  const auto bytes = b.as_slice<int8_t>();
  EXPECT_EQ(std::vector<int8_t>(bytes.begin(), bytes.end()), (std::vector<int8_t>{-128, 0, 127}));
  // With a clip the byte flip declines: dequantize, clamp, quantize.
  const Buffer clipped = kernels::calculate_requantize(in, out, -kInf, 0.5);
  const auto [s, z] = out.element_type().scale_and_zero_point();
  const auto [si, zi] = in.element_type().scale_and_zero_point();
  const auto c = clipped.as_slice<int8_t>();
  for (size_t i = 0; i < 3; ++i) {
    // The lower bound of the clip is minus infinity, so the expectation needs just the minimum
    // with 0.5. It dequantizes with the input's scale and zero point and quantizes with the
    // output's.
    const double real = std::min(npu_alu::dequantize_u8(in.buffer().as_bytes()[i], zi, si), 0.5);
    EXPECT_EQ(c[i], npu_alu::quantize_i8(real, z, s)) << i;
  }
}

TEST(Requantize, Int8ToInt8StaysInFixedPoint) {
  // Every code, ascending and then descending: past 256 elements the results come from a table.
  std::vector<int8_t> codes;
  // The counter is an int because an int8_t could not pass 127 to end the loop. The two loops
  // together give 512 elements.
  for (int v = -128; v <= 127; ++v) codes.push_back(static_cast<int8_t>(v));
  for (int v = 127; v >= -128; --v) codes.push_back(static_cast<int8_t>(v));
  const Tensor in = tensor_of<int8_t>(sizes({codes.size()}), int8(-4, 4), codes);
  // With equal types and no clip the codes must come back unchanged, with no rounding on the way.
  const Buffer same = kernels::calculate_requantize(in, shape_only(sizes({codes.size()}), int8(-4, 4)), -kInf, kInf);
  EXPECT_EQ(same.as_slice<int8_t>()[0], -128);
  EXPECT_TRUE(std::equal(codes.begin(), codes.end(), same.as_slice<int8_t>().begin()));
  // A clip within the type: every code held to the bounds' codes.
  const Buffer held = kernels::calculate_requantize(in, shape_only(sizes({codes.size()}), int8(-4, 4)), -1.0, 2.5);
  const auto [s_same, z_same] = in.element_type().scale_and_zero_point();
  const int held_lo = npu_alu::quantize_i8(-1.0, z_same, s_same), held_hi = npu_alu::quantize_i8(2.5, z_same, s_same);
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(held.as_slice<int8_t>()[i], std::clamp<int>(codes[i], held_lo, held_hi));
  // The output range is twice as wide as the input's, so this case needs a real rescaling and not
  // just a clamp.
  const Tensor out = shape_only(sizes({codes.size()}), int8(-8, 8));
  const Buffer clipped = kernels::calculate_requantize(in, out, 0.0, 3.0);
  const auto [s_in, z_in] = in.element_type().scale_and_zero_point();
  const auto [s_out, z_out] = out.element_type().scale_and_zero_point();
  const npu_alu::UnaryParams p = npu_alu::VectorOpParams::unary(z_in, z_out, s_in, s_out);
  const int lo = npu_alu::quantize_i8(0.0, z_out, s_out), hi = npu_alu::quantize_i8(3.0, z_out, s_out);
  for (size_t i = 0; i < codes.size(); ++i) {
    // The expected value is built in integers: the distance from the input zero point is scaled,
    // the output zero point is added, and the bounds' codes are applied last. A route through real
    // numbers could round some codes differently.
    const int y = npu_alu::multiply_by_quantized_multiplier(codes[i] - z_in, p.multiplier, p.shift) + z_out;
    EXPECT_EQ(clipped.as_slice<int8_t>()[i], std::clamp(y, lo, hi)) << int(codes[i]);
  }
  // A tensor with no elements is accepted and gives a buffer of length 0.
  EXPECT_EQ(kernels::calculate_requantize(tensor_of<int8_t>(sizes({0}), int8(-4, 4), {}), shape_only(sizes({0}), int8(-1, 1)), 0, 1).len(), 0u);
}

// An Int8 -> Int8 element step on its own: the fixed-point multiplication of the difference from
// the input zero point, the output zero point added, clamped to the clip's codes.
int8_t i8_stepped(int8_t code, const ElementType& in, const ElementType& out, double min, double max) {
  const auto [s_in, z_in] = in.scale_and_zero_point();
  const auto [s_out, z_out] = out.scale_and_zero_point();
  const npu_alu::UnaryParams p = npu_alu::VectorOpParams::unary(z_in, z_out, s_in, s_out);
  const int lo = npu_alu::quantize_i8(min, z_out, s_out), hi = npu_alu::quantize_i8(max, z_out, s_out);
  // The sum is held in an int because it can leave the Int8 range before the clamp. Narrowing
  // first would wrap a large positive result to a negative code.
  const int y = npu_alu::multiply_by_quantized_multiplier(code - z_in, p.multiplier, p.shift) + z_out;
  return static_cast<int8_t>(std::clamp(y, lo, hi));
}

// The tables are kept per thread, types and clip: many steps, met twice in turn, each still give
// every code its own step's result, the smallest tensors too.
TEST(Requantize, Int8TablesServeOnlyTheirOwnStep) {
  std::vector<int8_t> codes;
  for (int round = 0; round < 3; ++round)
    for (int v = -128; v <= 127; ++v) codes.push_back(static_cast<int8_t>(v * 37 + round));
  // Five elements stay on the route for the smallest tensors, which must agree with the tables.
  const std::vector<int8_t> few(codes.begin() + 100, codes.begin() + 105);
  // The second pass meets the same 24 steps after the others have run, so a table kept under the
  // wrong types or clip would show up as a wrong code.
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < 24; ++k) {
      // Output range and clip both change with k, and the sides of the clip open at different
      // intervals. Step 5 has the range -2.5..4.5 and the clip -2.5..6, whose maximum lies beyond
      // the type; steps 0 and 12 have no clip on either side.
      const ElementType out = int8(-1.0 - k * 0.3, 2.0 + k * 0.5);
      const double min = k % 3 == 0 ? -kInf : -0.5 * k, max = k % 4 == 0 ? kInf : 1.0 + k;
      for (const std::vector<int8_t>* values : std::initializer_list<const std::vector<int8_t>*>{&codes, &few}) {
        const Tensor in = tensor_of<int8_t>(sizes({values->size()}), int8(-4, 4), *values);
        const Buffer got = kernels::calculate_requantize(in, shape_only(sizes({values->size()}), out), min, max);
        for (size_t i = 0; i < values->size(); ++i)
          ASSERT_EQ(got.as_slice<int8_t>()[i], i8_stepped((*values)[i], int8(-4, 4), out, min, max))
              << "step " << k << " code " << int((*values)[i]);
      }
    }
  }
}

// The in-place clip and requantization give the bytes of the tensor route wherever they are
// taken, and leave the buffer as it was (for that route) wherever they are not.
TEST(Requantize, InPlaceMatchesTheTensorRoute) {
  std::vector<int8_t> codes;
  for (int v = 0; v < 300; ++v) codes.push_back(static_cast<int8_t>(v * 37 - 128));
  const std::vector<int8_t> few(codes.begin(), codes.begin() + 12);
  // In a row, shared asks for a second handle on the buffer, and taken says whether the in-place
  // route must accept the work. A null values pointer stands for the 300 codes above.
  struct Case {
    const char* name;
    TensorShape shape;
    ElementType in, out;
    double min, max;
    bool shared;
    bool taken;
    const std::vector<int8_t>* values = nullptr;
  };
  const Case cases[] = {
      {"relu inside the type", sizes({300}), int8(-4, 4), int8(-4, 4), 0.0, kInf, false, true},
      {"clip inside on both sides", nhwc(1, 3, 4, 25), int8(-4, 4), int8(-4, 4), -1.0, 2.5, false, true},
      {"clip covering the type", nhwc(1, 1, 1, 300), int8(-4, 4), int8(-4, 4), -100.0, 100.0, false, true},
      {"no clip", sizes({300}), int8(-4, 4), int8(-4, 4), -kInf, kInf, false, true},
      {"a shared buffer", sizes({300}), int8(-4, 4), int8(-4, 4), 0.0, kInf, true, false},
      {"the smallest tensors", sizes({12}), int8(-4, 4), int8(-4, 4), 0.0, kInf, false, true, &few},
      {"uint8 through the reals' table", sizes({300}), uint8(0, 6), uint8(0, 6), 0.5, 3.0, false, true},
      {"uint8, a shared buffer", sizes({300}), uint8(0, 6), uint8(0, 6), 0.5, 3.0, true, false},
      {"a table that is no clamp", sizes({300}), int8(-4, 4), int8(-8, 8), 0.0, 3.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int8_t>& values = c.values ? *c.values : codes;
    // The rows with uint8 types use the same bytes, read as unsigned codes.
    const Tensor t = tensor_of<int8_t>(c.shape, c.in, values);
    // The tensor passed as output lends its shape and type; the result comes back as a separate
    // buffer.
    const Buffer want = kernels::calculate_requantize(t, Tensor::create(c.shape, c.out, t.buffer()), c.min, c.max);
    // The bytes are copied so that changing them in place leaves the input tensor intact for the
    // comparisons below.
    Buffer computed = Buffer::from_slice(t.buffer().as_bytes());
    // Copying the handle shares the storage instead of duplicating it. The in-place routes must
    // then decline, since writing would change the bytes seen through the other handle.
    const Buffer other = c.shared ? computed : Buffer();
    const bool same_type = c.in == c.out;
    // Equal types need nothing but a clamp, while differing types need a map from code to code.
    // The one row with differing types is Int8 on both sides, as the second function requires.
    const bool taken = same_type ? kernels::clip_in_place(computed, Tensor::create(c.shape, c.out, Buffer()), c.min, c.max)
                                 : kernels::requantize_i8_in_place(computed, c.in, c.out, c.min, c.max);
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      EXPECT_EQ(computed, want);
    } else {
      EXPECT_EQ(computed, t.buffer());
    }
    if (c.shared) {
      // The second handle must still show the input bytes, whatever was done through the first.
      EXPECT_EQ(other, t.buffer());
    }
  }
}

// Between 8-bit types other than Int8 -> Int8 the reals' route maps each code alone, and the
// tensors past the smallest take a table of the 256 codes' results: the bytes of dequantizing,
// clipping and quantizing every element, in place too, and that route's own failure.
TEST(Requantize, EightBitTypesThroughRealsTakeTheirCodesTable) {
  std::vector<uint8_t> bytes;
  // 113 is odd, so 256 consecutive steps reach each of the byte values once, and 300 elements
  // cover them all with some repeated. The shape 1 x 3 x 4 x 25 holds exactly these 300.
  for (int v = 0; v < 300; ++v) bytes.push_back(static_cast<uint8_t>(v * 113 + 5));
  struct Case {
    const char* name;
    ElementType in, out;
    double min, max;
  };
  const Case cases[] = {
      {"uint8 clipped on both sides", uint8(0, 6), uint8(0, 6), 0.5, 3.0},
      {"uint8 relu (a clamp)", uint8(-1, 3), uint8(-1, 3), 0.0, kInf},
      {"uint8 to another uint8 range", uint8(-1, 3), uint8(-0.5, 1), -kInf, 0.75},
      {"uint8 to int8", uint8(-1, 3), int8(-2, 2), -kInf, kInf},
      {"int8 to uint8", int8(-4, 4), uint8(0, 5), 0.25, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor in = Tensor::create(nhwc(1, 3, 4, 25), c.in, Buffer::from_slice<uint8_t>(bytes));
    const Tensor out = shape_only(nhwc(1, 3, 4, 25), c.out);
    Tensor want = out;
    // The expectation takes the long way: the input becomes doubles, the doubles are clipped, and
    // storing them in the tensor quantizes them to its type.
    want.set_f64_array(kernels::clip_to_range(in.to_f64_array().view(), c.min, c.max));
    const Buffer got = kernels::calculate_requantize(in, out, c.min, c.max);
    for (size_t i = 0; i < bytes.size(); ++i)
      ASSERT_EQ(got.as_bytes()[i], want.buffer().as_bytes()[i]) << "index " << i << ", code " << int{bytes[i]};
    // Clipping in place keeps the element type, so it applies just to the rows whose input and
    // output types are equal.
    if (c.in == c.out) {
      Buffer computed = Buffer::from_slice<uint8_t>(bytes);
      ASSERT_TRUE(kernels::clip_in_place(computed, out, c.min, c.max));
      EXPECT_EQ(computed, want.buffer());
    }
  }
  // Unordered bounds fail as on the element route, and leave a buffer to be clipped as it was.
  const Tensor in = Tensor::create(sizes({300}), uint8(0, 6), Buffer::from_slice<uint8_t>(bytes));
  // The bounds are checked although the results would come from a table of codes, and the message
  // is that of the clip itself.
  EXPECT_EQ(error_of([&] { kernels::calculate_requantize(in, in, 2.0, 1.0); }), "invalid clipping bounds: min 2, max 1");
  Buffer computed = Buffer::from_slice<uint8_t>(bytes);
  // The in-place clip reports the unordered bounds by returning false and does not throw. Its
  // caller can then take the ordinary route, which raises the error above.
  EXPECT_FALSE(kernels::clip_in_place(computed, in, 2.0, 1.0));
  EXPECT_EQ(computed, in.buffer());
}

// The in-place clamp (a vector member per level) against the element step, at lengths around the
// vector widths.
TEST(Requantize, InPlaceClampMatchesTheElementSteps) {
  for (const auto& [min, max] : {std::pair{0.0, kInf}, std::pair{-1.0, 2.5}}) {
    // The lengths fall one below, on and one above 32 and 64, so that whole vectors, leftover
    // elements and tensors shorter than a vector are all met.
    for (std::size_t n : {1u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 255u, 1000u}) {
      std::vector<int8_t> codes(n);
      // Neighbouring codes differ by 101 modulo 256, so a result written to the wrong position is
      // unlikely to match by chance.
      for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<int8_t>(i * 101 + 7);
      const Tensor t = tensor_of<int8_t>(sizes({n}), int8(-4, 4), codes);
      Buffer computed = Buffer::from_slice(t.buffer().as_bytes());
      // The route has to accept here; a refusal would leave the codes unclipped and make the
      // comparison below meaningless.
      ASSERT_TRUE(kernels::clip_in_place(computed, Tensor::create(sizes({n}), int8(-4, 4), Buffer()), min, max));
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(static_cast<int8_t>(computed.as_bytes()[i]), i8_stepped(codes[i], int8(-4, 4), int8(-4, 4), min, max))
            << "index " << i << " of " << n << ", code " << int{codes[i]} << ", clip [" << min << ", " << max << "]";
    }
  }
}

TEST(Requantize, DequantizeComputesInDoublePrecision) {
  const Tensor in = tensor_of<uint8_t>(sizes({4}), uint8(-1, 3), {0, 1, 77, 255});
  const Buffer b = kernels::calculate_requantize(in, shape_only(sizes({4})), -kInf, kInf);
  const auto [s, z] = in.element_type().scale_and_zero_point();
  const std::vector<uint8_t> q = {0, 1, 77, 255};
  // The product is formed in double and narrowed to float once at the end. Narrowing the scale
  // first could change the last bit.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(b.as_slice<float>()[i], static_cast<float>((int(q[i]) - z) * s));
  // A NaN passes the unbounded clamp and meets the output type's rule.
  const Tensor nan = tensor_of<float>(sizes({1}), {}, {std::numeric_limits<float>::quiet_NaN()});
  const Buffer quantized = kernels::calculate_requantize(nan, shape_only(sizes({1}), uint8(-1, 1)), -kInf, kInf);
  // The expectation asks the quantizer itself what a NaN becomes, so the test ties the kernel to
  // that rule without fixing a code of its own.
  EXPECT_EQ(quantized.as_slice<uint8_t>()[0], npu_alu::quantize_u8(kNan, uint8(-1, 1).zero_point(), uint8(-1, 1).scale()));
}

// A lowered Int32 bias of H x X x Wo x Wl x Cl x 3 words.
Tensor lowered_bias(uint64_t H, uint64_t X, uint64_t Wo, uint64_t Wl, uint64_t Cl, uint64_t G, uint64_t Cg, uint64_t width) {
  using npu_ir_common::Axis;
  npu_ir_common::LoweredBiasShape shape;
  shape.axis_size_map = npu_ir_common::AxisSizeMap({{Axis::HeightOuter, H}, {Axis::GroupOuter, X}, {Axis::WidthOuter, Wo},
                                                    {Axis::Width, Wl}, {Axis::Channel, Cl}, {Axis::Height, 3}});
  // The original sizes may be smaller than the lowered ones: 3 channels in a lowered width of 4
  // leave one channel as padding. The kernel needs them to tell real channels from padding.
  shape.original_group = G;
  shape.original_group_channels = Cg;
  shape.original_width = width;
  std::vector<int32_t> words(H * X * Wo * Wl * Cl * 3);
  // Numbering from 100 gives each word its own value, so a misplaced word is noticed, and keeps
  // the bias words apart from the small shift values.
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<int32_t>(100 + i);
  return tensor_of<int32_t>(npu_ir_common::TensorShape(shape), ElementType::int32_unit_scale(), words);
}

TEST(AnnotateBias, WordsOfEveryChannelBesideItsBias) {
  // Scale products of 1, 4 and 2^-6: shifts 1, 3 and -5 with the multiplier 2^30.
  const Tensor bias = lowered_bias(1, 1, 1, 1, 4, 1, 3, 4);
  // The two scales of 0.5 cancel, which leaves the filter scales themselves as the factors. A
  // multiplier of 2^30 stands for one half, so 4 is one half times 2^3 and 1/64 is one half times
  // 2^-5.
  const std::vector<double> scales = {1.0, 4.0, 1.0 / 64};
  const Buffer b = kernels::calculate_annotate_bias(bias, scales, 0.5, 0.5);
  const auto w = b.as_slice<int32_t>();
  // Four lowered channels of three words make 12 bias words, followed by 12 parameter words.
  ASSERT_EQ(w.size(), 24u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(w[i], int32_t(100 + i));
  // A channel's parameters are a left shift, the multiplier and a right shift. The shift of -5 is
  // therefore stored as a left shift of 0 and a right shift of 5. The fourth channel is padding
  // and gets zeros.
  const std::vector<int32_t> params = {1, 1 << 30, 0, 3, 1 << 30, 0, 0, 1 << 30, 5, 0, 0, 0};
  EXPECT_EQ(std::vector<int32_t>(w.begin() + 12, w.end()), params);

  // One filter scale serves every channel; each HeightOuter position repeats the words after its
  // own bias words.
  const Tensor two = lowered_bias(2, 1, 1, 1, 4, 1, 3, 4);
  const auto v = kernels::calculate_annotate_bias(two, std::vector<double>{1.0}, 0.5, 0.5);
  const auto x = v.as_slice<int32_t>();
  // Each of the two outer positions holds 12 bias words and 12 parameter words. The second block
  // starts at word 24, and its bias words continue from 112.
  ASSERT_EQ(x.size(), 48u);
  for (size_t h = 0; h < 2; ++h) {
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(x[h * 24 + i], int32_t(100 + h * 12 + i));
    // Nine words are compared, three for each of the three original channels; the padding
    // channel's words are left out.
    EXPECT_EQ(std::vector<int32_t>(x.begin() + h * 24 + 12, x.begin() + h * 24 + 21),
              (std::vector<int32_t>{1, 1 << 30, 0, 1, 1 << 30, 0, 1, 1 << 30, 0}));
  }
  // A plain shape of three sizes has no lowered axes to read the layout from, so it is refused by
  // name.
  EXPECT_EQ(error_of([] { kernels::calculate_annotate_bias(tensor_of<int32_t>(sizes({3}), ElementType::int32_unit_scale(), {1, 2, 3}), std::vector<double>{1.0}, 1, 1); }),
            "tensor shape([3]) should be a lowered bias.");
  // More channels than the lowered width holds: the regrouping's reshape refuses.
  EXPECT_TRUE(error_of([] { kernels::calculate_annotate_bias(lowered_bias(1, 1, 1, 1, 4, 1, 5, 4), std::vector<double>{1.0}, 1, 1); })
                  .starts_with("invalid new shape("));
}

TEST(FrameConversions, Table) {
  using npu_ir_common::ElementKind;
  const std::pair<ElementKind, uint32_t> codes[] = {{ElementKind::Int4, 0}, {ElementKind::DoubleInt4, 0}, {ElementKind::Int8, 1},
                                                    {ElementKind::Float8e4m3, 2}, {ElementKind::Float8e5m2, 3}, {ElementKind::Bfloat16, 4}};
  for (const auto& [k, c] : codes) EXPECT_EQ(calculate::tu_data_type_code(k), c);
  // These kinds have no code in the table, and asking for one is treated as a broken internal
  // assumption, not as a default.
  for (ElementKind k : {ElementKind::Float32, ElementKind::Uint8, ElementKind::Int4Decoded}) {
    EXPECT_EQ(error_of([&] { calculate::tu_data_type_code(k); }), "internal error: entered unreachable code");
  }
  EXPECT_EQ(calculate::saturate_i8(300), 127);
  EXPECT_EQ(calculate::saturate_i8(-129), -128);
  EXPECT_EQ(calculate::saturate_i16(-40000), -32768);
  EXPECT_EQ(calculate::saturate_i16(1234), 1234);
  // 1000 is above 448, the largest finite value of this format, which has no infinity. The result
  // saturates to 0x7E, the code of 448, while the format with five exponent bits below keeps
  // infinity as 0x7C.
  EXPECT_EQ(calculate::to_f8_e4(1000.0f), 0x7E);
  EXPECT_EQ(calculate::to_f8_e5(std::numeric_limits<float>::infinity()), 0x7C);
  EXPECT_EQ(calculate::add_canonicalized(1.5f, 2.25f), 3.75f);
}

TEST(PassThrough, Table) {
  ExecutorFixture f;
  const TensorIndex a = f.add_empty(sizes({2, 3}));
  const TensorIndex same = f.add_empty(sizes({2, 3}));
  const TensorIndex other = f.add_empty(sizes({3, 2}));
  const TensorIndex q1 = f.add_empty(sizes({2, 3}), int8(-1, 1));
  const TensorIndex q2 = f.add_empty(sizes({2, 3}), int8(-2, 2));
  // Index 99 is not in the tensor map. The rows that use it show that these operators are decided
  // from their own fields without looking a tensor up.
  const TensorIndex missing(99);
  // A concatenation of one input copies it, while one with no inputs has nothing to pass on.
  op::Concatenation one, none;
  one.inputs = {a};
  // An empty permutation counts as the identity, just like {0, 1, 2}.
  op::Permute identity, swapped, empty_perm;
  identity.perm = {0, 1, 2};
  swapped.perm = {0, 2, 1};
  op::LowLevelTranspose sliced{missing, missing};
  // The slice alone rules this transpose out, since its other fields keep their defaults.
  sliced.input_slice = {{npu_ir_common::Axis::Width, {0, 1}}};
  op::LowLevelMask mask;
  mask.input = missing;
  mask.output = missing;
  // Equal shapes are not enough for a row to be true. A requantization between equal types passes
  // through without a clip but not with one, and a retype changes the meaning of the codes even
  // though the shape stays.
  const std::pair<npu_ir::OperatorOption, bool> rows[] = {
      {op::Reshape{a, same}, true},
      {op::Reshape{a, other}, false},
      {op::Requantize{q1, q1, {-kInf, kInf}}, true},
      {op::Requantize{q1, q1, {0, 1}}, false},
      {op::Quantize{a, q1}, false},
      {op::Retype{q1, q2}, false},
      {one, true},
      {none, false},
      {identity, true},
      {swapped, false},
      {empty_perm, true},
      {mask, true},
      {sliced, false},
      {op::Noop{missing, missing}, true},
      {op::Bridge{missing, missing}, true},
      {op::LowLevelRetype{a, same}, false},
      {op::Move{a, same}, false},
      {op::Sigmoid{a, same}, false},
  };
  for (const auto& [option, want] : rows) {
    EXPECT_EQ(calculate::is_pass_through(option, f.map, {}), want) << npu_ir::debug_string(option);
  }
  // A reshape has to compare shapes, so it does look its tensors up. The input comes first, which
  // is why 99 is reported and not 98.
  EXPECT_EQ(error_of([&] { calculate::is_pass_through(op::Reshape{missing, TensorIndex(98)}, f.map, {}); }),
            "no tensor exists for 99");
  // The address rules decide for the low-level kinds when both addresses are known.
  calculate::AddressMap addresses = {{a, 7}, {other, 7}};
  EXPECT_TRUE(calculate::is_pass_through(op::Move{a, other}, f.map, addresses));
}

// Operators that keep the shape but move or change values are computed, not passed through.
TEST(PassThrough, ShapeKeepingMovesAreComputed) {
  ExecutorFixture f;
  const TensorIndex a = f.add_empty(sizes({4, 4}));
  const TensorIndex same = f.add_empty(sizes({4, 4}));
  const TensorIndex la = f.add_empty(nhwc(1, 2, 2, 3));
  const TensorIndex lsame = f.add_empty(nhwc(1, 2, 2, 3));
  // The three slices keep the 4 x 4 shape and differ in where they start and how they step, so a
  // test that compared shapes alone would wrongly pass the last two through.
  op::Slice all{a, same}, reversed{a, same}, shifted{a, same};
  all.offset = {0, 0};
  all.steps = {1, 1};
  reversed.offset = {0, 3};
  reversed.steps = {1, -1};
  shifted.offset = {1, 0};
  shifted.steps = {1, 1};
  op::Pad no_pad{a, same}, pad{a, same};
  no_pad.pad = {{0, 0}, {0, 0}};
  pad.pad = {{1, 0}, {0, 0}};
  op::LowLevelPad ll_pad{a, same};
  ll_pad.padding_top = 1;
  op::LowLevelSlice ll_slice{a, same};
  ll_slice.offset = 2;
  op::LowLevelTranspose broadcast{a, same};
  broadcast.broadcast_axes = {Axis::Height};
  // The two transposes differ in their labels: the unlabeled square shape does not say which axis
  // went where, while the labeled tensors have the same axis order on both sides and pass through.
  const std::pair<npu_ir::OperatorOption, bool> rows[] = {
      {all, true},          {reversed, false}, {shifted, false},        {op::Transpose{a, same}, false},
      {op::Transpose{la, lsame}, true}, {no_pad, true}, {pad, false}, {ll_pad, false},
      {ll_slice, false},    {broadcast, false},
  };
  for (const auto& [option, want] : rows) {
    EXPECT_EQ(calculate::is_pass_through(option, f.map, {}), want) << npu_ir::debug_string(option);
  }

  // Through the entry: a reversing slice of the same shape reverses.
  const std::vector<float> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const TensorIndex in = f.add(sizes({10}), type_of(ElementKind::Float32), ten);
  const TensorIndex out = f.add_empty(sizes({10}), type_of(ElementKind::Float32));
  op::Slice back{in, out};
  // Starting at 9 and stepping by -1, output position i takes input position 9 - i.
  back.offset = {9};
  back.steps = {-1};
  f.run(back);
  EXPECT_EQ(f.stored<float>(out), (std::vector<float>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  // An unlabeled square transpose names no axis order: refused, not its input returned.
  const TensorIndex sq = f.add(sizes({2, 2}), type_of(ElementKind::Float32), std::vector<float>{1, 2, 3, 4});
  const TensorIndex sq_out = f.add_empty(sizes({2, 2}), type_of(ElementKind::Float32));
  EXPECT_EQ(f.run_error(op::Transpose{sq, sq_out}), "AxisSizeMap cannot be retreived");
}

// Records the interpreter calls; its tensors are plain byte vectors.
struct FakeInterpreter final : calculate::TfliteInterpreter {
  std::vector<std::string> calls;
  // Tensors 0 and 1 serve as inputs and tensor 2 as the output. The 9s in tensor 1 are a marker
  // that shows whether an input was written.
  std::map<int32_t, std::vector<uint8_t>> tensors = {{0, std::vector<uint8_t>(4)}, {1, {9, 9}}, {2, std::vector<uint8_t>(4)}};
  bool fail_invoke = false;
  // The comma expression records the call and then yields true, so these steps succeed.
  bool build_model(std::vector<uint8_t>) override { return calls.push_back("model"), true; }
  bool create_builder() override { return calls.push_back("builder"), true; }
  bool build() override { return calls.push_back("build"), true; }
  bool allocate_tensors() override { return calls.push_back("allocate"), true; }
  // The span refers to the stored vector, so a caller that writes to it changes the interpreter's
  // tensor directly. An unknown index gives no span and adds no entry to the map.
  std::optional<std::span<uint8_t>> tensor(int32_t i) override {
    auto it = tensors.find(i);
    if (it == tensors.end()) return std::nullopt;
    return std::span<uint8_t>(it->second);
  }
  // The call is recorded before the possible failure. On success each output byte is the byte of
  // tensor 0 plus one, which shows that the input was in place by then.
  bool invoke() override {
    calls.push_back("invoke");
    if (fail_invoke) return false;
    for (size_t k = 0; k < 4; ++k) tensors[2][k] = static_cast<uint8_t>(tensors[0][k] + 1);
    return true;
  }
  std::vector<int32_t> outputs() override { return {2}; }
};

// A TensorFlow Lite flatbuffer of one subgraph with the given input tensor indices.
std::vector<uint8_t> tflite_model(std::vector<int32_t> inputs) {
  tflite::ModelT m;
  m.version = 3;
  auto g = std::make_unique<tflite::SubGraphT>();
  g->inputs = std::move(inputs);
  g->outputs = {2};
  // Three tensors make the indices 0 to 2 valid for the inputs and the output.
  for (int i = 0; i < 3; ++i) g->tensors.push_back(std::make_unique<tflite::TensorT>());
  m.subgraphs.push_back(std::move(g));
  // The tensors keep their default buffer index 0, so the model needs a buffer at that index, even
  // an empty one.
  m.buffers.push_back(std::make_unique<tflite::BufferT>());
  flatbuffers::FlatBufferBuilder fbb;
  // The identifier goes into the header of the flatbuffer, where a loader can recognise the model
  // format.
  fbb.Finish(tflite::Model::Pack(fbb, &m), tflite::ModelIdentifier());
  // The bytes are copied out because the builder owns its memory and is destroyed on return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

TEST(TfliteSubModel, CallOrderInputsAndTexts) {
  const Buffer four = Buffer::from_slice<uint8_t>(std::vector<uint8_t>{1, 2, 3, 4});
  const Buffer two = Buffer::from_slice<uint8_t>(std::vector<uint8_t>{5, 6});
  {
    // Two model inputs, three buffers: the third is ignored.
    FakeInterpreter fake;
    // Buffers are paired with the model's inputs by position, so the four bytes go to tensor 0 and
    // the first pair to tensor 1.
    const auto out = calculate::calculate_tflite(tflite_model({0, 1}), std::vector<Buffer>{four, two, two}, fake);
    // The order matters because the input tensors have memory to fill after allocation and must be
    // filled before the invocation. The writes are not in this list; the bytes checked below prove
    // them.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"model", "builder", "build", "allocate", "invoke"}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(out[0].as_bytes().begin(), out[0].as_bytes().end()), (std::vector<uint8_t>{2, 3, 4, 5}));
    EXPECT_EQ(fake.tensors[1], (std::vector<uint8_t>{5, 6}));
  }
  {
    // One buffer: the second input keeps what allocation gave it.
    FakeInterpreter fake;
    calculate::calculate_tflite(tflite_model({0, 1}), std::vector<Buffer>{four}, fake);
    EXPECT_EQ(fake.tensors[1], (std::vector<uint8_t>{9, 9}));
  }
  FakeInterpreter fake;
  // The inputs are listed as 1 and then 0, so the single buffer of 4 bytes meets tensor 1, which
  // holds 2. The pairing follows the model's list and not the tensor numbers.
  EXPECT_EQ(error_of([&] { calculate::calculate_tflite(tflite_model({1, 0}), std::vector<Buffer>{four}, fake); }),
            "input tensor#1(2B) has given invalid buffer(4B)");
  fake.fail_invoke = true;
  EXPECT_EQ(error_of([&] { calculate::calculate_tflite(tflite_model({0}), std::vector<Buffer>{four}, fake); }),
            "failed to invoke interpreter");
  // The interpreter is still set to fail its invocation, yet the text is about loading: three
  // bytes are no model, and that is found before anything runs.
  EXPECT_EQ(error_of([&] { calculate::calculate_tflite({1, 2, 3}, {}, fake); }), "failed to load tflite model from buffer");
  // The same call without an interpreter argument fails with its own text, even though the model
  // and the buffer are valid.
  EXPECT_EQ(error_of([&] { calculate::calculate_tflite(tflite_model({0}), std::vector<Buffer>{four}); }),
            "TensorFlow Lite interpreter is not available");
}

}  // namespace
}  // namespace npu_executor_common::testing
