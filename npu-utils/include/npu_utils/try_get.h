// Keyed access that fails with a fixed-text error instead of stopping: TryGet for lists and maps.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu_utils/error.h"

namespace npu_utils {

// The error of a lookup that missed; what() is the fixed text.
class TryGetError : public npu::Error {
 public:
  using npu::Error::Error;
};

namespace try_get_detail {
// Position of an index value: its index() member, or the plain number.
template <class I>
std::size_t position(const I& i) {
  if constexpr (requires { i.index(); }) {
    return static_cast<std::size_t>(i.index());
  } else {
    return static_cast<std::size_t>(i);
  }
}
// Debug form of a key: debug_string(key) found by argument-dependent lookup, or the number.
template <class K>
std::string debug_text(const K& k) {
  if constexpr (requires { debug_string(k); }) {
    return debug_string(k);
  } else {
    return std::to_string(k);
  }
}
}  // namespace try_get_detail

// The element of `list` at the index's position, or TryGetError
// "index out of bounds: the len is {len} but the index is {index debug form}".
template <class T, class A, class I>
const T& try_get(const std::vector<T, A>& list, const I& index) {
  std::size_t pos = try_get_detail::position(index);
  if (pos >= list.size()) {
    throw TryGetError("index out of bounds: the len is " + std::to_string(list.size()) +
                      " but the index is " + try_get_detail::debug_text(index));
  }
  return list[pos];
}

// Mutable twin of try_get for lists; same error.
template <class T, class A, class I>
T& try_get_mut(std::vector<T, A>& list, const I& index) {
  return const_cast<T&>(try_get(static_cast<const std::vector<T, A>&>(list), index));
}

// The value stored under `key`, or TryGetError "no element exists for {key debug form}".
template <class K, class V, class H, class E, class A>
const V& try_get(const std::unordered_map<K, V, H, E, A>& map, const K& key) {
  auto it = map.find(key);
  if (it == map.end()) {
    throw TryGetError("no element exists for " + try_get_detail::debug_text(key));
  }
  return it->second;
}

// Mutable twin of try_get for hash maps; same error.
template <class K, class V, class H, class E, class A>
V& try_get_mut(std::unordered_map<K, V, H, E, A>& map, const K& key) {
  auto it = map.find(key);
  if (it == map.end()) {
    throw TryGetError("no element exists for " + try_get_detail::debug_text(key));
  }
  return it->second;
}

}  // namespace npu_utils
