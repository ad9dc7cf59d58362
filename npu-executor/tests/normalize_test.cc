// The normalize family: lane normalizations, softmax, arg-max, Sum, the normalization arms and
// gather, each against the operators' examples and a plain scalar reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kernel_testing.h"
#include "normalize_testing.h"
#include "npu_alu/bf16.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common {
namespace {

using namespace normalize_test_names;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The same seed gives the same sequence, so a failing size can be run again with its values
// unchanged. The distribution's exact output depends on the standard library, which is why the
// tests work out their expected values from the returned vector instead of storing them. Values
// lie in [lo, hi).
std::vector<float> random_floats(size_t n, unsigned seed, float lo = -4.0f, float hi = 4.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}
// The scale and zero point are derived from the real range, so a test can say what span the codes
// cover without spelling out the parameters.
ElementType i8(double min, double max) { return ElementType::int8_from_range(min, max); }
ElementType u8(double min, double max) { return ElementType::uint8_from_range(min, max); }

// ---- lane normalizations ----

TEST(LaneNormalization, ExamplesZerosAndTrailingPart) {
  // The norm is sqrt(9 + 16) = 5, giving 3/5 and 4/5. The kernels work in place, so the vector
  // compared is the one passed in.
  std::vector<float> l2 = {3, 4};
  kernels::l2_normalize_lanes(l2, 2);
  EXPECT_EQ(l2, (std::vector<float>{0.6f, 0.8f}));
  // The divisor is the sum of magnitudes, 1 + 3 = 4, and the signs are kept. Dividing by the plain
  // sum, -2, would give -0.5 and 1.5.
  std::vector<float> l1 = {1, -3};
  kernels::l1_normalize_lanes(l1, 2);
  EXPECT_EQ(l1, (std::vector<float>{0.25f, -0.75f}));
  std::vector<float> sum = {1, 1, 2, 7};  // the trailing 7 is shorter than a lane
  kernels::normalize_lanes_by_sum(sum, 3);
  EXPECT_EQ(sum, (std::vector<float>{0.25f, 0.25f, 0.5f, 7.0f}));
  // No epsilon guards the division: 0 / 0 is NaN, and callers see it rather than a lane of zeros.
  std::vector<float> zeros = {0, 0};
  kernels::l2_normalize_lanes(zeros, 2);
  EXPECT_TRUE(std::isnan(zeros[0]) && std::isnan(zeros[1]));
  // 1e-30 squared is 1e-60, far below the smallest float subnormal of about 1.4e-45, so the
  // accumulated sum is exactly 0 and 1e-30 / 0 is infinite.
  std::vector<float> tiny = {1e-30f, 1e-30f};  // the squares underflow: norm 0
  kernels::l2_normalize_lanes(tiny, 2);
  EXPECT_TRUE(std::isinf(tiny[0]));
  // A lane of zero elements is refused with this exact text, which is also why the loops over
  // awkward sizes skip 0.
  EXPECT_EQ(error_of([&] { kernels::l1_normalize_lanes(l1, 0); }), "chunks cannot have a size of zero");
}

// The comparison is exact, so the kernel must round as a left-to-right float sum does at these
// sizes. Summing in another order, or multiplying by a reciprocal instead of dividing, can change
// the last bit and fail here.
TEST(LaneNormalization, MatchesScalarReferenceAtAwkwardLanes) {
  for (size_t lane : testing::awkward_sizes()) {
    if (lane == 0) continue;
    // Three whole lanes per size, so a kernel that carried its accumulator from one lane into the
    // next would be caught in the second.
    const std::vector<float> x = random_floats(lane * 3, static_cast<unsigned>(lane));
    std::vector<float> got = x, want = x;
    kernels::l2_normalize_lanes(got, lane);
    for (size_t s = 0; s < x.size(); s += lane) {
      float acc = 0;
      for (size_t i = 0; i < lane; ++i) acc += x[s + i] * x[s + i];
      for (size_t i = 0; i < lane; ++i) want[s + i] = x[s + i] / std::sqrt(acc);
    }
    EXPECT_EQ(want, got) << lane;
  }
}

// Rows four at a time against the one-row loop, bit for bit: row counts around the four, lanes
// around the vector width and LayerNormalization's 128, values of a large common offset (the
// squares' sum loses digits there) and a constant row (variance 0, the epsilon alone).
TEST(LayerNormLanes, RowsTogetherGiveEachRowsLoopBits) {
  std::vector<size_t> lanes = testing::awkward_sizes();
  // Added by hand so that this lane length is tested whatever the shared list of sizes holds.
  lanes.push_back(128);
  for (size_t lane : lanes) {
    if (lane == 0) continue;
    for (size_t rows : {1, 3, 4, 5, 9}) {
      // The row count is at most 9, below 16, so lane * 16 + rows is a different seed for each
      // pair.
      std::vector<float> x = random_floats(lane * rows, static_cast<unsigned>(lane * 16 + rows));
      // Row 1 keeps its plain values and rows from 2 on are shifted by 300. Row 0 is made constant
      // just below, so with four or more rows the first group of four mixes all three kinds, and a
      // mix-up between neighbouring rows changes the result. With one or two rows nothing is
      // shifted.
      for (size_t i = lane; i < x.size() && rows > 2; ++i) x[i] += i < 2 * lane ? 0.0f : 300.0f;
      if (rows > 2) std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(lane), 1.5f);
      const std::vector<float> scale = random_floats(lane, 7), bias = random_floats(lane, 8);
      const float n = static_cast<float>(lane);
      std::vector<float> got = x, want = x;
      // One call handles all the rows, while the reference below walks them one at a time. Both
      // overwrite their buffer, so each starts from its own copy of x.
      kernels::layer_norm_lanes(got.data(), rows, lane, scale.data(), bias.data(), n, 1e-5f);
      for (size_t r = 0; r < rows; ++r)
        kernels::layer_norm_lane(want.data() + r * lane, lane, scale.data(), bias.data(), n, 1e-5f);
      // Comparing the bits tells -0 from +0 and accepts equal NaN patterns, neither of which float
      // equality does. The assertion stops at the first difference, so a broken kernel prints one
      // line and not thousands.
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(want[i]), std::bit_cast<uint32_t>(got[i]))
            << "lane " << lane << ", rows " << rows << ", index " << i << ": " << want[i] << " against " << got[i];
    }
  }
}

// ---- softmax ----

TEST(SoftmaxLanes, FiniteLanesSumToOneEvenWhenTheExponentsLeaveTheFloatRange) {
  struct Case {
    std::vector<float> x;
    float beta;
    std::vector<float> want;
  };
  // The first two lanes leave the range of expf at either end. With beta 3 equal logits still
  // share evenly, and with beta 0 every product is 0, every exponential is 1, and four entries get
  // 1/4 each whatever the logits are.
  const std::vector<Case> cases = {
      {{100, 0}, 1, {1, 0}},             // expf(100) overflows
      {{-200, -200}, 1, {0.5f, 0.5f}},   // both underflow
      {{2, 2}, 3, {0.5f, 0.5f}},
      {{1, 5, -2, 7}, 0, {0.25f, 0.25f, 0.25f, 0.25f}},
  };
  for (const Case& c : cases)
    testing::expect_close(c.want, kernels::softmax_lanes(c.x, c.x.size(), c.beta), 0.0, 1e-30,
                          "e^-100 survives as a subnormal beside the 1");
  // One NaN logit makes the lane's sum NaN, and since every entry is divided by that sum, the
  // entry computed from the finite logit turns NaN as well.
  const std::vector<float> nan = kernels::softmax_lanes(std::vector<float>{kNaN, 1}, 2, 1);
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
}

