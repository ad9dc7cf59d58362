// Display and debug text forms: float forms, the debug writer for records, tuples, lists, maps and
// options, and the multi-line alternate ("pretty") form.
#pragma once

#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace npu_utils {

// ---------------------------------------------------------------------------------------------
// Float forms. Every float that reaches a text goes through these.

// Shortest decimal that reads back to the same value, never an exponent, whole values without a
// fraction: 1, -0, 0.0000000000000002220446049250313, inf, -inf, NaN.
std::string display_f64(double v);
std::string display_f32(float v);

// Always a fraction (1.0, -0.0); exponent form when 0 < |v| < 1e-4 or |v| >= 1e16
// (2.220446049250313e-16, 1e16, 5e-5); inf, -inf, NaN.
std::string debug_f64(double v);
std::string debug_f32(float v);

// Fixed notation with exactly `precision` digits after the point, correctly rounded from the
// exact binary value (ties to even): fixed_f64(0.125, 2) == "0.12". inf, -inf, NaN as above.
std::string fixed_f64(double v, int precision);
std::string fixed_f32(float v, int precision);

// Exponent notation "1.5e-7" / "1e0": the shortest mantissa, or `precision` fraction digits when
// given; `upper` writes "E".
std::string exp_f64(double v, std::optional<int> precision = std::nullopt, bool upper = false);
std::string exp_f32(float v, std::optional<int> precision = std::nullopt, bool upper = false);

// ---------------------------------------------------------------------------------------------
// Formatter: the text sink with the caller's formatting flags.

// The flags of one formatting request; they reach every nested value.
struct FormatSpec {
  bool alternate = false;            // multi-line debug form; "0x" prefix for hex integers
  bool hex = false;                  // integers in hexadecimal (debug forms only)
  bool upper_hex = false;            // with hex: digits A-F
  std::optional<int> precision;      // floats in fixed notation with this many fraction digits

  // Chainable setters: FormatSpec{}.alt().hex_digits().
  constexpr FormatSpec alt(bool on = true) const { FormatSpec s = *this; s.alternate = on; return s; }
  constexpr FormatSpec hex_digits(bool upper = false) const {
    FormatSpec s = *this;
    s.hex = true;
    s.upper_hex = upper;
    return s;
  }
  constexpr FormatSpec prec(int digits) const { FormatSpec s = *this; s.precision = digits; return s; }
};

class DebugStruct;
class DebugTuple;
class DebugList;
class DebugSet;
class DebugMap;

// Appends text to a string; inside an alternate-form nesting each line is indented by four
// blanks per level (blank lines too, as the nesting writer does).
class Formatter {
 public:
  explicit Formatter(std::string& out, FormatSpec spec = {}) : out_(&out), spec_(spec) {}

  void write(std::string_view text);
  void write(char c) { write(std::string_view(&c, 1)); }

  const FormatSpec& spec() const { return spec_; }
  bool alternate() const { return spec_.alternate; }
  std::optional<int> precision() const { return spec_.precision; }

  // Runs body(*this) with other flags (e.g. a field whose text must not follow the caller's).
  template <class F>
  void with_spec(FormatSpec spec, F&& body) {
    FormatSpec saved = spec_;
    spec_ = spec;
    try {
      body(*this);
    } catch (...) {
      spec_ = saved;
      throw;
    }
    spec_ = saved;
  }

  // Builders of the structural debug form (see the classes below).
  DebugStruct debug_struct(std::string_view name);
  DebugTuple debug_tuple(std::string_view name);
  DebugList debug_list();
  DebugSet debug_set();
  DebugMap debug_map();

 private:
  friend class IndentScope;
  std::string* out_;
  FormatSpec spec_;
  int indent_ = 0;
  bool on_newline_ = true;
};

// One more level of alternate-form indentation for the lifetime of the scope; the next write
// starts a fresh indented line.
class IndentScope {
 public:
  explicit IndentScope(Formatter& f) : f_(f) {
    ++f_.indent_;
    f_.on_newline_ = true;
  }
  ~IndentScope() { --f_.indent_; }
  IndentScope(const IndentScope&) = delete;
  IndentScope& operator=(const IndentScope&) = delete;

 private:
  Formatter& f_;
};

// Calls f with the variant's held alternative (f returns nothing); std::bad_variant_access when
// the variant is valueless. One comparison per alternative: std::visit's dispatch tables cost the
// generic debug and codec walks more compile time than their own code.
template <class V, class F>
void visit_held(const V& v, F&& f) {
  if (v.valueless_by_exception()) throw std::bad_variant_access();
  const std::size_t index = v.index();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)f(*std::get_if<I>(&v)) : (void)0), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// ---------------------------------------------------------------------------------------------
