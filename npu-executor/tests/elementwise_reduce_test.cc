// The axis reductions: the Float32 route's summation order against a plain scalar loop, the
// quantized element steps, Mean's two paths and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "elementwise_testing.h"
#include "executor_fixture.h"
#include "kernel_testing.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/elementwise.h"

namespace npu_executor_common::testing {
namespace {

namespace k = npu_executor_common::kernels;
using npu_ir_common::AxisIndex;
using npu_utils::NdArray;
using npu_utils::NdShape;

// One sum through the requantization maps.
template <class T>
T one_mean(const k::MeanRequantization& step, int32_t sum) {
  // The view borrows the address of the by-value parameter, so it is usable just within this call;
  // the [1] shape makes one int32 look like a one-element array of sums. The result is read out of
  // the returned array's storage before that temporary dies.
  return k::requantize_mean_sums<T>(npu_utils::NdView<const int32_t>(&sum, {1}), step).storage()[0];
}
// Same trick as one_mean, for the sum step. Both take a sum of raw codes: the zero point is part
// of the prepared step, so callers must not subtract it first.
template <class T>
T one_sum(const k::ReduceSumRequantization& step, int32_t sum) {
  return k::requantize_reduce_sums<T>(npu_utils::NdView<const int32_t>(&sum, {1}), step).storage()[0];
}

// The plain loops: one lane of a two-axis array along its unit-stride axis folds into eight
// partial sums, every other sum runs in index order from +0.
float fold8_ref(const std::vector<float>& lane) {
  // Element i of each full block of eight goes to partial i % 8. A lane of 9 fills every partial
  // once and leaves its last element for the tail loop below.
  float p[8] = {};
  size_t i = 0;
  for (; i + 8 <= lane.size(); i += 8)
    for (int j = 0; j < 8; ++j) p[j] += lane[i + j];
  float acc = 0;
  // Partials are joined as (p0 + p4), (p1 + p5) and so on, each pair added to the accumulator in
  // turn. Float addition is not associative, so any other grouping could change the last bits and
  // break the exact comparisons in the tests.
  for (int j = 0; j < 4; ++j) acc = acc + (p[j] + p[j + 4]);
  // The tail joins after the partials, in index order; i still holds the end of the last full
  // block. A lane shorter than eight is summed entirely here, starting from +0.
  for (; i < lane.size(); ++i) acc = acc + lane[i];
  return acc;
}

// Reduces one axis and keeps it with size 1, so axis numbers stay valid when the caller reduces
// several axes one after another.
NdArray<float> sum_ref(const NdArray<float>& a, size_t axis) {
  NdShape out_shape = a.shape();
  out_shape[axis] = 1;
  // Decides which of the two orders applies. In a two-axis array the last axis has unit stride,
  // and so does axis 0 when the second size is 1, as in {n, 1}. Arrays with three axes use the
  // sequential order even where their data is contiguous.
  const bool folded = a.ndim() == 2 && a.size() > 0 && (axis == 1 || a.shape()[1] == 1);
  return NdArray<float>::from_fn(out_shape, [&](const NdShape& idx) {
    std::vector<float> lane;
    NdShape at = idx;
    for (uint64_t i = 0; i < a.shape()[axis]; ++i) {
      // Walks the input along the reduced axis with the other coordinates fixed by the output
      // index. If that axis has size 0 the lane stays empty and the sum is +0.
      at[axis] = i;
      lane.push_back(a.view().at(at));
    }
    if (folded) return fold8_ref(lane);
    float s = 0;
    for (float x : lane) s = s + x;
    return s;
  });
}

// The four shapes give contiguous lanes ({3, n} along axis 1, {n, 1} along axis 0), strided lanes
// ({n, 3} along axis 0) and a three-axis array. The lists add a two-axis reduction in descending
// order and a repeated axis.
TEST(ReduceF32, MatchesThePlainLoopsAtAwkwardSizes) {
  std::mt19937 g(11);
  std::uniform_real_distribution<float> d(-1e4, 1e4);
  for (size_t n : awkward_sizes()) {
    const std::vector<NdShape> shapes = {{3, n}, {n, 1}, {n, 3}, {2, n, 3}};
    for (const NdShape& shape : shapes)
      for (const auto& list : {axes({0}), axes({1}), axes({1, 0}), axes({0, 0})}) {
        NdArray<float> a = NdArray<float>::from_fn(shape, [&](const NdShape&) { return d(g); });
        // The expected array is reduced in list order, one axis at a time, because the order of
        // the passes affects float rounding.
        NdArray<float> want = a;
        uint64_t count = 1;
        for (AxisIndex ax : list) {
          // The size is read before the pass shrinks it to 1, so a repeated axis multiplies by 1
          // the second time: for {3, n} and axes {0, 0} the count is 3 * 1 = 3.
          count *= want.shape()[ax.to_index()];
          want = sum_ref(want, ax.to_index());
        }
        const auto sum = k::reduce_f32(k::Reduction::Sum, a.view(), list);
        // Equality is exact, with no tolerance, since the summation order itself is under test.
        // The inputs are finite and bounded by 1e4, so no NaN gets in the way of comparing the
        // sums.
        ASSERT_EQ(sum.view().to_vec(), want.view().to_vec()) << npu_utils::nd_list_text(shape);
        const auto mean = k::reduce_f32(k::Reduction::Mean, a.view(), list);
        std::vector<float> m = want.view().to_vec();
        // The mean divides once, after all axes are summed. Dividing after each axis would round
        // more than once and could give other bits.
        for (float& x : m) x = x / static_cast<float>(count);
        // This must stop the test on a mismatch, because the loop below indexes means by the
        // positions of m.
        ASSERT_EQ(mean.view().to_vec().size(), m.size());
        // A mean over nothing (a reduced axis of size 0) is NaN, as ONNX's: 0 / 0.
        const std::vector<float> means = mean.view().to_vec();
        for (size_t i = 0; i < m.size(); ++i) {
          const float got = means[i];
          // NaN compares unequal to itself, so whether both sides are NaN is checked first and
          // values are compared just for the rest.
          ASSERT_EQ(std::isnan(got), std::isnan(m[i])) << npu_utils::nd_list_text(shape);
          if (!std::isnan(m[i])) {
            ASSERT_EQ(got, m[i]);
          }
        }
      }
  }
}

TEST(ReduceF32, TheFoldOrderIsObservable) {
  // Along a contiguous last axis the eight partial sums keep the ones; sequentially they are lost.
  const std::vector<float> v = {1e8, 1, 1, 1, -1e8, 1, 1, 1, 1};
  // The partials pair 1e8 with -1e8, which cancel to 0, while the other three pairs give 2 each; 0
  // + 2 + 2 + 2 and the tail 1 make 7, the exact sum.
  const auto row = NdArray<float>::from_vec({1, 9}, v);
  EXPECT_EQ(k::sum_axis_f32(row, 1).view().to_vec(), std::vector<float>{7});
  // The third axis selects the sequential order although the data is the same. Floats near 1e8 are
  // 8 apart, so the first three ones vanish, -1e8 brings the sum to 0, and the last four ones give
  // 4.
  const auto col = NdArray<float>::from_vec({9, 1, 1}, v);
  EXPECT_EQ(k::sum_axis_f32(col, 0).view().to_vec(), std::vector<float>{4});
  // A strided input reads the same values at the same positions.
  std::vector<float> t = {1, 2, 3, 4, 5, 6};
  // Strides {1, 3} put element (i, j) at t[i + 3j], so column 0 is 1, 2, 3 and column 1 is 4, 5,
  // 6. A kernel that ignored the strides would sum 1, 3, 5 and 2, 4, 6 instead.
  const npu_utils::NdView<const float> transposed(t.data(), {3, 2}, {1, 3});
  EXPECT_EQ(k::reduce_f32(k::Reduction::Sum, transposed, axes({0})).view().to_vec(), (std::vector<float>{6, 15}));
}

// Runs the Float32 reductions through the operator dispatch instead of calling the kernels, so the
// choice of route and the output tensors are exercised as well.
TEST(ReduceF32, ArmsOnSmallCases) {
  ExecutorFixture f;
  TensorIndex lane = f.add<float>(sizes({1, 2}), {}, {3, -4});
  TensorIndex three = f.add<float>(sizes({3}), {}, {1, 2, 4});
  TensorIndex out = f.add_empty(sizes({1, 1}));
  TensorIndex out1 = f.add_empty(sizes({1}));
  TensorIndex pair = f.add<float>(sizes({2}), {}, {-128, 127});
  EXPECT_EQ(output_of<float>(calculate::calculate_output_buffer(op::ReduceL2{lane, out, axes({1})}, f.map)),
            std::vector<float>{5});
  EXPECT_EQ(output_of<float>(calculate::calculate_output_buffer(op::ReduceL1{lane, out, axes({1})}, f.map)),
            std::vector<float>{7});
  op::Mean mean;
  mean.input = three;
  mean.output = out1;
  mean.axes = axes({0});
  EXPECT_EQ(output_of<float>(calculate::calculate_output_buffer(mean, f.map)), std::vector<float>{7.0f / 3});
  // An axis listed twice is reduced and counted once (the second pass sees size 1): 7 / 3, not 7 / 9.
  mean.axes = axes({0, 0});
  EXPECT_EQ(output_of<float>(calculate::calculate_output_buffer(mean, f.map)), std::vector<float>{7.0f / 3});
  // The same mean operator is reused below for the size-0 input, so its list is set back to the
  // single axis 0.
  mean.axes = axes({0});
  // A lane (-128, 127) from zero: L1 255, L2 squared 32513.
  EXPECT_EQ(output_of<float>(calculate::calculate_output_buffer(op::ReduceL1{pair, out1, axes({0})}, f.map)),
            std::vector<float>{255});
  // 128 * 128 + 127 * 127 = 16384 + 16129 = 32513.
  EXPECT_EQ(output_of<float>(calculate::calculate_output_buffer(op::ReduceL2{pair, out1, axes({0})}, f.map)),
            std::vector<float>{std::sqrt(32513.0f)});
  // An empty list: |x|, sqrt(x · x), x / 1; an axis of size 0 gives +0 sums and a NaN mean.
  EXPECT_EQ(output_of<float>(calculate::calculate_output_buffer(op::ReduceL1{lane, lane, axes({})}, f.map)),
            (std::vector<float>{3, 4}));
  // Axis 0 has size 0 and axis 1 has size 2, so the input holds no elements but the reduction
  // still yields two outputs, each a mean over nothing.
  TensorIndex none = f.add<float>(sizes({0, 2}), {}, {});
  TensorIndex out2 = f.add_empty(sizes({1, 2}));
  mean.input = none;
  mean.output = out2;
  const auto nan = output_of<float>(calculate::calculate_output_buffer(mean, f.map));
  ASSERT_EQ(nan.size(), 2u);
  EXPECT_TRUE(std::isnan(nan[0]));
}

// ---- element steps of the quantized reductions ----

TEST(QuantizedReduceSteps, MeanRequantizeFloorsWithTheNegativeWholeNumberQuirk) {
  // Each row holds raw codes, the zero point shared by input and output, and the expected code.
  // Fractions go down: uint8 {127, 128} has mean deviation -0.5, floors to -1 and gives 127. A
  // negative whole mean goes one lower still: {127} deviates by -1 but gives 126. At the bottom
  // the type clamps, so {0} stays 0 and int8 {-128} stays -128.
  struct Row {
    std::vector<int32_t> values;
    int32_t zp;
    int want;
  };
  // Uint8, both zero points 128, equal scales.
  const std::vector<Row> u8 = {{{129}, 128, 129}, {{128}, 128, 128}, {{127}, 128, 126}, {{128, 129}, 128, 128},
                               {{127, 128}, 128, 127}, {{200, 100}, 128, 150}, {{0}, 128, 0}};
  const std::vector<Row> i8 = {{{-1}, 0, -2},  {{0}, 0, 0},       {{5}, 0, 5},      {{1, 2}, 0, 1},
                               {{-1, -2}, 0, -2}, {{-128}, 0, -128}, {{127}, 0, 127}};
  for (const auto* rows : {&u8, &i8})
    for (const Row& r : *rows) {
      // Equal scales and zero points leave rounding as the sole effect visible in the result. The
      // element count comes first here, whereas the ReduceSum step takes it last.
      const auto step = k::MeanRequantization::prepare(r.values.size(), 1.0, r.zp, 1.0, r.zp);
      int32_t s = 0;
      for (int32_t v : r.values) s += v;
      // The row set is recognised by its address, which picks the element type and with it the
      // range the result is clamped to.
      const int got = rows == &u8 ? int(one_mean<uint8_t>(step, s)) : int(one_mean<int8_t>(step, s));
      EXPECT_EQ(got, r.want) << s << " / " << r.values.size();
    }
  // The expected 9 is one below the output zero point 10, the same extra step down that negative
  // whole means take.
  const auto zero_count = k::MeanRequantization::prepare(0, 1.0, 0, 1.0, 10);
  EXPECT_EQ(one_mean<uint8_t>(zero_count, 0), 9);  // 0 / 0 is NaN, which converts to 0
}

TEST(QuantizedReduceSteps, ReduceSumAndL1) {
  // ratio is passed as the input scale with an output scale of 1, so it is the factor applied to
  // the sum of deviations.
  struct Row {
    std::vector<int32_t> values;
    int32_t zp;
    double ratio;
    int want;
    bool u8;
  };
  // For uint8 {200, 100} the deviations are 72 and -28, and 44 + 128 = 172. {255, 255} reaches 382
  // and clamps to 255. The 0.5 rows pin ties rounding away from zero: 2.5 becomes 3 and -2.5
  // becomes -3, unlike the flooring of the mean.
  const std::vector<Row> rows = {
      {{127, 127}, 128, 1.0, 126, true}, {{200, 100}, 128, 1.0, 172, true}, {{255, 255}, 128, 1.0, 255, true},
      {{128}, 128, 1.0, 128, true},      {{100, 100}, 0, 1.0, 127, false},  {{-100, -100}, 0, 1.0, -128, false},
      {{-3, 1}, 0, 1.0, -2, false},      {{3, 2}, 0, 0.5, 3, false},        {{-3, -2}, 0, 0.5, -3, false},
  };
  for (const Row& r : rows) {
    const auto step = k::ReduceSumRequantization::prepare(r.ratio, r.zp, 1.0, r.zp, r.values.size());
    int32_t s = 0;
    for (int32_t v : r.values) s += v;
    EXPECT_EQ(r.u8 ? int(one_sum<uint8_t>(step, s)) : int(one_sum<int8_t>(step, s)), r.want) << s;
  }
  // Built field by field to reach an extreme ratio. The scaled sum, 5e12, is far beyond int32, so
  // adding an output zero point of 1 must fail with the overflow text; with 0 nothing is added and
  // the result clamps to 255.
  k::ReduceSumRequantization huge{1e12, 0.0, 1};
  EXPECT_EQ(error_of([&] { one_sum<uint8_t>(huge, 5); }), "attempt to add with overflow");
  huge.output_zero_point = 0;
  EXPECT_EQ(one_sum<uint8_t>(huge, 5), 255);

  // A lane (-128, 127) from zero point 0: L1 255; its squares, as the 8-bit ReduceL2 sums them, 32513.
  const auto deviations = [](std::vector<int8_t> v, int32_t z) {
    // The deviations come back as int32, because the distance between two 8-bit codes can be as
    // large as 255 and would not fit int8.
    return k::abs_diff_zero_point<int8_t>(npu_utils::NdView<const int8_t>(v.data(), {v.size()}), z).view().to_vec();
  };
  const std::vector<int32_t> l1 = deviations({-128, 127}, 0);
  EXPECT_EQ(l1[0] + l1[1], 255);
  const std::vector<double> lane = {-128, 127};
  const auto squares = k::map_elements(npu_utils::NdView<const double>(lane.data(), {2}), k::square_dequantized);
  EXPECT_EQ(squares.view().at({0}) + squares.view().at({1}), 32513.0f);
  // The first and second results span the full range: |-128 + 128| = 0 and |127 + 128| = 255.
  EXPECT_EQ(deviations({-128, 127, 0, 100}, -128), (std::vector<int32_t>{0, 255, 128, 228}));
  EXPECT_EQ(deviations({0, -56}, 72), (std::vector<int32_t>{72, 128}));
  // -128 - 2147483647 is below the smallest int32, so the subtraction itself fails.
  EXPECT_EQ(error_of([&] { deviations({-128}, 2147483647); }), "attempt to subtract with overflow");
  // Here the subtraction fits, giving exactly -2147483648, but the absolute value has no int32
  // form, so the failure moves to the negation. The two limits together fix the order of the
  // steps.
  EXPECT_EQ(error_of([&] { deviations({-128}, 2147483520); }), "attempt to negate with overflow");
  // The arguments are input zero point, output zero point, input scale, output scale. With this
  // identity setting the requantization reduces to a clamp to the element type.
  const npu_alu::UnaryParams unit = npu_alu::VectorOpParams::unary(0, 0, 1.0, 1.0);
  EXPECT_EQ(k::reduce_l1_requantize<int8_t>(unit, 300), 127);
  EXPECT_EQ(k::reduce_l1_requantize<int8_t>(unit, 5), 5);
  // The sum is requantized as it stands: the zero point was taken off every element already.
  EXPECT_EQ(k::reduce_l1_requantize<uint8_t>(npu_alu::VectorOpParams::unary(10, 0, 1.0, 1.0), 4), 4);
}

// The rows sit on both sides of steps in the filter weight: it holds 255 up to a window of 33025
// elements and drops to 254 at 33026. At 4210753 it is down to 1, and it stays there for 100
// million, so a huge window does not get a zero weight.
TEST(QuantizedReduceSteps, MeanWeightTable) {
  const std::vector<std::pair<uint64_t, uint64_t>> rows = {
      {1, 255}, {33025, 255}, {33026, 254}, {4210752, 2}, {4210753, 1}, {100000000, 1}};
  for (auto [count, w] : rows) EXPECT_EQ(k::AveragingFilter::of(count).level, w) << count;
}

// ---- quantized kernels ----

// Sums of stored codes along the axes, by a plain loop over the input in row-major order.
std::vector<int64_t> code_sums(const std::vector<int32_t>& codes, const NdShape& shape, const std::vector<size_t>& red) {
  // The reduced axes keep size 1, so the output has as many coordinates as the input and the flat
  // index can be built axis by axis.
  NdShape out = shape;
  for (size_t a : red) out[a] = 1;
  std::vector<int64_t> sums(npu_utils::nd_volume(out), 0);
  NdArray<int32_t>::from_vec(shape, codes).view().for_each_indexed([&](const NdShape& idx, const int32_t& v) {
    uint64_t flat = 0;
    // Coordinates on axes of output size 1 count as 0, which folds a reduced axis onto one
    // position. With shape {3, 5, 2} reduced over 1 and 2, index (2, 4, 1) goes to sum 2.
    for (size_t i = 0; i < shape.size(); ++i) flat = flat * out[i] + (out[i] == 1 ? 0 : idx[i]);
    sums[flat] += v;
  });
  return sums;
}

TEST(QuantizedReduce, ReduceSumAndL1MatchTheirStepsOverAPlainLoop) {
  for (size_t n : {1u, 5u, 17u}) {
    const NdShape shape{3, n, 2};
    std::vector<int32_t> codes;
    std::vector<int8_t> stored;
    // Seeding with n makes each size reproducible by itself, whatever sizes run before it.
    std::mt19937 g(n);
    for (uint64_t i = 0; i < npu_utils::nd_volume(shape); ++i) {
      stored.push_back(static_cast<int8_t>(std::uniform_int_distribution<int>(-128, 127)(g)));
      // The same code is kept widened to int32 for the reference sums, which would not fit int8.
      codes.push_back(stored.back());
    }
    ExecutorFixture f;
    TensorIndex in = f.add<int8_t>(sizes(shape), ElementType::new_int8(-7, 0.05), stored);
    TensorIndex out = f.add_empty(sizes({3, 1, 1}), ElementType::new_int8(3, 0.4));
    const auto sums = code_sums(codes, shape, {1, 2});
    const auto got = output_of<int8_t>(calculate::calculate_output_buffer(op::ReduceSum{in, out, axes({1, 2})}, f.map));
    // The count is n * 2, the product of the two reduced sizes. It must match the number of codes
    // behind each sum, as the zero point is removed from the sum as a whole.
    const auto step = k::ReduceSumRequantization::prepare(0.05, -7, 0.4, 3, n * 2);
    ASSERT_EQ(got.size(), sums.size());
    for (size_t i = 0; i < sums.size(); ++i) EXPECT_EQ(got[i], one_sum<int8_t>(step, static_cast<int32_t>(sums[i])));
    std::vector<int32_t> dev;
    // The input zero point is -7, so c + 7 is the deviation. L1 needs the absolute value per
    // element before summing; the zero point cannot be taken off afterwards as for the plain sum.
    for (int32_t c : codes) dev.push_back(std::abs(c + 7));
    // The axes are listed as {2, 1} while the reference uses {1, 2}: integer sums must not depend
    // on the order of the list.
    const auto l1 = output_of<int8_t>(calculate::calculate_output_buffer(op::ReduceL1{in, out, axes({2, 1})}, f.map));
    const auto l1_sums = code_sums(dev, shape, {1, 2});
    const auto params = npu_alu::VectorOpParams::unary(-7, 3, 0.05, 0.4);
    for (size_t i = 0; i < l1_sums.size(); ++i)
      EXPECT_EQ(l1[i], k::reduce_l1_requantize<int8_t>(params, static_cast<int32_t>(l1_sums[i])));
  }
}

// The codes 16 and 18 stand for (16 - 10) * 0.5 = 3 and (18 - 10) * 0.5 = 4. The root 5 is stored
// as 5 / 0.25 = 20, and the root 3 of the second row below as 12.
TEST(QuantizedReduce, ReduceL2WorksOnRealsAndQuantizesTheRoots) {
  ExecutorFixture f;
  TensorIndex in = f.add<uint8_t>(sizes({2}), ElementType::new_uint8(10, 0.5), {16, 18});  // reals 3 and 4
  TensorIndex out = f.add_empty(sizes({1}), ElementType::new_uint8(0, 0.25));
  EXPECT_EQ(output_of<uint8_t>(calculate::calculate_output_buffer(op::ReduceL2{in, out, axes({0})}, f.map)),
            std::vector<uint8_t>{20});
  // Rows of reals (3, 4) and (0, 3): the same roots 5 and 3 whether the output keeps the reduced
  // axis or not (keepdims=0 failed with "invalid new sizes").
  TensorIndex rows = f.add<uint8_t>(sizes({2, 2}), ElementType::new_uint8(10, 0.5), {16, 18, 10, 16});
  for (const std::vector<std::uint64_t>& dims : {std::vector<std::uint64_t>{2, 1}, std::vector<std::uint64_t>{2}}) {
    TensorIndex roots = f.add_empty(sizes(dims), ElementType::new_uint8(0, 0.25));
    EXPECT_EQ(output_of<uint8_t>(calculate::calculate_output_buffer(op::ReduceL2{rows, roots, axes({1})}, f.map)),
              (std::vector<uint8_t>{20, 12}));
  }
}

// Builds the operator with an unbounded clip range, so saturation seen in these tests comes from
// the output element type and not from a clip.
op::Mean mean_of(TensorIndex in, TensorIndex out, std::vector<AxisIndex> list) {
  op::Mean m;
  m.input = in;
  m.output = out;
  m.axes = std::move(list);
  m.clipping = npu_ir_common::unbounded_clip_range();
  return m;
}

// The first lane, 2 and 3, tells the paths apart: the integer path floors 2.5 to 2, while the
// convolution path rounds 8.5 up to 9 in the next test.
TEST(QuantizedMean, IntegerPathOnAFirstSizeThatIsNotAPowerOfTwo) {
  ExecutorFixture f;
  const ElementType t = ElementType::new_uint8(0, 1.0);
  TensorIndex in = f.add<uint8_t>(sizes({3, 1, 1, 2}), t, {2, 3, 3, 3, 200, 100});
  TensorIndex out = f.add_empty(sizes({3, 1, 1, 1}), t);
  EXPECT_EQ(output_of<uint8_t>(calculate::calculate_output_buffer(mean_of(in, out, axes({3})), f.map)),
            (std::vector<uint8_t>{2, 3, 150}));
}

TEST(QuantizedMean, ConvolutionPathAveragesTheWindow) {
  // First size 1 and a 2-D input read as Height x Width: both take the averaging convolution.
  for (bool int8 : {false, true}) {
    ExecutorFixture f;
    const ElementType t = int8 ? ElementType::new_int8(0, 1.0) : ElementType::new_uint8(0, 1.0);
    // All codes are below 128, so the same bytes mean the same values as int8 and as uint8, and
    // one set of expectations serves both types.
    const std::vector<uint8_t> codes = {2, 4, 6, 9, 10, 20};
    TensorIndex in = f.add<uint8_t>(sizes({1, 2, 3, 1}), t, codes);
    TensorIndex hw = f.add_empty(sizes({1, 1, 1, 1}), t);
    EXPECT_EQ(output_of<uint8_t>(calculate::calculate_output_buffer(mean_of(in, hw, axes({1, 2})), f.map)),
              std::vector<uint8_t>{9}) << int8;  // 51 / 6 = 8.5
    // Each row is one window: 2 + 4 + 6 over 3 is 4, and 9 + 10 + 20 over 3 is 13. Reducing the
    // wrong axis would give three values.
    TensorIndex flat = f.add<uint8_t>(sizes({2, 3}), t, codes);
    TensorIndex rows = f.add_empty(sizes({2, 1}), t);
    EXPECT_EQ(output_of<uint8_t>(calculate::calculate_output_buffer(mean_of(flat, rows, axes({1})), f.map)),
              (std::vector<uint8_t>{4, 13})) << int8;
    // Over channels too: one output channel.
    TensorIndex chw = f.add<uint8_t>(sizes({1, 1, 2, 3}), t, codes);
    TensorIndex one = f.add_empty(sizes({1, 1, 1, 1}), t);
    EXPECT_EQ(output_of<uint8_t>(calculate::calculate_output_buffer(mean_of(chw, one, axes({2, 3})), f.map)),
              std::vector<uint8_t>{9}) << int8;
  }
}

// The integer path's bytes or failure text for one input, and the reduction loop's.
template <class T>
std::pair<std::string, std::string> mean_and_loop(const NdShape& shape, const std::vector<T>& codes,
                                                  const ElementType& in_type, const ElementType& out_type,
                                                  const std::vector<AxisIndex>& list) {
  const Tensor in = Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(shape), in_type,
                                   npu_ir_common::Storage::from_vec(std::vector<T>(codes)));
  // This tensor carries the output type and an empty buffer. Its shape is the unreduced one of the
  // input, so nothing here may rely on it as the shape of the result.
  const Tensor out = Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(shape), out_type,
                                    npu_ir_common::Buffer());
  // Raw bytes go into a string with an explicit length, so zero bytes do not cut it short and
  // results compare in the same way as failure texts.
  auto text = [](const npu_ir_common::Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.as_bytes().data()), b.as_bytes().size());
  };
  std::string fast, loop;
  // The last argument, false, keeps the call on the integer path; the whole-plane test below
  // passes true for the convolution.
  const std::string fast_error = error_of([&] { fast = text(k::calculate_mean_quantized<T>(in, out, list, false)); });
  const std::string loop_error = error_of([&] {
    const auto [s_in, z_in] = in_type.scale_and_zero_point();
    const auto [s_out, z_out] = out_type.scale_and_zero_point();
    loop = text(k::mean_integer_path_by_axes<T>(in.aligned_view<T>(), list,
                                                k::MeanRequantization::prepare(1, s_in, z_in, s_out, z_out)));
  });
  // A route that fails leaves its bytes empty, so each string is either the result or the failure
  // text. The two match when both routes give the same bytes or fail with the same words.
  return {fast_error + fast, loop_error + loop};
}

