// What the process's plans made, kept for the plans after by what decides it (the code tables'
// pair tables: npu_eval's methods and the keep-float search's trials plan the same operators
// again). A hash index over the most recent ones, so that a plan of thousands of operators finds
// each in a few comparisons, not a scan of all; the oldest go first past a count, and past a
// count of heavy ones (a pair table's 65536 entries). One lock: plans made side by side share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace npu_executor_common::calculate::graph {

template <class Key, class Value>
class KeptByKey {
 public:
  KeptByKey(std::size_t most, std::size_t most_heavy) : most_(most), most_heavy_(most_heavy) {}

  // The value kept under `key`, whose hash is `hash` (keys of one hash are told apart by ==).
  std::optional<Value> find(const Key& key, std::uint64_t hash) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const Entry* e = entry(key, hash)) return e->value;
    return std::nullopt;
  }
  // Keeps `value` under `key` unless a value is kept under it already; whether it did.
  bool keep(Key key, std::uint64_t hash, Value value, bool heavy) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (entry(key, hash)) return false;
    kept_.push_back({std::move(key), hash, std::move(value), heavy});
    index_.emplace(hash, &kept_.back());  // a deque's elements stay where they are as it grows at its ends
    heavy_ += heavy ? 1 : 0;
    while (kept_.size() > most_ || heavy_ > most_heavy_) {
      const Entry& oldest = kept_.front();
      for (auto [at, end] = index_.equal_range(oldest.hash); at != end; ++at) {
        if (at->second == &oldest) {
          index_.erase(at);
          break;
        }
      }
      heavy_ -= oldest.heavy ? 1 : 0;
      kept_.pop_front();
    }
    return true;
  }
  std::size_t size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }

 private:
  struct Entry {
    Key key;
    std::uint64_t hash;
    Value value;
    bool heavy;
  };
  const Entry* entry(const Key& key, std::uint64_t hash) const {
    for (auto [at, end] = index_.equal_range(hash); at != end; ++at)
      if (at->second->key == key) return at->second;
    return nullptr;
  }

  const std::size_t most_, most_heavy_;
  mutable std::mutex mutex_;
  std::deque<Entry> kept_;  // oldest first
  std::unordered_multimap<std::uint64_t, const Entry*> index_;
  std::size_t heavy_ = 0;
};

}  // namespace npu_executor_common::calculate::graph
