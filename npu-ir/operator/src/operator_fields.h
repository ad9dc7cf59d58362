// Generic per-field operations over the kind records: tensor collection,
// attribute equality and the debug and display forms of field values.
#pragma once

#include <cmath>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "npu_ir/operator.h"
#include "npu_utils/text.h"

namespace npu_ir::fields {

// These traits match the unqualified type: a const vector gives false. Callers pass a V deduced
// from a const reference, which has no const left.
template <class T> inline constexpr bool is_vector_v = false;
template <class T, class A> inline constexpr bool is_vector_v<std::vector<T, A>> = true;
template <class T> inline constexpr bool is_optional_v = false;
template <class T> inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T> inline constexpr bool is_pair_v = false;
template <class A, class B> inline constexpr bool is_pair_v<std::pair<A, B>> = true;

inline bool is_input_role(FieldRole r) {
  return r == FieldRole::F || r == FieldRole::FX || r == FieldRole::I || r == FieldRole::IX;
}

// Calls f with every tensor slot a field value names, in order.
template <class V, class F>
void for_each_tensor(V& v, F&& f) {
  using D = std::remove_const_t<V>;
  // D drops const, so one body serves reading and rewriting: f receives a reference to the slot
  // itself. Field types without a branch name no tensor here and are passed over silently, so a
  // new type that holds tensor indices needs its own.
  if constexpr (std::is_same_v<D, TensorIndex>) {
    f(v);
  } else if constexpr (std::is_same_v<D, std::vector<TensorIndex>>) {
    for (auto& t : v) f(t);
  } else if constexpr (std::is_same_v<D, std::optional<TensorIndex>>) {
    if (v) f(*v);
  } else if constexpr (std::is_same_v<D, BroadcastType>) {
    // The bitmap index has meaning for a custom broadcast alone; otherwise f must not see it.
    if (v.is_custom()) f(v.snoop_bitmap);
  } else if constexpr (std::is_same_v<D, op::PassScratchL>) {
    for (auto& p : v) f(p.second);
  }
}

// Attribute equality: floats equal when both NaN or IEEE-equal; lists, options and pairs element
// by element; Clipping by its two floats; everything else by ==.
template <class V>
bool attr_eq(const V& a, const V& b) {
  if constexpr (std::is_floating_point_v<V>) {
    // NaN matches NaN here, unlike with plain ==, so an operator with a NaN attribute can equal
    // its copy. 0.0 and -0.0 are equal.
    return a == b || (std::isnan(a) && std::isnan(b));
  } else if constexpr (is_vector_v<V>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!attr_eq(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (is_optional_v<V>) {
    if (a.has_value() != b.has_value()) return false;
    // Both sides agree on having a value by now, so testing a is enough before dereferencing both.
    return !a || attr_eq(*a, *b);
  } else if constexpr (is_pair_v<V>) {
    return attr_eq(a.first, b.first) && attr_eq(a.second, b.second);
  } else if constexpr (std::is_same_v<V, Clipping>) {
    // Goes through attr_eq so that NaN bounds follow the float rule above.
    return attr_eq(a.min, b.min) && attr_eq(a.max, b.max);
  } else if constexpr (std::is_same_v<V, SubGraph>) {
    // A sub-graph is unequal to everything, itself included, in line with operator== on options.
    return false;
  } else if constexpr (std::is_same_v<V, PassOps>) {
    return pass_ops_equal(a, b);
  } else {
    return a == b;
  }
}

template <class V>
concept HasDebugMember = requires(const V& v) { { v.debug() } -> std::convertible_to<std::string_view>; };

// Debug form of a field value.
template <class V>
void debug_value(npu_utils::Formatter& f, const V& v) {
  // Tested first, so a type's own debug form wins over the special cases below.
  if constexpr (npu_utils::HasMemberDebug<V> || npu_utils::HasFreeDebug<V>) {
    npu_utils::write_debug(f, v);
  } else if constexpr (std::is_same_v<V, Axis>) {
    f.write(v.long_name());
  } else if constexpr (std::is_same_v<V, Buffer>) {
    // The valid bytes in groups of at most 20, each a list followed by a line feed.
    auto bytes = v.as_bytes();
    // 45 bytes give lists of 20, 20 and 5. An empty buffer writes nothing, not even an empty list.
    for (std::size_t i = 0; i < bytes.size(); i += 20) {
      auto l = f.debug_list();
      for (std::size_t j = i; j < bytes.size() && j < i + 20; ++j) l.entry(static_cast<unsigned>(bytes[j]));
      l.finish();
      f.write("\n");
    }
  } else if constexpr (HasDebugMember<V>) {
    f.write(std::string_view(v.debug()));
  } else if constexpr (is_vector_v<V>) {
    auto l = f.debug_list();
    // Elements come back through debug_value rather than write_debug, so that an Axis in a list is
    // still written by its long name. Optionals and pairs do the same.
    for (const auto& e : v) l.entry_with([&](npu_utils::Formatter& g) { debug_value(g, e); });
    l.finish();
  } else if constexpr (is_optional_v<V>) {
    if (v) {
      f.debug_tuple("Some").field_with([&](npu_utils::Formatter& g) { debug_value(g, *v); }).finish();
    } else {
      f.write("None");
    }
  } else if constexpr (is_pair_v<V>) {
    // The empty name leaves just the two values as an unnamed tuple.
    auto t = f.debug_tuple("");
    t.field_with([&](npu_utils::Formatter& g) { debug_value(g, v.first); });
    t.field_with([&](npu_utils::Formatter& g) { debug_value(g, v.second); });
    t.finish();
  } else {
    npu_utils::write_debug(f, v);
  }
}

template <class V>
concept HasToString = requires(const V& v) { { v.to_string() } -> std::convertible_to<std::string>; };

// Display form of a field value inside an operator's display text.
template <class V>
void display_value(npu_utils::Formatter& f, const V& v) {
  // The order of the branches decides the form: these two types take their debug form even if they
  // also have a display form.
  if constexpr (std::is_same_v<V, Padding> || std::is_same_v<V, PadValue>) {
    debug_value(f, v);
  } else if constexpr (std::is_same_v<V, std::vector<CastType>>) {
    // Cast types are written one after another with no brackets or separator, so this case has to
    // precede the general vector case.
    for (CastType c : v) npu_utils::write_display(f, c);
  } else if constexpr (is_vector_v<V>) {
    debug_value(f, v);
  } else if constexpr (npu_utils::HasMemberDisplay<V> || npu_utils::HasFreeDisplay<V>) {
    npu_utils::write_display(f, v);
  } else if constexpr (std::is_same_v<V, AxisIndex>) {
    f.write(std::to_string(v.value));
  } else if constexpr (HasToString<V>) {
    f.write(v.to_string());
  } else if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string>) {
    npu_utils::write_display(f, v);
  } else {
    // Last resort for types with no display form, optionals and pairs among them unless a branch
    // above takes them.
    debug_value(f, v);
  }
}

}  // namespace npu_ir::fields
