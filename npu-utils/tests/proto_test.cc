// Protobuf wire codec: byte-exact encoding, decoding, merging, errors and the protoc oracle.
#include "npu_utils/proto.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "npu_utils/list_option.h"
#include "npu_utils/proto_pieces.h"

namespace proto_test {

using npu_utils::proto::Bytes;
using npu_utils::proto::UnitMessage;

// The 32-bit signed base lets a value outside the named ones, such as -1, be held and sent through
// the codec.
enum class Color : std::int32_t { Red, Green, Blue };

struct Inner {
  std::int32_t a = 0;
  std::string s;
  NPU_FIELDS(Inner, NPU_FIELD(a, 1), NPU_FIELD(s, 2))
};

// Field numbers of the members of `choice`, by variant index: index 0 is field 24 and index 3 is
// field 27. The order must follow the variant's alternatives.
inline constexpr std::uint32_t kChoiceNumbers[] = {24, 25, 26, 27};

// Every field kind, declared out of field-number order on purpose.
struct All {
  Bytes by;
  std::string str;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t s32 = 0;
  std::int64_t s64 = 0;
  std::uint32_t fx32 = 0;
  std::uint64_t fx64 = 0;
  std::int32_t sfx32 = 0;
  std::int64_t sfx64 = 0;
  float fl = 0;
  double db = 0;
  bool b = false;
  Color e = Color::Red;
  std::vector<std::uint32_t> packed;
  std::vector<std::int32_t> loose;
  std::vector<double> doubles;
  std::vector<std::string> strs;
  std::optional<Inner> nested;
  std::vector<Inner> inners;
  std::map<std::uint32_t, std::string> dict;
  // The outer optional separates no member chosen from the unit member chosen, which still writes
  // a key and a zero length.
  std::optional<std::variant<UnitMessage, Inner, std::int64_t, std::string>> choice;
  // Being optional gives the field presence: a held 0 is written, unlike a plain scalar at 0.
  std::optional<std::uint32_t> opt;
  // The third argument picks the wire form: sint is zigzag, fixed is four or eight raw bytes,
  // unpacked gives each element its own key. `choice` passes 0 since its real numbers come from
  // kChoiceNumbers.
  NPU_FIELDS(All, NPU_FIELD(by, 15), NPU_FIELD(str, 14), NPU_FIELD(i32, 1), NPU_FIELD(i64, 2),
             NPU_FIELD(u32, 3), NPU_FIELD(u64, 4), NPU_FIELD(s32, 5, npu_utils::sint),
             NPU_FIELD(s64, 6, npu_utils::sint), NPU_FIELD(fx32, 7, npu_utils::fixed),
             NPU_FIELD(fx64, 8, npu_utils::fixed), NPU_FIELD(sfx32, 9, npu_utils::fixed),
             NPU_FIELD(sfx64, 16, npu_utils::fixed), NPU_FIELD(fl, 10), NPU_FIELD(db, 11),
             NPU_FIELD(b, 12), NPU_FIELD(e, 13), NPU_FIELD(packed, 17),
             NPU_FIELD(loose, 18, npu_utils::unpacked), NPU_FIELD(doubles, 19),
             NPU_FIELD(strs, 20), NPU_FIELD(nested, 21), NPU_FIELD(inners, 22),
             NPU_FIELD(dict, 23), NPU_FIELD(choice, 0, npu_utils::oneof_numbers(kChoiceNumbers)),
             NPU_FIELD(opt, 28))
};

// A recursive message for the recursion budget.
struct Node {
  // The box lets the type contain itself, and an empty box ends the chain.
  npu_utils::Box<Node> child;
  std::uint32_t v = 0;
  NPU_FIELDS(Node, NPU_FIELD(child, 1), NPU_FIELD(v, 2))
};

// A hand-written message built from the codec's building blocks, nested in a declared one.
struct Hand {
  std::uint64_t size = 0;
  std::optional<Inner> tag;
  static constexpr std::string_view record_name = "Hand";
  // Handles one field whose key has already been read. It must consume exactly that field's value,
  // or the caller would take leftover bytes for the next key. The budget is handed on so that
  // nesting below this message still counts against the limit.
  void merge_field(std::uint32_t number, npu_utils::proto::WireType wt, npu_utils::proto::Cursor& c,
                   std::uint32_t budget) {
    namespace proto = npu_utils::proto;
    if (number == 1) {
      // field_context adds the message and field name to a decode error thrown inside it, which
      // gives texts such as "Hand.size: Holder.hands: invalid varint".
      proto::field_context("Hand", "size", [&] { proto::merge_value_field(size, wt, c, budget); });
    } else if (number == 3) {
      proto::field_context("Hand", "tag", [&] { proto::merge_value_field(tag, wt, c, budget); });
    } else {
      proto::skip_field(wt, number, c, budget);
    }
  }
  // Writes the fields in number order without a key or length for the message itself. A zero size
  // and an empty tag add nothing, so a default Hand takes no bytes.
  void encode_raw(Bytes& out) const {
    npu_utils::proto::encode_value_field(1, size, out);
    npu_utils::proto::encode_value_field(3, tag, out);
  }
  // Must agree with encode_raw byte for byte, because an enclosing message writes this value as
  // the length prefix. Hand{5, Inner{1, ""}} gives 2 for size and 4 for tag, so the prefix is 6.
  std::uint64_t encoded_len() const {
    return npu_utils::proto::value_field_len(1, size) + npu_utils::proto::value_field_len(3, tag);
  }
  friend bool operator==(const Hand&, const Hand&) = default;
};

struct Holder {
  std::vector<Hand> hands;
  NPU_FIELDS(Holder, NPU_FIELD(hands, 1))
};

// Packed lists of every scalar width: the fixed-width ones travel as memory images.
struct Lists {
  std::vector<float> f;
  std::vector<std::uint32_t> fx32;
  std::vector<std::int32_t> sfx32;
  std::vector<std::uint64_t> fx64;
  std::vector<std::int64_t> sfx64;
  // std::vector<bool> has no contiguous array of bools, so this list can't be taken from memory as
  // the fixed-width ones can.
  std::vector<bool> flags;
  std::vector<Color> colors;
  std::vector<std::int64_t> zigzag;
  NPU_FIELDS(Lists, NPU_FIELD(f, 1), NPU_FIELD(fx32, 2, npu_utils::fixed), NPU_FIELD(sfx32, 3, npu_utils::fixed),
             NPU_FIELD(fx64, 4, npu_utils::fixed), NPU_FIELD(sfx64, 5, npu_utils::fixed), NPU_FIELD(flags, 6),
             NPU_FIELD(colors, 7), NPU_FIELD(zigzag, 8, npu_utils::sint))
};

// Messages nested through a map, a oneof, a box and hand-written messages, several levels deep:
// every nested length must come out right however the encoder measures them.
struct Tree {
  std::map<std::string, Inner> by_name;
  std::optional<std::variant<Inner, Holder>> pick;
  npu_utils::Box<Tree> child;
  std::vector<std::int64_t> ids;
  // A plain message member has no presence, so even an empty holder is written, as 32 00.
  Holder holder;
  // `pick` gives only its first number: its members take 2 and 3 in variant order, which is why
  // `child` starts at 4.
  NPU_FIELDS(Tree, NPU_FIELD(by_name, 1), NPU_FIELD(pick, 2), NPU_FIELD(child, 4), NPU_FIELD(ids, 5),
             NPU_FIELD(holder, 6))
};

// A boxed record (an If's body, say) beside a scalar.
struct Boxed {
  npu_utils::Box<Inner> body;
  std::uint32_t n = 0;
  NPU_FIELDS(Boxed, NPU_FIELD(body, 1), NPU_FIELD(n, 2))
};

}  // namespace proto_test

