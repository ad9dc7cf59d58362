// Stored forms of shapes: the compact binary form and the protobuf messages and bytes.
#include <gtest/gtest.h>

#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/shape_proto.h"
#include "npu_utils/testing.h"

namespace npu_ir_common {
namespace {

namespace compact = npu_utils::compact;
namespace pb = npu_utils::proto;
using npu_utils::ProxyError;
using Bytes = std::vector<uint8_t>;

using npu_utils::testing::error_of;

// The 62 bytes are a 4-byte kind index, an 8-byte entry count, four entries of 12 bytes each (4
// for the axis, 8 for the size) and two one-byte flags: 4 + 8 + 48 + 2. Numbers are little-endian
// and of fixed width, so any change to this sum breaks the reading of shapes already stored.
TEST(ShapeCompactTest, LabeledShapeTakes62BytesAndReadsBack) {
  TensorShape s = TensorShape::from_four_sizes(1, 224, 224, 3);
  Bytes b = compact::to_bytes(s);
  ASSERT_EQ(b.size(), 62u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  // The first entry starts at offset 12, after the kind index and the count: axis index 3 with
  // size 1, which is the first argument of from_four_sizes.
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 24), (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(compact::from_bytes<TensorShape>(b), s);
  Bytes bad = b;
  // Byte 0 is the low byte of the kind index. Valid indices are 0 to 10, so 11 is the first
  // refused value; adding a shape kind moves this limit and the message with it.
  bad[0] = 11;
  EXPECT_EQ(error_of([&] { compact::from_bytes<TensorShape>(bad); }),
            "invalid value: integer `11`, expected variant index 0 <= i < 11");
  Bytes axis10 = b;
  // Offset 12 holds the low byte of the first axis index. Axes run from 0 to 9, one fewer than the
  // shape kinds, so here 10 is already out of range.
  axis10[12] = 10;
  EXPECT_EQ(error_of([&] { compact::from_bytes<TensorShape>(axis10); }),
            "invalid value: integer `10`, expected variant index 0 <= i < 10");
  // Without its last byte the input ends inside the closing flags, after a complete size map, so
  // the reader has to check for the end on every field and not just on the map.
  EXPECT_EQ(error_of([&] { compact::from_bytes<TensorShape>(Bytes(b.begin(), b.end() - 1)); }),
            "io error: unexpected end of file");
}

TEST(ShapeCompactTest, EveryKindRoundTrips) {
  auto tag = [](const char* l, uint64_t s) { return AxisTagSize(AxisTag::label_stride(l, 2), s); };
  // The fields get values other than zero or false where they can: a field that writer and reader
  // both forgot would otherwise come back equal by its default and go unnoticed.
  LoweredFilterShape f;
  f.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 2}};
  f.filter_layout = FilterLayout::ChannelPartitioned;
  f.dpe_slice_width = 7;
  f.batch_last = true;
  f.reg_slice_out_slice_batch = 40;
  std::vector<TensorShape> shapes = {
      TensorShape(),
      LoweredActivationShape{AxisSizeMap{{Axis::Batch, 1}, {Axis::Width, 3}}, 1, 32},
      f,
      LoweredBiasShape{AxisSizeMap{{Axis::Width, 3}}, 1, 2, 3, true},
      LoweredTableShape{AxisSizeMap{{Axis::BatchOuter, 4}}},
      TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 3}),
      TensorShape::undetermined(3),
      DynamicShape{DynamicShape::Determined{{2, 5}}},
      ProjectionShape{Projection({AxisDesc(2, 8, AxisTag::label("p"))}, 0), Projection(),
                      Projection({AxisDesc(5, 1, AxisTag())}, 0), 8},
      BufferShape{TaggedShape({tag("a", 2)}), TaggedShape(), TaggedShape({tag("b", 5)}), 4},
      TaggedShape({tag("x", 4)}),
      StridedShape{{AxisTagSizeStride(AxisTag::label("W"), 4, 3)}, 9},
  };
  for (const auto& s : shapes) {
    Bytes b = compact::to_bytes(s);
    // The size is computed separately from the writing, so the two must agree for each kind; a
    // field added to one and not the other shows up here.
    EXPECT_EQ(b.size(), compact::serialized_size(s));
    EXPECT_EQ(compact::from_bytes<TensorShape>(b), s) << s.debug();
  }
}