TEST(QuantizedMean, TheOneAxisRouteGivesTheLoopsBytesAndFailures) {
  // Every axis of shapes with 1-wide and odd axes, other axis lists (two axes, a repeat, one out
  // of range), zero points at both ends and outputs that saturate.
  std::mt19937 rng(7);
  const std::vector<NdShape> shapes = {{1, 8, 16}, {2, 2, 2}, {3, 1, 5}, {17}, {2, 3, 1, 4}, {1, 1, 300}};
  // These lists run on every shape, so for {17} the lists naming axis 1 are out of range too,
  // which adds failing cases to the one with axis 5.
  const std::vector<std::vector<AxisIndex>> extra = {axes({0, 1}), axes({1, 1}), axes({5}), axes({})};
  // The same pairs serve int8 and uint8, so 255 is outside the int8 codes and -128 outside the
  // uint8 ones. The routes must agree there as well.
  const std::pair<int32_t, double> params[] = {{0, 0.02}, {-128, 0.5}, {127, 0.003}, {255, 1.0}};
  for (const NdShape& shape : shapes) {
    std::vector<std::vector<AxisIndex>> lists = extra;
    // Adds each axis of the shape as a list of its own, 1-wide axes included.
    for (uint8_t a = 0; a < shape.size(); ++a) lists.push_back(axes({a}));
    const uint64_t n = npu_utils::nd_volume(shape);
    std::vector<int8_t> s8(n);
    std::vector<uint8_t> u8(n);
    for (uint64_t i = 0; i < n; ++i) {
      s8[i] = static_cast<int8_t>(rng());
      u8[i] = static_cast<uint8_t>(rng());
    }
    for (const auto& list : lists)
      for (const auto& [z_in, s_in] : params)
        for (const auto& [z_out, s_out] : {std::pair<int32_t, double>{3, 0.01}, {-20, 0.7},
                                            {200, 0.05}}) {
          const auto [f8, l8] = mean_and_loop<int8_t>(shape, s8, ElementType::new_int8(z_in, s_in),
                                                      ElementType::new_int8(z_out, s_out), list);
          EXPECT_EQ(f8, l8) << npu_utils::nd_list_text(shape) << " " << list.size() << " " << z_in << " " << z_out;
          const auto [fu, lu] = mean_and_loop<uint8_t>(shape, u8, ElementType::new_uint8(z_in, s_in),
                                                       ElementType::new_uint8(z_out, s_out), list);
          EXPECT_EQ(fu, lu) << npu_utils::nd_list_text(shape) << " " << list.size() << " " << z_in << " " << z_out;
        }
  }
}