// Softmax of [100, 0]: the plain exp(x) / sum(exp(x)) overflows (exp(100) is infinite in float)
// and gives [NaN, 0]; the lane is computed relative to its largest logit instead, through the
// operator as through the kernel.
TEST(SoftmaxLanes, LargeLogitsGiveTheShiftedResultWhereThePlainFormulaGivesNaN) {
  const std::vector<float> x = {100, 0};
  // This is infinity in float, so the first entry below is infinity over infinity, NaN, and the
  // second is 1 over infinity, 0.
  const float e100 = std::exp(100.0f);
  const std::vector<float> plain = {e100 / (e100 + 1.0f), 1.0f / (e100 + 1.0f)};
  EXPECT_TRUE(std::isnan(plain[0]));
  EXPECT_EQ(plain[1], 0.0f);
  // exp(-100) survives as a subnormal beside the 1: 27 steps of 2^-149, about 3.8e-44.
  const std::vector<float> want = {1.0f, std::exp(-100.0f)};
  EXPECT_EQ(want[1], 27 * std::numeric_limits<float>::denorm_min());
  // The equality is exact down to the subnormal second entry, so it also fails if the kernel runs
  // with subnormals flushed to zero. Shifted by the largest logit, the exponents are 0 and -100,
  // and the sum 1 + 3.8e-44 rounds to 1.
  EXPECT_EQ(kernels::softmax_lanes(x, 2, 1.0f), want);
  // The operator takes input, output, beta and axis in that order. The output tensor has no data:
  // it supplies the shape and element type, and the computed buffer is the return value.
  TensorMap map;
  const TensorIndex in = map.push(make<float>({1, 2}, {}, x));
  const TensorIndex out = map.push(empty({1, 2}));
  EXPECT_EQ(values<float>(calculate::calculate_arm(op::Softmax{in, out, 1.0f, 1}, map)), want);
}

// Logits within 4 of zero times 0.75 stay within 3, where no exponential overflows or vanishes.
// There the kernel must give the bits of the plain formula: subtracting the largest logit first
// would round differently, so a shift applied to every lane fails this test.
TEST(SoftmaxLanes, PlainLanesKeepTheUnshiftedExponentBits) {
  for (size_t lane : testing::awkward_sizes()) {
    if (lane == 0) continue;
    const std::vector<float> x = random_floats(lane * 2, 7 + static_cast<unsigned>(lane));
    const std::vector<float> got = kernels::softmax_lanes(x, lane, 0.75f);
    std::vector<float> want(x.size());
    for (size_t s = 0; s < x.size(); s += lane) {
      float sum = 0;
      // The assignment inside the sum stores the exponential and adds it in lane order. The
      // division needs the complete sum, hence the second loop.
      for (size_t i = 0; i < lane; ++i) sum += (want[s + i] = std::exp(x[s + i] * 0.75f));
      for (size_t i = 0; i < lane; ++i) want[s + i] /= sum;
    }
    EXPECT_EQ(want, got) << lane;
  }
}

TEST(SoftmaxArm, FloatAlongTheFirstAxisMatchesTheReference) {
  TensorMap map;
  const std::vector<float> x = random_floats(2 * 3 * 5, 3);
  const TensorIndex in = map.push(make<float>({2, 3, 5}, {}, x));
  const TensorIndex out = map.push(empty({2, 3, 5}));
  const std::vector<float> got = values<float>(calculate::calculate_arm(op::Softmax{in, out, 1.0f, 0}, map));
  std::vector<float> want(x.size());
  // Along the first axis of [2, 3, 5] a lane has two elements 15 apart, and j runs over the 15
  // lanes. Lane 4, for example, is elements 4 and 19.
  for (size_t j = 0; j < 15; ++j) {
    float sum = 0;
    for (size_t a = 0; a < 2; ++a) sum += (want[a * 15 + j] = std::exp(x[a * 15 + j]));
    for (size_t a = 0; a < 2; ++a) want[a * 15 + j] /= sum;
  }
  EXPECT_EQ(want, got);
}

TEST(SoftmaxArm, Bfloat16RoundsOnceAndQuantizedFollowsTheOutputType) {
  TensorMap map;
  // The value itself does not matter: three equal logits give 1/3 each. What is checked is the
  // rounding. 1/3 as a float is 0x3EAAAAAB, and its low half is above the midpoint, so rounding to
  // bfloat16 gives 0x3EAB where cutting the low bits off would give 0x3EAA.
  const bf16 third = bf16::from_f32(0.7f);
  const TensorIndex in = map.push(make<bf16>({1, 3}, ElementType::bfloat16(), {third, third, third}));
  const TensorIndex out = map.push(empty({1, 3}, ElementType::bfloat16()));
  const auto got = values<uint16_t>(calculate::calculate_arm(op::Softmax{in, out, 1.0f, 1}, map));
  EXPECT_EQ(got, (std::vector<uint16_t>{0x3EAB, 0x3EAB, 0x3EAB}));

  // 8-bit: the kernel's fixed-point result lands in the output's own scale.
  const double e[4] = {std::exp(-1.0), 1.0, std::exp(1.0), std::exp(2.0)};
  const double sum = e[0] + e[1] + e[2] + e[3];
  for (const auto& [in_type, out_type] : {std::pair{u8(-4.0, 4.0), u8(0.0, 1.0)}, std::pair{i8(-4.0, 4.0), i8(0.0, 1.0)}}) {
    Tensor q = empty({1, 4}, in_type);
    q.set_f64_array(npu_utils::NdArray<double>::from_vec({1, 4}, {-1.0, 0.0, 1.0, 2.0}));
    const TensorIndex qi = map.push(q);
    const TensorIndex qo = map.push(empty({1, 4}, out_type));
    // The arm returns bare bytes. Placing them in a tensor of the output's type lets to_f64_array
    // apply that type's scale and zero point, so the check is made on real values and serves both
    // signednesses.
    Tensor result = map.index(qo);
    result.set_buffer(calculate::calculate_arm(op::Softmax{qi, qo, 1.0f, 1}, map));
    const auto real = result.to_f64_array().view().to_vec();
    // The tolerance is three steps of the output type, roughly 0.012 for a range of 0 to 1,
    // because a fixed-point result need not match the doubles to the last code.
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(real[i], e[i] / sum, 3 * out_type.scale()) << in_type << " " << i;
  }

  // Int32 is refused on its type, so one tensor can stand in for both input and output.
  const TensorIndex i32 = map.push(make<int32_t>({2}, ElementType::int32_unit_scale(), {1, 2}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Softmax{i32, i32, 1.0f, 0}, map); }), "not implemented: Softmax");
}

