// Filters: width dilation, group arrangement, final row placement, lowering and unlowering.
#include <gtest/gtest.h>

#include "filter_targets.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using namespace lowering_test;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

namespace {
// Int16 filter values 1.. in the shape's row-major order.
Tensor counting(TensorShape shape, int32_t zero_point = 0) {
  std::vector<int16_t> v(shape.volume());
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(i + 1);
  return Tensor::create(std::move(shape),
                        ElementType(ElementKind::Int16, QuantizationInfo{{QuantizationParameter::from_scale_and_zero_point(
                                                                              ElementKind::Int16, 0.5, zero_point)},
                                                                          {}}),
                        Storage::from_vec(std::move(v)));
}
}  // namespace

TEST(FilterDilation, InsertsFillColumnsAndKeepsTheAxisOrder) {
  for (const LabeledShape& shape : {LabeledShape::from_four_sizes_nhcw(1, 2, 1, 3), LabeledShape::from_four_sizes_nchw(1, 1, 2, 3)}) {
    Tensor t = counting(shape, -7);
    t.dilate_filter_width(2);
    EXPECT_EQ(t.shape().axes(), shape.axis_size_map.axes());
    EXPECT_EQ(t.shape().size_of(Axis::Width), 6u);
    EXPECT_EQ(elements<int16_t>(t), (std::vector<int16_t>{1, -7, 2, -7, 3, -7, 4, -7, 5, -7, 6, -7}));
    t.undilate_filter_width(3, 2);
    EXPECT_EQ(t, counting(shape, -7));
  }
  Tensor bools = with_bytes(LabeledShape::from_four_sizes_nchw(1, 1, 1, 1), ElementType(ElementKind::Bool), {1});
  const Tensor before = bools;
  bools.dilate_filter_width(1);
  EXPECT_EQ(bools, before);
  EXPECT_EQ(error_of([&] { bools.dilate_filter_width(2); }), "not implemented");
}

TEST(FilterGroups, SplitsAndPadsTheGroupAxes) {
  struct Row {
    uint64_t N, C, g, gp, J, K, E;
    AxisSizeMap expected;
    std::string error;
  };
  using A = Axis;
  const Row rows[] = {
      {12, 2, 3, 4, 1, 1, 1,
       AxisSizeMap{{A::GroupOuter, 4}, {A::Group, 1}, {A::Batch, 4}, {A::Channel, 2}, {A::Height, 1}, {A::Width, 1}}, kNoError},
      {4, 8, 1, 1, 2, 1, 2,
       AxisSizeMap{{A::GroupOuter, 1}, {A::Batch, 4}, {A::Group, 2}, {A::Channel, 4}, {A::Height, 1}, {A::Width, 1}}, kNoError},
      {8, 1, 1, 1, 1, 4, 4,
       AxisSizeMap{{A::GroupOuter, 1}, {A::Group, 4}, {A::Batch, 2}, {A::Channel, 1}, {A::Height, 1}, {A::Width, 1}}, kNoError},
      {10, 1, 3, 4, 1, 1, 1, {}, "output channels(10) should be a multiple of 3"},
      {6, 3, 1, 1, 2, 1, 2, {}, "input channels(3) should be a multiple of 2"},
      {6, 1, 1, 1, 1, 4, 4, {}, "output channels per group(6) should be a multiple of 4"},
      {6, 1, 0, 1, 1, 1, 1, {}, "groups(0), join(1) and fork(1) should not be zero"},
  };
  for (const Row& r : rows) {
    Tensor t = counting(LabeledShape::from_four_sizes_nchw(r.N, r.C, 1, 1), 5);
    const Tensor before = t;
    EXPECT_EQ(error_of([&] { t.arrange_filter_groups(r.g, r.gp, r.J, r.K, r.E); }), r.error);
    if (r.error != kNoError) {
      EXPECT_EQ(t, before);
      continue;
    }
    EXPECT_EQ(t.shape().axis_size_map(), r.expected);
  }
  // The fourth, padded group holds fill values only.
  Tensor t = counting(LabeledShape::from_four_sizes_nchw(12, 1, 1, 1), 5);
  t.arrange_filter_groups(3, 4, 1, 1, 1);
  const std::vector<int16_t> v = elements<int16_t>(t);
  EXPECT_EQ(std::vector<int16_t>(v.begin(), v.begin() + 12), elements<int16_t>(counting(LabeledShape::from_four_sizes_nchw(12, 1, 1, 1))));
  EXPECT_EQ(std::vector<int16_t>(v.begin() + 12, v.end()), std::vector<int16_t>(4, 5));
}

