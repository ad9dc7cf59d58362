// The steps every mirror conversion shares: naming a failing field, enums carried as their
// variant number, types carried as the bytes of their own message. Apart from member.h so that
// the record conversions need not parse the operator model (build cost).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_utils/proxy_error.h"

namespace npu_ir::proxy::operator_::detail {

using npu_utils::ProxyError;
using npu_utils::TryFromIntError;

// Runs a field conversion; its failure becomes TryFromError named after the field.
template <class F>
auto named(std::string_view name, F&& f) -> decltype(f()) {
  return npu_utils::with_context<npu_utils::FieldFailures::AnyIntNamed>(name, std::forward<F>(f));
}

// An enum carried as its variant number; an unknown number is InvalidIdent naming the enum.
template <class E>
struct EnumPath;
// Names the enum `scope E` by its mirror package's path `prefix` and its own name; every mirror
// family declares its enums' paths through this, inside this namespace.
#define NPU_ENUM_PATH(prefix, scope, E)                     \
  template <>                                               \
  struct EnumPath<scope E> {                                \
    static constexpr std::string_view path = prefix #E;     \
  };

template <class E>
E enum_from_number(int32_t v) {
  constexpr auto count = npu_enum_names(E{}).size();
  if (static_cast<uint32_t>(v) >= count) throw ProxyError::invalid_ident(std::string(EnumPath<E>::path));
  return static_cast<E>(v);
}

// Types that travel as the bytes of their own encoded message.
template <class T>
concept ByteCarried = requires(const T& v) {
  { v.to_proto_bytes() } -> std::convertible_to<std::vector<uint8_t>>;
};

template <class T>
inline constexpr bool is_vec_v = false;
template <class T, class A>
inline constexpr bool is_vec_v<std::vector<T, A>> = true;

}  // namespace npu_ir::proxy::operator_::detail
