// Valid-count generator: construction rules and texts, index order, counter merging, the walk
// over padded layouts and the masks.
#include "npu_ir/tu_ops/valid_count_generator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tu_test_util.h"

using namespace npu_ir::tu_ops::vantorin;
namespace nc = npu_ir_common;

namespace {

using Axes = std::vector<nc::AxisTagSize>;

nc::AxisTagSize ls(const char* label, std::int64_t stride, std::uint64_t size) {
  return {nc::AxisTag::label_stride(label, stride), size};
}
nc::AxisTagSize orig(const char* label, std::uint64_t size) { return {nc::AxisTag::label(label), size}; }

nc::BufferShape shape(Axes partitioning, Axes in_slice, Axes tail, std::uint64_t alignment) {
  nc::BufferShape b;
  b.partitioning_shape.inner = std::move(partitioning);
  b.in_slice_shape.inner = std::move(in_slice);
  b.tail_shape.inner = std::move(tail);
  b.tail_shape_alignment = alignment;
  return b;
}

ValidCountGenerator make(const nc::BufferShape& b, Axes original) {
  return ValidCountGenerator::create(b, nc::TaggedShape(std::move(original)), npu_config::vantorin());
}

// "W" of size 100 tiled by 32: four in-slice tiles over a tail of 32.
nc::BufferShape tiled_w() { return shape({}, {ls("W", 32, 4)}, {ls("W", 1, 32)}, 32); }

}  // namespace

TEST(ValidCountGenerator, TiledAxisMarksTheLastTileMargin) {
  const auto g = make(tiled_w(), {orig("W", 100)});
  ASSERT_EQ(g.original_axes.size(), 1u);
  EXPECT_EQ(g.limits(), (std::vector<std::uint64_t>{100}));
  // The in-slice tile counter (stride 32) continues the tail digit exactly, so the two fold into one.
  EXPECT_EQ(g.counters(), (std::vector<ValidCounter>{{128, 1, 0, MappedAxisKind::Tail}}));
  const auto map = g.valid_map();
  ASSERT_EQ(map.size(), 128u);
  for (std::size_t e = 0; e < map.size(); ++e) EXPECT_EQ(map[e], e < 100 ? 1 : 0) << e;
}

TEST(ValidCountGenerator, ExactTilingRecordsNothingAndAllIsValid) {
  const auto g = make(tiled_w(), {orig("W", 128), orig("H", 7)});
  EXPECT_TRUE(g.original_axes.empty());
  EXPECT_TRUE(g.limits().empty());
  const auto map = g.valid_map();
  EXPECT_EQ(map.size(), 128u);
  EXPECT_EQ(std::count(map.begin(), map.end(), 1), 128);
}

TEST(ValidCountGenerator, TailAxisTakesIndexZeroAndTheWalkUsesBothLimits) {
  // H (3 of 4) recorded first, W (5 of 8) in the tail: W must end up with index 0.
  const auto g = make(shape({}, {ls("H", 1, 4)}, {ls("W", 1, 8)}, 8), {orig("H", 3), orig("W", 5)});
  EXPECT_EQ(g.original_axes.at("W").index, 0u);
  EXPECT_EQ(g.original_axes.at("H").index, 1u);
  EXPECT_EQ(g.limits(), (std::vector<std::uint64_t>{5, 3}));
  EXPECT_EQ(g.merged_buffer_shape().tail_shape.inner[0].tag, nc::AxisTag::label_stride("W", 1));
  const auto map = g.valid_map();
  ASSERT_EQ(map.size(), 32u);
  for (std::size_t e = 0; e < 32; ++e) EXPECT_EQ(map[e], (e / 8 < 3 && e % 8 < 5) ? 1 : 0) << e;
}

TEST(ValidCountGenerator, PartitionedAxisWalksSlicesOutermost) {
  // C (5 of 8): 2 partitions of 4 in-slice positions; the untagged tail of 1 maps to nothing.
  const auto g = make(shape({ls("C", 4, 2)}, {ls("C", 1, 4)}, {}, 1), {orig("C", 5)});
  EXPECT_EQ(g.counters(), (std::vector<ValidCounter>{{1, 0, ValidCounter::kNoAxis, MappedAxisKind::Tail},
                                                     {4, 1, 0, MappedAxisKind::InSlice},
                                                     {2, 4, 0, MappedAxisKind::Partitioning}}));
  EXPECT_EQ(g.valid_map(), (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 0, 0, 0}));
}

