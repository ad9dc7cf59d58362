// The tools' samples: .npy files read under one rule, and the memory bound of generated ones.
#include "quorvia_quantizer/sample_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>

#include "npu_utils/ascii.h"
#include "npu_utils/checked.h"
#include "npu_utils/count_text.h"
#include "npu_utils/error.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/text.h"

namespace quorvia_quantizer {
namespace {

using npu_ir_common::Buffer;
using npu_quantizer::ArrayType;

// The ONNX data types a sample may hold, with their .npy descriptors, widths and numpy names.
struct ArrayRow {
  std::int32_t onnx;
  ArrayType type;
  const char* descr;
  std::size_t width;
  const char* numpy;
};
constexpr ArrayRow kArrays[] = {
    {1, ArrayType::Float32, "<f4", 4, "float32"},
    {6, ArrayType::Int32, "<i4", 4, "int32"},
    {3, ArrayType::Int8, "|i1", 1, "int8"},
    {2, ArrayType::Uint8, "|u1", 1, "uint8"},
    {7, ArrayType::Int64, "<i8", 8, "int64"},
    {9, ArrayType::Bool, "|b1", 1, "bool"},
};
// What the float run feeds beyond them.
constexpr ArrayRow kFloatRunArrays[] = {
    {11, ArrayType::Float64, "<f8", 8, "float64"}, {10, ArrayType::Float16, "<f2", 2, "float16"},
    {5, ArrayType::Int16, "<i2", 2, "int16"},      {4, ArrayType::Uint16, "<u2", 2, "uint16"},
    {12, ArrayType::Uint32, "<u4", 4, "uint32"},   {13, ArrayType::Uint64, "<u8", 8, "uint64"},
};
const ArrayRow& row_of(ArrayType t) {
  for (const ArrayRow& r : kArrays) {
    if (r.type == t) return r;
  }
  for (const ArrayRow& r : kFloatRunArrays) {
    if (r.type == t) return r;
  }
  throw npu::Panic("array type without a row");
}

// The bytes of `dims` elements of `width` bytes each, held at 2^64 - 1 past it, and that count as
// a message gives it.
std::uint64_t saturating_bytes(std::span<const std::uint64_t> dims, std::uint64_t width) {
  for (std::uint64_t d : dims) width = npu_utils::saturating_mul(width, d);
  return width;
}
std::string bytes_text(std::uint64_t bytes) {
  return (bytes == std::numeric_limits<std::uint64_t>::max() ? "more than " : "") + std::to_string(bytes);
}

std::string samples_text(const std::string& name, std::span<const std::uint64_t> dims, std::size_t count,
                         std::uint64_t need) {
  return "input '" + name + "' " + dims_text(dims) + ": " + npu_utils::count_text(count, "sample") + (count == 1 ? " needs " : " need ") +
         bytes_text(need) + " bytes";
}

// A .npy header as numpy's loader takes it: a dictionary literal with exactly the keys descr (a
// string, or the list of a structured type, kept as written), fortran_order (True or False) and
// shape (a tuple of whole numbers). `malformed` says why it is not one.
struct NpyHeader {
  std::string descr;
  bool fortran = false;
  std::vector<std::uint64_t> shape;  // a dimension past 2^64 - 1 held there; a negative one as 0
  std::string written;               // the shape as written, "[-1, 4]"
  bool negative = false;
  std::string malformed;
};

class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : text_(text) {}

  NpyHeader parse() {
    NpyHeader h;
    bool descr = false, fortran = false, shape = false;
    space();
    if (!take('{')) return fail(h);
    space();
    while (!at('}')) {
      std::string key;
      if (!string(key) || (space(), !take(':'))) return fail(h);
      space();
      if (key == "descr") {
        if (!(at('\'') || at('"') ? string(h.descr) : bracketed(h.descr))) return fail(h);
        descr = true;
      } else if (key == "fortran_order") {
        if (word("True")) {
          h.fortran = true;
        } else if (word("False")) {
          h.fortran = false;
        } else {
          return fail(h, "fortran_order is " + token() + ", not True or False");
        }
        fortran = true;
      } else if (key == "shape") {
        // A key given twice is a dictionary's: the last one holds.
        h.shape.clear();
        h.negative = false;
        if (!dims(h)) return h;
        shape = true;
      } else {
        return fail(h, "numpy's loader takes exactly the keys descr, fortran_order and shape, not '" + key + "'");
      }
      space();
      if (!take(',')) break;
      space();
    }
    if (!take('}')) return fail(h);
    space();
    if (pos_ != text_.size()) return fail(h);
    for (const auto& [given, name] : {std::pair{descr, "descr"}, {fortran, "fortran_order"}, {shape, "shape"}}) {
      if (!given) return fail(h, std::string("it gives no ") + name);
    }
    return h;
  }