namespace {

using namespace proto_test;
namespace proto = npu_utils::proto;

// Turns pairs of hex digits into bytes. Spaces between pairs are skipped, so joined literals may
// end in one, and an empty string gives no bytes. A pair that starts with no hex digit makes
// std::stoul throw.
Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size() + 1;) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string to_hex(const Bytes& b) {
  std::string s;
  // Four chars hold the longest output: a space, two digits and the terminating zero.
  char buf[4];
  for (auto x : b) {
    std::snprintf(buf, sizeof buf, s.empty() ? "%02x" : " %02x", x);
    s += buf;
  }
  return s;
}

// One encoding case: `set` changes a default All, and `bytes` is the hex text it must encode to.
struct Row {
  const char* what;
  std::function<void(All&)> set;
  const char* bytes;
};

// The table serves both the whole encoding and the encoding in pieces. Its rows pin the number
// formats: int32 -1 is sign-extended to 64 bits and takes ten bytes, while sint32 -1 zigzags to 1
// and takes one. Field 16 is the first with a two-byte key: 16 * 8 + 1 = 129, written 81 01.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"nothing set", [](All&) {}, ""},
      {"int32 -1 sign-extended", [](All& m) { m.i32 = -1; }, "08 ff ff ff ff ff ff ff ff ff 01"},
      {"int64", [](All& m) { m.i64 = 300; }, "10 ac 02"},
      {"uint32", [](All& m) { m.u32 = 150; }, "18 96 01"},
      {"uint64 2^63", [](All& m) { m.u64 = 1ull << 63; }, "20 80 80 80 80 80 80 80 80 80 01"},
      {"sint32 -1", [](All& m) { m.s32 = -1; }, "28 01"},
      {"sint64 min", [](All& m) { m.s64 = std::numeric_limits<std::int64_t>::min(); },
       "30 ff ff ff ff ff ff ff ff ff 01"},
      {"fixed32", [](All& m) { m.fx32 = 1; }, "3d 01 00 00 00"},
      {"fixed64", [](All& m) { m.fx64 = 1; }, "41 01 00 00 00 00 00 00 00"},
      {"sfixed32", [](All& m) { m.sfx32 = -2; }, "4d fe ff ff ff"},
      {"sfixed64 two-byte key", [](All& m) { m.sfx64 = -1; }, "81 01 ff ff ff ff ff ff ff ff"},
      {"float", [](All& m) { m.fl = 1.0f; }, "55 00 00 80 3f"},
      {"double", [](All& m) { m.db = -2.0; }, "59 00 00 00 00 00 00 00 c0"},
      {"double -0.0 not written", [](All& m) { m.db = -0.0; }, ""},
      {"bool", [](All& m) { m.b = true; }, "60 01"},
      {"enum", [](All& m) { m.e = Color::Blue; }, "68 02"},
      {"string", [](All& m) { m.str = "hi"; }, "72 02 68 69"},
      {"bytes", [](All& m) { m.by = {0, 1}; }, "7a 02 00 01"},
      {"packed uint32", [](All& m) { m.packed = {1, 300}; }, "8a 01 03 01 ac 02"},
      {"unpacked int32", [](All& m) { m.loose = {1, 2}; }, "90 01 01 90 01 02"},
      {"packed double", [](All& m) { m.doubles = {1.0}; }, "9a 01 08 00 00 00 00 00 00 f0 3f"},
      {"repeated string keeps empty", [](All& m) { m.strs = {"a", ""}; }, "a2 01 01 61 a2 01 00"},
      {"empty nested message present", [](All& m) { m.nested = Inner{}; }, "aa 01 00"},
      {"nested message", [](All& m) { m.nested = Inner{1, "x"}; }, "aa 01 05 08 01 12 01 78"},
      {"repeated messages", [](All& m) { m.inners = {Inner{}, Inner{2, ""}}; },
       "b2 01 00 b2 01 02 08 02"},
      {"map, default value left out", [](All& m) { m.dict = {{1, "a"}, {2, ""}}; },
       "ba 01 05 08 01 12 01 61 ba 01 02 08 02"},
      {"map, default key left out", [](All& m) { m.dict = {{0, "z"}}; }, "ba 01 03 12 01 7a"},
      {"oneof unit member", [](All& m) { m.choice.emplace(std::in_place_index<0>); }, "c2 01 00"},
      {"oneof message member",
       [](All& m) { m.choice.emplace(std::in_place_index<1>, Inner{3, ""}); }, "ca 01 02 08 03"},
      {"oneof scalar member written at 0",
       [](All& m) { m.choice.emplace(std::in_place_index<2>, 0); }, "d0 01 00"},
      {"oneof empty string member", [](All& m) { m.choice.emplace(std::in_place_index<3>, ""); },
       "da 01 00"},
      {"explicit optional at 0", [](All& m) { m.opt = 0; }, "e0 01 00"},
      {"fields in number order",
       [](All& m) {
         // Field 15 is set first here and declared first in All, yet it must come out after fields
         // 1 and 3. The order on the wire comes from the numbers alone.
         m.by = {9};
         m.i32 = 1;
         m.nested = Inner{};
         m.u32 = 2;
       },
       "08 01 18 02 7a 01 09 aa 01 00"},
  };
  return r;
}

