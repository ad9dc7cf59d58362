// The normalize family over lowered and projection layouts: the channel-row kernels, TopOne's
// direct path, the lowered softmax steps, LowLevelTrim and LowLevelReshape.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "normalize_testing.h"
#include "npu_alu/activation_function.h"
#include "npu_alu/bf16.h"
#include "npu_alu/float_operations.h"
#include "npu_alu/vantorin_fp_group.h"
#include "npu_config/config.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common {
namespace {

using namespace normalize_test_names;


// A lowered activation tensor of the type with pseudo-random codes in every stored byte.
Tensor lowered_tensor(const LoweredActivationShape& shape, ElementType et, unsigned seed) {
  Tensor t = Tensor::create(TensorShape(shape), std::move(et), Buffer());
  // The buffer is still empty here, so `byte_size()` has to follow from shape and element type. It
  // covers the layout's padding too, which is why padding bytes also receive random codes.
  std::vector<uint8_t> bytes(t.byte_size());
  // A fixed seed gives the same `std::mt19937` sequence on every run, so a failing lane can be
  // reproduced. The cast below keeps the low eight bits of each draw.
  std::mt19937 gen(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
  t.set_buffer(npu_ir_common::Storage::from_vec_u8(std::move(bytes)));
  return t;
}

// The codes of each lane (Batch, HeightOuter, Height, Width) read through the tensor's own view,
// ChannelOuter outer and Channel inner.
template <class T>
std::vector<std::vector<T>> lanes_of(const Tensor& t) {
  // Lanes come out with width running fastest, then height, outer height and batch. The tests
  // index expected and actual lanes by the same number, so this loop order is the shared
  // convention between them.
  const auto& s = t.shape().as_lowered_activation();
  const npu_utils::NdView<const T> v = t.view<T>();
  // Looking each axis up in the shape's own map keeps the helper independent of the order in which
  // a layout stores its axes.
  const auto pos = [&](Axis a) { return s.axis_size_map.index_of(a); };
  std::vector<std::vector<T>> lanes;
  std::vector<uint64_t> idx(v.ndim());
  for (uint64_t n = 0; n < s.batch(); ++n)
    for (uint64_t ho = 0; ho < s.outer_partitions(); ++ho)
      for (uint64_t h = 0; h < s.inner_height(); ++h)
        for (uint64_t w = 0; w < s.width(); ++w) {
          // Combined channel `co * inner_channel + c` lands at that position of the lane. With an
          // inner channel size of 3, partition 2 and channel 1 become element 7.
          std::vector<T> lane;
          for (uint64_t co = 0; co < s.inner_partitions(); ++co)
            for (uint64_t c = 0; c < s.inner_channel(); ++c) {
              idx[pos(Axis::Batch)] = n;
              idx[pos(Axis::HeightOuter)] = ho;
              idx[pos(Axis::Height)] = h;
              idx[pos(Axis::Width)] = w;
              idx[pos(Axis::ChannelOuter)] = co;
              idx[pos(Axis::Channel)] = c;
              lane.push_back(v.at(idx));
            }
          lanes.push_back(std::move(lane));
        }
  return lanes;
}

TEST(LoweredRows, L2NormalizationPerLaneWithZeroChannelPadding) {
  // Four outer heights by width 3 give the 12 lanes asserted below. Each lane joins 16 partitions
  // of 3 channels into 48 values.
  const auto shape = LoweredActivationShape::from_sizes_hwc(1, 4, 16, 1, 3, 3);
  const ElementType in_type = ElementType::new_int8(2, 0.05), out_type = ElementType::new_int8(-1, 1.0 / 128);
  TensorMap map;
  const Tensor in = lowered_tensor(shape, in_type, 4);
  const TensorIndex ii = map.push(in);
  // The output is pushed with an empty buffer because the arm takes its shape and element type
  // from here and hands the result back as a separate buffer.
  const TensorIndex oi = map.push(Tensor::create(TensorShape(shape), out_type, Buffer()));
  const Buffer got = calculate::calculate_arm(op::LowLevelL2Normalization{ii, ii, ii, ii, oi, {}}, map);
  ASSERT_EQ(got.len(), in.byte_size());
  // The arm returns raw bytes. Attaching them to a copy of the output tensor lets `lanes_of` read
  // them through the output's layout.
  Tensor out = map.index(oi);
  out.set_buffer(got);
  const auto want_lanes = lanes_of<int8_t>(in);
  const auto got_lanes = lanes_of<int8_t>(out);
  ASSERT_EQ(want_lanes.size(), 12u);
  for (size_t l = 0; l < want_lanes.size(); ++l) {
    // The reference kernel sees one lane as a 1 x 48 matrix, so equality shows that the norm is
    // taken over all partitions of a lane together and that no other lane leaks in. The arguments
    // 2 and -1 repeat the zero points of `in_type` and `out_type`.
    const uint64_t n = want_lanes[l].size();
    auto ref = npu_alu::lp_normalization<int8_t>(npu_utils::NdArray<int8_t>::from_vec({1, n}, want_lanes[l]), 2, -1, 2);
    EXPECT_EQ(ref.view().to_vec(), got_lanes[l]) << "lane " << l;
  }
  // Everything outside the view is channel padding: zero whatever the zero point.
  size_t nonzero_outside = 0, inside = 0;
  for (const auto& lane : got_lanes) inside += lane.size();
  // This count runs over the whole buffer, lanes included. Padding of zeros adds nothing to it, so
  // the total cannot pass the 12 * 48 = 576 lane entries.
  for (int8_t b : values<int8_t>(got)) nonzero_outside += b != 0;
  EXPECT_LE(nonzero_outside, inside);
  // Input and output may be the same Int8 tensor. The next case changes just the output's element
  // type to UInt8, and that is refused.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelL2Normalization{ii, ii, ii, ii, ii, {}}, map); }),
            npu_utils::testing::kNoError);
  const TensorIndex u = map.push(Tensor::create(TensorShape(shape), ElementType::new_uint8(0, 1.0), Buffer()));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelL2Normalization{ii, ii, ii, ii, u, {}}, map); }),
            "not implemented: LowLevelL2Normalization");
}