// Customization points. A type gets its debug form by either
//   - a member  `void fmt_debug(npu_utils::Formatter&) const`, or
//   - a free function `void fmt_debug(npu_utils::Formatter&, const T&)` found by argument-dependent
//     lookup (the way for enums and for types whose header you do not own),
// and its display form likewise through `fmt_display`. Lists, options, maps, tuples, variants and
// smart pointers of such types then print generically.

template <class T>
concept HasMemberDebug = requires(const T& v, Formatter& f) { v.fmt_debug(f); };
template <class T>
concept HasFreeDebug = requires(const T& v, Formatter& f) { fmt_debug(f, v); };
// Enumerations may instead name their variants through an ADL function next to them,
//   constexpr std::array<std::string_view, 3> npu_enum_names(Mode) { return {"A", "B", "C"}; }
// indexed by the underlying value; the debug form is the name.
template <class T>
concept HasEnumNames = std::is_enum_v<T> && requires(T v) { npu_enum_names(v); };
template <class T>
concept HasMemberDisplay = requires(const T& v, Formatter& f) { v.fmt_display(f); };
template <class T>
concept HasFreeDisplay = requires(const T& v, Formatter& f) { fmt_display(f, v); };

namespace text_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_variant = false;
template <class... T>
inline constexpr bool is_variant<std::variant<T...>> = true;

template <class T>
inline constexpr bool is_tuple = false;
template <class... T>
inline constexpr bool is_tuple<std::tuple<T...>> = true;
template <class A, class B>
inline constexpr bool is_tuple<std::pair<A, B>> = true;

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept Range = requires(const T& v) {
  std::begin(v);
  std::end(v);
};

template <class T>
concept MapLike = Range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept SetLike = Range<T> && !MapLike<T> && requires { typename T::key_type; };

// std::filesystem::path and the like: printed as their quoted text, not as a list of components.
template <class T>
concept PathLike = requires(const T& p) {
  { p.string() } -> std::convertible_to<std::string>;
  p.native();
  p.filename();
};

template <class T>
concept PointerLike = requires(const T& p) {
  typename T::element_type;
  *p;
  static_cast<bool>(p);
};

template <class T>
inline constexpr bool is_char = std::is_same_v<T, char> || std::is_same_v<T, char32_t>;

template <class T>
inline constexpr bool dependent_false = false;

void write_bool(Formatter& f, bool v);
void write_u64(Formatter& f, std::uint64_t v, int bits, bool debug);
void write_i64(Formatter& f, std::int64_t v, int bits, bool debug);
void write_f64(Formatter& f, double v, bool debug);
void write_f32(Formatter& f, float v, bool debug);
void write_char_debug(Formatter& f, char32_t c);
void write_char_display(Formatter& f, char32_t c);
void write_str_debug(Formatter& f, std::string_view s);

}  // namespace text_detail

// Writes the debug form of v.
template <class T>
void write_debug(Formatter& f, const T& v);
// Writes the display form of v.
template <class T>
void write_display(Formatter& f, const T& v);

// ---------------------------------------------------------------------------------------------
// Builders of the structural debug form. Plain form: `Name { a: 1, b: [2, 3] }`, `Name(1, 2)`,
// `[1, 2]`, `{1, 2}`, `{"k": 1}`. Alternate form: one field or entry per line, indented by four
// blanks per level and followed by a comma, the closing bracket on its own line; an empty list
// stays `[]`.

// `Name { field: value, ... }`; a record without fields prints its name alone.
class DebugStruct {
 public:
  DebugStruct(Formatter& f, std::string_view name) : f_(f) { f_.write(name); }

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return field_with(name, [&](Formatter& f) { write_debug(f, value); });
  }
  // The field's value is whatever body(Formatter&) writes.
  template <class F>
  DebugStruct& field_with(std::string_view name, F&& body) {
    if (f_.alternate()) {
      if (!has_fields_) f_.write(" {\n");
      IndentScope indent(f_);
      f_.write(name);
      f_.write(": ");
      body(f_);
      f_.write(",\n");
    } else {
      f_.write(has_fields_ ? ", " : " { ");
      f_.write(name);
      f_.write(": ");
      body(f_);
    }
    has_fields_ = true;
    return *this;
  }
  void finish();
  // Closes with `..` for fields left out: `Name { a: 1, .. }`.
  void finish_non_exhaustive();

 private:
  Formatter& f_;
  bool has_fields_ = false;
};

// `Name(a, b)`; an unnamed tuple of one item prints `(a,)`.
class DebugTuple {
 public:
  DebugTuple(Formatter& f, std::string_view name) : f_(f), empty_name_(name.empty()) { f_.write(name); }