// The writer takes these shapes without complaint and the check sits in the readers. Both stored
// forms must refuse the same shapes, or a bad one could enter through the other form.
TEST(ShapeCompactTest, StoredShapesThatWouldBreakLaterAreRefused) {
  std::vector<TensorShape> bad = {
      LoweredActivationShape{AxisSizeMap{{Axis::Width, 3}}, 0, 0},
      LoweredActivationShape{AxisSizeMap{{Axis::Width, 3}}, 2, 32},
      ProjectionShape{Projection(), Projection(), Projection(), 0},
      StridedShape{{AxisTagSizeStride(AxisTag(), 4, -1)}, 0},
      StridedShape{{AxisTagSizeStride(AxisTag(), 0, 1)}, 0},
      BufferShape{TaggedShape(), TaggedShape(), TaggedShape(), 0},
      [] {
        LoweredFilterShape f;
        // Setting batch_last on an otherwise default filter shape is refused. The filter that
        // round-trips in the test above also sets dpe_slice_width to 7 and
        // reg_slice_out_slice_batch to 40.
        f.batch_last = true;
        return f;
      }(),
  };
  for (const auto& s : bad) {
    Bytes b = compact::to_bytes(s);
    EXPECT_THROW(compact::from_bytes<TensorShape>(b), compact::DecodeError) << s.debug();
    EXPECT_THROW(tensor_shape_from_proxy(tensor_shape_to_proxy(s)), ProxyError) << s.debug();
  }
}

TEST(AxisProtoTest, TagMessagesAndEmptyOneof) {
  // The default tag is not zero bytes: it writes the key of oneof field 1 with length 0. That key
  // is what tells it apart from a tag with no member set, which is refused below.
  EXPECT_EQ(AxisTag().to_proto_bytes(), (Bytes{0x0a, 0x00}));
  EXPECT_EQ(AxisTag::label("w").to_proto_bytes(), (Bytes{0x12, 0x05, 0x0a, 0x03, 0x0a, 0x01, 0x77}));
  // Byte 0x1a is field 3 with a length of 7: five bytes for the nested label, then 0x10 0x02 for
  // the stride.
  EXPECT_EQ(AxisTag::label_stride("w", 2).to_proto_bytes(), (Bytes{0x1a, 0x07, 0x0a, 0x03, 0x0a, 0x01, 0x77, 0x10, 0x02}));
  // A negative stride is sign-extended to 64 bits before it is written as a varint, so -1 takes 10
  // bytes: 2 for the outer key and length, 5 for the label, 1 for the stride key and 10 for the
  // value.
  EXPECT_EQ(AxisTag::label_stride("w", -1).to_proto_bytes().size(), 2u + 5 + 1 + 10);
  EXPECT_EQ(AxisTag::from_proto_bytes(Bytes{0x12, 0x00}), AxisTag::label(""));
  for (const auto& t : {AxisTag(), AxisTag::label("H/o"), AxisTag::label_stride("C", -4)})
    EXPECT_EQ(AxisTag::from_proto_bytes(t.to_proto_bytes()), t);
  // An empty oneof is refused in the byte form too, as in every nested use.
  try {
    AxisTag::from_proto_bytes(Bytes{});
    ADD_FAILURE();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to convert `crate :: proxy :: axis :: AxisTag`",
                                                   "empty object `crate :: proxy :: axis :: AxisTag`"}));
  }
  // Width has the value 0, which proto3 leaves out, so its message is empty and empty input must
  // read back as Width and not as an error.
  EXPECT_EQ(Axis(Axis::Width).to_proto_bytes(), Bytes{});
  EXPECT_EQ(Axis::from_proto_bytes(Bytes{}), Axis::Width);
  // Value 10 is one past the last axis. The byte route and the direct conversion refuse it with
  // different names in the message, and both texts are fixed here.
  EXPECT_EQ(error_of([] { Axis::from_proto_bytes(Bytes{0x08, 0x0a}); }), "invalid ident `Axis`");
  EXPECT_EQ(error_of([] { Axis::try_from_proto(10); }), "invalid ident `crate :: proxy :: shape :: Axis`");
  EXPECT_EQ(error_of([] { LayoutConversionType::from_proto_bytes(Bytes{0x08, 0x04}); }),
            "invalid ident `LayoutConversionType`");
  EXPECT_EQ((HeightWidth{3, 1}).to_proto_bytes(), (Bytes{0x08, 0x03, 0x10, 0x01}));
  // Zero fields are skipped one by one: only field 1 (0x08) and field 3 (0x18) are written, and
  // the reader has to tell them apart by key, not by position.
  EXPECT_EQ((Padding{1, 0, 2, 0}).to_proto_bytes(), (Bytes{0x08, 0x01, 0x18, 0x02}));
  EXPECT_EQ(PadValue().to_proto_bytes(), Bytes{});
  EXPECT_EQ(error_of([] { PadValue::from_proto_bytes(Bytes{0x08, 0x02}); }), "invalid ident `PadValue`");
}

