// First-generation fetch sequencer: the gather into the target layout, the padding rules and the
// refusal of malformed commands.
#include "npu_ir/tu_ops/ostrel/fetch_sequencer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "npu_utils/testing.h"
#include "npu_utils/text.h"

using namespace npu_ir::tu_ops;
using namespace npu_ir::tu_ops::ostrel;
namespace nc = npu_ir_common;

namespace {

nc::AxisTag tag(const char* t) { return nc::AxisTag::label(t); }

// Two slices of 32 one-byte elements each. The projection walks rows "r" (stride 8) of 8 bytes "c".
struct Fixture {
  npu_config::Config config = npu_config::ostrel();
  FetchSequencer fs;

  Fixture(std::uint64_t rows = 4, std::int64_t base = 0) {
    config.num_slices = 2;
    config.sram_access_width = 8;
    Sequencer& s = fs.sequencer;
    s.source_shape.partitioning_shape.inner.emplace_back(tag("p"), 2);
    s.source_shape.tail_shape.inner.emplace_back(tag("x"), 32);
    s.source_shape.tail_shape_alignment = 1;
    s.element_type = nc::ElementType(nc::ElementKind::Float8e4m3);
    s.projection = nc::Projection({nc::AxisDesc(rows, 8, tag("r")), nc::AxisDesc(8, 1, tag("c"))}, base);
    s.target_tail_shape_alignment = 8;
  }
  static nc::Buffer input() {
    std::vector<std::uint8_t> v(64);
    std::iota(v.begin(), v.end(), 1);  // no zero bytes, so every zero in the output was written as 0
    return nc::Buffer::from_slice<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> run() const {
    nc::Tensor t = fs.calculate(input(), config);
    auto b = t.buffer().as_bytes();
    return {b.begin(), b.end()};
  }
};

std::string calculate_error(const Fixture& f, const nc::Buffer& in = Fixture::input()) {
  return npu_utils::testing::error_of([&] { f.fs.calculate(in, f.config); });
}

}  // namespace

TEST(OstrelFetchSequencer, GathersIntoTheTargetLayoutAndZeroesUnreachedBytes) {
  // Rows of 3 bytes from offset 1 every 8 bytes; the tail of 3 is aligned to 4, leaving a gap.
  Fixture f;
  f.fs.sequencer.projection = nc::Projection({nc::AxisDesc(2, 8, tag("r")), nc::AxisDesc(3, 1, tag("c"))}, 1);
  f.fs.sequencer.target_tail_shape_alignment = 4;
  f.fs.sequencer.source_shape.tail_shape.inner[0].size = 32;
  nc::Tensor t = f.fs.calculate(Fixture::input(), f.config);
  EXPECT_EQ(t.shape(), nc::TensorShape(f.fs.output_shape(f.config)));
  auto b = t.buffer().as_bytes();
  std::vector<std::uint8_t> got(b.begin(), b.end());
  EXPECT_EQ(got, (std::vector<std::uint8_t>{2, 3, 4, 0, 10, 11, 12, 0, 34, 35, 36, 0, 42, 43, 44, 0}));
}

TEST(OstrelFetchSequencer, WideElementsMoveWhole) {
  // Bfloat16: element offsets become byte offsets, both bytes of an element travel together.
  Fixture f;
  f.fs.sequencer.element_type = nc::ElementType::bfloat16();
  f.fs.sequencer.source_shape.tail_shape.inner[0].size = 16;
  f.fs.sequencer.projection = nc::Projection({nc::AxisDesc(2, 8, tag("r")), nc::AxisDesc(2, -1, tag("c"))}, 1);
  f.fs.sequencer.target_tail_shape_alignment = 2;
  nc::Tensor t = f.fs.calculate(Fixture::input(), f.config);
  auto b = t.buffer().as_bytes();
  // Elements 1, 0, 9, 8 of each slice (reversed pairs), as byte pairs.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8), (std::vector<std::uint8_t>{3, 4, 1, 2, 19, 20, 17, 18}));
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 8, b.end()), (std::vector<std::uint8_t>{35, 36, 33, 34, 51, 52, 49, 50}));
}

