// Commit units of both generations: fetch-word sizes, staged and output shapes, the axis tree,
// the Bfloat16 narrowing, the rules and the placement of the data into a pre-filled output.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "npu_ir/tu_ops/ostrel/commit_unit.h"
#include "npu_ir/tu_ops/vantorin/commit_unit.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"
#include "tu_test_util.h"

namespace v = npu_ir::tu_ops::vantorin;
namespace o = npu_ir::tu_ops::ostrel;
namespace nc = npu_ir_common;
namespace compact = npu_utils::compact;
using tu_test::error_of;
using tu_test::kNoError;
using tu_test::counting;
using tu_test::shape;
using tu_test::tagged;

namespace {

// Two slices, a fetch word of 16 bytes and SRAM words of 8 bytes.
npu_config::Config small(const npu_config::Config& base) {
  // Whatever is not overridden here, the architecture id included, stays as in the base, so one
  // helper serves both generations. The shared configuration itself is left unchanged because the
  // edits go to a copy.
  npu_config::Config c = base;
  c.num_slices = 2;
  c.fetch_network_width = 16;
  c.sram_access_width = 8;
  return c;
}

// Gives an untagged axis with origin 0. Nodes of an axis tree refer to each other by their
// position in axis_info_map, so the order of leaf calls in a list fixes the indices that Merged
// and axis_order use.
v::AxisInfo leaf(std::uint64_t size) { return v::commit_axis::Leaf{nc::AxisTagSize(nc::AxisTag(), size), 0}; }

// The known fill byte lets a test tell bytes that calculate wrote from gaps that it must leave
// alone.
nc::Buffer filled(std::uint64_t n, std::uint8_t value) {
  std::vector<std::uint8_t> b(n, value);
  return nc::Buffer::from_slice(std::span<const std::uint8_t>(b));
}

}  // namespace

// Bfloat16 is the upper half of a Float32, so the lower 16 bits decide the rounding and 0x8000
// there is an exact tie. For 0x3F818000 the upper half 0x3F81 is odd, so the tie goes up to
// 0x3F82. For 0x7F7FFFFF the carry runs from the mantissa into the exponent, 0x7F7F + 1 = 0x7F80,
// which is infinity. A tiny negative value keeps its sign as 0x8000, while a NaN loses it and
// becomes 0x7FC0.
TEST(CommitF32ToBf16, RoundsTiesToEvenAndHandlesSpecials) {
  struct Row {
    std::uint32_t bits;
    bool relu;
    std::uint16_t want;
  } rows[] = {
      {0x3F800000, false, 0x3F80},  // 1.0
      {0x3F808000, false, 0x3F80},  // 1.0 + half a unit: tie, even low bit stays
      {0x3F818000, false, 0x3F82},  // 1.0 + one and a half units: tie, odd low bit rounds up
      {0x3F808001, false, 0x3F81},  // just above the tie
      {0x80000001, false, 0x8000},  // negative subnormal
      {0x00000001, false, 0x0000},  // positive subnormal
      {0x7FC00001, false, 0x7FC0},  // NaN
      {0xFF800001, false, 0x7FC0},  // NaN with the sign bit
      {0x7F7FFFFF, false, 0x7F80},  // the largest finite rounds to infinity
      {0xC0000000, false, 0xC000},  // -2.0
      {0xC0000000, true, 0x0000},   // -2.0 under ReLU
      {0x80000000, true, 0x0000},   // -0.0 under ReLU
      {0xFF800000, true, 0x0000},   // -inf under ReLU
      {0xFFC00000, true, 0x7FC0},   // a NaN with the sign bit stays NaN under ReLU
      {0x00000001, true, 0x0000},   // positive subnormal under ReLU
      {0x7F800000, true, 0x7F80},   // +inf
  };
  for (const auto& r : rows)
    EXPECT_EQ(v::commit_f32_to_bf16(r.bits, r.relu), r.want) << std::hex << r.bits << " relu " << r.relu;
}

