// Shape kinds: constructors, queries, layouts, lowering checks and permutation.
#include <gtest/gtest.h>

#include <functional>

#include "npu_ir_common/shape.h"
#include "npu_ir_common/axis_entries.h"
#include "npu_utils/testing.h"

namespace npu_ir_common {
namespace {

using npu_utils::testing::error_of;

using V = std::vector<uint64_t>;

// N 1, Ho 2, Co 16, H 28, C 4, W 30 under num_slices 32 / mac_width 32.
LoweredActivationShape example_activation(uint64_t co = 16, uint64_t ho = 2) {
  // Slice count and width are passed in, so these tests need no hardware fixture. The defaults
  // give 1 * 2 * 16 = 32 partitions and pass the checks. Callers that want a failure change one
  // factor: co = 8 leaves 16 partitions, and ho = 3 is not a power of two.
  return LoweredActivationShape::create_with(AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, ho},
                                                         {Axis::ChannelOuter, co}, {Axis::Height, 28},
                                                         {Axis::Channel, 4}, {Axis::Width, 30}},
                                             3, 32, 32);
}

// A default shape is a labeled shape with no axes, so its volumes are the empty product 1, not 0.
// An undetermined dynamic shape knows its rank but has no sizes, so asking for them panics, while
// a determined one multiplies them as usual: 2 * 3 = 6.
TEST(TensorShapeTest, DefaultDynamicAndCasts) {
  TensorShape d;
  EXPECT_TRUE(d.is_labeled());
  EXPECT_EQ(d.ndim(), 0u);
  EXPECT_EQ(d.volume(), 1u);
  EXPECT_EQ(d.buffer_volume(), 1u);
  TensorShape u = TensorShape::undetermined(4);
  EXPECT_EQ(u.ndim(), 4u);
  EXPECT_THROW(u.sizes(), npu::Panic);
  EXPECT_EQ(u.to_string(), "[?, ?, ?, ?] (dynamic)");
  EXPECT_EQ(error_of([&] { u.as_unlabeled(); }), "DynamicShape does not support as_unlabeled");
  TensorShape det = DynamicShape{DynamicShape::Determined{{2, 3}}};
  EXPECT_EQ(det.ndim(), 2u);
  EXPECT_EQ(det.volume(), 6u);
  TensorShape nhwc = TensorShape::from_four_sizes(1, 224, 224, 3);
  EXPECT_EQ(nhwc.to_string(), "[1x224x224x3] NxHxWxC");
  EXPECT_EQ(error_of([&] { nhwc.as_unlabeled(); }), "tensor shape([1x224x224x3] NxHxWxC) should be an unlabeled shape.");
  EXPECT_EQ(error_of([&] { std::move(nhwc).to_lowered_bias(); }),
            "tensor shape([1x224x224x3] NxHxWxC) should be a lowered bias.");
  EXPECT_EQ(error_of([] { TensorShape::try_from_four_sizes({1, 2, 3}); }), "sizes should be 4.");
  // The borrowed-slice builder: four sizes in NHWC order (zeros accepted), any other count refused.
  for (const std::vector<uint64_t>& sizes : std::vector<std::vector<uint64_t>>{{}, {1, 2, 3}, {1, 2, 3, 4, 5}})
    EXPECT_EQ(error_of([&] { LabeledShape::try_from_size_slice(sizes); }), "sizes should be 4.") << sizes.size();
  const std::vector<uint64_t> four = {2, 7, 0, 16};
  EXPECT_EQ(TensorShape(LabeledShape::try_from_size_slice(four)).to_string(), "[2x7x0x16] NxHxWxC");
  EXPECT_EQ(LabeledShape::try_from_size_slice(four), LabeledShape::from_four_sizes(2, 7, 0, 16));
  EXPECT_EQ(TensorShape::try_from_four_nchw_sizes({1, 3, 224, 224}).axes(), AXES_NCHW());
  // The in-place test of the axes answers as comparing axes() does, for a map and without one.
  const TensorShape nchw = TensorShape::try_from_four_nchw_sizes({1, 3, 224, 224});
  const TensorShape strided = StridedShape{{AxisTagSizeStride(AxisTag::label_stride("W", 1), 4, 1)}, 0};
  for (const TensorShape* s : std::initializer_list<const TensorShape*>{&nhwc, &nchw, &strided})
    for (const AxisSet* order : {&AXES_NCHW(), &AXES_NHWC(), &AXES_NHCW()})
      EXPECT_EQ(s->axes_equal(*order), s->axes() == *order) << s->to_string() << " " << order->to_string();
  // The copy is taken before the in-place transpose and must keep its NHWC order, which shows that
  // the two shapes share no axis map.
  TensorShape copy = nhwc;
  nhwc.transpose_in_place(AXES_NCHW());
  EXPECT_EQ(copy.to_string(), "[1x224x224x3] NxHxWxC");
  EXPECT_EQ(copy.debug(), "LabeledShape { inner: LabeledShape { axis_size_map: AxisSizeMap { inner: {Batch: 1, "
                          "Height: 224, Width: 224, Channel: 3} }, filter_hw_broadcasted: false, "
                          "filter_diag_broadcasted: false } }");
}

// With dilation 1 and kernel 3, a spatial size becomes (in + 2 * pad - 3) / stride + 1, rounded
// down. So 224 with pad 1 and stride 1 stays 224, and 224 with pad 0 and stride 2 gives 221 / 2 +
// 1 = 111.
TEST(UnlabeledShapeTest, ConvolutionOutputShapes) {
  UnlabeledShape in{{1, 3, 224, 224}};
  V k{3, 3}, s1{1, 1}, s2{2, 2}, d{1, 1};
  std::vector<GeneralPadding> p1{{1, 1}, {1, 1}}, p0{{0, 0}, {0, 0}};
  EXPECT_EQ(in.conv_output_shape(k, 16, s1, p1, d).sizes, (V{1, 16, 224, 224}));
  EXPECT_EQ(in.conv_output_shape(k, 16, s2, p0, d).sizes, (V{1, 16, 111, 111}));
  // The transposed form runs the arithmetic backwards: (4 - 1) * 2 - 2 * 1 + (3 - 1) + 1 = 7. The
  // output channel count again comes from the argument, not from the input.
  EXPECT_EQ((UnlabeledShape{{1, 16, 4, 4}}).conv_transpose_output_shape(k, 8, s2, p1, d).sizes, (V{1, 8, 7, 7}));
  // A kernel of 3 does not fit an unpadded input of 2. The difference would fall below zero in
  // unsigned arithmetic, so the call has to panic instead of returning a huge size.
  EXPECT_THROW((UnlabeledShape{{1, 3, 2, 2}}).conv_output_shape(k, 16, s1, p0, d), npu::Panic);
}

// Folding groups away multiplies Group into Channel, here 2 * 4 = 8, and keeps the order of the
// other axes. It is accepted where Group stands directly before Channel, as in NHWGC, NGCHW and
// NHGCW. A shape without Group comes back unchanged, but it still needs a Channel axis.
TEST(LabeledShapeTest, ConvGroupsIntersectAndDims) {
  LabeledShape g = LabeledShape::from_order(AXES_NHWGC(), V{1, 8, 8, 2, 4});
  LabeledShape out = g.conv_output_shape(3, 3, 32, 1, 1, Padding::uniform(1), 1, 1);
  EXPECT_EQ(out.to_string(), "[1x8x8x32] NxHxWxC");
  EXPECT_EQ(g.into_implicit_groups_shape().to_string(), "[1x8x8x8] NxHxWxC");
  EXPECT_EQ(LabeledShape::from_order(AXES_NGCHW(), V{1, 2, 4, 8, 8}).into_implicit_groups_shape().to_string(),
            "[1x8x8x8] NxCxHxW");
  EXPECT_EQ(LabeledShape::from_five_sizes_nhgcw(1, 8, 2, 4, 8).into_implicit_groups_shape().to_string(),
            "[1x8x8x8] NxHxCxW");
  LabeledShape nhwc = LabeledShape::from_four_sizes(1, 8, 8, 3);
  EXPECT_EQ(nhwc.into_implicit_groups_shape(), nhwc);
  // Group and Channel are separated by Height and Width here, so multiplying them would not
  // describe one contiguous channel axis, and the conversion is refused.
  AxisSet nghwc{Axis::Batch, Axis::Group, Axis::Height, Axis::Width, Axis::Channel};
  EXPECT_EQ(error_of([&] { LabeledShape::from_order(nghwc, V{1, 2, 3, 4, 5}).into_implicit_groups_shape(); }),
            "[1x2x3x4x5] NxGxHxWxC is not supported into_implicit_groups_shape");
  EXPECT_EQ(error_of([] { LabeledShape::from_dims(V{5, 6}).into_implicit_groups_shape(); }),
            "Channel does not exist in [5x6] WxH.");

  // Intersection takes the smaller size axis by axis, matched by name and not by position: W is
  // min(12, 16) = 12 and H is min(10, 8) = 8. The result comes out in W, H, C, N order, which is
  // the order of neither input.
  LabeledShape a = LabeledShape::from_four_sizes(1, 10, 12, 3), b = LabeledShape::from_four_sizes_nchw(1, 3, 8, 16);
  EXPECT_EQ(a.intersect(b).to_string(), "[12x8x3x1] WxHxCxN");
  AxisSet nhwg{Axis::Batch, Axis::Height, Axis::Width, Axis::Group};
  EXPECT_EQ(error_of([&] { a.intersect(LabeledShape::from_order(nhwg, V{1, 1, 1, 1})); }), "invalid axis match");
  // Plain dims are named from the innermost axis name outwards, so the first is W and the second
  // H. Four names are available at most, and a fifth dim panics.
  EXPECT_EQ(LabeledShape::from_dims(V{5, 6}).to_string(), "[5x6] WxH");
  EXPECT_THROW(LabeledShape::from_dims(V{1, 2, 3, 4, 5}), npu::Panic);
  // One dim yields a W axis alone, so width() succeeds and the message comes from the height()
  // call after it.
  EXPECT_EQ(error_of([] { LabeledShape::from_dims(V{5}).width(); (void)LabeledShape::from_dims(V{5}).height(); }),
            "axis H does not exist.");
}

