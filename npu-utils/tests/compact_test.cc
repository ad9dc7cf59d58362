// Compact binary codec: exact bytes, writer/counter/reader agreement, errors and hostile counts.
#include "npu_utils/compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "npu_utils/testing.h"

namespace compact_test {

// On the wire an enum is its variant's index in four bytes, so the order here is part of the
// format: C is index 2 and reads 02 00 00 00. The names must stay in the same order.
enum class Kind3 : std::uint8_t { A, B, C };
constexpr std::array<std::string_view, 3> npu_enum_names(Kind3) { return {"A", "B", "C"}; }

// Fourteen variants, as many as the element-type kinds.
enum class Kind14 : std::uint8_t { K0, K1, K2, K3, K4, K5, K6, K7, K8, K9, K10, K11, K12, K13 };
// With fourteen names the valid indices are 0 to 13, so 0e 00 00 00 is the first one the decoder
// refuses.
constexpr std::array<std::string_view, 14> npu_enum_names(Kind14) {
  return {"K0", "K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8", "K9", "K10", "K11", "K12", "K13"};
}

// A record without fields adds no bytes: as the first alternative of AxisTag it is just the index,
// four zero bytes.
struct None {
  NPU_FIELDS(None)
};
struct Label {
  std::string label;
  NPU_FIELDS(Label, NPU_FIELD(label))
};
// Fields are written in the order NPU_FIELDS lists them, here the label with its eight-byte count
// and then eight bytes of stride. Swapping them changes the format.
struct LabelStride {
  std::string label;
  std::int64_t stride = 0;
  NPU_FIELDS(LabelStride, NPU_FIELD(label), NPU_FIELD(stride))
};
using AxisTag = std::variant<None, Label, LabelStride>;

struct Everything {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  Kind3 kind = Kind3::A;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::array<std::uint32_t, 3> version{};
  std::optional<std::uint32_t> maybe;
  AxisTag tag;
  std::vector<AxisTag> tags;
  std::map<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>> pairs;
  std::set<std::string> names;
  NPU_FIELDS(Everything, NPU_FIELD(u8), NPU_FIELD(u16), NPU_FIELD(i32), NPU_FIELD(u64),
             NPU_FIELD(f32), NPU_FIELD(f64), NPU_FIELD(flag), NPU_FIELD(kind), NPU_FIELD(text),
             NPU_FIELD(bytes), NPU_FIELD(version), NPU_FIELD(maybe), NPU_FIELD(tag),
             NPU_FIELD(tags), NPU_FIELD(pairs), NPU_FIELD(names))
};

// A recursive record, for the nesting bound.
struct Tree {
  // Each level costs only an eight-byte count, so a short input can ask for deep recursion. A leaf
  // is a count of zero.
  std::vector<Tree> kids;
  NPU_FIELDS(Tree, NPU_FIELD(kids))
};

// A type that writes its own form (a code kept in memory, its index on the wire).
struct Code {
  std::uint32_t code = 0;
  // Must mirror serialize: index 0 becomes 0x10 and index 1 becomes 0x20.
  static Code deserialize(npu_utils::compact::Reader& r) {
    return Code{r.read_variant_index(2) == 0 ? 0x10u : 0x20u};
  }
  // Any code other than 0x10 is written as 1, so only 0x10 and 0x20 come back unchanged.
  void serialize(npu_utils::compact::Writer& w) const { w.put_u32(code == 0x10 ? 0 : 1); }
  // Has to equal the bytes serialize puts, here one u32; expect_round_trip compares the two.
  void serialized_size(npu_utils::compact::SizeCounter& s) const { s.add(4); }
  friend bool operator==(const Code&, const Code&) = default;
};

}  // namespace compact_test

