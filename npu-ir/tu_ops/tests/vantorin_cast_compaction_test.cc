// Cast compaction: derived input type and layout, the per-type casts, run padding and the
// refusals of unusable inputs.
#include "npu_ir/tu_ops/vantorin/cast_compaction.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

#include "npu_utils/text.h"
#include "tu_test_util.h"

using namespace npu_ir::tu_ops::vantorin;
namespace nc = npu_ir_common;
using nc::AxisTag;
using nc::AxisTagSize;
using nc::ElementKind;
using nc::ElementType;

namespace {

nc::TaggedShape axes(std::initializer_list<std::uint64_t> sizes) {
  nc::TaggedShape t;
  for (auto s : sizes) t.inner.emplace_back(AxisTag(), s);
  return t;
}

nc::BufferShape shape(std::initializer_list<std::uint64_t> in_slice, std::initializer_list<std::uint64_t> tail,
                      std::uint64_t alignment) {
  nc::BufferShape s;
  s.in_slice_shape = axes(in_slice);
  s.tail_shape = axes(tail);
  s.tail_shape_alignment = alignment;
  return s;
}

CommitSlicer slicer(nc::BufferShape in, ElementType out, std::uint64_t count) {
  CommitSlicer c;
  c.input_shape = std::move(in);
  c.output_element_type = std::move(out);
  c.compaction_count = count;
  return c;
}

nc::Buffer words(const std::vector<std::uint32_t>& w) { return nc::Buffer::from_slice<std::uint32_t>(w); }
std::uint32_t f32(float x) { return std::bit_cast<std::uint32_t>(x); }

std::vector<std::uint8_t> bytes_of(const nc::Tensor& t) {
  auto b = t.buffer().as_bytes();
  return {b.begin(), b.end()};
}

ElementType int8() { return ElementType::new_int8(0, 1.0); }

}  // namespace

TEST(CastCompaction, InputTypeAndRatioFollowTheOutputType) {
  struct Row {
    ElementType out;
    ElementType in;
    std::uint64_t ratio;
  } rows[] = {
      {int8(), ElementType::new_int32(1.0), 4},
      {ElementType(ElementKind::Int16, nc::QuantizationInfo{{{-32768, 32767}}, {}}), ElementType::new_int32(1.0), 2},
      {ElementType::new_int4(0, 1.0), ElementType::new_int32(1.0), 8},
      {ElementType::bfloat16(), ElementType::float32(), 2},
      {ElementType(ElementKind::Float16), ElementType::float32(), 2},
      {ElementType(ElementKind::Float8e4m3), ElementType::float32(), 4},
      {ElementType(ElementKind::Float8e5m2), ElementType::float32(), 4},
  };
  for (const auto& r : rows) {
    const CommitSlicer c = slicer(shape({}, {8}, 8), r.out, 1);
    EXPECT_EQ(c.input_element_type(), r.in) << npu_utils::debug_string(r.out);
    EXPECT_EQ(c.compaction_ratio(), r.ratio) << npu_utils::debug_string(r.out);
  }

  const CommitSlicer u8 = slicer(shape({}, {8}, 8), ElementType::new_uint8(0, 1.0), 1);
  const std::string want = "unsupported output element type " + npu_utils::debug_string(u8.output_element_type);
  EXPECT_EQ(tu_test::error_of([&] { u8.input_element_type(); }), want);
  EXPECT_EQ(tu_test::error_of([&] { u8.output_shape(); }), want);
  EXPECT_EQ(tu_test::error_of([&] { u8.calculate(words({1})); }), want);
  EXPECT_THROW(u8.compaction_ratio(), npu::Panic);
  EXPECT_NE(npu_utils::debug_string(u8).find("input_element_type: Err("), std::string::npos);
}

TEST(CastCompaction, OutputShape) {
  // Count 1 keeps the axes and only scales the alignment.
  nc::BufferShape one = slicer(shape({5}, {8}, 8), int8(), 1).output_shape();
  EXPECT_EQ(one, shape({5}, {8}, 32));

  // Count 2: a leading "cast_compaction" tail axis, the last in-slice axis halved rounding up.
  nc::BufferShape two = slicer(shape({3, 5}, {8}, 8), ElementType::bfloat16(), 2).output_shape();
  nc::BufferShape want = shape({3, 3}, {8}, 16);
  want.tail_shape.inner.insert(want.tail_shape.inner.begin(), AxisTagSize(AxisTag::from_label("cast_compaction"), 2));
  EXPECT_EQ(two, want);

  // No in-slice axes: count 0 divides nothing; with in-slice axes it is refused.
  EXPECT_NO_THROW(slicer(shape({}, {8}, 8), int8(), 0).output_shape());
  EXPECT_THROW(slicer(shape({4}, {8}, 8), int8(), 0).output_shape(), npu::Error);
  EXPECT_THROW(slicer(shape({4}, {8}, std::uint64_t{1} << 62), int8(), 1).output_shape(), npu::Error);
}