// 8-bit along the first axis: the codes moved to the last axis and back give the bytes of the
// last axis's own route (which reads them in place) over the transposed codes.
TEST(SoftmaxArm, QuantizedAlongAnotherAxisIsTheLastAxisRouteTransposed) {
  std::mt19937 rng(5);
  // The distribution is over int because the standard does not allow uniform_int_distribution over
  // 8-bit types. The draws are narrowed when stored.
  std::uniform_int_distribution<int> code(0, 255);
  for (const auto& [in_type, out_type] : {std::pair{u8(-4.0, 4.0), u8(0.0, 1.0)}, std::pair{i8(-3.0, 5.0), i8(0.0, 1.0)}}) {
    TensorMap map;
    const uint64_t rows = 3, cols = 5;
    // Element (r, c) sits at r * 5 + c in codes and at c * 3 + r in transposed, so (2, 1) moves
    // from index 11 to index 5. The checks at the end use the same mapping.
    std::vector<uint8_t> codes(rows * cols), transposed(rows * cols);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(code(rng));
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t c = 0; c < cols; ++c) transposed[c * rows + r] = codes[r * cols + c];
    Tensor a = empty({rows, cols}, in_type), t = empty({cols, rows}, in_type);
    // The bytes are raw codes whatever the signedness: for the int8 pair the same byte is read as
    // two's complement. The output can therefore be compared byte by byte in both cases.
    a.set_buffer(npu_ir_common::Storage::from_vec_u8(codes));
    t.set_buffer(npu_ir_common::Storage::from_vec_u8(transposed));
    const TensorIndex ai = map.push(a), ti = map.push(t);
    const TensorIndex ao = map.push(empty({rows, cols}, out_type)), to = map.push(empty({cols, rows}, out_type));
    // Axis 0 of the 3 by 5 tensor and axis 1 of its 5 by 3 transpose run over the same five lanes
    // of three codes, so the two results may differ in layout but not in any byte.
    const Buffer first = calculate::calculate_arm(op::Softmax{ai, ao, 1.0f, 0}, map);
    const Buffer last = calculate::calculate_arm(op::Softmax{ti, to, 1.0f, 1}, map);
    const auto along_first = first.as_bytes(), along_last = last.as_bytes();
    // The size must be asserted before the loop, which indexes both results without a bounds
    // check.
    ASSERT_EQ(along_first.size(), rows * cols);
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t c = 0; c < cols; ++c)
        EXPECT_EQ(along_first[r * cols + c], along_last[c * rows + r]) << in_type << " " << r << " " << c;
  }
}

// 8-bit along the last axis keeps what a call needs besides its codes per input and output type,
// lane and beta: calls in any order, again or with one of those changed, give the bytes of the
// general route (the first axis's, over the transposed codes).
TEST(SoftmaxArm, QuantizedLastAxisKeptPlansGiveTheGeneralRoutesBytes) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> code(0, 255);
  struct Call {
    ElementType in, out;
    uint64_t rows, cols;
    float beta;
  };
  // The order of this list is the test. A plan is made, used again, then followed by calls that
  // change the output type, beta, lane and input type, and at the end two earlier combinations
  // return. If a kept plan were looked up without beta, say, the fourth call would take the first
  // one's plan and give its bytes.
  const Call calls[] = {
      {i8(-3.0, 5.0), i8(0.0, 1.0), 4, 12, 1.0f}, {i8(-3.0, 5.0), i8(0.0, 1.0), 4, 12, 1.0f},  // made, then kept
      {i8(-3.0, 5.0), i8(-1.0, 1.0), 4, 12, 1.0f},  // another output type
      {i8(-3.0, 5.0), i8(0.0, 1.0), 4, 12, 0.5f},   // another beta
      {i8(-3.0, 5.0), i8(0.0, 1.0), 2, 7, 1.0f},    // another lane
      {i8(-20.0, 20.0), i8(0.0, 1.0), 1, 40, 1.0f},  // another input type, one row
      {i8(-3.0, 5.0), i8(0.0, 1.0), 4, 12, 1.0f},  {i8(-3.0, 5.0), i8(-1.0, 1.0), 4, 12, 1.0f},
  };
  for (const Call& c : calls) {
    // Each call gets a new map and new random codes. Whatever is kept between calls therefore
    // cannot depend on tensor indices or on the codes of an earlier call.
    TensorMap map;
    std::vector<uint8_t> codes(c.rows * c.cols), transposed(c.rows * c.cols);
    for (uint8_t& v : codes) v = static_cast<uint8_t>(code(rng));
    for (uint64_t r = 0; r < c.rows; ++r)
      for (uint64_t k = 0; k < c.cols; ++k) transposed[k * c.rows + r] = codes[r * c.cols + k];
    Tensor a = empty({c.rows, c.cols}, c.in), t = empty({c.cols, c.rows}, c.in);
    a.set_buffer(npu_ir_common::Storage::from_vec_u8(codes));
    t.set_buffer(npu_ir_common::Storage::from_vec_u8(transposed));
    const TensorIndex ai = map.push(a), ti = map.push(t);
    const TensorIndex ao = map.push(empty({c.rows, c.cols}, c.out)), to = map.push(empty({c.cols, c.rows}, c.out));
    // Here the last axis is the route being tested and the first axis, over the transposed codes,
    // is the reference. Both run with the same beta and types.
    const Buffer last = calculate::calculate_arm(op::Softmax{ai, ao, c.beta, 1}, map);
    const Buffer first = calculate::calculate_arm(op::Softmax{ti, to, c.beta, 0}, map);
    ASSERT_EQ(last.len(), c.rows * c.cols);
    for (uint64_t r = 0; r < c.rows; ++r)
      for (uint64_t k = 0; k < c.cols; ++k)
        EXPECT_EQ(last.as_bytes()[r * c.cols + k], first.as_bytes()[k * c.rows + r])
            << c.in << " " << c.out << " beta " << c.beta << " " << r << " " << k;
  }
}

// ---- arg-max ----

TEST(ArgMaxLanes, TiesNaNAndSignedZeros) {
  struct Case {
    std::vector<float> lane;
    int64_t last, first;
  };
  // Expected indices follow two rules. The last-index form moves on unless the new value is less
  // than the best, so ties and NaN both move it: in {1, NaN, 0} it goes to 1, then to 2, since 0 <
  // NaN is false. The first-index form moves just on strictly greater, so a NaN never displaces
  // the best, and a leading NaN is never displaced. Zeros of either sign count as equal.
  const std::vector<Case> cases = {
      {{3, 7, 7, 1}, 2, 1}, {{5}, 0, 0},       {{-0.0f, 0.0f}, 1, 0},   {{1, kNaN, 0}, 2, 0},
      {{1, 0, kNaN}, 2, 0}, {{kNaN, 1}, 1, 0}, {{kNaN, 1, 2}, 2, 0},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<int64_t>(c.lane.size());
    EXPECT_EQ(kernels::argmax_lane_last_index(c.lane.data(), c.lane.size(), 1), c.last);
    EXPECT_EQ(kernels::argmax_lane_first_index(c.lane.data(), c.lane.size(), 1, n), c.first);
    // Each number in the table is exact in bfloat16 and NaN stays NaN, so the same expected
    // indices hold after conversion.
    std::vector<bf16> b;
    for (float x : c.lane) b.push_back(bf16::from_f32(x));
    EXPECT_EQ(kernels::argmax_lane_last_index(b.data(), b.size(), 1), c.last);
    EXPECT_EQ(kernels::argmax_lane_first_index(b.data(), b.size(), 1, n), c.first);
  }
  // The extremes and negative values check that codes compare as signed. Read as unsigned, the -1
  // in the first lane would be 255 and win at index 0.
  const std::vector<std::pair<std::vector<int8_t>, std::pair<int64_t, int64_t>>> ints = {
      {{-1, -128, 127, 127}, {3, 2}}, {{-5, -3, -4}, {1, 1}}, {{-128, -1, -128}, {1, 1}}};
  for (const auto& [lane, want] : ints) {
    EXPECT_EQ(kernels::argmax_lane_last_index(lane.data(), lane.size(), 1), want.first);
    EXPECT_EQ(kernels::argmax_lane_first_index(lane.data(), lane.size(), 1, static_cast<int64_t>(lane.size())),
              want.second);
  }
}

