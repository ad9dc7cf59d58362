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
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <iterator>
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

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/proto_error.h"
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

// Read position over one contiguous input buffer.
struct Cursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  explicit Cursor(std::span<const std::uint8_t> data)
      : pos(data.data()), end(data.data() + data.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

// The out-of-line halves of the readers and writers below: their longer paths and failures.
namespace detail {
std::uint64_t decode_varint_slow(Cursor& c);
std::pair<std::uint32_t, WireType> decode_key_slow(Cursor& c);
void encode_varint_slow(std::uint64_t v, Bytes& out);
[[noreturn]] void check_wire_type_failed(WireType expected, WireType actual);
[[noreturn]] void underflow();
[[noreturn]] void missing_cached_len();
// A oneof's variant without a value (a failed assignment) cannot be written: bad_variant_access.
[[noreturn]] void valueless();
// The untyped halves of a nested message's reading (merge_message): the recursion check and the
// body's length, then the loop over the body's fields up to `end` and its final check.
const std::uint8_t* enter_message(Cursor& c, std::uint32_t budget);
using FieldMerger = void (*)(void*, std::uint32_t, WireType, Cursor&, std::uint32_t);
void merge_body(void* m, FieldMerger merge, Cursor& c, const std::uint8_t* end, std::uint32_t budget);
}  // namespace detail

// Reads one varint; "invalid varint" when truncated, longer than 10 bytes or above 2^64-1.
inline std::uint64_t decode_varint(Cursor& c) {
  if (c.pos != c.end && *c.pos < 0x80) return *c.pos++;
  return detail::decode_varint_slow(c);
}
// Reads a key: the checks for "invalid key value: ", "invalid wire type value: " and
// "invalid tag value: 0", in that order.
inline std::pair<std::uint32_t, WireType> decode_key(Cursor& c) {
  if (c.pos != c.end) {
    std::uint8_t b = *c.pos;
    if (b < 0x80 && (b & 7) <= 5 && b >= 8) {
      ++c.pos;
      return {static_cast<std::uint32_t>(b >> 3), static_cast<WireType>(b & 7)};
    }
  }
  return detail::decode_key_slow(c);
}
// Fails with "invalid wire type: X (expected Y)" when `actual` differs from `expected`.
inline void check_wire_type(WireType expected, WireType actual) {
  if (expected != actual) detail::check_wire_type_failed(expected, actual);
}
// Reads a length varint and checks it against the bytes left ("buffer underflow").
inline std::size_t decode_length(Cursor& c) {
  std::uint64_t len = decode_varint(c);
  if (len > c.remaining()) detail::underflow();
  return static_cast<std::size_t>(len);
}
// Takes n bytes ("buffer underflow" when fewer remain).
inline const std::uint8_t* take(Cursor& c, std::size_t n) {
  if (n > c.remaining()) detail::underflow();
  const std::uint8_t* p = c.pos;
  c.pos += n;
  return p;
}
// Steps over one field that the message does not define.
void skip_field(WireType wt, std::uint32_t number, Cursor& c, std::uint32_t budget);
// True when the bytes are valid UTF-8 (no overlongs, surrogates, or values past U+10FFFF).
bool is_utf8(const std::uint8_t* data, std::size_t n);

inline void encode_varint(std::uint64_t v, Bytes& out) {
  if (v < 0x80) out.push_back(static_cast<std::uint8_t>(v));
  else detail::encode_varint_slow(v, out);
}
inline void encode_key(std::uint32_t number, WireType wt, Bytes& out) {
  encode_varint((std::uint64_t{number} << 3) | static_cast<std::uint64_t>(wt), out);
}
// Bytes taken by the varint of v (1 to 10).
constexpr std::uint64_t varint_len(std::uint64_t v) {
  int b = 63 - __builtin_clzll(v | 1);
  return static_cast<std::uint64_t>((9 * b + 73) / 64);
}
constexpr std::uint64_t key_len(std::uint32_t number) { return varint_len(std::uint64_t{number} << 3); }
// Checked size arithmetic; overflow throws npu::Panic.
inline std::uint64_t add_len(std::uint64_t a, std::uint64_t b) { return panic_checked::add<std::uint64_t>(a, b); }
inline std::uint64_t mul_len(std::uint64_t a, std::uint64_t b) { return panic_checked::mul<std::uint64_t>(a, b); }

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

// The four functions of a message's codec take any type and check that it is a message in their
// body: a constrained declaration would check the constraint, and so build the message's field
// list, in every unit that declares their instantiation extern (see NPU_PROTO_EXTERN_CODEC).
template <class M> void merge_field(M& m, std::uint32_t number, WireType wt, Cursor& c,
                                    std::uint32_t budget);
template <Message M> void encode_raw(const M& m, Bytes& out);
template <Message M> std::uint64_t encoded_len(const M& m);

namespace detail {

// The lengths an encode needs before it writes what they measure (the body of every nested
// message and map entry, the payload of every packed varint list), recorded by one sizing pass
// in the order the writing pass meets them, so that nothing is measured twice.
class LenCache {
 public:
  std::size_t reserve() {
    lens_.push_back(0);
    return lens_.size() - 1;
  }
  void set(std::size_t slot, std::uint64_t n) { lens_[slot] = n; }
  std::uint64_t next() {
    if (next_ >= lens_.size()) missing_cached_len();
    return lens_[next_++];
  }

 private:
  std::vector<std::uint64_t> lens_;
  std::size_t next_ = 0;
};

// Sizing records into the cache when there is one; writing replays it.
template <class M> std::uint64_t message_len(const M& m, LenCache* lc);
template <class M> void write_message(const M& m, Bytes& out, LenCache& lc);
// Reads a length-delimited message body into m.
template <class M> void merge_message(M& m, Cursor& c, std::uint32_t budget);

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

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Little-endian fixed-width words.
inline void store_le(std::uint64_t u, int w, std::uint8_t* p) {
  if constexpr (kLittleEndian) {
    std::memcpy(p, &u, static_cast<std::size_t>(w));
  } else {
    for (int i = 0; i < w; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
}
inline std::uint64_t load_le(const std::uint8_t* p, int w) {
  std::uint64_t u = 0;
  if constexpr (kLittleEndian) {
    std::memcpy(&u, p, static_cast<std::size_t>(w));
  } else {
    for (int i = 0; i < w; ++i) u |= std::uint64_t{p[i]} << (8 * i);
  }
  return u;
}

// Writes the varint of v at p (room for 10 bytes) and returns the end.
inline std::uint8_t* put_varint(std::uint64_t v, std::uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

template <class T>
void put_scalar(const T& v, ProtoKind k, Bytes& out) {
  std::uint64_t u = scalar_raw(v, k);
  int w = fixed_width<T>(k);
  if (w == 0) return encode_varint(u, out);
  std::uint8_t b[8];
  store_le(u, w, b);
  out.insert(out.end(), b, b + w);
}

template <class T>
T get_scalar(Cursor& c, ProtoKind k) {
  int w = fixed_width<T>(k);
  if (w == 0) return scalar_from_raw<T>(decode_varint(c), k);
  return scalar_from_raw<T>(load_le(take(c, static_cast<std::size_t>(w)), w), k);
}

// Whether a list of T travels as a copy of its memory: fixed-width values of the same size on a
// little-endian machine.
template <class T>
bool is_memory_image(ProtoKind k) {
  if constexpr (std::is_same_v<T, bool> || std::is_enum_v<T> || !kLittleEndian) {
    return false;
  } else {
    return static_cast<std::size_t>(fixed_width<T>(k)) == sizeof(T);
  }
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
std::uint64_t value_len(const T& v, ProtoKind k, LenCache* lc) {
  if constexpr (is_scalar_v<T>) return scalar_len(v, k);
  else if constexpr (is_lenval_v<T>) return add_len(varint_len(v.size()), v.size());
  else {
    static_assert(Message<T>, "not a protobuf field type");
    std::size_t slot = lc ? lc->reserve() : 0;
    std::uint64_t n = message_len(v, lc);
    if (lc) lc->set(slot, n);
    return add_len(varint_len(n), n);
  }
}

template <class T>
constexpr WireType value_wire(ProtoKind k) {
  if constexpr (is_scalar_v<T>) return scalar_wire<T>(k);
  else return WireType::LengthDelimited;
}

// The bytes of a bytes or text value, or of a list written as its memory image, where they lie.
template <class V>
std::span<const std::uint8_t> value_bytes(const V& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(*v.data())};
}

template <class T>
void put_value(const T& v, ProtoKind k, Bytes& out, LenCache& lc) {
  if constexpr (is_scalar_v<T>) put_scalar(v, k, out);
  else if constexpr (is_lenval_v<T>) {
    encode_varint(v.size(), out);
    const std::span<const std::uint8_t> b = value_bytes(v);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    encode_varint(lc.next(), out);
    write_message(v, out, lc);
  }
}

// Whether a field is a list whose values each come as one length-delimited record.
template <class T>
constexpr bool is_delimited_list() {
  if constexpr (is_vec<T>::value) return !is_scalar_v<typename T::value_type>;
  else return false;
}

// Reads a varint without failing; false when it is cut off or too long.
inline bool peek_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10 && p < end; ++i) {
    std::uint8_t b = *p++;
    v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
    if (b < 0x80) return true;
  }
  return false;
}

// Below this body length a message's lists are left to grow as they are read.
inline constexpr std::size_t kReserveAbove = 2048;

// Sizes the record's lists of messages, strings and bytes to the count of their values in the
// body [p, end), so that they do not move while growing. Only counts: a malformed body stops the
// count, and the reading proper reports it.
template <FieldListed M>
void reserve_lists(M& m, const std::uint8_t* p, const std::uint8_t* end) {
  static constexpr auto fields = M::record_fields();
  constexpr std::size_t N = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  constexpr bool any = [] {
    return apply_fields([](const auto&... fd) {
      return (is_delimited_list<typename std::remove_cvref_t<decltype(fd)>::Type>() || ...);
    }, fields);
  }();
  if constexpr (any) {
    std::array<std::size_t, N> counts{};
    while (p < end) {
      std::uint64_t key = 0, len = 0;
      if (!peek_varint(p, end, key)) break;
      const auto wt = static_cast<WireType>(key & 7);
      if (wt == WireType::Varint) {
        if (!peek_varint(p, end, len)) break;
      } else if (wt == WireType::SixtyFourBit || wt == WireType::ThirtyTwoBit) {
        std::size_t w = wt == WireType::SixtyFourBit ? 8 : 4;
        if (static_cast<std::size_t>(end - p) < w) break;
        p += w;
      } else if (wt == WireType::LengthDelimited) {
        if (!peek_varint(p, end, len) || len > static_cast<std::uint64_t>(end - p)) break;
        p += len;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          ((is_delimited_list<typename std::tuple_element_t<I, std::remove_const_t<decltype(fields)>>::Type>() &&
                    field_at<I>(fields).number == (key >> 3)
                ? (void)++counts[I]
                : (void)0),
           ...);
        }(std::make_index_sequence<N>{});
      } else {
        break;
      }
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         if constexpr (is_delimited_list<typename std::tuple_element_t<I, std::remove_const_t<decltype(fields)>>::Type>()) {
           auto& v = field_at<I>(fields).get(m);
           if (counts[I] != 0) v.reserve(v.size() + counts[I]);
         }
       }()),
       ...);
    }(std::make_index_sequence<N>{});
  }
}

