// Second-generation fetch sequencer and fetch unit: conversion from the mirror with its failure
// chains, the optional buffer, compact forms, the output shape and the debug text.
#include "npu_ir/tu_ops/vantorin/fetch_sequencer.h"

#include <gtest/gtest.h>

#include "npu_ir/tu_ops/proxy.h"
#include "npu_ir/tu_ops/vantorin/load_register_file.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"
#include "tu_test_util.h"

using namespace npu_ir::tu_ops::vantorin;
using namespace tu_test;
namespace tu = npu_ir::tu_ops;
namespace tp = npu_ir::tu_ops::proxy;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
namespace nc = npu_ir_common;
namespace compact = npu_utils::compact;

namespace {

// Paths are compared as text, with the spaces around each "::". They appear in two kinds of chain
// link: a failure inside the named type, and an object that is present but has no variant chosen.
const char* kModePath = "crate :: proxy :: tu_ops :: vantorin :: FetchMode";
const char* kConversionPath = "crate :: proxy :: tu_ops :: vantorin :: FetchConversion";
const char* kPaddingPath = "crate :: proxy :: tu_ops :: vantorin :: FetchPadding";
const char* kLeftPath = "crate :: proxy :: tu_ops :: vantorin :: LeftPadding";
const char* kRightPath = "crate :: proxy :: tu_ops :: vantorin :: RightPadding";
// Innermost link of a chain when a number does not fit its narrower target, such as 65536 for a
// 16-bit index or 256 for a table byte.
const std::string kIntError = "out of range integral type conversion attempted";

// Nested messages travel in the mirror as encoded bytes, so a test can place a valid tag or a
// broken one in the same field.
Bytes tag_bytes(const char* t) { return nc::AxisTag::label(t).to_proto_bytes(); }
// A lone 0xff is a varint whose continuation bit promises another byte, so decoding stops with an
// error whichever message is expected.
const Bytes kBadBytes{0xff};

// Every field but the mode stays unset. Unset fields convert to their defaults, so a failure seen
// through this helper comes from the mode.
vp::FetchSequencer with_mode(vp::FetchMode mode) {
  vp::FetchSequencer m;
  m.fetch_mode = std::move(mode);
  return m;
}

}  // namespace

// An absent choice field falls back to a default: a plain tensor loop, no buffer, no padding, no
// conversion. Present fields with no variant inside are a different case and are refused in the
// tests below.
TEST(VantorinFetchSequencer, MessageWithOnlyASequencer) {
  tu::Sequencer seq;
  seq.element_type = nc::ElementType::bfloat16();
  seq.target_tail_shape_alignment = 8;
  vp::FetchSequencer m;
  m.sequencer = seq.to_proxy();
  FetchSequencer fs = FetchSequencer::try_from_proxy(m);
  EXPECT_EQ(fs.sequencer, seq);
  EXPECT_EQ(fs.fetch_mode, FetchMode(TensorLoop{}));
  EXPECT_FALSE(fs.buffer.is_some());
  EXPECT_EQ(fs.padding, FetchPadding(None{}));
  EXPECT_EQ(fs.conversion, FetchConversion(None{}));
  EXPECT_FALSE(fs.unverified);
}