// A lowered activation carries two last sizes: the stored 30 and the aligned 32. sizes(),
// size_from_back() and buffer_volume() use the aligned one, while stored_sizes(), index() and
// volume() use the stored one. Mixing them up changes results without any error, so both are
// pinned here.
TEST(TensorShapeTest, QueriesOfLoweredActivation) {
  LoweredActivationShape la = example_activation();
  TensorShape s = la;
  EXPECT_EQ(s.to_string(), "A_[1x2x16x28x4x30] NxHoxCoxHxCxW(32)");
  EXPECT_EQ(s.sizes().back(), 32u);
  EXPECT_EQ(s.stored_sizes().back(), 30u);
  EXPECT_EQ(s.volume(), 1u * 2 * 16 * 28 * 4 * 30);
  EXPECT_EQ(s.buffer_volume(), 1u * 2 * 16 * 28 * 4 * 32);
  EXPECT_FALSE(s.is_dense());
  EXPECT_EQ(s.index(AxisIndex(5)), 30u);
  EXPECT_EQ(s.size_from_back(0), 32u);
  // One slice holds the in-slice axes and the aligned width: 28 * 4 * 32 = 3584. One step along
  // the outermost in-slice axis skips 4 * 32 = 128 elements.
  EXPECT_EQ(la.aligned_slice_volume(), 3584u);
  EXPECT_EQ(la.outermost_slice_stride(), 128u);
  // Height and channel are reported in unlowered terms, outer size times inner size: 2 * 28 = 56
  // and 16 * 4 = 64.
  EXPECT_EQ(la.height(), 56u);
  EXPECT_EQ(la.channel(), 64u);
  EXPECT_EQ(la.last_dim_padding(), 2u);
  EXPECT_EQ(la.last_dim_access_size_with(64), 64u);
  auto [layout, offset] = s.stride_shape();
  EXPECT_EQ(layout.dims, (V{1, 2, 16, 28, 4, 30}));
  EXPECT_EQ(layout.strides, (V{114688, 57344, 3584, 128, 32, 1}));
  EXPECT_EQ(s.aligned_stride_shape().first.strides, V{});
  EXPECT_FALSE(s.has_group());
  // Aligning writes 32 over the stored width, but only in s. The activation la is a separate
  // value, so the labeled shape derived from it below still has width 30.
  s.align_in_place();
  EXPECT_EQ(s.stored_sizes().back(), 32u);
  EXPECT_EQ(la.to_labeled_shape().to_string(), "[1x56x30x64] NxHxWxC");
}

TEST(LoweredActivationTest, ChecksAndLoweringOperations) {
  // error_of returns the outermost message, which is the context naming the shape. The actual
  // cause is the next entry of the error chain, so a test of the reason has to look at chain() or
  // root_message().
  EXPECT_EQ(error_of([] { example_activation(8); }),
            "A_[1x2x8x28x4x30] NxHoxCoxHxCxW(32)");
  try {
    example_activation(8);
  } catch (const ShapeError& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    // The third factor is 1 because this shape has no outer group axis. The product 1 * 2 * 1 * 8
    // = 16 is then compared with the 32 slices.
    EXPECT_EQ(e.chain()[1],
              "partitions size(1x2x1x8) of lowered activation(A_[1x2x8x28x4x30] NxHoxCoxHxCxW(32)) should be same as 32");
  }
  try {
    example_activation(16, 3);
  } catch (const ShapeError& e) {
    EXPECT_EQ(e.root_message().rfind("The expected outer_partitions axis should be a power of 2, but 3, ", 0), 0u);
  }
  EXPECT_EQ(error_of([] { LoweredActivationShape::create_with(AxisSizeMap{}, 2, 32, 32); }),
            "lowered activation shape should have three or more partitions");
  try {
    LoweredActivationShape::create_with(AxisSizeMap{{Axis::HeightOuter, 1}}, 3, 32, 32);
  } catch (const ShapeError& e) {
    EXPECT_EQ(e.root_message(), "N axis is not found");
  }

  LoweredActivationShape la = example_activation();
  AxisOperations ops = la.lowering_operations(LabeledShape::from_four_sizes(1, 56, 30, 60));
  // The operations apply in sequence, so later axis numbers refer to the already changed shape.
  // Channel 60 gains 4 to reach 16 * 4 = 64, and height 56 needs nothing. Splitting A1 gives N,
  // Ho, H, W, C, which moves channel from A3 to A4. After its split the order is N, Ho, H, W, Co,
  // C, and the permutation turns that into N, Ho, Co, H, C, W.
  EXPECT_EQ(ops.to_string(), "Pad A3 4 \nPad A1 0 \nSplit A1 28 \nSplit A4 4 \nPermute [0, 1, 4, 2, 5, 3] \n");

  // The first three axes become the partitioning part, the last becomes the tail and the rest stay
  // in the slice. The number in a tag is the stride along the original axis: H_28=2 says that each
  // of the two outer height steps covers 28 rows, and H_1=28 counts single rows inside them.
  BufferShape b = la.buffer_shape();
  EXPECT_EQ(b.to_string(),
            "partitioning_shape: [N_1=1, H_28=2, C_4=16], in_slice_shape: [H_1=28, C_1=4], tail_shape: [W_1=30], "
            "tail_shape_alignment: 32");

  LoweredActivationShape grouped{AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 2}, {Axis::GroupOuter, 2},
                                             {Axis::ChannelOuter, 4}, {Axis::Height, 3}, {Axis::Channel, 5},
                                             {Axis::Width, 6}},
                                 4, 32};
  // Merging folds GroupOuter into ChannelOuter, 2 * 4 = 8, and must lower partition_ndim from 4 to
  // 3 along with it. If the count stayed at 4, the in-slice height would be taken for a partition
  // axis.
  grouped.merge_group_partitions();
  EXPECT_EQ(grouped.axis_size_map.to_string(), "[1x2x8x3x5x6] NxHoxCoxHxCxW");
  EXPECT_EQ(grouped.partition_ndim, 3u);
}