 private:
  NpyHeader& fail(NpyHeader& h, const std::string& why = "") {
    h.malformed = "its header is malformed" + (why.empty() ? "" : ": " + why);
    return h;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
  }
  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    const std::size_t end = pos_ + w.size();
    if (end < text_.size() && (npu_utils::ascii_letter(text_[end]) || (text_[end] >= '0' && text_[end] <= '9') || text_[end] == '_')) return false;
    pos_ = end;
    return true;
  }
  // The next token as written, for a message: up to a separator.
  std::string token() const {
    const std::size_t end = std::min(text_.find_first_of(",)}", pos_), text_.size());
    return std::string(text_.substr(pos_, std::min<std::size_t>(end - pos_, 40)));
  }
  // A quoted string without escapes.
  bool string(std::string& out) {
    if (!at('\'') && !at('"')) return false;
    const char quote = text_[pos_];
    const std::size_t end = text_.find(quote, pos_ + 1);
    if (end == std::string_view::npos) return false;
    out.assign(text_.substr(pos_ + 1, end - pos_ - 1));
    if (out.find('\\') != std::string::npos) return false;
    pos_ = end + 1;
    return true;
  }
  // A list or tuple kept as written (a structured type's descr), brackets balanced outside quotes.
  bool bracketed(std::string& out) {
    if (!at('[') && !at('(')) return false;
    const std::size_t start = pos_;
    int depth = 0;
    char quote = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote) {
        quote = c == quote ? 0 : quote;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '[' || c == '(') {
        ++depth;
      } else if ((c == ']' || c == ')') && --depth == 0) {
        out.assign(text_.substr(start, ++pos_ - start));
        return true;
      }
    }
    return false;
  }
  // "(5, 1, 4)", "(4,)" or "()": whole numbers only (a bool is not one).
  bool dims(NpyHeader& h) {
    const std::size_t start = pos_;
    if (!take('(')) {
      fail(h, "its shape is " + token() + ", not a tuple");
      return false;
    }
    h.written = "[";
    space();
    std::size_t count = 0;
    bool comma = false;
    while (!at(')')) {
      const bool minus = take('-');
      const std::size_t digits = pos_;
      std::uint64_t v = 0;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        v = npu_utils::saturating_add(npu_utils::saturating_mul(v, 10), static_cast<std::uint64_t>(text_[pos_] - '0'));
        ++pos_;
      }
      // Python reads no leading zero ("01"), a fraction or a word as a whole number.
      if (pos_ == digits || (pos_ - digits > 1 && text_[digits] == '0') ||
          (pos_ < text_.size() && (npu_utils::ascii_letter(text_[pos_]) || text_[pos_] == '.' ||
                                   text_[pos_] == '_'))) {
        pos_ = digits - minus;
        const std::string what = token();
        const std::size_t close = text_.find(')', start);
        fail(h, "its shape " +
                    std::string(close == std::string_view::npos ? text_.substr(start, 40)
                                                                : text_.substr(start, close + 1 - start)) +
                    " holds " + what + ", not a whole number");
        return false;
      }
      h.written += (count ? ", " : "") + std::string(text_.substr(digits - minus, pos_ - digits + minus));
      h.negative = h.negative || (minus && v != 0);
      h.shape.push_back(minus ? 0 : v);
      ++count;
      space();
      comma = take(',');
      space();
      if (!comma) break;
    }
    // One dimension needs its comma, "(4,)": "(4)" is the number 4.
    if (!take(')') || (count == 1 && !comma)) {
      fail(h, "its shape " + std::string(text_.substr(start, pos_ - start)) + " is not a tuple");
      return false;
    }
    h.written += "]";
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct NpyArray {
  NpyHeader header;
  std::span<const std::uint8_t> data;
};

