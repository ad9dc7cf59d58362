// A process-wide value made once whose making may fail: the failure is kept and given to every
// caller, so that a broken configuration reads the same on the first and on every later call.
#pragma once

#include <exception>
#include <optional>
#include <utility>

namespace npu_utils {

// Holds what `make()` returned, or the exception it threw. Meant for a function-local static:
// concurrent first callers then wait for the one making.
template <class T>
class MadeOnce {
 public:
  template <class Make>
  explicit MadeOnce(Make&& make) {
    try {
      value_.emplace(std::forward<Make>(make)());
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  // The value; rethrows the making's exception when it failed.
  const T& get() const {
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }

 private:
  std::optional<T> value_;
  std::exception_ptr failure_;
};

}  // namespace npu_utils