TEST(QuantizedMean, TheKeptAveragingOperandsAreTheirOwnKeys) {
  // More windows, channel counts, types and input scales than the thread keeps, in turn twice:
  // the second round, served from the kept filters and biases, gives the first round's bytes.
  struct Case {
    NdShape shape;
    std::vector<AxisIndex> list;
    bool u8;
    double scale;
  };
  // The second, third and fourth cases each differ from the first in one respect: element type,
  // input scale, or reducing channels too. The last two change the window and channel count.
  // Operands kept for one case must therefore not be handed to another.
  const std::vector<Case> cases = {{{1, 2, 3, 4}, axes({1, 2}), true, 0.5},  {{1, 2, 3, 4}, axes({1, 2}), false, 0.5},
                                   {{1, 2, 3, 4}, axes({1, 2}), true, 0.25}, {{1, 2, 3, 4}, axes({1, 2, 3}), true, 0.5},
                                   {{1, 3, 3, 2}, axes({1, 2}), true, 0.5},  {{1, 1, 5, 4}, axes({2}), false, 0.1}};
  std::vector<std::string> first;
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // A new fixture for each run means that no tensor is carried over from the first round to
      // the second.
      ExecutorFixture f;
      const ElementType in_type = c.u8 ? ElementType::new_uint8(3, c.scale) : ElementType::new_int8(-5, c.scale);
      const ElementType out_type = c.u8 ? ElementType::new_uint8(1, 0.3) : ElementType::new_int8(2, 0.3);
      std::vector<uint8_t> codes(npu_utils::nd_volume(c.shape));
      // The codes depend on the positions j and i alone and wrap modulo 256, so both rounds feed
      // identical input. For case 0, element 7 is 259, stored as 3.
      for (size_t j = 0; j < codes.size(); ++j) codes[j] = static_cast<uint8_t>(j * 37 + i * 11);
      NdShape reduced = c.shape;
      for (AxisIndex a : c.list) reduced[a.to_index()] = 1;
      TensorIndex in = f.add<uint8_t>(sizes(std::vector<uint64_t>(c.shape.begin(), c.shape.end())), in_type, codes);
      TensorIndex out = f.add_empty(sizes(std::vector<uint64_t>(reduced.begin(), reduced.end())), out_type);
      const std::vector<uint8_t> got =
          output_of<uint8_t>(calculate::calculate_output_buffer(mean_of(in, out, c.list), f.map));
      const std::string bytes(got.begin(), got.end());
      // The first round appends in case order, so first[i] belongs to case i when the second round
      // looks it up. All cases run once before any repeats.
      if (round == 0) first.push_back(bytes);
      else EXPECT_EQ(bytes, first[i]) << i;
    }
}

