/*
 * Parses JSON text into Json values for the tests, and looks up, compares and prints them.
 * Json::parse runs a recursive-descent reader, JsonBuilder, over the text with one shared cursor;
 * each reading method starts at the cursor and leaves it just past what it consumed. Malformed
 * input ends in an exception that carries the byte position. Lookups do not throw: a miss yields
 * one shared null value, so chained lookups work on absent members.
 */
#include "trace_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/detail/conversions/to_chars.hpp>
#include <ostream>
#include <stdexcept>

namespace zul::profiler::testing {

namespace {
// The object that failed lookups refer to. contains() recognizes a miss by this object's address,
// so lookups must return this very object and not another null.
const Json kNull;
}  // namespace

// A strict reader of RFC 8259 text, with the JSON library's readings: a number without fraction
// or exponent is an unsigned (or, with a minus sign, a signed) integer while it fits 64 bits and a
// float past that, a float past the double range is an error; an object's members are kept in key
// order, the last of equal keys winning.
struct JsonBuilder {
  // Borrowed, so the caller's buffer must live as long as the builder. Parsed strings are copied
  // out of it.
  std::string_view text;
  // Index of the next unread byte. It never passes text.size(), which is why `text.size() - at`
  // cannot wrap and `text.substr(at, ...)` cannot throw.
  std::size_t at = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("JSON parse error at byte " + std::to_string(at) + ": " + what);
  }
  void skip_space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  // Moves the cursor only on a match, so a failed take() can be followed by a test for something
  // else at the same byte.
  bool take(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  void expect_word(std::string_view word) {
    // substr stops at the end of the text, so a truncated word such as "tru" compares unequal and
    // is reported.
    if (text.substr(at, word.size()) != word) fail("unexpected character");
    at += word.size();
  }

  // Reads one value of any kind, skipping white space before it but not after it; callers skip
  // what follows. Arrays and objects call back into this method for their elements.
  Json value() {
    skip_space();
    if (at == text.size()) fail("unexpected end of input");
    Json out;
    switch (text[at]) {
      case '{':
        return object();
      case '[':
        ++at;
        out.kind_ = Json::Kind::Array;
        skip_space();
        // The empty array is settled before the loop. Inside it a value is required after each
        // comma, so "[1,]" fails when number() meets the ']'.
        if (take(']')) return out;
        do {
          out.values_.push_back(value());
          skip_space();
        } while (take(','));
        if (!take(']')) fail("expected ']' or ','");
        return out;
      case '"':
        out.kind_ = Json::Kind::String;
        out.string_ = string();
        return out;
      case 't':
        expect_word("true");
        out.kind_ = Json::Kind::Boolean;
        out.boolean_ = true;
        return out;
      case 'f':
        expect_word("false");
        out.kind_ = Json::Kind::Boolean;
        // Nothing to assign: a fresh Json already holds false here, just as it is already null in
        // the case below.
        return out;
      case 'n':
        expect_word("null");
        return out;
      default:
        // Whatever starts no other value is tried as a number; number() refuses it unless it finds
        // a digit or a minus sign followed by one.
        return number();
    }
  }

  Json object() {
    // The cursor is on the '{' that value() saw.
    ++at;
    // The map sorts the members and removes duplicates before they are stored: {"b":1,"a":2,"b":3}
    // ends up as keys a, b with values 2, 3.
    std::map<std::string, Json> members;
    skip_space();
    if (!take('}')) {
      do {
        skip_space();
        if (at == text.size() || text[at] != '"') fail("expected a member name");
        std::string key = string();
        skip_space();
        if (!take(':')) fail("expected ':'");
        // std::move is only a cast, so `key` is still intact while value() parses, whichever
        // argument is evaluated first.
        members.insert_or_assign(std::move(key), value());
        skip_space();
      } while (take(','));
      if (!take('}')) fail("expected '}' or ','");
    }
    Json out;
    out.kind_ = Json::Kind::Object;
    // keys_ and values_ are parallel: entry i of one belongs to entry i of the other. Lookup,
    // comparison and printing rely on that.
    for (auto& [k, v] : members) {
      out.keys_.push_back(k);
      out.values_.push_back(std::move(v));
    }
    return out;
  }

  unsigned hex4() {
    if (text.size() - at < 4) fail("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) fail("invalid \\u escape");
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  // Encodes one code point in one to four bytes. U+20AC takes the three-byte branch: 0xe0 | 2,
  // 0x80 | 2 and 0x80 | 0x2c, that is e2 82 ac. Surrogates must be combined or refused before this
  // call, as string() does, because nothing here checks for them.
  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xc0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xe0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // The raw bytes of a string must be well-formed UTF-8, as the library's reader requires.
  void utf8_sequence(std::string& s) {
    const auto b = static_cast<unsigned char>(text[at]);
    int n = 0;
    // Bounds for the first continuation byte. Four lead bytes narrow them: e0 and f0 raise the
    // lower one to shut out overlong forms, ed lowers the upper one to shut out surrogates, and f4
    // lowers it to stop at U+10FFFF. Leads c0 and c1 could only begin overlong forms and are
    // refused outright.
    unsigned char low = 0x80, high = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      if (b == 0xe0) low = 0xa0;
      if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      if (b == 0xf0) low = 0x90;
      if (b == 0xf4) high = 0x8f;
    } else {
      fail("invalid UTF-8");
    }
    // The lead byte and n more must remain, so exactly n bytes left is already too few.
    if (text.size() - at <= static_cast<std::size_t>(n)) fail("invalid UTF-8");
    for (int i = 1; i <= n; ++i) {
      const auto c = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) fail("invalid UTF-8");
    }
    s.append(text.substr(at, static_cast<std::size_t>(n) + 1));
    at += static_cast<std::size_t>(n) + 1;
  }

  std::string string() {
    // Skips the opening quote; both callers have checked that the cursor is on one.
    ++at;
    std::string s;
    for (;;) {
      if (at == text.size()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return s;
      }
      if (c < 0x20) fail("control character in a string");
      if (c >= 0x80) {
        utf8_sequence(s);
        // utf8_sequence has already moved past the whole sequence, so the increment below must not
        // run.
        continue;
      }
      ++at;
      if (c != '\\') {
        s += static_cast<char>(c);
        continue;
      }
      if (at == text.size()) fail("unterminated string");
      switch (text[at++]) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below, so meeting one here means it stands alone.
          if (cp >= 0xdc00 && cp <= 0xdfff) fail("lone low surrogate");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (text.substr(at, 2) != "\\u") fail("lone high surrogate");
            at += 2;
            const unsigned low = hex4();
            if (low < 0xdc00 || low > 0xdfff) fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(s, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  Json number() {
    const std::size_t start = at;
    const auto digit = [&] { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    const bool negative = take('-');
    if (!digit()) fail("unexpected character");
    // A leading zero ends the integer part. For "01" the number is 0, and the 1 is left over for
    // the caller to refuse.
    if (!take('0')) {
      while (digit()) ++at;
    }
    bool integral = true;
    if (take('.')) {
      integral = false;
      if (!digit()) fail("expected a digit after '.'");
      while (digit()) ++at;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      integral = false;
      // Takes one sign at most; after a '+', a '-' is left for the digit check to refuse.
      if (!take('+')) take('-');
      if (!digit()) fail("expected an exponent");
      while (digit()) ++at;
    }
    // The strto functions need a terminated string, which a view into the text does not provide.
    const std::string digits(text.substr(start, at - start));
    if (integral) {
      // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
      // would look like an overflow. On overflow control falls through to the float:
      // 18446744073709551616 is one past the unsigned range and becomes a double.
      errno = 0;
      if (negative) {
        const long long v = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == 0) return Json::of_integer(v);
      } else {
        const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == 0) return Json::of_unsigned(v);
      }
    }
    const double v = std::strtod(digits.c_str(), nullptr);
    // strtod returns infinity for something like 1e999. A number too small for a double comes back
    // as zero or close to it and is accepted.
    if (!std::isfinite(v)) fail("number overflow");
    return Json::of_float(v);
  }

  static bool equal(const Json& a, const Json& b) {
    using K = Json::Kind;
    // Different kinds can be equal only if both are numbers. A float is compared as a double with
    // either integer kind; a signed and an unsigned integer are compared as signed 64-bit values.
    if (a.kind_ != b.kind_) {
      const auto as_double = [](const Json& j) {
        return j.kind_ == K::Integer ? static_cast<double>(j.integer_) : static_cast<double>(j.unsigned_);
      };
      if (a.kind_ == K::Float && (b.kind_ == K::Integer || b.kind_ == K::Unsigned)) return a.float_ == as_double(b);
      if (b.kind_ == K::Float && (a.kind_ == K::Integer || a.kind_ == K::Unsigned)) return as_double(a) == b.float_;
      if (a.kind_ == K::Integer && b.kind_ == K::Unsigned) return a.integer_ == static_cast<std::int64_t>(b.unsigned_);
      if (a.kind_ == K::Unsigned && b.kind_ == K::Integer) return static_cast<std::int64_t>(a.unsigned_) == b.integer_;
      return false;
    }
    switch (a.kind_) {
      case K::Null: return true;
      case K::Boolean: return a.boolean_ == b.boolean_;
      case K::Integer: return a.integer_ == b.integer_;
      case K::Unsigned: return a.unsigned_ == b.unsigned_;
      case K::Float: return a.float_ == b.float_;
      case K::String: return a.string_ == b.string_;
      case K::Array:
      case K::Object:
        // Arrays have no keys, so for them the key comparison holds trivially and the sizes
        // decide. Checking sizes first keeps the loop within both vectors.
        if (a.keys_ != b.keys_ || a.values_.size() != b.values_.size()) return false;
        for (std::size_t i = 0; i < a.values_.size(); ++i) {
          if (!equal(a.values_[i], b.values_[i])) return false;
        }
        return true;
    }
    return false;
  }

  // Escapes quotes, backslashes and control characters below 0x20. Bytes from 0x80 up are passed
  // on as they are, which suits parsed strings because the reader has already checked their UTF-8.
  static void dump_string(std::ostream& os, const std::string& s) {
    os << '"';
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        os << '\\' << ch;
      } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        os << '\\' << "btn?fr"[c - '\b'];
      } else if (c < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        os << "\\u00" << kHex[c >> 4] << kHex[c & 15];
      } else {
        os << ch;
      }
    }
    os << '"';
  }

