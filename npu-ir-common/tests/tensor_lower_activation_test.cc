// Activations into and out of the lowered activation layouts: the strided fast path against a
// plain reference, the general path, the complex unlowering and the entry points.
#include <gtest/gtest.h>

#include "lowering_fixtures.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using namespace lowering_test;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

namespace {
// Int8 source values 1.. in NHWC order, distinct modulo 256 for small shapes.
Tensor nhwc(uint64_t n, uint64_t h, uint64_t w, uint64_t c, ElementType et = ElementType::new_int8(0, 0.1)) {
  std::vector<uint8_t> v(n * h * w * c);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i + 1);
  return with_bytes(LabeledShape::from_four_sizes(n, h, w, c), std::move(et), std::move(v));
}

// The standard lowered buffer by its formula: the source element at (n, ho*h+hh, co*c+cc, x)
// wherever it exists and x < min(W, w); zero (fresh buffers are cleared) elsewhere.
std::vector<uint8_t> reference_lowering(const Tensor& src, const LoweredActivationShape& t) {
  const TensorShape& s = src.shape();
  const uint64_t N = s.size_of(Axis::Batch), H = s.size_of(Axis::Height), W = s.size_of(Axis::Width),
                 C = s.size_of(Axis::Channel);
  const uint64_t B = t.batch(), HO = t.outer_partitions(), CO = t.inner_partitions(), h = t.inner_height(),
                 c = t.inner_channel(), w = t.aligned_width();
  const std::vector<uint8_t> in = bytes_of(src);
  std::vector<uint8_t> out;
  for (uint64_t n = 0; n < B; ++n)
    for (uint64_t ho = 0; ho < HO; ++ho)
      for (uint64_t co = 0; co < CO; ++co)
        for (uint64_t hh = 0; hh < h; ++hh)
          for (uint64_t cc = 0; cc < c; ++cc)
            for (uint64_t x = 0; x < w; ++x) {
              const uint64_t y = ho * h + hh, k = co * c + cc;
              const bool inside = n < N && y < H && k < C && x < std::min(W, w);
              out.push_back(inside ? in[((n * H + y) * W + x) * C + k] : 0);
            }
  return out;
}
}  // namespace