TEST(ArgMaxArm, MiddleAxisMatchesTheReferenceAtAwkwardSizes) {
  for (size_t n : testing::awkward_sizes()) {
    if (n == 0 || n > 17) continue;
    TensorMap map;
    std::vector<float> x = random_floats(2 * n * 3, static_cast<unsigned>(n), -3, 3);
    // Rounding leaves at most seven distinct values from -3 to 3. Without ties the two settings of
    // the last flag would agree and the test could not tell them apart. Rounding small negatives
    // also yields -0, which must tie with +0.
    for (float& v : x) v = std::round(v);  // ties happen
    const TensorIndex in = map.push(make<float>({2, n, 3}, {}, x));
    // The reduced axis stays in the output with size 1, and the indices are written as Int64.
    const TensorIndex out = map.push(empty({2, 1, 3}, ElementType(ElementKind::Int64)));
    for (bool last : {false, true}) {
      const auto got = values<int64_t>(calculate::calculate_arm(op::ArgMax{in, out, 1, last}, map));
      std::vector<int64_t> want;
      for (size_t a = 0; a < 2; ++a)
        for (size_t c = 0; c < 3; ++c) {
          // Plain scan of one lane along the middle axis, where element j is at (a * n + j) * 3 +
          // c. A lane of 2, 3, 3 gives 1 when the first maximum is asked for and 2 when the last
          // is.
          int64_t best = 0;
          for (size_t j = 1; j < n; ++j) {
            const float v = x[(a * n + j) * 3 + c], b = x[(a * n + best) * 3 + c];
            if (v > b || (last && v == b)) best = static_cast<int64_t>(j);
          }
          want.push_back(best);
        }
      EXPECT_EQ(want, got) << n << " last " << last;
    }
  }
}

TEST(ArgMaxArm, RefusedPairsAndEmptyAxes) {
  TensorMap map;
  const TensorIndex in = map.push(make<uint8_t>({2}, u8(0, 1), {1, 2}));
  const TensorIndex out = map.push(empty({1}, ElementType(ElementKind::Int64)));
  // rfind with position 0 can match at the start of the string alone, so this is a prefix check.
  // The input type is fixed and the rest of the message is left open.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::ArgMax{in, out, 0, false}, map); }).rfind("not implemented: (Uint8", 0), 0u);
  // The two empty shapes behave differently. With [2, 0] along axis 0 there are no lanes, so the
  // result is empty. With [0, 2] there are two lanes with nothing in them, so there is no index to
  // return and the call must fail.
  const TensorIndex empty_outer = map.push(make<float>({2, 0}, {}, {}));
  EXPECT_TRUE(calculate::calculate_arm(op::ArgMax{empty_outer, out, 0, false}, map).empty());
  const TensorIndex empty_axis = map.push(make<float>({0, 2}, {}, {}));
  // What is checked is that the call fails, not the wording of the error.
  EXPECT_NE(error_of([&] { calculate::calculate_arm(op::ArgMax{empty_axis, out, 0, true}, map); }), npu_utils::testing::kNoError);
}

// ---- the normalization arms ----

TEST(NormalizationArms, L2AlongAnAxisAndQuantizedAndRefusedTypes) {
  TensorMap map;
  // Axis 0 makes the lanes the columns (3, 4) and (6, 8), with norms 5 and 10. Normalizing the
  // rows by mistake would give about 0.447 and 0.894 instead.
  const TensorIndex in = map.push(make<float>({2, 2}, {}, {3, 6, 4, 8}));
  const TensorIndex out = map.push(empty({2, 2}));
  EXPECT_EQ(values<float>(calculate::calculate_arm(op::L2Normalization{in, out, 0}, map)),
            (std::vector<float>{0.6f, 0.6f, 0.8f, 0.8f}));
  const TensorIndex b = map.push(make<bf16>({2}, ElementType::bfloat16(), {bf16{}, bf16{}}));
  // The texts are matched in full and differ between the refusals: bfloat16 in L1 is reported
  // without the word calculate, while L2 and the Int32 case below have it.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::L1Normalization{b, b, 0}, map); }),
            "not implemented: L1Normalization");
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::L2Normalization{b, b, 0}, map); }),
            "not implemented: calculate L2Normalization");
  const TensorIndex i32 = map.push(make<int32_t>({2}, ElementType::int32_unit_scale(), {1, 2}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::L1Normalization{i32, i32, 0}, map); }),
            "not implemented: calculate L1Normalization");
  // 8-bit: 128 steps per unit whatever the output's scale.
  const TensorIndex q = map.push(make<int8_t>({1, 2}, i8(-1, 1), {0, 0}));
  // At scale 0.1 these codes are 3 and 4, so the norm is 5 and the results 0.6 and 0.8 become 76.8
  // and 102.4 in steps of 1/128. The tolerance of one code leaves the rounding direction open.
  const std::vector<int8_t> codes = {30, 40};
  const TensorIndex qi = map.push(make<int8_t>({1, 2}, ElementType::new_int8(0, 0.1), codes));
  const auto got = values<int8_t>(calculate::calculate_arm(op::L2Normalization{qi, q, 1}, map));
  EXPECT_NEAR(got[0], 0.6 * 128, 1.0);
  EXPECT_NEAR(got[1], 0.8 * 128 > 127 ? 127 : 0.8 * 128, 1.0);
}

TEST(NormalizationArms, LayerNormalizationGroupsAndEdges) {
  TensorMap map;
  const std::vector<float> x = random_floats(2 * 3 * 4, 11);
  // Axis 1 of [2, 3, 4] makes two groups of 12 elements that share a mean and a deviation. The
  // four scales broadcast over the last dimension and the single bias over everything.
  const TensorIndex in = map.push(make<float>({2, 3, 4}, {}, x));
  const TensorIndex scale = map.push(make<float>({4}, {}, {1, 2, 3, 4}));
  const TensorIndex bias = map.push(make<float>({1}, {}, {0.5f}));
  const TensorIndex out = map.push(empty({2, 3, 4}));
  const auto got = values<float>(calculate::calculate_arm(op::LayerNormalization{in, scale, bias, out, 1, 1e-5f}, map));
  std::vector<float> want(x.size());
  // The variance is the mean of the squares minus the squared mean, with epsilon added before the
  // square root. The comparison is exact, so this formula and its order of operations matter:
  // summing squared differences from the mean would round differently.
  for (size_t g = 0; g < 2; ++g) {
    float s1 = 0, s2 = 0;
    for (size_t i = 0; i < 12; ++i) {
      s2 += x[g * 12 + i] * x[g * 12 + i];
      s1 += x[g * 12 + i];
    }
    const float mean = s1 / 12.0f, sd = std::sqrt(s2 / 12.0f - mean * mean + 1e-5f);
    for (size_t i = 0; i < 12; ++i) want[g * 12 + i] = ((x[g * 12 + i] - mean) / sd) * float(i % 4 + 1) + 0.5f;
  }
  EXPECT_EQ(want, got);
  // axis equal to the rank: every element is its own group, so the result is the bias.
  const TensorIndex one = map.push(make<float>({}, {}, {1.0f}));
  const TensorIndex half = map.push(make<float>({}, {}, {0.5f}));
  // With one element per group the mean is the element itself, so the numerator is 0. The epsilon
  // keeps the divisor above 0, and 0 times the scale plus 0.5 leaves 0.5 in all 24 places. The
  // scale and bias are scalars because the group's shape is empty.
  const auto edge = values<float>(calculate::calculate_arm(op::LayerNormalization{in, one, half, out, 3, 1e-5f}, map));
  EXPECT_EQ(edge, std::vector<float>(24, 0.5f));
}