// Covers the arithmetic of buffer shapes, with the slice count passed in explicitly. The rewrites
// of the tail change axes and alignment together, because the aligned tail volume feeds the slice
// volume, the buffer volume and the strides.
TEST(BufferShapeTest, VolumesChecksAndRewrites) {
  auto tagged = [](std::initializer_list<std::pair<const char*, uint64_t>> e) {
    TaggedShape t;
    for (auto [l, s] : e) t.inner.emplace_back(AxisTag::label(l), s);
    return t;
  };
  BufferShape b{tagged({{"p", 3}, {"q", 2}}), tagged({{"a", 2}, {"b", 3}}), tagged({{"c", 5}, {"d", 7}}), 64};
  // The tail 5 * 7 = 35 is rounded up to the alignment 64, so a slice takes 2 * 3 * 64 = 384
  // elements. The partition size 3 counts as 4, which makes 4 * 2 = 8 partitions and a buffer of
  // 3072.
  EXPECT_EQ(b.aligned_tail_volume(), 64u);
  EXPECT_EQ(b.slice_volume(), 384u);
  EXPECT_EQ(b.buffer_volume(), 3072u);
  EXPECT_EQ(TensorShape(b).buffer_volume(), 3072u);
  EXPECT_NO_THROW(b.validate_with(8));
  BufferShape bad = b;
  // With both partition sizes at 3, each counting as 4, the layout needs 16 slices and no longer
  // matches 8. The outer message is the shape text, and the root message gives the reason.
  bad.partitioning_shape = tagged({{"p", 3}, {"q", 3}});
  try {
    bad.validate_with(8);
    ADD_FAILURE();
  } catch (const ShapeError& e) {
    EXPECT_EQ(std::string(e.what()), bad.to_string());
    EXPECT_EQ(e.root_message(), "invalid partitioning shape volume");
  }
  // An empty tail has volume 1, which still rounds up to the alignment 16. Alignment 0 means no
  // rounding here, so the volume stays 1 and nothing is divided by zero.
  EXPECT_EQ((BufferShape{{}, {}, {}, 16}).aligned_tail_volume(), 16u);
  EXPECT_EQ((BufferShape{{}, {}, {}, 0}).aligned_tail_volume(), 1u);
  EXPECT_EQ((BufferShape{{}, {}, {}, 64}).to_string(),
            "partitioning_shape: [], in_slice_shape: [], tail_shape: [], tail_shape_alignment: 64");

  BufferShape m{{}, {}, tagged({{"x", 5}, {"y", 7}}), 64};
  // The merged axis takes the aligned volume 64, not the product 35, so the padding becomes part
  // of the axis. The old tags no longer describe it and are dropped.
  m.merge_tail();
  EXPECT_EQ(m.tail_shape.to_string(), "[None=64]");
  BufferShape up{{}, {}, {}, 8};
  // With no tail axis to scale, one of size 2 is added. The alignment is scaled by the same
  // factor, 8 * 2 = 16.
  up.scale_up_tail(2);
  EXPECT_EQ(up.tail_shape.to_string(), "[last_1=2]");
  EXPECT_EQ(up.tail_shape_alignment, 16u);
  BufferShape down{{}, {}, tagged({{"x", 10}}), 64};
  // The boolean allows a size that does not divide evenly. Without it 10 / 4 is refused, and the
  // shape stays as it was, so the next call can reuse it: the size rounds up to 3 and the
  // alignment becomes 64 / 4 = 16.
  EXPECT_EQ(error_of([&] { down.scale_down_tail(4, false); }), "last_axis.size 10 should be multiple of scale factor 4");
  down.scale_down_tail(4, true);
  EXPECT_EQ(down.tail_shape.inner[0].size, 3u);
  EXPECT_EQ(down.tail_shape_alignment, 16u);
  BufferShape d6{{}, {}, tagged({{"x", 10}}), 6};
  // The flag relaxes the axis size alone. An alignment of 6 cannot be divided by 4 exactly and is
  // refused even with the flag set.
  EXPECT_EQ(error_of([&] { d6.scale_down_tail(4, true); }), "tail_shape_alignment 6 should be multiple of scale factor 4");

  BufferShape dense{tagged({{"p", 2}, {"q", 3}}), tagged({{"a", 3}}), tagged({{"t", 5}}), 8};
  // The two layouts differ in the outermost stride. The dense projection uses the real partition
  // size, 3 * 24 = 72, whereas stride_shape() counts 3 partitions as 4 and gets 4 * 24 = 96. Both
  // start from the tail 5 aligned to 8.
  EXPECT_EQ(dense.to_dense_projection().debug(), "base: 0, [p=2:72, q=3:24, a=3:8, t=5:1]");
  EXPECT_EQ(dense.stride_shape().strides, (V{96, 24, 8, 1}));

  BufferShape re{{}, tagged({{"a", 2}}), tagged({{"b", 3}, {"c", 4}}), 16};
  // With an alignment of 1 no axis has to stay in the tail, so b and c both move into the slice
  // behind a.
  re.realign_tail(1);
  EXPECT_EQ(re.tail_shape.ndim(), 0u);
  EXPECT_EQ(re.in_slice_shape.ndim(), 3u);
}

// An exact split needs a divisible size: 12 by 4 leaves an outer b/o of 3 and an inner b/i of 4,
// while 12 by 5 is refused. split_ceil() accepts the latter and rounds the outer size up to 3, so
// the two axes then cover 15 elements instead of 12.
TEST(TaggedShapeTest, SplitAndMerge) {
  TaggedShape t{{AxisTagSize(AxisTag::label("a"), 4), AxisTagSize(AxisTag::label("b"), 12)}};
  TaggedShape s = t;
  s.split(1, 4);
  EXPECT_EQ(s.to_string(), "[a=4, b/o=3, b/i=4]");
  EXPECT_EQ(error_of([&] { t.split(1, 5); }), "split (axis_index: 1, inner_size: 5) is not valid on shape(TaggedShape([a=4, b=12]))");
  TaggedShape c = t;
  c.split_ceil(1, 5);
  EXPECT_EQ(c.inner[1].size, 3u);
  TaggedShape m = t;
  m.merge_all(AxisTag::label("t"), false);
  EXPECT_EQ(m.to_string(), "[t=48]");
  // A shape that already has a single axis is left alone, tag included, unless the flag forces the
  // new tag. The size is 48 in both cases.
  m.merge_all(AxisTag::label("u"), false);
  EXPECT_EQ(m.to_string(), "[t=48]");
  m.merge_all(AxisTag::label("u"), true);
  EXPECT_EQ(m.to_string(), "[u=48]");
  EXPECT_EQ(t.table(), "┌───┬────┐\n│ a │ b  │\n├───┼────┤\n│ 4 │ 12 │\n└───┴────┘");
}

TEST(QuoropsTest, SelectAndSplitAxisEntries) {
  const std::vector<AxisTagSize> e{{AxisTag::label("a"), 8}, {AxisTag::label("b"), 3}, {AxisTag::label("c"), 4}};
  auto tags = [](const auto& v) {
    std::string s;
    for (const auto& x : v) s += x.to_string() + " ";
    return s;
  };
  // Positions are taken in the order given and may repeat, so selection can reorder and duplicate
  // entries. A position past the end panics instead of reading beyond the list.
  const V positions{2, 0, 2};
  EXPECT_EQ(tags(quorops::select_axes<AxisTagSize>(positions, e)), "c=4 a=8 c=4 ");
  const V past{3};
  EXPECT_EQ(error_of<npu::Panic>([&] { quorops::select_axes<AxisTagSize>(past, e); }),
            "index out of bounds: the len is 3 but the index is 3");
  // Both halves keep the input order. Sizes 8 and 4 are multiples of 4 and go first, 3 goes to the
  // rest. A zero divisor is turned into an error, since a remainder by zero is undefined in C++.
  const auto [divisible, rest] = quorops::split_divisible<AxisTagSize, uint64_t>(e, &AxisTagSize::size, 4);
  EXPECT_EQ(tags(divisible), "a=8 c=4 ");
  EXPECT_EQ(tags(rest), "b=3 ");
  EXPECT_EQ(error_of([&] { quorops::split_divisible<AxisTagSize, uint64_t>(e, &AxisTagSize::size, 0); }),
            "attempt to calculate the remainder with a divisor of zero");
  // By stride: -1 divides every stride, the lowest included.
  const std::vector<AxisTagSizeStride> st{
      {AxisTag(), 1, 4}, {AxisTag(), 1, 6}, {AxisTag(), 1, -8}, {AxisTag(), 1, INT64_MIN}};
  const std::span<const AxisTagSizeStride> strided(st);
  const auto [mult, other] = quorops::split_divisible(strided, &AxisTagSizeStride::stride, int64_t{4});
  EXPECT_EQ(mult.size(), 3u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].stride, 6);
  // INT64_MIN % -1 is undefined in C++ because the matching quotient does not fit in 64 bits. The
  // divisor -1 therefore must not reach a plain remainder, and all four strides count as
  // divisible.
  EXPECT_EQ(quorops::split_divisible(strided, &AxisTagSizeStride::stride, int64_t{-1}).first.size(), 4u);
  EXPECT_EQ(quorops::select_axes(std::span<const uint64_t>(V{1}), strided)[0].stride, 6);
}

// The buffer length is one past the furthest element reached: offset plus (size - 1) * stride over
// the axes, plus 1. Here that is 2 + 4 * 3 + 1 = 15. An axis of size 1 is never stepped along, so
// its stride of 99 adds nothing.
TEST(StridedShapeTest, BufferLenLookupsAndOffset) {
  StridedShape s{{AxisTagSizeStride(AxisTag::label_stride("W", 1), 5, 3)}, 2};
  EXPECT_EQ(TensorShape(s).buffer_volume(), 15u);
  s.axes.emplace_back(AxisTag::label("H"), 1, 99);
  EXPECT_EQ(TensorShape(s).buffer_volume(), 15u);
  TensorShape ts = StridedShape{{AxisTagSizeStride(AxisTag::label_stride("W", 1), 4, 1)}, 0};
  // A strided shape has tags instead of an axis map. size_of() refuses it, while axis_size_ref()
  // finds the width through the tag W with stride 1.
  EXPECT_THROW(ts.size_of(Axis::Width), ShapeError);
  EXPECT_EQ(ts.axis_size_ref(Axis::Width), 4u);
  StridedShape t{{AxisTagSizeStride(AxisTag::label("a"), 2, 10), AxisTagSizeStride(AxisTag::label("b"), 3, 1)}, 5};
  // Two axes add up in the same way: 5 + 1 * 10 + 2 * 1 + 1 = 18.
  EXPECT_EQ(t.buffer_len(), 18u);
  TensorShape l = TensorShape::from_four_sizes(1, 2, 3, 4);
  EXPECT_EQ(error_of([&] { l.set_base_offset(3); }), "set_base_offset only works for StridedShape");
  EXPECT_EQ(l.strided_offset(), 0u);
}

