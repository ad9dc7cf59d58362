#include "zul/profiler/span_export.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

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

// Decimal digits with an optional leading "+", within T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t nanos(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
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
        if (auto p = parse_unsigned<std::uint32_t>(text)) pid = p;
      } else if (a.key == "tid") {
        tid = parse_unsigned<std::uint64_t>(text);
      } else if (a.key == "thread.name") {
      } else if (a.key == "name") {
        name = std::move(text);
      } else {
        args[a.key] = std::move(text);
      }
    }
    if (!tid) {
      if (const AttributeValue* id = span.attribute("thread.id")) tid = parse_unsigned<std::uint64_t>(attribute_text(*id));
    }
    if (!name || !tid) continue;
    args["start_time"] = std::to_string(nanos(span.start.time_since_epoch()));
    args["end_time"] = std::to_string(nanos(span.end.time_since_epoch()));
    args["trace_id"] = trace_id_hex(span);
    args["span_id"] = span_id_hex(span.span_id);
    args["parent_span_id"] = span_id_hex(span.parent_span_id);
    nlohmann::json event = {
        {"args", args},
        {"cat", category},
        {"dur", static_cast<double>(nanos(span.end - span.start)) / 1000.0},
        {"name", *name},
        {"ph", "X"},
        {"pid", pid ? *pid : static_cast<std::uint32_t>(::getpid())},
        {"tid", *tid},
        {"ts", static_cast<double>(nanos(span.start - init_time_)) / 1000.0},
    };
    std::string line = started_ ? "," : "";
    started_ = true;
    line += event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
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
