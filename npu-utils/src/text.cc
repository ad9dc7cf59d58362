// Float forms, escapes and the indenting sink behind the debug writer.
#include "npu_utils/text.h"
#include "npu_utils/count_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace npu_utils {

namespace {

// Shortest round-trip digits of v (> 0, finite) and its decimal exponent: v = 0.d1d2... * 10^point.
template <class F>
void shortest_digits(F v, std::string& digits, int& point) {
  // For 1500 the scientific form is "1.5e+03", which becomes digits "15" and point 4, that is 0.15
  // * 10^4.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // The exponent is copied into a std::string because atoi needs a terminator, which to_chars does
  // not write.
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form has one digit before the point and the 0.d1d2 form has none, so the exponent
  // grows by one.
  point = exp10 + 1;
}

// Special values share one spelling in every form.
template <class F>
bool write_special(std::string& out, F v) {
  // NaN is written without its sign, which is why the callers test for special values before they
  // look at the sign bit.
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Shortest digits laid out without exponent; at least min_frac fraction digits (0 or 1).
template <class F>
std::string plain_shortest(F v, int min_frac) {
  std::string out;
  if (write_special(out, v)) return out;
  // signbit rather than v < 0, so that negative zero keeps its minus.
  if (std::signbit(v)) out.push_back('-');
  F a = std::fabs(v);
  // Zero is settled here because shortest_digits requires a value above zero.
  if (a == 0) {
    out += min_frac > 0 ? "0.0" : "0";
    return out;
  }
  std::string d;
  int point;
  shortest_digits(a, d, point);
  const int n = static_cast<int>(d.size());
  // The point lies before all digits: 0.00123 has digits "123" and point -2, so two zeros go
  // between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d;
  } else if (point >= n) {
    // The number is whole: 1500 has digits "15" and point 4, so two zeros are appended, and ".0"
    // follows if a fraction digit is required.
    out += d;
    out.append(static_cast<std::size_t>(point - n), '0');
    if (min_frac > 0) out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2.
    out.append(d, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

// With a precision the mantissa is rounded to that many fraction digits; without one it is the
// shortest that round-trips. The exponent goes through an int in both cases, which drops the plus
// sign and leading zeros: 1500 gives 1.5e3.
template <class F>
std::string exp_form(F v, std::optional<int> precision, bool upper) {
  std::string out;
  if (write_special(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  F a = std::fabs(v);
  std::string mant;
  int exp10 = 0;
  if (precision) {
    int p = *precision < 0 ? 0 : *precision;
    // The extra 32 characters hold the leading digit, the point and the exponent, whatever the
    // precision.
    std::string buf(static_cast<std::size_t>(p) + 32, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::scientific, p);
    std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    std::size_t e = s.find('e');
    mant = std::string(s.substr(0, e));
    exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  } else if (a == 0) {
    mant = "0";
  } else {
    std::string d;
    int point;
    shortest_digits(a, d, point);
    mant.push_back(d[0]);
    if (d.size() > 1) {
      mant.push_back('.');
      mant.append(d, 1, std::string::npos);
    }
    // Undoes the shift made by shortest_digits, as one digit now stands before the point.
    exp10 = point - 1;
  }
  out += mant;
  out.push_back(upper ? 'E' : 'e');
  out += std::to_string(exp10);
  return out;
}

template <class F>
std::string fixed_form(F v, int precision) {
  std::string out;
  if (write_special(out, v)) return out;
  if (precision < 0) precision = 0;
  // The largest finite value has max_exponent10 + 1 integer digits, 309 for a double, so the
  // buffer grows with the type as well as with the precision.
  std::string buf(static_cast<std::size_t>(precision) + 64 + std::numeric_limits<F>::max_exponent10,
                  '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  out.assign(buf.data(), r.ptr);
  return out;
}

// Very small and very large values switch to exponent form: 1e16 prints as "1e16" and 0.00001 as
// "1e-5", while 0.0001 stays plain. Zero, NaN and infinities go to plain_shortest. The limits are
// converted to F so that a float is compared at its own precision.
template <class F>
std::string debug_form(F v) {
  F a = std::fabs(v);
  if (std::isfinite(v) && a != 0 && (a < F(1e-4) || a >= F(1e16))) {
    return exp_form(v, std::nullopt, false);
  }
  return plain_shortest(v, 1);
}

// The lead byte marks the length and later bytes carry six bits each: U+20AC becomes E2 82 AC. The
// code point is not checked here; append_escaped turns surrogates and values above 0x10FFFF into
// escapes beforehand.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Code points that print as \u{..}: controls, the invisible format characters and the combining
// marks (which would otherwise fuse with the quote or the character before).
bool needs_unicode_escape(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (needs_unicode_escape(c)) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out += "}";
    return;
  }
  append_utf8(out, c);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when the bytes are not valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& c) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b0 = b(0);
  std::size_t len;
  // Smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // never reads beyond it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// With one = "file" and an empty many, 1 gives "1 file" while 0 and 2 give "0 files" and "2
// files". A non-empty many is used as given for irregular plurals.
std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  std::string text = std::to_string(n) + " ";
  if (n == 1) return text.append(one);
  if (many.empty()) return text.append(one).append("s");
  return text.append(many);
}

std::string display_f64(double v) { return plain_shortest(v, 0); }
// float has its own versions because the shortest digits depend on the type: 0.1f prints as 0.1,
// but widened to double it would print as 0.10000000149011612.
std::string display_f32(float v) { return plain_shortest(v, 0); }
std::string debug_f64(double v) { return debug_form(v); }
std::string debug_f32(float v) { return debug_form(v); }
std::string fixed_f64(double v, int precision) { return fixed_form(v, precision); }
std::string fixed_f32(float v, int precision) { return fixed_form(v, precision); }
std::string exp_f64(double v, std::optional<int> precision, bool upper) {
  return exp_form(v, precision, upper);
}
std::string exp_f32(float v, std::optional<int> precision, bool upper) {
  return exp_form(v, precision, upper);
}

namespace {

// Appends "\xNN" for one byte that is not UTF-8.
void append_byte_escape(std::string& out, char byte) {
  char buf[8];
  // The cast to unsigned char keeps bytes from 0x80 up positive where char is signed; otherwise
  // they would print with a minus.
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned char>(byte), 16);
  out += "\\x";
  if (r.ptr - buf == 1) out.push_back('0');
  out.append(buf, r.ptr);
}

}  // namespace

namespace {

// A bad byte is escaped alone and decoding resumes at the very next one, so valid text after it
// survives: the bytes 61 FF 62 print as a\xffb.
void append_escaped_text(std::string& out, std::string_view s, char quote) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t len = decode_utf8(s, i, c);
    if (len == 0) {
      append_byte_escape(out, s[i]);
      ++i;
      continue;
    }
    append_escaped(out, c, quote);
    i += len;
  }
}

}  // namespace

std::string escaped(std::string_view s, char quote) {
  std::string out;
  append_escaped_text(out, s, quote);
  return out;
}

// Appended in one string, out of line: GCC 12, inlining "'" + escaped(..) into its callers, warns
// falsely of an overflow (-Wstringop-overflow) in the insert at the front.
std::string single_quoted(std::string_view s) {
  std::string out(1, '\'');
  append_escaped_text(out, s, '\'');
  out.push_back('\'');
  return out;
}

std::string quoted(std::string_view s) { return '"' + escaped(s, '"') + '"'; }

std::string nul_shown(std::string text) {
  // The search resumes two characters on, just after the inserted backslash and zero. Giving find
  // an explicit start also lets it handle several NULs in one string.
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 2)) {
    text.replace(at, 1, "\\0");
  }
  return text;
}