TEST(TensorShapeTest, ReshapeSizesAndStrides) {
  TensorShape l = LabeledShape(AxisSizeMap{{Axis::Batch, 1}, {Axis::Channel, 4}});
  // Reshaping works on a temporary copy here, so l keeps its labels for the next check. A new
  // shape is accepted when the volume agrees: 2 * 2 = 4 matches 1 * 4, and 2 * 3 = 6 does not. The
  // failed call must leave l labeled.
  EXPECT_NO_THROW(TensorShape(l).reshape(TensorShape::unlabeled_from_sizes(V{2, 2})));
  EXPECT_EQ(error_of([&] { l.reshape(TensorShape::unlabeled_from_sizes(V{2, 3})); }),
            "invalid new shape([2, 3]) for [1x4] NxC");
  EXPECT_TRUE(l.is_labeled());
  // The flag decides where the ones go when the rank grows: true puts them in front, false puts
  // them between the two sizes. A requested rank below the present one does not drop sizes but
  // returns them as they are.
  EXPECT_EQ(TensorShape::unlabeled_from_sizes(V{3, 4}).sizes_with_ndim(3, true), (V{1, 3, 4}));
  EXPECT_EQ(TensorShape::unlabeled_from_sizes(V{3, 4}).sizes_with_ndim(4, false), (V{3, 1, 1, 4}));
  EXPECT_EQ(TensorShape::unlabeled_from_sizes(V{3, 4}).sizes_with_ndim(1, false), (V{3, 4}));
  EXPECT_EQ(LabeledShape::from_dims(V{4, 3, 2}).axis_size_map.transpose(AxisSet{Axis::Channel, Axis::Height, Axis::Width}).sizes(), (V{2, 3, 4}));
  EXPECT_EQ(TensorShape(LabeledShape::from_order(AxisSet{Axis::Batch, Axis::Height, Axis::Width}, V{2, 3, 4})).strides(),
            (V{12, 4, 1}));
  EXPECT_EQ(TensorShape().strides(), V{});
  EXPECT_EQ(error_of([&] { l.set_sizes(V{1}); }), "invalid new sizes: self.ndim() (2) != sizes.len() (1)");
  EXPECT_THROW(TensorShape::unlabeled_from_sizes(V{2, 3}).transpose(AxisSet{Axis::Batch, Axis::Width}), npu::Panic);
}

// Entry i of a permutation names the source axis that lands at position i, so {0, 3, 1, 2} turns
// NHWC into NCHW and {0, 2, 3, 1} undoes it. The broadcast flag must survive both ways, otherwise
// the round trip would not compare equal.
TEST(TensorShapePermuteTest, Kinds) {
  TensorShape nhwc = TensorShape::from_four_sizes(1, 224, 224, 3);
  std::get<LabeledShape>(nhwc.inner_mut()).filter_hw_broadcasted = true;
  TensorShape nchw = nhwc.permute(V{0, 3, 1, 2});
  EXPECT_EQ(nchw.to_string(), "[1x3x224x224] NxCxHxW");
  EXPECT_TRUE(nchw.as_labeled().filter_hw_broadcasted);
  EXPECT_EQ(nchw.permute(V{0, 2, 3, 1}), nhwc);
  // A labeled permutation is turned into a set of axes. The repeated 0 collapses there, which
  // leaves N, H and W, and the transpose then fails because C is not covered.
  EXPECT_EQ(error_of([&] { nhwc.permute(V{0, 0, 1, 2}); }), "[1x224x224x3] NxHxWxC cannot be transposed [N,H,W]");

  TensorShape u = TensorShape::unlabeled_from_sizes(V{2, 3, 4});
  EXPECT_EQ(u.permute(V{2, 0, 1}).to_string(), "[4, 2, 3]");
  TensorShape u2 = TensorShape::unlabeled_from_sizes(V{2, 3});
  EXPECT_EQ(error_of([&] { u2.permute(V{1, 0, 2}); }), "[2, 3] cannot be permuted with permutaion [1, 0, 2]");
  // Repeated and out-of-range entries are refused instead of duplicating or dropping sizes.
  EXPECT_EQ(error_of([&] { u2.permute(V{0, 0}); }), "[2, 3] cannot be permuted with permutaion [0, 0]");
  EXPECT_EQ(error_of([&] { u2.permute(V{0, 2}); }), "[2, 3] cannot be permuted with permutaion [0, 2]");
  EXPECT_EQ(error_of([&] { nhwc.permute(V{0, 4, 1, 2}); }),
            "[1x224x224x3] NxHxWxC cannot be permuted with permutaion [0, 4, 1, 2]");

  EXPECT_EQ(TensorShape().permute(V{}), TensorShape());
  // A dynamic shape refuses even the empty permutation, which a default labeled shape accepts. The
  // length is checked first, so a list of the wrong length reports that mismatch and not the
  // unsupported kind.
  EXPECT_EQ(error_of([] { TensorShape::undetermined(0).permute(V{}); }), "DynamicShape does not support permute");
  EXPECT_EQ(error_of([] { TensorShape::undetermined(2).permute(V{0, 1}); }), "DynamicShape does not support permute");
  EXPECT_EQ(error_of([] { TensorShape::undetermined(2).permute(V{0}); }),
            "[?, ?] (dynamic) cannot be permuted with permutaion [0]");
  EXPECT_EQ(error_of([] { TensorShape(TaggedShape{}).permute(V{}); }), "not implemented");

  auto tag = [](const char* l, uint64_t s) { return AxisTagSize(AxisTag::label(l), s); };
  BufferShape b{TaggedShape({tag("a", 1)}), TaggedShape({tag("b", 2), tag("c", 3)}), TaggedShape({tag("d", 4)}), 8};
  // The parts are permuted as one flat list a, b, c, d and then refilled with their old axis
  // counts 1, 2 and 1. The reversed list d, c, b, a therefore puts d into partitioning, c and b
  // into the slice and a into the tail, with the alignment unchanged.
  TensorShape pb = TensorShape(b).permute(V{3, 2, 1, 0});
  const BufferShape& r = pb.as_buffer_shape();
  EXPECT_EQ(r.to_string(),
            "partitioning_shape: [d=4], in_slice_shape: [c=3, b=2], tail_shape: [a=1], tail_shape_alignment: 8");

  TensorShape la = example_activation();
  TensorShape before = la;
  // Swapping the last two axes leaves partition_ndim and the alignment as they were. The alignment
  // belongs to the last position and not to width, so it now applies to the channel size.
  TensorShape pla = la.permute(V{0, 1, 2, 3, 5, 4});
  EXPECT_EQ(pla.as_lowered_activation().partition_ndim, 3u);
  EXPECT_EQ(pla.as_lowered_activation().last_dim_alignment, 32u);
  EXPECT_THROW(la.permute_in_place(V{0, 0, 1, 2, 3, 4}), ShapeError);
  // The refused in-place permutation must not leave a half-permuted shape behind.
  EXPECT_EQ(la, before);
}

TEST(LoweringCheckTest, Targets) {
  TensorShape target = example_activation();
  TensorShape hwc = LabeledShape(AxisSizeMap{{Axis::Height, 56}, {Axis::Width, 30}, {Axis::Channel, 64}});
  // An original without a batch axis is accepted for a target batch of 1. The target sizes are
  // outer times inner, 2 * 28 = 56 rows, and equality is enough: 56 fits, while 57 below does not.
  EXPECT_NO_THROW(TensorShape::check_lowering_target(hwc, target));
  EXPECT_EQ(error_of([&] { TensorShape::check_lowering_target(TensorShape::from_four_sizes(2, 56, 30, 64), target); }),
            "target batch: 1 ==  orig batch: 2");
  EXPECT_EQ(error_of([&] { TensorShape::check_lowering_target(TensorShape::from_four_sizes(1, 57, 30, 64), target); }),
            "target h: 56 >= h: 57");
  EXPECT_EQ(error_of([&] { TensorShape::check_lowering_target(TensorShape::unlabeled_from_sizes(V{1}), target); }),
            "cannot lower unlabeled tensor into LoweredActivationShape");
  TensorShape bias = LoweredBiasShape{};
  EXPECT_EQ(error_of([&] { TensorShape::check_lowering_target(hwc, bias); }), "unsupported lowering target shape: B_[] ");
  EXPECT_EQ(error_of([&] { TensorShape::check_lowering_target(target, target); }),
            "original shape(A_[1x2x16x28x4x30] NxHoxCoxHxCxW(32)) is not suitable shape for lowering.");
  // The sizes multiply back to the requested 65536: 64 * 4 * 4 * 32 = 32768, and the outer width
  // of 2 supplies the remaining factor.
  AxisSizeMap table = TensorShape::lowered_table_axis_size_map_with(65536, 4, 32, 4, 64);
  EXPECT_EQ(table.to_string(), "[64x4x1x4x1x2x32x1] WxHoxHxCoxCxWoxNxNo");
}