TEST(OstrelFetchSequencer, PaddingRules) {
  // H rows of M = 8 bytes per slice, span I = 8; sram_access_width W = 8.
  struct Row {
    const char* name;
    std::uint64_t rows;
    std::optional<std::uint64_t> left, right;
    std::set<std::size_t> zeroed;  // byte indices of slice 0; slice 1 repeats them
  } rows[] = {
      {"absent paddings zero nothing", 4, std::nullopt, std::nullopt, {}},
      {"left 3 zeroes the start of row 0", 4, 3, std::nullopt, {0, 1, 2}},
      {"right not above W zeroes row H-2 and the end of row H-1", 4, std::nullopt, 2,
       {16, 17, 18, 19, 20, 21, 22, 23, 26, 27, 28, 29, 30, 31}},
      {"right W+5 leaves 5 valid in row H-2", 4, std::nullopt, 13, {21, 22, 23}},
      {"one row: left and last-row rules on row 0", 1, 1, 6, {0, 6, 7}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f(r.rows);
    f.fs.padding = LastAxisPad{tag("r"), r.left, r.right};
    std::vector<std::uint8_t> got = f.run();
    const std::size_t slice = got.size() / 2;
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::size_t s = i / slice, k = i % slice;
      std::uint8_t source = static_cast<std::uint8_t>(1 + s * 32 + k);
      EXPECT_EQ(got[i], r.zeroed.count(k) ? 0 : source) << "byte " << i;
    }
  }
}

TEST(OstrelFetchSequencer, EmptyOutputGivesAnEmptyTensor) {
  Fixture f(0);
  f.fs.padding = LastAxisPad{tag("r"), 1, 1};
  nc::Tensor t = f.fs.calculate(Fixture::input(), f.config);
  EXPECT_EQ(t.buffer().len(), 0u);
}

TEST(OstrelFetchSequencer, RefusesMalformedCommands) {
  Fixture bad_axis;
  bad_axis.fs.padding = LastAxisPad{nc::AxisTag::label_stride("w", 2), 1, std::nullopt};
  EXPECT_EQ(calculate_error(bad_axis), "invalid last axis w_2");

  Fixture negative(4, -1);
  EXPECT_EQ(calculate_error(negative), "out of range integral type conversion attempted");

  Fixture beyond(4, 1);  // the last row reads one byte past its slice
  EXPECT_EQ(calculate_error(beyond), "source offset 32 is outside its slice of 32 bytes");

  Fixture f;
  EXPECT_EQ(calculate_error(f, nc::Buffer::allocate(63)), "input length 63 is not a multiple of num_slices 2");
  EXPECT_EQ(calculate_error(f, nc::Buffer::allocate(62)), "input slice length 31 != slice size 32");

  Fixture zero_alignment;
  zero_alignment.fs.sequencer.target_tail_shape_alignment = 0;
  EXPECT_EQ(calculate_error(zero_alignment), "target_tail_shape_alignment should not be 0");

  Fixture partitions;
  partitions.config.num_slices = 4;
  EXPECT_EQ(calculate_error(partitions, nc::Buffer::allocate(64)), "invalid partitioning shape volume");
}

TEST(OstrelFetchSequencer, DebugTextShowsDerivedShapeNotBufferOrPadding) {
  Fixture f;
  f.fs.buffer = nc::Buffer::allocate(3);
  f.fs.padding = LastAxisPad{tag("r"), 1, std::nullopt};
  std::string text = npu_utils::debug_string(f.fs);
  // The global configuration has 64 slices: the output shape's error stands in its place.
  EXPECT_EQ(text, "FetchSequencer { output_shape: Err(\"invalid partitioning shape volume\"), "
                  "output_element_type: Float8e4m3, sequencer: " + npu_utils::debug_string(f.fs.sequencer) + " }");
  EXPECT_NE(npu_utils::debug_string(f.fs.sequencer).find("target_shape: Err("), std::string::npos);
}