TEST(FilterPlacement, RowsAreSpreadOverHeightOuterAndWidthOuter) {
  // r = 100 values, Ho = 2: each row is padded to a multiple of 2 f and laid out as
  // WidthOuter x HeightOuter x Width, then HeightOuter is brought to the front.
  FilterCase c{"r = 100", FilterLayout::BatchPartitioned};
  c.C = 100, c.dci = 100, c.Ho = 2;
  const LoweredFilterShape t = filter_target(c);
  const uint64_t f = npu_config::global_config().fetch_width_floor();
  const uint64_t A = npu_utils::align_up(100, 2 * f);
  Tensor x = counting(filter_shape(c), -1);
  x.lower_filter(t);
  EXPECT_EQ(x.shape(), TensorShape(t));
  const std::vector<int16_t> v = elements<int16_t>(x);
  ASSERT_EQ(v.size(), A);
  const uint64_t wo = A / (2 * f);
  for (uint64_t e = 0; e < A; ++e) {
    const uint64_t ho = (e / f) % 2, outer = e / (2 * f), w = e % f;
    EXPECT_EQ(v[(ho * wo + outer) * f + w], e < 100 ? static_cast<int16_t>(e + 1) : -1) << e;
  }
}

TEST(FilterLowering, FailuresLeaveTheFilterUnchanged) {
  FilterCase both{"join and fork", FilterLayout::BatchPartitioned};
  both.N = 4, both.C = 2, both.join = 2, both.fork = 2, both.dco = 2, both.Co = 2, both.rsosb = 2, both.dso = 2;
  FilterCase diag{"diagonal blocks", FilterLayout::BatchPartitioned};
  diag.N = 8, diag.C = 8, diag.dci = 8, diag.rsosb = 8, diag.dso = 8, diag.diag = 4;
  FilterCase cp_last{"channel-partitioned batch_last", FilterLayout::ChannelPartitioned};
  cp_last.batch_last = true;
  const struct {
    FilterCase c;
    std::string error;
  } rows[] = {
      {both, "group_join_partitions(2) == 1 || group_fork_partitions(2) == 1"},
      {diag, "c:2 or n:2 should be 1"},
      {cp_last, "not supported yet"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.c.what);
    Tensor x = counting(filter_shape(r.c));
    const Tensor before = x;
    EXPECT_EQ(error_of([&] { x.lower_filter(filter_target(r.c)); }), r.error);
    EXPECT_EQ(x, before);
  }
  Tensor labeled_t = counting(LabeledShape::from_four_sizes_nchw(1, 1, 1, 1));
  EXPECT_EQ(error_of([&] { labeled_t.unlower_filter(labeled_t.shape().as_labeled(), false); }),
            "tensor shape(" + labeled_t.shape().to_string() + ") should be a lowered filter.");
}

TEST(FilterLowering, BroadcastsComeBackAsRepeatsAndDiagonals) {
  // Kernel broadcast: only kernel element (0, 0) is stored; every kernel position gets it back.
  FilterCase hw{"kernel broadcast", FilterLayout::BatchPartitioned};
  hw.N = 2, hw.C = 2, hw.H = 3, hw.W = 3, hw.hw = true, hw.rsosb = 2, hw.dso = 2, hw.dci = 2;
  const LoweredFilterShape t = filter_target(hw);
  EXPECT_EQ(t.filter_volume_with(npu_config::global_config().mac_width), 4u);  // one kernel position per pair
  const Tensor src = counting(filter_shape(hw));
  Tensor x = src;
  x.lower_filter(t);
  x.unlower_filter(src.shape().as_labeled(), false);
  const std::vector<int16_t> in = elements<int16_t>(src), out = elements<int16_t>(x);
  for (uint64_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], in[i / 9 * 9]) << i;

  // Diagonal broadcast L = 2 with Channel 2: output channel 2y + h, input channel c holds
  // the stored value of block y when h = c, the fill value otherwise.
  FilterCase dg{"diagonal", FilterLayout::BatchPartitioned};
  dg.N = 4, dg.C = 2, dg.dci = 2, dg.rsosb = 4, dg.dso = 4, dg.diag = 2;
  const Tensor dsrc = counting(filter_shape(dg), -9);
  Tensor d = dsrc;
  d.lower_filter(filter_target(dg));
  d.unlower_filter(dsrc.shape().as_labeled(), false);
  const std::vector<int16_t> din = elements<int16_t>(dsrc), dout = elements<int16_t>(d);
  for (uint64_t y = 0; y < 2; ++y)
    for (uint64_t h = 0; h < 2; ++h)
      for (uint64_t c = 0; c < 2; ++c)
        EXPECT_EQ(dout[(2 * y + h) * 2 + c], h == c ? din[(2 * y) * 2] : -9) << y << h << c;
}