TEST(NormalizationArms, BatchNormalizationChannelsOnAxisOne) {
  TensorMap map;
  const std::vector<float> x = random_floats(2 * 3 * 5, 5);
  const TensorIndex in = map.push(make<float>({2, 3, 5}, {}, x));
  const TensorIndex scale = map.push(make<float>({3}, {}, {1, 2, 3}));
  const TensorIndex bias = map.push(make<float>({3}, {}, {0, 1, -1}));
  const TensorIndex mean = map.push(make<float>({3}, {}, {0.5f, -0.5f, 0}));
  const TensorIndex var = map.push(make<float>({3}, {}, {1, 4, 0.25f}));
  const TensorIndex out = map.push(empty({2, 3, 5}));
  // The operator's order is input, scale, bias, mean, variance, output, epsilon. With epsilon 0
  // the variances 1, 4 and 0.25 have the exact roots 1, 2 and 0.5.
  const op::BatchNormalization bn{in, scale, bias, mean, var, out, 0.0f};
  const auto got = values<float>(calculate::calculate_arm(bn, map));
  const float sc[3] = {1, 2, 3}, bi[3] = {0, 1, -1}, me[3] = {0.5f, -0.5f, 0}, va[3] = {1, 4, 0.25f};
  std::vector<float> want(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // Each channel is a run of 5 elements and the three channels repeat for each batch entry.
    // Index 17 gives 17 / 5 = 3 and 3 % 3 = 0, the first channel of the second entry.
    const size_t c = i / 5 % 3;
    want[i] = ((x[i] - me[c]) / std::sqrt(va[c])) * sc[c] + bi[c];
  }
  EXPECT_EQ(want, got);

  const TensorIndex two = map.push(make<float>({2}, {}, {1, 2}));
  // Everything but the scale is copied from the call that succeeded above, so the failure can come
  // from the scale's length alone.
  op::BatchNormalization wrong = bn;
  wrong.scale = two;  // three channels, two scales
  EXPECT_NE(error_of([&] { calculate::calculate_arm(wrong, map); }), npu_utils::testing::kNoError);
  const TensorIndex i32 = map.push(make<int32_t>({2}, ElementType::int32_unit_scale(), {1, 2}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::BatchNormalization{i32, i32, i32, i32, i32, i32, 0}, map); }),
            "not implemented: calcualte BatchNormalization");

  // bfloat16: epsilon and var + epsilon are rounded first, so var 1 with epsilon 1e-5 divides by 1.
  const auto b = [](float v) { return bf16::from_f32(v); };
  const TensorIndex bx = map.push(make<bf16>({3}, ElementType::bfloat16(), {b(1.5f), b(-2), b(3)}));
  const TensorIndex b1 = map.push(make<bf16>({1}, ElementType::bfloat16(), {b(1)}));
  const TensorIndex b0 = map.push(make<bf16>({1}, ElementType::bfloat16(), {b(0)}));
  // Near 1 bfloat16 values are 1/128 apart, so 1 + 1e-5 rounds back to 1 and the inputs come out
  // bit for bit. The input has rank 1 and so no axis 1, and it takes parameters of one element.
  const auto rb = values<uint16_t>(calculate::calculate_arm(op::BatchNormalization{bx, b1, b0, b0, b1, bx, 1e-5f}, map));
  EXPECT_EQ(rb, (std::vector<uint16_t>{b(1.5f).bits, b(-2).bits, b(3).bits}));
}

TEST(NormalizationArms, InstanceNormalizationAndScatterAreNotComputed) {
  TensorMap map;
  // Default-constructed operators and an empty map are enough, because these arms refuse before
  // they look up any tensor.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::InstanceNormalization{}, map); }),
            "not yet implemented: InstanceNormalization");
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::ScatterElements{}, map); }),
            "not yet implemented: ScatterElements");
}

// ---- Sum and Gather ----

TEST(SumArm, BroadcastsAndConvertsToTheOutputType) {
  TensorMap map;
  // The smaller input comes first, so broadcasting has to work when the first operand is the one
  // that must be stretched.
  const TensorIndex row = map.push(make<float>({3}, {}, {1, 2, 3}));
  const TensorIndex grid = map.push(make<float>({2, 3}, {}, {10, 20, 30, 40, 50, 60}));
  const TensorIndex out = map.push(empty({2, 3}));
  EXPECT_EQ(values<float>(calculate::calculate_arm(op::Sum{{row, grid}, out}, map)),
            (std::vector<float>{11, 22, 33, 41, 52, 63}));
  // At scale 0.5 the codes are 1, 2 and 3. Added to the float row they make 2, 4 and 6, which at
  // the output's scale of 0.25 are codes 8, 16 and 24. Adding the raw codes would give other
  // numbers.
  const TensorIndex codes = map.push(make<uint8_t>({3}, ElementType::new_uint8(0, 0.5), {2, 4, 6}));
  const TensorIndex q = map.push(empty({3}, ElementType::new_int8(0, 0.25)));
  EXPECT_EQ(values<int8_t>(calculate::calculate_arm(op::Sum{{row, codes}, q}, map)), (std::vector<int8_t>{8, 16, 24}));
}

