// Field lists: a record declares its fields once; codecs, equality and debug text walk that list.
//
// Usage:
//   struct QuantizationParameter {
//     double min = 0.0;
//     double max = 0.0;
//     NPU_FIELDS(QuantizationParameter, NPU_FIELD(min, 1), NPU_FIELD(max, 2))
//   };
//   // QuantizationParameter now has operator==, protobuf encode/decode (proto.h, fields 1 and 2
//   // as doubles, written in field-number order), a compact form (compact.h, min then max)
//   // and a debug form (text.h): QuantizationParameter { min: -1.0, max: 1.0 }. A member
//   // `void fmt_debug(npu_utils::Formatter&) const` takes precedence over the derived one.
//
//   struct AxisDesc {                              // protobuf numbers need not follow the order
//     std::uint64_t size = 0;
//     std::int64_t stride = 0;
//     std::optional<AxisTagMsg> tag;
//     NPU_FIELDS(AxisDesc, NPU_FIELD(size, 1), NPU_FIELD(stride, 2, npu_utils::sint),
//                NPU_FIELD(tag, 3))
//   };
//   Field options: npu_utils::sint (zigzag), npu_utils::fixed (fixed32/64, sfixed32/64),
//   npu_utils::unpacked (repeated scalars one key per value), npu_utils::oneof_numbers(kNums)
//   (member numbers of a oneof held as std::optional<std::variant<...>>; without it, the
//   members are numbered from the field's number up: NPU_FIELD(inner, 1) gives 1, 2, ...).
//   A protobuf number of 0 leaves the field out of the protobuf form (compact only).
//   Enumerations name their variants through an ADL hook next to them, which also gives them
//   a debug form (the variant name):
//     NPU_ENUM_NAMES(Mode, "A", "B", "C")
//   or by hand: constexpr std::array<std::string_view, 3> npu_enum_names(Mode) { ... }
//   std::variant choices name their variants from the alternatives' record_name, or through
//     constexpr std::array<std::string_view, N> npu_choice_names(std::type_identity<V>);
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "npu_utils/text.h"

namespace npu_utils {

// How a protobuf scalar travels: by its C++ type, zigzag-encoded, or fixed-width.
enum class ProtoKind : std::uint8_t { Auto, SInt, Fixed };

// Per-field options of the protobuf form.
struct FieldOpts {
  ProtoKind kind = ProtoKind::Auto;
  bool unpacked = false;                     // repeated scalars written one key per value
  const std::uint32_t* oneof_numbers = nullptr;  // member numbers of a oneof field
  std::size_t oneof_count = 0;
};

inline constexpr FieldOpts sint{ProtoKind::SInt};
inline constexpr FieldOpts fixed{ProtoKind::Fixed};
inline constexpr FieldOpts unpacked{ProtoKind::Auto, true};

// Member numbers of a oneof field; `numbers` must have static storage.
template <std::size_t N>
constexpr FieldOpts oneof_numbers(const std::uint32_t (&numbers)[N]) {
  return FieldOpts{ProtoKind::Auto, false, numbers, N};
}

// One declared field: its name, member, protobuf number (0: none) and options.
template <class C, class T>
struct Field {
  using Class = C;
  using Type = T;
  std::string_view name;
  T C::*member;
  std::uint32_t number;
  FieldOpts opts;

  constexpr T& get(C& c) const { return c.*member; }
  constexpr const T& get(const C& c) const { return c.*member; }
};

// Declares a field; used inside record_fields().
template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::*member, std::uint32_t number = 0,
                            FieldOpts opts = {}) {
  return Field<C, T>{name, member, number, opts};
}

// The field list of a record: a plain aggregate of its fields, far cheaper to build than a
// std::tuple (whose constructors' constraints cost a unit milliseconds per record type, seconds
// for a unit that walks a few hundred records). Read through field_at<I> and apply_fields, which
// also take a std::tuple of fields (hand-written lists); std::tuple_size and std::tuple_element
// describe it as for a tuple.
namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F value;
};
template <class Seq, class... F>
struct FieldSlots;
template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
template <std::size_t I, class F>
constexpr const F& slot_at(const FieldSlot<I, F>& s) {
  return s.value;
}
}  // namespace detail

template <class... F>
struct FieldList : detail::FieldSlots<std::index_sequence_for<F...>, F...> {};

template <std::size_t... I, class... F>
constexpr FieldList<F...> make_field_list(std::index_sequence<I...>, const F&... f) {
  return FieldList<F...>{detail::FieldSlots<std::index_sequence<I...>, F...>{detail::FieldSlot<I, F>{f}...}};
}
// The list of the given fields; used inside record_fields().
template <class... F>
constexpr FieldList<F...> make_fields(const F&... f) {
  return make_field_list(std::index_sequence_for<F...>{}, f...);
}

// Field I of a field list.
template <std::size_t I, class... F>
constexpr const auto& field_at(const FieldList<F...>& l) {
  return detail::slot_at<I>(l);
}
template <std::size_t I, class... F>
constexpr const auto& field_at(const std::tuple<F...>& t) {
  return std::get<I>(t);
}

