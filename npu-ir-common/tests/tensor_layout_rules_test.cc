// Axis rules of the layout conversions.
#include "npu_ir_common/tensor_layout_rules.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"

using namespace npu_ir_common;

TEST(LayoutAxisRules, Cases) {
  struct Case {
    const char* name;
    // Computed while the table is built, so a rule that panics ends the test before any row is
    // compared.
    AxisSizes got;
    // For group_from_batch_outer, 32 / 8 gives Group 4, and 12 / 4 leaves BatchOuter 3.
    AxisSizes want;
  } cases[] = {
      {"channel_outer_split", channel_outer_split(Axis::Channel, 5, 64, 8, 16), {{Axis::ChannelOuter, 8}, {Axis::Channel, 16}}},
      {"pass-through", channel_outer_split(Axis::Width, 5, 64, 8, 16), {{Axis::Width, 5}}},
      {"group_from_batch_outer", group_from_batch_outer(Axis::BatchOuter, 12, 32, 8), {{Axis::Group, 4}, {Axis::BatchOuter, 3}}},
      {"channel partitioned batch", filter_axes_channel_partitioned(Axis::Batch, 1, 0, 4, 8, 2, 6, 32, 0, 0, 1, 0),
       {{Axis::BatchOuter, 1}, {Axis::WidthOuter, 3}, {Axis::Batch, 32}}},
      {"group_sizes", group_sizes(Axis::GroupOuter, 9, 2, 3), {{Axis::GroupOuter, 3}}},
      {"bias width", bias_axes_group_width(Axis::Width, 1, 2, 3, 4), {{Axis::Width, 12}}},
      {"group from channel and batch", group_from_channel_and_batch(Axis::Batch, 1, 2, 8, 4, 3),
       {{Axis::GroupOuter, 2}, {Axis::Batch, 8}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Differs from the accepted call in the table by the total alone: 64 divides evenly by 8 and 16,
  // 60 by neither.
  EXPECT_THROW(channel_outer_split(Axis::Channel, 5, 60, 8, 16), npu::Panic);
  // Height makes this rule panic, whereas channel_outer_split hands Width back unchanged.
  EXPECT_THROW(bias_axes_group_width(Axis::Height, 1, 2, 3, 4), npu::Panic);
  EXPECT_THROW(group_from_channel_outer(Axis::ChannelOuter, 7, 0), npu::Panic);

  AxisSizeMap m{{Axis::Batch, 1}, {Axis::Channel, 64}, {Axis::Width, 5}};
  // The rule runs on one entry at a time and its results are joined in order, so Channel becomes
  // two entries in its old place, ahead of Width.
  AxisSizeMap out = apply_axis_rule(m, [](Axis a, uint64_t s) { return channel_outer_split(a, s, 64, 8, 16); });
  EXPECT_EQ(out, (AxisSizeMap{{Axis::Batch, 1}, {Axis::ChannelOuter, 8}, {Axis::Channel, 16}, {Axis::Width, 5}}));

  LoweredActivationShape t;
  t.axis_size_map = AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 4}, {Axis::ChannelOuter, 2},
                                {Axis::Height, 7}, {Axis::Channel, 8}, {Axis::Width, 16}};
  t.partition_ndim = 2;
  t.last_dim_alignment = 32;
  // The passed size 99 is ignored; both sizes come from the target's map.
  EXPECT_EQ(activation_axes(Axis::Height, 99, t), (AxisSizes{{Axis::HeightOuter, 4}, {Axis::Height, 7}}));
  // The target has no group axis, so the answer is GroupOuter 1 and not the passed 3.
  EXPECT_EQ(activation_axes(Axis::Group, 3, t), (AxisSizes{{Axis::GroupOuter, 1}}));
  // HeightOuter is refused as an input axis even though the target's map contains it.
  EXPECT_THROW(activation_axes(Axis::HeightOuter, 3, t), npu::Panic);
}

using npu_utils::testing::error_of;

TEST(ReshapeByAxisMap, FrameAroundTheTransformation) {
  const AxisSizeMap hw{{Axis::Height, 2}, {Axis::Width, 3}};
  Tensor t = Tensor::create(TensorShape(LabeledShape(hw)), ElementType(), Storage::from_vec<float>({0, 1, 2, 3, 4, 5}));
  // Holds on to the original storage, so the later check can tell that a reshape without alignment
  // copied nothing.
  const Buffer before = t.buffer();
  auto rename = [](const AxisSizes& e) {
    AxisSizes out;
    for (auto [a, s] : e) out.emplace_back(a == Axis::Height ? Axis::Batch : a, s);
    return out;
  };
  reshape_by_axis_map(t, rename);
  EXPECT_EQ(t.shape(), TensorShape(LabeledShape(AxisSizeMap{{Axis::Batch, 2}, {Axis::Width, 3}})));
  EXPECT_TRUE(t.buffer().shares_storage_with(before));

  // A transformation that changes the element count leaves the tensor as it was, padding included.
  const Tensor kept = t;
  auto grow = [](const AxisSizes& e) { return AxisSizes{{Axis::Width, 7}}; };
  // Would pad the 2 x 3 tensor to 4 x 4; the 7 elements from grow match neither 6 nor 16.
  auto align4 = [](const AxisSizes& e) { return std::vector<uint64_t>(e.size(), 4); };
  EXPECT_EQ(error_of([&] { reshape_by_axis_map(t, grow, align4); }).rfind("invalid new shape(", 0), 0u);
  EXPECT_EQ(t, kept);

  // Alignment pads with the element type's zero point.
  Tensor q = Tensor::create(TensorShape(LabeledShape(AxisSizeMap{{Axis::Width, 3}})),
                            ElementType(ElementKind::Uint8, QuantizationInfo{{{-1, 3}}, {}}),
                            Storage::from_vec<uint8_t>({1, 2, 3}));
  // The transformation sees the entries before padding and gives the padded sizes.
  reshape_by_axis_map(q, [](const AxisSizes&) { return AxisSizes{{Axis::Width, 4}}; }, [](const AxisSizes&) { return std::vector<uint64_t>{4}; });
  // The range -1 to 3 puts zero a quarter of the way up 0 to 255, at 63.75, which rounds to 64.
  EXPECT_EQ(q.view<uint8_t>().to_vec(), (std::vector<uint8_t>{1, 2, 3, 64}));
  // An alignment of 1 would pad nothing, so the count of two for one axis is what fails.
  EXPECT_EQ(error_of([&] { pad_axes_to_alignment(q, std::vector<uint64_t>{1, 1}); }), "number of dimensions should be 1.");

  Tensor p;
  p.set_shape(TensorShape(ProjectionShape{}));
  EXPECT_THROW(reshape_by_axis_map(p, rename), npu::Panic);  // "AxisSizeMap cannot be retreived"
}