// Where the header of a .npy file starts and how many bytes it takes.
struct NpyPreamble {
  std::size_t start = 0, header_len = 0;
};

// The refusal of `path` as no .npy array file, for `why`.
npu::Error not_npy(const std::string& path, const std::string& why) {
  // The header's own bytes may not be UTF-8: shown as \xNN, the same in both tools.
  return npu::Error(path + ": is not a .npy array file (" + npu_utils::escape_non_utf8(why) + ")");
}

// Reads the preamble (magic, version 1, 2 or 3, header length) from the first bytes of `path`,
// `head`; the header's length is not held against the file's.
NpyPreamble read_npy_preamble(const std::string& path, std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (head.size() < 10 || std::memcmp(head.data(), kMagic, 6) != 0) throw not_npy(path, "write it with numpy.save");
  const std::uint8_t major = head[6];
  if (major == 1) return {10, head[8] | (std::size_t(head[9]) << 8)};
  if (major != 2 && major != 3) {
    throw not_npy(path, "version " + std::to_string(major) + "; numpy.save writes versions 1 to 3");
  }
  if (head.size() < 12) throw not_npy(path, "its header is cut short");
  return {12, head[8] | (std::size_t(head[9]) << 8) | (std::size_t(head[10]) << 16) | (std::size_t(head[11]) << 24)};
}

// Parses a version 1, 2 or 3 .npy file; npu::Error "<path>: is not a .npy array file (...)" for
// anything else, and for a negative dimension.
NpyArray parse_npy(const std::string& path, const std::vector<std::uint8_t>& file) {
  const auto [start, header_len] = read_npy_preamble(path, file);
  if (header_len > file.size() - start) throw not_npy(path, "its header is cut short");
  NpyArray a;
  a.header = HeaderParser(std::string_view(reinterpret_cast<const char*>(file.data() + start), header_len)).parse();
  if (!a.header.malformed.empty()) throw not_npy(path, a.header.malformed);
  if (a.header.negative) throw npu::Error(path + ": its shape " + a.header.written + " has a negative dimension");
  a.data = std::span<const std::uint8_t>(file).subspan(start + header_len);
  return a;
}

// A little-endian numeric descriptor as numpy.save writes it ("<f4", "|u1"), for the forms numpy's
// loader reads as the same type ("f4", "=f4", "<f04", "<u1"); any other descriptor as it is.
std::string written_descr(const std::string& descr) {
  std::string_view d = descr;
  if (!d.empty() && (d[0] == '<' || d[0] == '=' || d[0] == '|')) d.remove_prefix(1);
  if (d.size() < 2 || std::string_view("fiub").find(d[0]) == std::string_view::npos || d.size() > 4 ||
      d.find_first_not_of("0123456789", 1) != std::string_view::npos || descr[0] == '>') {
    return descr;
  }
  const int size = std::stoi(std::string(d.substr(1)));
  return (size == 1 ? "|" : "<") + std::string(1, d[0]) + std::to_string(size);
}

// A .npy descriptor in numpy's words ("float64", "big-endian int32", "bool"); empty for one it
// does not name so.
std::string descr_words(const std::string& descr) {
  std::string_view d = descr;
  std::string order;
  if (!d.empty() && (d[0] == '<' || d[0] == '|' || d[0] == '=' || d[0] == '>')) {
    if (d[0] == '>') order = "big-endian ";
    d.remove_prefix(1);
  }
  if (d.size() < 1) return "";
  const char kind = d[0];
  const std::string_view size = d.substr(1);
  if (kind == 'O' && size.empty()) return "Python objects";
  if (size.empty() || size.size() > 3 || size.find_first_not_of("0123456789") != std::string_view::npos) return "";
  const int bytes = std::stoi(std::string(size));
  const std::string bits = std::to_string(8 * bytes);
  switch (kind) {
    case 'b': return bytes == 1 ? "bool" : "";
    case 'i': return order + "int" + bits;
    case 'u': return order + "uint" + bits;
    case 'f': return order + "float" + bits;
    case 'c': return order + "complex" + bits;
    case 'U': return "str";
    case 'S': return "bytes";
    default: return "";
  }
}

