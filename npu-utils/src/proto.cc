// Wire-level pieces of the protobuf codec: varints, keys, skipping, UTF-8, errors.
#include "npu_utils/proto.h"

#include <fmt/format.h>

#include <cstring>

#include "npu_utils/text.h"

namespace npu_utils::proto {

namespace {
std::string quote(std::string_view s) { return npu_utils::quoted(s); }
}  // namespace

// The table is indexed by the numeric wire type, so its order must follow the enum values 0 to 5.
// A value outside the table yields "?", which keeps error texts printable.
std::string_view wire_type_name(WireType wt) {
  static constexpr std::string_view kNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  auto i = static_cast<std::size_t>(wt);
  return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

// The base starts with an empty text because render() reads description_ and stack_, which exist
// only once the base has been constructed.
DecodeError::DecodeError(std::string description)
    : npu::Error(""), description_(std::move(description)) {
  render();
}

// Frames print in push order ahead of the description: after push("A", "b") the text reads "failed
// to decode Protobuf message: A.b: " and then the description.
void DecodeError::push(std::string_view message, std::string_view field) {
  stack_.emplace_back(std::string(message), std::string(field));
  render();
}

void DecodeError::render() {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack_) text += message + "." + field + ": ";
  set_message(text + description_);
}

std::string DecodeError::debug() const {
  std::string s = fmt::format("DecodeError {{ description: {}, stack: [", quote(description_));
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("({}, {})", quote(stack_[i].first), quote(stack_[i].second));
  }
  s += "] }";
  return s;
}

EncodeError::EncodeError(std::uint64_t required, std::uint64_t remaining)
    : npu::Error(fmt::format(
          "failed to encode Protobuf message; insufficient buffer capacity (required: {}, "
          "remaining: {})",
          required, remaining)),
      required_(required),
      remaining_(remaining) {}

std::string EncodeError::debug() const {
  return fmt::format("EncodeError {{ required: {}, remaining: {} }}", required_, remaining_);
}

namespace detail {

// Each byte carries seven bits, lowest group first, and a set top bit means another byte follows:
// AC 02 gives 0x2C + (2 << 7) = 300.
std::uint64_t decode_varint_slow(Cursor& c) {
  if (c.remaining() >= 10) {
    // Ten bytes are there: no bounds checks inside the varint.
    const std::uint8_t* p = c.pos;
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      std::uint8_t b = p[i];
      value |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
      if (b < 0x80) {
        // The cursor moves only once the whole varint is accepted, so a throw on this path leaves
        // it at the first byte. The bounds-checked loop below advances byte by byte instead.
        c.pos = p + i + 1;
        return value;
      }
    }
    // Nine bytes have supplied 63 bits, so the tenth has room for bit 63 alone. Anything above 1
    // would overflow 64 bits or ask for an eleventh byte.
    if (p[9] > 1) throw DecodeError("invalid varint");
    c.pos = p + 10;
    return value | (std::uint64_t{p[9]} << 63);
  }
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    // Input that ends inside a varint gets the same error as an overlong one.
    if (c.pos == c.end) throw DecodeError("invalid varint");
    std::uint8_t b = *c.pos++;
    if (i == 9 && b > 1) throw DecodeError("invalid varint");
    value |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
    if (b < 0x80) return value;
  }
  throw DecodeError("invalid varint");
}

// The low three bits are the wire type and the rest is the field number: key 0x12 gives type 2 and
// field 2. The 32-bit check comes before the narrowing casts, which would otherwise drop high bits
// silently.
std::pair<std::uint32_t, WireType> decode_key_slow(Cursor& c) {
  std::uint64_t key = decode_varint(c);
  if (key > 0xffffffffu) throw DecodeError(fmt::format("invalid key value: {}", key));
  auto wt = static_cast<std::uint32_t>(key & 7);
  if (wt > 5) throw DecodeError(fmt::format("invalid wire type value: {}", wt));
  auto number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) throw DecodeError("invalid tag value: 0");
  return {number, static_cast<WireType>(wt)};
}

// Inverse of the decoder: 300 is written as AC 02. Ten bytes are enough for 64 bits at seven per
// byte, and zero still produces one byte.
void encode_varint_slow(std::uint64_t v, Bytes& out) {
  std::uint8_t buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(v);
  out.insert(out.end(), buf, buf + n);
}