// merge_field of one message type, reached through an untyped pointer by merge_body.
template <class M>
void merge_field_of(void* m, std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
  proto::merge_field(*static_cast<M*>(m), number, wt, c, budget);
}

template <class M>
void merge_message(M& m, Cursor& c, std::uint32_t budget) {
  static_assert(Message<M>, "not a protobuf message");
  const std::uint8_t* end = enter_message(c, budget);
  if constexpr (FieldListed<M>) {
    if (static_cast<std::size_t>(end - c.pos) > kReserveAbove) reserve_lists(m, c.pos, end);
  }
  merge_body(&m, &merge_field_of<M>, c, end, budget - 1);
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
    if constexpr (std::is_same_v<T, std::string>) v.assign(reinterpret_cast<const char*>(c.pos), n);
    else v.assign(c.pos, c.pos + n);
    c.pos += n;
  } else {
    merge_message(v, c, budget);
  }
}

template <class T> void merge_any(T& v, WireType wt, Cursor& c, std::uint32_t budget, const FieldOpts& o);

// Reads values of type E from their little-endian memory image, at any alignment.
template <class E>
struct ImageIterator {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = E;
  using difference_type = std::ptrdiff_t;
  using pointer = const E*;
  using reference = E;
  const std::uint8_t* p;
  E operator*() const {
    E e;
    std::memcpy(&e, p, sizeof(E));
    return e;
  }
  E operator[](difference_type i) const { return *(*this + i); }
  ImageIterator& operator++() { p += sizeof(E); return *this; }
  ImageIterator operator++(int) { ImageIterator t = *this; ++*this; return t; }
  ImageIterator& operator--() { p -= sizeof(E); return *this; }
  ImageIterator operator--(int) { ImageIterator t = *this; --*this; return t; }
  ImageIterator& operator+=(difference_type n) { p += n * static_cast<difference_type>(sizeof(E)); return *this; }
  ImageIterator& operator-=(difference_type n) { return *this += -n; }
  friend ImageIterator operator+(ImageIterator a, difference_type n) { return a += n; }
  friend ImageIterator operator+(difference_type n, ImageIterator a) { return a += n; }
  friend ImageIterator operator-(ImageIterator a, difference_type n) { return a -= n; }
  friend difference_type operator-(ImageIterator a, ImageIterator b) {
    return (a.p - b.p) / static_cast<difference_type>(sizeof(E));
  }
  friend bool operator==(ImageIterator a, ImageIterator b) { return a.p == b.p; }
  friend auto operator<=>(ImageIterator a, ImageIterator b) { return a.p <=> b.p; }
};