TEST(Proto, EncodesEachFieldKindByteExactAndDecodesBack) {
  for (const Row& row : rows()) {
    All m;
    row.set(m);
    Bytes b = proto::encode_to_vec(m);
    // The expected text goes through hex and back, so its spacing doesn't count and a mismatch
    // prints as readable bytes.
    EXPECT_EQ(to_hex(b), to_hex(hex(row.bytes))) << row.what;
    EXPECT_EQ(proto::encoded_len(m), b.size()) << row.what;
    // Equal capacity and size show that the buffer was sized exactly from the computed length.
    EXPECT_EQ(b.capacity(), b.size()) << row.what;
    All back = proto::decode<All>(b);
    // -0.0 counts as the default in this field and isn't written, so its sign is lost on the wire
    // and the field decodes as 0.0.
    if (row.what != std::string("double -0.0 not written")) {
      EXPECT_EQ(back, m) << row.what;
    }
  }
}

TEST(Proto, PackedListsOfEveryWidth) {
  Lists m;
  // Elements of a list are written even at their default, so -0.0f keeps its place and its sign
  // bit: 00 00 00 80.
  m.f = {1.0f, -0.0f};
  m.fx32 = {1, 0xffffffffu};
  m.sfx32 = {-2};
  m.fx64 = {1};
  m.sfx64 = {-1, 2};
  m.flags = {true, false};
  // An enum travels as a sign-extended varint, so -1 takes ten bytes. With one byte for Blue the
  // run is 11 long, the 0b after the key 3a.
  m.colors = {Color::Blue, static_cast<Color>(-1)};
  // Zigzag maps -1 to 1 and 300 to 600, and 600 is the varint d8 04.
  m.zigzag = {-1, 300};
  const char* expected =
      "0a 08 00 00 80 3f 00 00 00 80 "
      "12 08 01 00 00 00 ff ff ff ff "
      "1a 04 fe ff ff ff "
      "22 08 01 00 00 00 00 00 00 00 "
      "2a 10 ff ff ff ff ff ff ff ff 02 00 00 00 00 00 00 00 "
      "32 02 01 00 "
      "3a 0b 02 ff ff ff ff ff ff ff ff ff 01 "
      "42 03 01 d8 04";
  Bytes b = proto::encode_to_vec(m);
  EXPECT_EQ(to_hex(b), to_hex(hex(expected)));
  EXPECT_EQ(proto::encoded_len(m), b.size());
  Lists back = proto::decode<Lists>(b);
  EXPECT_EQ(back, m);
  // -0.0f equals 0.0f, so the comparison above can't see a lost sign.
  EXPECT_TRUE(std::signbit(back.f[1]));

  // Packed runs append to what came before, packed or not.
  Lists merged = proto::decode<Lists>(hex("0d 00 00 80 3f 0a 04 00 00 00 40 0a 00 0a 04 00 00 40 40"));
  // Key 0d carries a single unpacked 1.0 and each 0a a packed run: 2.0, then an empty run that
  // adds nothing, then 3.0.
  EXPECT_EQ(merged.f, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(Proto, NestedLengthsThroughEveryKindOfNesting) {
  Tree t;
  t.by_name = {{"a", Inner{1, ""}}, {"b", Inner{}}};
  t.pick.emplace(std::in_place_index<1>, Holder{{Hand{2, Inner{0, "x"}}}});
  t.ids = {1, 128};
  // c refers into the box held by t, so it stays good only while t.child isn't filled again.
  Tree& c = t.child.emplace();
  c.pick.emplace(std::in_place_index<0>, Inner{3, "yz"});
  c.child.emplace().ids = {5};
  t.holder.hands = {Hand{}, Hand{7, std::nullopt}};
  // The child shows how lengths add up: 8 bytes for its pick, 7 for its own child and 2 for the
  // empty holder make 17, written as 11. A wrong inner length would shift every outer one.
  const char* expected =
      "0a 07 0a 01 61 12 02 08 01 "            // by_name["a"]
      "0a 03 0a 01 62 "                        // by_name["b"]: the default value is left out
      "1a 09 0a 07 08 02 1a 03 12 01 78 "      // pick, member 3: Holder { Hand { 2, Inner { 0, "x" } } }
      "22 11 12 06 08 03 12 02 79 7a "         // child: pick, member 2: Inner { 3, "yz" }
      "22 05 2a 01 05 32 00 32 00 "            //   its child, and its own holder
      "2a 03 01 80 01 "                        // ids
      "32 06 0a 00 0a 02 08 07";               // holder
  Bytes b = proto::encode_to_vec(t);
  EXPECT_EQ(to_hex(b), to_hex(hex(expected)));
  EXPECT_EQ(proto::encoded_len(t), b.size());
  // Starting from a buffer that isn't empty shows that lengths are measured from the message and
  // not from the start of the buffer.
  Bytes appended = {0xaa};
  proto::encode(t, appended);
  EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), b);
  // At the top level encode_raw gives the same bytes, since a top-level message has no length
  // prefix.
  Bytes raw;
  proto::encode_raw(t, raw);
  EXPECT_EQ(raw, b);
  EXPECT_EQ(proto::decode<Tree>(b), t);
}

