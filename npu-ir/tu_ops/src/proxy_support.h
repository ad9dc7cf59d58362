// Conversion helpers from mirror messages: field-named wrapping of every failure kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "npu_utils/error.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/overloaded.h"

namespace npu_ir::tu_ops::detail {

using npu_utils::Overloaded;

// Runs f; a failure becomes ProxyError TryFromError named `name` whose source is the failure
// (a protobuf decode error first becomes its ProxyError variant).
template <class F>
auto convert_field(std::string_view name, F&& f) -> decltype(f()) {
  return npu_utils::with_context<npu_utils::FieldFailures::Any>(name, std::forward<F>(f));
}

// The variant index of a choice enum read from a protobuf int32: values are compared as
// unsigned numbers with the count, so negative values fail like too-large ones.
inline bool enum_number_ok(std::int32_t v, std::uint32_t count) { return static_cast<std::uint32_t>(v) < count; }

// A record of type To whose fields are copied one to one, in declaration order, from a record
// of another type with the same field list (an IR variant and its mirror member message).
template <class To, class From>
To copy_fields(const From& from) {
  constexpr auto to_fields = To::record_fields();
  constexpr auto from_fields = From::record_fields();
  static_assert(std::tuple_size_v<decltype(to_fields)> == std::tuple_size_v<decltype(from_fields)>);
  To to{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((npu_utils::field_at<I>(to_fields).get(to) = npu_utils::field_at<I>(from_fields).get(from)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(to_fields)>>{});
  return to;
}

// The alternative of To at the index of from's alternative, its fields copied (both variants
// list their alternatives in the same order).
template <class To, class From>
To copy_variant(const From& from) {
  static_assert(std::variant_size_v<To> == std::variant_size_v<From>);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    To out;
    ((from.index() == I
          ? (out = To(std::in_place_index<I>, copy_fields<std::variant_alternative_t<I, To>>(std::get<I>(from))), 0)
          : 0),
     ...);
    return out;
  }(std::make_index_sequence<std::variant_size_v<To>>{});
}

}  // namespace npu_ir::tu_ops::detail