  template <class T>
  DebugTuple& field(const T& value) {
    return field_with([&](Formatter& f) { write_debug(f, value); });
  }
  template <class F>
  DebugTuple& field_with(F&& body) {
    if (f_.alternate()) {
      if (fields_ == 0) f_.write("(\n");
      IndentScope indent(f_);
      body(f_);
      f_.write(",\n");
    } else {
      f_.write(fields_ == 0 ? "(" : ", ");
      body(f_);
    }
    ++fields_;
    return *this;
  }
  void finish();

 private:
  Formatter& f_;
  bool empty_name_;
  int fields_ = 0;
};

// Shared body of lists and sets.
class DebugSeq {
 public:
  template <class T>
  DebugSeq& entry(const T& value) {
    return entry_with([&](Formatter& f) { write_debug(f, value); });
  }
  template <class F>
  DebugSeq& entry_with(F&& body) {
    if (f_.alternate()) {
      if (!has_entries_) f_.write("\n");
      IndentScope indent(f_);
      body(f_);
      f_.write(",\n");
    } else {
      if (has_entries_) f_.write(", ");
      body(f_);
    }
    has_entries_ = true;
    return *this;
  }
  template <class R>
  DebugSeq& entries(const R& range) {
    for (const auto& v : range) entry(v);
    return *this;
  }
  void finish() { f_.write(close_); }

 protected:
  DebugSeq(Formatter& f, char open, char close) : f_(f), close_(close) { f_.write(open); }

 private:
  Formatter& f_;
  char close_;
  bool has_entries_ = false;
};

// `[a, b]`
class DebugList : public DebugSeq {
 public:
  explicit DebugList(Formatter& f) : DebugSeq(f, '[', ']') {}
};

// `{a, b}`
class DebugSet : public DebugSeq {
 public:
  explicit DebugSet(Formatter& f) : DebugSeq(f, '{', '}') {}
};

// `{k: v, k2: v2}`
class DebugMap {
 public:
  explicit DebugMap(Formatter& f) : f_(f) { f_.write('{'); }

  template <class K, class V>
  DebugMap& entry(const K& key, const V& value) {
    return entry_with([&](Formatter& f) { write_debug(f, key); },
                      [&](Formatter& f) { write_debug(f, value); });
  }
  template <class FK, class FV>
  DebugMap& entry_with(FK&& key, FV&& value) {
    if (f_.alternate()) {
      if (!has_entries_) f_.write("\n");
      IndentScope indent(f_);
      key(f_);
      f_.write(": ");
      value(f_);
      f_.write(",\n");
    } else {
      if (has_entries_) f_.write(", ");
      key(f_);
      f_.write(": ");
      value(f_);
    }
    has_entries_ = true;
    return *this;
  }
  // Entries of a range of pairs (std::map, a vector of pairs, ...).
  template <class R>
  DebugMap& entries(const R& range) {
    for (const auto& [k, v] : range) entry(k, v);
    return *this;
  }
  void finish() { f_.write('}'); }

 private:
  Formatter& f_;
  bool has_entries_ = false;
};

inline DebugStruct Formatter::debug_struct(std::string_view name) { return DebugStruct(*this, name); }
inline DebugTuple Formatter::debug_tuple(std::string_view name) { return DebugTuple(*this, name); }
inline DebugList Formatter::debug_list() { return DebugList(*this); }
inline DebugSet Formatter::debug_set() { return DebugSet(*this); }
inline DebugMap Formatter::debug_map() { return DebugMap(*this); }

// ---------------------------------------------------------------------------------------------
// Generic dispatch.

