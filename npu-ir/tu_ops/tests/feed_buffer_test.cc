// Feed buffers of both generations: row size, output layout, rules, the lane gather with its shifts,
// padding values, block transpose and 4-bit packing, and the stored forms.
#include <gtest/gtest.h>

#include <functional>

#include "npu_ir/tu_ops/ostrel/feed_buffer.h"
#include "npu_ir/tu_ops/vantorin/feed_buffer.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"
#include "opunit_test_util.h"
#include "tu_test_util.h"

namespace v = npu_ir::tu_ops::vantorin;
namespace o = npu_ir::tu_ops::ostrel;
namespace nc = npu_ir_common;
using namespace opunit_test;
using tu_test::error_of;
using tu_test::kNoError;
using v::initial_operation::Slice;
using v::initial_operation::ZeroPadLeft;

namespace {

// The worked example: 4 rows of 8 Int8 values, windows of 3 at step 1, 6 frames, tiled twice.
v::FeedBuffer example() {
  v::FeedBuffer fb;
  fb.input_shape = shape({}, {4}, {8}, 8);
  fb.element_type = nc::ElementType::new_int8(0, 1.0);
  fb.operations = {ZeroPadLeft{0}};
  fb.sliding = v::Sliding{3, {6}, 1};
  fb.tilings = {2};
  fb.num_channels = 1;
  return fb;
}

o::FeedBuffer ostrel_example() {
  v::FeedBuffer e = example();
  o::FeedBuffer fb;
  fb.input_shape = e.input_shape;
  fb.element_type = e.element_type;
  fb.operations = {o::ZeroPadLeft{0}};
  fb.sliding = o::Sliding{3, {6}, 1};
  fb.tilings = {2};
  return fb;
}

// Input value of row h at position p: distinct, never the lowest value or the zero point.
std::uint8_t value(std::uint64_t h, std::uint64_t p) { return static_cast<std::uint8_t>(1 + h * 16 + p); }

nc::Buffer example_input() {
  std::vector<std::uint8_t> in;
  for (std::uint64_t h = 0; h < 4; ++h)
    for (std::uint64_t p = 0; p < 8; ++p) in.push_back(value(h, p));
  return bytes(in);
}

// What position p of row h reads: before the row the zero point 0, the row itself, up to the next
// fetch word (`word` elements) the lowest value 0x80, then the zero point.
std::uint8_t expected_at(std::uint64_t h, std::int64_t p, std::int64_t word) {
  if (p < 0) return 0;
  if (p < 8) return value(h, static_cast<std::uint64_t>(p));
  return p < word ? 0x80 : 0;
}

// Checks every output element (h, f, r, j) of the example layout, j < alignment, against the shift
// (offset - amount) of lane h.
void expect_windows(const nc::Tensor& out, std::uint64_t align, std::int64_t word,
                    const std::function<std::int64_t(std::uint64_t)>& shift) {
  auto b = out.buffer().as_bytes();
  ASSERT_EQ(b.size(), 4u * 6 * 2 * align);
  for (std::uint64_t h = 0; h < 4; ++h)
    for (std::uint64_t f = 0; f < 6; ++f)
      for (std::uint64_t r = 0; r < 2; ++r)
        for (std::uint64_t j = 0; j < align; ++j) {
          const std::uint8_t want = j < 3 ? expected_at(h, static_cast<std::int64_t>(f + j) + shift(h), word) : 0;
          ASSERT_EQ(b[((h * 6 + f) * 2 + r) * align + j], want) << "h " << h << " f " << f << " r " << r << " j " << j;
        }
}

}  // namespace