TEST(LoweredRows, SoftmaxDiscountsEachLanesDummies) {
  const auto shape = LoweredActivationShape::from_sizes_hwc(1, 4, 16, 1, 2, 3);
  const Tensor in = lowered_tensor(shape, ElementType::new_uint8(0, 0.1), 9);
  const auto table = npu_alu::exp_table(0.1, 1.0f);
  const uint64_t access = shape.last_dim_access_size();
  // Each of the 16 partitions stores `access` channel slots of which 3 are in use, so a row
  // carries this many padding slots. The kernel expects them to be counted among the dummies.
  const int32_t unused = int32_t(16 * (access - 3));
  std::vector<int32_t> dummies(8, unused);
  // Lane 1 gets one dummy beyond the layout's padding, so a kernel that used one common count for
  // all lanes would fail on it.
  dummies[1] = unused + 1;
  const Buffer got = kernels::calculate_low_level_softmax<uint8_t>(in, table.view(), 8, dummies);
  Tensor out = in;
  out.set_buffer(got);
  const auto lanes = lanes_of<uint8_t>(in), result = lanes_of<uint8_t>(out);
  for (size_t l = 0; l < lanes.size(); ++l) {
    // The reference works on the 48 visible channels without padding, so the padding share is
    // taken off again. That leaves 1 for lane 1 and 0 for the other seven.
    const int32_t d = dummies[l] - unused;
    auto ref = npu_alu::softmax<uint8_t>(npu_utils::NdArray<uint8_t>::from_vec({1, lanes[l].size()}, lanes[l]),
                                         table.view(), 8, d);
    EXPECT_EQ(ref.view().to_vec(), result[l]) << l;
  }
  // A count list shorter than the lanes leaves rows out, which the layout cannot take.
  dummies.pop_back();
  EXPECT_EQ(error_of([&] { kernels::calculate_low_level_softmax<uint8_t>(in, table.view(), 8, dummies); }),
            "ShapeError/IncompatibleShape: incompatible shapes");
}

TEST(LoweredRows, DummyCountsCoverThePaddingRows) {
  const auto shape = LoweredActivationShape::from_sizes_hwc(1, 4, 16, 2, 1, 3);
  // The original has 40 channels while the layout offers 16 * 3 = 48, so even a fully populated
  // row has 8 visible slots to discount on top of its padding.
  const LabeledShape original = LabeledShape::from_four_sizes(1, 3, 1, 40);
  const auto counts = kernels::low_level_softmax_dummy_counts(original, shape);
  const int32_t full = static_cast<int32_t>(16 * shape.last_dim_access_size());
  // There is one count per row of the stored layout: 4 outer by 2 inner heights, times the aligned
  // width. Positions that exist through width alignment therefore need an entry as well.
  ASSERT_EQ(counts.size(), 8 * shape.aligned_width());
  EXPECT_EQ(counts.front(), full - 40);
  EXPECT_EQ(counts.back(), full);  // height row 3 lies beyond the original 3 rows
}