TEST(VantorinCommitUnit, FetchWordsAndCommittedBytesByArchitectureAndContext) {
  const npu_config::Config vantorin = small(npu_config::vantorin());
  const npu_config::Config ostrel = small(npu_config::ostrel());
  // Keeps the widths of the ostrel configuration and changes just the architecture id. The row
  // that uses it expects 16 / 4 = 4 elements per fetch.
  npu_config::Config on_vantorin = ostrel;
  on_vantorin.architecture_id = 1000;
  v::CommitUnit c;
  c.input_element_type = nc::ElementType::new_int8(0, 1.0);  // 16 elements per fetch word
  c.input_shape = shape({2}, {}, {5}, 8);                     // aligned tail 8, output word 8 elements
  // per_fetch counts elements and committed counts bytes. The two columns compare directly here
  // because an Int8 element takes one byte.
  struct Row {
    const npu_config::Config* config;
    v::ExecutionContext context;
    std::uint64_t per_fetch, committed;
  } rows[] = {
      {&vantorin, v::context::Main{false}, 16, 8},      // shortened to the aligned tail
      {&vantorin, v::context::Sub{}, 16, 8},
      {&vantorin, v::context::Main{true}, 32, 32},      // dual channel: doubled, never shortened
      {&on_vantorin, v::context::Main{false}, 4, 4},    // quarter word, never shortened
      {&ostrel, v::context::Sub{}, 8, 8},              // half word
  };
  for (const auto& r : rows) {
    // One unit is reused for all rows, so both queries have to work from the current context and
    // the configuration passed in, not from a result kept from an earlier row.
    c.execution_context = r.context;
    EXPECT_EQ(c.elements_per_fetch(*r.config), r.per_fetch);
    EXPECT_EQ(c.committed_bytes(*r.config), r.committed);
  }
  c.execution_context = v::context::Main{false};
  EXPECT_EQ(c.staged_shape(vantorin).tail_shape_alignment, 8u);  // 8 of 16 bytes kept
  // Comparing against the whole input shape also catches a change to the axes, which a test of the
  // alignment alone would miss.
  c.execution_context = v::context::Main{true};
  EXPECT_EQ(c.staged_shape(vantorin), c.input_shape);  // the whole word kept: unchanged
}

// The 10 elements of the first tail axis fall into groups of 4, 4 and 2. Each full group gives its
// first 3 elements, and the short one gives both of its elements because fewer than 3 are there.
// The second tail axis of 3 stays as it is. The alignment shrinks from 4 to 2 elements, which is
// one SRAM word of 8 / 4 Float32 values.
TEST(VantorinCommitUnit, ValidCountStagesWholeWordsOfValidElements) {
  v::CommitUnit c;
  c.input_element_type = nc::ElementType::float32();  // 2 output elements per 8-byte word
  c.input_shape = shape({2}, {}, {10, 3}, 4);
  c.valid_count = 3;  // p = 4: 10 elements become 2 x 3 + min(3, 2) = 8
  const nc::BufferShape staged = c.staged_shape(small(npu_config::vantorin()));
  EXPECT_EQ(staged.tail_shape, tagged({8, 3}));
  EXPECT_EQ(staged.tail_shape_alignment, 2u);
  // Compaction shortens a tail axis, so with an empty tail there is nothing to apply the count to,
  // and the unit reports that instead of ignoring valid_count.
  c.input_shape.tail_shape = {};
  EXPECT_EQ(error_of([&] { c.staged_shape(small(npu_config::vantorin())); }), "valid-count compaction needs a tail axis");
}

