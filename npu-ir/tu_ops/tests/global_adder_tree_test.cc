// Global adder trees of both generations: placement of kept and promoted axes, the fold over
// groups of slices with validity, padding of promoted axes, checks and refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "npu_ir/tu_ops/ostrel/global_adder_tree.h"
#include "npu_ir/tu_ops/vantorin/global_adder_tree.h"
#include "tu_test_util.h"
#include "../src/global_adder_tree_impl.h"

namespace nc = npu_ir_common;
namespace v = npu_ir::tu_ops::vantorin;
namespace o = npu_ir::tu_ops::ostrel;
using tu_test::error_of;
using tu_test::kNoError;
using tu_test::labelled;
using tu_test::labelled_shape;
using tu_test::with_slices;

namespace {

// kMin is also the value expected in an output slice that a promoted int32 axis leaves unfilled.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Tag and size go into one string because several axes share size 2: "b=2" against "c=2" shows
// which axis survived, and the order of the list shows where it landed.
std::vector<std::string> names(const nc::TaggedShape& t) {
  std::vector<std::string> out;
  for (const auto& a : t.inner) out.push_back(a.tag.to_string() + "=" + std::to_string(a.size));
  return out;
}
template <class T>
nc::Buffer words(const std::vector<T>& v) {
  return nc::Buffer::from_slice<T>(v);
}
// T must be four bytes wide, since the element count is the byte length divided by 4. The copy
// avoids reading the byte buffer through a pointer of another type; up to three trailing bytes
// would be dropped by the division.
template <class T>
std::vector<T> values(const nc::Tensor& t) {
  auto b = t.buffer().as_bytes();
  std::vector<T> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), out.size() * 4);
  return out;
}
nc::ElementType i32() { return nc::ElementType::int32_unit_scale(); }
// Comparing bit patterns tells +0 from -0 and lets a NaN equal itself, neither of which float
// comparison does.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Partitioning (p0=2, p1=2), one contracted axis, one element per slice.
v::GlobalAdderTree pairs_tree(nc::ElementType et, v::GatContractionMode mode) {
  // Contracted axes are counted from the inner end of the partitioning, so one axis means p1:
  // slice 0 folds with slice 1, and slice 2 with slice 3. Promotion and validity stay at their
  // defaults.
  v::GlobalAdderTree g;
  g.input_shape = labelled_shape({{"p0", 2}, {"p1", 2}}, {}, {{"t", 1}}, 1);
  g.element_type = et;
  g.contraction_mode = mode;
  g.num_contraction_axes = 1;
  return g;
}

}  // namespace

TEST(GlobalAdderTree, OutputShapePlacesKeptAndPromotedAxes) {
  // Eight slices fit the partitioning a=2, b=2, c=2 exactly.
  const auto vantorin = with_slices(npu_config::vantorin(), 8);
  const auto ostrel = with_slices(npu_config::ostrel(), 8);
  v::GlobalAdderTree g;
  g.input_shape = labelled_shape({{"a", 2}, {"b", 2}, {"c", 2}}, {{"x", 2}, {"y", 3}}, {{"t", 4}}, 4);
  g.num_contraction_axes = 1;
  struct Row {
    const char* name;
    // Indices into the in-slice axes, not the partitioning: 0 is x, 1 is y.
    std::vector<std::uint64_t> promoted;
    // Destinations, where given, are positions in the output partitioning, one for each promoted
    // axis.
    v::GatPromotionInfo info;
    // The generation comes from the config, not from the record type: the same record keeps c=2
    // under one config and drops it under the other.
    const npu_config::Config* config;
    std::vector<std::string> part, in_slice;
  } rows[] = {
      {"promoted in order", {0}, v::gat_promotion_info::None{}, &vantorin, {"a=2", "b=2", "x=2"}, {"y=3"}},
      {"nothing promoted keeps every contracted axis", {}, v::gat_promotion_info::None{}, &vantorin,
       {"a=2", "b=2", "c=2"}, {"x=2", "y=3"}},
      {"first generation drops contracted axes", {}, v::gat_promotion_info::None{}, &ostrel, {"a=2", "b=2"},
       {"x=2", "y=3"}},
      {"destination inside the contraction replaces that axis", {1},
       v::gat_promotion_info::PartialBroadcast{{2}}, &vantorin, {"a=2", "b=2", "y=3"}, {"x=2"}},
      {"destination after the partitioning keeps the contracted axis first", {1},
       v::gat_promotion_info::PartialBroadcast{{3}}, &vantorin, {"a=2", "b=2", "c=2", "y=3"}, {"x=2"}},
  };
  // With one contraction axis, c at position 2 is the axis at stake. Promoting x without
  // destinations puts x there and c goes. Sending y to destination 2 also replaces c, while
  // destination 3 lies past it, so c stays and y follows. A promoted axis leaves the in-slice
  // shape in either case.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one tree, so both promotion fields are set on every pass; otherwise a
    // destination list would leak into the next row.
    g.promoted_axes = r.promoted;
    g.promotion_info = r.info;
    const nc::BufferShape out = g.output_shape(*r.config);
    EXPECT_EQ(names(out.partitioning_shape), r.part);
    EXPECT_EQ(names(out.in_slice_shape), r.in_slice);
    // The fold works across slices at equal positions, so the tail and its alignment pass through
    // untouched.
    EXPECT_EQ(out.tail_shape, g.input_shape.tail_shape);
    EXPECT_EQ(out.tail_shape_alignment, 4u);
  }
}

