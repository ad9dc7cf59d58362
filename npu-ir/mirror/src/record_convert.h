// Both-way conversions between IR values and their mirror messages, derived from the two field
// lists: field i of an IR record travels in field i of its message, variant i of an IR choice in
// member i + 1 of the message's oneof `inner`, an absent message gives the IR type's default.
// Types whose mirror departs from these rules specialise Conv (or Absent) in the one source file
// that converts them, before any use.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "field_steps.h"
#include "npu_utils/checked.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/record.h"

namespace npu_ir::proxy::convert {

namespace pb = npu_utils::proto;
using npu_utils::ProxyError;
using npu_utils::TryFromIntError;
using operator_::detail::enum_from_number;
using operator_::detail::named;

template <class T>
inline constexpr bool is_optional_v = npu_utils::detail::is_optional<T>::value;
template <class T>
inline constexpr bool is_variant_v = npu_utils::detail::is_variant<T>::value;
template <class T>
inline constexpr bool is_vector_v = operator_::detail::is_vec_v<T>;
template <class>
inline constexpr bool always_false_v = false;

// A message that is one oneof `inner` with the type path its failures name.
template <class M>
concept Oneof = requires(M& m) {
  { M::path } -> std::convertible_to<std::string_view>;
  m.inner.reset();
};
template <class M>
using members_t = typename decltype(std::declval<M&>().inner)::value_type;

using operator_::detail::ByteCarried;

template <class T>
concept InnerChoice = requires(T& t) { t.inner; } && is_variant_v<std::remove_cvref_t<decltype(std::declval<T&>().inner)>>;

// The std::variant of an IR choice: the value itself, its `inner`, or its single field.
template <class IR>
auto& choice_of(IR& v) {
  if constexpr (is_variant_v<IR>) {
    return v;
  } else if constexpr (InnerChoice<IR>) {
    return v.inner;
  } else {
    static_assert(npu_utils::field_count_v<IR> == 1, "a choice record has one field");
    return npu_utils::field_at<0>(IR::record_fields()).get(v);
  }
}

template <class R, std::size_t I>
using field_t = typename std::tuple_element_t<I, decltype(R::record_fields())>::Type;

// What an absent message converts to.
template <class T>
struct Absent {
#pragma GCC diagnostic push
  // GCC takes the value-initialised payload of a default variant for uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  static T make() { return T{}; }
#pragma GCC diagnostic pop
};

template <class IR, class M>
struct Conv;

// Pairs converted out of line: a type pair held by several records (a stage in both a command and
// a whole tensor unit) is instantiated in the one unit that defines its public conversion, and
// the records holding it call that rather than instantiating the tree below it again. A
// specialisation gives `static M to(IR&&)` and `static IR from(M&&)`; see NPU_OUT_OF_LINE.
template <class IR, class M>
struct OutOfLine : std::false_type {};

// The conversion of one held value: out of line where declared so, else in place.
template <class IR, class M>
struct FieldConv {
  static M to(IR&& v) {
    if constexpr (OutOfLine<IR, M>::value) return OutOfLine<IR, M>::to(std::move(v));
    else return Conv<IR, M>::to(std::move(v));
  }
  static IR from(M&& m) {
    if constexpr (OutOfLine<IR, M>::value) return OutOfLine<IR, M>::from(std::move(m));
    else return Conv<IR, M>::from(std::move(m));
  }
};

template <class IR, class M>
M to_mirror(IR&& v) {
  return Conv<IR, M>::to(std::move(v));
}
template <class IR, class M>
IR from_mirror(M&& m) {
  return Conv<IR, M>::from(std::move(m));
}

// Field i to field i over the first N fields (all by default), each failure named after the IR
// field; the message has exactly those N fields.
template <class IR, class M, std::size_t N = npu_utils::field_count_v<IR>>
M record_to(IR&& v) {
  static_assert(npu_utils::field_count_v<M> == N && N <= npu_utils::field_count_v<IR>, "field lists differ");
  constexpr auto irf = IR::record_fields();
  constexpr auto mf = M::record_fields();
  M out{};
  if constexpr (N > 0) {
    std::size_t at = 0;
    try {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((at = I, npu_utils::field_at<I>(mf).get(out) =
                      FieldConv<field_t<IR, I>, field_t<M, I>>::to(std::move(npu_utils::field_at<I>(irf).get(v)))),
         ...);
      }(std::make_index_sequence<N>{});
    } catch (...) {
      npu_utils::rethrow_in_field(npu_utils::field_names<IR, N>[at], npu_utils::FieldFailures::AnyIntNamed);
    }
  }
  return out;
}