TEST(CastCompaction, EachRunIsPaddedToTheOutputTailBlock) {
  // Aligned input tail 32, count 2, Int8: runs of 64 values, each followed by 64 zero bytes.
  const CommitSlicer c = slicer(shape({4}, {32}, 32), int8(), 2);
  std::vector<std::uint32_t> in(128);
  for (std::uint32_t i = 0; i < in.size(); ++i) in[i] = 250 + i;  // wraps past 255
  const nc::Tensor t = c.calculate(words(in));
  EXPECT_EQ(t.shape(), nc::TensorShape(c.output_shape()));
  const auto out = bytes_of(t);
  ASSERT_EQ(out.size(), 256u);
  for (std::size_t run = 0; run < 2; ++run) {
    for (std::size_t k = 0; k < 128; ++k) {
      const std::uint8_t want = k < 64 ? static_cast<std::uint8_t>(in[run * 64 + k]) : 0;
      ASSERT_EQ(out[run * 128 + k], want) << "run " << run << " position " << k;
    }
  }

  // A slice that is no multiple of the run ends with a short run: S = 6, G = 4, P = 8.
  const CommitSlicer s = slicer(shape({3}, {2}, 2), int8(), 2);
  const auto short_runs = bytes_of(s.calculate(words({1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(short_runs, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0}));
}

TEST(CastCompaction, ElementCasts) {
  const float nan_payload = std::bit_cast<float>(0xFFC12345u);
  struct Row {
    ElementType out;
    std::vector<std::uint32_t> in;
    std::vector<std::uint8_t> want;  // the first bytes of the output
  } rows[] = {
      {int8(), {300, static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-129)}, {44, 0xFF, 127}},
      {ElementType(ElementKind::Int16, nc::QuantizationInfo{{{-32768, 32767}}, {}}),
       {65536 + 5, static_cast<std::uint32_t>(-32769)},
       {5, 0, 0xFF, 0x7F}},
      // 4-bit values 1, -1, 15 -> -1, 9 -> -7, 8 -> -8, packed low nibble first.
      {ElementType::new_int4(0, 1.0), {1, static_cast<std::uint32_t>(-1), 15, 9, 8, 0}, {0xF1, 0x9F, 0x08}},
      {ElementType::bfloat16(), {f32(1.0f), f32(nan_payload), 0x00000001u, 0x80000001u, f32(1.00390625f)},
       {0x80, 0x3F, 0xC0, 0x7F, 0x00, 0x00, 0x00, 0x80, 0x80, 0x3F}},
      {ElementType(ElementKind::Float16), {f32(std::numeric_limits<float>::quiet_NaN()), f32(1.0f)},
       {0x00, 0x7E, 0x00, 0x3C}},
      {ElementType(ElementKind::Float8e4m3), {f32(1.0f), f32(1000.0f)}, {0x38, 0x7E}},
      {ElementType(ElementKind::Float8e5m2), {f32(1.0f), f32(-std::numeric_limits<float>::infinity())}, {0x3C, 0xFC}},
  };
  for (const auto& r : rows) {
    std::vector<std::uint32_t> in = r.in;
    in.resize(8, 0);
    const nc::Tensor t = slicer(shape({}, {8}, 8), r.out, 1).calculate(words(in));
    EXPECT_EQ(t.element_type().kind(), r.out.kind());
    const auto out = bytes_of(t);
    ASSERT_GE(out.size(), r.want.size());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.want.size())), r.want)
        << npu_utils::debug_string(r.out);
    // Everything after the given words is zero: converted zeros and padding alike.
    for (std::size_t k = r.want.size(); k < out.size(); ++k) ASSERT_EQ(out[k], 0) << k;
  }
}

TEST(CastCompaction, RefusesUnusableInputs) {
  EXPECT_THROW(slicer(shape({}, {8}, 8), int8(), 1).calculate(nc::Buffer::from_slice<std::uint8_t>(std::vector<std::uint8_t>(6))),
               npu::Error);
  EXPECT_THROW(slicer(shape({0}, {8}, 8), int8(), 1).calculate(words({1})), npu::Error);
  EXPECT_THROW(slicer(shape({}, {8}, 8), int8(), 0).calculate(words({1})), npu::Error);
  // An input longer than the layout says would overrun the output: refused before writing.
  EXPECT_THROW(slicer(shape({1}, {8}, 8), int8(), 1).calculate(words(std::vector<std::uint32_t>(64))), npu::Error);
  // A record that describes an enormous output is refused, not allocated.
  EXPECT_THROW(slicer(shape({1}, {8}, std::uint64_t{1} << 36), int8(), 1).calculate(words({1})), npu::Error);
  // An empty input gives a tensor without data.
  EXPECT_TRUE(bytes_of(slicer(shape({1}, {8}, 8), int8(), 1).calculate(words({}))).empty());
}