// Appends the values of a packed list that ends at `end`. A list that is a memory image is
// copied in one go; anything else (and a list whose length does not divide into values, which
// then fails as the element-wise reading does) is read value by value.
template <class E, class A>
void merge_packed(std::vector<E, A>& v, Cursor& c, const std::uint8_t* end, ProtoKind k) {
  const auto len = static_cast<std::size_t>(end - c.pos);
  if constexpr (!std::is_same_v<E, bool>) {
    if (is_memory_image<E>(k) && len % sizeof(E) == 0) {
      // Appended straight from the bytes, without clearing the new room first.
      v.insert(v.end(), ImageIterator<E>{c.pos}, ImageIterator<E>{end});
      c.pos = end;
      return;
    }
  }
  if (fixed_width<E>(k) == 0) {
    // Every varint ends at a byte below 0x80.
    std::size_t count = 0;
    for (const std::uint8_t* p = c.pos; p < end; ++p) count += *p < 0x80;
    v.reserve(v.size() + count);
  }
  while (c.pos < end) v.push_back(get_scalar<E>(c, k));
}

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
        merge_packed(v, c, end, o.kind);
        if (c.pos != end) throw DecodeError("delimited length exceeded");
      } else {
        check_wire_type(scalar_wire<E>(o.kind), wt);
        v.push_back(get_scalar<E>(c, o.kind));
      }
    } else {
      check_wire_type(WireType::LengthDelimited, wt);
      // Read in place; a failed element is taken back out, as if never added.
      v.emplace_back();
      try {
        merge_value(v.back(), c, budget, o.kind);
      } catch (...) {
        v.pop_back();
        throw;
      }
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
std::uint64_t map_value_len(const V& val, LenCache* lc) {
  if (val == V{}) return 0;
  return add_len(key_len(2), value_len(val, ProtoKind::Auto, lc));
}

template <class T>
std::uint64_t field_len(std::uint32_t number, const T& v, const FieldOpts& o, LenCache* lc) {
  const std::uint64_t kl = key_len(number);
  if constexpr (is_scalar_v<T> || is_lenval_v<T>) {
    return is_default(v) ? 0 : add_len(kl, value_len(v, o.kind, lc));
  } else if constexpr (Message<T>) {
    return add_len(kl, value_len(v, o.kind, lc));
  } else if constexpr (npu_utils::detail::is_optional<T>::value || npu_utils::detail::is_box<T>::value) {
    return v ? add_len(kl, value_len(*v, o.kind, lc)) : 0;
  } else if constexpr (is_vec<T>::value) {
    using E = typename T::value_type;
    if (v.empty()) return 0;
    if constexpr (is_scalar_v<E>) {
      const int w = fixed_width<E>(o.kind);
      std::uint64_t payload = 0;
      if (w != 0) {
        payload = mul_len(static_cast<std::uint64_t>(w), v.size());
      } else {
        for (const E& e : v) payload = add_len(payload, scalar_len(static_cast<E>(e), o.kind));
        if (lc && !o.unpacked) lc->set(lc->reserve(), payload);
      }
      if (o.unpacked) return add_len(mul_len(kl, v.size()), payload);
      return add_len(kl, add_len(varint_len(payload), payload));
    } else {
      std::uint64_t n = mul_len(kl, v.size());
      for (const E& e : v) n = add_len(n, value_len(e, o.kind, lc));
      return n;
    }
  } else if constexpr (is_map<T>::value) {
    std::uint64_t n = mul_len(kl, v.size());
    for (const auto& [key, val] : v) {
      std::size_t slot = lc ? lc->reserve() : 0;
      std::uint64_t body = add_len(field_len(1, key, FieldOpts{}, lc), map_value_len(val, lc));
      if (lc) lc->set(slot, body);
      n = add_len(n, add_len(varint_len(body), body));
    }
    return n;
  } else {
    static_assert(sizeof(T) == 0, "not a protobuf field type");
  }
}

template <class T>
void encode_any(std::uint32_t number, const T& v, const FieldOpts& o, Bytes& out, LenCache& lc) {
  if constexpr (is_scalar_v<T> || is_lenval_v<T>) {
    if (is_default(v)) return;
    encode_key(number, value_wire<T>(o.kind), out);
    put_value(v, o.kind, out, lc);
  } else if constexpr (Message<T>) {
    encode_key(number, WireType::LengthDelimited, out);
    put_value(v, o.kind, out, lc);
  } else if constexpr (npu_utils::detail::is_optional<T>::value || npu_utils::detail::is_box<T>::value) {
    if (!v) return;
    using E = std::remove_cvref_t<decltype(*v)>;
    encode_key(number, value_wire<E>(o.kind), out);
    put_value(*v, o.kind, out, lc);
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
      encode_key(number, WireType::LengthDelimited, out);
      const int w = fixed_width<E>(o.kind);
      if (w != 0) {
        encode_varint(static_cast<std::uint64_t>(w) * v.size(), out);
        if constexpr (!std::is_same_v<E, bool>) {
          if (is_memory_image<E>(o.kind)) {
            const std::span<const std::uint8_t> b = value_bytes(v);
            out.insert(out.end(), b.begin(), b.end());
            return;
          }
        }
        for (const E& e : v) put_scalar(static_cast<E>(e), o.kind, out);
        return;
      }
      // Varints go straight into the buffer, grown once by the measured payload.
      const std::uint64_t payload = lc.next();
      encode_varint(payload, out);
      const std::size_t old = out.size();
      out.resize(old + static_cast<std::size_t>(payload));
      std::uint8_t* p = out.data() + old;
      for (const E& e : v) p = put_varint(scalar_raw(static_cast<E>(e), o.kind), p);
      if (p != out.data() + out.size()) missing_cached_len();
    } else {
      for (const E& e : v) {
        encode_key(number, WireType::LengthDelimited, out);
        put_value(e, o.kind, out, lc);
      }
    }
  } else if constexpr (is_map<T>::value) {
    using V = typename T::mapped_type;
    for (const auto& [key, val] : v) {
      encode_key(number, WireType::LengthDelimited, out);
      encode_varint(lc.next(), out);
      encode_any(1, key, FieldOpts{}, out, lc);
      if (!(val == V{})) {
        encode_key(2, value_wire<V>(ProtoKind::Auto), out);
        put_value(val, ProtoKind::Auto, out, lc);
      }
    }
  } else {
    static_assert(sizeof(T) == 0, "not a protobuf field type");
  }
}