// The window of a dense NHWC input's whole plane is summed where it lies: the bytes and failures
// of the convolution, which an input of the same values in another axis order still takes.
TEST(QuantizedMean, TheWholePlaneRouteGivesTheConvolutionsBytes) {
  // Sizes are batch, height, width, channels. They include a window of a single element, windows
  // one wide or one high, and batches of two, where each plane must be summed separately.
  const std::vector<std::array<uint64_t, 4>> shapes = {
      {1, 1, 40, 1}, {2, 3, 5, 4}, {1, 7, 7, 16}, {1, 1, 1, 3}, {2, 17, 1, 2}};
  const std::pair<int32_t, double> inputs[] = {{0, 0.02}, {-128, 0.5}, {127, 0.003}, {255, 1.0}, {300, 0.1}};
  const std::pair<int32_t, double> outputs[] = {{3, 0.01}, {-20, 0.7}, {200, 0.0005}};
  std::mt19937 rng(11);
  for (const auto& [n, h, w, c] : shapes) {
    std::vector<uint8_t> nhwc(n * h * w * c), nhcw(nhwc.size());
    // Fills the NHWC bytes, which the loops below rearrange so that width varies fastest. With 5
    // columns and 4 channels, the value at row 0, column 1, channel 2 moves from offset 6 to
    // offset 11. The loop variable k hides the namespace alias there.
    for (uint8_t& v : nhwc) v = static_cast<uint8_t>(rng());
    for (uint64_t b = 0; b < n; ++b)
      for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
          for (uint64_t k = 0; k < c; ++k) nhcw[((b * h + y) * c + k) * w + x] = nhwc[((b * h + y) * w + x) * c + k];
    for (const bool u8 : {false, true})
      for (const auto& [z_in, s_in] : inputs)
        for (const auto& [z_out, s_out] : outputs) {
          // The int8 zero points are shifted by 128, so 255 becomes 127 and both types meet the
          // upper end of their range. -128 and 300 fall outside the range of either type.
          const ElementType in_type =
              u8 ? ElementType::new_uint8(z_in, s_in) : ElementType::new_int8(z_in - 128, s_in);
          const ElementType out_type =
              u8 ? ElementType::new_uint8(z_out, s_out) : ElementType::new_int8(z_out - 128, s_out);
          // Returns the failure text followed by the bytes, as in mean_and_loop. The output shape
          // {n, c} drops the reduced axes, which lets both layouts share one output description.
          const auto mean = [&](const npu_ir_common::TensorShape& shape, const std::vector<uint8_t>& codes,
                                std::vector<AxisIndex> list) {
            // The bytes are stored from a uint8 vector even when the type is int8; the element
            // type decides how they are read.
            const Tensor in =
                Tensor::create(shape, in_type, npu_ir_common::Storage::from_vec(std::vector<uint8_t>(codes)));
            const Tensor out = Tensor::create(sizes({n, c}), out_type, npu_ir_common::Buffer());
            std::string bytes;
            const std::string error = error_of([&] {
              const Buffer b = u8 ? k::calculate_mean_quantized<uint8_t>(in, out, list, true)
                                  : k::calculate_mean_quantized<int8_t>(in, out, list, true);
              bytes.assign(reinterpret_cast<const char*>(b.as_bytes().data()), b.len());
            });
            return error + bytes;
          };
          // Height and width are axes 1 and 2 in the first layout but 1 and 3 in the second, so
          // both calls average the same windows and give outputs in the same batch and channel
          // order.
          EXPECT_EQ(mean(npu_ir_common::TensorShape::from_four_sizes(n, h, w, c), nhwc, axes({1, 2})),
                    mean(npu_ir_common::TensorShape::from_four_sizes_nhcw(n, h, c, w), nhcw, axes({1, 3})))
              << n << "x" << h << "x" << w << "x" << c << " " << u8 << " " << z_in << " " << z_out;
        }
  }
}

// Unsupported type pairs must fail with a fixed text and not produce a result. Mean, ReduceL1 and
// ReduceL2 name the operator, while ReduceSum names the input and output types; the output added
// without a type is Float32 there.
TEST(QuantizedMean, RefusedPairs) {
  ExecutorFixture f;
  TensorIndex bf = f.add<uint16_t>(sizes({2}), ElementType::bfloat16(), {0, 0});
  TensorIndex i32 = f.add<int32_t>(sizes({2}), ElementType::new_int32(1.0), {0, 0});
  TensorIndex out = f.add_empty(sizes({1}));
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(mean_of(bf, out, axes({0})), f.map); }),
            "not implemented: Mean");
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::ReduceL1{bf, out, axes({0})}, f.map); }),
            "not implemented: ReduceL1");
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::ReduceL2{bf, out, axes({0})}, f.map); }),
            "not implemented: ReduceL2");
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::ReduceSum{i32, out, axes({0})}, f.map); }),
            "not implemented: (" + ElementType::new_int32(1.0).fmt_debug() + ", Float32)");
}

}  // namespace
}  // namespace npu_executor_common::testing