TEST(LoweredFilterBiasTableTest, Checks) {
  LoweredFilterShape f;
  f.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 2}, {Axis::ChannelOuter, 8}, {Axis::BatchOuter, 1}};
  f.original_groups = 1;
  // The partition check multiplies outer height, group partitions and outer channel: 2 * 1 * 8 =
  // 16. The first argument is the count to match. BatchOuter plays no part in the product.
  EXPECT_NO_THROW(f.check_partitions_with(16, 32));
  // The failure text needs BatchOuter; a passing check must not build it.
  LoweredFilterShape no_batch_outer = f;
  no_batch_outer.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 2}, {Axis::ChannelOuter, 8}};
  EXPECT_NO_THROW(no_batch_outer.check_partitions_with(16, 32));
  EXPECT_NO_THROW(no_batch_outer.to_string_with(32));
  // Three groups occupy 4 group partitions, so the product becomes 2 * 4 * 8 = 64 and no longer
  // equals 16.
  f.original_groups = 3;
  EXPECT_EQ(error_of([&] { f.check_partitions_with(16, 32); }),
            "partition layout (2 x 4 x 8) for filter is invalid, which should be same as 16");
  f.batch_last = true;
  f.reg_slice_out_slice_batch = 40;
  // A batch of 40 is padded to 64, which makes 2 groups of 32.
  EXPECT_EQ(f.aligned_batch_with(32), 64u);
  EXPECT_EQ(f.batch_groups_with(32), 2u);
  EXPECT_EQ(f.batch_group_size_with(32), 32u);
  f.dp_channel_last = true;
  f.dpe_slice_channel_inner = 3;
  // The inner channel size 3 rounds up to 4, not to the full width 32, and 40 goes on to 64.
  EXPECT_EQ(f.aligned_dpe_slice_channel_inner_with(32), 4u);
  f.dpe_slice_channel_inner = 40;
  EXPECT_EQ(f.aligned_dpe_slice_channel_inner_with(32), 64u);
  f.dp_channel_last = false;
  f.filter_layout = FilterLayout::ChannelPartitioned;
  EXPECT_EQ(error_of([&] { f.unlowered_axis_size_map_with(32); }), "not supported yet");
  // Group counts round up to a power of two: 3 gives 4, and 5 and 8 give 8. Zero groups are
  // treated like one, so a product of partitions never becomes zero through this factor.
  for (uint64_t g : {0, 1, 3, 5, 8}) {
    f.original_groups = g;
    EXPECT_EQ(f.group_partitions(), g <= 1 ? 1u : g == 3 ? 4u : 8u);
  }

  LoweredBiasShape b{AxisSizeMap{{Axis::HeightOuter, 2}, {Axis::WidthOuter, 8}}, 0, 2, 0, false};
  // The bias check uses the same product with the outer width: 2 * 2 * 8 = 32. With three groups
  // the middle factor becomes 4 and the product 64.
  EXPECT_NO_THROW(b.check_partitions_with(32));
  b.original_group = 3;
  EXPECT_EQ(error_of([&] { b.check_partitions_with(32); }),
            "invalid partition layout (2 x 4 x 8) for bias, should be same as 32");
  // Inserting an axis that is already present replaces its size, as the text [6x8] shows.
  b.axis_size_map.insert(Axis::HeightOuter, 6);
  EXPECT_EQ(error_of([&] { b.check_partitions_with(32); }), "B_[6x8] HoxWo");
  EXPECT_EQ(LoweredBiasShape::width_position(), 3u);

  EXPECT_EQ(LoweredTableShape::create_with(4, 8, 16, 64, 32).axis_size_map.to_string(), "[4x8x16x64] NoxWoxHxW");
  EXPECT_EQ(error_of([] { LoweredTableShape::create_with(4, 4, 16, 64, 32); }),
            "invalid partition layout (4 x 4) for table, should be same as 32");
  // A table needs its two outer sizes to multiply to the slice count, as 4 * 8 = 32 does above.
  // Its text starts with the same "B_" prefix as a bias, so the prefix does not tell the two kinds
  // apart.
  EXPECT_EQ(error_of([] { LoweredTableShape::create_with(3, 8, 16, 64, 32); }).substr(0, 2), "B_");
}

}  // namespace
}  // namespace npu_ir_common

namespace npu_ir_common {
namespace {

TEST(ShapeTextTest, TablesAndAlternateForms) {
  TaggedShape t{{AxisTagSize(AxisTag::label("a"), 4), AxisTagSize(AxisTag::label_stride("b", 2), 12)}};
  EXPECT_EQ(t.debug(), "TaggedShape([a=4, b_2=12])");
  // Passing true to debug() selects the drawn table in place of the one-line form. Columns widen
  // to the longest cell, here the tag b_2.
  EXPECT_EQ(t.debug(true), "┌───┬─────┐\n│ a │ b_2 │\n├───┼─────┤\n│ 4 │ 12  │\n└───┴─────┘");
  StridedShape s{{AxisTagSizeStride(AxisTag::label("W"), 4, 3), AxisTagSizeStride(AxisTag::label("H"), 2, -12)}, 5};
  EXPECT_EQ(s.to_string(), "[W=(size: 4, stride: 3), H=(size: 2, stride: -12)]\noffset: 5");
  EXPECT_EQ(s.debug(), "StridedShape { axes: [W=(size: 4, stride: 3), H=(size: 2, stride: -12)], offset: 5 }");
  // The offset row spans every axis column.
  EXPECT_EQ(s.debug(true),
            "┌───┬─────┐\n│ W │  H  │\n├───┼─────┤\n│ 4 │  2  │\n├───┼─────┤\n│ 3 │ -12 │\n├───┴─────┤\n│    5    │\n└─────────┘");
  Projection p({AxisDesc(4, 16, AxisTag::label_stride("W", 1))}, 2);
  EXPECT_EQ(p.debug(), "base: 2, [W_1=4:16]");
  EXPECT_EQ(p.to_string(), "base: 2\n╔═════╗\n║ W_1 ║\n╠═════╣\n║  4  ║\n╠═════╣\n║ 16  ║\n╚═════╝");
  ProjectionShape ps{p, Projection(), Projection(), 8};
  EXPECT_EQ(ps.to_string(), "base: 2, [W_1=4:16]\nbase: 0, []\nbase: 0, []\ntail_shape_alignment: 8");
  // The projection shape prints its three part tables side by side and nothing else.
  std::string d = TensorShape(ps).debug();
  EXPECT_EQ(d.rfind("ProjectionShape { inner: ", 0), 0u);
  EXPECT_NE(d.find("║ W_1 ║"), std::string::npos);
  EXPECT_EQ(d.find("tail_shape_alignment"), std::string::npos);
  BufferShape b{TaggedShape({AxisTagSize(AxisTag::label("p"), 8)}), TaggedShape(), t, 16};
  // The alternate form draws the partitioning table only when it disagrees with the slice count.
  // Size 8 against 8 slices leaves it out, and 8 against 4 shows it.
  std::string ok = b.debug_with(8, true), bad = b.debug_with(4, true);
  EXPECT_NE(ok.find("tail_shape_alignment: 16"), std::string::npos);
  EXPECT_EQ(ok.find("partitioning_shape"), std::string::npos);
  EXPECT_NE(bad.find("partitioning_shape: ┌"), std::string::npos);
  EXPECT_EQ(AxisTag::label_stride("W", 1).debug(), "LabelStride { label: AxisTagLabel { inner: \"W\" }, stride: 1 }");
  // A merge stores one axis and the resulting size. The second axis printed is always the next
  // one, so A1 is merged with A2.
  EXPECT_EQ((AxisOperation{AxisOperation::Merge{1, 8}}).to_string(), "Merge A1 A2 8");
  EXPECT_EQ((Padding{1, 2, 3, 4}).to_string(), "(T: 1, L: 2, B: 3, R: 4)");
  EXPECT_EQ(unbounded_clip_range().to_string(), "(Min: -inf, Max: inf)");
  EXPECT_EQ((Clipping{0, 6}).debug(), "Clipping { min: 0.0, max: 6.0 }");
  EXPECT_EQ(TensorShape(DynamicShape{DynamicShape::Determined{{2, 5}}}).to_string(), "[2, 5] (dynamic)");
  EXPECT_EQ(TensorShape::undetermined(0).to_string(), "[] (dynamic)");
  EXPECT_EQ(TensorShape(LoweredBiasShape{AxisSizeMap{{Axis::Width, 2}}}).to_string(),
            TensorShape(LoweredTableShape{AxisSizeMap{{Axis::Width, 2}}}).to_string());
}

TEST(ClippingTest, IntersectAndContains) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The intersection takes the larger minimum and the smaller maximum, so an infinite bound gives
  // way to a finite one. If the minimum ends above the maximum, as 2 above 1 does next, there is
  // no common range and the call fails.
  EXPECT_EQ((Clipping{0, 6}).intersect({-inf, 4}), (Clipping{0, 4}));
  EXPECT_EQ(error_of([] { (Clipping{0, 1}).intersect({2, 3}); }), "clip_min(2) <= clip_max(1)");
  // A NaN bound counts as absent: the other range supplies the minimum 1. Ordinary comparisons
  // with NaN are false, so a plain max could return either operand depending on their order.
  EXPECT_EQ((Clipping{nan, 5}).intersect({1, 9}), (Clipping{1, 5}));
  // Bounds are inclusive, so a range contains itself.
  EXPECT_TRUE((Clipping{0, 6}).contains({0, 6}));
  EXPECT_FALSE((Clipping{0, 6}).contains({-1, 6}));
  EXPECT_TRUE(unbounded_clip_range().is_unbounded());
}

}  // namespace
}  // namespace npu_ir_common