TEST(TopOne, DirectPathAgreesWithUnloweringAndArgMax) {
  const LabeledShape original = LabeledShape::from_four_sizes(2, 1, 1, 10);
  Tensor labeled = Tensor::create(TensorShape(original), ElementType::new_int8(0, 1.0), Buffer());
  // Batch 0 holds its maximum 9 at channels 1, 2 and 7, so the tie rule decides the answer. Batch
  // 1 ties everywhere at the lowest Int8 code, which catches a search that starts from -128 and
  // demands a strictly greater value before it records an index.
  const std::vector<int8_t> codes = {5, 9, 9, -3, 0, 1, 2, 9, -128, 4, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128};
  labeled.set_buffer(Buffer::from_slice<int8_t>(codes));
  Tensor lowered = labeled;
  // Ten channels are spread over 16 partitions of one channel, leaving six slots with no original
  // channel. The expected index 9 for batch 1 requires that these slots never win a tie.
  lowered.lower(LoweredActivationShape::from_sizes_hcw(2, 2, 16, 1, 1, 1));
  TensorMap map;
  const TensorIndex in = map.push(lowered);
  const TensorIndex out = map.push(Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2}),
                                                   ElementType(ElementKind::Int64), Buffer()));
  // The axis number refers to the original labeled shape, which travels with the op, and not to a
  // position in the lowered layout.
  const uint64_t channel = original.axis_size_map.index_of(Axis::Channel);
  // With the flag false the first of equal maxima wins: channel 1 in batch 0, channel 0 in batch
  // 1. With it true the last one wins, giving 7 and 9.
  EXPECT_EQ(values<int64_t>(calculate::calculate_arm(op::TopOne{in, out, original, channel, false}, map)),
            (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(values<int64_t>(calculate::calculate_arm(op::TopOne{in, out, original, channel, true}, map)),
            (std::vector<int64_t>{7, 9}));  // every code of the second batch is -128
  // `out` has an unlabeled shape, so using it as the input triggers the layout check. The test
  // looks for a fragment of the message and leaves the rest of the wording free.
  const std::string refused = error_of([&] { calculate::calculate_arm(op::TopOne{out, out, original, channel, true}, map); });
  EXPECT_NE(refused.find("should be a lowered activation."), std::string::npos) << refused;
}

}  // namespace
}  // namespace npu_executor_common