TEST(GatherArm, SlicesByTheIndexFromTheFirstAxisOn) {
  TensorMap map;
  const TensorIndex in = map.push(make<float>({3, 4}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Each call pushes a new scalar Int64 tensor and returns its index, so the map grows with each
  // gather below.
  const auto idx = [&](int64_t v) { return map.push(make<int64_t>({}, ElementType(ElementKind::Int64), {v})); };
  const TensorIndex row_out = map.push(empty({1, 4})), flat_out = map.push(empty({4})), col_out = map.push(empty({3}));
  EXPECT_EQ(values<float>(calculate::calculate_arm(op::Gather{in, idx(0), row_out, 0}, map)),
            (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(values<float>(calculate::calculate_arm(op::Gather{in, idx(7), row_out, 0}, map)),
            (std::vector<float>{8, 9, 10, 11}));  // clamped to the last row
  // Index 1 along axis 1 picks the second column. The output has shape [3], without the gathered
  // axis, whereas the row gathers above keep it with size 1.
  EXPECT_EQ(values<float>(calculate::calculate_arm(op::Gather{in, idx(1), col_out, 1}, map)),
            (std::vector<float>{1, 5, 9}));
  // Same input and index as the first gather, but the output is [4] instead of [1, 4]. The refusal
  // shows that the output's shape takes part in the slicing, not just its element count.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Gather{in, idx(0), flat_out, 0}, map); }),
            "sliced size must be smaller or equal to original size");
  // A negative index does not count from the end and is not clamped to 0, although an index past
  // the end is clamped: it fails when converted to an unsigned type.
  const TensorIndex neg = map.push(make<int32_t>({}, ElementType::int32_unit_scale(), {-1}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Gather{in, neg, row_out, 0}, map); }),
            "out of range integral type conversion attempted");
  // An index tensor of rank 1 is refused even when it holds a single value. The accepted calls
  // above all pass a scalar.
  const TensorIndex vec = map.push(make<int64_t>({1}, ElementType(ElementKind::Int64), {0}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Gather{in, vec, row_out, 0}, map); }), "not implemented: Gather");
  const TensorIndex f = map.push(make<float>({}, {}, {0}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Gather{in, f, row_out, 0}, map); }),
            "Gather.indices has invalid element type (f32)");
}

}  // namespace
}  // namespace npu_executor_common

namespace npu_executor_common {
namespace {

TEST(NormalizationArms, LabeledAndQuantizedBatchNormalization) {
  TensorMap map;
  // Labeled N, C, H, W: the channels are found by label and the result keeps the input's order.
  const npu_ir_common::LabeledShape nchw = npu_ir_common::LabeledShape::from_four_sizes_nchw(1, 2, 1, 3);
  // Channel 0 holds 1, 2, 3 with mean 1, variance 4, scale 2 and bias 3: 2 becomes (2 - 1) / 2 * 2
  // + 3 = 4. Channel 1 holds 4, 5, 6 with mean 4, variance 1, scale 1 and bias 0, which leaves 0,
  // 1, 2.
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  const TensorIndex in = map.push(Tensor::create(TensorShape(nchw), {}, Buffer::from_slice<float>(x)));
  const TensorIndex mean = map.push(make<float>({2}, {}, {1, 4}));
  const TensorIndex var = map.push(make<float>({2}, {}, {4, 1}));
  const TensorIndex scale = map.push(make<float>({2}, {}, {2, 1}));
  const TensorIndex bias = map.push(make<float>({2}, {}, {3, 0}));
  const TensorIndex out = map.push(Tensor::create(TensorShape(nchw), {}, Buffer()));
  EXPECT_EQ(values<float>(calculate::calculate_arm(op::BatchNormalization{in, scale, bias, mean, var, out, 0.0f}, map)),
            (std::vector<float>{3, 4, 5, 0, 1, 2}));
  // 8-bit: dequantized, computed in doubles, quantized with the output's parameters.
  const TensorIndex q = map.push(make<int8_t>({2, 2}, ElementType::new_int8(0, 0.5), {2, 4, 6, 8}));
  // Mean 0, variance 1, scale 1 and bias 0 leave the real values 1, 2, 3, 4 unchanged, so the
  // codes double simply because the output step is half the input step.
  const TensorIndex qo = map.push(empty({2, 2}, ElementType::new_int8(0, 0.25)));
  const TensorIndex one = map.push(make<float>({2}, {}, {1, 1}));
  const TensorIndex zero = map.push(make<float>({2}, {}, {0, 0}));
  EXPECT_EQ(values<int8_t>(calculate::calculate_arm(op::BatchNormalization{q, one, zero, zero, one, qo, 0.0f}, map)),
            (std::vector<int8_t>{4, 8, 12, 16}));
}

// A large 8-bit tensor takes its results from a table per channel and code: every code in every
// channel must come out as the element-by-element route computes it (dequantized, normalized in
// doubles channel by channel, quantized with the output's parameter), saturated ends included.
TEST(NormalizationArms, LargeQuantizedBatchNormalizationMatchesTheElementRoute) {
  std::mt19937 rng(7);
  // The three channels are set to land in different places. For the first case, channel 0 maps x
  // to about x + 2.5 and stays within the output range. Channel 1 maps it to about -10 * (x + 3),
  // from 70 down to -150, and saturates at both ends. Channel 2 gives -45 to -34, all below the
  // lower end of -20.
  const std::vector<float> mean = {0.5f, -3.0f, 0.0f}, var = {4.0f, 0.01f, 1.0f}, scale = {2.0f, -1.0f, 0.5f},
                           bias = {3.0f, 0.0f, -40.0f};
  struct Case {
    ElementType in, out;
    bool labeled;
  };
  const Case cases[] = {{i8(-10.0, 12.0), i8(-20.0, 30.0), false}, {u8(-5.0, 9.0), u8(-6.0, 6.0), true}};
  for (const Case& c : cases) {
    TensorMap map;
    const uint64_t n = 2, ch = 3, h = 24, w = 24;  // 3456 elements: enough for the table
    std::vector<uint8_t> codes(n * ch * h * w);
    for (auto& v : codes) v = static_cast<uint8_t>(rng());
    Tensor x = c.labeled ? Tensor::create(TensorShape(npu_ir_common::LabeledShape::from_four_sizes_nchw(n, ch, h, w)),
                                          c.in, Buffer::from_slice<uint8_t>(codes))
                         : make<uint8_t>({n, ch, h, w}, c.in, codes);
    const std::vector<double> reals = x.to_f64_array().view().to_vec();
    std::vector<double> want(reals.size());
    for (size_t i = 0; i < reals.size(); ++i) {
      // A channel is a run of 24 * 24 = 576 elements. Element 1800 gives 1800 / 576 = 3 and 3 % 3
      // = 0, so it belongs to channel 0 of the second batch entry.
      const size_t k = i / (h * w) % ch;
      // The epsilon is widened from the float because that is what the operator is given. The
      // double literal 1e-5 is a slightly different number and could move a result across a
      // rounding boundary.
      const double den = std::sqrt(double(var[k]) + double(1e-5f));
      want[i] = (reals[i] - double(mean[k])) / den * double(scale[k]) + double(bias[k]);
    }
    Tensor expected = c.labeled ? Tensor::create(x.shape(), c.out, Buffer()) : empty({n, ch, h, w}, c.out);
    // The reference goes through set_f64_array on a tensor of the output type, so rounding and
    // saturation come from the type's own conversion and are not repeated by hand here.
    expected.set_f64_array(npu_utils::NdArray<double>::from_vec({n, ch, h, w}, std::move(want)));
    const TensorIndex in = map.push(x);
    const TensorIndex out = map.push(c.labeled ? Tensor::create(x.shape(), c.out, Buffer()) : empty({n, ch, h, w}, c.out));
    const TensorIndex me = map.push(make<float>({3}, {}, mean)), va = map.push(make<float>({3}, {}, var)),
                      sc = map.push(make<float>({3}, {}, scale)), bi = map.push(make<float>({3}, {}, bias));
    const Buffer got = calculate::calculate_arm(op::BatchNormalization{in, sc, bi, me, va, out, 1e-5f}, map);
    // Both sides are compared as raw bytes, which works for either signedness and allows no
    // tolerance.
    EXPECT_EQ(values<uint8_t>(got), values<uint8_t>(expected.buffer())) << c.in;
  }
}

// A stored range that puts the zero point near the i32 bound (-2147483638): codes from 10 up would
// overflow when dequantized, but the tensor holds only -100. A large tensor computes as a small one
// of the same codes, and fails no more.
TEST(NormalizationArms, LargeQuantizedBatchNormalizationWithAnExtremeZeroPoint) {
  // The range is 255 wide, so the scale is 1 and the zero point is -128 - 2147483510 =
  // -2147483638. Code 9 minus that is 2147483647, the largest i32, and code 10 is one too many.
  // Code -100 gives 2147483538 and still fits.
  const ElementType et(npu_ir_common::ElementKind::Int8,
                       npu_ir_common::QuantizationInfo{{npu_ir_common::QuantizationParameter{2147483510.0, 2147483765.0}}, {}});
  // Builds the same one-channel tensor at either size, filled with -100. The large run must not
  // fail over codes that the tensor does not hold.
  auto run = [&](uint64_t side) {
    TensorMap map;
    const TensorIndex in = map.push(make<int8_t>({1, 1, side, side}, et, std::vector<int8_t>(side * side, -100)));
    const TensorIndex out = map.push(empty({1, 1, side, side}, i8(-20.0, 30.0)));
    const TensorIndex one = map.push(make<float>({1}, {}, {1})), zero = map.push(make<float>({1}, {}, {0}));
    return values<int8_t>(calculate::calculate_arm(op::BatchNormalization{in, one, zero, zero, one, out, 0.0f}, map));
  };
  const std::vector<int8_t> small = run(1), large = run(32);  // 1024 elements: enough for the table
  // small[0] is read below as the expected value for all 1024 elements, so the small run must be
  // known to have produced it.
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(large, std::vector<int8_t>(1024, small[0]));
}

TEST(NormalizationArms, LayerNormalizationInBfloat16AndQuantized) {
  TensorMap map;
  const auto b = [](float v) { return bf16::from_f32(v); };
  const std::vector<bf16> x = {b(1), b(2), b(3), b(4)};
  const TensorIndex in = map.push(make<bf16>({1, 4}, ElementType::bfloat16(), x));
  const TensorIndex one = map.push(make<float>({1}, {}, {1}));
  const TensorIndex zero = map.push(make<float>({1}, {}, {0}));
  const TensorIndex out = map.push(empty({1, 4}, ElementType::bfloat16()));
  const auto got = values<uint16_t>(calculate::calculate_arm(op::LayerNormalization{in, one, zero, out, 1, 1e-5f}, map));
  // Every step in bfloat16: mean 2.5, var 1.25, std bf16(sqrt(1.25)) = 1.1171875.
  const bf16 sd = b(std::sqrt(b(1.25f).to_f32()));
  // The reference rounds to bfloat16 after the subtraction, the division and the multiplication.
  // For the first element, -1.5 / 1.1171875 is about -1.3427 and rounds to -1.34375. Rounding just
  // once at the end could give another last bit.
  for (size_t i = 0; i < 4; ++i) {
    const bf16 d = b(x[i].to_f32() - 2.5f);
    EXPECT_EQ(got[i], b(b(d.to_f32() / sd.to_f32()).to_f32() * 1.0f).bits) << i;
  }
  const TensorIndex q = map.push(make<uint8_t>({1, 2}, ElementType::new_uint8(0, 1.0), {1, 3}));
  // The inputs are 1 and 3, with mean 2 and variance 1, so they normalize to -1 and 1. At 1/64 per
  // step that is 64 codes either side of the zero point 128: 64 and 192.
  const TensorIndex qo = map.push(empty({1, 2}, ElementType::new_uint8(128, 1.0 / 64)));
  EXPECT_EQ(values<uint8_t>(calculate::calculate_arm(op::LayerNormalization{q, one, zero, qo, 1, 0.0f}, map)),
            (std::vector<uint8_t>{64, 192}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LayerNormalization{in, one, zero, qo, 1, 0.0f}, map); })
                .rfind("not implemented: (Bfloat16, Uint8", 0),
            0u);
}