template <class T>
void write_debug(Formatter& f, const T& v) {
  using namespace text_detail;
  if constexpr (HasMemberDebug<T>) {
    v.fmt_debug(f);
  } else if constexpr (HasFreeDebug<T>) {
    fmt_debug(f, v);
  } else if constexpr (HasEnumNames<T>) {
    const auto names = npu_enum_names(v);
    const auto i = static_cast<std::make_unsigned_t<std::underlying_type_t<T>>>(v);
    if (i < std::size(names)) {
      f.write(std::string_view(names[i]));
    } else {
      write_u64(f, i, 64, false);  // not a declared variant
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    write_bool(f, v);
  } else if constexpr (is_char<T>) {
    write_char_debug(f, static_cast<char32_t>(static_cast<std::make_unsigned_t<T>>(v)));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    write_i64(f, v, static_cast<int>(sizeof(T) * 8), true);
  } else if constexpr (std::is_integral_v<T>) {
    write_u64(f, v, static_cast<int>(sizeof(T) * 8), true);
  } else if constexpr (std::is_same_v<T, float>) {
    write_f32(f, v, true);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_f64(f, static_cast<double>(v), true);
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return f.write("null");
    }
    write_str_debug(f, std::string_view(v));
  } else if constexpr (PathLike<T>) {
    write_str_debug(f, v.string());
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    f.write("()");
  } else if constexpr (is_optional<T>) {
    if (v) {
      DebugTuple(f, "Some").field(*v).finish();
    } else {
      f.write("None");
    }
  } else if constexpr (is_variant<T>) {
    visit_held(v, [&](const auto& alt) { write_debug(f, alt); });
  } else if constexpr (is_tuple<T>) {
    DebugTuple t(f, "");
    std::apply([&](const auto&... items) { (t.field(items), ...); }, v);
    t.finish();
  } else if constexpr (MapLike<T>) {
    DebugMap(f).entries(v).finish();
  } else if constexpr (SetLike<T>) {
    DebugSet(f).entries(v).finish();
  } else if constexpr (Range<T>) {
    DebugList(f).entries(v).finish();
  } else if constexpr (PointerLike<T>) {
    if (v) {
      write_debug(f, *v);
    } else {
      f.write("null");
    }
  } else {
    static_assert(dependent_false<T>, "no debug form: give the type a fmt_debug");
  }
}

template <class T>
void write_display(Formatter& f, const T& v) {
  using namespace text_detail;
  if constexpr (HasMemberDisplay<T>) {
    v.fmt_display(f);
  } else if constexpr (HasFreeDisplay<T>) {
    fmt_display(f, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    write_bool(f, v);
  } else if constexpr (is_char<T>) {
    write_char_display(f, static_cast<char32_t>(static_cast<std::make_unsigned_t<T>>(v)));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    write_i64(f, v, static_cast<int>(sizeof(T) * 8), false);
  } else if constexpr (std::is_integral_v<T>) {
    write_u64(f, v, static_cast<int>(sizeof(T) * 8), false);
  } else if constexpr (std::is_same_v<T, float>) {
    write_f32(f, v, false);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_f64(f, static_cast<double>(v), false);
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return f.write("null");
    }
    f.write(std::string_view(v));
  } else if constexpr (PathLike<T>) {
    f.write(v.string());
  } else if constexpr (PointerLike<T>) {
    if (v) {
      write_display(f, *v);
    } else {
      f.write("null");
    }
  } else {
    static_assert(dependent_false<T>, "no display form: give the type a fmt_display");
  }
}

// The debug form of v as a new string (alternate form when spec.alternate).
template <class T>
std::string debug_string(const T& v, FormatSpec spec = {}) {
  std::string out;
  Formatter f(out, spec);
  write_debug(f, v);
  return out;
}

// The alternate (multi-line) debug form of v.
template <class T>
std::string pretty_string(const T& v) {
  return debug_string(v, FormatSpec{}.alt());
}

// The display form of v as a new string.
template <class T>
std::string display_string(const T& v, FormatSpec spec = {}) {
  std::string out;
  Formatter f(out, spec);
  write_display(f, v);
  return out;
}

// The display forms of the items of a range with `sep` between them: join_display({1, 2}, ", ")
// gives "1, 2".
template <class R>
std::string join_display(const R& range, std::string_view sep) {
  std::string out;
  Formatter f(out);
  bool first = true;
  for (const auto& v : range) {
    if (!first) f.write(sep);
    first = false;
    write_display(f, v);
  }
  return out;
}

// The debug form of a string: quoted, with \0 \t \r \n \\ \" and \u{..} escapes (\xNN for bytes
// that are not UTF-8).
std::string quoted(std::string_view s);

// The inside of quoted(s) between `quote` marks (a name in a one-line message quoted '...'): the
// same escapes, with `quote` escaped in place of the double quote.
std::string escaped(std::string_view s, char quote);

// A name or path between single quotes in a one-line message, escaped as escaped(s, '\'') does.
std::string single_quoted(std::string_view s);

// The text as it is where it is valid UTF-8, each byte that is not shown as \xNN: outside input
// (a path, an environment variable) quoted in a message that must be UTF-8.
std::string escape_non_utf8(std::string_view s);

// The text with each NUL byte shown as \0, as escaped() shows one: a message is printed, and
// reaches Python, as a C string, which a NUL in it (from a name of a model: protobuf allows one)
// ends there, the rest of the message lost.
std::string nul_shown(std::string text);

// The text's lines joined by one space, each trimmed, empty ones dropped: a text that spans lines
// (ONNX Runtime's, an equality check's) shown in a message of one line.
std::string one_line(std::string_view text);

}  // namespace npu_utils