TEST(VantorinFetchSequencer, FetchModeConversion) {
  // The tag is valid here, so the indices are the only part that can fail.
  auto indirect = [](std::vector<std::uint32_t> idx) {
    return with_mode(vp::FetchMode{vp::IndirectLoopInner{tag_bytes("k"), std::move(idx)}});
  };
  // The value type is passed as raw bytes so that it can be broken on its own or together with the
  // table.
  auto table = [](std::vector<std::uint32_t> t, Bytes value_type) {
    return with_mode(vp::FetchMode{vp::TableLookUpInner{std::move(t), std::move(value_type), 3}});
  };
  // The mirror holds 32-bit indices and the converted loop holds 16-bit ones. 65535 is the largest
  // that fits, and 65536 below is the first refused.
  EXPECT_EQ(std::get<IndirectLoop>(FetchSequencer::try_from_proxy(indirect({0, 65535})).fetch_mode).indirect_indices,
            (std::vector<std::uint16_t>{0, 65535}));
  // Chains run from the outside in: the field of the sequencer, the path of the choice type, the
  // field of the chosen variant, then the cause.
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(indirect({65536})); }),
            (std::vector<std::string>{failed("fetch_mode"), failed(kModePath), failed("indirect_indices"), kIntError}));
  // An empty index list is legal and stays an indirect loop; it does not turn into another mode.
  auto empty = FetchSequencer::try_from_proxy(indirect({}));
  EXPECT_TRUE(std::get<IndirectLoop>(empty.fetch_mode).indirect_indices.empty());

  Bytes f32 = nc::ElementType().to_proto_bytes();
  // Table entries narrow from 32 bits to a byte, so 255 is the upper bound, while the duplication
  // count passes through unchanged.
  auto look = std::get<TableLookUp>(FetchSequencer::try_from_proxy(table({255, 0}, f32)).fetch_mode);
  EXPECT_EQ(look.table, (std::vector<std::uint8_t>{255, 0}));
  EXPECT_EQ(look.table_dup_count, 3u);
  // The table is checked before value_type.
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(table({256}, kBadBytes)); }),
            (std::vector<std::string>{failed("fetch_mode"), failed(kModePath), failed("table"), kIntError}));
  // With a table that fits, conversion gets as far as the value type. Link 2 is the variant's
  // field, after the sequencer field and the type path.
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(table({1}, kBadBytes)); })[2], failed("value_type"));
  // A mode that is present but holds no variant is an error with a chain of only two links,
  // whereas an absent mode becomes the tensor loop.
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(with_mode(vp::FetchMode{})); }),
            (std::vector<std::string>{failed("fetch_mode"), empty_object(kModePath)}));
}

TEST(VantorinFetchSequencer, ConversionAndPaddingConversion) {
  vp::FetchSequencer m;
  // The conversion is set but empty, which must not be read as None.
  m.conversion = vp::FetchConversion{};
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(m); }),
            (std::vector<std::string>{failed("conversion"), empty_object(kConversionPath)}));
  // Both fields are broken and element_type is reported, which fixes the order of the checks. The
  // next case repairs that field and the failure moves on to axis.
  m.conversion = vp::FetchConversion{vp::DequantizePerAxisInner{kBadBytes, kBadBytes}};
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(m); })[2], failed("element_type"));
  m.conversion = vp::FetchConversion{vp::DequantizePerAxisInner{nc::ElementType::bfloat16().to_proto_bytes(), kBadBytes}};
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(m); })[2], failed("axis"));
  m.conversion = vp::FetchConversion{vp::DequantizePerAxisInner{nc::ElementType::bfloat16().to_proto_bytes(), tag_bytes("c")}};
  EXPECT_EQ(FetchSequencer::try_from_proxy(m).conversion,
            FetchConversion(DequantizePerAxis{nc::ElementType::bfloat16(), nc::AxisTag::label("c")}));

  // The pad value is the largest 32-bit number, so a narrowing or sign change on the way would
  // show. The axis defaults to a valid tag and the two sides may be absent.
  auto pad = [](std::optional<vp::LeftPadding> left, std::optional<vp::RightPadding> right, Bytes axis = tag_bytes("r")) {
    vp::FetchSequencer s;
    s.padding = vp::FetchPadding{vp::LastAxisPadInner{0xffffffffu, std::move(axis), std::move(left), std::move(right)}};
    return s;
  };
  // A side left absent converts to None, on the left and on the right alike.
  LastAxisPad plain = std::get<LastAxisPad>(FetchSequencer::try_from_proxy(pad(std::nullopt, std::nullopt)).padding);
  EXPECT_EQ(plain.pad_value, 0xffffffffu);
  EXPECT_EQ(plain.left_padding, LeftPadding(None{}));
  EXPECT_EQ(plain.right_padding, RightPadding(None{}));
  // A left padding of 0 remains Padding{0} and is not folded into None, so the two stay distinct
  // values.
  LastAxisPad counted = std::get<LastAxisPad>(
      FetchSequencer::try_from_proxy(pad(vp::LeftPadding{vp::PaddingInner{0}}, vp::RightPadding{vp::FixedValidCountInner{}}))
          .padding);
  EXPECT_EQ(counted.left_padding, LeftPadding(Padding{0}));
  EXPECT_EQ(counted.right_padding, RightPadding(FixedValidCount{}));

  // Absent sides are fine, but a present side without a variant fails. The nested choice adds two
  // links of its own below the padding path.
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(pad(vp::LeftPadding{}, std::nullopt)); }),
            (std::vector<std::string>{failed("padding"), failed(kPaddingPath), failed("left_padding"),
                                      empty_object(kLeftPath)}));
  // Link 3 is the path of the nested right-hand choice, after padding, its path and right_padding.
  // The broken bytes are the axis of the valid count, one level further in.
  EXPECT_EQ(proxy_chain([&] {
              FetchSequencer::try_from_proxy(pad(std::nullopt, vp::RightPadding{vp::ValidCountPerAxisInner{{1}, kBadBytes}}));
            })[3],
            failed(kRightPath));
  // Both sides are absent here, so the broken axis of the padding itself is what fails.
  EXPECT_EQ(proxy_chain([&] { FetchSequencer::try_from_proxy(pad(std::nullopt, std::nullopt, kBadBytes)); })[2],
            failed("last_axis"));
}

