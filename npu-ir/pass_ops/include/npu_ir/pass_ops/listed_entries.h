// The merge step of the kinded entry maps of vector pass evaluation: two maps fold into one map
// of value sets, an entry seen later replacing one seen earlier under the same key.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace npu_ir::pass_ops {

// One entry of a kinded map: its key, its kind (0 to 4) and, for kinds 1 and 2, maybe a set.
struct ListedEntry {
  uint64_t key = 0;
  uint8_t kind = 0;
  std::optional<std::unordered_set<uint64_t>> values;
};

using ListedSets = std::unordered_map<uint64_t, std::unordered_set<uint64_t>>;

// One for-each step: an entry of kind 1 or 2 that holds a set replaces whatever `target` holds
// under its key; every other entry is dropped without touching `target`. Never fails.
inline void insert_listed_entries(ListedSets& target, ListedEntry entry) {
  if ((entry.kind == 1 || entry.kind == 2) && entry.values) {
    target.insert_or_assign(entry.key, std::move(*entry.values));
  }
}

}  // namespace npu_ir::pass_ops