TEST(GlobalAdderTree, RecordsBeyondTheLimitsAreRefused) {
  const auto config = with_slices(npu_config::vantorin(), 4);
  v::GlobalAdderTree g = pairs_tree(i32(), v::GatContractionMode::GatAdd);
  // A single in-slice axis makes 0 the sole valid promotion index, and the input 2 * 2 * 2 * 1 = 8
  // words long.
  g.input_shape.in_slice_shape = labelled({{"x", 2}});
  // Edits a copy, so that one broken field does not carry over to the next case. Both the layout
  // and the calculation have to fail for a record to count as refused.
  auto refused = [&](auto edit) {
    v::GlobalAdderTree r = g;
    edit(r);
    return error_of([&] { r.output_shape(config); }) != kNoError &&
           error_of([&] { r.calculate(words<std::int32_t>(std::vector<std::int32_t>(64)), config); }) != kNoError;
  };
  // One more than the two partitioning axes.
  EXPECT_TRUE(refused([](auto& r) { r.num_contraction_axes = 3; }));
  EXPECT_TRUE(refused([](auto& r) { r.promoted_axes = {1}; }));
  EXPECT_TRUE(refused([](auto& r) { r.promoted_axes = {0, 0}; }));
  // One promoted axis cannot go to two destinations; the two lists must have equal length.
  EXPECT_TRUE(refused([](auto& r) {
    r.promoted_axes = {0};
    r.promotion_info = v::gat_promotion_info::PartialBroadcast{{1, 2}};
  }));
  // Too few input elements, and a length that is no whole number of words.
  EXPECT_NE(error_of([&] { g.calculate(words<std::int32_t>({1, 2, 3}), config); }), kNoError);
  EXPECT_NE(error_of([&] { g.calculate(nc::Buffer::from_slice<std::uint8_t>(std::vector<std::uint8_t>(17)), config); }),
            kNoError);
}

TEST(GlobalAdderTree, UnsupportedPairsFailFirst) {
  const auto config = with_slices(npu_config::vantorin(), 4);
  const struct {
    nc::ElementType type;
    v::GatContractionMode mode;
    // Ends in a space because the display name of the element type is appended for the comparison.
    const char* text;
  } rows[] = {
      {i32(), v::GatContractionMode::GatMul, "unsupported contraction GatMul for element type "},
      {nc::ElementType::float32(), v::GatContractionMode::GatAddSat, "unsupported contraction GatAddSat for element type "},
      {nc::ElementType(nc::ElementKind::Int64), v::GatContractionMode::GatAdd,
       "unsupported contraction GatAdd for element type "},
  };
  for (const auto& r : rows) {
    v::GlobalAdderTree g = pairs_tree(r.type, r.mode);
    g.num_contraction_axes = 7;  // the pair is refused before the record is looked at
    // The empty buffer would be an error of its own, as would the 7 axes. Matching the whole text
    // proves that the check of mode against type runs before both.
    EXPECT_EQ(error_of([&] { g.calculate(nc::Buffer(), config); }), r.text + r.type.fmt_display());
  }
}