// An absent wrapper and an explicit unit variant both mean no buffer.
TEST(VantorinFetchSequencer, OptionBuffer) {
  EXPECT_FALSE(tu::OptionBuffer::try_from_proxy(std::nullopt).is_some());
  EXPECT_FALSE(tu::OptionBuffer::try_from_proxy(tp::OptionBuffer{tp::Unit{}}).is_some());
  // A present buffer of zero bytes is not the same as no buffer, and the compact form keeps them
  // apart: variant 1 plus a zero length is 12 bytes, while none is the 4-byte index 0 alone.
  tu::OptionBuffer empty = tu::OptionBuffer::try_from_proxy(tp::OptionBuffer{tp::SomeInner{}});
  ASSERT_TRUE(empty.is_some());
  EXPECT_EQ(empty.inner->len(), 0u);
  EXPECT_EQ(compact::to_bytes(empty), cat({u32(1), u64(0)}));
  EXPECT_EQ(compact::to_bytes(tu::OptionBuffer{}), u32(0));
  // Four bytes of variant index, eight of length and three of content make 15, and serialized_size
  // must predict the same number without drifting from the writer.
  Bytes abc = cat({u32(1), u64(3), Bytes{0x61, 0x62, 0x63}});
  tu::OptionBuffer some = tu::OptionBuffer::try_from_proxy(tp::OptionBuffer{tp::SomeInner{{0x61, 0x62, 0x63}}});
  EXPECT_EQ(compact::to_bytes(some), abc);
  EXPECT_EQ(compact::serialized_size(some), abc.size());
  EXPECT_EQ(compact::from_bytes<tu::OptionBuffer>(abc), some);
}

