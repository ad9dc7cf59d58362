// The tensor record's texts: identifiers, origins, buffer types, listings and debug forms.
// Apart from tensor.cc so that printing code is built lightly optimised.
#include <string>

#include "npu_ir_common/tensor.h"
#include "npu_utils/text.h"

namespace npu_ir_common {

// Printing goes through to_string, so the displayed text and the string form cannot differ.
void TensorIndex::fmt_display(npu_utils::Formatter& f) const { f.write(to_string()); }
void TensorIndex::fmt_debug(npu_utils::Formatter& f) const { f.debug_tuple("TensorIndex").field(value).finish(); }

// An Onnx identifier gives its bare name, and the other two a pair in parentheses: subgraph 0 with
// tensor 5 gives "(0, 5)", node "add" with index 1 gives "(add, 1)". Names are not quoted or
// escaped; fmt_debug gives the form with field names.
std::string TensorUid::to_string() const {
  return std::visit(
      [](const auto& u) -> std::string {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, Onnx>)
          return u.name;
        else if constexpr (std::is_same_v<U, Tflite>)
          return "(" + std::to_string(u.subgraph) + ", " + std::to_string(u.tensor) + ")";
        else
          return "(" + u.node + ", " + std::to_string(u.index) + ")";
      },
      inner);
}

void TensorUid::fmt_debug(npu_utils::Formatter& f) const {
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, Onnx>)
          f.debug_struct("Onnx").field("name", u.name).finish();
        else if constexpr (std::is_same_v<U, Tflite>)
          f.debug_struct("Tflite").field("subgraph", u.subgraph).field("tensor", u.tensor).finish();
        else
          f.debug_struct("PyTorch").field("node", u.node).field("index", u.index).finish();
      },
      inner);
}

// The formatter appends to s, so s holds the complete text once fmt_debug returns.
std::string TensorUid::debug() const {
  std::string s;
  npu_utils::Formatter f(s);
  fmt_debug(f);
  return s;
}

std::string TensorSource::to_string() const {
  // None and Unknown return at once, so the code after the switch runs only for Some, the kind
  // whose identifiers are listed.
  switch (kind_) {
    case Kind::None:
      return "none";
    case Kind::Unknown:
      return "unknown";
    case Kind::Some:
      break;
  }
  std::string s = "{";
  for (size_t i = 0; i < uids_.size(); ++i) {
    // Breaks the line after every fourth identifier. For a to e the separators before b, c and d
    // are ", " and the one before e is a comma and a newline.
    if (i > 0) s += i % 4 == 0 ? ",\n" : ", ";
    s += uids_[i].to_string();
  }
  return s + "}";
}

void TensorSource::fmt_display(npu_utils::Formatter& f) const { f.write(to_string()); }

// None and Unknown print as bare words. Some prints as a struct whose identifiers form a set, each
// in its own debug form.
void TensorSource::fmt_debug(npu_utils::Formatter& f) const {
  switch (kind_) {
    case Kind::None:
      f.write("None");
      return;
    case Kind::Unknown:
      f.write("Unknown");
      return;
    case Kind::Some:
      break;
  }
  f.debug_struct("Some")
      .field_with("tensor_uids", [&](npu_utils::Formatter& g) { g.debug_set().entries(uids_).finish(); })
      .finish();
}

std::string TensorSource::debug() const {
  std::string s;
  npu_utils::Formatter f(s);
  fmt_debug(f);
  return s;
}

// ---- BufferType ----

namespace {
// One row per buffer type: text is the lower-case word used in listings, name the spelling used in
// debug output.
struct BufferTypeRow {
  std::string_view text;
  std::string_view name;
};
// Rows are looked up by the enum's numeric value, so their order must follow BufferType. Value 1,
// for example, gives "tcm" and "Tcm".
constexpr BufferTypeRow kBufferTypes[kBufferTypeCount] = {
    {"dram", "Dram"}, {"tcm", "Tcm"}, {"sram", "Sram"}, {"trf", "Trf"},
    {"vrf", "Vrf"},   {"acc", "Acc"}, {"vacc", "VAcc"},
};
}  // namespace

// Indexes the table directly, so t must be a real enumerator. Numbers from stored data go through
// buffer_type_from_code first.
std::string_view buffer_type_text(BufferType t) { return kBufferTypes[static_cast<uint8_t>(t)].text; }
std::string_view buffer_type_name(BufferType t) { return kBufferTypes[static_cast<uint8_t>(t)].name; }