namespace npu_executor_common {
namespace {


// A dense projection: partition axis N (n), in-slice axis H (h), tail axis C (c) with the
// tail alignment; strides row-major over (n, h, c).
ProjectionShape projection(uint64_t n, uint64_t h, uint64_t c, uint64_t alignment) {
  ProjectionShape s;
  // Rounds the tail up to the alignment: 6 with alignment 8 becomes 8, and 1 with alignment 4
  // becomes 4. The outer strides are built on this padded size, so `projection(2, 2, 8, 8)` has
  // strides 16, 8 and 1.
  const uint64_t ac = (c + alignment - 1) / alignment * alignment;
  s.partitioning_shape = Projection({AxisDesc(n, static_cast<int64_t>(h * ac), AxisTag::label("N"))});
  s.in_slice_shape = Projection({AxisDesc(h, static_cast<int64_t>(ac), AxisTag::label("H"))});
  s.tail_shape = Projection({AxisDesc(c, 1, AxisTag::label("C"))});
  s.tail_shape_alignment = alignment;
  return s;
}

// `data` has to cover the padded tail, not just the visible entries. A shape with tail 6 and
// alignment 8 under 2 x 2 rows takes 32 values.
template <class T>
Tensor projected(const ProjectionShape& s, ElementType et, const std::vector<T>& data) {
  return Tensor::create(TensorShape(s), std::move(et), Buffer::from_slice<T>(std::span<const T>(data)));
}

std::vector<bf16> random_bf16(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  // The standard does not fix the exact output of this distribution, so values can differ between
  // standard libraries. The tests derive their expectations from the generated vector and do not
  // depend on particular numbers.
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  std::vector<bf16> v(n);
  for (bf16& x : v) x = bf16::from_f32(d(gen));
  return v;
}

TEST(LoweredSoftmaxSteps, MaxSumAndNormalizeAlongTheTail) {
  TensorMap map;
  std::vector<bf16> x = random_bf16(2 * 2 * 8, 21);
  x[8] = bf16{0x7FC0};   // a NaN first in row 1 stays the maximum
  x[21] = bf16{0x7FC0};  // a later NaN is skipped
  const TensorIndex in = map.push(projected(projection(2, 2, 8, 8), ElementType::bfloat16(), x));
  // The default element type is Float32. Alignment 4 places every row's result at the start of a
  // group of four, so results sit at 0, 4, 8 and 12 and the other slots are padding.
  const TensorIndex out = map.push(Tensor::create(TensorShape(projection(2, 2, 1, 4)), {}, Buffer()));
  const std::vector<uint64_t> tail = {2};
  const auto maxima = values<float>(calculate::calculate_arm(op::LowLevelMax{in, out, tail}, map));
  ASSERT_EQ(maxima.size(), 16u);
  std::vector<float> m(4);
  for (size_t r = 0; r < 4; ++r) {
    // Starting from the first element and using a strict `>` gives the NaN rule under test:
    // nothing compares greater than a leading NaN, and a later NaN never compares greater than
    // `best`.
    float best = x[r * 8].to_f32();
    for (size_t i = 1; i < 8; ++i)
      if (x[r * 8 + i].to_f32() > best) best = x[r * 8 + i].to_f32();
    m[r] = best;
    if (r == 1) EXPECT_TRUE(std::isnan(maxima[r * 4]));
    else EXPECT_EQ(maxima[r * 4], best) << r;
    // The slots after each result must be zero, not left over or repeated values.
    EXPECT_EQ(maxima[r * 4 + 1], 0.0f);
    EXPECT_EQ(maxima[r * 4 + 3], 0.0f);
  }
  // The NaNs have to go before the next steps, because a NaN would spread through the sums and
  // `EXPECT_EQ` never holds for NaN.
  x[8] = bf16::from_f32(0.5f);
  x[21] = bf16::from_f32(0.25f);
  const TensorIndex clean = map.push(projected(projection(2, 2, 8, 8), ElementType::bfloat16(), x));
  for (size_t r = 0; r < 4; ++r) {
    // The maxima are computed again because rows 1 and 2 just changed. The start value lies far
    // below the generated range of -3 to 3.
    m[r] = -1e9f;
    for (size_t i = 0; i < 8; ++i) m[r] = std::max(m[r], x[r * 8 + i].to_f32());
  }
  // This operand has alignment 1, so its four maxima lie side by side, unlike the padded `out`.
  // The steps must address each tensor by its own strides.
  const TensorIndex mx = map.push(projected(projection(2, 2, 1, 1), {}, m));
  const auto sums = values<float>(calculate::calculate_arm(op::GetSumOfExps{clean, mx, out, 2.0f, tail}, map));
  std::vector<float> s(4);
  for (size_t r = 0; r < 4; ++r) {
    float part = 0;
    // Exponentials are grouped in fours and the group results added in order. Float addition is
    // not associative, so the exact comparison below needs the reference to follow the same
    // grouping.
    for (size_t g = 0; g < 8; g += 4) {
      std::array<float, 4> e{};
      // The scale applies to the input alone and the maximum is subtracted unscaled. With x = 1.5,
      // scale 2 and maximum 2 the exponent is 1.5 * 2 - 2 = 1.
      for (size_t k = 0; k < 4; ++k) e[k] = npu_alu::fp_unit_exp(x[r * 8 + g + k].to_f32() * 2.0f - m[r]);
      part += npu_alu::vantorin_fp_group(e, 4)[0];
    }
    s[r] = part;
    EXPECT_EQ(sums[r * 4], part) << r;
  }
  const TensorIndex sx = map.push(projected(projection(2, 2, 1, 1), {}, s));
  // The result has the input's 32 entries in bf16, although `out` describes 16 Float32 slots.
  // Reading it as `uint16_t` makes the comparison with `bits` exact.
  const auto y = values<uint16_t>(calculate::calculate_arm(op::NormalizeExps{clean, mx, sx, out, 2.0f, tail}, map));
  ASSERT_EQ(y.size(), 32u);
  for (size_t i = 0; i < 32; ++i) {
    const float want = npu_alu::fp_unit_div(npu_alu::fp_unit_exp(x[i].to_f32() * 2.0f - m[i / 8]), s[i / 8]);
    EXPECT_EQ(y[i], bf16::from_f32(want).bits) << i;
  }
}

TEST(LoweredSoftmaxSteps, PartitionTargetsRepeatTheRowAndRefusals) {
  TensorMap map;
  const std::vector<bf16> x = random_bf16(2 * 2 * 8, 5);
  const TensorIndex in = map.push(projected(projection(2, 2, 8, 8), ElementType::bfloat16(), x));
  const TensorIndex out = map.push(Tensor::create(TensorShape(projection(2, 2, 1, 1)), {}, Buffer()));
  // The numbers count the projection's axes in the order partition, in-slice, tail, so 0 and 2
  // reduce over N and C and leave one maximum for each H.
  const std::vector<uint64_t> targets = {0, 2};
  const auto maxima = values<float>(calculate::calculate_arm(op::LowLevelMax{in, out, targets}, map));
  ASSERT_EQ(maxima.size(), 4u);
  for (size_t h = 0; h < 2; ++h) {
    float best = -1e9f;
    for (size_t n = 0; n < 2; ++n)
      for (size_t c = 0; c < 8; ++c) best = std::max(best, x[(n * 2 + h) * 8 + c].to_f32());
    EXPECT_EQ(maxima[h], best);       // N = 0
    EXPECT_EQ(maxima[2 + h], best);   // N = 1 repeats it
  }
  // Six visible entries in a tail padded to eight do not split into whole groups of four, unlike
  // the tails of eight used elsewhere. The data still has to fill all 32 slots.
  const TensorIndex six = map.push(projected(projection(2, 2, 6, 8), ElementType::bfloat16(), random_bf16(32, 1)));
  const TensorIndex mx = map.push(projected(projection(2, 2, 1, 1), {}, std::vector<float>(4, 0.0f)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::GetSumOfExps{six, mx, out, 1.0f, {2}}, map); }),
            "ShapeError/IncompatibleShape: incompatible shapes");
  const TensorIndex flat = map.push(Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{4}),
                                                    ElementType::bfloat16(), Buffer::from_slice<bf16>(random_bf16(4, 2))));
  // `rfind` with position 0 can match at the very start only, so this is a prefix test and the end
  // of the message may vary.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::NormalizeExps{flat, mx, mx, out, 1.0f, {0}}, map); })
                .rfind("invalid input tensor shape for NormalizeExps", 0),
            0u);
  // `mx` holds Float32, while the maximum step reads its input as bf16. The type check on the view
  // reports the mismatch.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelMax{mx, out, {2}}, map); }),
            "Invalid type reference of `npu_alu::types::bf16` to tensor of type `Float32`");
}