// Trims each line, drops blank ones and joins the rest with single spaces: " a\n\n  b " becomes "a
// b". Spaces inside a line are kept.
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  // Position size() is still a valid start for the empty line after a final newline. The last pass
  // sets at to size() + 1, which ends the loop.
  while (at <= text.size()) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    at = end + 1;
  }
  return out;
}

// Unlike escaped(), this copies valid sequences as they are, including quotes, backslashes and
// control characters. Only undecodable bytes change.
std::string escape_non_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t len = decode_utf8(s, i, c);
    if (len == 0) {
      append_byte_escape(out, s[i]);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

void Formatter::write(std::string_view text) {
  if (indent_ == 0) {
    out_->append(text);
    // The line state is tracked even without indentation, so that a later indented write knows
    // whether it begins a line. Empty text leaves the state alone.
    if (!text.empty()) on_newline_ = text.back() == '\n';
    return;
  }
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    // Indentation is added when a line's first text arrives, not when the previous newline is
    // written, so a level changed in between applies. At level 1, "a\nb" on a fresh line becomes "
    // a\n    b".
    if (on_newline_) out_->append(static_cast<std::size_t>(indent_) * 4, ' ');
    on_newline_ = text[len - 1] == '\n';
    out_->append(text.substr(0, len));
    text.remove_prefix(len);
  }
}

