// A channel with many senders and many receivers, bounded or not: a send waits while it is full
// and fails once every receiver has left; a receive waits while it is empty and ends once every
// sender has left and it is drained. Items still queued when the last receiver leaves go back to
// it: the caller answers or drops them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace zul {

enum class PipeStatus { Item, Empty, Timeout, Closed };

template <class T>
class Pipe {
 public:
  explicit Pipe(std::optional<size_t> capacity = std::nullopt) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void remove_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) not_empty_.notify_all();
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  // The items still queued when this was the last receiver (senders fail from then on), taken
  // under the same lock so that none slips in between.
  std::deque<T> remove_receiver() {
    std::deque<T> left;
    std::lock_guard lock(mu_);
    if (--receivers_ == 0) left.swap(items_);
    not_full_.notify_all();
    return left;
  }

  // From now on a send never waits for room. For a pipe whose receivers may read only after its
  // senders end: a session destroyed with more runs queued than its results' queue holds.
  void unbound() {
    std::lock_guard lock(mu_);
    capacity_.reset();
    not_full_.notify_all();
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Receivers blocked in recv now: once a test sees one, a send it makes wakes that caller rather
  // than queueing ahead of its wait.
  size_t receivers_waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  // False when no receiver is left (the item is dropped).
  bool send(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return receivers_ == 0 || !capacity_ || items_.size() < *capacity_; });
    if (receivers_ == 0) return false;
    items_.push_back(std::move(item));
    // Woken after the unlock, a receiver does not block at once on the lock still held here.
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; nothing once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    if (items_.empty() && senders_ != 0) {
      ++waiting_;
      not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
      --waiting_;
    }
    return take(lock);
  }

  // Item, Empty (open, nothing yet) or Closed.
  PipeStatus try_recv(std::optional<T>& out) {
    std::unique_lock lock(mu_);
    const PipeStatus empty = senders_ == 0 ? PipeStatus::Closed : PipeStatus::Empty;
    out = take(lock);
    return out ? PipeStatus::Item : empty;
  }

  // Item, Timeout or Closed.
  PipeStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || senders_ == 0; });
    const PipeStatus empty = senders_ == 0 ? PipeStatus::Closed : PipeStatus::Timeout;
    out = take(lock);
    return out ? PipeStatus::Item : empty;
  }

 private:
  // Takes the front item and releases the lock; a sender waiting for room is woken after it.
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> r(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return r;
  }

  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  std::optional<size_t> capacity_;
  size_t senders_ = 0;
  size_t receivers_ = 0;
  size_t waiting_ = 0;
};

}  // namespace zul