TEST(LowLevelTrim, MasksFromTheValidSizeOn) {
  TensorMap map;
  std::vector<int8_t> x(2 * 2 * 8);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int8_t>(i);
  const ElementType et = ElementType::new_int8(3, 0.5);
  const TensorIndex in = map.push(projected(projection(2, 2, 8, 8), et, x));
  // One tensor serves as input and output. The arm returns a new result, and the later calls
  // expect the original values again, so the input in the map must survive each call unchanged.
  const auto trim = [&](uint64_t valid, float mask) {
    return values<int8_t>(calculate::calculate_arm(op::LowLevelTrim{in, in, AxisTag::label("C"), valid, mask}, map));
  };
  const auto got = trim(5, 1.0f);
  // The mask is quantized with the tensor's own type: 1.0 / 0.5 + 3 = 5. Channels 0 to 4 of every
  // row keep their codes and channels 5 to 7 become 5.
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got[i], i % 8 < 5 ? x[i] : 5) << i;
  EXPECT_EQ(trim(8, 1.0f), x);
  // A valid size of 0 masks the whole axis, and an infinite mask value saturates at the largest
  // Int8 code, 127.
  EXPECT_EQ(trim(0, std::numeric_limits<float>::infinity()), std::vector<int8_t>(x.size(), 127));
  // The projection has no axis labeled W, and a trim on an unknown axis has to fail instead of
  // leaving the data as it is.
  EXPECT_NE(error_of([&] { calculate::calculate_arm(op::LowLevelTrim{in, in, AxisTag::label("W"), 1, 0}, map); }),
            npu_utils::testing::kNoError);
  // Refused as not served: an element type other than Int8, a shape neither projected nor lowered.
  const TensorIndex u8 = map.push(projected(projection(2, 2, 8, 8), ElementType::new_uint8(3, 0.5), std::vector<uint8_t>(32)));
  const TensorIndex plain = map.push(make<int8_t>({2, 8}, et, std::vector<int8_t>(16)));
  for (const TensorIndex t : {u8, plain})
    EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelTrim{t, t, AxisTag::label("C"), 1, 0}, map); }),
              "not implemented");

}

