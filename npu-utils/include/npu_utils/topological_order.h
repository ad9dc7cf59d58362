// Kahn's topological order of nodes 0 to n - 1, the one walk of every graph's order: which of the
// ready nodes goes next is the caller's (ONNX Runtime's order, the IR's, a memory-minded one).
#pragma once

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace npu_utils {

// Next, the node made ready last (a stack); of those ready at the start, the first.
class LastReadyFirst {
 public:
  void start(const std::vector<std::size_t>& ready) { stack_.assign(ready.rbegin(), ready.rend()); }
  void push(std::size_t n) { stack_.push_back(n); }
  bool empty() const { return stack_.empty(); }
  std::size_t pop() {
    const std::size_t n = stack_.back();
    stack_.pop_back();
    return n;
  }

 private:
  std::vector<std::size_t> stack_;
};

// Next, the node made ready first (a queue; those ready at the start by index): ONNX Runtime's
// order of a graph's nodes.
class FirstReadyFirst {
 public:
  void start(const std::vector<std::size_t>& ready) { queue_ = ready; }
  void push(std::size_t n) { queue_.push_back(n); }
  bool empty() const { return next_ == queue_.size(); }
  std::size_t pop() { return queue_[next_++]; }

 private:
  std::vector<std::size_t> queue_;
  std::size_t next_ = 0;
};

// Next, the ready node of least index.
class LeastIndexFirst {
 public:
  void start(const std::vector<std::size_t>& ready) { ready_.insert(ready.begin(), ready.end()); }
  void push(std::size_t n) { ready_.insert(n); }
  bool empty() const { return ready_.empty(); }
  std::size_t pop() { return ready_.extract(ready_.begin()).value(); }

 private:
  std::set<std::size_t> ready_;
};

// Next, the ready node of least key(n), the lower index of equal keys.
template <class Key>
class LeastKeyFirst {
 public:
  explicit LeastKeyFirst(Key key) : key_(std::move(key)) {}
  void start(const std::vector<std::size_t>& ready) {
    for (std::size_t n : ready) push(n);
  }
  void push(std::size_t n) { ready_.insert({key_(n), n}); }
  bool empty() const { return ready_.empty(); }
  std::size_t pop() {
    const std::size_t n = ready_.begin()->second;
    ready_.erase(ready_.begin());
    return n;
  }

 private:
  Key key_;
  std::set<std::pair<decltype(std::declval<const Key&>()(std::size_t{})), std::size_t>> ready_;
};

// The nodes, each after every node with an edge to it: `pending[n]` is n's count of incoming edges
// (an edge counted as often as it is given), `successors(k, to)` calls `to(m)` for each edge from k
// to m, and `ready` chooses among the nodes whose edges have all been walked. Shorter than
// `pending` when the graph has a cycle (its nodes, and those after them, are left out).
template <class Ready, class Successors>
std::vector<std::size_t> kahn_order(std::vector<std::size_t> pending, const Successors& successors, Ready ready) {
  std::vector<std::size_t> order;
  order.reserve(pending.size());
  for (std::size_t n = 0; n < pending.size(); ++n) {
    if (pending[n] == 0) order.push_back(n);
  }
  ready.start(order);
  order.clear();
  while (!ready.empty()) {
    const std::size_t n = ready.pop();
    order.push_back(n);
    successors(n, [&](std::size_t to) {
      if (--pending[to] == 0) ready.push(to);
    });
  }
  return order;
}

}  // namespace npu_utils