// A record read by proto2 peers: the scalar that `kind` names is written even at its default.
struct Kept {
  std::int32_t kind = 0;
  float f = 0.0f;
  std::int64_t i = 0;
  std::string s;
  std::vector<std::int64_t> ints;
  // Tells the codec whether a field is written at its default. Kind 1 names field 2, kind 2 field
  // 3 and kind 3 field 4, while kind 0 names none. Field 5 is answered with true for every other
  // kind, yet an empty list is still left out, so kind 4 encodes to just 08 04.
  static bool proto_keeps_zero(const Kept& m, std::uint32_t number) {
    return m.kind != 0 && (number == static_cast<std::uint32_t>(m.kind) + 1 || number == 5);
  }
  NPU_FIELDS(Kept, NPU_FIELD(kind, 1), NPU_FIELD(f, 2), NPU_FIELD(i, 3), NPU_FIELD(s, 4), NPU_FIELD(ints, 5))
  bool operator==(const Kept&) const = default;
};
struct KeptHolder {
  std::vector<Kept> kept;
  // Comes behind the nested records, so a record length that missed a kept zero would make the
  // reader misplace this field.
  std::uint32_t after = 0;
  NPU_FIELDS(KeptHolder, NPU_FIELD(kept, 1), NPU_FIELD(after, 2))
  bool operator==(const KeptHolder&) const = default;
};

