// The YAML layer: libyaml parses, our own code types plain scalars, keeps marks and bounds nesting.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_utils/error.h"

namespace npu_config {

// A failure of the YAML reader: its kind, the message, and where in the text it arose.
class YamlError : public npu::Error {
 public:
  enum class Kind {
    Parse,           // libyaml's own syntax error
    Type,            // a node of the wrong kind
    Value,           // a number outside the expected width, or a tagged scalar that does not read
    Length,          // a sequence of the wrong length
    MissingKey,      // a required key is absent
    RepeatedKey,     // a key given twice
    UnknownKey,      // a key that the reader refuses
    UnknownVariant,  // an enumeration name that does not exist
    EndOfInput,      // no document
    MoreThanOneDocument,
    Nesting,         // deeper than the budget of 128 levels
    Alias,           // an unknown anchor, or aliases that expand beyond the cap
  };
  // `message` is the bare description; line and column (1-based) and the key path are appended.
  YamlError(Kind kind, std::string message, std::string path = {}, std::optional<std::pair<std::uint64_t, std::uint64_t>> mark = {});
  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const std::string& path() const { return path_; }
  // 1-based (line, column) of the node where the error arose, when read from text.
  const std::optional<std::pair<std::uint64_t, std::uint64_t>>& mark() const { return mark_; }

 private:
  Kind kind_;
  std::string description_;
  std::string path_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> mark_;
};

// A YAML value: null, bool, number (u64, negative i64 or f64), string, sequence, or a mapping
// that keeps insertion order and holds each key once.
class YamlValue {
 public:
  enum class Kind { Null, Bool, UInt, NegInt, Float, String, Sequence, Mapping };
  using Sequence = std::vector<YamlValue>;
  using Mapping = std::vector<std::pair<YamlValue, YamlValue>>;

  YamlValue() = default;
  static YamlValue null() { return YamlValue(); }
  static YamlValue boolean(bool b);
  static YamlValue uint(std::uint64_t v);
  // A negative value; non-negative ones are stored as unsigned.
  static YamlValue integer(std::int64_t v);
  static YamlValue real(double v);
  static YamlValue string(std::string s);
  static YamlValue sequence(Sequence items);
  // Panic when a key repeats (callers build mappings with insert()).
  static YamlValue mapping(Mapping entries);

  Kind kind() const { return kind_; }
  bool as_bool() const { return bool_; }
  std::uint64_t as_uint() const { return uint_; }
  std::int64_t as_int() const { return int_; }
  double as_float() const { return float_; }
  const std::string& as_string() const { return string_; }
  const Sequence& as_sequence() const { return items_; }
  Sequence& as_sequence() { return items_; }
  const Mapping& as_mapping() const { return entries_; }
  // The value under a key of a mapping, or null.
  const YamlValue* get(const YamlValue& key) const;
  const YamlValue* get(std::string_view key) const;
  // Sets key to value in a mapping: replaces an existing entry in place, else appends.
  void insert(YamlValue key, YamlValue value);

  // The kind as the reader's messages name it: "unit value", "boolean `true`", "string \"x\"", ...
  std::string describe() const;

  friend bool operator==(const YamlValue&, const YamlValue&);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t uint_ = 0;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  Sequence items_;
  Mapping entries_;
};

// One parsed node of a YAML text, before typing: scalars keep their text, style and tag;
// aliases are resolved to the anchored node (shared, so expansion costs nothing until read).
struct YamlNode {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string text;      // scalar text
  std::string tag;       // resolved tag, empty when none
  bool plain = true;     // a plain scalar (not quoted, not block)
  std::uint64_t line = 0, column = 0;  // 1-based
  std::vector<std::shared_ptr<const YamlNode>> items;                                        // sequence
  std::vector<std::pair<std::shared_ptr<const YamlNode>, std::shared_ptr<const YamlNode>>> entries;  // mapping
};

// Nesting budget per document, in mappings and sequences read.
inline constexpr int kYamlNestingBudget = 128;

// Parses a text holding exactly one document and returns its root node. Throws YamlError:
// EndOfInput for no document, MoreThanOneDocument, Parse for libyaml's errors.
std::shared_ptr<const YamlNode> parse_yaml_document(std::string_view text);

// The typed scalar of a node by the plain-scalar rules (null, bool, numbers, string).
// Throws YamlError (Type for a decimal integer outside both 64-bit ranges, Value for a tagged
// scalar whose text does not read as its tag).
YamlValue yaml_scalar_value(const YamlNode& node, const std::string& path);

// Converts a node into a YamlValue, spending the nesting budget and counting alias expansion.
YamlValue yaml_node_to_value(const YamlNode& node, const std::string& path = {});

// Reads a text's root mapping into a map sorted by key text (later repeats win).
std::map<std::string, YamlValue> yaml_map_from_str(std::string_view text);

// Reads a whole file as UTF-8 text; npu::Error with the platform's message ("No such file or
// directory (os error 2)", ...) or "stream did not contain valid UTF-8".
std::string read_utf8_file(const std::string& path);
// Whether the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Throws YamlError with the node's position and path.
[[noreturn]] void yaml_fail(YamlError::Kind kind, std::string message, const std::string& path,
                            const YamlNode* node);

// Joins a key path: "" + "a" -> "a", "a" + "b" -> "a.b"; sequence items as "a[3]".
std::string yaml_path_key(const std::string& path, std::string_view key);
std::string yaml_path_index(const std::string& path, std::size_t index);

// The found-kind text of a node for type errors: "string \"2\"", "sequence", "map", ...
std::string yaml_describe_node(const YamlNode& node, const std::string& path);

}  // namespace npu_config