namespace npu_ir_common {
namespace {

TEST(TensorModelHelpersTest, OffsetsAndDescriptorLists) {
  OffsetPart p1{{1, 2}, {3, 1}};
  std::vector<uint64_t> pos{5};
  // An offset part pairs strides with divisors. The position is divided by each divisor in turn
  // and the remainder is carried on: 5 / 3 is 1 with remainder 2, giving 1 * 1 + 2 * 2 = 5.
  EXPECT_EQ(strided_offset(0, pos, std::span<const OffsetPart>(&p1, 1)), 5u);
  // Triples (own 100, dense size 8, dense stride 4) and (own 5, dense size 4, dense stride 1).
  ProjectionShape own{Projection(), Projection({AxisDesc(8, 100, AxisTag::label("a")), AxisDesc(4, 5, AxisTag::label("b"))}),
                      Projection(), 1};
  ProjectionShape dense{Projection(), Projection({AxisDesc(8, 4, AxisTag()), AxisDesc(4, 1, AxisTag())}), Projection(), 1};
  std::vector<AxisTagSize> descs{AxisTagSize(AxisTag(), 10), AxisTagSize(AxisTag(), 1)};
  auto parts = offset_factors(descs, own, dense);
  // The result pairs the shape's own strides 100 and 5 with the dense strides 4 and 1 used as
  // divisors. The second descriptor has size 1 and cannot move the offset, so its part stays
  // empty.
  EXPECT_EQ(parts[0], (OffsetPart{{100, 5}, {4, 1}}));
  EXPECT_EQ(parts[1], OffsetPart{});
  std::vector<uint64_t> seven{7};
  // Position 7 is 1 dense step of 4 with 3 left over, so the offset is 1 * 100 + 3 * 5 = 115.
  EXPECT_EQ(strided_offset(0, seven, std::span<const OffsetPart>(parts.data(), 1)), 115u);

  std::vector<AxisTagSizeStride> st{{AxisTag(), 1, 4}, {AxisTag(), 1, 6}, {AxisTag(), 1, 8}};
  auto pl = position_labelled_descriptors(std::vector<uint64_t>{4, 5}, 9);
  // Labels are the start number plus the position, so the second entry is 9 + 1 = 10.
  EXPECT_EQ(pl[1], AxisTagSize(AxisTag::label_stride("10", 1), 5));
  auto named = axis_named_descriptors(AxisSizeMap{{Axis::Batch, 1}, {Axis::Height, 8}, {Axis::Width, 16}}, 1, 3);
  EXPECT_EQ(named[0], AxisTagSize(AxisTag::label_stride("H", 1), 8));
  // The minimum is taken pairwise and needs equal tags at each position. Differing tags are an
  // error, because the two sizes would then belong to different axes.
  EXPECT_EQ(TaggedShape::elementwise_min(TaggedShape({AxisTagSize(AxisTag::label("a"), 3), AxisTagSize(AxisTag::label("b"), 5)}),
                                         TaggedShape({AxisTagSize(AxisTag::label("a"), 4), AxisTagSize(AxisTag::label("b"), 2)}))
                .to_string(),
            "[a=3, b=2]");
  EXPECT_THROW(TaggedShape::elementwise_min(TaggedShape({AxisTagSize(AxisTag::label("a"), 3)}),
                                            TaggedShape({AxisTagSize(AxisTag::label("b"), 3)})),
               ShapeError);
  // Braces have a meaning in Graphviz record labels and must be escaped. A newline becomes \l,
  // which ends a left-justified line there.
  EXPECT_EQ(escape_record_label("a{b}\n"), "a\\{b\\}\\l");
  EXPECT_EQ(error_of<npu::Panic>([] { StridedShape{{AxisTagSizeStride(AxisTag(), 2, 2), AxisTagSizeStride(AxisTag(), 2, -1)}, 0}.unsigned_strides(); }),
            "Only supports stride >= 0, but got -1");
}

// Splitting methods of a descriptor change it in place and return the outer part. In the exact
// split, 12 steps of stride 2 by 4 leave 4:2 behind and return 3 steps of stride 4 * 2 = 8. If the
// size does not divide, nothing is returned, so a caller has to test the result first.
TEST(ProjectionTest, DescriptorArithmeticAndTransformations) {
  Projection d = Projection::dense(std::vector<uint64_t>{2, 3, 4});
  EXPECT_EQ(d.debug(), "base: 0, [None=2:12, None=3:4, None=4:1]");
  EXPECT_EQ(Projection::dense(std::vector<uint64_t>{}).volume(), 1u);
  AxisDesc a(10, 1, AxisTag());
  EXPECT_FALSE(a.split_exact(4).has_value());
  AxisDesc b(12, 2, AxisTag::label("x"));
  EXPECT_EQ(b.split_exact(4)->to_string(), "x/o=3:8");
  EXPECT_EQ(b.to_string(), "x/i=4:2");
  AxisDesc c(10, 1, AxisTag());
  EXPECT_EQ(c.split_ceil(4).size, 3u);
  AxisDesc w(10, 5, AxisTag());
  // A window of 3 over 10 elements has 10 - 3 + 1 = 8 start positions. Those stay in the
  // descriptor, the window itself is returned, and both keep stride 5 because neighbouring windows
  // overlap.
  EXPECT_EQ(w.window(3, AxisTag::label("o"), AxisTag::label("i")).to_string(), "i=3:5");
  EXPECT_EQ(w.to_string(), "o=8:5");
  AxisDesc al(10, 1, AxisTag());
  al.align_to(8);
  EXPECT_EQ(al.size, 16u);
  AxisDesc sb(5, 3, AxisTag());
  // Taking every second of 5 elements keeps 3 of them, and the stride doubles from 3 to 6.
  sb.step_by(2);
  EXPECT_EQ(sb.to_string(), "None=3:6");
  AxisDesc n(8, 4, AxisTag());
  // The range is half open, so 2 to 5 keeps 3 elements. The return value is the offset of the
  // first kept element, 2 * 4 = 8, which the caller has to add to its base. An empty range panics.
  EXPECT_EQ(n.narrow(2, 5), 8);
  EXPECT_EQ(n.size, 3u);
  EXPECT_THROW(AxisDesc(8, 4, AxisTag()).narrow(0, 0), npu::Panic);
  EXPECT_EQ(error_of([] { Projection::dense(std::vector<uint64_t>{1, 2, 3}).with_tags({AxisTag(), AxisTag()}); }),
            "expected 3 tag(s) but got 2 tag(s)");

  Projection o = Projection::dense(std::vector<uint64_t>{2, 3});
  o.set_base(10);
  // Offsets are listed with the last axis running fastest. Changing the strides to 1 and 2 keeps
  // that loop order, so the values are no longer ascending.
  EXPECT_EQ(o.offsets(), (std::vector<int64_t>{10, 11, 12, 13, 14, 15}));
  o.axes_mut()[0].stride = 1;
  o.axes_mut()[1].stride = 2;
  EXPECT_EQ(o.offsets(), (std::vector<int64_t>{10, 12, 14, 11, 13, 15}));
  // An axis of size 0 leaves no elements at all, whereas a projection without axes still addresses
  // one element, its base.
  EXPECT_EQ(Projection({AxisDesc(0, 1, AxisTag())}, 3).offsets(), std::vector<int64_t>{});
  EXPECT_EQ(Projection({}, 3).offsets(), std::vector<int64_t>{3});
  // On the chosen axis the table entry stands in for the index. Axis 0 has stride 2, so the rows
  // are 0 + 7, 0 + 9 and 2 + 7, 2 + 9.
  std::vector<uint16_t> table{7, 9};
  EXPECT_EQ(Projection::dense(std::vector<uint64_t>{2, 2}).offsets_with_table(AxisLocator(uint64_t{1}), table),
            (std::vector<int64_t>{7, 9, 9, 11}));

  Projection win({AxisDesc(10, 1, AxisTag::label_stride("x", 1))}, 0);
  win.window_axis(AxisLocator(AxisLocator::Last{}), 3);
  EXPECT_EQ(win.debug(), "base: 0, [x/f_1=8:1, x/w_1=3:1]");
  Projection six({AxisDesc(6, 1, AxisTag())}, 0);
  EXPECT_FALSE(six.split_axis(AxisLocator(uint64_t{0}), 4).has_value());
  Projection ex({AxisDesc(2, 8, AxisTag()), AxisDesc(2, 2, AxisTag())}, 3);
  // Expanding each element into 4 multiplies the base and all strides by 4, giving 3 * 4 = 12, 8 *
  // 4 = 32 and 2 * 4 = 8. A new innermost axis of 4 with stride 1 then walks inside the element.
  ex.expand_elements(4);
  EXPECT_EQ(ex.debug(), "base: 12, [None=2:32, None=2:8, None=4:1]");
  Projection abc({AxisDesc(1, 0, AxisTag::label("A")), AxisDesc(1, 0, AxisTag::label("B")), AxisDesc(1, 0, AxisTag::label("C"))}, 0);
  abc.permute(std::vector<uint64_t>{2, 0, 1});
  EXPECT_EQ(abc.debug(), "base: 0, [C=1:0, A=1:0, B=1:0]");
  EXPECT_EQ(error_of<npu::Panic>([&] { abc.permute(std::vector<uint64_t>{0, 1}); }), "the length of permutation should be 3.");
  // End points one past the last axis, so the insertion appends. The new axis has stride 0, which
  // means its 5 indices all address the same elements.
  abc.insert_axis(AxisLocator(AxisLocator::End{}), 5, "E");
  EXPECT_EQ(abc.axes().back().to_string(), "E=5:0");
  Projection sl({AxisDesc(4, 5, AxisTag())}, 0);
  // Slicing moves the start into the base: dropping one element of stride 5 gives base 5, and the
  // range 1 to 3 leaves size 2.
  sl.slice_axis(AxisLocator(uint64_t{0}), 1, 3);
  EXPECT_EQ(sl.debug(), "base: 5, [None=2:5]");
  EXPECT_EQ(AxisLocator(AxisLocator::FromLast{0}).resolve(abc.axes()), AxisLocator(AxisLocator::Last{}).resolve(abc.axes()));
  EXPECT_EQ(AxisLocator(AxisLocator::End{}).resolve(std::vector<AxisDesc>{}), 0u);

  // A split the view cannot take is reported, not skipped.
  Projection ap = Projection::dense(std::vector<uint64_t>{6});
  EXPECT_THROW(ap.apply_operations(AxisOperations{{AxisOperation::Split{0, 4}}}), ShapeError);
  EXPECT_THROW(ap.apply_operations(AxisOperations{{AxisOperation::Split{3, 2}}}), ShapeError);
}

TEST(ProjectionShapeTest, DenseVerifyAndBuilders) {
  auto tagged = [](std::vector<uint64_t> sizes, const char* l) {
    TaggedShape t;
    for (uint64_t s : sizes) t.inner.emplace_back(AxisTag::label(l), s);
    return t;
  };
  BufferShape b{tagged({2}, "p"), tagged({3}, "i"), TaggedShape(), 8};
  // The empty tail still occupies the aligned 8 elements, so the in-slice stride is 8. An
  // alignment of 0 panics here, although aligned_tail_volume() accepts it.
  EXPECT_EQ(quorops::dense_projection_shape(b).in_slice_shape.axes()[0].stride, 8);
  EXPECT_THROW(quorops::dense_projection_shape(BufferShape{{}, {}, {}, 0}), npu::Panic);
  ProjectionShape ps{Projection({AxisDesc(2, 1, AxisTag()), AxisDesc(2, 1, AxisTag())}), Projection({}, 4), Projection(), 1};
  // Verification demands a zero base in the in-slice part as well as a partition volume that fits
  // the slices. The volume rounds up to a power of two, so a single axis of 3 passes for 4 slices
  // while one of 2 fails.
  EXPECT_EQ(error_of([&] { ps.verify_with(4); }), "base must be 0");
  ps.in_slice_shape.set_base(0);
  EXPECT_NO_THROW(ps.verify_with(4));
  ps.partitioning_shape = Projection({AxisDesc(2, 1, AxisTag())});
  EXPECT_EQ(error_of([&] { ps.verify_with(4); }), "invalid partitioning shape volume");
  ps.partitioning_shape = Projection({AxisDesc(3, 1, AxisTag())});
  EXPECT_NO_THROW(ps.verify_with(4));

  Projection v = Projection::dense(std::vector<uint64_t>{4, 8, 16});
  // The dense view 4 x 8 x 16 is divided into one axis per part, the 4 going to the 4 slices. With
  // one slice no partitioning axis is needed. A view of 2 elements cannot fill 4 slices and is
  // refused.
  ProjectionShape f = ProjectionShape::from_strided_shape_with(v, 16, 1, 4);
  EXPECT_EQ(f.partitioning_shape.ndim(), 1u);
  EXPECT_EQ(f.in_slice_shape.ndim(), 1u);
  EXPECT_EQ(f.tail_shape.ndim(), 1u);
  EXPECT_EQ(ProjectionShape::from_strided_shape_with(v, 16, 1, 1).partitioning_shape.ndim(), 0u);
  EXPECT_EQ(error_of([&] { ProjectionShape::from_strided_shape_with(Projection::dense(std::vector<uint64_t>{2}), 1, 0, 4); }).rfind("cannot find partitioning axis: ", 0), 0u);
  // Index 3 is one past the three axes. get_axis() reports that with a null pointer, so its
  // callers must check, while axis() panics.
  EXPECT_EQ(f.get_axis(3), nullptr);
  EXPECT_THROW(f.axis(AxisIndex(3)), npu::Panic);

  ProjectionShape w{Projection(), Projection({AxisDesc(10, 1, AxisTag::label_stride("W", 1))}), Projection(), 1};
  w.window(0, 3);
  EXPECT_EQ(w.in_slice_shape.debug(), "base: 0, [W/f_1=8:1, W/w_1=3:1]");
  // Windowing a shape needs a tag that carries a stride, as W_1 does above. The bare label W
  // panics.
  ProjectionShape wl{Projection(), Projection({AxisDesc(10, 1, AxisTag::label("W"))}), Projection(), 1};
  EXPECT_THROW(wl.window(0, 3), npu::Panic);
  ProjectionShape so{Projection(), Projection({AxisDesc(4, 1, AxisTag::label("W")), AxisDesc(2, 4, AxisTag::label("W"))}), Projection(), 1};
  // Two pieces of the same label are joined when they continue each other. The axis 4:1 covers 4
  // elements and the next has stride 4, so they become one axis of 8 with stride 1.
  auto sorted = so.sorted_axes();
  ASSERT_EQ(sorted.size(), 1u);
  EXPECT_EQ(sorted[0].to_string(), "W=8:1");

  // The tag strides decide the layout. The tail covers c in steps of 1 for 16 elements and the
  // partition steps by 16, so the pieces meet without a gap.
  BufferShape lab{TaggedShape({AxisTagSize(AxisTag::label_stride("c", 16), 2)}), TaggedShape(),
                  TaggedShape({AxisTagSize(AxisTag::label_stride("c", 1), 16)}), 16};
  ProjectionShape fb = ProjectionShape::from_buffer_shape(lab);
  EXPECT_EQ(fb.partitioning_shape.axes()[0].stride, 16);
  EXPECT_EQ(fb.tail_shape.axes()[0].stride, 1);
  EXPECT_EQ(error_of([] { ProjectionShape::from_buffer_shape(BufferShape{TaggedShape({AxisTagSize(AxisTag(), 2)}), {}, {}, 1}); }),
            "all axis should be labeled");
  // Here the partition steps by 32 while the tail covers 16 elements, which leaves a hole from 16
  // to 31. Such a shape cannot be converted and is refused.
  BufferShape gap{TaggedShape({AxisTagSize(AxisTag::label_stride("c", 32), 2)}), TaggedShape(),
                  TaggedShape({AxisTagSize(AxisTag::label_stride("c", 1), 16)}), 16};
  EXPECT_EQ(error_of([&] { ProjectionShape::from_buffer_shape(gap); }).rfind("not supported shape conversion: ", 0), 0u);
}

}  // namespace
}  // namespace npu_ir_common