TEST(VantorinCommitUnit, MergedNodeStridesAndPadding) {
  v::CommitUnit c;
  // Merged names its outer child first and its inner child second. The size stored in its own tag
  // is 0 on purpose: the expected 15 at the end has to be derived from the children and the
  // paddings.
  c.axis_info_map = {leaf(3), leaf(4), v::commit_axis::Merged{0, 1, nc::AxisTagSize(nc::AxisTag::label("m"), 0)}};
  // Paddings are looked up by node index, in step with axis_info_map. Only the merged node is
  // padded, so its size is 1 + 3 x 4 + 2 = 15.
  c.padding_info_map = {{0, 0}, {0, 0}, {1, 2}};
  nc::Projection s(std::vector<nc::AxisDesc>{nc::AxisDesc(3), nc::AxisDesc(4)});
  // The stride goes in as the step between neighbouring elements of the node and comes out as the
  // step for the next axis outwards. Here 5 becomes 5 x 15 = 75, so the paddings count towards the
  // outgoing stride.
  std::int64_t stride = 5;
  c.assign_strides(2, stride, s);
  EXPECT_EQ(s.axes()[1].stride, 5);   // inner leaf: the entry stride
  EXPECT_EQ(s.axes()[0].stride, 20);  // outer leaf: 4 x 5
  EXPECT_EQ(s.base(), 5);             // left padding 1 x 5
  EXPECT_EQ(stride, 5 * (1 + 2 + 12));
  EXPECT_EQ(c.padded_size(2), 15u);
  EXPECT_EQ(c.output_axis(2), nc::AxisTagSize(nc::AxisTag::label("m"), 15));
}

TEST(VantorinCommitUnit, MalformedAxisTreesAreRefused) {
  v::CommitUnit c;
  // Children are plain indices, so a record can name its own node or one that does not exist. Both
  // cases have to end in an error rather than in endless recursion or a read past the maps.
  c.axis_info_map = {leaf(3), v::commit_axis::Merged{1, 0, {}}};
  c.padding_info_map = {{0, 0}, {0, 0}};
  c.axis_order = {1};
  c.num_in_slice_axes = 1;
  // Node 1 merges itself: the walk is bounded instead of recursing for ever.
  EXPECT_EQ(error_of([&] { c.padded_size(1); }), "axis node 1 is reached more than once through merged axes");
  // Index 7 lies past both maps, and the message gives both lengths because a node needs an entry
  // in each.
  c.axis_info_map[1] = v::commit_axis::Merged{0, 7, {}};
  EXPECT_EQ(error_of([&] { c.padded_size(1); }), "axis node 7 is beyond the axis maps (2 paddings, 2 axes)");
  // num_in_slice_axes splits axis_order into an in-slice head and a tail, so it may not exceed the
  // length of the list.
  c.num_in_slice_axes = 2;
  EXPECT_EQ(error_of([&] { c.output_shape(small(npu_config::vantorin())); }),
            "num_in_slice_axes(2) exceeds the 1 entries of axis_order");
  // A partitioning that does not cover the slices: the shape's text before the rule's.
  c.axis_info_map = {leaf(3)};
  // From here the axis tree is valid again. What is left wrong is the partitioning, whose volume
  // of 3 does not match the 2 slices of the configuration.
  c.padding_info_map = {{0, 0}};
  c.axis_order = {0};
  c.num_in_slice_axes = 0;
  c.input_shape = shape({3}, {}, {3}, 4);
  c.output_tail_shape_alignment = 4;
  // Caught by hand because both ends of the error chain and the exception type matter here, not
  // one text alone. The root cause is last in the chain, while what() gives the outer message with
  // the input shape.
  try {
    c.output_shape(small(npu_config::vantorin()));
    FAIL() << "no error";
  } catch (const nc::ShapeError& e) {
    EXPECT_EQ(e.chain().back(), "invalid partitioning shape volume");
    EXPECT_EQ(std::string(e.what()), shape({3}, {}, {3}, 4).to_string());
  }
}