TEST(GlobalAdderTree, FoldsEachGroupAndBroadcastsToKeptSlices) {
  const auto config = with_slices(npu_config::vantorin(), 4);
  const float nan = std::nanf("");
  // The smallest positive subnormal. Added to itself with gradual underflow it would give the bits
  // 0x00000002, so an expected 0 shows the flush.
  const float sub = std::bit_cast<float>(0x00000001u);
  // Operands and results are raw 32-bit words, which lets integer and float rows share one table
  // and pins NaN payloads and zero signs. The zero rows hold both operand orders, so a max or min
  // that merely returns its first or second operand on a tie fails. The NaN operand has its lowest
  // payload bit set, and the result must have lost it.
  struct Row {
    const char* name;
    nc::ElementType type;
    v::GatContractionMode mode;
    std::vector<std::uint32_t> input;     // slices (0,0) (0,1) (1,0) (1,1)
    std::vector<std::uint32_t> expected;  // one value per group, repeated on both kept slices
  } rows[] = {
      {"wrapping add", i32(), v::GatContractionMode::GatAdd, {0x7FFFFFFF, 1, 5, 6}, {0x80000000, 11}},
      {"saturating add", i32(), v::GatContractionMode::GatAddSat,
       {0x7FFFFFFF, 1, 0x80000000, 0xFFFFFFFF}, {0x7FFFFFFF, 0x80000000}},
      {"signed max", i32(), v::GatContractionMode::GatMax, {0xFFFFFFFB, 0xFFFFFFF9, 3, 4},
       {0xFFFFFFFB, 4}},
      {"float max prefers +0", nc::ElementType::float32(), v::GatContractionMode::GatMax,
       {bits(-0.0f), bits(0.0f), bits(0.0f), bits(-0.0f)}, {bits(0.0f), bits(0.0f)}},
      {"float min prefers -0", nc::ElementType::float32(), v::GatContractionMode::GatMin,
       {bits(-0.0f), bits(0.0f), bits(0.0f), bits(-0.0f)}, {bits(-0.0f), bits(-0.0f)}},
      {"NaN becomes the quiet NaN; subnormal operands count as zero", nc::ElementType::float32(),
       v::GatContractionMode::GatAdd, {bits(nan) | 1, bits(1.0f), bits(sub), bits(sub)}, {0x7FC00000, 0}},
      {"float product", nc::ElementType::float32(), v::GatContractionMode::GatMul,
       {bits(1.5f), bits(-2.0f), bits(3.0f), bits(0.5f)}, {bits(-3.0f), bits(1.5f)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const v::GlobalAdderTree g = pairs_tree(r.type, r.mode);
    const nc::Tensor t = g.calculate(words(r.input), config);
    // Nothing is promoted, so p1 stays in the output and both of its slices receive the result.
    // For the wrapping add the four slices hold 0x80000000, 0x80000000, 11, 11.
    EXPECT_EQ(values<std::uint32_t>(t),
              (std::vector<std::uint32_t>{r.expected[0], r.expected[0], r.expected[1], r.expected[1]}));
    EXPECT_EQ(t.element_type(), g.element_type);
  }
}

TEST(GlobalAdderTree, SingleSliceGroupsAreCopiedUnchanged) {
  const auto config = with_slices(npu_config::vantorin(), 4);
  v::GlobalAdderTree g = pairs_tree(nc::ElementType::float32(), v::GatContractionMode::GatAdd);
  // With p1 of size 1 every group has one member, while the number of slices is still 4.
  g.input_shape.partitioning_shape = labelled({{"p0", 4}, {"p1", 1}});
  // A signalling NaN, a subnormal, -0 and 1.0. Passing the first two through the float fold would
  // quiet the NaN and flush the subnormal, so bit equality shows that a lone slice bypasses the
  // arithmetic.
  const std::vector<std::uint32_t> in = {0x7F800001, 0x00000001, 0x80000000, 0x3F800000};
  EXPECT_EQ(values<std::uint32_t>(g.calculate(words(in), config)), in);
}

TEST(GlobalAdderTree, ValidityDecidesWhatIsFolded) {
  const auto config = with_slices(npu_config::vantorin(), 2);
  // Two slices of four elements: slice 1 lies beyond the original height 1, and positions 2 and
  // 3 of every slice beyond the original width 2.
  v::GlobalAdderTree g;
  g.input_shape = nc::BufferShape{nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label_stride("h", 1), 2)}), {},
                                  nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label_stride("w", 1), 4)}), 4};
  g.element_type = i32();
  g.contraction_mode = v::GatContractionMode::GatMax;
  g.num_contraction_axes = 1;
  // The labels tie these sizes to the input axes: h=1 leaves index 0 valid out of 2, and w=2
  // leaves indices 0 and 1 valid out of 4.
  g.valid_count = v::gat_valid_count::OriginalShape{nc::TaggedShape(
      {nc::AxisTagSize(nc::AxisTag::label("h"), 1), nc::AxisTagSize(nc::AxisTag::label("w"), 2)})};
  // At position 0 the invalid 4 is larger than the valid 1, so a fold that ignored validity would
  // return 4. Position 1 gives 9 either way. At positions 2 and 3 neither slice is valid, and the
  // maximum over both is 100.
  const std::vector<std::int32_t> in = {1, 9, -5, -7, 4, 2, 100, 100};
  // Valid values survive whatever the invalid ones hold; positions invalid throughout fold all.
  EXPECT_EQ(values<std::int32_t>(g.calculate(words(in), config)),
            (std::vector<std::int32_t>{1, 9, 100, 100, 1, 9, 100, 100}));
  // Without validity information both slices count, and position 0 changes from 1 to 4.
  g.valid_count = v::gat_valid_count::None{};
  EXPECT_EQ(values<std::int32_t>(g.calculate(words(in), config)),
            (std::vector<std::int32_t>{4, 9, 100, 100, 4, 9, 100, 100}));
}

