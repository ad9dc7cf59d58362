// JSON as the profiler's tests read it back (Chrome trace events, span arguments): a plain value
// tree that a test indexes and compares. The parser lives in trace_json.cc, built once for every
// test program that reads a trace, so the test files do not each parse the JSON library's header.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace zul::profiler::testing {

class Json {
 public:
  // The kinds of a parsed value; a number without sign, fraction or exponent is Unsigned.
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  // Throws on text that is no JSON.
  static Json parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_number() const { return kind_ == Kind::Integer || kind_ == Kind::Unsigned || kind_ == Kind::Float; }
  bool is_number_unsigned() const { return kind_ == Kind::Unsigned; }

  // Elements of an array, members of an object; 0 for any other value.
  std::size_t size() const { return values_.size(); }
  // The array's element; a null for an index past the end or a value that is no array.
  const Json& operator[](std::size_t i) const;
  // The object's member; a null for a missing key or a value that is no object.
  const Json& operator[](std::string_view key) const;
  bool contains(std::string_view key) const;
  // An array's elements (an object's member values).
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

  // The string's text; empty for any other value.
  const std::string& str() const { return string_; }
  // The number as a double; 0 for any other value.
  double number() const;

  // Same kind and contents; numbers compare by value across their kinds.
  friend bool operator==(const Json& a, const Json& b);
  friend bool operator==(const Json& a, std::string_view s) { return a.is_string() && a.string_ == s; }
  template <class T>
    requires std::integral<T> || std::floating_point<T>
  friend bool operator==(const Json& a, T v) {
    if constexpr (std::floating_point<T>) {
      return a == of_float(static_cast<double>(v));
    } else if constexpr (std::signed_integral<T>) {
      return a == of_integer(static_cast<std::int64_t>(v));
    } else {
      return a == of_unsigned(static_cast<std::uint64_t>(v));
    }
  }
  // Compact JSON text, for failure messages.
  friend std::ostream& operator<<(std::ostream& os, const Json& j);

 private:
  static Json of_integer(std::int64_t v);
  static Json of_unsigned(std::uint64_t v);
  static Json of_float(double v);
  friend struct JsonBuilder;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<std::string> keys_;  // an object's keys, in the order of values_
  std::vector<Json> values_;       // an array's elements or an object's member values
};

}  // namespace zul::profiler::testing
