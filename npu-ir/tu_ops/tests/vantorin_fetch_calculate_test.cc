// Second-generation fetch sequencer evaluation: gather modes, nibble padding, table lookup and
// element type conversions, with the refusals of malformed commands.
#include <gtest/gtest.h>

#include "npu_ir/tu_ops/vantorin/fetch_sequencer.h"
#include "tu_test_util.h"

using namespace npu_ir::tu_ops::vantorin;
using namespace tu_test;
namespace nc = npu_ir_common;
using nc::ElementKind;

namespace {

npu_config::Config one_slice() {
  npu_config::Config c = npu_config::vantorin();
  c.num_slices = 1;
  c.sram_access_width = 8;
  return c;
}

nc::AxisTag tag(const char* t) { return nc::AxisTag::label(t); }

// One slice of `source` elements read through `axes` (size, stride, tag) into alignment `a`.
FetchSequencer stage(nc::ElementType et, std::uint64_t source, std::vector<nc::AxisDesc> axes, std::uint64_t a,
                     std::int64_t base = 0) {
  FetchSequencer fs;
  fs.sequencer.source_shape.tail_shape.inner.emplace_back(tag("x"), source);
  fs.sequencer.source_shape.tail_shape_alignment = 1;
  fs.sequencer.element_type = std::move(et);
  fs.sequencer.projection = nc::Projection(std::move(axes), base);
  fs.sequencer.target_tail_shape_alignment = a;
  return fs;
}

Bytes run(const FetchSequencer& fs, const Bytes& input, const npu_config::Config& c = one_slice()) {
  nc::Tensor t = fs.calculate(nc::Buffer::from_slice<std::uint8_t>(input), c);
  auto b = t.buffer().as_bytes();
  return Bytes(b.begin(), b.end());
}

std::string fails(const FetchSequencer& fs, const Bytes& input, const npu_config::Config& c = one_slice()) {
  return error_of([&] { fs.calculate(nc::Buffer::from_slice<std::uint8_t>(input), c); });
}

const nc::ElementType kF8(ElementKind::Float8e4m3);
const Bytes kOneToEight{1, 2, 3, 4, 5, 6, 7, 8};

// Two rows "r" of four one-byte values "c".
FetchSequencer rows_of_four(std::uint64_t alignment) {
  return stage(kF8, 8, {nc::AxisDesc(2, 4, tag("r")), nc::AxisDesc(4, 1, tag("c"))}, alignment);
}

}  // namespace

TEST(VantorinFetchCalculate, GatherModes) {
  // From offset 2 the last two reads fall past the 8-byte slice: a tensor loop reads 0xFF there.
  FetchSequencer loop = stage(kF8, 8, {nc::AxisDesc(2, 4, tag("r")), nc::AxisDesc(4, 1, tag("c"))}, 4, 2);
  EXPECT_EQ(run(loop, kOneToEight), (Bytes{3, 4, 5, 6, 7, 8, 0xFF, 0xFF}));
  // An indirect loop takes the row offsets from its indices, and refuses reads past the slice.
  FetchSequencer indirect = loop;
  indirect.fetch_mode = IndirectLoop{tag("r"), {1, 0}};
  EXPECT_EQ(run(indirect, kOneToEight), (Bytes{4, 5, 6, 7, 3, 4, 5, 6}));
  indirect.fetch_mode = IndirectLoop{tag("r"), {0, 4}};
  EXPECT_EQ(fails(indirect, kOneToEight), "source offset 8 is outside its slice of 8 bytes");
  indirect.fetch_mode = IndirectLoop{tag("r"), {0}};
  EXPECT_EQ(fails(indirect, kOneToEight), "indirect_indices holds 1 indices for an axis of size 2");
  indirect.fetch_mode = IndirectLoop{tag("zz"), {0, 0}};
  EXPECT_EQ(fails(indirect, kOneToEight), "invalid indirect axis zz");

  EXPECT_EQ(fails(loop, Bytes(7)), "input slice length 7 != slice size 8");
  FetchSequencer refused = loop;
  refused.unverified = true;
  EXPECT_EQ(fails(refused, kOneToEight), "FetchSequencer is not verifed");
}

