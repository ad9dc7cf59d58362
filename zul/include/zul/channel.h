// Multi-producer channels: unbounded, with blocking and non-blocking receive, and failures when
// the other side is gone. A one-slot reply channel is a channel of which one message is sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "npu_utils/error.h"

namespace zul {

// A send into a channel whose receiver is gone.
class SendError : public ::npu::Error {
 public:
  SendError() : ::npu::Error("sending on a disconnected channel") {}
};
// A receive from an empty channel whose senders are all gone.
class RecvError : public ::npu::Error {
 public:
  RecvError() : ::npu::Error("receiving on an empty and disconnected channel") {}
};

namespace channel_detail {
// A first-in first-out list that allocates nothing before its first item (most channels are reply
// channels that carry one message, for which a deque would allocate two blocks up front). The
// taken front is dropped once it outweighs the rest, so a channel that never drains stays bounded.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push_back(T item) { items_.push_back(std::move(item)); }
  T pop_front() {
    T item = std::move(items_[head_]);
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return item;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  Fifo<T> items;
  size_t senders = 0;
  bool receiver = true;
};
}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Errors: SendError when the receiver is gone (the item is dropped).
  void send(T item) const {
    if (!s_) throw SendError();
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver) throw SendError();
      s_->items.push_back(std::move(item));
    }
    s_->cv.notify_one();
  }
  void reset() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

 private:
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until an item arrives. Errors: RecvError when empty and every sender is gone.
  T recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (s_->items.empty()) throw RecvError();
    return s_->items.pop_front();
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return s_->items.pop_front();
  }
  bool is_empty() const {
    std::lock_guard lock(s_->mu);
    return s_->items.empty();
  }
  // Empty, and no sender is left to fill it.
  bool is_disconnected() const {
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }
  // Refuses every later send and drops what is queued.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver = false;
    s_->items.clear();
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zul
