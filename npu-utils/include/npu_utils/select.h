// Selections of list entries by fixed predicates, keeping the entries' order; the kept entries
// are copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "npu_utils/error.h"

namespace npu_utils {

// The records of `first` and then of `second` whose `name` equals one of `names` (byte-wise).
template <class Record, class Names>
std::vector<Record> select_named(std::span<const Record> first, std::span<const Record> second, const Names& names) {
  std::vector<Record> kept;
  auto wanted = [&](const Record& r) {
    return std::any_of(std::begin(names), std::end(names),
                       [&](const auto& n) { return std::string_view(r.name) == std::string_view(n); });
  };
  for (const Record& r : first)
    if (wanted(r)) kept.push_back(r);
  for (const Record& r : second)
    if (wanted(r)) kept.push_back(r);
  return kept;
}

// What a typed selection keeps: records of one type, of any of several types, or none at all.
template <class Type>
using TypeFilter = std::variant<std::monostate, Type, std::vector<Type>>;

// The records whose `type` passes `filter`, each paired in step with the next item of `a` and
// of `b` (one item per kept record, in order). npu::Error when a sequence runs out before the
// kept records do.
template <class Record, class Type, class A, class B>
std::vector<std::tuple<Record, A, B>> select_typed(std::span<const Record> records, const TypeFilter<Type>& filter,
                                                   std::span<const A> a, std::span<const B> b) {
  auto passes = [&](const Record& r) {
    if (const Type* one = std::get_if<Type>(&filter)) return r.type == *one;
    if (const auto* many = std::get_if<std::vector<Type>>(&filter))
      return std::find(many->begin(), many->end(), r.type) != many->end();
    return false;
  };
  std::vector<std::tuple<Record, A, B>> kept;
  for (const Record& r : records) {
    if (!passes(r)) continue;
    const std::size_t k = kept.size();
    if (k >= a.size() || k >= b.size())
      throw npu::Error("the paired sequences hold fewer items than the selected records");
    kept.emplace_back(r, a[k], b[k]);
  }
  return kept;
}

}  // namespace npu_utils
