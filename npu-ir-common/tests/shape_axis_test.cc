// Axis labels, axis sets, axis-size maps, tags and the named orders.
#include <gtest/gtest.h>

#include <thread>

#include "npu_ir_common/axis_orders.h"
#include "npu_ir_common/axis_size_map.h"
#include "npu_ir_common/shape_error.h"
#include "npu_utils/testing.h"
#include "npu_ir_common/axis_entries.h"

namespace npu_ir_common {
namespace {

using npu_utils::testing::error_of;

// The split forms H/i and C/i name the same axis as the plain letter, while G has no inner form
// here: both "G" and "Go" give GroupOuter.
TEST(AxisTest, ParseAcceptsShortNamesAndSplitForms) {
  struct Row { const char* text; Axis axis; };
  for (const Row& r : {Row{"W", Axis::Width}, Row{"G", Axis::GroupOuter}, Row{"Go", Axis::GroupOuter},
                       Row{"H/i", Axis::Height}, Row{"H/o", Axis::HeightOuter}, Row{"C/o", Axis::ChannelOuter},
                       Row{"C/i", Axis::Channel}, Row{"No", Axis::BatchOuter}})
    EXPECT_EQ(Axis::parse(r.text), r.axis) << r.text;
  // W takes no "/o" form although H and C do, and case matters. The rejected text is appended as
  // it came, so for "" the message ends in the space after the colon.
  for (const char* bad : {"W/o", "g", "Wi", ""})
    EXPECT_EQ(error_of([&] { Axis::parse(bad); }), std::string("Invalid axis string: ") + bad);
}

TEST(AxisTest, IterationOrderAndRemainingCount) {
  AxisIter it;
  Axis a;
  // Three steps are used up before the count, so the 7 remaining mean ten axes in all.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(it.next(a));
  EXPECT_EQ(it.remaining(), 7u);
  // collect goes on from where next stopped instead of starting over, which is why Batch, the
  // fourth axis, comes first.
  auto rest = it.collect();
  ASSERT_EQ(rest.size(), 7u);
  EXPECT_EQ(rest.front(), Axis::Batch);
  EXPECT_EQ(rest.back(), Axis::GroupOuter);
  EXPECT_EQ(Axis(Axis::ChannelOuter).plain(), Axis::Channel);
}

TEST(AxisSetTest, DisplayEqualityAndLookup) {
  EXPECT_EQ(AXES_NHWC().to_string(), "[N,H,W,C]");
  EXPECT_EQ(AXES_NHWC().debug(), "{Batch, Height, Width, Channel}");
  EXPECT_EQ(AxisSet{Axis::Width}.to_string(), "[W]");
  EXPECT_EQ(AxisSet{}.to_string(), "[]");
  // Order is part of equality: the same four axes in another order make a different set.
  EXPECT_NE(AXES_NHWC(), AXES_NCHW());
  EXPECT_EQ(error_of([] { AXES_NHWC().get(AxisIndex(4)); }), "{Batch, Height, Width, Channel} cannot access index 4.");
  // A repeated axis is dropped on construction, so three arguments leave two members.
  AxisSet s{Axis::Width, Axis::Width, Axis::Height};
  EXPECT_EQ(s.len(), 2u);
}

TEST(AxisSetTest, PermuteAndPermutationBetween) {
  // Entry i holds the source position of the axis that lands at i: 0, 3, 1, 2 picks N, C, H, W out
  // of NHWC.
  std::vector<uint64_t> p{0, 3, 1, 2};
  EXPECT_EQ(AXES_NHWC().permute(p), AXES_NCHW());
  // A repeated position is no error. It picks N, N, H, W, the second N collapses, and the result
  // is shorter than the source.
  std::vector<uint64_t> rep{0, 0, 1, 2};
  EXPECT_EQ(AXES_NHWC().permute(rep).to_string(), "[N,H,W]");
  // Out-of-range entries and wrong lengths are reported, not read past the set.
  std::vector<uint64_t> oob{0, 4, 1, 2};
  EXPECT_EQ(npu_utils::testing::error_of<ShapeError>([&] { AXES_NHWC().permute(oob); }), "[N,H,W,C] cannot be permuted with [0, 4, 1, 2]");
  std::vector<uint64_t> shortp{0, 1};
  EXPECT_EQ(npu_utils::testing::error_of<ShapeError>([&] { AXES_NHWC().permute(shortp); }), "[N,H,W,C] cannot be permuted with [0, 1]");

  // This gives the order that permute needs to turn the first set into the second. The direction
  // shows because 0, 3, 1, 2 is not its own inverse; the reverse would be 0, 2, 3, 1.
  EXPECT_EQ(AxisSet::permutation_between(AXES_NHWC(), AXES_NCHW()), (std::vector<uint64_t>{0, 3, 1, 2}));
  EXPECT_EQ(AxisSet::permutation_between(AXES_NHWC(), AXES_NHWC()), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(error_of([] { AxisSet::permutation_between(AXES_NHWC(), AxisSet{Axis::Batch, Axis::Height, Axis::Width}); }),
            "target axis_map([N,H,W,C]) is not compatible with [N,H,W].");
  // The lengths match here, so it is the lookup of Group in the source that has to fail.
  EXPECT_THROW(AxisSet::permutation_between(AXES_NHWC(), AxisSet{Axis::Batch, Axis::Height, Axis::Width, Axis::Group}),
               ShapeError);
  std::vector<uint64_t> sel{2, 0, 1};
  EXPECT_EQ(AxisSet({Axis::Channel, Axis::Height, Axis::Width}).select_positions(sel).to_string(), "[W,C,H]");
}

TEST(AxisIndexTest, TryFromBounds) {
  // 255 is the last index accepted; 256 must fail and not wrap round to 0.
  EXPECT_EQ(AxisIndex::try_from(255).value, 255);
  EXPECT_EQ(error_of([] { AxisIndex::try_from(256); }), "out of range integral type conversion attempted");
  EXPECT_EQ(AxisIndex(2).debug(), "AxisIndex(2)");
}

TEST(AxisOrdersTest, ConstantsAndConcurrentFirstUse) {
  EXPECT_EQ(AXES_NHWC_NDIM(), 4u);
  // Each thread writes its own element and the reads follow both joins, so the test adds no race.
  // Equal addresses show that both first calls got one shared object.
  const AxisSet* seen[2] = {};
  std::thread t1([&] { seen[0] = &AXES_N_HO_GO_CO_H_C_W(); });
  std::thread t2([&] { seen[1] = &AXES_N_HO_GO_CO_H_C_W(); });
  t1.join();
  t2.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(AXES_HO_GO_WO_W_H_C().position(Axis::Width), 3);
  EXPECT_EQ(AXES_HO_GO_WO_W_H_C().position(Axis::GroupOuter), 1);
}

TEST(AxisSizeMapTest, LookupsAndTexts) {
  AxisSizeMap nc{{Axis::Batch, 1}, {Axis::Channel, 3}};
  EXPECT_EQ(nc.to_string(), "[1x3] NxC");
  EXPECT_EQ(nc.debug(), "AxisSizeMap { inner: {Batch: 1, Channel: 3} }");
  // The space between sizes and names stays even when both are empty.
  EXPECT_EQ(AxisSizeMap{}.to_string(), "[] ");
  // The empty product is 1, not 0.
  EXPECT_EQ(AxisSizeMap{}.volume(), 1u);
  // get names the axis by its short form, while position uses the long name and prints the whole
  // map.
  EXPECT_EQ(error_of([&] { nc.get(Axis::Width); }), "axis W does not exist.");
  EXPECT_EQ(error_of([&] { nc.position(Axis::Width); }), "Width does not exist in [1x3] NxC.");
  EXPECT_EQ(nc.size_from_back(0), 3u);
  EXPECT_EQ(nc.size_from_back(1), 1u);
  // size_of panics on an absent axis where get reports an error, so its callers must know the axis
  // is there.
  EXPECT_THROW(nc.size_of(Axis::Width), npu::Panic);
}

TEST(AxisSizeMapTest, TransposeAndOrderEquality) {
  AxisSizeMap m{{Axis::Batch, 1}, {Axis::Height, 224}, {Axis::Width, 224}, {Axis::Channel, 3}};
  AxisSizeMap t = m.transpose(AXES_NCHW());
  // Each size moves with its label: channel's 3 goes from last place to second.
  EXPECT_EQ(t.to_string(), "[1x3x224x224] NxCxHxW");
  EXPECT_NE(t, m);
  EXPECT_EQ(t.transpose(AXES_NHWC()), m);
  EXPECT_EQ(error_of([&] { m.transpose(AxisSet{Axis::Batch, Axis::Height, Axis::Width}); }),
            "[1x224x224x3] NxHxWxC cannot be transposed [N,H,W]");
  AxisSizeMap nc{{Axis::Batch, 1}, {Axis::Channel, 3}};
  // The lengths agree, so this gets past the length mismatch above and fails on the missing axis
  // instead.
  EXPECT_EQ(error_of([&] { nc.transpose(AxisSet{Axis::Batch, Axis::Width}); }), "axis W does not exist.");
  // Batch is found before Width fails, so an in-place transpose that wrote as it went could leave
  // the map half changed.
  AxisSizeMap before = nc;
  EXPECT_THROW(nc.transpose_in_place(AxisSet{Axis::Batch, Axis::Width}), ShapeError);
  EXPECT_EQ(nc, before);
}

TEST(AxisSizeMapTest, LabelStrideEntry) {
  AxisSizeMap m{{Axis::ChannelOuter, 4}, {Axis::Channel, 16}, {Axis::GroupOuter, 2}, {Axis::Width, 8}};
  // An outer axis steps over its whole inner part, so ChannelOuter takes the size of Channel, 16,
  // as its stride. GroupOuter has no inner partner in this map and gets stride 1.
  EXPECT_EQ(m.label_stride_entry(m.entries()[0]), AxisTagSize(AxisTag::label_stride("C", 16), 4));
  EXPECT_EQ(m.label_stride_entry(m.entries()[1]), AxisTagSize(AxisTag::label_stride("C", 1), 16));
  EXPECT_EQ(m.label_stride_entry(m.entries()[2]), AxisTagSize(AxisTag::label_stride("G", 1), 2));
  EXPECT_EQ(m.label_stride_entry(m.entries()[3]), AxisTagSize(AxisTag::label_stride("W", 1), 8));
}

TEST(AxisTagTest, LabelAlgebra) {
  // base cuts every suffix, not just the last one, and resets the stride to 1.
  EXPECT_EQ(AxisTag::label_stride("a/o/i", 8).base(), AxisTag::label_stride("a", 1));
  EXPECT_EQ(AxisTag::label("").base(), AxisTag::label(""));
  // The inner part keeps stride 2 and the outer one gets 2 * 4 = 8. A plain label has no stride to
  // scale, so its parts are told apart by suffix.
  auto [o, i] = AxisTag::label_stride("x", 2).split(4);
  EXPECT_EQ(o, AxisTag::label_stride("x", 8));
  EXPECT_EQ(i, AxisTag::label_stride("x", 2));
  auto [lo, li] = AxisTag::label("x").split(4);
  EXPECT_EQ(lo.to_string(), "x/o");
  EXPECT_EQ(li.to_string(), "x/i");
  // Merging undoes the split by keeping the inner stride. A plain label and a strided one cannot
  // be merged, even under the same name.
  EXPECT_EQ(AxisTag::merge(AxisTag::label_stride("x", 8), AxisTag::label_stride("x", 2)), AxisTag::label_stride("x", 2));
  EXPECT_EQ(AxisTag::merge(AxisTag::label("a"), AxisTag::label("b")).to_string(), "a+b");
  EXPECT_THROW(AxisTag::merge(AxisTag::label("a"), AxisTag::label_stride("a", 1)), npu::Panic);
  // The arguments are not interchangeable and a merged label does not even match itself, so
  // same_label cannot stand in for equality.
  EXPECT_TRUE(AxisTag::same_label(AxisTag::label("x"), AxisTag::label_stride("x/f", 1)));
  EXPECT_FALSE(AxisTag::same_label(AxisTag::label_stride("x", 1), AxisTag::label("x")));
  EXPECT_FALSE(AxisTag::same_label(AxisTag::label("x+y"), AxisTag::label("x+y")));
  EXPECT_FALSE(AxisTag::label("x").with_f_suffix().has_value());
  EXPECT_TRUE(AxisTag::label_stride("x", 1).with_w_suffix()->has_w_suffix());
  EXPECT_EQ(AxisTag::label_stride("W", 16).to_string(), "W_16");
  EXPECT_EQ(AxisTag().to_string(), "None");
  EXPECT_EQ(AxisTag::label_stride("W", 1).debug(), "LabelStride { label: AxisTagLabel { inner: \"W\" }, stride: 1 }");
}

TEST(AxisTagTest, AccRowSearchMatchesOnlyThePlainLabel) {
  // A match hands back the size passed in, not a flag.
  EXPECT_EQ(is_acc_row_tag(AxisTag::from_label("acc_row"), 4), 4u);
  for (const AxisTag& other : {AxisTag::label_stride("acc_row", 1), AxisTag::label("acc_row/o"), AxisTag::none(),
                               AxisTag::label("acc")}) {
    EXPECT_EQ(is_acc_row_tag(other, 0), std::nullopt) << other.debug();
  }
  const std::vector<AxisTagSize> axes{{AxisTag::label_stride("acc_row", 2), 3},
                                      {AxisTag::label("a"), 2},
                                      {AxisTag::label("acc_row"), 4},
                                      {AxisTag::label("acc_row"), 1}};
  // The strided acc_row at index 0 is passed over, and the first of the two plain ones wins.
  EXPECT_EQ(acc_row_position(axes), 2u);
  EXPECT_EQ(acc_row_position(std::span(axes).first(2)), std::nullopt);
  EXPECT_EQ(acc_row_position({}), std::nullopt);
}

TEST(AxisTagTest, KeptUnitAxesAreTheNonTrivialAndTheAccRowOnes) {
  const AxisTag acc = AxisTag::from_label("acc_row");
  const std::vector<AxisTagSize> axes{{AxisTag::label("a"), 1}, {AxisTag::label("b"), 4}, {acc, 1}};
  EXPECT_EQ(kept_unit_axes(axes), (std::vector<AxisTagSize>{axes[1], axes[2]}));
  // Size 0 and size-1 axes that only look like acc_row go; order is kept.
  const std::vector<AxisTagSize> mixed{{AxisTag::label_stride("acc_row", 1), 1}, {AxisTag::none(), 2},
                                       {AxisTag::label("c"), 0},  {acc, 0},
                                       {AxisTag::label("acc_row/o"), 1}, {AxisTag::label("d"), 3}};
  // A plain acc_row stays even at size 0, whereas c with size 0 is dropped like a unit axis.
  EXPECT_EQ(kept_unit_axes(mixed), (std::vector<AxisTagSize>{mixed[1], mixed[3], mixed[5]}));
  EXPECT_TRUE(kept_unit_axes({}).empty());
}

TEST(AxisTagTest, TableCellIsTheTagTextOneColumnWide) {
  const struct {
    AxisTag tag;
    const char* text;
  } rows[] = {{AxisTag(), "None"}, {AxisTag::label("C/o"), "C/o"}, {AxisTag::label_stride("W", 16), "W_16"}};
  for (const auto& row : rows) {
    // The size 7 must not show up in the text or widen the span.
    const npu_utils::TableCell cell = axis_tag_cell(AxisTagSize(row.tag, 7));
    EXPECT_EQ(cell.text, row.text);
    EXPECT_EQ(cell.span, 1u);
  }
}

}  // namespace
}  // namespace npu_ir_common
