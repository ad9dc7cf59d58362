// Primitive reads and writes of the compact binary form, with its exact error texts.
#include "npu_utils/compact.h"
#include "npu_utils/checked.h"
#include "npu_utils/text.h"

#include <fmt/format.h>

namespace npu_utils::compact {

namespace {
bool is_cont(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// The first UTF-8 fault: its offset and the length of the bad sequence (0: input ends inside
// a sequence that could still be valid). Returns false when the bytes are valid.
bool utf8_fault(const std::uint8_t* s, std::size_t n, std::size_t& at, std::size_t& len) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = s[i];
    at = i;
    if (b < 0x80) { ++i; continue; }
    // Width 0 covers stray continuation bytes, c0 and c1 (which could only start overlong forms)
    // and everything from f5 up, past the last code point.
    std::size_t width = (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3
                      : (b >= 0xf0 && b <= 0xf4) ? 4 : 0;
    if (width == 0) { len = 1; return true; }
    if (i + 1 >= n) { len = 0; return true; }
    std::uint8_t b1 = s[i + 1];
    bool second_ok;
    // Four lead bytes narrow the second byte: e0 and f0 to exclude overlong forms, ed to exclude
    // surrogates, f4 to stay within U+10FFFF. A second byte out of range makes the lead alone the
    // bad sequence, so len is 1.
    if (width == 2) second_ok = is_cont(b1);
    else if (width == 3)
      second_ok = (b == 0xe0) ? (b1 >= 0xa0 && b1 <= 0xbf) : (b == 0xed) ? (b1 >= 0x80 && b1 <= 0x9f) : is_cont(b1);
    else
      second_ok = (b == 0xf0) ? (b1 >= 0x90 && b1 <= 0xbf) : (b == 0xf4) ? (b1 >= 0x80 && b1 <= 0x8f) : is_cont(b1);
    if (!second_ok) { len = 1; return true; }
    // Here k bytes have already matched, so k is the length of the bad sequence: e2 82 41 fails at
    // k = 2 and reports two bytes from the lead's index.
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) { len = 0; return true; }
      if (!is_cont(s[i + k])) { len = k; return true; }
    }
    i += width;
  }
  return false;
}
}  // namespace

DecodeError unexpected_eof() { return DecodeError("io error: unexpected end of file"); }

DecodeError invalid_value(std::uint64_t value, std::string_view expected) {
  return DecodeError(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
}

DecodeError invalid_variant(std::uint64_t index, std::uint64_t count) {
  return invalid_value(index, fmt::format("variant index 0 <= i < {}", count));
}

DecodeError invalid_length(std::uint64_t k, std::string_view expected) {
  return DecodeError(fmt::format("invalid length {}, expected {}", k, expected));
}

const std::uint8_t* Reader::take(std::size_t n) {
  // Comparing with what remains, rather than adding n to pos_, keeps a huge n from wrapping; a
  // refused read leaves pos_ where it was.
  if (n > remaining()) throw unexpected_eof();
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint64_t Reader::read_le(std::size_t n) {
  const std::uint8_t* p = take(n);
  std::uint64_t v = 0;
  // The first byte is the lowest: 34 12 reads as 0x1234. n may be at most 8, as a larger shift
  // would exceed the width of v.
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

float Reader::read_f32() {
  auto u = static_cast<std::uint32_t>(read_le(4));
  float f;
  // The bits are copied, not converted, so negative zero and NaN patterns come through as stored.
  std::memcpy(&f, &u, 4);
  return f;
}

double Reader::read_f64() {
  std::uint64_t u = read_le(8);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

bool Reader::read_bool() {
  std::uint8_t b = read_u8();
  if (b > 1)
    throw DecodeError(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
  return b == 1;
}

bool Reader::read_option_tag() {
  std::uint8_t b = read_u8();
  if (b > 1) throw DecodeError(fmt::format("tag for enum is not valid, found {}", b));
  return b == 1;
}

std::uint32_t Reader::read_variant_index(std::uint32_t count) {
  std::uint32_t i = read_u32();
  if (i >= count) throw invalid_variant(i, count);
  return i;
}

std::size_t Reader::read_count(std::size_t min_element_size) {
  std::uint64_t n = read_u64();
  // A zero minimum counts as one byte, which avoids dividing by zero and still bounds the count.
  // With 20 bytes left and elements of at least 8, a count of 2 passes and 3 is refused; dividing
  // also avoids an overflowing n * unit.
  std::size_t unit = min_element_size == 0 ? 1 : min_element_size;
  // Refused before anything is allocated: the input cannot hold that many elements.
  if (n > remaining() / unit) throw unexpected_eof();
  return static_cast<std::size_t>(n);
}

std::string Reader::read_string() {
  std::uint64_t n = read_u64();
  // The fixed "io error: " and then where the bytes end, so that a damaged file says what broke.
  if (n > remaining()) {
    // The length field has been consumed by now, so pos_ - 8 is the offset where that field
    // starts, not the text's first byte.
    throw DecodeError(fmt::format("io error: a string of {} B at byte {} runs past the end of the input ({} B remain)", n,
                                  pos_ - 8, remaining()));
  }
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  std::size_t at = 0, len = 0;
  // Checked in place, before the string is built; a len of 0 marks a text cut off inside a
  // character, which gets its own message.
  if (utf8_fault(p, static_cast<std::size_t>(n), at, len)) {
    if (len == 0)
      throw DecodeError(fmt::format(
          "string is not valid utf8: incomplete utf-8 byte sequence from index {}", at));
    throw DecodeError(fmt::format(
        "string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}", len, at));
  }
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Reader::Nest::Nest(Reader& r) : r_(r) {
  // Tested before the increment: a constructor that throws runs no destructor, so a refused level
  // must leave depth_ unchanged.
  if (r_.depth_ >= kMaxDepth) throw DecodeError("recursion limit exceeded");
  ++r_.depth_;
}

void Writer::put_le(std::uint64_t v, std::size_t n) {
  // The mirror of read_le, lowest byte first.
  for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::put_f32(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  put_u32(u);
}

void Writer::put_f64(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  put_u64(u);
}

void Writer::put_string(std::string_view s) {
  // The reader refuses a text that is not UTF-8: written, the file could never be loaded again.
  std::size_t at = 0, len = 0;
  // The check comes before the length is written, so a refused text adds nothing to the output.
  if (utf8_fault(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), at, len)) {
    throw EncodeError(fmt::format(
        "cannot write the text {}: its bytes are not UTF-8 ({} from index {}), and the file could not be read back; "
        "give it as UTF-8 text (a name as the model has it)",
        quoted(s), len == 0 ? "an incomplete sequence" : fmt::format("an invalid sequence of {} bytes", len), at));
  }
  // The length counts bytes, not characters, and precedes them without a terminator, as
  // read_string expects.
  put_u64(s.size());
  put_bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void SizeCounter::add(std::uint64_t n) {
  // The total is added with a check, so an overflow is reported instead of wrapping to a small
  // size.
  total_ = panic_checked::add<std::uint64_t>(total_, n);
}

}  // namespace npu_utils::compact