TEST(FeedBuffer, WorkedExampleLayoutAndRowSizes) {
  const auto cfg = vantorin1();
  v::FeedBuffer fb = example();
  EXPECT_EQ(fb.fed_row_size(cfg), 8u);
  nc::BufferShape out = fb.output_shape(cfg);
  EXPECT_EQ(sizes(out.in_slice_shape), (std::vector<std::uint64_t>{4, 6, 2}));
  EXPECT_EQ(sizes(out.tail_shape), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(out.tail_shape_alignment, 64u);
  EXPECT_EQ(fb.num_frame_and_tiling_axes(), 2);
  EXPECT_EQ(fb.flits_per_row(cfg), 1);

  // A Slice shortens the fed row; ZeroPadLeft lengthens it up to the shift register.
  fb.operations = {Slice{2}};
  EXPECT_EQ(fb.fed_row_size(cfg), 6u);
  fb.operations = {ZeroPadLeft{200}};
  EXPECT_EQ(fb.fed_row_size(cfg), 96u);
  // The second generation takes the largest row over all operations; the first only the first.
  fb.operations = {Slice{2}, ZeroPadLeft{1}};
  EXPECT_EQ(fb.fed_row_size(cfg), 9u);
  EXPECT_EQ(fb.fed_row_size(ostrel1()), 6u);

  // Without frame sizes there is one window per row, still on a frame axis (of size 1).
  fb.sliding.frame_sizes = {};
  EXPECT_EQ(sizes(fb.output_shape(cfg).in_slice_shape), (std::vector<std::uint64_t>{4, 1, 2}));
  // Frame sizes [1, 4] keep a single frame axis of 4 but count as two frame axes.
  fb = example();
  fb.sliding.frame_sizes = {2, 3};
  EXPECT_EQ(sizes(fb.output_shape(cfg).in_slice_shape), (std::vector<std::uint64_t>{4, 2, 3, 2}));
  fb.sliding.frame_sizes = {1, 4};
  EXPECT_EQ(sizes(fb.output_shape(cfg).in_slice_shape), (std::vector<std::uint64_t>{4, 4, 2}));
  EXPECT_EQ(fb.num_frame_and_tiling_axes(), 3);
}

TEST(FeedBuffer, LanesShiftAndPadRows) {
  const auto cfg = vantorin1();
  struct Case {
    std::vector<v::InitialOperation> ops;
    std::function<std::int64_t(std::uint64_t)> shift;  // offset - amount of lane h
  } cases[] = {
      {{ZeroPadLeft{0}}, [](std::uint64_t) { return 0; }},
      {{ZeroPadLeft{1}}, [](std::uint64_t) { return -1; }},
      {{Slice{2}}, [](std::uint64_t) { return 2; }},
      {{ZeroPadLeft{0}, Slice{1}}, [](std::uint64_t h) { return static_cast<std::int64_t>(h % 2); }},
  };
  for (const auto& c : cases) {
    v::FeedBuffer fb = example();
    fb.operations = c.ops;
    SCOPED_TRACE(npu_utils::debug_string(c.ops));
    nc::Tensor out = fb.calculate(example_input(), cfg);
    EXPECT_EQ(out.shape().as_buffer_shape(), fb.output_shape(cfg));
    expect_windows(out, 64, 32, c.shift);
  }
}

TEST(FeedBuffer, PartitionsReadTheirOwnRows) {
  // Two slices of 2 rows each: every slice's windows come from its own rows.
  const auto cfg = with_slices(npu_config::vantorin(), 2);
  v::FeedBuffer fb = example();
  fb.input_shape = shape({2}, {2}, {8}, 8);
  fb.tilings = {};
  nc::BufferShape out = fb.output_shape(cfg);
  EXPECT_EQ(sizes(out.partitioning_shape), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(sizes(out.in_slice_shape), (std::vector<std::uint64_t>{2, 6}));
  auto b = bytes_of(fb.calculate(example_input(), cfg).buffer());
  ASSERT_EQ(b.size(), 2u * 2 * 6 * 64);
  for (std::uint64_t p = 0; p < 2; ++p)
    for (std::uint64_t h = 0; h < 2; ++h)
      for (std::uint64_t f = 0; f < 6; ++f)
        for (std::uint64_t j = 0; j < 3; ++j)
          EXPECT_EQ(b[((p * 2 + h) * 6 + f) * 64 + j], expected_at(p * 2 + h, static_cast<std::int64_t>(f + j), 32));
}

TEST(FeedBuffer, Bfloat16MovesTwoByteElements) {
  // Fetch words of 16 elements, a MAC width of 32: positions 8..15 read negative infinity, which
  // windows starting two elements late reach.
  v::FeedBuffer fb = example();
  fb.element_type = nc::ElementType::bfloat16();
  fb.operations = {Slice{2}};
  fb.tilings = {};
  std::vector<std::uint8_t> in;
  for (std::uint16_t i = 0; i < 32; ++i) in.insert(in.end(), {static_cast<std::uint8_t>(i + 1), 0x3F});
  auto b = bytes_of(fb.calculate(bytes(in), vantorin1()).buffer());
  ASSERT_EQ(b.size(), 4u * 6 * 32 * 2);
  for (std::uint64_t h = 0; h < 4; ++h)
    for (std::uint64_t f = 0; f < 6; ++f)
      for (std::uint64_t j = 0; j < 3; ++j) {
        const std::uint64_t at = ((h * 6 + f) * 32 + j) * 2, p = f + j + 2;
        const std::uint16_t got = static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
        EXPECT_EQ(got, p < 8 ? 0x3F00 + h * 8 + p + 1 : 0xFF80) << h << " " << f << " " << j;
      }
}

TEST(FeedBuffer, EmptyRowsReadZeroPointsOnly) {
  // Rows of no elements need no fetch word: every window reads the zero point (here 5).
  v::FeedBuffer fb = example();
  fb.input_shape = shape({}, {4}, {0}, 8);
  fb.element_type = nc::ElementType::new_int8(5, 1.0);
  auto b = bytes_of(fb.calculate(nc::Buffer(), vantorin1()).buffer());
  ASSERT_EQ(b.size(), 4u * 6 * 2 * 64);
  for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], i % 64 < 3 ? 5 : 0) << i;
}