// The codec of the plain field types that most message families hold (unsigned 32- and 64-bit
// integers and their lists, bytes), compiled once in proto.cc instead of in every family's codec
// unit (each was in 6-13 of them).
#define NPU_PROTO_PLAIN_FIELD_TYPES(X) \
  X(std::uint32_t) X(std::uint64_t) X(Bytes) X(std::vector<std::uint32_t>) X(std::vector<std::uint64_t>)
#define NPU_PROTO_PLAIN_FIELD(prefix, T)                                                            \
  prefix template std::uint64_t field_len<T>(std::uint32_t, const T&, const FieldOpts&, LenCache*); \
  prefix template void encode_any<T>(std::uint32_t, const T&, const FieldOpts&, Bytes&, LenCache&); \
  prefix template void merge_any<T>(T&, WireType, Cursor&, std::uint32_t, const FieldOpts&);
#define NPU_PROTO_EXTERN_PLAIN_FIELD(T) NPU_PROTO_PLAIN_FIELD(extern, T)
NPU_PROTO_PLAIN_FIELD_TYPES(NPU_PROTO_EXTERN_PLAIN_FIELD)
#undef NPU_PROTO_EXTERN_PLAIN_FIELD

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
    ((a[I] = {sort_number(field_at<I>(fields)), I}), ...);
  }(std::make_index_sequence<N>{});
  for (std::size_t i = 1; i < N; ++i)
    for (std::size_t j = i; j > 0 && a[j - 1].first > a[j].first; --j) std::swap(a[j - 1], a[j]);
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = a[i].second;
  return order;
}

