// ProxyError: displayed texts, source chains, structural forms and codec conversions.
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using npu_utils::ProxyError;
namespace proto = npu_utils::proto;

TEST(ProxyError, DisplayedTextsOfEachVariant) {
  struct Case {
    ProxyError e;
    ProxyError::Kind kind;
    const char* text;
  };
  // Positions matter here: the source checks after the loop read entry 0 (the empty object) and
  // entry 5 (the integer conversion), so a new row belongs at the end.
  const Case cases[] = {
      {ProxyError::empty_object("crate :: proxy :: pass_ops :: RhsAllocType"),
       ProxyError::Kind::EmptyObject, "empty object `crate :: proxy :: pass_ops :: RhsAllocType`"},
      {ProxyError::invalid_ident("crate :: proxy :: buffer_type :: BufferType"),
       ProxyError::Kind::InvalidIdent, "invalid ident `crate :: proxy :: buffer_type :: BufferType`"},
      {ProxyError::io_error(npu_utils::IoError("No such file or directory (os error 2)")),
       ProxyError::Kind::IoError, "No such file or directory (os error 2)"},
      {ProxyError(proto::EncodeError(10, 3)), ProxyError::Kind::ProtoEncodeError,
       "prost encode error: failed to encode Protobuf message; insufficient buffer capacity "
       "(required: 10, remaining: 3)"},
      {ProxyError(proto::DecodeError("invalid varint")), ProxyError::Kind::ProtoDecodeError,
       "prost decode error: failed to decode Protobuf message: invalid varint"},
      {ProxyError::try_from_int_error("axes"), ProxyError::Kind::TryFromError,
       "failed to convert `axes`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind);
    // The I/O error shows its own message bare, while the two codec errors put "prost encode
    // error: " or "prost decode error: " in front of theirs.
    EXPECT_STREQ(c.e.what(), c.text);
  }
  EXPECT_EQ(cases[0].e.source(), nullptr);
  // The conversion error names the field in its own text and leaves the reason to its source.
  EXPECT_STREQ(cases[5].e.source()->what(), "out of range integral type conversion attempted");
}

TEST(ProxyError, WrappingKeepsEveryLayer) {
  // Built from the inside out: the empty object is the root cause, and each wrap adds the name of
  // what was being converted.
  ProxyError inner = ProxyError::empty_object("crate :: proxy :: pass_ops :: RhsAllocType");
  ProxyError mid = ProxyError::try_from_error_owned(std::string("base"), inner);
  ProxyError outer = ProxyError::try_from_error("crate :: proxy :: pass_ops :: RhsId", mid);
  // what() gives the outermost layer alone; the causes have to be read through chain() or debug().
  EXPECT_STREQ(outer.what(), "failed to convert `crate :: proxy :: pass_ops :: RhsId`");
  // The chain runs from the outermost layer to the root cause, one entry per layer.
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{
                               "failed to convert `crate :: proxy :: pass_ops :: RhsId`",
                               "failed to convert `base`",
                               "empty object `crate :: proxy :: pass_ops :: RhsAllocType`"}));
  EXPECT_EQ(outer.debug(),
            "TryFromError(\"crate :: proxy :: pass_ops :: RhsId\", TryFromError(\"base\", "
            "EmptyObject(\"crate :: proxy :: pass_ops :: RhsAllocType\")))");
  // An integer conversion carries no payload, so its innermost form is an empty pair of
  // parentheses.
  EXPECT_EQ(ProxyError::try_from_int_error("x").debug(), "TryFromError(\"x\", TryFromIntError(()))");
}

TEST(ProxyError, CodecErrorsConvertWithTheirPayload) {
  try {
    // The single byte 0x00 is a complete protobuf key with field number 0, which is not a legal
    // number, so decoding throws before it looks for a value.
    proto::decode<proto::UnitMessage>(std::vector<std::uint8_t>{0x00});
    FAIL();
  } catch (const proto::DecodeError& d) {
    // Copy-initialisation compiles only while the converting constructor is not explicit; the
    // encode error below relies on the same.
    ProxyError e = d;
    // ASSERT leaves the test on null, so the next line never dereferences a missing payload.
    ASSERT_NE(e.decode_error(), nullptr);
    EXPECT_EQ(e.decode_error()->description(), "invalid tag value: 0");
    EXPECT_EQ(e.debug(),
              "ProtoDecodeError(DecodeError { description: \"invalid tag value: 0\", stack: [] })");
  }
  ProxyError enc = proto::EncodeError(10, 3);
  ASSERT_NE(enc.encode_error(), nullptr);
  EXPECT_EQ(enc.encode_error()->required(), 10u);
  EXPECT_EQ(enc.debug(), "ProtoEncodeError(EncodeError { required: 10, remaining: 3 })");
}

TEST(ProxyError, NarrowingNamesTheField) {
  // 4294967295 is 2^32 - 1, the largest value that fits; the call below is one higher and must
  // throw instead of wrapping to 0.
  EXPECT_EQ(npu_utils::narrow_or_throw<std::uint32_t>(std::uint64_t{4294967295}, "x"), 4294967295u);
  try {
    npu_utils::narrow_or_throw<std::uint32_t>(std::uint64_t{4294967296}, "sequencer");
    FAIL();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to convert `sequencer`",
                                                   "out of range integral type conversion attempted"}));
  }
  // A negative source is refused too, where a plain cast would turn -1 into 255.
  EXPECT_THROW(npu_utils::narrow_or_throw<std::uint8_t>(-1, "axes"), ProxyError);
}

TEST(ProxyError, WithContextWrapsOnlyProxyErrors) {
  EXPECT_EQ(npu_utils::with_context("f", [] { return 3; }), 3);
  try {
    // The lambda spells out its int result because a body that only throws would deduce void.
    npu_utils::with_context("tag", []() -> int { throw ProxyError::empty_object("P"); });
    FAIL();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.debug(), "TryFromError(\"tag\", EmptyObject(\"P\"))");
  }
  // A panic comes through with its own type, without the context name added.
  EXPECT_THROW(npu_utils::with_context("x", []() -> int { throw npu::Panic("p"); }), npu::Panic);
}

}  // namespace