TEST(ValidCountGenerator, PaddedPartitionsAreLocatedByTheirPowerOfTwoExtent) {
  // C (3, no margin) over 3 of 4 slices: the fourth slice is padding even with nothing recorded.
  EXPECT_EQ(make(shape({ls("C", 1, 3)}, {{nc::AxisTag(), 2}}, {}, 0), {orig("C", 3)}).valid_map(),
            (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 0, 0}));
  // C (5 of 6) as 2 x 3 partitions laid out over 2 x 4 slices: slice 4 is C = 3, not C = 4.
  EXPECT_EQ(make(shape({ls("C", 3, 2), ls("C", 1, 3)}, {}, {}, 0), {orig("C", 5)}).valid_map(),
            (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1, 0, 0}));
}

TEST(ValidCountGenerator, CounterMergeStaysWithinSixteenBits) {
  struct Row {
    std::uint64_t outer, inner;
    std::vector<std::uint64_t> sizes;  // counter sizes after merging, innermost first
  } rows[] = {
      {300, 300, {1, 300, 300}},  // 90000 does not fit 0xFFFF
      {200, 300, {1, 60000}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.outer);
    const auto g = make(shape({}, {ls("H", static_cast<std::int64_t>(r.inner), r.outer), ls("H", 1, r.inner)}, {}, 0),
                        {orig("H", r.outer * r.inner - 1)});
    std::vector<std::uint64_t> sizes;
    for (const auto& c : g.counters()) sizes.push_back(c.size);
    EXPECT_EQ(sizes, r.sizes);
  }
}

TEST(ValidCountGenerator, SizeOneDigitsAreDropped) {
  const auto g = make(shape({}, {nc::AxisTagSize(nc::AxisTag(), 1), ls("W", 1, 4)}, {}, 0), {orig("W", 3)});
  EXPECT_EQ(g.counters(), (std::vector<ValidCounter>{{1, 0, ValidCounter::kNoAxis, MappedAxisKind::Tail},
                                                     {4, 1, 0, MappedAxisKind::InSlice}}));
}