template <class F, class T>
std::uint64_t declared_field_len(const F& fd, const T& v, LenCache* lc) {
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
    if (var->valueless_by_exception()) valueless();
    std::uint64_t n = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((var->index() == I
            ? (void)(n = add_len(key_len(oneof_member_number(fd, I)), value_len(*std::get_if<I>(var), fd.opts.kind, lc)))
            : (void)0),
       ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return n;
  } else {
    return field_len(fd.number, v, fd.opts, lc);
  }
}

template <class F, class T>
void encode_declared(const F& fd, const T& v, Bytes& out, LenCache& lc) {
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
    if (var->valueless_by_exception()) valueless();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((var->index() == I ? (encode_key(oneof_member_number(fd, I),
                                        value_wire<std::variant_alternative_t<I, V>>(fd.opts.kind), out),
                             put_value(*std::get_if<I>(var), fd.opts.kind, out, lc))
                          : (void)0),
       ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  } else {
    encode_any(fd.number, v, fd.opts, out, lc);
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

namespace detail {

// Per record, which declared field owns each small field number, and one reading function per
// field: a key finds its field with one look-up instead of a test per field.
template <FieldListed M>
struct FieldTable {
  static constexpr auto fields = M::record_fields();
  static constexpr std::size_t N = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  static_assert(N < 255, "too many fields for the look-up table");
  static constexpr std::uint32_t kDirect = 64;  // numbers below this are looked up directly
  static constexpr std::uint8_t kNone = 0xff;
  using Reader = void (*)(M&, std::uint32_t, WireType, Cursor&, std::uint32_t);

  template <std::size_t I>
  static void read(M& m, std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    const auto& fd = field_at<I>(fields);
    merge_declared(fd, fd.get(m), number, wt, c, budget);
  }

  static constexpr std::array<Reader, N> readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, N>{&read<I>...};
  }(std::make_index_sequence<N>{});

  // Every number a field owns: its own, or its oneof members'.
  template <std::size_t I, class F>
  static constexpr void each_number(F&& f) {
    const auto& fd = field_at<I>(fields);
    if (!in_proto(fd)) return;
    using T = typename std::remove_cvref_t<decltype(fd)>::Type;
    if constexpr (!std::is_void_v<typename oneof_of<T>::type>) {
      for (std::size_t i = 0; i < std::variant_size_v<typename oneof_of<T>::type>; ++i) {
        f(oneof_member_number(fd, i));
      }
    } else {
      f(fd.number);
    }
  }

  // The first declaration of a number wins, as in a walk over the fields.
  static constexpr std::array<std::uint8_t, kDirect> direct = []<std::size_t... I>(std::index_sequence<I...>) {
    std::array<std::uint8_t, kDirect> t{};
    for (auto& e : t) e = kNone;
    (each_number<I>([&](std::uint32_t n) {
       if (n < kDirect && t[n] == kNone) t[n] = static_cast<std::uint8_t>(I);
     }), ...);
    return t;
  }(std::make_index_sequence<N>{});

  static constexpr bool has_large = []<std::size_t... I>(std::index_sequence<I...>) {
    bool large = false;
    (each_number<I>([&](std::uint32_t n) { large = large || n >= kDirect; }), ...);
    return large;
  }(std::make_index_sequence<N>{});

  // The field that owns a number of kDirect or more, or kNone.
  static std::uint8_t find_large(std::uint32_t number) {
    std::uint8_t found = kNone;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (each_number<I>([&](std::uint32_t n) {
         if (n == number && found == kNone) found = static_cast<std::uint8_t>(I);
       }), ...);
    }(std::make_index_sequence<N>{});
    return found;
  }
};

}  // namespace detail