TEST(AxisProtoTest, AxisOperationsAndSizeMaps) {
  AxisOperations ops{{AxisOperation::Merge{1, 4}}};
  // From the outside in: repeated field 1 with 6 bytes, oneof field 5 (0x2a) with 4 bytes, then
  // the two numbers 1 and 4 as fields 1 and 2.
  EXPECT_EQ(ops.to_proto_bytes(), (Bytes{0x0a, 0x06, 0x2a, 0x04, 0x08, 0x01, 0x10, 0x04}));
  // Pad{0, 0} is the delicate entry: both its numbers are defaults and are left out, so only the
  // key of its oneof member keeps it from looking like an operation without a member.
  AxisOperations all{{AxisOperation::Pad{0, 0}, AxisOperation::Split{1, 2}, AxisOperation::Permute{{2, 0, 1}},
                      AxisOperation::Slice{1, 3}, AxisOperation::Tile{2, 2}, AxisOperation::Untile{2, 2}}};
  EXPECT_EQ(AxisOperations::from_proto_bytes(all.to_proto_bytes()), all);
  EXPECT_EQ(AxisOperations{}.to_proto_bytes(), Bytes{});
  // An operation message without a member: EmptyObject, not a silent Pad.
  try {
    AxisOperations::from_proto_bytes(Bytes{0x0a, 0x00});
    ADD_FAILURE();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.chain().back(), "empty object `crate :: proxy :: AxisOperation`");
  }
  // Axis 1 appears twice. The later size 5 replaces 3 but the axis keeps its first place, which
  // gives H before C.
  proxy::AxisSizeMap m{{{1, 3}, {2, 4}, {1, 5}}};
  EXPECT_EQ(axis_size_map_from_proxy(m).to_string(), "[5x4] HxC");
  // A size of 0 is left out of the entry, but the entry itself stays, so the axis is not lost.
  EXPECT_EQ(pb::encode_to_vec(axis_size_map_to_proxy(AxisSizeMap{{Axis::Channel, 0}})), (Bytes{0x0a, 0x02, 0x08, 0x02}));
}

TEST(ShapeProtoTest, TensorShapeMessages) {
  // An absent message and a present one without a member are different cases: the first gives the
  // default shape, the second is refused.
  EXPECT_EQ(tensor_shape_from_proxy(std::nullopt), TensorShape());
  EXPECT_EQ(error_of([] { tensor_shape_from_proxy(proxy::TensorShape{}); }),
            "empty object `crate :: proxy :: shape :: TensorShape`");
  proxy::TensorShape dyn;
  dyn.inner.emplace(proxy::DynamicShapeInner{proxy::DynamicShape{}});
  try {
    tensor_shape_from_proxy(dyn);
    ADD_FAILURE();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to convert `crate :: proxy :: shape :: TensorShape`",
                                                   "failed to convert `inner`",
                                                   "empty object `crate :: proxy :: shape :: DynamicShape`"}));
  }
  proxy::TensorShape filter;
  proxy::LoweredFilterShape fm;
  // Layout 2 is outside the known values. The raw message can hold any number, so the range check
  // happens in the conversion, which adds the field name to the chain.
  fm.filter_layout = 2;
  filter.inner.emplace(proxy::LoweredFilterShapeInner{fm});
  try {
    tensor_shape_from_proxy(filter);
    ADD_FAILURE();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to convert `crate :: proxy :: shape :: TensorShape`",
                                                   "failed to convert `inner`", "failed to convert `filter_layout`",
                                                   "invalid ident `crate :: proxy :: shape :: FilterLayout`"}));
  }
  proxy::TensorShape lab;
  // Axis 12 is out of range too. The first `inner` in the chain is the shape's oneof, the second
  // is the entry list inside the size map.
  lab.inner.emplace(proxy::LabeledShapeInner{proxy::LabeledShape{proxy::AxisSizeMap{{{12, 1}}}, false, false}});
  try {
    tensor_shape_from_proxy(lab);
    ADD_FAILURE();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to convert `crate :: proxy :: shape :: TensorShape`",
                                                   "failed to convert `inner`", "failed to convert `axis_size_map`",
                                                   "failed to convert `inner`",
                                                   "invalid ident `crate :: proxy :: shape :: Axis`"}));
  }
  TensorShape s = TensorShape::from_four_sizes(1, 2, 3, 4);
  EXPECT_EQ(tensor_shape_from_proxy(pb::decode<proxy::TensorShape>(pb::encode_to_vec(tensor_shape_to_proxy(s)))), s);
}