// The header's shape against the bytes that follow it, before anything is taken from them: a
// shape that needs more (a hostile or cut file) or fewer (bytes left over) is refused.
void check_data_length(const std::string& path, const NpyArray& a, std::size_t width, const std::string& input) {
  const std::uint64_t need = saturating_bytes(a.header.shape, width);
  if (need == a.data.size()) return;
  throw npu::Error(path + ": the shape in its header needs " + bytes_text(need) + " bytes for input '" + input +
                   "' but the file holds " + std::to_string(a.data.size()) +
                   " bytes of data: write it whole with numpy.save");
}

// The C-order bytes of an array stored in Fortran order (column-major). Not inlined: g++ 12 then
// warns falsely (-Wfree-nonheap-object) on the walk's vectors.
[[gnu::noinline]] std::vector<std::uint8_t> c_order(const NpyArray& a, std::size_t width) {
  std::vector<std::uint8_t> out(a.data.size());
  const std::vector<std::uint64_t>& shape = a.header.shape;
  const std::size_t rank = shape.size();
  std::vector<std::uint64_t> index(rank, 0), stride(rank, 1);
  for (std::size_t j = 1; j < rank; ++j) stride[j] = stride[j - 1] * shape[j - 1];
  std::uint64_t from = 0;
  for (std::size_t at = 0; at < out.size(); at += width) {
    std::memcpy(out.data() + at, a.data.data() + from * width, width);
    for (std::size_t j = rank; j-- > 0;) {
      from += stride[j];
      if (++index[j] < shape[j]) break;
      from -= stride[j] * shape[j];
      index[j] = 0;
    }
  }
  return out;
}

// How many samples of `in` an array of `shape` holds: [N, <dims>] or the dims alone (one), and
// where the input's first dimension is 1, also [N, <the other dims>] or the other dims alone. An
// empty batch or any other shape fails naming the file and the shapes taken.
std::uint64_t samples_in(const std::string& path, std::span<const std::uint64_t> shape, const SampleInput& in) {
  const std::span<const std::uint64_t> dims(in.dims);
  const bool unit = !dims.empty() && dims[0] == 1;
  std::optional<std::uint64_t> n;
  for (const std::span<const std::uint64_t> one : {dims, unit ? dims.subspan(1) : dims}) {
    if (std::ranges::equal(shape, one)) n = 1;
    if (shape.size() == one.size() + 1 && std::ranges::equal(shape.subspan(1), one)) n = shape[0];
  }
  if (n == 0) {
    throw npu::Error(path + ": shape " + dims_text(shape) + " holds no samples of input '" + in.name + "' " +
                     dims_text(dims) + ": give it at least one");
  }
  if (!n) {
    std::vector<std::uint64_t> batch{0}, rest{0};
    batch.insert(batch.end(), dims.begin(), dims.end());
    rest.insert(rest.end(), dims.begin() + unit, dims.end());
    auto n_text = [](const std::vector<std::uint64_t>& d) { return "[N" + dims_text(d).substr(2); };
    throw npu::Error(path + ": shape " + dims_text(shape) + " holds no samples of input '" + in.name + "' " +
                     dims_text(dims) + ": give " + n_text(batch) + (unit ? " or " + n_text(rest) : "") +
                     " for N samples, or " + dims_text(dims) +
                     (unit ? " or " + dims_text(dims.subspan(1)) : "") + " for one");
  }
  return *n;
}

}  // namespace

std::optional<std::string> non_finite_value(std::span<const std::uint8_t> bytes, const SampleInput& in, NonFinite which) {
  if (in.type != ArrayType::Float32) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size() / sizeof(float); ++i) {
    float v;
    std::memcpy(&v, bytes.data() + i * sizeof(float), sizeof v);
    if (std::isfinite(v) || (which == NonFinite::NaN && !std::isnan(v))) continue;
    std::vector<std::uint64_t> index(in.dims.size());
    std::uint64_t rest = i;
    for (std::size_t j = in.dims.size(); j-- > 0;) {
      index[j] = in.dims[j] ? rest % in.dims[j] : 0;
      rest = in.dims[j] ? rest / in.dims[j] : 0;
    }
    return std::string("holds ") + (std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf") + " at element " +
           dims_text(index) + " of input '" + in.name + "' " + dims_text(in.dims);
  }
  return std::nullopt;
}

std::optional<ArrayType> sample_array_type(std::int32_t onnx_type) {
  for (const ArrayRow& r : kArrays) {
    if (r.onnx == onnx_type) return r.type;
  }
  return std::nullopt;
}