// A choice is written as a 32-bit variant index followed by its fields, and a list as a 64-bit
// length followed by its elements. Reordering the variants would therefore change the stored form.
TEST(VantorinFetchSequencer, CompactForms) {
  Bytes f32 = compact::to_bytes(nc::ElementType());
  EXPECT_EQ(compact::to_bytes(FetchMode(TableLookUp{{1, 2}, nc::ElementType(), 3})),
            cat({u32(2), u64(2), Bytes{1, 2}, f32, u64(3)}));
  EXPECT_EQ(compact::to_bytes(LeftPadding(Padding{2})), cat({u32(1), u64(2)}));
  EXPECT_EQ(compact::to_bytes(RightPadding(None{})), u32(0));
  // Each of these two choices has three variants, so index 3 is the first one outside the range.
  EXPECT_EQ(error_of([] { compact::from_bytes<RightPadding>(u32(3)); }),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(error_of([] { compact::from_bytes<FetchConversion>(u32(3)); }),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");

  // Every part gets a distinctive value, so a field lost or swapped on the round trip breaks the
  // equality below.
  FetchSequencer fs;
  fs.sequencer.target_tail_shape_alignment = 4;
  fs.buffer.inner = nc::Buffer::from_slice<std::uint8_t>(std::vector<std::uint8_t>{7});
  fs.fetch_mode = IndirectLoop{nc::AxisTag::label("k"), {1, 258}};
  fs.padding = LastAxisPad{5, nc::AxisTag::label("r"), Padding{1}, ValidCountPerAxis{{2, 3}, nc::AxisTag::label("v")}};
  fs.conversion = DequantizePerAxis{nc::ElementType::bfloat16(), nc::AxisTag::label("c")};
  fs.unverified = true;
  Bytes bytes = compact::to_bytes(fs);
  // The leading fields are spelled out in order: sequencer, buffer, then mode. The buffer is index
  // 1, length 1, byte 7. The mode is index 1, the tag, and two 16-bit indices in little-endian
  // order: 258 is 0x0102 and gives 2, 1.
  Bytes head = cat({compact::to_bytes(fs.sequencer), u32(1), u64(1), Bytes{7}, u32(1),
                    compact::to_bytes(nc::AxisTag::label("k")), u64(2), Bytes{1, 0, 2, 1}});
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(compact::serialized_size(fs), bytes.size());
  FetchSequencer back = compact::from_bytes<FetchSequencer>(bytes);
  // Equality holds although the flag differs: fs has unverified set and back does not. The flag is
  // neither stored in the compact form nor part of the comparison.
  EXPECT_EQ(back, fs);
  EXPECT_FALSE(back.unverified);
}

TEST(VantorinFetchSequencer, OutputShapeAndType) {
  // Two slices match the partitioning axis of 2 that make adds, and a word of 8 keeps the shapes
  // small enough to follow by hand.
  npu_config::Config c = npu_config::vantorin();
  c.num_slices = 2;
  c.sram_access_width = 8;
  // Sizes and strides run from the outermost axis inward and are read in step, so strides needs an
  // entry for each size.
  auto make = [](std::vector<std::uint64_t> sizes, std::vector<std::int64_t> strides, std::uint64_t alignment,
                 nc::ElementType et) {
    FetchSequencer fs;
    // Without a partitioning shape whose volume fits the slices, the output shape is an error, as
    // the debug text test shows.
    fs.sequencer.source_shape.partitioning_shape.inner.emplace_back(nc::AxisTag::label("p"), 2);
    std::vector<nc::AxisDesc> axes;
    for (std::size_t i = 0; i < sizes.size(); ++i) axes.emplace_back(sizes[i], strides[i], nc::AxisTag::label("a" + std::to_string(i)));
    fs.sequencer.projection = nc::Projection(axes);
    fs.sequencer.target_tail_shape_alignment = alignment;
    fs.sequencer.element_type = et;
    return fs;
  };
  nc::ElementType f8(nc::ElementKind::Float8e4m3);

  // An aligned tail of whole words is the target shape itself.
  FetchSequencer whole = make({4, 16}, {16, 1}, 16, f8);
  EXPECT_EQ(whole.output_shape(c), whole.sequencer.target_shape(c));

  // A padded tail of 3 in rows of 4 is merged and re-split into words of 8.
  nc::BufferShape realigned = make({2, 3}, {4, 1}, 4, f8).output_shape(c);
  // Two rows of 4 padded elements make 8, exactly one word, so both axes move into the tail and
  // nothing is left in the slice shape.
  EXPECT_TRUE(realigned.in_slice_shape.inner.empty());
  EXPECT_EQ(realigned.tail_shape.sizes(), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(realigned.tail_shape_alignment, 8u);

  // Three rows of 4 make 12 elements, which words of 8 cannot divide.
  EXPECT_EQ(error_of([&] { make({3, 3}, {4, 1}, 4, f8).output_shape(c); }),
            "slice volume of output shape should be multiple of word size");

  // DoubleInt4 widened to Int32 doubles the innermost tail axis and the alignment.
  FetchSequencer widen = make({2, 16}, {16, 1}, 16, nc::ElementType(nc::ElementKind::DoubleInt4, {}));
  widen.conversion = DequantizePerTensor{nc::ElementType::int32_unit_scale()};
  EXPECT_EQ(widen.output_element_type(), nc::ElementType::int32_unit_scale());
  nc::BufferShape wide = widen.output_shape(c);
  // The tail of 16 becomes 32. The outer axis of 2 stays out of the tail and is not doubled.
  EXPECT_EQ(wide.tail_shape.sizes(), std::vector<std::uint64_t>{32});
  EXPECT_EQ(wide.tail_shape_alignment, 32u);

  // A table lookup gives the output the table's value type in place of the sequencer's element
  // type, even when the table is empty.
  FetchSequencer lookup = make({16}, {1}, 16, f8);
  lookup.fetch_mode = TableLookUp{{}, nc::ElementType::bfloat16(), 0};
  EXPECT_EQ(lookup.output_element_type(), nc::ElementType::bfloat16());
}

// Output shape and output type are computed while the text is built. The partitioning shape is
// missing here, so the shape prints as Err with its message instead of throwing out of the debug
// call.
TEST(VantorinFetchSequencer, DebugText) {
  FetchSequencer fs;
  fs.sequencer.target_tail_shape_alignment = 8;
  fs.sequencer.element_type = nc::ElementType::bfloat16();
  fs.fetch_mode = TableLookUp{{1, 2}, nc::ElementType(nc::ElementKind::Float8e4m3), 3};
  // A buffer is set, yet the expected text has no entry for it. The output type printed is the
  // table's Float8e4m3, not the sequencer's bfloat16.
  fs.buffer.inner = nc::Buffer::allocate(2);
  std::string text = npu_utils::debug_string(fs);
  EXPECT_EQ(text, "FetchSequencer { fetch_mode: TableLookUp { table: [1, 2], value_type: Float8e4m3, table_dup_count: 3 }, "
                  "output_shape: Err(\"invalid partitioning shape volume\"), output_element_type: Float8e4m3, "
                  "sequencer: " + npu_utils::debug_string(fs.sequencer) + ", conversion: None }");
}

TEST(VantorinFetchUnit, Conversion) {
  // An absent unit and a unit with both parts absent convert to the same default.
  EXPECT_EQ(FetchUnit::try_from_proxy(std::nullopt), FetchUnit{});
  EXPECT_EQ(FetchUnit::try_from_proxy(vp::FetchUnit{}), FetchUnit{});
  // Both parts are broken and the sequencer is reported, so it is converted first. Once it is
  // reset it counts as absent and takes its default, and the network's failure comes through.
  vp::FetchUnit both_bad;
  both_bad.fetch_sequencer = with_mode(vp::FetchMode{});
  both_bad.fetch_network = vp::FetchNetwork{};
  both_bad.fetch_network->broadcast_kind = vp::BroadcastKind{};
  EXPECT_EQ(proxy_chain([&] { FetchUnit::try_from_proxy(both_bad); })[0], failed("fetch_sequencer"));
  both_bad.fetch_sequencer.reset();
  EXPECT_EQ(proxy_chain([&] { FetchUnit::try_from_proxy(both_bad); })[0], failed("fetch_network"));

  // The unit's text is composed from the texts of its two parts, so a change to either format
  // carries over here.
  FetchUnit u;
  u.fetch_network.flit_size = 32;
  EXPECT_EQ(npu_utils::debug_string(u), "FetchUnit { fetch_sequencer: " + npu_utils::debug_string(u.fetch_sequencer) +
                                            ", fetch_network: " + npu_utils::debug_string(u.fetch_network) + " }");
}