TEST(Proto, ARecordWritesTheZerosItKeeps) {
  // Named fields go out at 0, -0.0 and empty; the others, and a list it names, keep proto3's rule.
  const std::vector<std::pair<Kept, const char*>> rows = {
      {Kept{}, ""},
      {Kept{1, 0.0f, 0, "", {}}, "08 01 15 00 00 00 00"},
      {Kept{1, -0.0f, 0, "", {}}, "08 01 15 00 00 00 80"},
      {Kept{2, 0.0f, 0, "", {}}, "08 02 18 00"},
      {Kept{3, 0.0f, 0, "", {}}, "08 03 22 00"},
      {Kept{2, 0.0f, 7, "", {}}, "08 02 18 07"},
      {Kept{4, 0.0f, 0, "", {}}, "08 04"},
  };
  for (const auto& [m, bytes] : rows) {
    Bytes b = proto::encode_to_vec(m);
    EXPECT_EQ(to_hex(b), to_hex(hex(bytes))) << bytes;
    EXPECT_EQ(proto::encoded_len(m), b.size()) << bytes;
    EXPECT_EQ(b.capacity(), b.size()) << bytes;
    Kept back = proto::decode<Kept>(b);
    EXPECT_EQ(back, m) << bytes;
    // The equality above treats 0.0f and -0.0f alike, so the sign is compared on its own.
    EXPECT_EQ(std::signbit(back.f), std::signbit(m.f)) << bytes;
  }
  // Nested, the holder's length counts the written defaults, through every entry point.
  KeptHolder h{{Kept{2, 0.0f, 0, "", {}}, Kept{}, Kept{3, 0.0f, 0, "", {}}}, 1};
  Bytes b = proto::encode_to_vec(h);
  // The first record is 4 long because 18 00, its kept zero, is counted. The middle one has kind 0
  // and keeps nothing, so its length is 0.
  EXPECT_EQ(to_hex(b), "0a 04 08 02 18 00 0a 00 0a 04 08 03 22 00 10 01");
  EXPECT_EQ(proto::encoded_len(h), b.size());
  Bytes appended = {0xaa};
  proto::encode(h, appended);
  EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), b);
  Bytes field;
  // The caller chooses the number here: the same list goes out as field 3 though KeptHolder
  // declares it as 1. The separately computed length must still match.
  proto::encode_value_field(3, h.kept, field);
  EXPECT_EQ(proto::value_field_len(3, h.kept), field.size());
  EXPECT_EQ(proto::decode<KeptHolder>(b), h);
}

TEST(Proto, NanIsWrittenAndReadBack) {
  All m;
  m.db = std::nan("");
  Bytes b = proto::encode_to_vec(m);
  // One key byte and eight for the double: NaN isn't equal to 0, so it isn't taken for the
  // default. The check after this uses isnan because NaN doesn't equal itself either.
  ASSERT_EQ(b.size(), 9u);
  EXPECT_TRUE(std::isnan(proto::decode<All>(b).db));
}

TEST(Proto, EncodeAppendsAfterExistingBytes) {
  All m;
  m.b = true;
  // The byte aa must survive in front: encode adds to the buffer and doesn't clear it.
  Bytes buf = {0xaa};
  proto::encode(m, buf);
  EXPECT_EQ(to_hex(buf), "aa 60 01");
}