std::optional<ArrayType> float_run_array_type(std::int32_t onnx_type) {
  if (const std::optional<ArrayType> fed = sample_array_type(onnx_type)) return fed;
  for (const ArrayRow& r : kFloatRunArrays) {
    if (r.onnx == onnx_type) return r.type;
  }
  return std::nullopt;
}

std::string fed_array_types(std::string_view last) {
  std::string out;
  const std::size_t n = std::size(kArrays);
  for (std::size_t i = 0; i < n; ++i) {
    out += (i == 0 ? "" : i + 1 == n ? " " + std::string(last) + " " : ", ") + std::string(kArrays[i].numpy);
  }
  return out;
}

std::string float_run_array_types() {
  std::string out;
  for (const ArrayRow& r : kArrays) out += std::string(r.numpy) + ", ";
  const std::size_t n = std::size(kFloatRunArrays);
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : i + 1 == n ? " and " : ", ") + std::string(kFloatRunArrays[i].numpy);
  return out;
}

std::size_t array_width(ArrayType type) { return row_of(type).width; }
const char* array_descr(ArrayType type) { return row_of(type).descr; }

void canonical_bools(std::span<std::uint8_t> bytes, ArrayType type) {
  if (type != ArrayType::Bool) return;
  for (std::uint8_t& b : bytes) b = b != 0;
}

std::string dims_text(std::span<const std::uint64_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

namespace {

// What helps samples that do not fit: smaller dims only where --input-shape chose them.
std::string fewer_samples_advice(bool shapes_given) {
  return shapes_given ? "give smaller dims with --input-shape, or fewer samples" : "give fewer samples, or more memory";
}

}  // namespace

void check_sample_bytes(const std::string& name, std::span<const std::uint64_t> dims, std::size_t width,
                        std::size_t count, bool shapes_given) {
  const std::uint64_t need = saturating_bytes(dims, npu_utils::saturating_mul(std::uint64_t{width}, count));
  const npu_utils::HostMemory bound = npu_utils::allocatable_host_memory();
  if (need <= bound.bytes) return;
  throw npu::Error(samples_text(name, dims, count, need) + ", more than " +
                   (!bound.source.empty() ? "the " + std::to_string(bound.bytes) + " bytes available to this process (" +
                                                bound.source + ")"
                                          : "this machine's memory (" + std::to_string(bound.bytes) + " bytes)") +
                   ": " + fewer_samples_advice(shapes_given));
}

std::string sample_allocation_failure(const std::string& name, std::span<const std::uint64_t> dims, std::size_t width,
                                      std::size_t count, bool shapes_given) {
  const std::uint64_t need = saturating_bytes(dims, npu_utils::saturating_mul(std::uint64_t{width}, count));
  return samples_text(name, dims, count, need) +
         ", which this process could not allocate (a limit such as ulimit -v, or other processes' use): " +
         fewer_samples_advice(shapes_given);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A loop of symbolic links, or a folder on the way that cannot be searched, is no missing file.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw npu::Error(path + ": cannot be read (" + ec.message() + ")");
  }
  if (!std::filesystem::exists(status)) throw npu::Error(path + ": does not exist: give the path of a .npy file that numpy.save wrote, or a folder of them");
  if (std::filesystem::is_directory(status)) throw npu::Error(path + ": is a folder, not a file");
  // Opened without waiting (a FIFO would block until a writer came) and checked on the open file:
  // only a regular file has an end and a size known before it is read (a link to /dev/zero has
  // neither).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw npu::Error(path + ": cannot be read (" + std::strerror(errno) + ")");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw npu::Error(path + ": cannot be read (" + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                                                  ? "a socket"
                                                                                               : "a special file";
    throw npu::Error(path + ": is " + kind + ", not a regular file: give a file that numpy.save wrote");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Refused before a byte is read: under ulimit -v the room the limit leaves may be far below the memory free.
  // A small file is not measured against it: asking the system reads four of its files, which costs more than
  // reading such a file (it halved the fuzz target's runs a CPU second), and where not even that much
  // room is left, the allocation below fails and says so.
  constexpr std::uint64_t kUnmeasured = std::uint64_t{1} << 20;
  if (size > kUnmeasured) {
    const npu_utils::HostMemory bound = npu_utils::allocatable_host_memory();
    if (size > bound.bytes) {
      throw npu::Error(path + ": holds " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(bound.bytes) + " bytes of memory available to this process" +
                       (bound.address_space ? " (" + bound.source + ")" : "") + ": give fewer samples per file");
    }
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    throw npu::Error(path + ": holds " + std::to_string(size) +
                     " bytes, which this process could not allocate (a limit such as ulimit -v, or other processes' "
                     "use): give fewer samples per file, or free memory");
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw npu::Error(path + ": cannot be read (" + std::strerror(errno) + ")");
    // A file cut short while it was read.
    if (got == 0) throw npu::Error(path + ": cannot be read (it became shorter while it was read)");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

namespace {

// Beside the file's own bytes its samples take as many again. The file's data sets their size, so
// what helps is fewer or smaller samples, or more memory.
std::string samples_beside_file_text(const std::string& path, const std::string& input, std::size_t file_bytes) {
  return "reading samples from '" + npu_utils::escape_non_utf8(path) + "': out of memory: the samples it holds for input '" +
         input + "' could not be allocated beside the file's " + std::to_string(file_bytes) +
         " bytes (a limit such as ulimit -v, or other processes' use): give fewer or smaller samples per file, or "
         "free memory";
}

}  // namespace

namespace {
// The files of one input's path: the file itself, or a folder's *.npy in name order.
std::vector<std::string> files_of(const std::string& path, const std::string& input) {
  std::vector<std::string> files{path};
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    files.clear();
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.path().extension() == ".npy") files.push_back(entry.path().string());
    }
    if (files.empty()) {
      throw npu::Error(path + ": holds no .npy files" + (input.empty() ? "" : " for input '" + input + "'") +
                       ": give a folder of files that numpy.save wrote, or one such file");
    }
    std::sort(files.begin(), files.end());
  }
  return files;
}