// The inverse of record_to: the IR fields past N keep their defaults.
template <class IR, class M, std::size_t N = npu_utils::field_count_v<IR>>
IR record_from(M&& m) {
  static_assert(npu_utils::field_count_v<M> == N && N <= npu_utils::field_count_v<IR>, "field lists differ");
  constexpr auto irf = IR::record_fields();
  constexpr auto mf = M::record_fields();
  IR out{};
  if constexpr (N > 0) {
    std::size_t at = 0;
    try {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((at = I, npu_utils::field_at<I>(irf).get(out) =
                      FieldConv<field_t<IR, I>, field_t<M, I>>::from(std::move(npu_utils::field_at<I>(mf).get(m)))),
         ...);
      }(std::make_index_sequence<N>{});
    } catch (...) {
      npu_utils::rethrow_in_field(npu_utils::field_names<IR, N>[at], npu_utils::FieldFailures::AnyIntNamed);
    }
  }
  return out;
}

// Variant i to member i + 1 (a variant without fields to UnitMessage).
template <class IR, class M>
M oneof_to(IR&& v) {
  auto& choice = choice_of(v);
  using V = std::remove_cvref_t<decltype(choice)>;
  using MV = members_t<M>;
  static_assert(std::variant_size_v<V> == std::variant_size_v<MV>, "variant lists differ");
  M out{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((choice.index() == I ? (void)out.inner.emplace(std::in_place_index<I>, [&] {
       using A = std::variant_alternative_t<I, V>;
       using MA = std::variant_alternative_t<I, MV>;
       if constexpr (std::is_same_v<MA, pb::UnitMessage>) return MA{};
       else return FieldConv<A, MA>::to(std::move(std::get<I>(choice)));
     }()) : (void)0), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

// A message without member is EmptyObject; a failing member TryFromError, both naming the path
// (the message's own unless the holder names the type differently).
template <class IR, class M>
IR oneof_from(M&& m, std::string_view path = M::path) {
  if (!m.inner) throw ProxyError::empty_object(std::string(path));
  IR out{};
  auto& choice = choice_of(out);
  using V = std::remove_cvref_t<decltype(choice)>;
  using MV = members_t<M>;
  named(path, [&] {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((m.inner->index() == I ? (void)choice.template emplace<I>([&] {
         using A = std::variant_alternative_t<I, V>;
         using MA = std::variant_alternative_t<I, MV>;
         if constexpr (std::is_same_v<MA, pb::UnitMessage>) return A{};
         else return FieldConv<A, MA>::from(std::move(std::get<I>(*m.inner)));
       }()) : (void)0), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  });
  return out;
}

template <class IR, class M>
struct Conv {
  static M to(IR&& v) {
    if constexpr (std::is_same_v<IR, M>) {
      return std::move(v);
    } else if constexpr (is_optional_v<IR> && is_optional_v<M>) {
      if (!v) return std::nullopt;
      return Conv<typename IR::value_type, typename M::value_type>::to(std::move(*v));
    } else if constexpr (is_optional_v<M>) {
      return M(Conv<IR, typename M::value_type>::to(std::move(v)));
    } else if constexpr (is_vector_v<IR> && is_vector_v<M>) {
      M out;
      out.reserve(v.size());
      for (auto& e : v) out.push_back(FieldConv<typename IR::value_type, typename M::value_type>::to(std::move(e)));
      return out;
    } else if constexpr (std::is_enum_v<IR> && std::is_same_v<M, std::int32_t>) {
      return static_cast<std::int32_t>(v);
    } else if constexpr (std::is_integral_v<IR> && std::is_integral_v<M>) {
      if (!std::in_range<M>(v)) throw TryFromIntError();
      return static_cast<M>(v);
    } else if constexpr (ByteCarried<IR> && std::is_same_v<M, pb::Bytes>) {
      return v.to_proto_bytes();
    } else if constexpr (Oneof<M>) {
      return oneof_to<IR, M>(std::move(v));
    } else if constexpr (npu_utils::FieldListed<IR> && npu_utils::FieldListed<M>) {
      return record_to<IR, M>(std::move(v));
    } else {
      static_assert(always_false_v<IR>, "no mirror form");
    }
  }

  static IR from(M&& m) {
    if constexpr (std::is_same_v<IR, M>) {
      return std::move(m);
    } else if constexpr (is_optional_v<IR> && is_optional_v<M>) {
      if (!m) return std::nullopt;
      return Conv<typename IR::value_type, typename M::value_type>::from(std::move(*m));
    } else if constexpr (is_optional_v<M>) {
      if (!m) return Absent<IR>::make();
      return Conv<IR, typename M::value_type>::from(std::move(*m));
    } else if constexpr (is_vector_v<IR> && is_vector_v<M>) {
      IR out;
      out.reserve(m.size());
      for (auto& e : m) out.push_back(FieldConv<typename IR::value_type, typename M::value_type>::from(std::move(e)));
      return out;
    } else if constexpr (std::is_enum_v<IR> && std::is_same_v<M, std::int32_t>) {
      return enum_from_number<IR>(m);
    } else if constexpr (std::is_integral_v<IR> && std::is_integral_v<M>) {
      if (!std::in_range<IR>(m)) throw TryFromIntError();
      return static_cast<IR>(m);
    } else if constexpr (ByteCarried<IR> && std::is_same_v<M, pb::Bytes>) {
      if constexpr (requires { IR::from_proto_bytes(std::span<const std::uint8_t>(m)); }) {
        return IR::from_proto_bytes(m);
      } else {
        return IR::from_bytes(std::move(m));
      }
    } else if constexpr (Oneof<M>) {
      return oneof_from<IR, M>(std::move(m));
    } else if constexpr (npu_utils::FieldListed<IR> && npu_utils::FieldListed<M>) {
      return record_from<IR, M>(std::move(m));
    } else {
      static_assert(always_false_v<IR>, "no mirror form");
    }
  }
};

// A feed-buffer operation (either generation) whose message sets no member reads as a Slice at
// offset 0, never as a failure.
template <class IR, class SliceAt0, class M>
struct InitialOperationConv {
  static M to(IR&& v) { return oneof_to<IR, M>(std::move(v)); }
  static IR from(M&& m) {
    if (!m.inner) return SliceAt0{};
    return oneof_from<IR, M>(std::move(m));
  }
};

// A one-alternative variant stands for its alternative.
template <class T>
struct single_alternative {
  using type = T;
};
template <class A>
struct single_alternative<std::variant<A>> {
  using type = A;
};

// An optional IR value and its `Option…`-shaped oneof (1 none, 2 the value): none is written as
// member 1, never left out. Member 2 either holds the value in its one field (named after it) or
// is the value's own message.
template <class T, class M>
  requires Oneof<M> && (std::variant_size_v<members_t<M>> == 2) &&
           std::is_same_v<std::variant_alternative_t<0, members_t<M>>, pb::UnitMessage>
struct Conv<std::optional<T>, std::optional<M>> {
  using Some = std::variant_alternative_t<1, members_t<M>>;
  static constexpr bool kHolder = npu_utils::field_count_v<Some> == 1 && !is_variant_v<T>;
  using Value = typename single_alternative<T>::type;

  static std::optional<M> to(std::optional<T>&& v) {
    M m;
    if (!v) {
      m.inner.emplace(std::in_place_index<0>);
      return m;
    }
    if constexpr (kHolder) {
      constexpr auto f = npu_utils::field_at<0>(Some::record_fields());
      Some s{};
      f.get(s) = named(f.name, [&] { return FieldConv<T, field_t<Some, 0>>::to(std::move(*v)); });
      m.inner.emplace(std::in_place_index<1>, std::move(s));
    } else {
      m.inner.emplace(std::in_place_index<1>, FieldConv<Value, Some>::to(std::move(value_of(*v))));
    }
    return m;
  }

  static std::optional<T> from(std::optional<M>&& m) {
    if (!m) return std::nullopt;
    if (!m->inner) throw ProxyError::empty_object(std::string(M::path));
    if (m->inner->index() == 0) return std::nullopt;
    return named(M::path, [&]() -> std::optional<T> {
      Some& s = std::get<1>(*m->inner);
      if constexpr (kHolder) {
        constexpr auto f = npu_utils::field_at<0>(Some::record_fields());
        return named(f.name, [&] { return FieldConv<T, field_t<Some, 0>>::from(std::move(f.get(s))); });
      } else {
        return T(FieldConv<Value, Some>::from(std::move(s)));
      }
    });
  }

 private:
  static Value& value_of(T& v) {
    if constexpr (std::is_same_v<Value, T>) return v;
    else return std::get<0>(v);
  }
};

}  // namespace npu_ir::proxy::convert

// Declares, inside this namespace, that the field pair (IR, std::optional<M>) converts through
// the given out-of-line functions (the mirror's public conversions, defined in one unit each).
// Place it before any unit's first use of the pair. A partial specialisation rather than a full
// one, so that its bodies (and the moves of the message they make) are instantiated only in the
// units that convert a holder of the pair, not in every unit that includes the declaration.
#define NPU_OUT_OF_LINE(IR, M, to_call, from_call)                                   \
  template <class Opt>                                                               \
    requires std::is_same_v<Opt, std::optional<M>>                                   \
  struct OutOfLine<IR, Opt> : std::true_type {                                       \
    static Opt to(IR&& v) { return to_call(std::move(v)); }                          \
    static IR from(Opt&& m) { return from_call(std::move(m)); }                      \
  };