TEST(VantorinFetchCalculate, Padding) {
  const std::uint32_t pad = 0xB3B2B1B0;
  struct Row {
    const char* name;
    std::uint64_t alignment;
    LeftPadding left;
    RightPadding right;
    Bytes want;
  } rows[] = {
      {"four-byte word: the value itself", 4, Padding{4}, None{}, {0xB0, 0xB1, 0xB2, 0xB3, 5, 6, 7, 8}},
      {"two-byte word: the low half twice", 2, Padding{4}, None{}, {0xB0, 0xB1, 0xB0, 0xB1, 5, 6, 7, 8}},
      {"one-byte word: the low byte", 1, Padding{4}, None{}, {0xB0, 0xB0, 0xB0, 0xB0, 5, 6, 7, 8}},
      {"left 2 values: 4 nibbles of row 0", 4, Padding{2}, None{}, {0xB0, 0xB1, 3, 4, 5, 6, 7, 8}},
      {"nibble 8 takes nibble 0 again", 4, None{}, FixedValidCount{{0}}, {1, 2, 3, 4, 0xB0, 0xB1, 0xB2, 0xB3}},
      {"last row valid up to 3", 4, None{}, FixedValidCount{{3}}, {1, 2, 3, 4, 5, 6, 7, 0xB3}},
      {"second entry limits the row before", 4, None{}, FixedValidCount{{4, 1}}, {1, 0xB1, 0xB2, 0xB3, 5, 6, 7, 8}},
      {"valid count per row", 4, None{}, ValidCountPerAxis{{4, 1}, tag("r")}, {1, 2, 3, 4, 5, 0xB1, 0xB2, 0xB3}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FetchSequencer fs = rows_of_four(r.alignment);
    fs.padding = LastAxisPad{pad, tag("r"), r.left, r.right};
    EXPECT_EQ(run(fs, kOneToEight), r.want);
  }

  struct Bad {
    LastAxisPad pad;
    std::string error;
  } bad[] = {
      {LastAxisPad{pad, tag("zz"), None{}, None{}}, "invalid last axis zz"},
      {LastAxisPad{pad, tag("r"), None{}, ValidCountPerAxis{{1, 1}, tag("zz")}}, "invalid valid count axis zz"},
      {LastAxisPad{pad, tag("r"), None{}, ValidCountPerAxis{{1}, tag("r")}}, "valid_counts holds 1 counts for an axis of size 2"},
      {LastAxisPad{pad, tag("r"), None{}, FixedValidCount{}}, "FixedValidCount needs at least one valid count"},
      {LastAxisPad{pad, tag("r"), None{}, FixedValidCount{{0, 0}}}, kNoError},
      {LastAxisPad{pad, tag("r"), None{}, FixedValidCount{{0}}}, kNoError},
  };
  for (const auto& b : bad) {
    FetchSequencer fs = rows_of_four(8);  // K + v*c1 - v*8 = 8 + 0 - 16 is below zero
    fs.padding = b.pad;
    std::string want = b.error;
    if (std::get_if<FixedValidCount>(&b.pad.right_padding) &&
        std::get<FixedValidCount>(b.pad.right_padding).valid_counts.size() == 2)
      want = "the second-to-last valid limit of FixedValidCount is below zero";
    EXPECT_EQ(fails(fs, kOneToEight), want);
  }
}

TEST(VantorinFetchCalculate, TableLookUp) {
  // Two-byte fetched data are little-endian 16-bit indices; each selects a 4-byte Float32 entry.
  FetchSequencer fs = stage(nc::ElementType::bfloat16(), 2, {nc::AxisDesc(2, 1, tag("c"))}, 2);
  fs.fetch_mode = TableLookUp{{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}, nc::ElementType(), 1};
  nc::Tensor t = fs.calculate(nc::Buffer::from_slice<std::uint8_t>(Bytes{1, 0, 0, 0}), one_slice());
  EXPECT_EQ(t.element_type(), nc::ElementType());
  auto b = t.buffer().as_bytes();
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0xB0, 0xB1, 0xB2, 0xB3, 0xA0, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(fails(fs, Bytes{2, 0, 0, 0}), "table index 2 lies outside the table of 8 bytes");
}

TEST(VantorinFetchCalculate, Conversions) {
  auto per_tensor = [](nc::ElementType to) { return FetchConversion(DequantizePerTensor{std::move(to)}); };
  nc::ElementType f32, bf16 = nc::ElementType::bfloat16(), i32 = nc::ElementType::int32_unit_scale();
  // Four zero points over the one axis; only the first two are ever used.
  nc::QuantizationInfo four;
  for (std::int32_t zp = 0; zp < 4; ++zp)
    four.quantization_parameters.push_back(nc::QuantizationParameter::from_scale_and_zero_point(ElementKind::Int8, 1, zp));
  four.axes = {nc::AxisIndex(0)};
  nc::ElementType zps0123(ElementKind::Int8, four);
  ASSERT_EQ(zps0123.zero_points(), (std::vector<std::int32_t>{0, 1, 2, 3}));
  auto words = [](std::initializer_list<std::uint32_t> ws, int width) {
    Bytes out;
    for (auto w : ws) out = cat({out, le(w, width)});
    return out;
  };
  struct Row {
    const char* name;
    nc::ElementType from;
    FetchConversion conversion;
    Bytes input;
    Bytes want;
  } rows[] = {
      {"Bfloat16 to Float32", bf16, per_tensor(f32), words({0x0001, 0x8001, 0x7F81, 0x3F80, 0xFFC1, 0x7F80, 0xFF80, 0x807F}, 2),
       words({0, 0x80000000, 0x7FC00000, 0x3F800000, 0x7FC00000, 0x7F800000, 0xFF800000, 0x80000000}, 4)},
      {"Float32 to Bfloat16", f32, per_tensor(bf16),
       words({0x3F808000, 0x3F818000, 0x3F808001, 0xFFC12345, 0x00000001, 0x80000001, 0x40490FDB, 0xC0000000}, 4),
       words({0x3F80, 0x3F82, 0x3F81, 0x7FC0, 0x0000, 0x8000, 0x4049, 0xC000}, 2)},
      {"Float16 to Float32", nc::ElementType(ElementKind::Float16), per_tensor(f32),
       words({0x3C00, 0x0001, 0xFC00, 0x7C01, 0x8001, 0x03FF, 0xFE00, 0x7BFF}, 2),
       words({0x3F800000, 0x33800000, 0xFF800000, 0x7FC00000, 0xB3800000, 0x387FC000, 0x7FC00000, 0x477FE000}, 4)},
      {"Float8e4m3 to Float32", kF8, per_tensor(f32), Bytes{0x38, 0x7F}, words({0x3F800000, 0x7FC00000}, 4)},
      {"Float8e5m2 to Float32", nc::ElementType(ElementKind::Float8e5m2), per_tensor(f32), Bytes{0x3C, 0x7C},
       words({0x3F800000, 0x7F800000}, 4)},
      {"Int8 to Int32 less the zero point", nc::ElementType::new_int8(3, 1.0), per_tensor(i32), Bytes{5, 0xFF},
       words({2, static_cast<std::uint32_t>(-4)}, 4)},
      {"Int16 to Int32 keeps the values", nc::ElementType(ElementKind::Int16, nc::QuantizationInfo{{nc::QuantizationParameter::from_scale_and_zero_point(ElementKind::Int16, 1, 100)}, {}}),
       per_tensor(i32), words({5, 0xFFFE}, 2), words({5, static_cast<std::uint32_t>(-2)}, 4)},
      {"DoubleInt4 to Int32 low nibble first", nc::ElementType::new_double_int4(0, 1.0), per_tensor(i32), Bytes{0xF7},
       words({7, static_cast<std::uint32_t>(-1)}, 4)},
      {"per-axis zero points alternate 0, 1", zps0123, DequantizePerAxis{i32, tag("c")}, Bytes{10, 10, 10, 10},
       words({10, 9, 10, 9}, 4)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::uint64_t n = r.input.size() / r.from.size();
    FetchSequencer fs = stage(r.from, n, {nc::AxisDesc(n, 1, tag("c"))}, n);
    fs.conversion = r.conversion;
    nc::Tensor t = fs.calculate(nc::Buffer::from_slice<std::uint8_t>(r.input), one_slice());
    auto b = t.buffer().as_bytes();
    EXPECT_EQ(Bytes(b.begin(), b.end()), r.want);
    EXPECT_EQ(t.element_type(), fs.output_element_type());
  }

  FetchSequencer widen = stage(nc::ElementType::new_double_int4(0, 1.0), 1, {nc::AxisDesc(1, 1, tag("c"))}, 1);
  widen.conversion = per_tensor(i32);
  EXPECT_EQ(widen.calculate(nc::Buffer::from_slice<std::uint8_t>(Bytes{0xF7}), one_slice()).shape().as_buffer_shape().tail_shape.sizes(),
            std::vector<std::uint64_t>{2});

  FetchSequencer fs = stage(zps0123, 4, {nc::AxisDesc(4, 1, tag("c"))}, 4);
  fs.conversion = per_tensor(f32);
  EXPECT_EQ(fails(fs, Bytes{1, 2, 3, 4}), "unsupported fetch type conversion");
  fs.conversion = per_tensor(nc::ElementType::new_int8(0, 1.0));
  EXPECT_EQ(fails(fs, Bytes{1, 2, 3, 4}), "should be FetchConversion::None");
  fs.conversion = DequantizePerAxis{i32, tag("zz")};
  EXPECT_EQ(fails(fs, Bytes{1, 2, 3, 4}), "invalid quantization axis zz");
  npu_config::Config ostrel = npu_config::ostrel();
  ostrel.num_slices = 1;
  fs.conversion = per_tensor(i32);
  EXPECT_EQ(fails(fs, Bytes{1, 2, 3, 4}, ostrel), "fetch conversion not supported in ostrel");
}

// Blocks of L fetched values alternate between the two zero points.
TEST(VantorinFetchCalculate, ZeroPointsAlternateByBlock) {
  const std::vector<std::int32_t> two = {1, 3}, one = {1};
  std::vector<std::int32_t> out;
  for (std::uint64_t j = 0; j < 4; ++j) out.push_back(FetchSequencer::remove_zero_point(5, j, 2, two));
  EXPECT_EQ(out, (std::vector<std::int32_t>{4, 4, 2, 2}));
  // The counter may start anywhere: 7 lies in the second block of 4.
  EXPECT_EQ(FetchSequencer::remove_zero_point(5, 7, 4, two), 2);
  EXPECT_EQ(FetchSequencer::remove_zero_point(5, 3, 4, one), 4);
  EXPECT_EQ(error_of([&] { FetchSequencer::remove_zero_point(5, 4, 4, one); }), "zero-point index 1 beyond the 1 zero points");
  EXPECT_EQ(error_of([&] { FetchSequencer::remove_zero_point(5, 0, 0, two); }), "zero-point stride should not be 0");
  const std::vector<std::int32_t> far = {-2147483647};
  EXPECT_EQ(error_of([&] { FetchSequencer::remove_zero_point(5, 0, 1, far); }), "attempt to subtract with overflow");
}
