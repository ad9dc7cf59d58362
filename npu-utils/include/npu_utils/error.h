// The root of every recoverable failure and of broken internal invariants.
#pragma once

#include <stdexcept>
#include <string>

namespace npu {

// A recoverable failure; what() is exactly the system's own message text.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 protected:
  // For subclasses that compute their text after construction.
  void set_message(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

// A broken internal invariant ("attempt to divide by zero", "assertion failed: ...").
// Thrown instead of aborting so that the Python module and the C interface can report it.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Ends the operation with a recoverable failure whose text is `message` (throws Error).
[[noreturn]] inline void fail(std::string message) { throw Error(std::move(message)); }
// Ends the operation on a broken invariant whose text is `message` (throws Panic).
[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

// Throws Panic("assertion failed: <text>") when cond is false.
inline void check_invariant(bool cond, const char* text) {
  if (!cond) throw Panic(std::string("assertion failed: ") + text);
}

}  // namespace npu