// Merges one field whose key has just been read; unknown numbers are skipped. Failures on a
// declared field gain the context (record_name, field name).
template <class M>
void merge_field(M& m, std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
  static_assert(Message<M>, "not a protobuf message");
  if constexpr (HandMessage<M>) {
    m.merge_field(number, wt, c, budget);
  } else {
    using Table = detail::FieldTable<M>;
    std::uint8_t i = Table::kNone;
    if (number < Table::kDirect) i = Table::direct[number];
    else if constexpr (Table::has_large) i = Table::find_large(number);
    if (i == Table::kNone) return skip_field(wt, number, c, budget);
    try {
      Table::readers[i](m, number, wt, c, budget);
    } catch (DecodeError& e) {
      e.push(M::record_name, field_names<M>[i]);
      throw;
    }
  }
}

namespace detail {

// A scalar at its zero value (or an empty string or bytes) that the message says is there all the
// same: a record may declare
//   static bool proto_keeps_zero(const M& m, std::uint32_t number);
// for readers that record presence, where an absent field means another value (ONNX reads an Int
// attribute without its `i` as absent and gives it the schema's default, so Flatten's axis 0 became
// 1). It is written in its place in the field order, its key and the zero (the empty length).
template <class M, class F, class T>
  requires(is_scalar_v<T> || is_lenval_v<T>)
bool keeps_zero(const M& m, const F& fd, const T& v) {
  if constexpr (requires { { M::proto_keeps_zero(m, std::uint32_t{}) } -> std::convertible_to<bool>; }) {
    return in_proto(fd) && is_default(v) && M::proto_keeps_zero(m, fd.number);
  }
  return false;
}

template <class M, class F, class T>
std::uint64_t written_field_len(const M& m, const F& fd, const T& v, LenCache* lc) {
  if constexpr (is_scalar_v<T> || is_lenval_v<T>) {
    if (keeps_zero(m, fd, v)) return add_len(key_len(fd.number), value_len(v, fd.opts.kind, lc));
  }
  return declared_field_len(fd, v, lc);
}

template <class M, class F, class T>
void encode_written(const M& m, const F& fd, const T& v, Bytes& out, LenCache& lc) {
  if constexpr (is_scalar_v<T> || is_lenval_v<T>) {
    if (keeps_zero(m, fd, v)) {
      encode_key(fd.number, value_wire<T>(fd.opts.kind), out);
      put_value(v, fd.opts.kind, out, lc);
      return;
    }
  }
  encode_declared(fd, v, out, lc);
}

// Length of the message body; fields in the order they are written, so that a cache fills in
// writing order.
template <class M>
std::uint64_t message_len(const M& m, LenCache* lc) {
  static_assert(Message<M>, "not a protobuf message");
  if constexpr (HandMessage<M>) {
    return m.encoded_len();
  } else {
    static constexpr auto fields = M::record_fields();
    static constexpr auto order = proto_order<M>();
    std::uint64_t n = 0;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      ((n = add_len(n, written_field_len(m, field_at<order[K]>(fields), field_at<order[K]>(fields).get(m), lc))),
       ...);
    }(std::make_index_sequence<order.size()>{});
    return n;
  }
}