TEST(LowLevelTrim, AProjectionAxisNamesOnePartOfASplitLabel) {
  // 24 bytes: H (4) outermost, then channels split into C/o (2) and C/i (3), dense. The trim
  // masks by the coordinate of the one descriptor its axis names, not by the combined channel.
  ProjectionShape s;
  // Strides 6, 3 and 1 put the entry (h, co, ci) at byte `h * 6 + co * 3 + ci`, with no padding
  // anywhere.
  s.partitioning_shape = Projection({AxisDesc(4, 6, AxisTag::label("H"))});
  s.in_slice_shape = Projection({AxisDesc(2, 3, AxisTag::label("C/o"))});
  s.tail_shape = Projection({AxisDesc(3, 1, AxisTag::label("C/i"))});
  s.tail_shape_alignment = 1;
  std::vector<int8_t> x(24);
  // Codes start at 1, so a zero in the result can come from the mask alone. The masked count below
  // relies on this.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int8_t>(i + 1);
  TensorMap map;
  const TensorIndex in = map.push(projected(s, ElementType::new_int8(0, 1.0), x));
  const auto trim = [&](const char* axis, uint64_t valid) {
    return values<int8_t>(calculate::calculate_arm(op::LowLevelTrim{in, in, AxisTag::label(axis), valid, 0.0f}, map));
  };
  struct Row {
    const char* axis;
    uint64_t valid;
    size_t masked;
  };
  // The last number is the expected count of masked bytes out of 24. Valid size 1 on C/o masks
  // half, 12; on C/i it masks two of every three, 16; 2 on C/o is the full axis and masks none; H
  // from 3 drops one block of 6.
  for (const Row& row : {Row{"C/o", 1, 12}, Row{"C/i", 1, 16}, Row{"C/i", 2, 8}, Row{"C/o", 2, 0}, Row{"H", 3, 6}}) {
    SCOPED_TRACE(std::string(row.axis) + " from " + std::to_string(row.valid));
    const std::vector<int8_t> got = trim(row.axis, row.valid);
    ASSERT_EQ(got.size(), x.size());
    size_t masked = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      // Inverts the strides. Byte 11 gives H = 1, C/o = 3 % 2 = 1 and C/i = 2.
      const uint64_t coordinate[] = {i / 6, i / 3 % 2, i % 3};  // H, C/o, C/i
      const size_t on = std::string(row.axis) == "H" ? 0 : std::string(row.axis) == "C/o" ? 1 : 2;
      EXPECT_EQ(got[i], coordinate[on] < row.valid ? x[i] : 0) << i;
      masked += got[i] == 0;
    }
    EXPECT_EQ(masked, row.masked);
  }
  // The label itself names no descriptor of this projection.
  EXPECT_NE(error_of([&] { trim("C", 1); }), npu_utils::testing::kNoError);
}

TEST(LowLevelTrim, ALoweredActivationKeepsExactlyTheChannelsBelowTheValidSize) {
  // Channels split in the lowered layout, 48 = 16 (C/o) x 3 (C/i), 4 x 2 pixels, the last axis
  // padded to 32. Masking every position whose combined channel co * 3 + ci is at least
  // `valid_size` keeps exactly the tensor whose channel size is set to `valid_size`: unlowered,
  // channels below it hold the input and the others the mask, and no padding byte is written.
  // Valid sizes that cut inside one C/i run, none, all and more than all.
  const auto shape = LoweredActivationShape::from_sizes_hwc(1, 4, 16, 1, 2, 3);
  const LabeledShape labeled = shape.to_labeled_shape();
  const uint64_t channels = labeled.axis_size_map.get(npu_ir_common::Axis::Channel);
  ASSERT_EQ(channels, 48u);
  std::vector<int8_t> input(labeled.axis_size_map.volume());
  // Codes stay within 1 to 100 and never equal the mask's -1, so every masked position shows up as
  // a changed byte.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int8_t>(i % 100 + 1);
  Tensor lowered = Tensor::create(TensorShape(labeled), ElementType::new_int8(0, 1.0), Buffer::from_slice<int8_t>(input));
  lowered.lower(shape);
  const std::vector<int8_t> lowered_bytes = values<int8_t>(lowered.buffer());
  TensorMap map;
  const TensorIndex li = map.push(lowered);
  // Valid size 40 cuts inside a run: 40 = 13 * 3 + 1, so partition 13 keeps its first channel and
  // loses two, while partitions 14 and 15 are masked entirely.
  for (uint64_t valid : {0, 1, 3, 40, 41, 47, 48, 60}) {
    SCOPED_TRACE("valid size " + std::to_string(valid));
    Tensor trimmed = lowered;
    trimmed.set_buffer(calculate::calculate_arm(op::LowLevelTrim{li, li, AxisTag::label("C"), valid, -1.0f}, map));
    // The bytes are taken before `unlower` rearranges the tensor, since the count of changed bytes
    // has to be made in the lowered layout, padding included.
    const std::vector<int8_t> bytes = values<int8_t>(trimmed.buffer());
    ASSERT_EQ(bytes.size(), lowered_bytes.size());
    size_t written = 0;
    for (size_t b = 0; b < bytes.size(); ++b) written += bytes[b] != lowered_bytes[b];
    // Sizes above 48 act like 48. Without the cap the unsigned subtraction below would wrap around
    // for 60.
    const uint64_t kept = std::min(valid, channels);
    // There are 384 / 48 = 8 pixels, so a valid size of 40 changes 8 * 8 = 64 bytes. A mask
    // written into padding would push the count higher unless the byte already held -1.
    EXPECT_EQ(written, (channels - kept) * (input.size() / channels));
    trimmed.unlower(TensorShape(labeled));
    const auto logical = trimmed.view<int8_t>().to_vec();
    for (size_t k = 0; k < logical.size(); ++k) ASSERT_EQ(logical[k], k % channels < kept ? input[k] : -1) << k;
  }
}

}  // namespace
}  // namespace npu_executor_common

