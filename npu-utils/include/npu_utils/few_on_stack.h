// A short list of values on the stack: a call that lists a few things (a join's inputs, a slice's
// axes) allocated a vector for them on every call, as much as its work where the tensors are small.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace npu_utils {

// n values of T, default-initialised (a pointer's left as it came: the caller writes each before
// it reads it): on the stack up to N of them, in a vector past that.
template <class T, std::size_t N>
class FewOnStack {
 public:
  explicit FewOnStack(std::size_t n)
      : more_(n > N ? n : 0), values_(n > N ? std::span<T>(more_) : std::span<T>(kept_.data(), n)) {}
  FewOnStack(const FewOnStack&) = delete;  // the span points into this object
  FewOnStack& operator=(const FewOnStack&) = delete;

  std::span<T> span() const { return values_; }
  T& operator[](std::size_t i) const { return values_[i]; }
  std::size_t size() const { return values_.size(); }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

 private:
  std::array<T, N> kept_;
  std::vector<T> more_;
  std::span<T> values_;
};

}  // namespace npu_utils