// Appends the message body, fields in ascending number, with the lengths that message_len
// recorded into lc.
template <class M>
void write_message(const M& m, Bytes& out, LenCache& lc) {
  static_assert(Message<M>, "not a protobuf message");
  if constexpr (HandMessage<M>) {
    m.encode_raw(out);
  } else {
    static constexpr auto fields = M::record_fields();
    static constexpr auto order = proto_order<M>();
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (encode_written(m, field_at<order[K]>(fields), field_at<order[K]>(fields).get(m), out, lc), ...);
    }(std::make_index_sequence<order.size()>{});
  }
}

}  // namespace detail

// Appends the message body (no key, no length), fields in ascending number.
template <Message M>
void encode_raw(const M& m, Bytes& out) {
  if constexpr (HandMessage<M>) {
    m.encode_raw(out);
  } else {
    detail::LenCache lc;
    detail::message_len(m, &lc);
    detail::write_message(m, out, lc);
  }
}

// Length of the message body.
template <Message M>
std::uint64_t encoded_len(const M& m) {
  return detail::message_len(m, nullptr);
}

// Appends the message after checking that it fits the buffer's remaining capacity
// (2^63 - 1 minus its length); else EncodeError and the buffer is unchanged.
template <Message M>
void encode(const M& m, Bytes& out) {
  detail::LenCache lc;
  std::uint64_t required = detail::message_len(m, &lc);
  std::uint64_t remaining = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - out.size();
  if (required > remaining) throw EncodeError(required, remaining);
  out.reserve(out.size() + required);
  detail::write_message(m, out, lc);
}