TEST(LowerActivation, FastPathMatchesTheReferenceInEveryAxisOrder) {
  struct Row {
    const char* what;
    uint64_t N, H, W, C;
    LoweredActivationShape target;
  };
  const Row rows[] = {
      {"rows 0-3 / 4-7 / 8-9 and two unwritten", 1, 10, 3, 2, lowered(1, 3, 1, 4, 2, 3, 1)},
      {"second height partition unwritten", 1, 4, 2, 2, lowered(1, 2, 1, 4, 2, 2, 1)},
      {"fourth channel and the second channel partition unwritten", 2, 2, 2, 3, lowered(2, 2, 2, 1, 4, 2, 1)},
      {"width 5 aligned to 8", 1, 2, 5, 1, lowered(1, 2, 1, 1, 1, 5, 8)},
      {"source width 7 reaches into the gap", 1, 1, 7, 1, lowered(1, 1, 1, 1, 1, 5, 8)},
      {"source width 10 copies only 8 columns", 1, 1, 10, 1, lowered(1, 1, 1, 1, 1, 5, 8)},
      {"no batch", 0, 2, 2, 2, lowered(0, 1, 1, 2, 2, 2, 1)},
      {"no height partitions", 1, 2, 2, 2, lowered(1, 0, 1, 2, 2, 2, 1)},
      {"many partitions", 2, 7, 9, 5, lowered(2, 2, 3, 4, 2, 9, 4)},
      {"byte blocks and their edges", 1, 3, 19, 21, lowered(1, 2, 3, 2, 10, 19, 8)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Tensor src = nhwc(r.N, r.H, r.W, r.C);
    const std::vector<uint8_t> expected = reference_lowering(src, r.target);
    for (const AxisSet& order : {AXES_NHWC(), AXES_NCHW(), AXES_CHWN()}) {
      Tensor t = src;
      t.to_axis_order(order);
      t.lower_activation(r.target);
      EXPECT_EQ(t.shape(), TensorShape(r.target));
      EXPECT_EQ(bytes_of(t), expected) << order.to_string();
      // Back into the same order when nothing was cut.
      if (r.N == r.target.batch() && r.W <= r.target.width() && r.H <= r.target.height() &&
          r.C <= r.target.channel()) {
        Tensor back = src;
        back.to_axis_order(order);
        const TensorShape labeled_shape = back.shape();
        t.unlower(labeled_shape);
        EXPECT_EQ(t, back) << order.to_string();
      }
    }
  }
}

TEST(LowerActivation, RefusalsLeaveTheTensorUnchanged) {
  struct Row {
    Tensor src;
    LoweredActivationShape target;
    std::string error;
  };
  const Tensor ok = nhwc(1, 4, 3, 2);
  Row rows[] = {
      {with_bytes(LabeledShape::from_four_sizes(1, 1, 1, 2), ElementType(ElementKind::Bool), {1, 0}),
       lowered(1, 1, 1, 1, 2, 1, 1), "not implemented"},
      {with_bytes(LabeledShape::from_four_sizes(1, 1, 1, 2), any_type(ElementKind::Int4), {0x21}),
       lowered(1, 1, 1, 1, 2, 1, 1), invalid_type_reference("npu_alu::types::i4", any_type(ElementKind::Int4))},
      {ok, lowered(1, 1, 1, 4, 2, 3, 1), kNoError},
      // A direct call with more batches than the target holds would write past the buffer.
      {nhwc(3, 1, 1, 1), lowered(2, 1, 1, 1, 1, 1, 1), "target batch: 2 ==  orig batch: 3"},
      {ok, LoweredActivationShape{lowered(1, 1, 1, 4, 2, 3, 1).axis_size_map, 2, 1},
       "lowered activation(" + LoweredActivationShape{lowered(1, 1, 1, 4, 2, 3, 1).axis_size_map, 2, 1}.to_string() +
           ") is not in the standard lowered layout"},
      {ok, lowered(1, 1, 1, 4, 2, 3, 0),
       "lowered activation(" + lowered(1, 1, 1, 4, 2, 3, 0).to_string() + ") is not in the standard lowered layout"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.error);
    const Tensor before = r.src;
    EXPECT_EQ(error_of([&] { r.src.lower_activation(r.target); }), r.error);
    if (r.error != kNoError) {
      EXPECT_EQ(r.src, before);
    }
  }
  Tensor no_batch = with_bytes(labeled({{Axis::Height, 1}, {Axis::Width, 1}, {Axis::Channel, 1}, {Axis::Group, 1}}),
                               ElementType::new_int8(0, 0.1), {1});
  EXPECT_EQ(error_of([&] { no_batch.lower_activation(lowered(1, 1, 1, 1, 1, 1, 1)); }),
            "there is no `N` in " + no_batch.shape().to_string());
}

TEST(LowerActivation, EntryChecksAndPathChoice) {
  struct Row {
    Tensor src;
    LoweredActivationShape target;
    std::string error;
  };
  const Tensor t = nhwc(1, 10, 3, 5);
  const Tensor unlabeled = with_bytes(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2}),
                                      ElementType::new_int8(0, 0.1), {1, 2});
  const Tensor already = with_bytes(lowered(1, 1, 1, 1, 1, 1, 1), ElementType::new_int8(0, 0.1), {1});
  Row rows[] = {
      {t, lowered(1, 2, 2, 4, 4, 3, 1), "target h: 8 >= h: 10"},
      {t, lowered(1, 3, 1, 4, 4, 3, 1), "target c: 4 >= c: 5"},
      {t, lowered(2, 3, 2, 4, 4, 3, 1), "target batch: 2 ==  orig batch: 1"},
      {unlabeled, lowered(1, 1, 1, 1, 1, 1, 1), "cannot lower unlabeled tensor into LoweredActivationShape"},
      {already, lowered(1, 1, 1, 1, 1, 1, 1),
       "original shape(" + already.shape().to_string() + ") is not suitable shape for lowering."},
  };
  for (Row& r : rows) {
    const Tensor before = r.src;
    EXPECT_EQ(error_of([&] { r.src.lower(r.target); }), r.error);
    EXPECT_EQ(r.src, before);
  }
  // Targets whose axes the lowering cannot find are refused before anything is read.
  const LoweredActivationShape no_channel{AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 3}, {Axis::ChannelOuter, 1},
                                                      {Axis::Height, 4}, {Axis::Width, 3}},
                                          3, 1};
  const LoweredActivationShape swapped{AxisSizeMap{{Axis::Batch, 1}, {Axis::ChannelOuter, 1}, {Axis::HeightOuter, 3},
                                                   {Axis::Height, 4}, {Axis::Channel, 5}, {Axis::Width, 3}},
                                       3, 1};
  Tensor u = t;
  EXPECT_EQ(error_of([&] { u.lower(no_channel); }), "lowered activation(" + no_channel.to_string() + ") has no `C` axis");
  EXPECT_EQ(error_of([&] { u.lower(swapped); }),
            "lowered activation(" + swapped.to_string() + ") does not have its partition axes in place");
  EXPECT_EQ(u, t);
  // The standard pair takes the fast path: the gap is zero and the partition padding unwritten (zero).
  Tensor fast = t;
  fast.lower(lowered(1, 3, 2, 4, 4, 3, 4));
  EXPECT_EQ(bytes_of(fast), reference_lowering(t, lowered(1, 3, 2, 4, 4, 3, 4)));
}