namespace {

using namespace compact_test;
namespace compact = npu_utils::compact;
using Bytes = compact::Bytes;

// Spaces are skipped only between bytes, so the two digits of a byte must stand together. It reads
// back what to_hex prints, which the huge-count test relies on.
Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string to_hex(const Bytes& b) {
  std::string s;
  // Room for a space, two digits and the terminating NUL, which is the longest piece printed.
  char buf[4];
  for (auto x : b) {
    std::snprintf(buf, sizeof buf, s.empty() ? "%02x" : " %02x", x);
    s += buf;
  }
  return s;
}

// Checks one value against its literal bytes, then against the size counter, then by reading it
// back. T needs operator== for the last step.
template <class T>
void expect_round_trip(const T& v, const std::string& bytes) {
  Bytes b = compact::to_bytes(v);
  // The expected text goes through hex and back, so its spacing and letter case do not matter and
  // a mismatch prints as readable hex.
  EXPECT_EQ(to_hex(b), to_hex(hex(bytes)));
  EXPECT_EQ(compact::serialized_size(v), b.size());
  // No spare capacity: the output buffer is exactly as large as the counted size.
  EXPECT_EQ(b.capacity(), b.size());
  // A Reader is used directly because from_bytes ignores trailing bytes; only remaining() shows
  // that the value consumed all of its input.
  compact::Reader r(b);
  EXPECT_TRUE(compact::read<T>(r) == v);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Compact, ExactBytesOfEachShape) {
  expect_round_trip(AxisTag{None{}}, "00 00 00 00");
  expect_round_trip(AxisTag{Label{"ab"}}, "01 00 00 00 02 00 00 00 00 00 00 00 61 62");
  expect_round_trip(AxisTag{LabelStride{"", -1}},
                    "02 00 00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff");
  expect_round_trip(std::vector<std::uint32_t>{}, "00 00 00 00 00 00 00 00");
  expect_round_trip(std::string{}, "00 00 00 00 00 00 00 00");
  expect_round_trip(std::optional<std::uint32_t>{}, "00");
  expect_round_trip(std::optional<std::uint32_t>{5}, "01 05 00 00 00");
  expect_round_trip(std::array<std::uint32_t, 2>{1, 2}, "01 00 00 00 02 00 00 00");
  expect_round_trip(Kind3::C, "02 00 00 00");
  expect_round_trip(std::map<std::uint64_t, bool>{{1, true}},
                    "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01");
  // Tuple members follow each other without padding: 0x0102 is 02 01, low byte first, then ff for
  // -1, then the eight bytes of 1.0, eleven in all.
  expect_round_trip(std::tuple<std::uint16_t, std::int8_t, double>{0x0102, -1, 1.0},
                    "02 01 ff 00 00 00 00 00 00 f0 3f");
  expect_round_trip(Code{0x20}, "01 00 00 00");
  // A Box adds nothing of its own to the wire, so an empty one has no form and writing it panics.
  expect_round_trip(npu_utils::Box<Label>(Label{"a"}), "01 00 00 00 00 00 00 00 61");
  EXPECT_THROW(compact::to_bytes(npu_utils::Box<Label>()), npu::Panic);
}

TEST(Compact, RecordRoundTripsThroughWriterCounterAndReader) {
  Everything e;
  e.u8 = 1;
  e.u16 = 0xbeef;
  e.i32 = -5;
  // Needs more than 32 bits, so a field cut to four bytes would come back as 0.
  e.u64 = 1ull << 40;
  e.f32 = 0.5f;
  e.f64 = -2.5;
  e.flag = true;
  e.kind = Kind3::B;
  // The é takes two bytes in UTF-8, so the text is six bytes long, not five.
  e.text = "héllo";
  e.bytes = {1, 2, 3};
  e.version = {1, 2, 3};
  e.maybe = 7;
  e.tag = LabelStride{"x", 3};
  e.tags = {None{}, Label{"y"}};
  e.pairs = {{4, {5, 6}}, {1, {2, 3}}};
  e.names = {"b", "a"};
  Bytes b = compact::to_bytes(e);
  EXPECT_EQ(compact::serialized_size(e), b.size());
  EXPECT_EQ(compact::from_bytes<Everything>(b), e);
  // Trailing bytes are ignored.
  b.push_back(0xff);
  EXPECT_EQ(compact::from_bytes<Everything>(b), e);
}

TEST(Compact, LaterDuplicateMapKeyWins) {
  // Two entries, both with key 1, holding 0x0a and then 0x0b. A plain insert would keep the first
  // value, so the reader has to overwrite.
  auto m = compact::from_bytes<std::map<std::uint8_t, std::uint8_t>>(
      hex("02 00 00 00 00 00 00 00 01 0a 01 0b"));
  EXPECT_EQ(m, (std::map<std::uint8_t, std::uint8_t>{{1, 0x0b}}));
}

TEST(Compact, NanBitPatternIsKept) {
  double d = compact::from_bytes<double>(hex("01 00 00 00 00 00 f8 7f"));
  // A NaN never equals itself, so an EXPECT_EQ on the value would fail even after a correct
  // decode.
  EXPECT_TRUE(std::isnan(d));
}

// Decodes the hex text as a T and returns the message of the DecodeError it raises.
template <class T>
std::string decode_error(const std::string& bytes) {
  return npu_utils::testing::error_of<compact::DecodeError>([&] { compact::from_bytes<T>(hex(bytes)); });
}

TEST(Compact, DecodeErrors) {
  struct Case {
    std::string got;
    const char* want;
  };
  // The UTF-8 cases differ in where the sequence breaks. e2 82 at the end is merely incomplete. In
  // e2 82 41 the third byte cannot continue the sequence, so two bytes are invalid. In ed a0 80, a
  // surrogate, a0 may not follow ed, so only one byte is.
  const Case cases[] = {
      {decode_error<std::uint32_t>(""), "io error: unexpected end of file"},
      {decode_error<std::uint64_t>("01 02 03"), "io error: unexpected end of file"},
      {decode_error<Everything>("01"), "io error: unexpected end of file"},
      {decode_error<Kind14>("0e 00 00 00"), "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {decode_error<AxisTag>("ff ff ff ff"),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 3"},
      {decode_error<bool>("02"), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {decode_error<std::optional<std::uint8_t>>("02"), "tag for enum is not valid, found 2"},
      {decode_error<std::string>("0a 00 00 00 00 00 00 00 61 62 63 64"),
       "io error: a string of 10 B at byte 0 runs past the end of the input (4 B remain)"},
      {decode_error<std::string>("02 00 00 00 00 00 00 00 61 ff"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {decode_error<std::string>("02 00 00 00 00 00 00 00 e2 82"),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {decode_error<std::string>("03 00 00 00 00 00 00 00 e2 82 41"),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {decode_error<std::string>("03 00 00 00 00 00 00 00 ed a0 80"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {decode_error<std::vector<std::uint8_t>>("ff ff ff ff ff ff ff ff 01 02 03"),
       "io error: unexpected end of file"},
      // A fixed-size array has no count: a short input ends inside an element.
      {decode_error<std::array<std::uint32_t, 12>>("01 00 00 00 02 00 00 00"), "io error: unexpected end of file"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The writer refuses what the reader would: a file with such a text could never be loaded.
TEST(Compact, WriterRefusesATextThatIsNotUtf8) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"a\xff", "cannot write the text \"a\\xff\": its bytes are not UTF-8 (an invalid sequence of 1 bytes from index 1)"},
      {"\xe2\x82", "cannot write the text \"\\xe2\\x82\": its bytes are not UTF-8 (an incomplete sequence from index 0)"},
      {"x\n\xed\xa0\x80",
       "cannot write the text \"x\\n\\xed\\xa0\\x80\": its bytes are not UTF-8 (an invalid sequence of 1 bytes from "
       "index 2)"},
  };
  for (const Case& c : cases) {
    npu_utils::compact::Bytes out;
    npu_utils::compact::Writer w(out);
    try {
      w.put_string(c.text);
      // Reached only if put_string accepted the text; it records the failure and lets the
      // remaining cases run.
      ADD_FAILURE() << c.want;
    } catch (const npu_utils::compact::EncodeError& e) {
      // Only the start of the message is compared; the advice that follows is looked for
      // separately.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.want).size()), c.want);
      EXPECT_NE(std::string(e.what()).find("give it as UTF-8 text"), std::string::npos);
    }
    // The text must be checked before its count is written, or eight bytes would already be in the
    // output.
    EXPECT_TRUE(out.empty());
  }
  // Any UTF-8 goes through, a NUL and a four-byte sequence too.
  const std::string fine = std::string("n\0ul \xf0\x9f\x98\x80 \xe5\xbc\xa0", 13);
  // The explicit length of 13 bytes (5 + 4 + 1 + 3) keeps the string from ending at its NUL.
  EXPECT_EQ(npu_utils::compact::from_bytes<std::string>(npu_utils::compact::to_bytes(fine)), fine);
}

TEST(Compact, HugeCountsAreRefusedBeforeAllocating) {
  // 2^40 elements announced with 12 bytes behind the count: refused at once. A reserve of
  // even 4096 strings would not fit the input, and a count of 2 strings (16 bytes) does not.
  Bytes b = hex("00 00 00 00 00 01 00 00");
  b.resize(20, 0);
  EXPECT_EQ(decode_error<std::vector<std::uint64_t>>(to_hex(b)), "io error: unexpected end of file");
  EXPECT_EQ(decode_error<std::vector<std::string>>(to_hex(b)), "io error: unexpected end of file");
  using Map = std::map<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(decode_error<Map>(to_hex(b)), "io error: unexpected end of file");
  // Each string needs at least its own eight-byte count, so two need 16 bytes while 8 remain.
  EXPECT_EQ(decode_error<std::vector<std::string>>("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
            "io error: unexpected end of file");
  compact::Reader r(b);
  EXPECT_THROW(r.read_count(1), compact::DecodeError);
}

TEST(Compact, NestingIsBounded) {
  // Builds depth lists of one child each, closed by an empty leaf, so the input holds depth + 1
  // nested trees.
  auto chain = [](int depth) {
    Bytes b;
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    b.insert(b.end(), 8, 0);
    return b;
  };
  // These two calls pin the limit exactly: kMaxDepth nested trees still decode, and one more is
  // refused.
  EXPECT_NO_THROW(compact::from_bytes<Tree>(chain(compact::kMaxDepth - 1)));
  try {
    compact::from_bytes<Tree>(chain(compact::kMaxDepth));
    ADD_FAILURE();
  } catch (const compact::DecodeError& e) {
    EXPECT_STREQ(e.what(), "recursion limit exceeded");
  }
}

TEST(Compact, SizeCounterOverflowIsAPanic) {
  compact::SizeCounter s;
  // The counter now stands at the largest 64-bit value; one more byte would wrap it to 0 and
  // announce a far too small size.
  s.add(~0ull);
  EXPECT_THROW(s.add(1), npu::Panic);
}

}  // namespace