namespace npu_ir_common {
namespace {

// Jumping ahead must give the same remainder as stepping and discarding. The axes mix positive and
// negative strides, and the skips include 0, the last element at 11, the exact end at 12 and a
// value past it, which has to leave the iterator finished.
TEST(ProjectionTest, OffsetIterAdvanceMatchesDropping) {
  Projection p({AxisDesc(2, 10, AxisTag()), AxisDesc(3, 3, AxisTag()), AxisDesc(2, -1, AxisTag())}, 100);
  std::vector<int64_t> all = p.offsets();
  ASSERT_EQ(all.size(), 12u);
  for (uint64_t skip : {0, 1, 5, 11, 12, 40}) {
    OffsetIter it = p.offset_iter();
    it.advance(skip);
    std::vector<int64_t> rest;
    while (auto o = it.next()) rest.push_back(*o);
    EXPECT_EQ(rest, std::vector<int64_t>(all.begin() + std::min<uint64_t>(skip, 12), all.end())) << skip;
  }
  std::vector<uint16_t> shorter{0};
  // A table must have an entry for each index of its axis. One entry for an axis of size 2 panics
  // instead of reading past the table.
  EXPECT_THROW(Projection::dense(std::vector<uint64_t>{2}).offsets_with_table(AxisLocator(uint64_t{0}), shorter), npu::Panic);
}

}  // namespace
}  // namespace npu_ir_common