TEST(LowerActivation, GeneralPathFillsPaddingAndReadsShortTensorsByPosition) {
  // In-slice order H, W, C: the buffer is row-major over [N, Ho, Co, H, W, C] with the channel
  // extent aligned; padding within the sizes holds the zero point, the alignment gap zero.
  const Tensor src = nhwc(1, 3, 2, 3, ElementType::new_int8(-3, 0.1));
  const LoweredActivationShape target{AxisSizeMap{{Axis::Batch, 1},
                                                  {Axis::HeightOuter, 2},
                                                  {Axis::ChannelOuter, 1},
                                                  {Axis::Height, 2},
                                                  {Axis::Width, 2},
                                                  {Axis::Channel, 4}},
                                      3, 8};
  Tensor t = src;
  t.lower(target);
  EXPECT_EQ(t.shape(), TensorShape(target));
  const std::vector<uint8_t> in = bytes_of(src), out = bytes_of(t);
  ASSERT_EQ(out.size(), 2u * 2 * 2 * 8);
  for (uint64_t ho = 0; ho < 2; ++ho)
    for (uint64_t hh = 0; hh < 2; ++hh)
      for (uint64_t x = 0; x < 2; ++x)
        for (uint64_t k = 0; k < 8; ++k) {
          const uint64_t y = ho * 2 + hh;
          const uint8_t want = k >= 4 ? 0 : (y < 3 && k < 3) ? in[(y * 2 + x) * 3 + k] : static_cast<uint8_t>(-3);
          EXPECT_EQ(out[((ho * 2 + hh) * 2 + x) * 8 + k], want) << y << "," << x << "," << k;
        }
  // Three axes are read by position, whatever their labels: C 3, H 4, W 5 become Batch 3,
  // Height 4, Width 5, Channel 1; the target's batch of 1 keeps the former first channel and the
  // channel axis is padded with the fill value. Sizes (2, 3) become Batch 2, Height 3.
  const Tensor chw = with_bytes(labeled({{Axis::Channel, 3}, {Axis::Height, 4}, {Axis::Width, 5}}),
                                ElementType::new_int8(0, 0.1), bytes_of(nhwc(1, 3, 4, 5)));
  Tensor three = chw;
  three.lower(lowered(1, 1, 1, 4, 3, 5, 1));
  std::vector<uint8_t> want(4 * 3 * 5, 0);
  for (uint64_t y = 0; y < 4; ++y)
    for (uint64_t x = 0; x < 5; ++x) want[(y * 3 + 0) * 5 + x] = static_cast<uint8_t>(y * 5 + x + 1);
  EXPECT_EQ(bytes_of(three), want);
  Tensor pair = with_bytes(labeled({{Axis::Channel, 2}, {Axis::Height, 3}}), ElementType::new_int8(0, 0.1),
                           bytes_of(nhwc(1, 1, 2, 3)));
  pair.lower(lowered(2, 1, 1, 3, 2, 1, 1));
  EXPECT_EQ(bytes_of(pair), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
  // A tensor wider than the target's Width is cut to it.
  Tensor wide = nhwc(1, 1, 6, 1);
  wide.lower_by_axis_map(lowered(1, 1, 1, 1, 1, 4, 8));
  EXPECT_EQ(bytes_of(wide), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(UnlowerActivation, StridedCopyDropsPaddingAndCrops) {
  // NCHW source H = 5 as HO 2 x HI 3, C = 3 as CO 2 x CI 2, width 3 aligned to 8.
  const LoweredActivationShape l = lowered(1, 2, 2, 3, 2, 3, 8);
  Tensor src = nhwc(1, 5, 3, 3);
  Tensor lowered_t = src;
  lowered_t.lower(l);
  // Stored row 5, stored channel 3 and the gap never reach the result: scribble on them.
  std::vector<uint8_t> b = bytes_of(lowered_t);
  for (uint64_t i = 0; i < b.size(); ++i) {
    const uint64_t x = i % 8, ci = (i / 8) % 2, hi = (i / 16) % 3, co = (i / 48) % 2, ho = (i / 96) % 2;
    if (x >= 3 || co * 2 + ci >= 3 || ho * 3 + hi >= 5) b[i] = 0xEE;
  }
  const Tensor scribbled = with_bytes(l, src.element_type(), b);
  for (const AxisSet& order : {AXES_NHWC(), AXES_NCHW()}) {
    Tensor expected = src;
    expected.to_axis_order(order);
    Tensor t = scribbled;
    t.unlower(expected.shape());
    EXPECT_EQ(t, expected);
  }
  // A smaller target crops; a larger one is refused.
  Tensor crop = scribbled;
  crop.unlower_activation(LabeledShape::from_four_sizes(1, 2, 2, 1));
  EXPECT_EQ(bytes_of(crop), (std::vector<uint8_t>{1, 4, 10, 13}));
  for (const LabeledShape& too_big : {LabeledShape::from_four_sizes(2, 5, 3, 3), LabeledShape::from_four_sizes(1, 7, 3, 3),
                                      LabeledShape::from_four_sizes(1, 5, 3, 5), LabeledShape::from_four_sizes(1, 5, 9, 3)}) {
    Tensor t = scribbled;
    EXPECT_EQ(error_of([&] { t.unlower_activation(too_big); }),
              "unlowering target(" + too_big.to_string() + ") exceeds the lowered extents of " + l.to_string());
    EXPECT_EQ(t, scribbled);
  }
  // A strided target receives its first element at its base offset; the rest stays zero.
  StridedShape strided{{AxisTagSizeStride(AxisTag::label("N"), 1, 100), AxisTagSizeStride(AxisTag::label("H"), 2, 20),
                        AxisTagSizeStride(AxisTag::label("W"), 2, 4), AxisTagSizeStride(AxisTag::label("C"), 1, 1)},
                       7};
  Tensor st = scribbled;
  st.unlower(strided);
  const std::vector<uint8_t> sb = bytes_of(st);
  ASSERT_EQ(sb.size(), 7u + 20 + 4 + 1);
  EXPECT_EQ(sb[7], 1);
  EXPECT_EQ(sb[11], 4);
  EXPECT_EQ(sb[27], 10);
  EXPECT_EQ(sb[31], 13);
  EXPECT_EQ(sb[0], 0);
  // Empty batch copies nothing.
  Tensor none = with_bytes(lowered(0, 1, 1, 1, 1, 1, 1), ElementType::new_int8(0, 0.1), {});
  none.unlower(LabeledShape::from_four_sizes(0, 1, 1, 1));
  EXPECT_TRUE(none.buffer().empty());
  // Element types the strided copy refuses.
  Tensor i4 = with_bytes(lowered(1, 1, 1, 1, 1, 2, 2), any_type(ElementKind::Int4), {0x21});
  EXPECT_EQ(error_of([&] { i4.unlower(LabeledShape::from_four_sizes(1, 1, 2, 1)); }),
            invalid_type_reference("npu_alu::types::i4", any_type(ElementKind::Int4)));
  Tensor i4d = with_bytes(lowered(1, 1, 1, 1, 1, 2, 2), any_type(ElementKind::Int4Decoded), {1, 2});
  i4d.unlower(LabeledShape::from_four_sizes(1, 1, 2, 1));
  EXPECT_EQ(bytes_of(i4d), (std::vector<uint8_t>{1, 2}));
  Tensor bools = with_bytes(lowered(1, 1, 1, 1, 1, 1, 1), ElementType(ElementKind::Bool), {1});
  EXPECT_EQ(error_of([&] { bools.unlower(LabeledShape::from_four_sizes(1, 1, 1, 1)); }), "not implemented");
  Tensor labeled_t = src;
  EXPECT_EQ(error_of([&] { labeled_t.unlower(src.shape()); }),
            "tensor(" + src.shape().to_string() + ") should be a lowered activation");
  EXPECT_EQ(error_of([&] { labeled_t.unlower_activation(src.shape()); }),
            "tensor shape(" + src.shape().to_string() + ") should be a lowered activation.");
  const TensorShape no_channel = labeled({{Axis::Batch, 1}, {Axis::Height, 5}, {Axis::Width, 3}, {Axis::Group, 1}});
  Tensor g = scribbled;
  EXPECT_EQ(error_of([&] { g.unlower_activation(no_channel); }), "there is no `C` in " + no_channel.to_string());
  EXPECT_EQ(g, scribbled);
}

TEST(UnlowerActivationComplex, ExamplesAndFailures) {
  // Two axes: {Height 3, Width 10} of a lowered [N 3, Ho 2, Co 1, H 8, C 1, W 1] aligned to 8:
  // the intermediate row of a batch holds its 16 stored rows' first elements.
  const LoweredActivationShape two = lowered(3, 2, 1, 8, 1, 1, 8);
  std::vector<uint8_t> stored(3 * 16 * 8);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i % 8 == 0 ? i / 8 : 0xEE);
  Tensor t = with_bytes(two, ElementType::new_int8(0, 0.1), stored);
  const TensorShape target2 = labeled({{Axis::Height, 3}, {Axis::Width, 10}});
  t.unlower(target2);
  EXPECT_EQ(t.shape(), target2);
  for (uint64_t b = 0; b < 3; ++b)
    for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(bytes_of(t)[b * 10 + i], b * 16 + i);

  // Three axes {C 2, H 5, W 4} from B 2, Ho 2 x H 3, C 1, W 4: the last row of each is cut.
  Tensor three = with_bytes(lowered(2, 2, 1, 3, 1, 4, 4), ElementType::new_int8(0, 0.1), bytes_of(nhwc(2, 6, 4, 1)));
  three.unlower(labeled({{Axis::Channel, 2}, {Axis::Height, 5}, {Axis::Width, 4}}));
  std::vector<uint8_t> want;
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t i = 0; i < 20; ++i) want.push_back(static_cast<uint8_t>(c * 24 + i + 1));
  EXPECT_EQ(bytes_of(three), want);

  struct Row {
    LoweredActivationShape from;
    TensorShape target;
    std::string error;
  };
  const LoweredActivationShape grouped{AxisSizeMap{{Axis::Batch, 1},
                                                   {Axis::HeightOuter, 1},
                                                   {Axis::GroupOuter, 1},
                                                   {Axis::ChannelOuter, 1},
                                                   {Axis::Height, 1},
                                                   {Axis::Channel, 1},
                                                   {Axis::Width, 1}},
                                       4, 1};
  const TensorShape nchw = LabeledShape::from_four_sizes_nchw(1, 1, 1, 1);
  const StridedShape strided{{AxisTagSizeStride(AxisTag::label("W"), 1, 1)}, 0};
  const Row rows[] = {
      {lowered(1, 1, 1, 1, 2, 1, 1), labeled({{Axis::Channel, 1}, {Axis::Height, 1}, {Axis::Width, 1}}),
       "unlowered channel should be one"},
      {grouped, nchw, "target axis_map(" + AXES_NHGCW().to_string() + ") is not compatible with " +
                          nchw.axes().to_string() + "."},
      {lowered(1, 1, 1, 1, 1, 1, 1), labeled({{Axis::Width, 1}}), "Error: unsupported target shape for unlower complex"},
      {lowered(1, 1, 1, 1, 1, 1, 1), strided, "Unlower activation complex only supports LabeledShape."},
      {lowered(1, 1, 1, 1, 1, 1, 1), labeled({{Axis::Height, 1}, {Axis::Width, 2}}),
       "sliced size must be smaller or equal to original size"},
  };
  for (const Row& r : rows) {
    Tensor x = with_bytes(r.from, ElementType::new_int8(0, 0.1), std::vector<uint8_t>(TensorShape(r.from).buffer_volume(), 1));
    const Tensor before = x;
    EXPECT_EQ(error_of([&] { x.unlower_activation_complex(r.target); }), r.error);
    EXPECT_EQ(x, before);
  }
  // The flags of the target are taken over.
  Tensor flagged = with_bytes(lowered(1, 1, 1, 1, 1, 1, 1), ElementType::new_int8(0, 0.1), {5});
  LabeledShape goal(AxisSizeMap{{Axis::Height, 1}, {Axis::Width, 1}});
  goal.filter_hw_broadcasted = true;
  flagged.unlower(goal);
  EXPECT_EQ(flagged.shape(), TensorShape(goal));
}

TEST(UnlowerActivationComplex, GroupedLayoutRoundTrips) {
  // [N, H, W, G, C] lowers into a GroupOuter partition (G 3 padded to 4) and comes back as
  // [N, G, C, H, W] through the five-axis intermediate.
  const Tensor src = with_bytes(labeled({{Axis::Batch, 1}, {Axis::Height, 3}, {Axis::Width, 2}, {Axis::Group, 3}, {Axis::Channel, 2}}),
                                ElementType::new_int8(0, 0.1), bytes_of(nhwc(1, 3, 2, 6)));
  const LoweredActivationShape target{AxisSizeMap{{Axis::Batch, 1},
                                                  {Axis::HeightOuter, 2},
                                                  {Axis::GroupOuter, 4},
                                                  {Axis::ChannelOuter, 1},
                                                  {Axis::Height, 2},
                                                  {Axis::Channel, 2},
                                                  {Axis::Width, 2}},
                                      4, 4};
  Tensor t = src;
  t.lower(target);
  EXPECT_EQ(t.shape(), TensorShape(target));
  Tensor expected = src;
  const AxisSet order{Axis::Batch, Axis::Group, Axis::Channel, Axis::Height, Axis::Width};
  expected.to_axis_order(order);
  t.unlower(expected.shape());
  EXPECT_EQ(t, expected);
}

TEST(UnlowerInto, MovesBetweenTwoLoweredLayouts) {
  const Tensor src = nhwc(1, 6, 5, 3);
  const LoweredActivationShape a = lowered(1, 2, 1, 3, 3, 5, 8), b = lowered(1, 3, 2, 2, 2, 5, 4);
  Tensor t = src;
  t.lower(a);
  const Tensor target = with_bytes(b, src.element_type(), std::vector<uint8_t>(TensorShape(b).buffer_volume()));
  t.unlower_into(target);
  Tensor direct = src;
  direct.lower(b);
  EXPECT_EQ(t, direct);
  Tensor labeled_t = src;
  EXPECT_EQ(error_of([&] { labeled_t.unlower_into(target); }), "not implemented");
}