namespace npu_executor_common {
namespace {

TEST(LoweredTables, LookupAndSoftmaxReadTheUnloweredTable) {
  TensorMap map;
  std::vector<uint8_t> entries(256);
  // A descending table makes every entry differ from its index, so a lookup that merely passed the
  // code through would fail.
  for (size_t k = 0; k < 256; ++k) entries[k] = static_cast<uint8_t>(255 - k);
  const TensorIndex table = map.push(lowered_table(ElementType::new_uint8(0, 1.0), entries));
  const auto shape = LoweredActivationShape::from_sizes_hwc(1, 4, 16, 1, 2, 3);
  const Tensor in = lowered_tensor(shape, ElementType::new_int8(0, 1.0), 13);
  const TensorIndex ii = map.push(in);
  const TensorIndex out = map.push(Tensor::create(TensorShape(shape), ElementType::new_uint8(0, 1.0), Buffer()));
  const auto got = values<uint8_t>(calculate::calculate_arm(op::LowLevelTableLookup{ii, table, out}, map));
  // `aligned_view` includes the padding, so the lookup is expected to translate padding bytes as
  // well, one output byte for each stored input byte.
  const auto codes = in.aligned_view<int8_t>().to_vec();
  ASSERT_EQ(got.size(), codes.size());
  // The table is indexed by the code's bit pattern, not its signed value: code -1 reads entry 255,
  // and -128 reads entry 128.
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(got[i], entries[static_cast<uint8_t>(codes[i])]) << i;
  // The Float32 input here and the Bool output below carry empty buffers, so these cases concern
  // element types alone. Each has its own refusal message.
  const TensorIndex f = map.push(Tensor::create(TensorShape(shape), {}, Buffer()));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelTableLookup{f, table, out}, map); }),
            "not yet implemented: LowLevelTableLookup");
  const TensorIndex b = map.push(Tensor::create(TensorShape(shape), ElementType(ElementKind::Bool), Buffer()));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LowLevelTableLookup{ii, table, b}, map); }), "not implemented");

  // LowLevelSoftmax: the Int32 exponent table comes back from its four-byte lowered form.
  const auto exps = npu_alu::exp_table(0.05, 1.0f);
  std::vector<uint8_t> exp_bytes(256 * 4);
  // The helper takes raw bytes, so the 256 Int32 entries are copied in their memory
  // representation. The temporary vector lives until the end of the full expression, long enough
  // for the copy.
  std::memcpy(exp_bytes.data(), exps.view().to_vec().data(), exp_bytes.size());
  const TensorIndex exp_table = map.push(lowered_table(ElementType::new_int32(1.0), exp_bytes));
  const Tensor u = lowered_tensor(shape, ElementType::new_uint8(0, 0.05), 17);
  const TensorIndex ui = map.push(u);
  // 48 original channels fill the 16 partitions of 3: the kernel discounts no dummies.
  const LabeledShape original = LabeledShape::from_four_sizes(1, 4, 2, 48);
  const op::LowLevelSoftmax sm{ui, exp_table, ui, ui, ui, ui, ui, original};
  const auto dummies = kernels::low_level_softmax_dummy_counts(original, shape);
  const uint64_t shift = u.element_type().lut_shift(48);
  // The arm must match a direct kernel call with the plain table, the shift for 48 channels and
  // the derived dummy counts. This checks how the arm prepares its arguments; the kernel's
  // arithmetic is compared with a reference in `SoftmaxDiscountsEachLanesDummies`.
  EXPECT_EQ(values<uint8_t>(calculate::calculate_arm(sm, map)),
            values<uint8_t>(kernels::calculate_low_level_softmax<uint8_t>(u, exps.view(), shift, dummies)));
  // An Int8 input with a UInt8 output is refused.
  const op::LowLevelSoftmax wrong{ii, exp_table, ii, ii, ii, ii, ui, original};
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(wrong, map); }), "not implemented: LowLevelSoftmax");
}