// read_npy_samples, with or without origins; `origins`, when given, gets
// where each file's samples start. With `inspect`, each sample is handed to it where its file lies
// (NaN taken) and none is kept: nothing is returned.
std::vector<std::vector<Buffer>> read_samples(const std::vector<SampleInput>& inputs,
                                              const std::vector<std::string>& paths, std::optional<std::size_t> count,
                                              std::vector<std::vector<SampleOrigin>>* origins,
                                              const SampleInspector* inspect = nullptr) {
  if (origins) origins->assign(inputs.size(), {});
  if (paths.size() != inputs.size()) {
    std::string names;
    for (const SampleInput& in : inputs) names += (names.empty() ? "'" : ", '") + in.name + "'";
    // A path holding a comma reads as two: where two neighbours joined are a file or folder, say so.
    std::string joined_hint;
    for (std::size_t i = 0; i + 1 < paths.size() && joined_hint.empty(); ++i) {
      const std::string joined = paths[i] + "," + paths[i + 1];
      std::error_code ignored;
      if (!std::filesystem::exists(paths[i], ignored) && std::filesystem::exists(joined, ignored)) {
        joined_hint = "; '" + npu_utils::escaped(joined, '\'') + "' is one path: a comma inside a path is written \\,";
      }
    }
    throw npu::Error("expected one .npy file or folder per input (" + std::to_string(inputs.size()) +
                     (inputs.empty() ? "" : ": " + names + ", in this order") + ") but got " +
                     std::to_string(paths.size()) + joined_hint);
  }
  // Every input's samples, then the samples made of one of each.
  std::vector<std::vector<Buffer>> columns(paths.size());
  std::vector<std::size_t> held(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const SampleInput& in = inputs[i];
    const ArrayRow& row = row_of(in.type);
    for (const std::string& path : files_of(paths[i], in.name)) {
      const std::vector<std::uint8_t> file = read_file(path);
      const NpyArray a = parse_npy(path, file);
      if (written_descr(a.header.descr) != row.descr) {
        const std::string words = descr_words(a.header.descr);
        throw npu::Error(path + ": element type '" + npu_utils::escape_non_utf8(a.header.descr) + "' does not match input '" + in.name + "' ('" +
                         row.descr + "'): " + (words.empty() ? "" : words + ", ") + "the input is " + row.numpy +
                         ": save it with array.astype(" + npu_quantizer::numpy_attribute(row.numpy) + ")");
      }
      check_data_length(path, a, row.width, in.name);
      const std::uint64_t batch = samples_in(path, a.header.shape, in);
      if (origins) (*origins)[i].push_back({path, held[i]});
      try {
        const std::vector<std::uint8_t> reordered =
            a.header.fortran ? c_order(a, row.width) : std::vector<std::uint8_t>{};
        const std::span<const std::uint8_t> data = a.header.fortran ? std::span<const std::uint8_t>(reordered) : a.data;
        const std::uint64_t bytes_per_sample = data.size() / batch;
        for (std::uint64_t s = 0; s < batch && (!count || held[i] < *count); ++s, ++held[i]) {
          const std::span<const std::uint8_t> sample = data.subspan(s * bytes_per_sample, bytes_per_sample);
          if (inspect) {
            (*inspect)(i, path, s, held[i], sample);
            continue;
          }
          columns[i].push_back(Buffer::from_slice(sample));
          canonical_bools(columns[i].back().as_bytes_mut(), in.type);
        }
      } catch (const std::bad_alloc&) {
        throw npu::Error(samples_beside_file_text(path, in.name, file.size()));
      } catch (const npu_utils::OutOfMemory&) {  // a sample's block
        throw npu::Error(samples_beside_file_text(path, in.name, file.size()));
      }
    }
  }
  // Without a count every input holds as many samples (a sample is one of each).
  const std::size_t take = count ? *count : held.empty() ? 0 : held[0];
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Which count it falls short of: the one asked for, or the first input's.
    const std::string holds = paths[i] + ": holds " + npu_utils::count_text(held[i], "sample") + " of input '" +
                              inputs[i].name + "' but ";
    const std::string first = paths[0] + " holds " + std::to_string(take) + " of input '" + inputs[0].name +
                              "': give every input as many samples";
    if (held[i] < take) {
      throw npu::Error(holds + (count ? std::to_string(take) + std::string(kSamplesAskedFor) + std::to_string(held[i]) +
                                            " or fewer, or give more samples"
                                      : first));
    }
    if (held[i] > take) throw npu::Error(holds + first);
  }
  if (inspect) return {};
  std::vector<std::vector<Buffer>> samples(take);
  for (std::size_t s = 0; s < take; ++s) {
    for (auto& column : columns) samples[s].push_back(std::move(column[s]));
  }
  return samples;
}
}  // namespace

