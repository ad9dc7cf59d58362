#include "zul/profiler/span_export.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <nlohmann/detail/conversions/to_chars.hpp>
#include <optional>

#include "npu_utils/parse_unsigned.h"

namespace zul::profiler {

const AttributeValue* SpanData::attribute(std::string_view key) const {
  for (const Attribute& a : attributes)
    if (a.key == key) return &a.value;
  return nullptr;
}

std::string attribute_text(const AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  // Fixed notation without a precision is the shortest form that reads back as the same value.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(v), std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

std::string hex(std::uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && v != 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return s;
}

std::int64_t nanos(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The event is written as nlohmann's compact dump writes it (the reader of the trace may compare
// bytes), without building a JSON value for each span: the string escapes and UTF-8 repair below
// are that dump's, and numbers go through its own float formatting.

// Length of a UTF-8 sequence by its first byte and the range its second byte must lie in; 0 for a
// byte that cannot start one (overlong forms, surrogates and code points past U+10FFFF are no
// sequences).
struct Utf8Lead {
  int length;
  unsigned char low, high;
};
Utf8Lead utf8_lead(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xc2) return {0, 0, 0};
  if (b < 0xe0) return {2, 0x80, 0xbf};
  if (b == 0xe0) return {3, 0xa0, 0xbf};
  if (b == 0xed) return {3, 0x80, 0x9f};
  if (b < 0xf0) return {3, 0x80, 0xbf};
  if (b == 0xf0) return {4, 0x90, 0xbf};
  if (b < 0xf4) return {4, 0x80, 0xbf};
  if (b == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A quoted JSON string: quotation mark, reverse solidus and control characters escaped (the five
// that have a letter escape by letter, the others as four lowercase hex digits), everything else
// as it is. Each invalid part becomes one U+FFFD: a byte that starts no sequence, or the bytes of
// a sequence cut short (the byte that cut it is read again).
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const Utf8Lead lead = utf8_lead(b);
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (lead.length == 1) {
      switch (b) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (b <= 0x1f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t n = 1;
    while (n < static_cast<size_t>(lead.length) && i + n < s.size()) {
      const auto c = static_cast<unsigned char>(s[i + n]);
      const bool fits = n == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xbf);
      if (!fits) break;
      ++n;
    }
    if (n == static_cast<size_t>(lead.length)) {
      out.append(s.substr(i, n));
    } else {
      out += kReplacement;
    }
    i += n;
  }
  out += '"';
}

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string trace_id_hex(const SpanData& s) { return hex(s.trace_id_high, 16) + hex(s.trace_id_low, 16); }
std::string span_id_hex(std::uint64_t id) { return hex(id, 16); }

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool OwnedFd::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ChromeExporter::ChromeExporter(OwnedFd writer, SystemTime init_time)
    : writer_(std::move(writer)), init_time_(init_time) {
  writer_.write_all("[");
}

void ChromeExporter::export_spans(std::span<const SpanData> batch) {
  for (const SpanData& span : batch) {
    std::string category;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> tid;
    std::optional<std::string> name;
    std::map<std::string, std::string> args;
    for (const Attribute& a : span.attributes) {
      std::string text = attribute_text(a.value);
      if (a.key == "cat") {
        category = std::move(text);
      } else if (a.key == "pid") {
        if (auto p = npu_utils::parse_unsigned<std::uint32_t>(text)) pid = p;
      } else if (a.key == "tid") {
        tid = npu_utils::parse_unsigned<std::uint64_t>(text);
      } else if (a.key == "thread.name") {
      } else if (a.key == "name") {
        name = std::move(text);
      } else {
        args[a.key] = std::move(text);
      }
    }
    if (!tid) {
      if (const AttributeValue* id = span.attribute("thread.id")) tid = npu_utils::parse_unsigned<std::uint64_t>(attribute_text(*id));
    }
    if (!name || !tid) continue;
    args["start_time"] = std::to_string(nanos(span.start.time_since_epoch()));
    args["end_time"] = std::to_string(nanos(span.end.time_since_epoch()));
    args["trace_id"] = trace_id_hex(span);
    args["span_id"] = span_id_hex(span.span_id);
    args["parent_span_id"] = span_id_hex(span.parent_span_id);
    // Keys in ascending order, as a JSON object's dump has them.
    std::string line = started_ ? "," : "";
    started_ = true;
    line += "{\"args\":{";
    bool first = true;
    for (const auto& [key, value] : args) {
      if (!first) line += ',';
      first = false;
      append_json_string(line, key);
      line += ':';
      append_json_string(line, value);
    }
    line += "},\"cat\":";
    append_json_string(line, category);
    line += ",\"dur\":";
    append_json_number(line, static_cast<double>(nanos(span.end - span.start)) / 1000.0);
    line += ",\"name\":";
    append_json_string(line, *name);
    line += ",\"ph\":\"X\",\"pid\":";
    line += std::to_string(pid ? *pid : static_cast<std::uint32_t>(::getpid()));
    line += ",\"tid\":";
    line += std::to_string(*tid);
    line += ",\"ts\":";
    append_json_number(line, static_cast<double>(nanos(span.start - init_time_)) / 1000.0);
    line += "}\n";
    writer_.write_all(line);
  }
}

void ChromeExporter::shutdown() { writer_.write_all("]"); }

std::string ChromeExporter::debug() const {
  return "ChromeExporter { writer: " + std::to_string(writer_.get()) +
         ", init_time: " + std::to_string(nanos(init_time_.time_since_epoch())) +
         ", started: " + (started_ ? "true" : "false") + " }";
}

CsvExporter::CsvExporter(OwnedFd writer, const std::vector<std::string>& allowed_cats,
                         std::vector<std::string> export_fields)
    : writer_(std::move(writer)),
      allowed_cats_(allowed_cats.begin(), allowed_cats.end()),
      export_fields_(std::move(export_fields)) {
  std::string header = "trace_id,parent_span_id,span_id,start,end";
  for (const std::string& f : export_fields_) header += "," + f;
  writer_.write_all(header + "\n");
}

void CsvExporter::export_spans(std::span<const SpanData> batch) {
  for (const SpanData& span : batch) {
    const AttributeValue* cat = span.attribute("cat");
    if (!allowed_cats_.contains(cat ? attribute_text(*cat) : std::string())) continue;
    std::string row = trace_id_hex(span) + "," + span_id_hex(span.parent_span_id) + "," + span_id_hex(span.span_id) +
                      "," + std::to_string(nanos(span.start.time_since_epoch())) + "," +
                      std::to_string(nanos(span.end.time_since_epoch()));
    for (const std::string& f : export_fields_) {
      row += ',';
      if (const AttributeValue* v = span.attribute(f)) row += attribute_text(*v);
    }
    row += '\n';
    writer_.write_all(row);
  }
}

std::string CsvExporter::debug() const {
  std::string cats, fields;
  for (const std::string& c : allowed_cats_) cats += (cats.empty() ? "\"" : ", \"") + c + "\"";
  for (const std::string& f : export_fields_) fields += (fields.empty() ? "\"" : ", \"") + f + "\"";
  return "CsvExporter { writer: " + std::to_string(writer_.get()) + ", allowed_cats: {" + cats +
         "}, export_fields: [" + fields + "] }";
}

}  // namespace zul::profiler
