// Compact binary codec: schema-bound little-endian reader, writer and size counter.
//
// Usage:
//   struct ProfileEntry {
//     std::uint64_t a = 0;
//     std::uint64_t b = 0;
//     ProfileType typ{};                     // enum with npu_enum_names: a u32 index
//     std::optional<std::uint32_t> extra;    // tag byte 0/1, then the value
//     NPU_FIELDS(ProfileEntry, NPU_FIELD(a), NPU_FIELD(b), NPU_FIELD(typ), NPU_FIELD(extra))
//   };
//   proto::Bytes bytes = compact::to_bytes(entry);          // counts, reserves, writes
//   auto back = compact::from_bytes<ProfileEntry>(bytes);   // throws compact::DecodeError,
//                                                           // e.g. "io error: unexpected end of file"
//   compact::Reader r(bytes); auto list = compact::read<std::vector<ProfileEntry>>(r);
//
// Forms: integers and floats fixed-width little-endian; bool one byte 0/1; std::string and
// std::vector / std::set / std::map / std::unordered_map a u64 count then the items (hash
// containers in ascending key order);
// std::array without count; std::pair / std::tuple and field-listed records their members in
// order; Box<T> as T (it must hold a value); std::optional a tag byte; std::variant and enums a u32 index then the payload
// (std::monostate and records without fields are unit variants). A type may take over its own
// form with members `static T deserialize(Reader&)`, `void serialize(Writer&) const` and
// `void serialized_size(SizeCounter&) const`, or by specializing compact::Codec<T>.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/record.h"

namespace npu_utils::compact {

using Bytes = std::vector<std::uint8_t>;

// Nesting bound of records, choices and optional values while reading (recursive types).
inline constexpr std::uint32_t kMaxDepth = 128;

// A compact-form decode failure; what() is the system's exact text.
class DecodeError : public npu::Error {
 public:
  using npu::Error::Error;
};

// A text that is not UTF-8 refused by the writer, which the reader would refuse.
class EncodeError : public npu::Error {
 public:
  using npu::Error::Error;
};

// "io error: unexpected end of file"
DecodeError unexpected_eof();
// "invalid value: integer `{value}`, expected {expected}"
DecodeError invalid_value(std::uint64_t value, std::string_view expected);
// "invalid value: integer `{index}`, expected variant index 0 <= i < {count}"
DecodeError invalid_variant(std::uint64_t index, std::uint64_t count);
// "invalid length {k}, expected {expected}" (expected: "struct Name with N elements", ...)
DecodeError invalid_length(std::uint64_t k, std::string_view expected);

// Reads values from the front of a byte slice; each read consumes exactly its bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // Takes n bytes; "io error: unexpected end of file" when fewer remain.
  const std::uint8_t* take(std::size_t n);
  std::uint8_t read_u8() { return *take(1); }
  std::uint16_t read_u16() { return static_cast<std::uint16_t>(read_le(2)); }
  std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_le(4)); }
  std::uint64_t read_u64() { return read_le(8); }
  float read_f32();
  double read_f64();
  // 0 or 1; else "invalid u8 while decoding bool, expected 0 or 1, found {b}".
  bool read_bool();
  // Optional tag 0 or 1; else "tag for enum is not valid, found {t}".
  bool read_option_tag();
  // A u32 variant index below count; else the invalid-variant error.
  std::uint32_t read_variant_index(std::uint32_t count);
  // A u64 element count, refused ("io error: unexpected end of file") when the remaining
  // bytes cannot hold that many elements of at least min_element_size bytes (taken as >= 1).
  std::size_t read_count(std::size_t min_element_size);
  // u64 length then UTF-8 bytes: "io error: " when longer than the input, "string is not
  // valid utf8: ..." when malformed.
  std::string read_string();

  // Bounds the nesting of composite values ("recursion limit exceeded").
  class Nest {
   public:
    explicit Nest(Reader& r);
    ~Nest() { --r_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Reader& r_;
  };

 private:
  std::uint64_t read_le(std::size_t n);
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
};

// Appends values to a growable byte buffer.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void put_u8(std::uint8_t v) { out_.push_back(v); }
  void put_u16(std::uint16_t v) { put_le(v, 2); }
  void put_u32(std::uint32_t v) { put_le(v, 4); }
  void put_u64(std::uint64_t v) { put_le(v, 8); }
  void put_f32(float v);
  void put_f64(double v);
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  // u64 length then the bytes; EncodeError, naming the text escaped, when they are not UTF-8.
  void put_string(std::string_view s);
  Bytes& buffer() { return out_; }

 private:
  void put_le(std::uint64_t v, std::size_t n);
  Bytes& out_;
};