  static void dump(std::ostream& os, const Json& j) {
    switch (j.kind_) {
      case Json::Kind::Null: os << "null"; break;
      case Json::Kind::Boolean: os << (j.boolean_ ? "true" : "false"); break;
      case Json::Kind::Integer: os << j.integer_; break;
      case Json::Kind::Unsigned: os << j.unsigned_; break;
      case Json::Kind::Float: {
        // Parsing refuses such numbers, but of_float takes any double, and JSON has no way to
        // write infinity or NaN.
        if (!std::isfinite(j.float_)) {
          os << "null";
          break;
        }
        char buf[64];
        // to_chars writes no terminator, so the length has to come from the returned end pointer.
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, j.float_);
        os.write(buf, end - buf);
        break;
      }
      case Json::Kind::String: dump_string(os, j.string_); break;
      case Json::Kind::Array:
        os << '[';
        for (std::size_t i = 0; i < j.values_.size(); ++i) {
          if (i) os << ',';
          dump(os, j.values_[i]);
        }
        os << ']';
        break;
      case Json::Kind::Object:
        os << '{';
        for (std::size_t i = 0; i < j.values_.size(); ++i) {
          if (i) os << ',';
          dump_string(os, j.keys_[i]);
          os << ':';
          dump(os, j.values_[i]);
        }
        os << '}';
        break;
    }
  }
};