TEST(GlobalAdderTree, FoldRulesOfValidity) {
  // Three slices of four positions; op(incoming, running) keeps the order visible.
  const std::vector<std::int32_t> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Laid out like x, four flags per slice. Read down the slices, position 0 is 1,1,1, position 1
  // is 0,1,0, position 2 is 0,0,0 and position 3 is 1,0,1.
  const std::vector<std::uint8_t> mask = {1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 1};
  // The product 4 * 3 * 1 is the length of both x and the mask.
  const npu_ir::tu_ops::detail::GatSizes sizes{4, 3, 1};
  // Position 0 takes 1, then 5 * 10 + 1 = 51, then 9 * 10 + 51 = 141. Position 2 folds 3, 7, 11 to
  // 73 and then 183. Position 3 skips the 8: 12 * 10 + 4 = 124. The running value starts as the
  // first folded element; starting from a seed of 0 would give other numbers.
  const auto r = npu_ir::tu_ops::detail::gat_contract(x, &mask, sizes,
                                                      [](std::int32_t in, std::int32_t run) { return in * 10 + run; });
  // All valid: folded in slice order; one valid slice: its value unchanged; none valid: all
  // folded; invalid values between valid ones are skipped.
  EXPECT_EQ(r, (std::vector<std::int32_t>{141, 6, 183, 124}));
}