// Paddings and sizes come from the stored record: an overflow is an error with the system's text.
TEST(VantorinCommitUnit, PlacementOverflowIsAnError) {
  v::CommitUnit c;
  c.axis_info_map = {leaf(3), leaf(4), v::commit_axis::Merged{0, 1, {}}};
  // 2^63 + 2^63 is 2^64, which would wrap to 0 in 64 bits and make the padded size look like a
  // harmless 3.
  c.padding_info_map = {{1ull << 63, 1ull << 63}, {0, 0}, {0, 0}};
  EXPECT_EQ(error_of([&] { c.padded_size(0); }), "attempt to add with overflow");
  // Here the sums still fit, but the merged node multiplies its children, (2^40 + 3) x (2^40 + 4),
  // which is beyond 64 bits.
  c.padding_info_map = {{0, 1ull << 40}, {0, 1ull << 40}, {0, 0}};
  EXPECT_EQ(error_of([&] { c.padded_size(2); }), "attempt to multiply with overflow");
  // Bad sizes in a record surface as npu::Error, in contrast to the npu::Panic that the
  // commit_data test expects for a count past the data.
  EXPECT_THROW(c.padded_size(2), npu::Error);
}

TEST(VantorinCommitUnit, DropsTheFetchTailAndPlacesWithPaddingWithoutTouchingGaps) {
  const npu_config::Config cfg = small(npu_config::vantorin());
  v::CommitUnit c;
  c.input_element_type = nc::ElementType::new_int8(0, 1.0);
  c.input_shape = shape({2}, {2}, {3}, 16);  // one fetch word per row; 8 bytes of it are committed
  c.axis_info_map = {leaf(2), leaf(3)};
  // One row of padding after the outer axis and one element before the tail make each slice 3 rows
  // of 4 bytes, so two slices need the 24 bytes of the output buffer.
  c.padding_info_map = {{0, 1}, {1, 0}};
  c.axis_order = {0, 1};
  // The first entry of axis_order becomes the in-slice axis and the remaining one the tail.
  c.num_in_slice_axes = 1;
  c.output_tail_shape_alignment = 4;
  ASSERT_EQ(c.committed_bytes(cfg), 8u);
  const nc::BufferShape out = c.output_shape(cfg);
  EXPECT_EQ(out.in_slice_shape, tagged({3}));
  EXPECT_EQ(out.tail_shape, tagged({4}));
  // The buffer holds 1, 2, 3 and so on, so a byte's value is its input offset plus one and shows
  // where it came from.
  const nc::Buffer input = counting(64);
  nc::Buffer output = filled(24, 0xEE);
  c.calculate(input, output, cfg);
  // The bytes that must stay 0xEE are the first of every row and the whole third row of each
  // slice. For s = 1, a = 1, b = 2 the target is 12 + 4 + 1 + 2 = 19, and the value is 51, read
  // from input offset 32 + 16 + 2 = 50.
  std::vector<std::uint8_t> want(24, 0xEE);
  for (int s = 0; s < 2; ++s)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 3; ++b) want[s * 12 + a * 4 + 1 + b] = static_cast<std::uint8_t>(s * 32 + a * 16 + b + 1);
  const auto got = output.as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), want);
}

TEST(VantorinCommitUnit, ConvertsToBfloat16WhileCommitting) {
  const npu_config::Config cfg = small(npu_config::vantorin());
  v::CommitUnit c;
  c.input_shape = shape({2}, {}, {4}, 4);  // one Float32 fetch word per slice
  // The conversion alone decides the output type. It also halves the data: 16 bytes of Float32 per
  // slice become 8 bytes, hence an output buffer of 16 bytes for two slices.
  c.conversion = v::CommitConversion::CommitF32ToBf16Relu;
  c.axis_info_map = {leaf(4)};
  c.padding_info_map = {{0, 0}};
  c.axis_order = {0};
  c.output_tail_shape_alignment = 4;
  EXPECT_EQ(c.output_element_type(), nc::ElementType::bfloat16());
  const std::vector<std::uint32_t> values = {0x3F800000, 0xC0000000, 0x3F818000, 0x7FC00001,
                                             0x80000000, 0x40400000, 0x00000001, 0x3F808000};
  nc::Buffer output = filled(16, 0);
  c.calculate(nc::Buffer::from_slice(std::span<const std::uint32_t>(values)), output, cfg);
  // The first four values belong to slice 0 and the rest to slice 1. Under ReLU both -2.0 and -0.0
  // become 0x0000, while 3.0 passes as 0x4040.
  const std::vector<std::uint16_t> want = {0x3F80, 0x0000, 0x3F82, 0x7FC0, 0x0000, 0x4040, 0x0000, 0x3F80};
  const auto got = output.as_slice<std::uint16_t>();
  EXPECT_EQ(std::vector<std::uint16_t>(got.begin(), got.end()), want);
}

