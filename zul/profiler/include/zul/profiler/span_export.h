// Finished spans and the two exporters that write them to a file descriptor: Chrome trace
// events (a JSON array of complete events) and CSV rows of admitted categories.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace zul::profiler {

using SystemTime = std::chrono::system_clock::time_point;

using AttributeValue = std::variant<std::string, bool, std::int64_t, std::uint64_t, double>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

// A span as the exporters see it once it has ended.
struct SpanData {
  std::uint64_t trace_id_high = 0;
  std::uint64_t trace_id_low = 0;
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;  // 0 for a root span
  SystemTime start;
  SystemTime end;
  std::vector<Attribute> attributes;
  // The tracer that made the span (its instrumentation scope); neither exporter writes it.
  std::string_view scope_name;
  std::string_view scope_version;

  const AttributeValue* attribute(std::string_view key) const;
};

// A text unchanged, a boolean as true/false, an integer in decimal, a float in its shortest
// round-trip decimal form without exponent ("3" for 3.0).
std::string attribute_text(const AttributeValue& v);

// 32, resp. 16, lowercase zero-padded hex digits.
std::string trace_id_hex(const SpanData& s);
std::string span_id_hex(std::uint64_t id);

// An owned descriptor, closed on release; write_all makes one complete write of the bytes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  // False when the descriptor refuses the bytes; nobody upstream can act on it, so callers drop it.
  bool write_all(std::string_view bytes) const;

 private:
  int fd_;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual void export_spans(std::span<const SpanData> batch) = 0;
  virtual void shutdown() = 0;
};

class ChromeExporter final : public SpanExporter {
 public:
  // Writes "[" and takes the current wall-clock time as the zero of every event's ts.
  explicit ChromeExporter(OwnedFd writer) : ChromeExporter(std::move(writer), std::chrono::system_clock::now()) {}
  ChromeExporter(OwnedFd writer, SystemTime init_time);
  void export_spans(std::span<const SpanData> batch) override;
  // Writes "]".
  void shutdown() override;
  std::string debug() const;

 private:
  OwnedFd writer_;
  SystemTime init_time_;
  bool started_ = false;
};

class CsvExporter final : public SpanExporter {
 public:
  // Writes the header "trace_id,parent_span_id,span_id,start,end" and one column per field.
  CsvExporter(OwnedFd writer, const std::vector<std::string>& allowed_cats, std::vector<std::string> export_fields);
  void export_spans(std::span<const SpanData> batch) override;
  void shutdown() override {}
  std::string debug() const;

 private:
  OwnedFd writer_;
  std::unordered_set<std::string> allowed_cats_;
  std::vector<std::string> export_fields_;
};

}  // namespace zul::profiler