TEST(FeedBuffer, RowsBeyondTheShiftRegisterAreCut) {
  // 100 Int8 values exceed the 96 of the shift register: window 96 at step 1 sees values 0..95.
  v::FeedBuffer fb;
  fb.input_shape = shape({}, {1}, {100}, 4);
  fb.element_type = nc::ElementType::new_int8(0, 1.0);
  fb.operations = {ZeroPadLeft{0}};
  fb.sliding = v::Sliding{98, {}, 1};
  fb.num_channels = 1;
  std::vector<std::uint8_t> in(100);
  for (std::size_t i = 0; i < 100; ++i) in[i] = static_cast<std::uint8_t>(i + 1);
  nc::Tensor out = fb.calculate(bytes(in), vantorin1());
  auto b = out.buffer().as_bytes();
  for (std::size_t j = 0; j < 98; ++j) EXPECT_EQ(b[j], j < 96 ? j + 1 : 0) << j;
}

TEST(FeedBuffer, BlockTransposeRewritesRunsOfRows) {
  // Int8 with mac_width 64: runs of 32 values read as 2 rows of 16 become 16 rows of 2.
  v::FeedBuffer fb;
  fb.input_shape = shape({}, {1}, {64}, 64);
  fb.element_type = nc::ElementType::new_int8(0, 1.0);
  fb.operations = {ZeroPadLeft{0}};
  fb.sliding = v::Sliding{64, {}, 1};
  fb.num_channels = 1;
  fb.input_transpose = true;
  std::vector<std::uint8_t> in(64);
  for (std::size_t i = 0; i < 64; ++i) in[i] = static_cast<std::uint8_t>(i + 1);
  auto b = bytes_of(fb.calculate(bytes(in), vantorin1()).buffer());
  for (std::size_t q = 0; q < 2; ++q)
    for (std::size_t kk = 0; kk < 16; ++kk)
      for (std::size_t cc = 0; cc < 2; ++cc) EXPECT_EQ(b[q * 32 + kk * 2 + cc], in[q * 32 + cc * 16 + kk]);

  // A row that is no whole number of runs (narrow fetch words leave it at 8) cannot be transposed.
  auto narrow = vantorin1();
  narrow.fetch_network_width = 8;
  fb.input_shape = shape({}, {1}, {8}, 8);
  fb.sliding = v::Sliding{8, {}, 1};
  EXPECT_EQ(error_of([&] { fb.calculate(bytes(std::vector<std::uint8_t>(8, 1)), narrow); }),
            "split (axis_index: 0, inner_size: 16) is not valid on shape(TaggedShape([t0=8]))");
}