TEST(ShapeProtoTest, ByteFormsOfTheFourRecords) {
  EXPECT_EQ(AxisTagSize::from_bytes(Bytes{}), AxisTagSize());
  EXPECT_EQ(TaggedShape::from_bytes(Bytes{}), TaggedShape());
  EXPECT_EQ(BufferShape::from_bytes(Bytes{}), BufferShape());
  AxisTagSize e(AxisTag::label_stride("W", 16), 4);
  TaggedShape t({e, AxisTagSize(AxisTag::label("H"), 2)});
  BufferShape b{t, TaggedShape(), t, 64};
  LabeledShape l = LabeledShape::from_four_sizes(1, 224, 224, 3);
  // A true flag is written to the bytes, while false would be left out and could not show whether
  // the field is carried.
  l.filter_diag_broadcasted = true;
  EXPECT_EQ(AxisTagSize::from_bytes(e.to_bytes()), e);
  EXPECT_EQ(TaggedShape::from_bytes(t.to_bytes()), t);
  EXPECT_EQ(BufferShape::from_bytes(b.to_bytes()), b);
  EXPECT_EQ(LabeledShape::from_bytes(l.to_bytes()), l);
  BufferShape no_in{t, TaggedShape(), t, 8};
  proxy::BufferShape msg = buffer_shape_to_proxy(no_in);
  // A missing slice shape reads as an empty TaggedShape, so clearing the field must not change the
  // result.
  msg.in_slice_shape.reset();
  EXPECT_EQ(buffer_shape_from_proxy(msg), no_in);

  // A tail tag whose oneof is empty: the chain names the path from the outside in.
  proxy::BufferShape bad;
  bad.tail_shape.emplace();
  // The tag is present but has no member. A tag that is absent altogether is accepted, as the
  // empty AxisTagSize input above shows.
  bad.tail_shape->inner.push_back(proxy::AxisTagSize{proxy::AxisTag{}, 3});
  try {
    BufferShape::from_bytes(pb::encode_to_vec(bad));
    ADD_FAILURE();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to convert `crate :: proxy :: shape :: BufferShape`",
                                                   "failed to convert `tail_shape`", "failed to convert `inner`",
                                                   "failed to convert `tag`",
                                                   "empty object `crate :: proxy :: axis :: AxisTag`"}));
  }
  // A lone key with no length after it is truncated input and must surface as ProxyError, like the
  // conversion failures.
  EXPECT_THROW(BufferShape::from_bytes(Bytes{0x0a}), ProxyError);
}

}  // namespace
}  // namespace npu_ir_common

namespace npu_ir_common {
namespace {

TEST(AxisProtoTest, DescriptorFieldDecoding) {
  // Field 1 with a length-delimited wire type is refused; an unknown field 4 is skipped.
  EXPECT_EQ(error_of([] { pb::decode<proxy::AxisDesc>(Bytes{0x0a, 0x00}); }),
            "failed to decode Protobuf message: AxisDesc.size: invalid wire type: LengthDelimited (expected Varint)");
  // The input is size 5, then field 4 with value 7, then field 2 with value 2. Skipping must
  // consume the unknown value as well, or 0x07 would be read as a key. The missing tag becomes the
  // default one.
  proxy::AxisDesc d = pb::decode<proxy::AxisDesc>(Bytes{0x08, 0x05, 0x20, 0x07, 0x10, 0x02});
  EXPECT_EQ(AxisDesc::from_proto(d), AxisDesc(5, 2, AxisTag()));
  // The last byte, 0xff, lies where the nested label message expects a key, and its high bit
  // promises another byte that never comes. Only the start of the message is compared.
  EXPECT_EQ(error_of([] { AxisTag::from_proto_bytes(Bytes{0x12, 0x03, 0x0a, 0x01, 0xff}); }).rfind("prost decode error: ", 0),
            0u);
  EXPECT_EQ(pb::encode_to_vec(axis_tag_to_proxy(AxisTag::label(""))), (Bytes{0x12, 0x02, 0x0a, 0x00}));
  // One double takes a key byte and 8 bytes of data, so 9 bytes mean that the 0.0 was left out.
  EXPECT_EQ((Clipping{0.0, 6.0}).to_proto_bytes().size(), 9u);
  // Byte 0x11 is the key of field 2, so -0.0 is left out as well: the test for zero compares
  // values, not bits, and the sign is not stored.
  EXPECT_EQ((Clipping{-0.0, 6.0}).to_proto_bytes()[0], 0x11);
}

}  // namespace
}  // namespace npu_ir_common