[[noreturn]] void missing_cached_len() {
  throw npu::Panic("protobuf encoder: a nested length was not measured before writing");
}

void check_wire_type_failed(WireType expected, WireType actual) {
  throw DecodeError(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                                wire_type_name(expected)));
}

[[noreturn]] void underflow() { throw DecodeError("buffer underflow"); }

[[noreturn]] void valueless() { throw std::bad_variant_access(); }

// The result is the end pointer that merge_body takes. The length is read into a local first,
// because the end counts from the position after the length prefix.
const std::uint8_t* enter_message(Cursor& c, std::uint32_t budget) {
  if (budget == 0) throw DecodeError("recursion limit reached");
  std::size_t len = decode_length(c);
  return c.pos + len;
}

// An empty body calls merge zero times. A field can run past the end of its message, which the
// loop condition alone would accept, so the exact position is checked afterwards.
void merge_body(void* m, FieldMerger merge, Cursor& c, const std::uint8_t* end, std::uint32_t budget) {
  while (c.pos < end) {
    auto [number, wt] = decode_key(c);
    merge(m, number, wt, c, budget);
  }
  if (c.pos != end) throw DecodeError("delimited length exceeded");
}


#define NPU_PROTO_INSTANTIATE_PLAIN_FIELD(T) NPU_PROTO_PLAIN_FIELD(, T)
NPU_PROTO_PLAIN_FIELD_TYPES(NPU_PROTO_INSTANTIATE_PLAIN_FIELD)

}  // namespace detail

// Every call needs a budget of at least 1, even for a scalar. With budget 1 an empty group can be
// skipped, but a group holding any field fails on the recursive call.
void skip_field(WireType wt, std::uint32_t number, Cursor& c, std::uint32_t budget) {
  if (budget == 0) throw DecodeError("recursion limit reached");
  switch (wt) {
    case WireType::Varint: decode_varint(c); return;
    case WireType::SixtyFourBit: take(c, 8); return;
    case WireType::ThirtyTwoBit: take(c, 4); return;
    case WireType::LengthDelimited: take(c, decode_length(c)); return;
    case WireType::StartGroup:
      for (;;) {
        auto [inner, iwt] = decode_key(c);
        // An end key is handled before recursing, so each nested group consumes its own end and
        // the number here must match the group opened at this level.
        if (iwt == WireType::EndGroup) {
          if (inner != number) throw DecodeError("unexpected end group tag");
          return;
        }
        skip_field(iwt, inner, c, budget - 1);
      }
    case WireType::EndGroup: throw DecodeError("unexpected end group tag");
  }
}

bool is_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  // The bounds test is part of the check, so a sequence cut off at the end of the input counts as
  // invalid.
  auto cont = [&](std::size_t k) { return k < n && (s[k] & 0xc0) == 0x80; };
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      // memcpy permits an unaligned position, and the mask tests the top bit of all eight bytes,
      // so byte order does not matter.
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::uint8_t b = s[i];
    if (b < 0x80) { ++i; continue; }
    // C0 and C1 are left out because they could only spell ASCII in two bytes.
    if (b >= 0xc2 && b <= 0xdf) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      if (i + 1 >= n) return false;
      std::uint8_t b1 = s[i + 1];
      // After E0 a second byte below A0 would encode a value under U+0800, which fits two bytes.
      // After ED one above 9F would encode a surrogate, U+D800 to U+DFFF.
      bool ok = (b == 0xe0) ? (b1 >= 0xa0 && b1 <= 0xbf)
              : (b == 0xed) ? (b1 >= 0x80 && b1 <= 0x9f)
                            : (b1 >= 0x80 && b1 <= 0xbf);
      if (!ok || !cont(i + 2)) return false;
      i += 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      if (i + 1 >= n) return false;
      std::uint8_t b1 = s[i + 1];
      // F0 needs at least 90 to reach U+10000, and F4 allows at most 8F to stay within U+10FFFF.
      bool ok = (b == 0xf0) ? (b1 >= 0x90 && b1 <= 0xbf)
              : (b == 0xf4) ? (b1 >= 0x80 && b1 <= 0x8f)
                            : (b1 >= 0x80 && b1 <= 0xbf);
      if (!ok || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace npu_utils::proto

NPU_PROTO_INSTANTIATE_CODEC(npu_utils::proto::UnitMessage)