TEST(FeedBuffer, Int4IsUnpackedForTheWorkAndPackedAgain) {
  v::FeedBuffer fb;
  fb.input_shape = shape({}, {1}, {4}, 4);
  fb.element_type = nc::ElementType::new_int4(0, 1.0);
  fb.operations = {ZeroPadLeft{1}};
  fb.sliding = v::Sliding{4, {}, 1};
  fb.num_channels = 1;
  // Values 1, -2, 3, -4: low nibble first.
  nc::Tensor out = fb.calculate(bytes({0xE1, 0xC3}), vantorin1());
  EXPECT_EQ(out.element_type().kind(), nc::ElementKind::Int4);
  EXPECT_EQ(out.shape().as_buffer_shape().tail_shape_alignment, 128u);
  auto b = bytes_of(out.buffer());
  ASSERT_EQ(b.size(), 64u);
  // The row moves one place: zero point, 1, -2, 3.
  EXPECT_EQ(b[0], 0x10);
  EXPECT_EQ(b[1], 0x3E);
  EXPECT_EQ(b[2], 0x00);
}

TEST(FeedBuffer, FirstGenerationWorkedExample) {
  const auto cfg = ostrel1();
  o::FeedBuffer fb = ostrel_example();
  nc::BufferShape out = fb.output_shape(cfg);
  EXPECT_EQ(sizes(out.in_slice_shape), (std::vector<std::uint64_t>{4, 6, 2}));
  EXPECT_EQ(out.tail_shape_alignment, 32u);
  expect_windows(fb.calculate(example_input(), cfg), 32, 16, [](std::uint64_t) { return 0; });

  fb.operations = {o::Slice{2}, o::ZeroPadLeft{0}};
  EXPECT_EQ(fb.fed_row_size(cfg), 6u);
  expect_windows(fb.calculate(example_input(), cfg), 32, 16, [](std::uint64_t h) { return h % 2 == 0 ? 2 : 0; });

  // Without a left margin a lane cannot pad on the left, yet the layout is still computed.
  fb.operations = {o::ZeroPadLeft{1}};
  EXPECT_EQ(fb.fed_row_size(cfg), 9u);
  EXPECT_EQ(error_of([&] { fb.calculate(example_input(), cfg); }),
            "feed buffer: ZeroPadLeft amount 1 exceeds the left margin of 0");

  // Int4 is not unpacked: the typed view refuses it, while the layout doubles the MAC width.
  fb.operations = {o::ZeroPadLeft{0}};
  fb.element_type = nc::ElementType::new_int4(0, 1.0);
  EXPECT_EQ(fb.output_shape(cfg).tail_shape_alignment, 64u);
  EXPECT_NE(error_of([&] { fb.calculate(bytes(std::vector<std::uint8_t>(16, 0)), cfg); }).find("Invalid type reference of"),
            std::string::npos);
}

TEST(FeedBuffer, RefusesBrokenRecords) {
  const auto cfg = vantorin1();
  struct Case {
    std::function<void(v::FeedBuffer&)> change;
    std::string error;
  } cases[] = {
      {[](v::FeedBuffer& f) { f.operations.clear(); }, "feed buffer: operations should not be empty"},
      {[](v::FeedBuffer& f) { f.operations = {Slice{9}}; }, "feed buffer: slice offset 9 exceeds the row of 8 elements"},
      {[](v::FeedBuffer& f) { f.operations = {ZeroPadLeft{8}}; },
       "feed buffer: ZeroPadLeft amount 8 exceeds the left margin of 7"},
      {[](v::FeedBuffer& f) { f.element_type = nc::ElementType(nc::ElementKind::Float32); },
       "feed buffer does not support element type f32"},
      {[](v::FeedBuffer& f) { f.sliding.frame_sizes = {0}; }, "feed buffer: frame sizes should not be 0"},
      {[](v::FeedBuffer& f) { f.sliding.step = 0; }, "feed buffer: step should not be 0"},
      {[](v::FeedBuffer& f) { f.sliding.window_size = 0; }, "feed buffer: window_size should not be 0"},
      {[](v::FeedBuffer& f) { f.input_shape.tail_shape_alignment = 0; },
       "feed buffer: input tail_shape_alignment should not be 0"},
      {[](v::FeedBuffer& f) { f.input_shape.tail_shape.inner.clear(); }, "feed buffer: input shape should have a tail axis"},
      {[](v::FeedBuffer& f) { f.num_channels = 0; }, "feed buffer: num_channels should not be 0"},
      {[](v::FeedBuffer& f) { f.initial_shift_dim = v::shift_dim::Some{4}; },
       "feed buffer: initial_shift_dim 4 names no axis of the output"},
      {[](v::FeedBuffer& f) { f.initial_shift_dim = v::shift_dim::Some{3}; },
       "feed buffer: the shift axis should not be the window axis"},
      // [1, 4] counts two frame axes: the default shift axis would lie before the first axis.
      {[](v::FeedBuffer& f) { f.sliding.frame_sizes = {1, 4}; },
       "feed buffer: the output has no axis left for the default shift axis"},
  };
  for (const auto& c : cases) {
    v::FeedBuffer fb = example();
    c.change(fb);
    EXPECT_EQ(error_of([&] { fb.calculate(example_input(), cfg); }), c.error);
  }
  // The input must hold exactly the bytes of its shape, an empty buffer included.
  EXPECT_NE(error_of([&] { example().calculate(bytes({1, 2, 3}), cfg); }).find("Invalid buffer length(3 B)"),
            std::string::npos);
  EXPECT_EQ(error_of([&] { example().calculate(nc::Buffer(), cfg); }), "feed buffer: input of 0 B != 32 B of its shape");
}