// The data a commit writes: a prefix unchanged, or every Float32 narrowed to two bytes; a count
// past the data is a broken invariant, never a read beyond it.
TEST(VantorinCommitUnit, CommitDataCopiesOrNarrowsTheCommittedPrefix) {
  // The bytes are little-endian. The spare ninth byte must not appear in a result, since a count
  // of 8 ends just before it.
  const std::vector<std::uint8_t> data = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0xbf, 0xaa};  // 1.0, -1.0, spare
  struct Row {
    v::CommitConversion conversion;
    std::uint64_t count;
    std::vector<std::uint8_t> want;
  };
  // The count is in bytes before the conversion, so 8 bytes give 8 unchanged or 4 narrowed ones.
  const Row rows[] = {
      {v::CommitConversion::NoCommitConversion, 0, {}},
      {v::CommitConversion::CommitF32ToBf16, 0, {}},
      {v::CommitConversion::NoCommitConversion, 8, {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0xbf}},
      {v::CommitConversion::CommitF32ToBf16, 8, {0x80, 0x3f, 0x80, 0xbf}},
      {v::CommitConversion::CommitF32ToBf16Relu, 8, {0x80, 0x3f, 0x00, 0x00}},
  };
  for (const Row& r : rows) {
    v::CommitUnit c;
    c.conversion = r.conversion;
    EXPECT_EQ(c.commit_data(data, r.count), r.want) << static_cast<int>(r.conversion) << " " << r.count;
  }
  v::CommitUnit narrowing;
  narrowing.conversion = v::CommitConversion::CommitF32ToBf16;
  // Six bytes would leave half a Float32 over, so the count is refused and not rounded down.
  EXPECT_EQ(error_of([&] { narrowing.commit_data(data, 6); }), "committed bytes 6 are no whole number of Float32 values");
  // The data has 9 bytes and 10 are asked for. The test fixes the exception type and leaves the
  // wording open.
  EXPECT_NE(tu_test::error_of<npu::Panic>([&] { v::CommitUnit{}.commit_data(data, 10); }), kNoError);
}

TEST(VantorinCommitUnit, ValidCountKeepsTheValidHeadOfEveryRow) {
  v::CommitUnit c;
  c.input_element_type = nc::ElementType::new_int8(0, 1.0);
  c.input_shape = shape({2}, {}, {16}, 16);  // two rows of 8 bytes per slice
  c.valid_count = 3;                          // staged: 2 x 3 elements, alignment 8
  c.axis_info_map = {leaf(6)};
  c.padding_info_map = {{0, 0}};
  c.axis_order = {0};
  c.output_tail_shape_alignment = 8;
  const nc::Buffer input = counting(32);
  nc::Buffer output = filled(16, 0xEE);
  c.calculate(input, output, small(npu_config::vantorin()));
  // Slice 0 holds 1 to 16 in rows starting at 1 and 9, and the first three bytes of each are kept.
  // The six kept bytes are packed without a gap, and the two alignment bytes behind them are not
  // written.
  const std::vector<std::uint8_t> want = {1, 2, 3, 9, 10, 11, 0xEE, 0xEE, 17, 18, 19, 25, 26, 27, 0xEE, 0xEE};
  const auto got = output.as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), want);
  // calculate insists on the vantorin architecture, although committed_bytes and
  // elements_per_fetch also answer for other configurations.
  EXPECT_EQ(error_of([&] { c.calculate(input, output, small(npu_config::ostrel())); }),
            "assertion failed: global_config().architecture_kind().is_vantorin()");
  // Slices are cut from the output buffer by equal division, so 15 bytes for 2 slices cannot be
  // placed.
  nc::Buffer odd = filled(15, 0);
  EXPECT_EQ(error_of([&] { c.calculate(input, odd, small(npu_config::vantorin())); }),
            "output buffer of 15 bytes does not cut into 2 non-empty slices");
}