TEST(ValidCountGenerator, ConstructionAndVerificationErrors) {
  const auto& vantorin = npu_config::vantorin();
  struct Row {
    const char* name;
    nc::BufferShape buffer;
    Axes original;
    const npu_config::Config* config;
    const char* text;
  } rows[] = {
      {"plain label on a mapped axis", shape({}, {{nc::AxisTag::label("W"), 4}}, {}, 0), {orig("W", 3)}, &vantorin,
       "mapped axes should be AxisTag::LabelStride"},
      {"no unit stride", shape({}, {ls("W", 2, 4)}, {}, 0), {orig("W", 3)}, &vantorin, "minimum stride should be 1"},
      {"tail shared by two original axes", shape({}, {}, {ls("W", 1, 8), ls("X", 1, 2)}, 16), {orig("W", 5)},
       &vantorin, "all tail axes should be mapped to one original axis"},
      {"tail piece outside the innermost", shape({}, {ls("W", 1, 8)}, {ls("W", 8, 4)}, 4), {orig("W", 30)}, &vantorin,
       "all tail axes should be sorted and be placed innermost"},
      {"tail pair off the stride chain", shape({}, {}, {ls("W", 4, 2), ls("W", 1, 3)}, 6), {orig("W", 5)}, &vantorin,
       "outer_stride should be product of inner limit and stride"},
      // Only the disjoint pairs (64, 8) and (4, 1) are compared; the first already fails.
      {"outer pair off the stride chain",
       shape({}, {ls("W", 64, 2), ls("W", 8, 2), ls("W", 4, 2), ls("W", 1, 4)}, {}, 0), {orig("W", 100)}, &vantorin,
       "outer_stride should be product of inner limit and stride"},
      {"middle pair is not compared", shape({}, {ls("W", 16, 2), ls("W", 8, 2), ls("W", 5, 2), ls("W", 1, 5)}, {}, 0),
       {orig("W", 30)}, &vantorin, tu_test::kNoError},
      {"partitioning with a tail", shape({ls("W", 8, 2)}, {}, {ls("W", 1, 8)}, 8), {orig("W", 10)}, &vantorin,
       "original axis cannot split to both tail and partitioning axes"},
      {"partitioning out of order", shape({ls("W", 1, 2), ls("W", 2, 2)}, {}, {}, 1), {orig("W", 3)}, &vantorin,
       "all partitioning axes should be sorted"},
      {"partitioning split by an in-slice axis",
       shape({ls("W", 8, 2), ls("W", 2, 2)}, {ls("W", 4, 2), ls("W", 1, 2)}, {}, 1), {orig("W", 15)}, &vantorin,
       "all partitioning axes should be placed together"},
      {"in-slice split by a partitioning axis",
       shape({ls("W", 4, 2), ls("W", 1, 2)}, {ls("W", 8, 2), ls("W", 2, 2)}, {}, 1), {orig("W", 15)}, &vantorin,
       "all in_slice axes shoud be placed together"},
      {"transposed in-slice axis with a whole margin tile", shape({ls("W", 1, 4)}, {ls("W", 4, 2)}, {}, 1),
       {orig("W", 4)}, &vantorin, "in_slice axes should not have margin in size when transposed"},
      {"transposed in-slice axis with a partial margin", shape({ls("W", 1, 4)}, {ls("W", 4, 2)}, {}, 1),
       {orig("W", 5)}, &vantorin, tu_test::kNoError},
      {"five axes with margin",
       shape({}, {ls("A", 1, 2), ls("B", 1, 2), ls("C", 1, 2), ls("D", 1, 2), ls("E", 1, 2)}, {}, 0),
       {orig("A", 1), orig("B", 1), orig("C", 1), orig("D", 1), orig("E", 1)}, &vantorin, "too many original axes"},
      {"four axes with margin", shape({}, {ls("A", 1, 2), ls("B", 1, 2), ls("C", 1, 2), ls("D", 1, 2)}, {}, 0),
       {orig("A", 1), orig("B", 1), orig("C", 1), orig("D", 1)}, &vantorin, tu_test::kNoError},
      {"first generation", tiled_w(), {orig("W", 100)}, &npu_config::ostrel(), "not supported in ostrel"},
      {"original stride other than 1", tiled_w(), {{nc::AxisTag::label_stride("W", 2), 100}}, &vantorin,
       "original axes should not have none-one tag stride"},
      {"duplicate original labels", tiled_w(), {orig("W", 100), orig("W", 100)}, &vantorin,
       "original axes should not have duplicate labels"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(tu_test::error_of(
                  [&] { ValidCountGenerator::create(r.buffer, nc::TaggedShape(r.original), *r.config); }),
              r.text);
  }
}

TEST(ValidCountGenerator, ValidTestPairsDigitsWithLimits) {
  // Loops (4, 2) onto axes 0 and 1 with limits (3, 2): digit 0 = 3 is outside.
  const std::vector<ValidCounter> loops{{4, 1, 0, MappedAxisKind::Tail}, {2, 1, 1, MappedAxisKind::InSlice}};
  const std::vector<std::uint64_t> limits{3, 2};
  std::vector<std::uint8_t> invalid;
  for (std::uint64_t p = 0; p < 8; ++p) {
    const std::vector<std::uint64_t> digits{p % 4, p / 4};
    if (!ValidCountGenerator::is_valid(digits, loops, limits)) invalid.push_back(static_cast<std::uint8_t>(p));
  }
  EXPECT_EQ(invalid, (std::vector<std::uint8_t>{3, 7}));
  // A limit of 0 refuses everything; a digit aimed at axis 4 or more never refuses.
  EXPECT_FALSE(ValidCountGenerator::is_valid(std::vector<std::uint64_t>{0, 0}, loops, std::vector<std::uint64_t>{0, 2}));
  const std::vector<ValidCounter> beyond{{4, 1, 7, MappedAxisKind::Tail}};
  EXPECT_TRUE(ValidCountGenerator::is_valid(std::vector<std::uint64_t>{3}, beyond, std::vector<std::uint64_t>{}));
  // Configurations that do not fit are errors, not reads past the lists.
  EXPECT_EQ(tu_test::error_of([&] { ValidCountGenerator::is_valid(std::vector<std::uint64_t>{0}, loops, limits); }),
            "valid counter values and counters differ in length");
  EXPECT_EQ(tu_test::error_of([&] {
              ValidCountGenerator::is_valid(std::vector<std::uint64_t>{0, 0}, loops, std::vector<std::uint64_t>{3});
            }),
            "valid counter names an original axis without a limit");
}

TEST(ValidCountGenerator, MasksReplacePaddingAndStopAtTheShorterLength) {
  const auto g = make(tiled_w(), {orig("W", 100)});
  std::vector<std::int32_t> values(130);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i);
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());

  const auto masked = g.mask_i32(nc::Storage::from_vec_u8(bytes), -7);
  ASSERT_EQ(masked.len(), 128u * 4);  // the walk's 128 elements, not the input's 130
  std::vector<std::int32_t> out(128);
  std::memcpy(out.data(), masked.as_bytes().data(), masked.len());
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(out[i], i < 100 ? static_cast<std::int32_t>(i) : -7) << i;

  const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.begin() + 104 * 4);
  const auto masked_f = g.mask_f32(nc::Storage::from_vec_u8(shorter), 0.5f);
  ASSERT_EQ(masked_f.len(), 104u * 4);
  float last;
  std::memcpy(&last, masked_f.as_bytes().data() + 103 * 4, 4);
  EXPECT_EQ(last, 0.5f);
  EXPECT_EQ(std::memcmp(masked_f.as_bytes().data(), bytes.data(), 100 * 4), 0);

  EXPECT_EQ(tu_test::error_of([&] { g.mask_i32(nc::Storage::from_vec_u8({1, 2, 3}), 0); }),
            "masked buffer length(3) is no multiple of 4");
}