// Running total of the bytes a writer would produce; overflow throws npu::Panic.
class SizeCounter {
 public:
  void add(std::uint64_t n);
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// Customization point: specialize with static read, write and add_size.
template <class T>
struct Codec;

template <class T> T read(Reader& r);
template <class T> void write(Writer& w, const T& v);
template <class T> void add_size(SizeCounter& s, const T& v);

namespace detail {

template <class T> struct is_vec : std::false_type {};
template <class T, class A> struct is_vec<std::vector<T, A>> : std::true_type {};
template <class T> struct is_arr : std::false_type {};
template <class T, std::size_t N> struct is_arr<std::array<T, N>> : std::true_type {};
template <class T> struct is_set : std::false_type {};
template <class T, class C, class A> struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T, class H, class E, class A> struct is_set<std::unordered_set<T, H, E, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class A, class B> struct is_tuple<std::pair<A, B>> : std::true_type {};
template <class T> struct is_unordered_map : std::false_type {};
template <class K, class V, class H, class E, class A>
struct is_unordered_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T> struct is_unordered_set : std::false_type {};
template <class T, class H, class E, class A>
struct is_unordered_set<std::unordered_set<T, H, E, A>> : std::true_type {};

// The entries of a hash container in ascending key order, so that equal containers give equal
// bytes whatever their slot order (keys without an order keep the slot order).
template <class C, class KeyOf>
std::vector<const typename C::value_type*> key_ordered(const C& c, KeyOf key) {
  std::vector<const typename C::value_type*> out;
  out.reserve(c.size());
  for (const auto& e : c) out.push_back(&e);
  using K = std::remove_cvref_t<decltype(key(*c.begin()))>;
  if constexpr (std::totally_ordered<K>) {
    std::sort(out.begin(), out.end(), [&](const auto* a, const auto* b) { return key(*a) < key(*b); });
  }
  return out;
}

template <class T>
concept HasCodec = requires(Reader& r, Writer& w, SizeCounter& s, const T& v) {
  { Codec<T>::read(r) } -> std::same_as<T>;
  Codec<T>::write(w, v);
  Codec<T>::add_size(s, v);
};
template <class T>
concept HasMembers = requires(Reader& r, Writer& w, SizeCounter& s, const T& v) {
  { T::deserialize(r) } -> std::same_as<T>;
  v.serialize(w);
  v.serialized_size(s);
};

template <class T>
inline constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 sizeof(T) <= 8 && !std::is_same_v<T, char>;

// The fewest bytes a value of T can take (0 when not known).
template <class T>
constexpr std::size_t min_size() {
  if constexpr (HasCodec<T> || HasMembers<T>) return 0;
  else if constexpr (is_int_v<T> || std::is_floating_point_v<T>) return sizeof(T);
  else if constexpr (std::is_same_v<T, bool>) return 1;
  else if constexpr (std::is_enum_v<T>) return 4;
  else if constexpr (std::is_same_v<T, std::string> || is_vec<T>::value || is_set<T>::value ||
                     is_map<T>::value) return 8;
  else if constexpr (is_arr<T>::value) return std::tuple_size_v<T> * min_size<typename T::value_type>();
  else if constexpr (npu_utils::detail::is_optional<T>::value) return 1;
  else if constexpr (npu_utils::detail::is_variant<T>::value) return 4;
  else if constexpr (npu_utils::detail::is_box<T>::value) return 0;
  else if constexpr (is_tuple<T>::value) {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::size_t{0} + ... + min_size<std::tuple_element_t<I, T>>());
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (FieldListed<T>) {
    return apply_fields([](const auto&... fd) {
      return (std::size_t{0} + ... + min_size<typename std::remove_cvref_t<decltype(fd)>::Type>());
    }, T::record_fields());
  } else return 0;
}

// Reads alternative I of the variant T.
template <class T, std::size_t I>
T read_alternative(Reader& r) {
  return T(std::in_place_index<I>, read<std::variant_alternative_t<I, T>>(r));
}

}  // namespace detail

// Reads one value of T.
template <class T>
T read(Reader& r) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    return Codec<T>::read(r);
  } else if constexpr (HasMembers<T>) {
    return T::deserialize(r);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool();
  } else if constexpr (is_int_v<T>) {
    std::uint64_t u;
    if constexpr (sizeof(T) == 1) u = r.read_u8();
    else if constexpr (sizeof(T) == 2) u = r.read_u16();
    else if constexpr (sizeof(T) == 4) u = r.read_u32();
    else u = r.read_u64();
    return static_cast<T>(u);
  } else if constexpr (std::is_same_v<T, float>) {
    return r.read_f32();
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_f64();
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(npu_utils::detail::HasEnumNames<T>, "enum needs npu_enum_names or a Codec");
    return static_cast<T>(r.read_variant_index(static_cast<std::uint32_t>(enum_count<T>())));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string();
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return T{};
  } else if constexpr (is_vec<T>::value || is_set<T>::value || is_map<T>::value) {
    std::size_t n;
    if constexpr (is_map<T>::value)
      n = r.read_count(min_size<typename T::key_type>() + min_size<typename T::mapped_type>());
    else
      n = r.read_count(min_size<typename T::value_type>());
    T out;
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      const std::uint8_t* p = r.take(n);  // the count is already known to fit
      out.assign(p, p + n);
      return out;
    }
    if constexpr (is_vec<T>::value || is_unordered_map<T>::value)
      out.reserve(n < 4096 ? n : 4096);
    for (std::size_t i = 0; i < n; ++i) {
      if constexpr (is_vec<T>::value) {
        out.push_back(read<typename T::value_type>(r));
      } else if constexpr (is_set<T>::value) {
        out.insert(read<typename T::value_type>(r));
      } else {
        auto k = read<typename T::key_type>(r);
        auto v = read<typename T::mapped_type>(r);
        out.insert_or_assign(std::move(k), std::move(v));
      }
    }
    return out;
  } else if constexpr (is_arr<T>::value) {
    T out{};
    for (auto& e : out) e = read<typename T::value_type>(r);
    return out;
  } else if constexpr (is_tuple<T>::value) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Braced init keeps the left-to-right order of the reads.
      return T{read<std::tuple_element_t<I, T>>(r)...};
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (npu_utils::detail::is_optional<T>::value) {
    Reader::Nest nest(r);
    if (!r.read_option_tag()) return T{};
    return T{read<typename T::value_type>(r)};
  } else if constexpr (npu_utils::detail::is_box<T>::value) {
    Reader::Nest nest(r);
    return T(read<typename T::element_type>(r));
  } else if constexpr (npu_utils::detail::is_variant<T>::value) {
    Reader::Nest nest(r);
    constexpr std::size_t n = std::variant_size_v<T>;
    const std::uint32_t index = r.read_variant_index(static_cast<std::uint32_t>(n));
    // A table of one reader per alternative: cheaper to compile than building the variant
    // through an optional, and the value is constructed in place.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      constexpr T (*readers[])(Reader&) = {&read_alternative<T, I>...};
      return readers[index](r);
    }(std::make_index_sequence<n>{});
  } else if constexpr (FieldListed<T>) {
    Reader::Nest nest(r);
    T out{};
    for_each_field(out, [&](const auto&, auto& v) { v = read<std::remove_cvref_t<decltype(v)>>(r); });
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type has no compact form");
  }
}