// A quantized batch normalization whose parameters do not fit its channels and whose output type
// has no zero point to give (a range at infinity) fails with the parameters' shape error, the
// element route's first, whatever the tensor's size: the table of codes and channels read the
// output's zero point before the parameters and failed with "attempt to subtract with overflow".
TEST(NormalizationArms, QuantizedBatchNormalizationChecksInTheElementRoutesOrder) {
  // Both ends of the range are the same infinity, so no finite scale or zero point can be derived
  // from it. Building the type must still succeed, since the test is about which error the arm
  // reports later.
  const auto at = [](double end) {
    return ElementType(npu_ir_common::ElementKind::Uint8,
                       npu_ir_common::QuantizationInfo{{npu_ir_common::QuantizationParameter{end, end}}, {}});
  };
  // The last case has an ordinary output range and yields the same message, which shows that the
  // error concerns the parameters and not the range.
  const struct {
    ElementType out;
    std::string error;
  } cases[] = {{at(-kInf), "ShapeError/IncompatibleShape: incompatible shapes"},
               {at(kInf), "ShapeError/IncompatibleShape: incompatible shapes"},
               {u8(-6.0, 6.0), "ShapeError/IncompatibleShape: incompatible shapes"}};
  for (const auto& c : cases)
    for (const uint64_t side : {1, 16}) {  // 3 and 768 elements a channel: the element route and the table's
      TensorMap map;
      const TensorIndex in = map.push(make<uint8_t>({1, 3, side, side}, u8(-5.0, 9.0), std::vector<uint8_t>(3 * side * side, 7)));
      const TensorIndex out = map.push(empty({1, 3, side, side}, c.out));
      // Four values are passed as the variance of a three-channel input, while scale, bias and
      // mean fit. That is the one mismatch in the call.
      const TensorIndex three = map.push(make<float>({3}, {}, {1, 2, 3})), four = map.push(make<float>({4}, {}, {1, 2, 3, 4}));
      EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::BatchNormalization{in, three, three, three, four, out, 0.0f}, map); }),
                c.error)
          << c.out << " side " << side;
    }
}

TEST(SumArm, OneQuantizedInputIsRequantized) {
  TensorMap map;
  // With zero point 10 and scale 0.5 the codes stand for 0, 1 and 5, and the output's step of 0.25
  // makes them 0, 4 and 20. Copying the bytes through would return 10, 12 and 20.
  const TensorIndex in = map.push(make<uint8_t>({3}, ElementType::new_uint8(10, 0.5), {10, 12, 20}));
  const TensorIndex out = map.push(empty({3}, ElementType::new_uint8(0, 0.25)));
  EXPECT_EQ(values<uint8_t>(calculate::calculate_arm(op::Sum{{in}, out}, map)), (std::vector<uint8_t>{0, 4, 20}));
  const TensorIndex wide = map.push(make<float>({4}, {}, {1, 2, 3, 4}));
  // Four elements do not broadcast against three. The message names the second input's shape
  // first, and the text is matched as a whole.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Sum{{in, wide}, out}, map); }), "incompatible shapes: [4], [3]");
}

}  // namespace
}  // namespace npu_executor_common