TEST(Proto, ReaderMergesAsProto3) {
  struct Case {
    const char* what;
    const char* bytes;
    std::function<void(const All&)> check;
  };
  // Each input is decoded into a fresh All, so a check sees only the merging within one message.
  // In the unknown-field case the last bytes, 60 01, set b; reading them shows that every skip,
  // the group's included, ended exactly at the next key.
  const Case cases[] = {
      {"packed and unpacked alternate", "8a 01 02 02 03 88 01 04 90 01 05 92 01 01 06",
       [](const All& m) {
         // Either form is accepted whatever the declaration says: field 17 arrives as a run 2, 3
         // and then a lone 4, field 18 as a lone 5 and then a run with 6. Arrival order is kept.
         EXPECT_EQ(m.packed, (std::vector<std::uint32_t>{2, 3, 4}));
         EXPECT_EQ(m.loose, (std::vector<std::int32_t>{5, 6}));
       }},
      {"last singular scalar wins", "10 01 10 02", [](const All& m) { EXPECT_EQ(m.i64, 2); }},
      {"nested message merged", "aa 01 02 08 05 aa 01 03 12 01 79",
       [](const All& m) { EXPECT_EQ(m.nested, (Inner{5, "y"})); }},
      {"same oneof member merged", "ca 01 02 08 05 ca 01 03 12 01 79",
       [](const All& m) {
         // Asserting the index first stops the check here, before std::get would throw on another
         // member.
         ASSERT_TRUE(m.choice && m.choice->index() == 1);
         EXPECT_EQ(std::get<1>(*m.choice), (Inner{5, "y"}));
       }},
      {"other oneof member replaces", "ca 01 02 08 05 d0 01 07",
       [](const All& m) {
         ASSERT_TRUE(m.choice && m.choice->index() == 2);
         EXPECT_EQ(std::get<2>(*m.choice), 7);
       }},
      {"map entry fields in any order, later key wins", "ba 01 05 12 01 61 08 01 ba 01 05 08 01 12 01 62",
       [](const All& m) { EXPECT_EQ(m.dict, (std::map<std::uint32_t, std::string>{{1, "b"}})); }},
      {"unknown fields of every wire type skipped",
       "c8 06 01 d1 06 01 02 03 04 05 06 07 08 da 06 01 00 dd 06 01 02 03 04 e3 06 08 01 e4 06 60 01",
       [](const All& m) { EXPECT_TRUE(m.b); }},
      {"int32 keeps the low 32 bits", "08 ff ff ff ff 0f", [](const All& m) { EXPECT_EQ(m.i32, -1); }},
      {"10-byte varint with last byte 01", "20 80 80 80 80 80 80 80 80 80 01",
       [](const All& m) { EXPECT_EQ(m.u64, 1ull << 63); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(proto::decode<All>(hex(c.bytes)));
  }
}

TEST(Proto, DecodeErrorsCarryTheirContext) {
  const std::string p = "failed to decode Protobuf message: ";
  // Texts list the innermost field first. A value that runs past the end of the input is a buffer
  // underflow; one that runs past its declared length while more input follows is a delimited
  // length exceeded. A tenth varint byte may be at most 1, and a key must fit 32 bits: 80 80 80 80
  // 10 is 2^32. Errors in keys and unknown fields name no field.
  const std::pair<const char*, std::string> cases[] = {
      {"08", "All.i32: invalid varint"},
      {"08 ff ff ff ff ff ff ff ff ff 7f", "All.i32: invalid varint"},
      {"08 80 80 80 80 80 80 80 80 80 02", "All.i32: invalid varint"},
      {"08 80 80 80 80 80 80 80 80 80 80 01", "All.i32: invalid varint"},
      {"0f", "invalid wire type value: 7"},
      {"0e", "invalid wire type value: 6"},
      {"00", "invalid tag value: 0"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"80", "invalid varint"},
      {"0a 00", "All.i32: invalid wire type: LengthDelimited (expected Varint)"},
      {"a8 01 00", "All.nested: invalid wire type: Varint (expected LengthDelimited)"},
      {"72 05 41", "All.str: buffer underflow"},
      {"72 01 ff", "All.str: invalid string value: data is not UTF-8 encoded"},
      {"72 03 ed a0 80", "All.str: invalid string value: data is not UTF-8 encoded"},
      {"55 00 00", "All.fl: buffer underflow"},
      {"9a 01 03 00 00 00", "All.doubles: buffer underflow"},
      {"9a 01 03 00 00 00 00 00 00 00 00 60 01", "All.doubles: delimited length exceeded"},
      {"8a 01 01 80 01", "All.packed: delimited length exceeded"},
      {"aa 01 01 12 00", "All.nested: delimited length exceeded"},
      {"aa 01 02 12 05", "Inner.s: All.nested: buffer underflow"},
      {"b2 01 02 0a 00", "Inner.a: All.inners: invalid wire type: LengthDelimited (expected Varint)"},
      {"ba 01 02 08 80", "All.dict: invalid varint"},
      {"c8 06", "invalid varint"},
      {"da 06 05 00", "buffer underflow"},
      {"d9 06 00", "buffer underflow"},
      {"f3 01 08 01 fc 01", "unexpected end group tag"},
      {"f4 01", "unexpected end group tag"},
  };
  for (const auto& [bytes, text] : cases) {
    try {
      proto::decode<All>(hex(bytes));
      // Reached only if decoding succeeded. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error for " << bytes;
    } catch (const proto::DecodeError& e) {
      EXPECT_EQ(e.what(), p + text) << bytes;
    }
  }
}

TEST(Proto, HandWrittenMessagesNestWithDeclaredOnes) {
  Holder h{{Hand{5, Inner{1, ""}}, Hand{}}};
  Bytes b = proto::encode_to_vec(h);
  // Each Hand gets key 0a and its own length: 6 bytes for the first, and 0 for the default one,
  // which still counts as an element.
  EXPECT_EQ(to_hex(b), "0a 06 08 05 1a 02 08 01 0a 00");
  EXPECT_EQ(proto::decode<Holder>(b), h);
  try {
    // The record is 2 bytes long: the key of size, then a varint byte that promises another one.
    // The error passes through both the hand-written and the declared message, and each adds its
    // name.
    proto::decode<Holder>(hex("0a 02 08 80"));
    FAIL();
  } catch (const proto::DecodeError& e) {
    EXPECT_STREQ(e.what(), "failed to decode Protobuf message: Hand.size: Holder.hands: invalid varint");
  }
}

TEST(Proto, GroupsOfUnknownFieldsAreSkipped) {
  // Group 30 holds another group 30, so ends must be paired with starts. Stopping at the first f4
  // 01 would leave the second as an unexpected end tag. The final 60 01 sets b.
  EXPECT_TRUE(proto::decode<All>(hex("f3 01 08 01 f3 01 f4 01 f4 01 60 01")).b);
}

// Builds a Node encoding from the inside out: each round puts the key of child, 0a, and the
// current length in front. A depth of 2 around 10 07 gives 0a 04 0a 02 10 07. A depth of 0 returns
// the innermost bytes alone.
Bytes nested_nodes(int depth, const char* innermost) {
  Bytes body = hex(innermost);
  for (int i = 0; i < depth; ++i) {
    Bytes outer = {0x0a};
    // The length is a varint since bodies past 127 bytes need more than one byte for it.
    proto::encode_varint(body.size(), outer);
    outer.insert(outer.end(), body.begin(), body.end());
    body = std::move(outer);
  }
  return body;
}

TEST(Proto, RecursionBudgetIsOneHundredLevels) {
  // 100 nested messages below the top level still decode, scalars inside included.
  Node n = proto::decode<Node>(nested_nodes(100, "10 07"));
  const Node* p = &n;
  // Follows exactly 100 boxes, so p ends on the innermost node, where v was set.
  for (int i = 0; i < 100; ++i) p = &*p->child;
  EXPECT_EQ(p->v, 7u);

  for (const char* innermost : {"0a 00", "18 00"}) {  // a message or an unknown field at 101
    try {
      // Both inputs have 100 nested nodes and differ only in what the last holds: 0a 00 is one
      // more child, 18 00 an unknown field 3. Skipping a field spends a level too, so both fail.
      proto::decode<Node>(nested_nodes(100, innermost));
      ADD_FAILURE() << innermost;
    } catch (const proto::DecodeError& e) {
      EXPECT_EQ(e.description(), "recursion limit reached");
      // The failing child adds its own entry, which makes 101. An unknown field has no name to
      // add, so only the 100 enclosing children are listed.
      EXPECT_EQ(e.stack().size(), std::string(innermost) == "0a 00" ? 101u : 100u);
      EXPECT_EQ(e.stack().front(), (std::pair<std::string, std::string>{"Node", "child"}));
    }
  }
}

TEST(Proto, EncoderFollowsAnyDepth) {
  Node n;
  Node* p = &n;
  // Each round fills the current node's box and moves to the new node, giving 150 levels. That is
  // beyond what the decoder accepts, so only the written size and the computed length are
  // compared.
  for (int i = 0; i < 150; ++i) p = &p->child.emplace();
  EXPECT_EQ(proto::encode_to_vec(n).size(), proto::encoded_len(n));
}

TEST(Proto, ErrorTexts) {
  EXPECT_STREQ(proto::EncodeError(5, 4).what(),
               "failed to encode Protobuf message; insufficient buffer capacity (required: 5, "
               "remaining: 4)");
  proto::DecodeError e("buffer underflow");
  // Contexts are pushed from the innermost field outwards, as they would be while an error
  // unwinds. Both texts keep that order, with the description last in what() and first in debug().
  e.push("TensorProto", "name");
  e.push("ModelProto", "graph");
  EXPECT_STREQ(e.what(),
               "failed to decode Protobuf message: TensorProto.name: ModelProto.graph: buffer "
               "underflow");
  EXPECT_EQ(e.debug(),
            "DecodeError { description: \"buffer underflow\", stack: [(\"TensorProto\", \"name\"), "
            "(\"ModelProto\", \"graph\")] }");
}

TEST(Proto, VarintLengths) {
  // A varint byte carries 7 bits, so the length grows after 127 and after 16383. A value of 63
  // bits fills 9 bytes exactly, and the 64th bit needs a tenth.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1ull << 63) - 1, 9}, {~0ull, 10}};
  for (auto [v, n] : cases) {
    Bytes b;
    proto::encode_varint(v, b);
    EXPECT_EQ(b.size(), n) << v;
    EXPECT_EQ(proto::varint_len(v), n) << v;
  }
}

// protoc is the oracle: its raw decoding of our bytes shows the fields we meant.
TEST(Proto, ProtocDecodesOurBytes) {
  // A nonzero status means protoc can't be run here; the test is then skipped and not failed.
  if (std::system("protoc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "protoc missing";
  All m;
  m.i32 = -1;
  m.s32 = -1;
  m.fx32 = 1;
  m.db = -2.0;
  m.str = "hi!";
  m.nested = Inner{1, "x"};
  m.inners = {Inner{}, Inner{2, ""}};
  m.dict = {{1, "a"}};
  m.choice.emplace(std::in_place_index<2>, 9);
  m.loose = {4, 5};
  m.sfx64 = -1;
  // The process id keeps test processes running at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("npu_proto_" + std::to_string(::getpid()));
  {
    Bytes b = proto::encode_to_vec(m);
    // The stream is a temporary that closes at the end of this statement, so all bytes are in the
    // file before protoc reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Error output is joined to the normal output, so the assertion on the status can print why
  // protoc failed.
  std::string cmd = "protoc --decode_raw < " + npu_utils::shell_word(path.string()) + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  // Closing waits for protoc and returns its status. The file is removed before that status is
  // asserted, so a failure doesn't leave it behind.
  int status = ::pclose(f);
  std::filesystem::remove(path);
  ASSERT_EQ(status, 0) << out;
  // Raw decoding has no schema, so values show as they lie on the wire: int32 -1 as 2^64 - 1,
  // sint32 -1 as its zigzag 1, and -2.0 as its bits. The empty Inner in field 22 prints as an
  // empty string, since a zero length doesn't tell a message from text.
  EXPECT_EQ(out,
            "1: 18446744073709551615\n"
            "5: 1\n"
            "7: 0x00000001\n"
            "11: 0xc000000000000000\n"
            "14: \"hi!\"\n"
            "16: 0xffffffffffffffff\n"
            "18: 4\n"
            "18: 5\n"
            "21 {\n  1: 1\n  2: \"x\"\n}\n"
            "22: \"\"\n"
            "22 {\n  1: 2\n}\n"
            "23 {\n  1: 1\n  2: \"a\"\n}\n"
            "26: 9\n");
}

// The pieces joined are the whole encoding, through every field kind, nesting and kept zero; a
// large value comes as its own piece from where it lies, and the small fields in bounded pieces.
TEST(Proto, EncodingInPiecesJoinsToTheWholeEncoding) {
  // Keeps only where a piece lay and how long it was. The bytes may be gone after the callback, so
  // the pointer is compared and not read through.
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
  };
  // Joins the pieces in the order they arrive, copying each one during its callback. When `seen`
  // is given, the address and size of each piece are recorded too.
  const auto pieces_of = [](const auto& m, std::vector<Piece>* seen = nullptr) {
    Bytes joined;
    proto::encode_in_pieces(m, [&](std::span<const std::uint8_t> piece) {
      joined.insert(joined.end(), piece.begin(), piece.end());
      if (seen != nullptr) seen->push_back({piece.data(), piece.size()});
    });
    return joined;
  };
  for (const Row& row : rows()) {
    All m;
    row.set(m);
    EXPECT_EQ(to_hex(pieces_of(m)), to_hex(proto::encode_to_vec(m))) << row.what;
  }
  Tree t;
  t.by_name = {{"a", Inner{1, ""}}};
  t.pick.emplace(std::in_place_index<1>, Holder{{Hand{2, Inner{0, "x"}}}});
  t.child.emplace().holder.hands = {Hand{}};
  t.holder.hands = {Hand{7, std::nullopt}};
  EXPECT_EQ(pieces_of(t), proto::encode_to_vec(t));
  const KeptHolder kept{{Kept{2, 0.0f, 0, "", {}}, Kept{}, Kept{3, 0.0f, 0, "", {}}}, 1};
  EXPECT_EQ(pieces_of(kept), proto::encode_to_vec(kept));
  // A record too large to write whole goes field by field, still writing the zeros it keeps.
  const KeptHolder large_kept{{Kept{2, 0.0f, 0, std::string(proto::kPieceBytes, 's'), {}}, Kept{1, 0.0f, 0, "", {}}}, 0};
  // The first record's string alone is kPieceBytes long. Its zero i and the second record's zero f
  // must still appear, as they do when a record is written whole.
  EXPECT_EQ(pieces_of(large_kept), proto::encode_to_vec(large_kept));

  All large;
  large.by.assign(proto::kPieceBytes + 3, 0x5a);
  large.i32 = 1;
  // The string is exactly kPieceBytes long and is expected as its own piece below, so that size
  // already counts as large.
  large.nested = Inner{4, std::string(proto::kPieceBytes, 'n')};
  // Each of these records takes 12 bytes: a two-byte key, one length byte and 9 of content.
  // Together they make about 240,000 bytes of small fields that must be split into bounded pieces.
  large.inners.assign(20000, Inner{5, "small"});
  // A single large string in the middle of the small records, so pieces must switch from gathered
  // bytes to the string and back without losing the order.
  large.inners[7].s.assign(2 * proto::kPieceBytes, 'i');
  large.doubles.assign(proto::kPieceBytes / 8, -1.5);
  // Lengths the one sizing pass records between the large fields (a packed varint list, map
  // entries, a oneof's record), which the field-by-field writing must replay in order.
  large.packed = {1, 300, 70000};
  large.dict = {{1, "a"}, {2, ""}};
  large.choice.emplace(std::in_place_index<1>, Inner{6, "c"});
  std::vector<Piece> seen;
  EXPECT_EQ(pieces_of(large, &seen), proto::encode_to_vec(large));
  // Counts the pieces that start at this address and have this full size. Exactly 1 means the
  // value was handed over once, whole and without a copy.
  const auto lent = [&](const void* data, std::size_t size) {
    return std::count_if(seen.begin(), seen.end(), [&](const Piece& p) { return p.data == data && p.size == size; });
  };
  EXPECT_EQ(lent(large.by.data(), large.by.size()), 1);
  EXPECT_EQ(lent(large.nested->s.data(), large.nested->s.size()), 1);
  EXPECT_EQ(lent(large.inners[7].s.data(), large.inners[7].s.size()), 1);
  // The packed doubles are lent from the vector itself, since their memory image is already their
  // encoding.
  EXPECT_EQ(lent(large.doubles.data(), large.doubles.size() * 8), 1);
  // A boxed record's large value too; an empty box, or one of an empty record, as the encoder writes it.
  Boxed boxed;
  boxed.n = 3;
  EXPECT_EQ(pieces_of(boxed), proto::encode_to_vec(boxed));
  // Now the box holds an empty record, which isn't the same as an empty box. The encoding in
  // pieces must match the whole one in both states.
  boxed.body.emplace();
  EXPECT_EQ(pieces_of(boxed), proto::encode_to_vec(boxed));
  boxed.body->s.assign(2 * proto::kPieceBytes, 'b');
  std::vector<Piece> boxed_seen;
  EXPECT_EQ(pieces_of(boxed, &boxed_seen), proto::encode_to_vec(boxed));
  // The same address and size check as for the unboxed values, on the string inside the box.
  EXPECT_EQ(std::count_if(boxed_seen.begin(), boxed_seen.end(),
                          [&](const Piece& p) {
                            return p.data == static_cast<const void*>(boxed.body->s.data()) && p.size == boxed.body->s.size();
                          }),
            1);
  for (const Piece& p : seen) {
    const void* at = p.data;
    // A piece that starts at one of the lent values may be of any size. The addresses can still be
    // compared here because `large` hasn't changed since it was encoded.
    const bool own = at == large.by.data() || at == large.nested->s.data() || at == large.inners[7].s.data() ||
                     at == large.doubles.data();
    if (!own) {
      // Pieces gathered from small fields stay below twice kPieceBytes, even with 20000 records in
      // a row.
      EXPECT_LT(p.size, 2 * proto::kPieceBytes);
    }
  }
}

}  // namespace