// Appends the compact form of v.
template <class T>
void write(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    Codec<T>::write(w, v);
  } else if constexpr (HasMembers<T>) {
    v.serialize(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.put_bool(v);
  } else if constexpr (is_int_v<T>) {
    if constexpr (sizeof(T) == 1) w.put_u8(static_cast<std::uint8_t>(v));
    else if constexpr (sizeof(T) == 2) w.put_u16(static_cast<std::uint16_t>(v));
    else if constexpr (sizeof(T) == 4) w.put_u32(static_cast<std::uint32_t>(v));
    else w.put_u64(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.put_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.put_f64(v);
  } else if constexpr (std::is_enum_v<T>) {
    w.put_u32(static_cast<std::uint32_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.put_string(v);
  } else if constexpr (std::is_same_v<T, std::monostate>) {
  } else if constexpr (is_vec<T>::value || is_set<T>::value) {
    w.put_u64(v.size());
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      w.put_bytes(v.data(), v.size());
    } else if constexpr (is_unordered_set<T>::value) {
      for (const auto* e : key_ordered(v, [](const auto& x) -> const auto& { return x; }))
        write<typename T::value_type>(w, *e);
    } else {
      for (const auto& e : v) write<typename T::value_type>(w, e);
    }
  } else if constexpr (is_map<T>::value) {
    w.put_u64(v.size());
    if constexpr (is_unordered_map<T>::value) {
      for (const auto* e : key_ordered(v, [](const auto& x) -> const auto& { return x.first; })) {
        write<typename T::key_type>(w, e->first);
        write<typename T::mapped_type>(w, e->second);
      }
    } else {
      for (const auto& [k, val] : v) {
        write<typename T::key_type>(w, k);
        write<typename T::mapped_type>(w, val);
      }
    }
  } else if constexpr (is_arr<T>::value) {
    for (const auto& e : v) write<typename T::value_type>(w, e);
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&](const auto&... e) { (write(w, e), ...); }, v);
  } else if constexpr (npu_utils::detail::is_optional<T>::value) {
    w.put_u8(v ? 1 : 0);
    if (v) write<typename T::value_type>(w, *v);
  } else if constexpr (npu_utils::detail::is_box<T>::value) {
    npu::check_invariant(v.has_value(), "boxed value present");
    write<typename T::element_type>(w, *v);
  } else if constexpr (npu_utils::detail::is_variant<T>::value) {
    w.put_u32(static_cast<std::uint32_t>(v.index()));
    visit_held(v, [&](const auto& a) { write(w, a); });
  } else if constexpr (FieldListed<T>) {
    for_each_field(v, [&](const auto&, const auto& f) { write(w, f); });
  } else {
    static_assert(sizeof(T) == 0, "type has no compact form");
  }
}