// fn(field...) over every field of a field list.
template <class Fn, class... F>
constexpr decltype(auto) apply_fields(Fn&& fn, const FieldList<F...>& l) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return fn(detail::slot_at<I>(l)...);
  }(std::index_sequence_for<F...>{});
}
template <class Fn, class... F>
constexpr decltype(auto) apply_fields(Fn&& fn, const std::tuple<F...>& t) {
  return std::apply(fn, t);
}

}  // namespace npu_utils

template <class... F>
struct std::tuple_size<npu_utils::FieldList<F...>> : std::integral_constant<std::size_t, sizeof...(F)> {};
template <std::size_t I, class... F>
struct std::tuple_element<I, npu_utils::FieldList<F...>> : std::tuple_element<I, std::tuple<F...>> {};

namespace npu_utils {

// A record with a field list: `record_name` and `record_fields()`.
template <class T>
concept FieldListed = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  T::record_fields();
};

template <FieldListed T>
inline constexpr std::size_t field_count_v =
    std::tuple_size_v<decltype(T::record_fields())>;

// The names of the first N declared fields (all by default), by position: a walk over the fields
// names the one that failed from a single handler instead of one per field.
template <FieldListed T, std::size_t N = field_count_v<T>>
inline constexpr auto field_names = []<std::size_t... I>(std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = T::record_fields();  // unread for a record without fields
  return std::array<std::string_view, N>{field_at<I>(fields).name...};
}(std::make_index_sequence<N>{});

// Calls f(field, value) for every declared field of `rec`, in declaration order.
template <class T, class F>
  requires FieldListed<std::remove_const_t<T>>
constexpr void for_each_field(T& rec, F&& f) {
  constexpr auto fields = std::remove_const_t<T>::record_fields();
  apply_fields([&](const auto&... fd) { (f(fd, fd.get(rec)), ...); }, fields);
}

namespace detail {
// The walks behind record_equal and write_record_debug. Unconstrained, so that declaring their
// instances (NPU_EXTERN_RECORD) checks no FieldListed constraint: that check builds the record's
// field list, which a unit that only declares or passes the record should not pay for.
template <class T>
bool record_equal_walk(const T& a, const T& b) {
  constexpr auto fields = T::record_fields();
  return apply_fields([&](const auto&... fd) { return ((fd.get(a) == fd.get(b)) && ...); }, fields);
}
template <class T>
void record_debug_walk(Formatter& f, const T& rec);
}  // namespace detail

// Field-by-field equality over the declared fields.
template <FieldListed T>
bool record_equal(const T& a, const T& b) {
  return detail::record_equal_walk(a, b);
}

// A copyable owning pointer for recursive records; empty means absent. Copies are deep.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  using element_type = T;
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& emplace() { p_ = std::make_unique<T>(); return *p_; }
  void reset() { p_.reset(); }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_variant : std::false_type {};
template <class... T> struct is_variant<std::variant<T...>> : std::true_type {};
template <class T> struct is_box : std::false_type {};
template <class T> struct is_box<Box<T>> : std::true_type {};

template <class V>
concept HasChoiceNames = requires { npu_choice_names(std::type_identity<V>{}); };
template <class E>
concept HasEnumNames = std::is_enum_v<E> && requires(E e) { npu_enum_names(e); };
}  // namespace detail

// Number of variants of an enumeration that declares npu_enum_names.
template <class E>
  requires detail::HasEnumNames<E>
constexpr std::size_t enum_count() {
  return npu_enum_names(E{}).size();
}

// Name of an enumeration value ("" for a value outside its variants).
template <class E>
  requires detail::HasEnumNames<E>
constexpr std::string_view enum_name(E e) {
  constexpr auto names = npu_enum_names(E{});
  auto i = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(e));
  return i < names.size() ? names[i] : std::string_view{};
}

// Name of variant `index` of a std::variant choice: from npu_choice_names, else from the
// alternative's record_name, else "".
template <class V>
constexpr std::string_view choice_name(std::size_t index) {
  if constexpr (detail::HasChoiceNames<V>) {
    constexpr auto names = npu_choice_names(std::type_identity<V>{});
    return index < names.size() ? names[index] : std::string_view{};
  } else {
    std::string_view out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (out = [] {
         using A = std::variant_alternative_t<I, V>;
         if constexpr (FieldListed<A>) return std::string_view(A::record_name);
         else return std::string_view{};
       }(), 0) : 0), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return out;
  }
}

// Debug form of a field-listed record: `Name { field: value, ... }` (the name alone without
// fields); enumeration fields with npu_enum_names print their variant name.
template <FieldListed T>
void write_record_debug(Formatter& f, const T& rec) {
  detail::record_debug_walk(f, rec);
}