TEST(GlobalAdderTree, PromotedAxisIsPaddedWithTheLowestValue) {
  const auto config = with_slices(npu_config::vantorin(), 4);
  v::GlobalAdderTree g;
  // x=3 takes the place of c=4, so three of the four slices receive data and one is left over.
  g.input_shape = labelled_shape({{"c", 4}}, {{"x", 3}}, {{"t", 1}}, 1);
  g.element_type = i32();
  g.num_contraction_axes = 1;
  g.promoted_axes = {0};
  const std::vector<std::int32_t> in = {1, 2, 3, 10, 20, 30, 100, 200, 300, 1000, 2000, 3000};
  const nc::Tensor t = g.calculate(words(in), config);
  // Sums run over c at fixed x: 1 + 10 + 100 + 1000 = 1111 for x=0. The fourth slice has no x
  // index and holds the padding. The buffer therefore has four words although the output shape
  // says x=3; code that sizes the buffer from the shape alone would come up short.
  EXPECT_EQ(values<std::int32_t>(t), (std::vector<std::int32_t>{1111, 2222, 3333, kMin}));
  EXPECT_EQ(names(g.output_shape(config).partitioning_shape), (std::vector<std::string>{"x=3"}));

  g.element_type = nc::ElementType::float32();
  const nc::Tensor f = g.calculate(words(std::vector<float>(12, 1.0f)), config);
  // The float padding is the lowest finite value, not negative infinity.
  EXPECT_EQ(values<float>(f), (std::vector<float>{4, 4, 4, std::numeric_limits<float>::lowest()}));
}

TEST(GlobalAdderTree, PromotionInterleavesKeptAndPromotedSlices) {
  // Partitioning (c=2), in-slice (x=2): the promoted x lands after the kept c (destination 1).
  const auto config = with_slices(npu_config::vantorin(), 4);
  v::GlobalAdderTree g;
  g.input_shape = labelled_shape({{"c", 2}}, {{"x", 2}}, {{"t", 1}}, 1);
  g.element_type = i32();
  g.num_contraction_axes = 1;
  g.promoted_axes = {0};
  g.promotion_info = v::gat_promotion_info::PartialBroadcast{{1}};
  // Slice c=0 holds 1, 2 and slice c=1 holds 10, 20, so the sums are 11 for x=0 and 22 for x=1.
  const std::vector<std::int32_t> in = {1, 2, 10, 20};
  // Position 0 is no destination, so it is kept: c, then x.
  EXPECT_EQ(names(g.output_shape(config).partitioning_shape), (std::vector<std::string>{"c=2", "x=2"}));
  // The output runs over c first and x within it; both c slices carry the same sums, hence 11, 22
  // twice.
  EXPECT_EQ(values<std::int32_t>(g.calculate(words(in), config)), (std::vector<std::int32_t>{11, 22, 11, 22}));
  // Destination 0 replaces the contracted axis.
  g.promotion_info = v::gat_promotion_info::PartialBroadcast{{0}};
  EXPECT_EQ(names(g.output_shape(config).partitioning_shape), (std::vector<std::string>{"x=2"}));
  // With c gone there is nothing to repeat over, and two slices remain.
  EXPECT_EQ(values<std::int32_t>(g.calculate(words(in), config)), (std::vector<std::int32_t>{11, 22}));
}

TEST(GlobalAdderTree, DebugTextNamesFieldsAndVariants) {
  v::GlobalAdderTree g;
  // The one field changed from its default. The rest of the expected text spells out default
  // values, so a new default or a reordered field shows up here.
  g.promotion_info = v::gat_promotion_info::PartialBroadcast{{3}};
  const std::string text = npu_utils::debug_string(g);
  EXPECT_NE(text.find("GlobalAdderTree { input_shape: "), std::string::npos) << text;
  EXPECT_NE(text.find("contraction_mode: GatAdd, num_contraction_axes: 0, promoted_axes: [], promotion_info: "
                      "PartialBroadcast { destinations: [3] }, valid_count: None, context: Main { dual_channel: "
                      "false }, context_id: Random }"),
            std::string::npos)
      << text;
}

