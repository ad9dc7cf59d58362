// Lowering then unlowering gives the data back, for random data of every element type. The
// suite runs under the default hardware configuration and again under a second one.
#include <gtest/gtest.h>

#include "filter_targets.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using namespace lowering_test;
using npu_utils::testing::error_of;

namespace {
using A = Axis;

std::string kind_text(ElementKind k) { return std::string(kind_name(k)); }
}  // namespace

TEST(LoweringRoundTrip, Activations) {
  const LoweredActivationShape hwc{AxisSizeMap{{A::Batch, 2}, {A::HeightOuter, 2}, {A::ChannelOuter, 2}, {A::Height, 3},
                                               {A::Width, 7}, {A::Channel, 3}},
                                   3, 8};
  for (ElementKind kind : data_kinds()) {
    SCOPED_TRACE(kind_text(kind));
    uint32_t seed = 1;
    for (const AxisSet& order : {AXES_NHWC(), AXES_NCHW()}) {
      Tensor src = random_tensor(LabeledShape::from_four_sizes(2, 5, 7, 5), any_type(kind), seed++);
      src.to_axis_order(order);
      for (const LoweredActivationShape& target : {lowered(2, 2, 2, 3, 3, 7, 8), hwc}) {
        Tensor t = src;
        if (kind == ElementKind::Int4) {
          // Packed 4-bit data have no strided form; they are refused, unchanged.
          EXPECT_EQ(error_of([&] { t.lower(target); }), invalid_type_reference("npu_alu::types::i4", t.element_type()));
          EXPECT_EQ(t, src);
          continue;
        }
        t.lower(target);
        t.unlower(src.shape());
        EXPECT_EQ(t, src) << target.to_string();
      }
    }
  }
}

TEST(LoweringRoundTrip, Filters) {
  const uint64_t mac = npu_config::global_config().mac_width;
  FilterCase bp{"batch-partitioned", FilterLayout::BatchPartitioned};
  bp.N = 5, bp.C = 3, bp.H = 3, bp.W = 3, bp.rsosb = 3, bp.dso = 3, bp.dci = 3, bp.Co = 2;
  FilterCase grouped{"batch-partitioned, three groups, dilation 2", FilterLayout::BatchPartitioned};
  grouped.N = 6, grouped.C = 2, grouped.W = 2, grouped.groups = 3, grouped.dilation = 2, grouped.rsosb = 2,
  grouped.dso = 2, grouped.dci = 2;
  FilterCase last{"batch-partitioned, batch_last, WidthOuter 2", FilterLayout::BatchPartitioned};
  last.batch_last = true, last.N = 11, last.C = 2, last.rsosb = 3, last.dso = 6, last.dci = 2, last.Co = 2, last.Bo = 2;
  FilterCase cp{"channel-partitioned", FilterLayout::ChannelPartitioned};
  cp.N = 5, cp.C = 6, cp.H = 2, cp.W = 2, cp.rsosb = 3, cp.dso = 6, cp.dci = 3, cp.Co = 2, cp.Bo = 2;
  FilterCase cp_dp{"channel-partitioned, dp_channel_last", FilterLayout::ChannelPartitioned};
  cp_dp = cp;
  cp_dp.what = "channel-partitioned, dp_channel_last";
  cp_dp.dp_channel_last = true;
  FilterCase joined{"channel-partitioned, joined groups", FilterLayout::ChannelPartitioned};
  joined.N = 3, joined.C = 4, joined.join = 2, joined.rsosb = 3, joined.dso = 3, joined.dci = 2, joined.Co = 2;
  for (const FilterCase& c : {bp, grouped, last, cp, cp_dp, joined}) {
    SCOPED_TRACE(c.what);
    const LoweredFilterShape target = filter_target(c);
    if (c.batch_last) {
      EXPECT_EQ(target.aligned_batch_with(mac), mac);
    }
    for (ElementKind kind : data_kinds()) {
      SCOPED_TRACE(kind_text(kind));
      const Tensor src = random_tensor(filter_shape(c), any_type(kind), 3);
      Tensor t = src;
      t.lower_filter(target);
      EXPECT_EQ(t.shape(), TensorShape(target));
      t.unlower_filter(src.shape().as_labeled(), false);
      EXPECT_EQ(t, src);
    }
  }
}

TEST(LoweringRoundTrip, BiasesAndTables) {
  LoweredBiasShape b;
  b.original_group = 3;
  b.original_width = 4;
  b.axis_size_map = AxisSizeMap{{A::HeightOuter, 2}, {A::GroupOuter, 4}, {A::WidthOuter, 2},
                                {A::Width, 2},       {A::Height, 1},     {A::Channel, 2}};
  const uint64_t P = npu_config::global_config().num_table_ports;
  for (ElementKind kind : data_kinds()) {
    SCOPED_TRACE(kind_text(kind));
    const Tensor src = random_tensor(labeled({{A::Width, 3 * 7}}), any_type(kind), 5);
    Tensor t = src;
    t.lower_bias(b);
    t.unlower_bias(3, 7);
    EXPECT_EQ(t, src);
    if (kind != ElementKind::Float32 && kind != ElementKind::Int32 && kind != ElementKind::Uint8 &&
        kind != ElementKind::Int8)
      continue;
    const uint64_t h = kind == ElementKind::Float32 || kind == ElementKind::Int32 ? 4 : 1;
    const AxisSizeMap S = TensorShape::lowered_table_axis_size_map(P * 256 * h, h);
    const LoweredTableShape target = LoweredTableShape::create(
        S.get(A::BatchOuter), S.get(A::WidthOuter) * S.get(A::ChannelOuter) * S.get(A::HeightOuter),
        S.get(A::Height) * S.get(A::Batch) * S.get(A::Channel), S.get(A::Width));
    const Tensor table = random_tensor(labeled({{A::Width, 256}}), any_type(kind), 9);
    Tensor u = table;
    u.lower_table(target);
    u.unlower_table(table.element_type());
    EXPECT_EQ(u, table);
  }
}