// Takes a signed 64-bit code so that a negative number from a message stays negative and is
// refused instead of wrapping to a large index. Valid codes run from 0 to kBufferTypeCount - 1.
std::optional<BufferType> buffer_type_from_code(int64_t code) {
  if (code < 0 || code >= kBufferTypeCount) return std::nullopt;
  return static_cast<BufferType>(code);
}

// A set type prints in the form "Some { buffer_type: Dram }", and an unset one as "None".
std::string buffer_type_debug(std::optional<BufferType> t) {
  if (!t) return "None";
  return "Some { buffer_type: " + std::string(buffer_type_name(*t)) + " }";
}

// ---- small texts ----

std::string TensorIoRole::to_string() const {
  // Input 0 with output 2 gives "in#0 out#2", and output 2 alone gives "out#2" without a leading
  // space. With neither role the text is empty.
  std::string s;
  if (input) s += "in#" + std::to_string(*input);
  // The std::string around "out#" is needed because the conditional yields a plain character
  // pointer, and two of those cannot be added.
  if (output) s += (s.empty() ? "" : " ") + std::string("out#") + std::to_string(*output);
  return s;
}

std::string format_thousands(uint64_t n) {
  const std::string t = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // A comma goes in where the number of digits still to come is a multiple of three. 1234567 has
    // 7 digits, so commas precede positions 1 and 4, giving 1,234,567. The test on i keeps 123
    // from becoming ",123".
    if (i > 0 && (t.size() - i) % 3 == 0) out += ',';
    out += t[i];
  }
  return out;
}

std::string escape_dot_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // In Graphviz labels "\l" ends a line and aligns it left. Braces delimit fields in record
    // labels, so they need a backslash to appear as text.
    if (ch == '\n')
      out += "\\l";
    else if (ch == '{')
      out += "\\{";
    else if (ch == '}')
      out += "\\}";
    else
      out += ch;
  }
  return out;
}

namespace {
std::string element_type_debug(const ElementType& et) { return et.fmt_debug(false); }
}  // namespace

// Builds the message only; check_value_type throws it when the requested value type does not
// accept the tensor's element type.
std::string invalid_type_reference(std::string_view kind_name, const ElementType& et) {
  return "Invalid type reference of `" + std::string(kind_name) + "` to tensor of type `" + element_type_debug(et) +
         "`";
}

// Builds the listing one line at a time, each ending in a newline. The buffer type line is left
// out when no type is set, while an empty buffer still gets its "no buffer" line.
std::string Tensor::describe() const {
  std::string out = element_type_.fmt_display() + "\n" + shape_.to_string() + "\n";
  out += buffer_.len() > 0 ? "buffer " + std::to_string(buffer_.len()) + "B\n" : "no buffer\n";
  if (buffer_type_) out += std::string(buffer_type_text(*buffer_type_)) + "\n";
  size_t start = 0;
  bool first = true;
  // Splits the name at slashes, one line per part: "a/b/c" gives "name: a", then "  /b" and "
  // /c". The exit test comes after the output, so an empty name still prints its "name: " line and
  // the last part is not lost.
  while (true) {
    size_t slash = name_.find('/', start);
    std::string part = name_.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += first ? "name: " + part + "\n" : "  /" + part + "\n";
    first = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out + "source: " + source_.to_string() + "\n";
}

void Tensor::fmt_display(npu_utils::Formatter& f) const { f.write(describe()); }

// Parts that build their own debug text go through field_with. The shape also receives the
// formatter's alternate flag, so it follows the layout chosen in debug.
void Tensor::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("Tensor")
      .field_with("shape", [&](npu_utils::Formatter& g) { g.write(shape_.debug(g.alternate())); })
      .field_with("element_type", [&](npu_utils::Formatter& g) { element_type_.fmt_debug(g); })
      .field_with("buffer", [&](npu_utils::Formatter& g) { g.write(buffer_.debug_text()); })
      .field("name", name_)
      .field_with("source", [&](npu_utils::Formatter& g) { source_.fmt_debug(g); })
      .field_with("buffer_type", [&](npu_utils::Formatter& g) { g.write(buffer_type_debug(buffer_type_)); })
      .finish();
}

// The alternate flag travels in the format spec, from where fmt_debug hands it on to the nested
// parts.
std::string Tensor::debug(bool alternate) const {
  std::string s;
  npu_utils::Formatter f(s, npu_utils::FormatSpec{}.alt(alternate));
  fmt_debug(f);
  return s;
}

}  // namespace npu_ir_common
