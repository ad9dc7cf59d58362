// Buffers kept from call to call on a thread: a small kernel's allocations cost as much as its
// work. A nested or re-entrant use on the same thread gets a fresh set instead of the kept one.
#pragma once

#include <cstddef>

namespace npu_utils {

// S holds the buffers (vectors that keep their capacity) and tells their size by `bytes()`; a
// set grown past `keep_bytes` is released after the call rather than kept.
template <class S>
class ThreadScratch {
 public:
  explicit ThreadScratch(std::size_t keep_bytes) : keep_(keep_bytes) {
    Slot& s = slot();
    if (!s.busy) {
      s.busy = true;
      kept_ = &s;
      value_ = &s.value;
    } else {
      value_ = &own_;
    }
  }
  ~ThreadScratch() {
    if (kept_ == nullptr) return;
    if (kept_->value.bytes() > keep_) kept_->value = S{};
    kept_->busy = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  S& operator*() const { return *value_; }
  S* operator->() const { return value_; }

 private:
  struct Slot {
    S value;
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  std::size_t keep_;
  Slot* kept_ = nullptr;
  S own_;
  S* value_ = nullptr;
};

}  // namespace npu_utils
