// Graphviz escaping, HTML tables, SipHash and the graph logger's file writer.
#include "npu_utils/graphviz.h"

#include <fstream>
#include <system_error>

#include "npu_utils/error.h"

namespace npu_utils {

// Builds the text of Graphviz files and writes it to disk. One escaper makes text fit for quoted
// strings, the other for HTML labels, and HtmlTable runs its cells through the latter. DagWriter
// wraps its gathered body in a digraph and rewrites the whole file at each write, while
// GraphvizLogger guards its shared state with a mutex. group_digits and siphash13 are helpers that
// stand alone.
std::string dot_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // Graphviz reads entities in every string: "&lt;" of a name would be drawn as "<".
      case '&': out += "&amp;"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A comma goes before a digit when a multiple of three digits is left: 1234567 has 7 digits, so
// commas fall at i = 1 and i = 4 and give 1,234,567.
std::string group_digits(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void sipround(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, std::size_t len) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    // The first byte is the lowest, whatever the host's byte order, so the hash is the same on
    // every machine.
    for (int j = 0; j < 8; ++j) m |= static_cast<uint64_t>(bytes[i + j]) << (8 * j);
    v3 ^= m;
    sipround(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last block holds the 0 to 7 bytes left over and the length modulo 256 in its top byte.
  // With len = 11, bytes 8 to 10 fill the low 24 bits and the top byte is 11.
  uint64_t b = static_cast<uint64_t>(len & 0xff) << 56;
  for (std::size_t j = 0; j < len % 8; ++j) b |= static_cast<uint64_t>(bytes[full + j]) << (8 * j);
  v3 ^= b;
  sipround(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sipround(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void HtmlTable::write_html(std::string& out) const {
  out += "<TABLE BORDER='0' CELLBORDER='1' CELLSPACING='0'>";
  for (const auto& row : rows) {
    out += "<TR>\n";
    for (const auto& cell : row) {
      out += "<TD ALIGN='";
      out += cell.align == CellAlign::Left ? "left" : cell.align == CellAlign::Right ? "right" : "center";
      out += "'>";
      out += html_escape(cell.text);
      out += "</TD>\n";
    }
    out += "</TR>\n";
  }
  out += "</TABLE>";
}

std::string DagWriter::file_text() const {
  return "digraph DAG {\nrankdir=TB;\n" + body + "}\n";
}

void DagWriter::write_file() const {
  // With a zero count nothing is opened, so a file already at the path keeps its contents.
  if (count == 0) return;
  if (path.has_parent_path()) {
    std::error_code ignored;
    // The error is dropped here because a directory still missing makes the open below fail and
    // throw.
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw npu::Error("failed to open " + path.string());
  std::string text = file_text();
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A full disk may show only once the buffer is flushed, so the stream is tested after it.
  file.flush();
  if (!file) throw npu::Error("failed to write whole buffer");
}

DagWriter::~DagWriter() {
  // An exception that left a destructor would end the program.
  try {
    write_file();
  } catch (...) {
  }
}

void GraphvizLogger::flush() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  try {
    shared_->writer.write_file();
  } catch (...) {
  }
}

GraphvizLogger::GraphvizLogger() : shared_(std::make_shared<Shared>()) {}

GraphvizLogger::~GraphvizLogger() {
  // A moved-from logger has no shared state to write.
  if (shared_) flush();
}

GraphvizLogger new_shared_dag_writer() { return GraphvizLogger(); }

}  // namespace npu_utils