std::vector<std::vector<Buffer>> read_npy_samples(const std::vector<SampleInput>& inputs,
                                                  const std::vector<std::string>& paths,
                                                  std::optional<std::size_t> count) {
  return read_samples(inputs, paths, count, nullptr);
}

std::vector<std::vector<Buffer>> read_npy_samples(const std::vector<SampleInput>& inputs,
                                                  const std::vector<std::string>& paths,
                                                  std::optional<std::size_t> count,
                                                  std::vector<std::vector<SampleOrigin>>& origins) {
  return read_samples(inputs, paths, count, &origins);
}

void inspect_npy_samples(const std::vector<SampleInput>& inputs, const std::vector<std::string>& paths,
                         std::optional<std::size_t> count, const SampleInspector& inspect) {
  read_samples(inputs, paths, count, nullptr, &inspect);
}

std::vector<std::pair<std::string, std::vector<std::uint64_t>>> npy_shapes(const std::string& path) {
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> shapes;
  for (const std::string& file : files_of(path, "")) {
    // The header only: the data may be far larger than the advice needs.
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> head(12);
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) {
      head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    }
    if (!in.is_open()) head = read_file(file);  // its refusal: missing, a folder, unreadable
    // Refused as parse_npy refuses it, where the preamble tells.
    auto [start, len] = read_npy_preamble(file, head);
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
    // A header longer than the file is refused as cut short, never allocated.
    if (ec || len > bytes - std::min<std::uintmax_t>(bytes, start)) len = 0;
    head.resize(std::min(head.size(), start));
    head.resize(start + len);
    in.clear();
    in.seekg(static_cast<std::streamoff>(start));
    if (!in.read(reinterpret_cast<char*>(head.data() + start), static_cast<std::streamsize>(len))) {
      head.resize(start + static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    }
    shapes.emplace_back(file, parse_npy(file, head).header.shape);
  }
  return shapes;
}

}  // namespace quorvia_quantizer