// A new buffer of exactly the encoded length holding the message.
template <Message M>
Bytes encode_to_vec(const M& m) {
  detail::LenCache lc;
  Bytes out;
  out.reserve(detail::message_len(m, &lc));
  detail::write_message(m, out, lc);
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
  detail::LenCache lc;
  detail::field_len(number, v, o, &lc);
  detail::encode_any(number, v, o, out, lc);
}
// Bytes that encode_value_field appends.
template <class T>
std::uint64_t value_field_len(std::uint32_t number, const T& v, FieldOpts o = {}) {
  return detail::field_len(number, v, o, nullptr);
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

// The codec of a message is four functions; every other part of the codec reaches a nested
// message only through them. A header that defines messages lists them once in an X-macro and
// declares their codec extern with NPU_PROTO_EXTERN_CODEC; one unit per list instantiates them
// with NPU_PROTO_INSTANTIATE_CODEC. Each unit that encodes or decodes a message then compiles
// only calls, not the codec of the message's whole tree (build cost). Use at global scope, with
// fully qualified names.
#define NPU_PROTO_CODEC_FUNCTIONS(prefix, M)                                                          \
  prefix template void npu_utils::proto::merge_field<M>(                                              \
      M&, std::uint32_t, npu_utils::proto::WireType, npu_utils::proto::Cursor&, std::uint32_t);       \
  prefix template void npu_utils::proto::detail::merge_message<M>(M&, npu_utils::proto::Cursor&,      \
                                                                  std::uint32_t);                     \
  prefix template std::uint64_t npu_utils::proto::detail::message_len<M>(                             \
      const M&, npu_utils::proto::detail::LenCache*);                                                 \
  prefix template void npu_utils::proto::detail::write_message<M>(                                    \
      const M&, npu_utils::proto::Bytes&, npu_utils::proto::detail::LenCache&);
#define NPU_PROTO_EXTERN_CODEC(M) NPU_PROTO_CODEC_FUNCTIONS(extern, M)
#define NPU_PROTO_INSTANTIATE_CODEC(M) NPU_PROTO_CODEC_FUNCTIONS(, M)

NPU_PROTO_EXTERN_CODEC(npu_utils::proto::UnitMessage)