TEST(OstrelGlobalAdderTree, VerifyReportsTheFirstBrokenRule) {
  const auto config = npu_config::ostrel();  // gat_data_width 2, mac_width 32
  o::GlobalAdderTree g;
  // Two contraction axes are b and c, size 4. Promoted indices 0 and 1 are x=3 and y=1; x is
  // rounded up to 4 before the two sizes are compared.
  g.input_shape = labelled_shape({{"a", 2}, {"b", 2}, {"c", 2}}, {{"x", 3}, {"y", 1}, {"z", 2}}, {{"t", 8}}, 8);
  g.element_type = i32();
  g.num_contraction_axes = 2;
  g.promoted_axes = {0, 1};
  EXPECT_EQ(error_of([&] { g.verify(config); }), kNoError);  // 4 == next_pow2(3) * 1
  struct Row {
    const char* text;
    // A plain function pointer is enough because the lambdas capture nothing; it also fixes the
    // type their auto parameter takes.
    void (*edit)(o::GlobalAdderTree&);
  } rows[] = {
      {"invalid element type f32", [](auto& r) { r.element_type = nc::ElementType::float32(); }},
      {"invalid number of contraction axes 0", [](auto& r) { r.num_contraction_axes = 0; }},
      {"invalid number of contraction axes 4", [](auto& r) { r.num_contraction_axes = 4; }},
      {"invalid promoted axes [0, 3]", [](auto& r) { r.promoted_axes = {0, 3}; }},
      {"contraction size(6) is not power of two", [](auto& r) { r.input_shape.partitioning_shape.inner[1].size = 3; }},
      {"mismatch in contraction size(4) and promotion size(2)", [](auto& r) { r.promoted_axes = {2}; }},
      {"invalid tail_shape:[t=1]", [](auto& r) {
         // The alignment drops along with the size; at 8 it would still pad the tail to eight
         // elements. Sizes 1 and 64 lie outside the range 2 to 32 given by the two widths, and 12
         // lies inside it but is refused as well.
         r.input_shape.tail_shape.inner[0].size = 1;
         r.input_shape.tail_shape_alignment = 1;
       }},
      {"invalid tail_shape:[t=64]", [](auto& r) {
         r.input_shape.tail_shape.inner[0].size = 64;
         r.input_shape.tail_shape_alignment = 1;
       }},
      {"invalid tail_shape:[t=12]", [](auto& r) { r.input_shape.tail_shape.inner[0].size = 12; r.input_shape.tail_shape_alignment = 1; }},
  };
  for (const auto& r : rows) {
    // A fresh copy per row keeps one broken rule from hiding the next. Some edits break two rules:
    // setting b to 3 makes the contraction size 6, which also differs from the promotion size 4,
    // yet the power-of-two message must come first.
    o::GlobalAdderTree b = g;
    r.edit(b);
    EXPECT_EQ(error_of([&] { b.verify(config); }), r.text);
  }
}

TEST(OstrelGlobalAdderTree, ContractsAndPromotesInListOrder) {
  o::GlobalAdderTree g;
  g.input_shape = labelled_shape({{"c", 4}}, {{"x", 3}, {"y", 1}}, {{"t", 1}}, 1);
  g.element_type = i32();
  g.num_contraction_axes = 1;
  // The list order decides the output order: y before x, although x comes first in the slice.
  g.promoted_axes = {1, 0};
  EXPECT_EQ(names(g.output_shape().partitioning_shape), (std::vector<std::string>{"y=1", "x=3"}));
  EXPECT_TRUE(g.output_shape().in_slice_shape.inner.empty());
  const std::vector<std::int32_t> in = {kMax, 2, 3, 1, 20, 30, -7, 200, 300, -5, 2000, 3000};
  // Column 0 wraps: kMax + 1 - 7 - 5 ends at kMax - 11. Clamping at each step would lose the 1 and
  // end at kMax - 12. The fourth word is padding, since x fills three of four slices.
  EXPECT_EQ(values<std::int32_t>(g.calculate(words(in))), (std::vector<std::int32_t>{kMax - 11, 2222, 3333, kMin}));
  g.contraction_mode = o::ContractionMode::Max;
  EXPECT_EQ(values<std::int32_t>(g.calculate(words(in))), (std::vector<std::int32_t>{kMax, 2000, 3000, kMin}));
  g.element_type = nc::ElementType::float32();
  // This generation has no float contraction, so the type alone makes the mode unsupported.
  EXPECT_EQ(error_of([&] { g.calculate(words(in)); }), "unsupported contraction Max for element type f32");
}

