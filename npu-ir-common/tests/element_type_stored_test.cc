// Tests of the protobuf and compact binary forms of the element type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/element_type_proto.h"
#include "npu_utils/compact.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/testing.h"

namespace npu_ir_common {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The raw bytes are in the host's order, so vectors built with this match the little-endian stored
// forms only on a little-endian host.
void append_f64(Bytes& b, double v) {
  std::uint8_t raw[8];
  std::memcpy(raw, &v, 8);
  b.insert(b.end(), raw, raw + 8);
}

// Runs both passes of the serializer, the writer and the size counter, and expects them to agree,
// so each test that comes through here also checks serialized_size.
Bytes compact_of(const ElementType& t) {
  Bytes out;
  npu_utils::compact::Writer w(out);
  t.serialize(w);
  npu_utils::compact::SizeCounter s;
  t.serialized_size(s);
  EXPECT_EQ(s.total(), out.size());
  return out;
}

ElementType compact_read(const Bytes& b) {
  npu_utils::compact::Reader r(b);
  return ElementType::deserialize(r);
}

// Neither bound is zero, so protobuf has to write both of them.
ElementType int8_pm1() { return ElementType(ElementKind::Int8, QuantizationInfo{{{-1, 1}}, {}}); }

TEST(ElementTypeStored, WorkedBytes) {
  // Tag 0x0A is field 1, length-delimited, and 0x00 is its length: the empty member is still
  // written, because its presence is what records the kind.
  EXPECT_EQ(ElementType::float32().to_proto_bytes(), (Bytes{0x0A, 0x00}));
  EXPECT_EQ(compact_of(ElementType::float32()), (Bytes{0, 0, 0, 0}));

  // Nested lengths, from the inside out: each bound takes a tag and 8 bytes, so two take 18
  // (0x12); a 2-byte header makes 20 (0x14), and another makes 22 (0x16). Tags 0x09 and 0x11 are
  // fields 1 and 2 as 64-bit values.
  Bytes proto{0x1A, 0x16, 0x0A, 0x14, 0x0A, 0x12, 0x09};
  append_f64(proto, -1.0);
  proto.push_back(0x11);
  append_f64(proto, 1.0);
  EXPECT_EQ(int8_pm1().to_proto_bytes(), proto);
  // A 4-byte variant index, an 8-byte parameter count, two 8-byte bounds and an 8-byte axis count
  // of zero: 4 + 8 + 16 + 8 = 36.
  Bytes compact{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  append_f64(compact, -1.0);
  append_f64(compact, 1.0);
  compact.insert(compact.end(), 8, 0);
  EXPECT_EQ(compact_of(int8_pm1()), compact);
  EXPECT_EQ(compact.size(), 36u);

  // A zero bound is not written; -0.0 loses its sign in protobuf and keeps it in compact form.
  auto t = ElementType(ElementKind::Uint8, QuantizationInfo{{{-0.0, 1}}, {}});
  // Three nested 2-byte headers and the 9 bytes of max make 15; min adds nothing.
  EXPECT_EQ(t.to_proto_bytes().size(), 2u + 2 + 2 + 9);
  auto back = ElementType::from_bytes(t.to_proto_bytes());
  EXPECT_FALSE(std::signbit(back.quantization_info()->quantization_parameters[0].min));
  EXPECT_TRUE(std::signbit(compact_read(compact_of(t)).quantization_info()->quantization_parameters[0].min));
}

TEST(ElementTypeStored, RoundTrips) {
  std::vector<ElementType> types{ElementType::float32(), ElementType::bfloat16(), ElementType(ElementKind::Float16),
                                 ElementType(ElementKind::Float8e5m2), int8_pm1(),
                                 ElementType::new_int8_per_axis(std::vector<double>{0.5, 0.25}, AxisIndex(3)),
                                 ElementType(ElementKind::Int16, QuantizationInfo{}),
                                 ElementType(ElementKind::DoubleInt4, QuantizationInfo{{{-8, 7}}, {AxisIndex(0), AxisIndex(1)}})};
  for (const auto& t : types) {
    // Equality takes -0.0 and 0.0 as the same, so a lost sign would pass here; the signbit checks
    // in WorkedBytes cover that.
    EXPECT_EQ(ElementType::from_bytes(t.to_proto_bytes()), t) << t.fmt_debug();
    EXPECT_EQ(compact_read(compact_of(t)), t) << t.fmt_debug();
    EXPECT_EQ(ElementType::try_from_proxy_field(t.to_proxy()), t);
  }
}

TEST(ElementTypeStored, ProtobufDefaultsAndFailures) {
  EXPECT_EQ(ElementType::from_bytes({}), ElementType::float32());
  // A Uint8 member without quantization_info is boundless.
  auto boundless = ElementType::from_bytes(Bytes{0x12, 0x00});
  EXPECT_EQ(boundless, ElementType(ElementKind::Uint8, QuantizationInfo::boundless()));
  EXPECT_EQ(ElementType::try_from_proxy_field(std::nullopt), ElementType::float32());
  try {
    // An absent field means Float32, but a message that is present with no member set is an error
    // on this path.
    ElementType::try_from_proxy_field(proxy::ElementType{});
    ADD_FAILURE();
  } catch (const npu_utils::ProxyError& e) {
    EXPECT_EQ(e.kind(), npu_utils::ProxyError::Kind::EmptyObject);
    EXPECT_EQ(e.name(), "crate :: proxy :: element_type :: ElementType");
  }
  // Axis 300 fails inside quantization_info; 255 is accepted.
  proxy::ElementType msg;
  // Variant index 2 counts from zero, so it is the third member, the one written under field 3 in
  // WorkedBytes.
  msg.inner.emplace(std::in_place_index<2>, proxy::Int8{proxy::QuantizationInfo{{{-1, 1}}, {255}}});
  EXPECT_EQ(ElementType::try_from_proxy(msg).quantization_info()->axes, std::vector<AxisIndex>{AxisIndex(255)});
  std::get<2>(*msg.inner).quantization_info->axes = {300};
  try {
    ElementType::try_from_proxy(msg);
    ADD_FAILURE();
  } catch (const npu_utils::ProxyError& e) {
    auto chain = e.chain();
    // Fatal on a wrong count, since the lines below index the chain, outermost conversion first.
    ASSERT_EQ(chain.size(), 4u) << e.debug();
    EXPECT_EQ(chain[0], "failed to convert `crate :: proxy :: element_type :: ElementType`");
    EXPECT_EQ(chain[1], "failed to convert `quantization_info`");
    EXPECT_EQ(chain[2], "failed to convert `axes`");
    EXPECT_EQ(chain[3], "out of range integral type conversion attempted");
  }
  // Truncated input is a decode error carried by ProxyError.
  try {
    // The length byte promises five bytes and only one follows.
    ElementType::from_bytes(Bytes{0x1A, 0x05, 0x0A});
    ADD_FAILURE();
  } catch (const npu_utils::ProxyError& e) {
    EXPECT_EQ(e.kind(), npu_utils::ProxyError::Kind::ProtoDecodeError);
    EXPECT_NE(std::string(e.what()).find("ElementType.inner"), std::string::npos) << e.what();
  }
}

TEST(ElementTypeStored, CompactFailures) {
  auto read_error = [](const Bytes& b) {
    return npu_utils::testing::error_of<npu_utils::compact::DecodeError>([&] { compact_read(b); });
  };
  // The index is read as four little-endian bytes; 13 is the last valid one.
  EXPECT_EQ(read_error({14, 0, 0, 0}), "invalid value: integer `14`, expected variant index 0 <= i < 14");
  EXPECT_EQ(read_error({0, 0, 0}), "io error: unexpected end of file");
  // A parameter count far beyond the input is refused before anything is reserved.
  EXPECT_EQ(read_error({2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), "io error: unexpected end of file");
  // Index 1, no parameters, then an axis count of 3 with no axis bytes after it.
  Bytes no_axes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_error(no_axes), "io error: unexpected end of file");
  // A quantized type stored without parameters reads back, and its queries fail cleanly.
  Bytes empty{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto t = compact_read(empty);
  // With no axes the type counts as per-tensor, even though it has no parameter to compute a scale
  // from.
  EXPECT_TRUE(t.is_per_tensor_quantized());
  EXPECT_THROW(t.scale_and_zero_point(), npu::Error);
  EXPECT_NO_THROW(t.fmt_display());
}

}  // namespace
}  // namespace npu_ir_common