template <class T>
void detail::record_debug_walk(Formatter& f, const T& rec) {
  DebugStruct s(f, T::record_name);
  for_each_field(rec, [&](const auto& fd, const auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (detail::HasEnumNames<V> && !HasFreeDebug<V>) {
      s.field_with(fd.name, [&](Formatter& ff) { ff.write(enum_name(v)); });
    } else {
      s.field(fd.name, v);
    }
  });
  s.finish();
}

}  // namespace npu_utils

// Declares the field list of a record; place at the end of the class, in a public section.
#define NPU_FIELDS(Type, ...)                                                   \
  using npu_record_self = Type;                                                 \
  static constexpr std::string_view record_name = #Type;                        \
  /* A template, so that only units which walk the fields build the list (a    \
     plain member's body is compiled wherever the record is defined). */        \
  template <class NpuSelf = Type>                                               \
  static constexpr auto record_fields() { return ::npu_utils::make_fields(__VA_ARGS__); } \
  /* A template, so that only units which compare the record instantiate its  \
     field-by-field equality (an inline friend is instantiated everywhere). */  \
  template <::std::same_as<Type> NpuSame>                                       \
  friend bool operator==(const NpuSame& a, const NpuSame& b) {                  \
    return ::npu_utils::record_equal(a, b);                                     \
  }                                                                             \
  template <class NpuFormatter>                                                 \
  friend void fmt_debug(NpuFormatter& f, const Type& v) {                       \
    ::npu_utils::write_record_debug(f, v);                                      \
  }

// Declares a record's copies, moves and destructor, defined once with NPU_DEFINE_COPY_MOVE in the
// record's own unit: the implicit ones of a record holding a deep tree of optionals, variants and
// vectors are large and would otherwise be compiled in every unit that copies or drops one (build
// cost). Place in a public section; the default constructor stays inline.
#define NPU_OUT_OF_LINE_COPY_MOVE(Type)        \
  Type() = default;                            \
  Type(const Type&);                           \
  Type(Type&&) noexcept;                       \
  Type& operator=(const Type&);                \
  Type& operator=(Type&&) noexcept;            \
  ~Type();

// Defines what NPU_OUT_OF_LINE_COPY_MOVE declared, for the record Scope::Name (Scope fully
// qualified); at global scope.
#define NPU_DEFINE_COPY_MOVE(Scope, Name)                                \
  Scope::Name::Name(const Name&) = default;                              \
  Scope::Name::Name(Name&&) noexcept = default;                          \
  Scope::Name& Scope::Name::operator=(const Name&) = default;            \
  Scope::Name& Scope::Name::operator=(Name&&) noexcept = default;        \
  Scope::Name::~Name() = default;

// Declares a record's field walks (field-by-field equality and debug text) instantiated once,
// by NPU_INSTANTIATE_RECORD in its family's unit: otherwise every unit that compares or prints
// the record instantiates both walks again (build cost). At global scope, after the record;
// Type fully qualified. Families list their records once, as X(Type) lines in a list macro
// applied to both.
#define NPU_EXTERN_RECORD(Type)                                                          \
  extern template bool npu_utils::detail::record_equal_walk<Type>(const Type&, const Type&); \
  extern template void npu_utils::detail::record_debug_walk<Type>(npu_utils::Formatter&, const Type&);
#define NPU_INSTANTIATE_RECORD(Type)                                                \
  template bool npu_utils::detail::record_equal_walk<Type>(const Type&, const Type&); \
  template void npu_utils::detail::record_debug_walk<Type>(npu_utils::Formatter&, const Type&);
// The same for equality alone, for records without a debug form (the mirror's messages).
#define NPU_EXTERN_RECORD_EQUAL(Type) \
  extern template bool npu_utils::detail::record_equal_walk<Type>(const Type&, const Type&);
#define NPU_INSTANTIATE_RECORD_EQUAL(Type) \
  template bool npu_utils::detail::record_equal_walk<Type>(const Type&, const Type&);

// One field of NPU_FIELDS: member, then optional protobuf number and options.
#define NPU_FIELD(member, ...) \
  ::npu_utils::field(#member, &npu_record_self::member __VA_OPT__(, ) __VA_ARGS__)

// The same with a field name that differs from the member ("r#type" for `type`).
#define NPU_FIELD_AS(member, name, ...) \
  ::npu_utils::field(name, &npu_record_self::member __VA_OPT__(, ) __VA_ARGS__)

// Names the variants of an enumeration (in index order) and gives it a debug form; place in the
// enumeration's namespace.
#define NPU_ENUM_NAMES(Enum, ...)                                                   \
  [[maybe_unused]] constexpr auto npu_enum_names(Enum) {                            \
    return std::to_array<std::string_view>({__VA_ARGS__});                          \
  }                                                                                 \
  [[maybe_unused]] inline void fmt_debug(::npu_utils::Formatter& f, Enum e) {       \
    std::string_view n = ::npu_utils::enum_name(e);                                 \
    if (n.empty())                                                                  \
      ::npu_utils::write_debug(f, static_cast<std::int64_t>(                        \
                                      static_cast<std::underlying_type_t<Enum>>(e))); \
    else                                                                            \
      f.write(n);                                                                   \
  }