TEST(FeedBuffer, FlitsPerRow) {
  const auto cfg = vantorin1();
  struct Case {
    std::uint64_t tail, channels;
    std::string want;  // the count, or the error
  } cases[] = {
      {8, 1, "1"},      {64, 1, "2"},   {64, 2, "1"},
      {4, 1, "feed buffer: a row of 4 bytes is no whole number of SRAM words"},
      {8, 0, "feed buffer: a fetch-network flit holds no SRAM word"},
      {8192, 1, "feed buffer: 256 flits per row exceed 255"},
  };
  for (const auto& c : cases) {
    v::FeedBuffer fb = example();
    fb.input_shape = shape({}, {1}, {c.tail}, 1);
    fb.num_channels = c.channels;
    std::string got;
    const std::string error = error_of([&] { got = std::to_string(fb.flits_per_row(cfg)); });
    EXPECT_EQ(error == kNoError ? got : error, c.want) << c.tail;
  }
}

TEST(FeedBuffer, DebugTextAndCompactForm) {
  namespace compact = npu_utils::compact;
  using tu_test::cat;
  using tu_test::u32;
  using tu_test::u64;
  v::FeedBuffer fb = example();
  fb.initial_shift_dim = v::shift_dim::Some{2};
  const std::string text = npu_utils::debug_string(fb);
  EXPECT_NE(text.find("operations: [ZeroPadLeft { amount: 0 }], sliding: Sliding { window_size: 3, frame_sizes: [6], "
                      "step: 1 }, tilings: [2], num_channels: 1, input_transpose: false, output_shape: "),
            std::string::npos);
  EXPECT_NE(text.find(", initial_shift_dim: Some { initial_shift_dim: 2 } }"), std::string::npos);
  // A failing output shape prints its error in its place.
  v::FeedBuffer broken = example();
  broken.operations.clear();
  EXPECT_NE(npu_utils::debug_string(broken).find("output_shape: Err("), std::string::npos);

  const auto head = compact::to_bytes(fb.input_shape), et = compact::to_bytes(fb.element_type);
  const auto want = cat({head, et, u64(1), u32(0), u64(0), u64(3), u64(1), u64(6), u64(1), u64(1), u64(2), u64(1),
                         {0}, u32(1), u64(2)});
  EXPECT_EQ(compact::to_bytes(fb), want);
  EXPECT_EQ(compact::from_bytes<v::FeedBuffer>(want), fb);
  // None takes only its index; an index of 2 is refused.
  fb.initial_shift_dim = v::shift_dim::None{};
  EXPECT_EQ(compact::to_bytes(fb).size(), want.size() - 8);
  auto bad = want;
  bad[bad.size() - 12] = 2;
  EXPECT_NE(error_of([&] { compact::from_bytes<v::FeedBuffer>(bad); }).find("variant index 0 <= i < 2"),
            std::string::npos);
}