Json Json::parse(std::string_view text) {
  JsonBuilder b{text};
  Json out = b.value();
  // Trailing white space is allowed, anything else after the value is an error: "1 2" fails at
  // byte 2.
  b.skip_space();
  if (b.at != text.size()) b.fail("text after the value");
  return out;
}

// The three of_ functions set the kind together with the one field that belongs to it; the other
// readers choose the field by kind.
Json Json::of_integer(std::int64_t v) {
  Json j;
  j.kind_ = Kind::Integer;
  j.integer_ = v;
  return j;
}

Json Json::of_unsigned(std::uint64_t v) {
  Json j;
  j.kind_ = Kind::Unsigned;
  j.unsigned_ = v;
  return j;
}

Json Json::of_float(double v) {
  Json j;
  j.kind_ = Kind::Float;
  j.float_ = v;
  return j;
}

const Json& Json::operator[](std::size_t i) const {
  // A wrong kind and an index past the end both give the shared null, so a test can index first
  // and let the comparison fail.
  return kind_ == Kind::Array && i < values_.size() ? values_[i] : kNull;
}

const Json& Json::operator[](std::string_view key) const {
  // Only objects have keys, so for any other kind the loop does not run and the result is the
  // shared null.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return values_[i];
  }
  return kNull;
}

// Compares addresses, not values: a member that is present with the value null has an address of
// its own and counts as contained.
bool Json::contains(std::string_view key) const { return &(*this)[key] != &kNull; }

// Gives 0 for anything that is not a number, so a caller who must tell that from a real 0 has to
// check the kind first. Integers beyond 2^53 may be rounded.
double Json::number() const {
  if (kind_ == Kind::Integer) return static_cast<double>(integer_);
  if (kind_ == Kind::Unsigned) return static_cast<double>(unsigned_);
  return kind_ == Kind::Float ? float_ : 0;
}

// As the JSON library compares: numbers by value across their kinds (an integer and an unsigned
// through the signed type), objects whatever their members' order (both hold them in key order).
bool operator==(const Json& a, const Json& b) { return JsonBuilder::equal(a, b); }

// Prints compact JSON, with object members in key order, so a value can be streamed into a test's
// failure message.
std::ostream& operator<<(std::ostream& os, const Json& j) {
  JsonBuilder::dump(os, j);
  return os;
}

}  // namespace zul::profiler::testing