// A struct without fields gets no closing brace.
void DebugStruct::finish() {
  if (has_fields_) f_.write(f_.alternate() ? "}" : " }");
}

void DebugStruct::finish_non_exhaustive() {
  if (!has_fields_) {
    f_.write(" { .. }");
  } else if (f_.alternate()) {
    {
      // The scope closes before the brace is written, which puts ".." one level deeper than the
      // "}".
      IndentScope indent(f_);
      f_.write("..\n");
    }
    f_.write("}");
  } else {
    f_.write(", .. }");
  }
}

void DebugTuple::finish() {
  if (fields_ == 0) return;
  // An unnamed tuple with one field gets a trailing comma, as in (x,), to tell it from a
  // parenthesized value.
  if (fields_ == 1 && empty_name_ && !f_.alternate()) f_.write(",");
  f_.write(")");
}

namespace text_detail {

void write_bool(Formatter& f, bool v) { f.write(v ? "true" : "false"); }

void write_u64(Formatter& f, std::uint64_t v, int bits, bool debug) {
  char buf[32];
  const FormatSpec& s = f.spec();
  if (debug && s.hex) {
    // A negative narrow value arrives sign-extended: an 8-bit -1 has all 64 bits set and is cut
    // back to ff. Width 64 skips the mask because shifting by 64 is undefined.
    if (bits < 64) v &= (std::uint64_t{1} << bits) - 1;
    if (s.alternate) f.write("0x");
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    if (s.upper_hex) {
      // to_chars emits lowercase digits only. The "0x" prefix is already written and so stays
      // lowercase.
      for (char* p = buf; p != r.ptr; ++p) {
        if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
      }
    }
    f.write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  f.write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void write_i64(Formatter& f, std::int64_t v, int bits, bool debug) {
  if (debug && f.spec().hex) {
    // Hexadecimal shows the two's-complement bits of the value's own width.
    write_u64(f, static_cast<std::uint64_t>(v), bits, debug);
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  f.write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// A precision overrides both forms: 1.0 with precision 2 gives "1.00". Without one, debug gives
// "1.0" and display gives "1".
void write_f64(Formatter& f, double v, bool debug) {
  if (f.precision()) {
    f.write(fixed_f64(v, *f.precision()));
  } else {
    f.write(debug ? debug_f64(v) : display_f64(v));
  }
}

void write_f32(Formatter& f, float v, bool debug) {
  if (f.precision()) {
    f.write(fixed_f32(v, *f.precision()));
  } else {
    f.write(debug ? debug_f32(v) : display_f32(v));
  }
}

// The apostrophe is passed as the quote, so it is escaped while a double quote prints bare.
void write_char_debug(Formatter& f, char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out.push_back('\'');
  f.write(out);
}

void write_char_display(Formatter& f, char32_t c) {
  std::string out;
  append_utf8(out, c);
  f.write(out);
}

void write_str_debug(Formatter& f, std::string_view s) { f.write(quoted(s)); }

}  // namespace text_detail

}  // namespace npu_utils