// Adds the compact size of v.
template <class T>
void add_size(SizeCounter& s, const T& v) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    Codec<T>::add_size(s, v);
  } else if constexpr (HasMembers<T>) {
    v.serialized_size(s);
  } else if constexpr (std::is_same_v<T, bool>) {
    s.add(1);
  } else if constexpr (is_int_v<T> || std::is_floating_point_v<T>) {
    s.add(sizeof(T));
  } else if constexpr (std::is_enum_v<T>) {
    s.add(4);
  } else if constexpr (std::is_same_v<T, std::string>) {
    s.add(8);
    s.add(v.size());
  } else if constexpr (std::is_same_v<T, std::monostate>) {
  } else if constexpr (is_vec<T>::value || is_set<T>::value) {
    s.add(8);
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) s.add(v.size());
    else for (const auto& e : v) add_size<typename T::value_type>(s, e);
  } else if constexpr (is_map<T>::value) {
    s.add(8);
    for (const auto& [k, val] : v) {
      add_size<typename T::key_type>(s, k);
      add_size<typename T::mapped_type>(s, val);
    }
  } else if constexpr (is_arr<T>::value) {
    for (const auto& e : v) add_size<typename T::value_type>(s, e);
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&](const auto&... e) { (add_size(s, e), ...); }, v);
  } else if constexpr (npu_utils::detail::is_optional<T>::value) {
    s.add(1);
    if (v) add_size<typename T::value_type>(s, *v);
  } else if constexpr (npu_utils::detail::is_box<T>::value) {
    npu::check_invariant(v.has_value(), "boxed value present");
    add_size<typename T::element_type>(s, *v);
  } else if constexpr (npu_utils::detail::is_variant<T>::value) {
    s.add(4);
    visit_held(v, [&](const auto& a) { add_size(s, a); });
  } else if constexpr (FieldListed<T>) {
    for_each_field(v, [&](const auto&, const auto& f) { add_size(s, f); });
  } else {
    static_assert(sizeof(T) == 0, "type has no compact form");
  }
}

// The exact number of bytes of v's compact form.
template <class T>
std::uint64_t serialized_size(const T& v) {
  SizeCounter s;
  add_size(s, v);
  return s.total();
}

// A new buffer of exactly the counted size holding v's compact form.
template <class T>
Bytes to_bytes(const T& v) {
  Bytes out;
  out.reserve(serialized_size(v));
  Writer w(out);
  write(w, v);
  return out;
}

// Reads one T from the front of the bytes; bytes after it are ignored.
template <class T>
T from_bytes(std::span<const std::uint8_t> data) {
  Reader r(data);
  return read<T>(r);
}

}  // namespace npu_utils::compact