TEST(VantorinCommitUnit, DebugTextShowsTheOutputTypeAndCompactFormRoundTrips) {
  v::CommitUnit c;
  c.conversion = v::CommitConversion::CommitF32ToBf16;
  c.axis_order = {0};
  c.axis_info_map = {leaf(2)};
  c.padding_info_map = {{1, 0}};
  c.execution_context = v::context::Main{true};
  // output_element_type appears in the text although it is computed from the conversion. The
  // compact form below goes from input_element_type straight to the conversion and does not store
  // it.
  EXPECT_EQ(npu_utils::debug_string(c),
            "CommitUnit { input_shape: " + npu_utils::debug_string(c.input_shape) +
                ", input_element_type: " + npu_utils::debug_string(c.input_element_type) +
                ", output_element_type: " + npu_utils::debug_string(nc::ElementType::bfloat16()) +
                ", conversion: CommitF32ToBf16, valid_count: 0, num_in_slice_axes: 0, axis_order: [0], "
                "padding_info_map: [PaddingInfo { left: 1, right: 0 }], axis_info_map: [Leaf { axis_tag_size: " +
                npu_utils::debug_string(nc::AxisTagSize(nc::AxisTag(), 2)) +
                ", origin: 0 }], output_tail_shape_alignment: 0, execution_context: Main { dual_channel: true } }");
  const compact::Bytes bytes = compact::to_bytes(c);
  EXPECT_EQ(compact::from_bytes<v::CommitUnit>(bytes), c);
  compact::Bytes bad = bytes;
  // The conversion follows these two fields, so adding up their encoded sizes finds its index
  // without a fixed offset.
  const std::size_t at = compact::to_bytes(c.input_shape).size() + compact::to_bytes(c.input_element_type).size();
  bad[at] = 3;  // the conversion index
  EXPECT_EQ(error_of([&] { compact::from_bytes<v::CommitUnit>(bad); }),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(OstrelCommitUnit, Rules) {
  npu_config::Config cfg = npu_config::ostrel();
  // With 32-byte words the alignments are checked in bytes: 8 Float32 elements make 32 and pass,
  // while 16 Int8 elements leave a remainder of 16. An alignment of 0 needs its own check because
  // 0 % 32 is 0 and would pass.
  cfg.sram_access_width = 32;
  struct Row {
    nc::ElementType type;
    std::uint64_t in_alignment, out_alignment;
    std::string want;
  } rows[] = {
      {nc::ElementType(nc::ElementKind::Int64), 32, 32, "invalid element type"},
      {nc::ElementType::bfloat16(), 32, 32, "invalid element type"},
      {nc::ElementType::new_int8(0, 1.0), 16, 32,
       "invalid tail shape alignment: self.input_shape.tail_shape_alignment() * element_bytes % sram_access_width "
       "(16) != 0 (0)"},
      {nc::ElementType::float32(), 8, 16, kNoError},
      {nc::ElementType::new_int8(0, 1.0), 32, 48, "invalid output_tail_shape_alignment(48)"},
      {nc::ElementType::new_int8(0, 1.0), 0, 32, "tail_shape_alignment of the commit unit input should not be 0"},
  };
  for (const auto& r : rows) {
    // Everything except the three fields set below keeps its default, and the accepting row shows
    // that verify needs no more than that.
    o::CommitUnit c;
    c.element_type = r.type;
    c.input_shape.tail_shape_alignment = r.in_alignment;
    c.output_tail_shape_alignment = r.out_alignment;
    EXPECT_EQ(error_of([&] { c.verify(cfg); }), r.want);
  }
}

TEST(OstrelCommitUnit, PermutesInSliceAxesAndRespacesTailBlocks) {
  const npu_config::Config cfg = small(npu_config::ostrel());
  o::CommitUnit c;
  c.element_type = nc::ElementType::new_int8(0, 1.0);
  c.input_shape = shape({2}, {2, 3}, {4}, 8);
  // A leaf of this generation carries no data: its position in the map names the in-slice axis of
  // the input, and the size comes from the input shape.
  c.axis_info_map = {o::Leaf{}, o::Leaf{}};
  c.padding_info_map = {{0, 0}, {0, 0}};
  c.axis_order = {1, 0};
  c.output_tail_shape_alignment = 16;
  const nc::BufferShape out = c.output_shape(cfg);
  // The input axis of size 3 now comes first, and the expected labels run 0, 1 in output order.
  EXPECT_EQ(out.in_slice_shape.inner,
            (std::vector<nc::AxisTagSize>{{nc::AxisTag::label("0"), 3}, {nc::AxisTag::label("1"), 2}}));
  EXPECT_EQ(out.tail_shape, c.input_shape.tail_shape);
  nc::Buffer output = filled(2 * 6 * 16, 0xEE);
  c.calculate(counting(2 * 6 * 8), output, cfg);
  // For s = 1, a = 1, b = 2, t = 3 the target is 96 + 5 x 16 + 3 = 179 and the source 48 + 5 x 8 +
  // 3 = 91, so the value is 92. Only the 4 tail elements of each 16-byte block are written.
  std::vector<std::uint8_t> want(2 * 6 * 16, 0xEE);
  for (int s = 0; s < 2; ++s)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 3; ++b)
        for (int t = 0; t < 4; ++t)
          want[s * 96 + (b * 2 + a) * 16 + t] = static_cast<std::uint8_t>(s * 48 + (a * 3 + b) * 8 + t + 1);
  const auto got = output.as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), want);
  // A leaf names an in-slice axis only.
  c.axis_order = {2};
  // Both maps grow together so that node 2 exists in each. What remains wrong is that the input
  // has just the in-slice axes 0 and 1.
  c.axis_info_map.push_back(o::Leaf{});
  c.padding_info_map.push_back({});
  EXPECT_EQ(error_of([&] { c.output_shape(cfg); }), "leaf axis node 2 is beyond the 2 in-slice axes");
}

TEST(OstrelCommitUnit, CompactAxisInfoMap) {
  o::CommitUnit c;
  c.axis_info_map = {o::Leaf{}, o::Merged{0, 2}};
  const compact::Bytes all = compact::to_bytes(c);
  const compact::Bytes head = compact::to_bytes(o::CommitUnit{c.input_shape, c.element_type, 0, {}, {}, {}});
  // The map takes 32 bytes: count 2, index 0, then index 1 with 0 and 2.
  EXPECT_EQ(all.size(), head.size() + 24);  // the empty map already holds its count
  EXPECT_EQ(compact::Bytes(all.end() - 32, all.end()),
            tu_test::cat({tu_test::u64(2), tu_test::u32(0), tu_test::u32(1), tu_test::u64(0), tu_test::u64(2)}));
  compact::Bytes bad = all;
  // Twenty bytes from the end is the low byte of the second node's variant index, just before its
  // two 8-byte children.
  bad[all.size() - 20] = 2;
  EXPECT_EQ(error_of([&] { compact::from_bytes<o::CommitUnit>(bad); }),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}