#include "npu_ir_common/shape_register_file.h"

namespace npu_ir_common {
namespace {

TEST(RegisterFileLoadTest, ShapeIsValidatedAgainstTheSlices) {
  ProjectionShape out{Projection({AxisDesc(8, 64, AxisTag())}), Projection(), Projection(), 1};
  EXPECT_EQ(register_file_load_shape(out, 64, 8).to_string(),
            "partitioning_shape: [None=8], in_slice_shape: [], tail_shape: [None=64], tail_shape_alignment: 1");
  // Five partitions round up to 8 and are accepted for 8 slices. Three round up to 4 and are
  // refused.
  out.partitioning_shape = Projection({AxisDesc(5, 1, AxisTag())});
  EXPECT_NO_THROW(register_file_load_shape(out, 64, 8));
  out.partitioning_shape = Projection({AxisDesc(3, 1, AxisTag())});
  try {
    register_file_load_shape(out, 64, 8);
    ADD_FAILURE();
  } catch (const ShapeError& e) {
    EXPECT_EQ(e.root_message(), "invalid partitioning shape volume");
  }
}

}  // namespace
}  // namespace npu_ir_common

namespace npu_ir_common {
namespace {

// Casts are stored as callables so that each runs inside error_of. The message carries the text of
// the shape, and an empty labeled shape prints a trailing space after its brackets because the
// axis names that follow are empty.
TEST(TensorShapeTest, EveryCastNamesItsKind) {
  TensorShape u = TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2});
  struct Row {
    std::function<void()> cast;
    const char* text;
  };
  std::vector<Row> rows = {
      {[&] { u.as_labeled(); }, "tensor shape([2]) should be a labeled shape."},
      {[&] { TensorShape().as_unlabeled(); }, "tensor shape([] ) should be an unlabeled shape."},
      {[&] { u.as_lowered_activation(); }, "tensor shape([2]) should be a lowered activation."},
      {[&] { u.as_lowered_filter(); }, "tensor shape([2]) should be a lowered filter."},
      {[&] { u.as_lowered_bias(); }, "tensor shape([2]) should be a lowered bias."},
      {[&] { u.as_lowered_table(); }, "tensor shape([2]) should be a lowered table."},
      {[&] { u.as_projection(); }, "tensor shape([2]) should be a projection."},
      {[&] { u.as_buffer_shape(); }, "tensor shape([2]) should be a buffer shape."},
      {[&] { u.as_tagged(); }, "tensor shape([2]) should be a tagged shape."},
      {[&] { TensorShape(u).into_lowered_activation(); }, "tensor shape([2]) should be a lowered activation."},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(r.cast), r.text);
  for (uint32_t k = 0; k < kShapeKindCount; ++k) EXPECT_FALSE(shape_kind_name(static_cast<ShapeKind>(k)).empty());
}

TEST(TensorShapeTest, StandardActivationPairAndNamedSizes) {
  LoweredActivationShape la{AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 2}, {Axis::ChannelOuter, 16},
                                        {Axis::Height, 28}, {Axis::Channel, 4}, {Axis::Width, 30}},
                            3, 32};
  // The pair counts as standard when a labeled NHWC shape meets a lowered activation. The same
  // four sizes without labels do not qualify, since nothing says which one is the channel.
  EXPECT_TRUE(TensorShape::from_four_sizes(1, 2, 3, 4).is_standard_activation_pair(la));
  EXPECT_FALSE(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1, 2, 3, 4}).is_standard_activation_pair(la));
  EXPECT_FALSE(TensorShape(la).has_group());
  TensorShape g = LabeledShape::from_order(AXES_NHWGC(), std::vector<uint64_t>{1, 2, 3, 4, 5});
  EXPECT_TRUE(g.has_group());
  EXPECT_EQ(g.height_width(), (std::pair<uint64_t, uint64_t>{2, 3}));
  g.set_channel(9);
  EXPECT_EQ(g.channel(), 9u);
  EXPECT_EQ(error_of([&] { TensorShape::from_four_sizes(1, 2, 3, 4).axis_index(Axis::Group); }),
            "Group does not exist in [1x2x3x4] NxHxWxC.");
  // This shape has a W axis alone. A setter does not add a missing axis but reports it.
  EXPECT_EQ(error_of([&] { TensorShape(LabeledShape::from_dims(std::vector<uint64_t>{5})).set_height(2); }),
            "Height does not exist.");
  EXPECT_THROW(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1}).axes(), npu::Panic);
  EXPECT_EQ(TensorShape::from_four_sizes(1, 2, 3, 4).last_axis(), Axis::Channel);
}

TEST(LoweredFilterBiasTableTest, UnloweredMapAndVolume) {
  LoweredFilterShape f;
  f.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 2}, {Axis::ChannelOuter, 8}, {Axis::BatchOuter, 2}};
  f.filter_layout = FilterLayout::BatchPartitioned;
  f.original_groups = 1;
  f.reg_slice_out_slices = 2;
  f.reg_slice_out_slice_batch = 16;
  f.dpe_slice_channel_outer = 2;
  f.dpe_slice_channel_inner = 3;
  f.dpe_slice_height = 3;
  f.dpe_slice_width = 3;
  f.dp_channel_last = true;
  // The unlowered map shows padded sizes: the inner channel count 3 appears as 4. The slice volume
  // follows from it as 2 * 4 * 3 * 3 = 72, and the whole filter is 2 slices * 16 batches * 72.
  EXPECT_EQ(f.unlowered_axis_size_map_with(32).to_string(), "[1x8x2x16x2x3x3x4] GoxNoxWoxNxCoxHxWxC");
  EXPECT_EQ(f.dpe_slice_volume_with(32), 2u * 4 * 3 * 3);
  EXPECT_EQ(f.filter_volume_with(32), 2u * 16 * 72);
  f.hw_broadcasted = true;
  f.reg_slice_out_slice_diag_broadcasted = 4;
  // Height and width broadcasting contributes the full 3 * 3 = 9, and the diagonal factor 4
  // multiplies it. Both also show up as flags on the labeled shape below.
  EXPECT_EQ(f.broadcast_factor_with(32), 9u * 4);
  LabeledShape l = f.labeled_shape_with(32);
  EXPECT_TRUE(l.filter_hw_broadcasted);
  EXPECT_TRUE(l.filter_diag_broadcasted);
  EXPECT_EQ(f.to_string_with(32), "F_[2x8x2] HoxCoxNo\n[1x8x2x16x2x3x3x4] GoxNoxWoxNxCoxHxWxC\nreg_slices: 0");
}

// The test that lets a Mean become an averaging convolution, shared by the reifier and the
// executor. An unlabeled shape has no Width, Height or Channel to name, so any listed position
// fails without reading labels; an empty list asks only for the rank and the first size.
TEST(TensorShapeTest, Pow2LeadingAxesForMean) {
  const TensorShape nhwc4 = TensorShape::from_four_sizes(4, 3, 5, 2);
  const TensorShape nchw2 = TensorShape::try_from_four_nchw_sizes({2, 3, 5, 7});
  const TensorShape unlabeled = TensorShape::unlabeled_from_sizes(V{4, 3, 5, 2});
  struct Row {
    const char* what;
    TensorShape shape;
    std::vector<uint8_t> axes;
    bool want;
  };
  // The function wants rank four, a first size that is a power of two, and listed positions that
  // name Height, Width or Channel. Size 1 counts as a power of two and 0 does not. One bad
  // position spoils the list wherever it stands, hence the row with Batch after a good entry.
  const std::vector<Row> rows = {
      {"Height and Width", nhwc4, {1, 2}, true},
      {"Channel of NHWC", nhwc4, {3}, true},
      {"Channel of NCHW", nchw2, {1}, true},
      {"no axes listed", nhwc4, {}, true},
      {"Batch listed", nhwc4, {0, 1}, false},
      {"Batch listed after a good one", nhwc4, {1, 0}, false},
      {"position past the axes", nhwc4, {4}, false},
      {"first size 3", TensorShape::from_four_sizes(3, 3, 5, 2), {1, 2}, false},
      {"first size 0", TensorShape::from_four_sizes(0, 3, 5, 2), {1, 2}, false},
      {"first size 1", TensorShape::from_four_sizes(1, 3, 5, 2), {1, 2}, true},
      {"three axes", TensorShape::unlabeled_from_sizes(V{4, 3, 5}), {}, false},
      {"lowered, six axes", TensorShape(example_activation()), {}, false},
      {"unlabeled with a position", unlabeled, {1}, false},
      {"unlabeled, none listed", unlabeled, {}, true},
  };
  for (const Row& r : rows) {
    std::vector<AxisIndex> axes;
    for (uint8_t a : r.axes) axes.push_back(AxisIndex(a));
    EXPECT_EQ(has_pow2_leading_axes(r.shape, axes), r.want) << r.what;
  }
}

}  // namespace
}  // namespace npu_ir_common