// Group reductions of the reduce trees: the folded value first (the seed takes part), then the
// seed in the remaining lanes.
TEST(ReduceGroup, FoldsFromTheSeedThenRepeatsIt) {
  namespace d = npu_ir::tu_ops::detail;
  using I = std::int32_t;
  const std::vector<I> group = {5, -3, 7};
  const struct {
    I (*fold)(I, I, bool);
    std::vector<I> values;
    // Three lanes are requested whatever the number of values: the fold goes into lane 0 and the
    // seed 0 into lanes 1 and 2. An empty group leaves the seed in lane 0 too.
    std::vector<I> lanes;
  } rows[] = {
      {d::fold_min_i32, group, {-3, 0, 0}},
      {d::fold_max_i32, group, {7, 0, 0}},
      {d::fold_add_sat_i32, group, {9, 0, 0}},
      // Saturation at every step: the 1 is lost at the top, the -1 then counts.
      {d::fold_add_sat_i32, {2147483647, 1, -1}, {2147483646, 0, 0}},
      {d::fold_max_i32, {}, {0, 0, 0}},
  };
  for (const auto& row : rows) EXPECT_EQ(d::reduce_group<I>(0, 3, row.values, row.fold, true), row.lanes);
  // The wide sum clamps once, after the whole group.
  const std::vector<I> edge = {2147483647, 1, -1};
  // The exact sum 2147483647 + 1 - 1 fits again at the end, so nothing is clamped; the stepwise
  // fold of the same values above gives 2147483646.
  EXPECT_EQ(d::wide_sum_i32(edge), 2147483647);
  // The minimum is written as a subtraction because the literal 2147483648 does not fit an int.
  // Adding -5 goes below the range, so the sum clamps back to the minimum.
  const std::vector<I> low = {-2147483647 - 1, -5};
  EXPECT_EQ(d::wide_sum_i32(low), -2147483647 - 1);
  // Floats: a NaN on either side gives NaN; signed zeros order +0 above -0.
  const std::vector<float> nan_first = {std::nanf(""), 1.0f};
  // The NaN comes before 1.0, so it has to survive a later ordinary operand; a bare greater-than
  // comparison could drop it.
  EXPECT_TRUE(std::isnan(d::reduce_group<float>(0.0f, 2, nan_first, d::fold_max_f32, true)[0]));
  const std::vector<float> zeros = {-0.0f};
  // The seed is +0 and the value -0. They compare equal, so the sign bit is what reveals that max
  // keeps the seed and min takes the value.
  EXPECT_FALSE(std::signbit(d::reduce_group<float>(0.0f, 1, zeros, d::fold_max_f32, true)[0]));
  EXPECT_TRUE(std::signbit(d::reduce_group<float>(0.0f, 1, zeros, d::fold_min_f32, true)[0]));
  // A group of no lanes is refused.
  EXPECT_EQ(error_of([&] { d::reduce_group<I>(0, 0, group, d::fold_max_i32, true); }), "attempt to subtract with overflow");
}

// The float group sum through the floating-point unit: word 0 is the first group's sum; the
// unit's four lanes and group sizes 1..4 are refused otherwise with an error, not a stop.
TEST(ReduceGroup, FloatSumThroughTheUnitTakesWordZero) {
  namespace d = npu_ir::tu_ops::detail;
  const std::vector<float> lanes = {1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(d::fp_unit_group_sum(lanes, 4), 10.0f);
  // Just the first group, 1 + 2, is returned; 3 and 4 belong to the next group and do not reach
  // word 0.
  EXPECT_EQ(d::fp_unit_group_sum(lanes, 2), 3.0f);
  EXPECT_EQ(d::fp_unit_group_sum(lanes, 1), 1.0f);
  const std::vector<float> three = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(error_of([&] { d::fp_unit_group_sum(three, 4); }), "a float group sum needs four values, the group holds 3");
  // The values directly outside the accepted range on either side.
  for (std::uint64_t g : {0u, 5u})
    EXPECT_EQ(error_of([&] { d::fp_unit_group_sum(lanes, g); }),
              "group size " + std::to_string(g) + " of the float group sum is not within 1..4");
}