namespace npu_executor_common {
namespace {

TEST(NormalizationArms, BatchAndLayerNormalizationMatchTheReferenceAtAwkwardSizes) {
  for (size_t n : testing::awkward_sizes()) {
    if (n == 0) continue;
    TensorMap map;
    const std::vector<float> x = random_floats(2 * n, static_cast<unsigned>(n) + 40);
    // The same vector serves as scale, bias, mean and variance, so its values are kept between 0.5
    // and 2: a negative variance could put NaN into the result, and NaN never compares equal.
    const std::vector<float> p = random_floats(n, static_cast<unsigned>(n) + 41, 0.5f, 2.0f);
    const TensorIndex in = map.push(make<float>({2, n}, {}, x));
    const TensorIndex par = map.push(make<float>({n}, {}, p));
    const TensorIndex out = map.push(empty({2, n}));
    // Batch normalization: channels on axis 1, every parameter p.
    const auto bn = values<float>(calculate::calculate_arm(op::BatchNormalization{in, par, par, par, par, out, 1e-3f}, map));
    std::vector<float> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // With shape [2, n] each column is a channel of its own, so i % n is the channel, and c
      // plays all four parameters in the next line.
      const float c = p[i % n];
      want[i] = ((x[i] - c) / std::sqrt(c + 1e-3f)) * c + c;
    }
    EXPECT_EQ(want, bn) << n;
    // Layer normalization over the last axis, scale and bias p.
    const auto ln = values<float>(calculate::calculate_arm(op::LayerNormalization{in, par, par, out, 1, 1e-3f}, map));
    // want is reused from the batch check; the loop overwrites all 2 * n entries before the
    // comparison. At n = 1 each row is its own mean, so the numerator is 0 and the result is p[0].
    for (size_t g = 0; g < 2; ++g) {
      float s1 = 0, s2 = 0;
      for (size_t i = 0; i < n; ++i) {
        s2 += x[g * n + i] * x[g * n + i];
        s1 += x[g * n + i];
      }
      const float mean = s1 / float(n), sd = std::sqrt(s2 / float(n) - mean * mean + 1e-3f);
      for (size_t i = 0; i < n; ++i) want[g * n + i] = ((x[g * n + i] - mean) / sd) * p[i] + p[i];
    }
    EXPECT_EQ(want, ln) << n;
  }
}

// The quantized route on codes read in place (8-bit scale and bias) against the general route on
// the same values: the parameters given as the floats their codes dequantize to take the arrays.
TEST(NormalizationArms, LayerNormalizationOfCodesGivesTheGeneralRoutesCodes) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> code(0, 255);
  const auto codes = [&](size_t n) {
    std::vector<uint8_t> c(n);
    for (uint8_t& v : c) v = static_cast<uint8_t>(code(gen));
    return c;
  };
  for (const bool is_signed : {false, true}) {
    // Zero points are written on the 0 to 255 scale and shifted by 128 for int8, so 120 becomes -8
    // and stays within the signed code range.
    const auto type = [&](int32_t zp, double scale) {
      return is_signed ? ElementType::new_int8(zp - 128, scale) : ElementType::new_uint8(zp, scale);
    };
    for (size_t n : testing::awkward_sizes()) {
      if (n == 0) continue;
      // axis 1 normalizes rows of n; axis 2 (the rank) every element alone; axis 0 everything.
      for (const uint64_t axis : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
        for (const bool per_position : {false, true}) {
          SCOPED_TRACE(std::to_string(is_signed) + " n " + std::to_string(n) + " axis " + std::to_string(axis) +
                       (per_position ? " per position" : " one value"));
          const std::vector<uint64_t> sizes = {3, n};
          // The group's shape is what remains of [3, n] from the axis on: [3, n] for axis 0, [n]
          // for axis 1, and nothing for axis 2.
          const std::vector<uint64_t> normalized(sizes.begin() + static_cast<long>(axis), sizes.end());
          // The product starts from 1, so an empty group shape counts as one element. The start
          // value's type also sets the type of the running product, hence uint64_t.
          const uint64_t per = per_position ? std::accumulate(normalized.begin(), normalized.end(), uint64_t{1},
                                                              std::multiplies<>())
                                            : 1;
          // Parameters have either the group's full shape or a single value. For an empty group
          // the single value has to be a scalar, because [1] has one dimension more than the
          // group.
          const std::vector<uint64_t> param_sizes =
              per_position || normalized.empty() ? normalized : std::vector<uint64_t>{1};
          // With an empty group, one value per position and one value for all are the same call,
          // so it is run once.
          if (per_position && normalized.empty()) continue;
          TensorMap map;
          const TensorIndex in = map.push(make<uint8_t>(sizes, type(120, 0.05), codes(3 * n)));
          const ElementType scale_type = type(100, 0.02), bias_type = type(140, 0.01);
          const std::vector<uint8_t> scale_codes = codes(per), bias_codes = codes(per);
          const TensorIndex scale = map.push(make<uint8_t>(param_sizes, scale_type, scale_codes));
          const TensorIndex bias = map.push(make<uint8_t>(param_sizes, bias_type, bias_codes));
          // Turns codes into the floats they stand for: the byte is read with the type's
          // signedness, the zero point is subtracted, and the product is taken in double before
          // narrowing. With zero point 140 and scale 0.01, code 150 gives 0.1. These floats must
          // match what the arm derives from the codes, or the two routes would start from
          // different parameters.
          const auto reals = [&](const std::vector<uint8_t>& c, const ElementType& et) {
            const auto [s, zp] = et.scale_and_zero_point();
            std::vector<float> r;
            for (uint8_t v : c)
              r.push_back(static_cast<float>(static_cast<double>((is_signed ? int8_t(v) : v) - zp) * s));
            return r;
          };
          const TensorIndex scale_f = map.push(make<float>(param_sizes, {}, reals(scale_codes, scale_type)));
          const TensorIndex bias_f = map.push(make<float>(param_sizes, {}, reals(bias_codes, bias_type)));
          const TensorIndex out = map.push(empty(sizes, type(128, 0.03)));
          // Input, output type, axis and epsilon are the same for both runs. The element type of
          // scale and bias is all that differs, so any difference in the codes comes from the
          // route taken.
          const auto run = [&](TensorIndex sc, TensorIndex bi) {
            return values<uint8_t>(calculate::calculate_arm(op::LayerNormalization{in, sc, bi, out, axis, 1e-3f}, map));
          };
          EXPECT_EQ(run(scale, bias), run(scale_f, bias_f));
        }
      }
    }
  }
  // Parameters that do not broadcast to the group fail as the general route says.
  TensorMap map;
  // The group is the last axis with four elements, and two parameter values cannot broadcast to
  // it. These parameters are 8-bit codes, so the shape error has to come out of the in-place case
  // too.
  const TensorIndex in = map.push(make<uint8_t>({2, 4}, ElementType::new_uint8(0, 0.1), {1, 2, 3, 4, 5, 6, 7, 8}));
  const TensorIndex two = map.push(make<uint8_t>({2}, ElementType::new_uint8(0, 0.1), {1, 2}));
  const TensorIndex out = map.push(empty({2, 4}, ElementType::new_uint8(0, 0.1)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::LayerNormalization{in, two, two, out, 1, 0.0f}, map); }),
            "incompatible shapes: [2], [4]");
}

}  // namespace
}  // namespace npu_executor_common
