// Protobuf (proto3) wire codec over field-listed records: encode, decode, encoded length.
//
// Usage:
//   struct QuantizationInfo {
//     std::vector<QuantizationParameter> quantization_parameters;
//     std::vector<std::uint32_t> axes;                      // packed repeated uint32
//     NPU_FIELDS(QuantizationInfo, NPU_FIELD(quantization_parameters, 1), NPU_FIELD(axes, 2))
//   };
//   struct ElementTypeMsg {                                  // a oneof `inner`, members 1..3
//     std::optional<std::variant<proto::UnitMessage, Uint8Inner, Int8Inner>> inner;
//     static constexpr std::string_view record_name = "ElementType";
//     static constexpr auto record_fields() { return std::make_tuple(
//         npu_utils::field("inner", &ElementTypeMsg::inner, 1)); }
//   };
//   proto::Bytes b = proto::encode_to_vec(msg);               // cannot fail
//   proto::encode(msg, buf);                                  // appends; throws EncodeError
//   auto m = proto::decode<QuantizationInfo>(b);              // throws DecodeError, e.g.
//     "failed to decode Protobuf message: QuantizationParameter.min: QuantizationInfo.
//      quantization_parameters: buffer underflow"
//
// Field types: bool, int32, int64, uint32, uint64, float, double, enums (int32 on the wire),
// std::string (UTF-8 checked), proto::Bytes; std::optional<scalar> (written when present);
// nested records (always written), std::optional<record> and Box<record> (written when
// present); std::vector of any of these (scalars packed); std::map / std::unordered_map
// (entries {1: key, 2: value}); std::optional<std::variant<...>> or std::variant<...> as a
// oneof. A hand-written message may instead provide
//   void merge_field(uint32_t number, WireType wt, Cursor& c, uint32_t budget);
//   void encode_raw(Bytes& out) const;  uint64_t encoded_len() const;
// plus `record_name`.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/record.h"

namespace npu_utils::proto {

using Bytes = std::vector<std::uint8_t>;

// The recursion budget that a top-level decode starts with.
inline constexpr std::uint32_t kRecursionLimit = 100;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
std::string_view wire_type_name(WireType wt);

// A decode failure: a description and the (message, field) pairs on the way out, innermost
// first. what() is "failed to decode Protobuf message: M.f: ...: description".
class DecodeError : public npu::Error {
 public:
  explicit DecodeError(std::string description);
  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string, std::string>>& stack() const { return stack_; }
  // Adds the context of the enclosing message's field.
  void push(std::string_view message, std::string_view field);
  // DecodeError { description: "...", stack: [("M", "f")] }
  std::string debug() const;

 private:
  void render();
  std::string description_;
  std::vector<std::pair<std::string, std::string>> stack_;
};

// The buffer cannot take the encoded message. what() is "failed to encode Protobuf message;
// insufficient buffer capacity (required: N, remaining: M)".
class EncodeError : public npu::Error {
 public:
  EncodeError(std::uint64_t required, std::uint64_t remaining);
  std::uint64_t required() const { return required_; }
  std::uint64_t remaining() const { return remaining_; }
  // EncodeError { required: N, remaining: M }
  std::string debug() const;