TEST(LowLevelEinsum, PaddingOfTheOutputLayoutKeepsTheZeroPoint) {
  TensorMap map;
  const auto out_shape = LoweredActivationShape::from_sizes_hwc(1, 4, 16, 1, 1, 3);
  const ElementType et = ElementType::new_int8(-7, 1.0);
  const Tensor probe = Tensor::create(TensorShape(out_shape), et, Buffer());
  // These sizes serve as the dense shape of the einsum's input. Their last entry can exceed the
  // visible channel size, which is why the expectation is sliced later.
  const std::vector<uint64_t> sizes = probe.shape().sizes();
  uint64_t count = 1;
  for (uint64_t s : sizes) count *= s;
  // input [sizes..., 1] x filter [1] over the label "K": the output is the input (minus zero points).
  std::vector<int8_t> x(count);
  // Values from 0 to 49 never equal the output's zero point -7, so any -7 found in the result was
  // not copied from the input.
  for (size_t i = 0; i < count; ++i) x[i] = static_cast<int8_t>(i % 50);
  std::vector<uint64_t> in_sizes = sizes;
  in_sizes.push_back(1);
  const TensorIndex in = map.push(Tensor::create(TensorShape::unlabeled_from_sizes(in_sizes), et,
                                                 Buffer::from_slice<int8_t>(x)));
  // A single weight of 1 with zero point 0 makes the contraction an identity. Input and output
  // share zero point -7, so code 10 becomes (10 + 7) * 1 - 7 = 10.
  const TensorIndex f = map.push(Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1}),
                                                ElementType::new_int8(0, 1.0), Buffer::from_slice<int8_t>(std::vector<int8_t>{1})));
  const TensorIndex out = map.push(probe);
  std::vector<std::string> labels = {"N", "Ho", "Co", "H", "W", "C"};
  std::vector<std::string> in_labels = labels;
  in_labels.push_back("K");
  const op::LowLevelEinsum e{in, f, out, in_labels, {"K"}, labels, {}, {}, {}};
  Tensor result = probe;
  result.set_buffer(calculate::calculate_arm(e, map));
  const npu_utils::NdView<const int8_t> view = result.view<int8_t>();
  npu_utils::NdView<const int8_t> want(x.data(), sizes);
  // Axis 5 is the channel. Cutting it to the view's length leaves just the elements that the
  // output's view exposes.
  want = want.slice_axis(5, npu_utils::SliceRange{0, static_cast<int64_t>(view.shape()[5]), 1});
  EXPECT_EQ(view.to_vec(), want.to_vec());
  size_t zero_points = 0;
  for (int8_t b : values<int8_t>(result.buffer())) zero_points += b == -7;
  // The buffer holds at least `len - count` bytes that no input element fills, and each of them
  // must contain the zero point instead of 0.
  EXPECT_GE(zero_points, result.buffer().len() - count);  // the channel padding
}

TEST(LowLevelReshape, SharesEqualVolumesAndCutsOrExtendsBlocks) {
  TensorMap map;
  const auto a = LoweredActivationShape::from_sizes_hwc(1, 4, 16, 1, 1, 32);
  const auto b = LoweredActivationShape::from_sizes_hwc(1, 4, 16, 1, 2, 32);
  const Tensor small = lowered_tensor(a, ElementType::new_int8(0, 1.0), 3);
  const TensorIndex si = map.push(small);
  const TensorIndex so = map.push(Tensor::create(TensorShape(a), ElementType::new_int8(0, 1.0), Buffer()));
  const TensorIndex bo = map.push(Tensor::create(TensorShape(b), ElementType::new_int8(0, 1.0), Buffer()));
  // With equal shapes no byte has to move, so the result must be the very same storage and not an
  // equal copy.
  EXPECT_TRUE(calculate::calculate_arm(op::LowLevelReshape{si, so}, map).shares_storage_with(small.buffer()));
  // The lowered volume is one slice's: every block of 32 bytes grows to 64 (zeros appended), or
  // every block of 64 is cut to 32.
  const auto grown = values<int8_t>(calculate::calculate_arm(op::LowLevelReshape{si, bo}, map));
  const auto bytes = values<int8_t>(small.buffer());
  ASSERT_EQ(grown.size(), 2 * bytes.size());
  // Byte 70 lies in the second block of 64 at offset 6, so it comes from input byte 32 + 6 = 38.
  // Byte 100 has offset 36, beyond the 32 copied bytes, and is 0.
  for (size_t i = 0; i < grown.size(); ++i) EXPECT_EQ(grown[i], i % 64 < 32 ? bytes[i / 64 * 32 + i % 64] : 0) << i;
  const TensorIndex bi = map.push(lowered_tensor(b, ElementType::new_int8(0, 1.0), 4));
  const auto cut = values<int8_t>(calculate::calculate_arm(op::LowLevelReshape{bi, so}, map));
  const auto big = values<int8_t>(map.index(bi).buffer());
  ASSERT_EQ(cut.size(), bytes.size());
  // Output byte 40 is offset 8 of the second block and comes from input byte 64 + 8 = 72. Input
  // bytes 32 to 63 of every block are dropped.
  for (size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(cut[i], big[i / 32 * 64 + i % 32]) << i;
  const TensorIndex plain = map.push(Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{4}), {}, Buffer()));
  EXPECT_NE(error_of([&] { calculate::calculate_arm(op::LowLevelReshape{plain, so}, map); }), npu_utils::testing::kNoError);
}

}  // namespace
}  // namespace npu_executor_common