 private:
  std::uint64_t required_;
  std::uint64_t remaining_;
};

// Read position over one contiguous input buffer.
struct Cursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  explicit Cursor(std::span<const std::uint8_t> data)
      : pos(data.data()), end(data.data() + data.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

// Reads one varint; "invalid varint" when truncated, longer than 10 bytes or above 2^64-1.
std::uint64_t decode_varint(Cursor& c);
// Reads a key: the checks for "invalid key value: ", "invalid wire type value: " and
// "invalid tag value: 0", in that order.
std::pair<std::uint32_t, WireType> decode_key(Cursor& c);
// Fails with "invalid wire type: X (expected Y)" when `actual` differs from `expected`.
void check_wire_type(WireType expected, WireType actual);
// Reads a length varint and checks it against the bytes left ("buffer underflow").
std::size_t decode_length(Cursor& c);
// Takes n bytes ("buffer underflow" when fewer remain).
const std::uint8_t* take(Cursor& c, std::size_t n);
// Steps over one field that the message does not define.
void skip_field(WireType wt, std::uint32_t number, Cursor& c, std::uint32_t budget);
// True when the bytes are valid UTF-8 (no overlongs, surrogates, or values past U+10FFFF).
bool is_utf8(const std::uint8_t* data, std::size_t n);

void encode_varint(std::uint64_t v, Bytes& out);
void encode_key(std::uint32_t number, WireType wt, Bytes& out);
// Bytes taken by the varint of v (1 to 10).
constexpr std::uint64_t varint_len(std::uint64_t v) {
  int b = 63 - __builtin_clzll(v | 1);
  return static_cast<std::uint64_t>((9 * b + 73) / 64);
}
constexpr std::uint64_t key_len(std::uint32_t number) { return varint_len(std::uint64_t{number} << 3); }
// Checked size arithmetic; overflow throws npu::Panic.
std::uint64_t add_len(std::uint64_t a, std::uint64_t b);
std::uint64_t mul_len(std::uint64_t a, std::uint64_t b);

// A message without fields; read, any content is skipped. Written as key and length 00.
struct UnitMessage {
  static constexpr std::string_view record_name = "UnitMessage";
  static constexpr auto record_fields() { return std::tuple<>(); }
  friend bool operator==(const UnitMessage&, const UnitMessage&) { return true; }
};

// ---------------------------------------------------------------------------------------------
// Generic machinery.

template <class T>
concept HandMessage = requires(T& m, const T& cm, Cursor& c, Bytes& b) {
  m.merge_field(std::uint32_t{}, WireType{}, c, std::uint32_t{});
  cm.encode_raw(b);
  { cm.encoded_len() } -> std::convertible_to<std::uint64_t>;
};

template <class T>
concept Message = HandMessage<T> || FieldListed<T>;

template <Message M> void merge_field(M& m, std::uint32_t number, WireType wt, Cursor& c,
                                      std::uint32_t budget);
template <Message M> void encode_raw(const M& m, Bytes& out);
template <Message M> std::uint64_t encoded_len(const M& m);

namespace detail {

template <class T> struct is_vec : std::false_type {};
template <class T, class A> struct is_vec<std::vector<T, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
inline constexpr bool is_scalar_v =
    std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_enum_v<T>;

template <class T>
inline constexpr bool is_lenval_v = std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>;

template <class T>
constexpr WireType scalar_wire(ProtoKind k) {
  if constexpr (std::is_same_v<T, float>) return WireType::ThirtyTwoBit;
  else if constexpr (std::is_same_v<T, double>) return WireType::SixtyFourBit;
  else if constexpr (std::is_same_v<T, bool> || std::is_enum_v<T>) return WireType::Varint;
  else if (k == ProtoKind::Fixed) return sizeof(T) == 4 ? WireType::ThirtyTwoBit : WireType::SixtyFourBit;
  else return WireType::Varint;
}

template <class T>
std::uint64_t scalar_raw(const T& v, ProtoKind k) {
  if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
  else if constexpr (std::is_enum_v<T>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
  else if constexpr (std::is_same_v<T, float>) { std::uint32_t u; std::memcpy(&u, &v, 4); return u; }
  else if constexpr (std::is_same_v<T, double>) { std::uint64_t u; std::memcpy(&u, &v, 8); return u; }
  else if constexpr (std::is_same_v<T, std::int32_t>) {
    if (k == ProtoKind::SInt) return static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
    if (k == ProtoKind::Fixed) return static_cast<std::uint32_t>(v);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (k == ProtoKind::SInt) return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    return static_cast<std::uint64_t>(v);
  } else return static_cast<std::uint64_t>(v);
}

template <class T>
T scalar_from_raw(std::uint64_t u, ProtoKind k) {
  if constexpr (std::is_same_v<T, bool>) return u != 0;
  else if constexpr (std::is_enum_v<T>) return static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
  else if constexpr (std::is_same_v<T, float>) { auto w = static_cast<std::uint32_t>(u); float f; std::memcpy(&f, &w, 4); return f; }
  else if constexpr (std::is_same_v<T, double>) { double d; std::memcpy(&d, &u, 8); return d; }
  else if constexpr (std::is_same_v<T, std::int32_t>) {
    auto w = static_cast<std::uint32_t>(u);
    if (k == ProtoKind::SInt) return static_cast<std::int32_t>((w >> 1) ^ (~(w & 1) + 1));
    return static_cast<std::int32_t>(w);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (k == ProtoKind::SInt) return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
    return static_cast<std::int64_t>(u);
  } else return static_cast<T>(u);
}

// Bytes of a fixed-width scalar (4 or 8), or 0 for a varint.
template <class T>
constexpr int fixed_width(ProtoKind k) {
  WireType wt = scalar_wire<T>(k);
  return wt == WireType::ThirtyTwoBit ? 4 : wt == WireType::SixtyFourBit ? 8 : 0;
}

template <class T>
std::uint64_t scalar_len(const T& v, ProtoKind k) {
  int w = fixed_width<T>(k);
  return w ? static_cast<std::uint64_t>(w) : varint_len(scalar_raw(v, k));
}

template <class T>
void put_scalar(const T& v, ProtoKind k, Bytes& out) {
  std::uint64_t u = scalar_raw(v, k);
  int w = fixed_width<T>(k);
  if (w == 0) return encode_varint(u, out);
  for (int i = 0; i < w; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

template <class T>
T get_scalar(Cursor& c, ProtoKind k) {
  std::uint64_t u = 0;
  int w = fixed_width<T>(k);
  if (w == 0) {
    u = decode_varint(c);
  } else {
    const std::uint8_t* p = take(c, static_cast<std::size_t>(w));
    for (int i = 0; i < w; ++i) u |= std::uint64_t{p[i]} << (8 * i);
  }
  return scalar_from_raw<T>(u, k);
}

// proto3 default: 0, false, 0.0 (so -0.0 too, but not NaN), the empty text.
template <class T>
bool is_default(const T& v) {
  if constexpr (std::is_floating_point_v<T>) return v == T(0);
  else if constexpr (is_lenval_v<T>) return v.empty();
  else return v == T{};
}

// Length of a value's payload, without key (for length-delimited values: with length prefix).
template <class T>
std::uint64_t value_len(const T& v, ProtoKind k) {
  if constexpr (is_scalar_v<T>) return scalar_len(v, k);
  else if constexpr (is_lenval_v<T>) return add_len(varint_len(v.size()), v.size());
  else {
    static_assert(Message<T>, "not a protobuf field type");
    std::uint64_t n = proto::encoded_len(v);
    return add_len(varint_len(n), n);
  }
}

template <class T>
constexpr WireType value_wire(ProtoKind k) {
  if constexpr (is_scalar_v<T>) return scalar_wire<T>(k);
  else return WireType::LengthDelimited;
}

template <class T>
void put_value(const T& v, ProtoKind k, Bytes& out) {
  if constexpr (is_scalar_v<T>) put_scalar(v, k, out);
  else if constexpr (is_lenval_v<T>) {
    encode_varint(v.size(), out);
    out.insert(out.end(), v.begin(), v.end());
  } else {
    encode_varint(proto::encoded_len(v), out);
    proto::encode_raw(v, out);
  }
}

template <Message M>
void merge_message(M& m, Cursor& c, std::uint32_t budget) {
  if (budget == 0) throw DecodeError("recursion limit reached");
  std::size_t len = decode_length(c);
  const std::uint8_t* end = c.pos + len;
  while (c.pos < end) {
    auto [number, wt] = decode_key(c);
    proto::merge_field(m, number, wt, c, budget - 1);
  }
  if (c.pos != end) throw DecodeError("delimited length exceeded");
}

// Reads one value of kind T (wire type already checked) into v, replacing or merging.
template <class T>
void merge_value(T& v, Cursor& c, std::uint32_t budget, ProtoKind k) {
  if constexpr (is_scalar_v<T>) v = get_scalar<T>(c, k);
  else if constexpr (is_lenval_v<T>) {
    std::size_t n = decode_length(c);
    if constexpr (std::is_same_v<T, std::string>) {
      if (!is_utf8(c.pos, n)) throw DecodeError("invalid string value: data is not UTF-8 encoded");
    }
    v.assign(c.pos, c.pos + n);
    c.pos += n;
  } else {
    merge_message(v, c, budget);
  }
}

template <class T> void merge_any(T& v, WireType wt, Cursor& c, std::uint32_t budget, const FieldOpts& o);

template <class V>
void merge_oneof(std::optional<V>& v, std::size_t index, WireType wt, Cursor& c,
                 std::uint32_t budget, const FieldOpts& o) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)[&] {
       using A = std::variant_alternative_t<I, V>;
       check_wire_type(value_wire<A>(o.kind), wt);
       if (v.has_value() && v->index() == I) {
         merge_value(std::get<I>(*v), c, budget, o.kind);
       } else {
         A fresh{};
         merge_value(fresh, c, budget, o.kind);
         v.emplace(std::in_place_index<I>, std::move(fresh));
       }
     }() : (void)0), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class T>
void merge_any(T& v, WireType wt, Cursor& c, std::uint32_t budget, const FieldOpts& o) {
  if constexpr (is_scalar_v<T> || is_lenval_v<T> || Message<T>) {
    check_wire_type(value_wire<T>(o.kind), wt);
    merge_value(v, c, budget, o.kind);
  } else if constexpr (npu_utils::detail::is_optional<T>::value) {
    using E = typename T::value_type;
    static_assert(!npu_utils::detail::is_variant<E>::value, "oneofs are handled by the field");
    check_wire_type(value_wire<E>(o.kind), wt);
    if (!v.has_value()) v.emplace();
    merge_value(*v, c, budget, o.kind);
  } else if constexpr (npu_utils::detail::is_box<T>::value) {
    check_wire_type(WireType::LengthDelimited, wt);
    if (!v.has_value()) v.emplace();
    merge_value(*v, c, budget, o.kind);
  } else if constexpr (is_vec<T>::value) {
    using E = typename T::value_type;
    if constexpr (is_scalar_v<E>) {
      if (wt == WireType::LengthDelimited) {
        std::size_t len = decode_length(c);
        const std::uint8_t* end = c.pos + len;
        while (c.pos < end) v.push_back(get_scalar<E>(c, o.kind));
        if (c.pos != end) throw DecodeError("delimited length exceeded");
      } else {
        check_wire_type(scalar_wire<E>(o.kind), wt);
        v.push_back(get_scalar<E>(c, o.kind));
      }
    } else {
      check_wire_type(WireType::LengthDelimited, wt);
      E e{};
      merge_value(e, c, budget, o.kind);
      v.push_back(std::move(e));
    }
  } else if constexpr (is_map<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    check_wire_type(WireType::LengthDelimited, wt);
    if (budget == 0) throw DecodeError("recursion limit reached");
    K key{};
    V val{};
    std::size_t len = decode_length(c);
    const std::uint8_t* end = c.pos + len;
    while (c.pos < end) {
      auto [number, ewt] = decode_key(c);
      if (number == 1) merge_any(key, ewt, c, budget - 1, FieldOpts{});
      else if (number == 2) merge_any(val, ewt, c, budget - 1, FieldOpts{});
      else skip_field(ewt, number, c, budget - 1);
    }
    if (c.pos != end) throw DecodeError("delimited length exceeded");
    v.insert_or_assign(std::move(key), std::move(val));
  } else {
    static_assert(sizeof(T) == 0, "not a protobuf field type");
  }
}

// A map value equal to its default is left out of its entry.
template <class V>
std::uint64_t map_value_len(const V& val) {
  if (val == V{}) return 0;
  return add_len(key_len(2), value_len(val, ProtoKind::Auto));
}

template <class T>
std::uint64_t field_len(std::uint32_t number, const T& v, const FieldOpts& o) {
  const std::uint64_t kl = key_len(number);
  if constexpr (is_scalar_v<T> || is_lenval_v<T>) {
    return is_default(v) ? 0 : add_len(kl, value_len(v, o.kind));
  } else if constexpr (Message<T>) {
    return add_len(kl, value_len(v, o.kind));
  } else if constexpr (npu_utils::detail::is_optional<T>::value || npu_utils::detail::is_box<T>::value) {
    return v ? add_len(kl, value_len(*v, o.kind)) : 0;
  } else if constexpr (is_vec<T>::value) {
    using E = typename T::value_type;
    if (v.empty()) return 0;
    if constexpr (is_scalar_v<E>) {
      std::uint64_t payload = 0;
      for (const E& e : v) payload = add_len(payload, scalar_len(e, o.kind));
      if (o.unpacked) return add_len(mul_len(kl, v.size()), payload);
      return add_len(kl, add_len(varint_len(payload), payload));
    } else {
      std::uint64_t n = mul_len(kl, v.size());
      for (const E& e : v) n = add_len(n, value_len(e, o.kind));
      return n;
    }
  } else if constexpr (is_map<T>::value) {
    std::uint64_t n = mul_len(kl, v.size());
    for (const auto& [key, val] : v) {
      std::uint64_t body = add_len(field_len(1, key, FieldOpts{}), map_value_len(val));
      n = add_len(n, add_len(varint_len(body), body));
    }
    return n;
  } else {
    static_assert(sizeof(T) == 0, "not a protobuf field type");
  }
}

template <class T>
void encode_any(std::uint32_t number, const T& v, const FieldOpts& o, Bytes& out) {
  if constexpr (is_scalar_v<T> || is_lenval_v<T>) {
    if (is_default(v)) return;
    encode_key(number, value_wire<T>(o.kind), out);
    put_value(v, o.kind, out);
  } else if constexpr (Message<T>) {
    encode_key(number, WireType::LengthDelimited, out);
    put_value(v, o.kind, out);
  } else if constexpr (npu_utils::detail::is_optional<T>::value || npu_utils::detail::is_box<T>::value) {
    if (!v) return;
    using E = std::remove_cvref_t<decltype(*v)>;
    encode_key(number, value_wire<E>(o.kind), out);
    put_value(*v, o.kind, out);
  } else if constexpr (is_vec<T>::value) {
    using E = typename T::value_type;
    if (v.empty()) return;
    if constexpr (is_scalar_v<E>) {
      if (o.unpacked) {
        for (const E& e : v) {
          encode_key(number, scalar_wire<E>(o.kind), out);
          put_scalar(static_cast<E>(e), o.kind, out);
        }
        return;
      }
      std::uint64_t payload = 0;
      for (const E& e : v) payload = add_len(payload, scalar_len(static_cast<E>(e), o.kind));
      encode_key(number, WireType::LengthDelimited, out);
      encode_varint(payload, out);
      for (const E& e : v) put_scalar(static_cast<E>(e), o.kind, out);
    } else {
      for (const E& e : v) {
        encode_key(number, WireType::LengthDelimited, out);
        put_value(e, o.kind, out);
      }
    }
  } else if constexpr (is_map<T>::value) {
    using V = typename T::mapped_type;
    for (const auto& [key, val] : v) {
      encode_key(number, WireType::LengthDelimited, out);
      encode_varint(add_len(field_len(1, key, FieldOpts{}), map_value_len(val)), out);
      encode_any(1, key, FieldOpts{}, out);
      if (!(val == V{})) {
        encode_key(2, value_wire<V>(ProtoKind::Auto), out);
        put_value(val, ProtoKind::Auto, out);
      }
    }
  } else {
    static_assert(sizeof(T) == 0, "not a protobuf field type");
  }
}

template <class T> struct oneof_of { using type = void; static constexpr bool optional = false; };
template <class... A> struct oneof_of<std::variant<A...>> {
  using type = std::variant<A...>;
  static constexpr bool optional = false;
};
template <class... A> struct oneof_of<std::optional<std::variant<A...>>> {
  using type = std::variant<A...>;
  static constexpr bool optional = true;
};

template <class F>
constexpr std::uint32_t oneof_member_number(const F& fd, std::size_t i) {
  return fd.opts.oneof_count != 0 ? fd.opts.oneof_numbers[i]
                               : fd.number + static_cast<std::uint32_t>(i);
}

// Whether the declaration takes part in the protobuf form.
template <class F>
constexpr bool in_proto(const F& fd) {
  return fd.number != 0 || fd.opts.oneof_count != 0;
}

// The number a field sorts by when written (a oneof: its first member's).
template <class F>
constexpr std::uint32_t sort_number(const F& fd) {
  using T = typename F::Type;
  if constexpr (!std::is_void_v<typename oneof_of<T>::type>) {
    if (!in_proto(fd)) return 0;
    return oneof_member_number(fd, 0);
  } else {
    return fd.number;
  }
}

template <FieldListed M>
constexpr auto proto_order() {
  constexpr auto fields = M::record_fields();
  constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
  std::array<std::pair<std::uint32_t, std::size_t>, N> a{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((a[I] = {sort_number(std::get<I>(fields)), I}), ...);
  }(std::make_index_sequence<N>{});
  for (std::size_t i = 1; i < N; ++i)
    for (std::size_t j = i; j > 0 && a[j - 1].first > a[j].first; --j) std::swap(a[j - 1], a[j]);
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = a[i].second;
  return order;
}

template <class F, class T>
std::uint64_t declared_field_len(const F& fd, const T& v) {
  if (!in_proto(fd)) return 0;
  using O = oneof_of<T>;
  if constexpr (!std::is_void_v<typename O::type>) {
    using V = typename O::type;
    const V* var;
    if constexpr (O::optional) {
      if (!v) return 0;
      var = &*v;
    } else {
      var = &v;
    }
    return std::visit([&]<class A>(const A& a) {
      std::uint32_t num = oneof_member_number(fd, var->index());
      return add_len(key_len(num), value_len(a, fd.opts.kind));
    }, *var);
  } else {
    return field_len(fd.number, v, fd.opts);
  }
}

template <class F, class T>
void encode_declared(const F& fd, const T& v, Bytes& out) {
  if (!in_proto(fd)) return;
  using O = oneof_of<T>;
  if constexpr (!std::is_void_v<typename O::type>) {
    using V = typename O::type;
    const V* var;
    if constexpr (O::optional) {
      if (!v) return;
      var = &*v;
    } else {
      var = &v;
    }
    std::visit([&]<class A>(const A& a) {
      std::uint32_t num = oneof_member_number(fd, var->index());
      encode_key(num, value_wire<A>(fd.opts.kind), out);
      put_value(a, fd.opts.kind, out);
    }, *var);
  } else {
    encode_any(fd.number, v, fd.opts, out);
  }
}

// Merges the field `number` into `v` when the declaration owns that number.
template <class F, class T>
bool merge_declared(const F& fd, T& v, std::uint32_t number, WireType wt, Cursor& c,
                    std::uint32_t budget) {
  if (!in_proto(fd)) return false;
  using O = oneof_of<T>;
  if constexpr (!std::is_void_v<typename O::type>) {
    using V = typename O::type;
    constexpr std::size_t n = std::variant_size_v<V>;
    for (std::size_t i = 0; i < n; ++i) {
      if (oneof_member_number(fd, i) != number) continue;
      if constexpr (O::optional) {
        merge_oneof(v, i, wt, c, budget, fd.opts);
      } else {
        std::optional<V> tmp(std::move(v));
        merge_oneof(tmp, i, wt, c, budget, fd.opts);
        v = std::move(*tmp);
      }
      return true;
    }
    return false;
  } else {
    if (fd.number != number) return false;
    merge_any(v, wt, c, budget, fd.opts);
    return true;
  }
}

}  // namespace detail

// Merges one field whose key has just been read; unknown numbers are skipped. Failures on a
// declared field gain the context (record_name, field name).
template <Message M>
void merge_field(M& m, std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
  if constexpr (HandMessage<M>) {
    m.merge_field(number, wt, c, budget);
  } else {
    constexpr auto fields = M::record_fields();
    bool handled = std::apply([&](const auto&... fd) {
      return ([&] {
        try {
          return detail::merge_declared(fd, fd.get(m), number, wt, c, budget);
        } catch (DecodeError& e) {
          e.push(M::record_name, fd.name);
          throw;
        }
      }() || ...);
    }, fields);
    if (!handled) skip_field(wt, number, c, budget);
  }
}

// Appends the message body (no key, no length), fields in ascending number.
template <Message M>
void encode_raw(const M& m, Bytes& out) {
  if constexpr (HandMessage<M>) {
    m.encode_raw(out);
  } else {
    static constexpr auto fields = M::record_fields();
    static constexpr auto order = detail::proto_order<M>();
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (detail::encode_declared(std::get<order[K]>(fields), std::get<order[K]>(fields).get(m), out), ...);
    }(std::make_index_sequence<order.size()>{});
  }
}

// Length of the message body.
template <Message M>
std::uint64_t encoded_len(const M& m) {
  if constexpr (HandMessage<M>) {
    return m.encoded_len();
  } else {
    constexpr auto fields = M::record_fields();
    std::uint64_t n = 0;
    std::apply([&](const auto&... fd) {
      ((n = add_len(n, detail::declared_field_len(fd, fd.get(m)))), ...);
    }, fields);
    return n;
  }
}

// Appends the message after checking that it fits the buffer's remaining capacity
// (2^63 - 1 minus its length); else EncodeError and the buffer is unchanged.
template <Message M>
void encode(const M& m, Bytes& out) {
  std::uint64_t required = encoded_len(m);
  std::uint64_t remaining = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - out.size();
  if (required > remaining) throw EncodeError(required, remaining);
  out.reserve(out.size() + required);
  encode_raw(m, out);
}

// A new buffer of exactly the encoded length holding the message.
template <Message M>
Bytes encode_to_vec(const M& m) {
  Bytes out;
  out.reserve(encoded_len(m));
  encode_raw(m, out);
  return out;
}

// Decodes a whole buffer as one message (an empty buffer gives the empty message).
template <Message M>
M decode(std::span<const std::uint8_t> data) {
  M m{};
  Cursor c(data);
  while (c.remaining() > 0) {
    auto [number, wt] = decode_key(c);
    merge_field(m, number, wt, c, kRecursionLimit);
  }
  return m;
}

// Building blocks for hand-written messages (merge_field / encode_raw / encoded_len):
// reads one occurrence of a field of any supported type (wire type checked) into v.
template <class T>
void merge_value_field(T& v, WireType wt, Cursor& c, std::uint32_t budget, FieldOpts o = {}) {
  detail::merge_any(v, wt, c, budget, o);
}
// Appends field `number` holding v (nothing for a default scalar, an absent value, an empty
// list).
template <class T>
void encode_value_field(std::uint32_t number, const T& v, Bytes& out, FieldOpts o = {}) {
  detail::encode_any(number, v, o, out);
}
// Bytes that encode_value_field appends.
template <class T>
std::uint64_t value_field_len(std::uint32_t number, const T& v, FieldOpts o = {}) {
  return detail::field_len(number, v, o);
}
// Runs f; a DecodeError it throws gains the context message.field.
template <class F>
void field_context(std::string_view message, std::string_view field, F&& f) {
  try {
    f();
  } catch (DecodeError& e) {
    e.push(message, field);
    throw;
  }
}

// Merges a length-delimited message body into m (for hand-written merge_field).
template <Message M>
void merge_nested(M& m, Cursor& c, std::uint32_t budget) {
  detail::merge_message(m, c, budget);
}

}  // namespace npu_utils::proto
