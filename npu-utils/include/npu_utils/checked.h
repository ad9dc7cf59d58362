// Overflow-checked integer arithmetic for the whole tree: the operations and their failure texts
// live here once; the caller only says what an overflow means where it computes.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "npu_utils/error.h"

namespace npu_utils {

// The system's own texts for failed integer arithmetic.
inline constexpr const char* kAddOverflow = "attempt to add with overflow";
inline constexpr const char* kSubOverflow = "attempt to subtract with overflow";
inline constexpr const char* kMulOverflow = "attempt to multiply with overflow";
inline constexpr const char* kNegOverflow = "attempt to negate with overflow";
inline constexpr const char* kDivOverflow = "attempt to divide with overflow";
inline constexpr const char* kRemOverflow = "attempt to calculate the remainder with overflow";
inline constexpr const char* kDivByZero = "attempt to divide by zero";
inline constexpr const char* kRemByZero = "attempt to calculate the remainder with a divisor of zero";
inline constexpr const char* kIntConversion = "out of range integral type conversion attempted";

// The platform's integer-conversion error: "out of range integral type conversion attempted".
class TryFromIntError : public npu::Error {
 public:
  TryFromIntError() : npu::Error(kIntConversion) {}
};

// Checked integer operations whose every failure throws Failure(text) with the texts above.
// The operation type R is the one given (`add<std::int32_t>(a, b)`) or else the common type of
// the operands; an operand that R cannot hold is an integer-conversion failure, never a wrap.
// Use through panic_checked (a broken invariant of the caller) or fail_checked (a value that
// stored or outside input can reach).
template <class Failure>
struct CheckedArithmetic {
  template <class R, class A, class B>
  using Op = std::conditional_t<std::is_void_v<R>, std::common_type_t<A, B>, R>;

  // v as To; when To cannot hold it, the integer-conversion error where failures are errors,
  // else Failure(kIntConversion).
  template <std::integral To, std::integral From>
  static To narrow(From v) {
    if (!std::in_range<To>(v)) {
      if constexpr (std::is_same_v<Failure, npu::Error>) throw TryFromIntError();
      else throw Failure(std::string(kIntConversion));
    }
    return static_cast<To>(v);
  }
  static std::int64_t to_i64(std::integral auto v) { return narrow<std::int64_t>(v); }
  static std::uint64_t to_u64(std::integral auto v) { return narrow<std::uint64_t>(v); }

  template <class R = void, std::integral A, std::integral B>
  static Op<R, A, B> add(A a, B b) {
    return apply<Op<R, A, B>>(a, b, kAddOverflow, [](auto x, auto y, auto* r) { return __builtin_add_overflow(x, y, r); });
  }
  template <class R = void, std::integral A, std::integral B>
  static Op<R, A, B> sub(A a, B b) {
    return apply<Op<R, A, B>>(a, b, kSubOverflow, [](auto x, auto y, auto* r) { return __builtin_sub_overflow(x, y, r); });
  }
  template <class R = void, std::integral A, std::integral B>
  static Op<R, A, B> mul(A a, B b) {
    return apply<Op<R, A, B>>(a, b, kMulOverflow, [](auto x, auto y, auto* r) { return __builtin_mul_overflow(x, y, r); });
  }
  // Truncating division.
  template <class R = void, std::integral A, std::integral B>
  static Op<R, A, B> div(A a, B b) {
    return divide<Op<R, A, B>>(a, b, kDivByZero, kDivOverflow, [](auto x, auto y) { return x / y; });
  }
  template <class R = void, std::integral A, std::integral B>
  static Op<R, A, B> rem(A a, B b) {
    return divide<Op<R, A, B>>(a, b, kRemByZero, kRemOverflow, [](auto x, auto y) { return x % y; });
  }
  template <std::signed_integral T>
  static T neg(T a) {
    if (a == std::numeric_limits<T>::min()) throw Failure(std::string(kNegOverflow));
    return -a;
  }
  // Product of the values of a range (1 for none), in unsigned 64 bits.
  template <class Range>
  static std::uint64_t product(const Range& values) {
    std::uint64_t p = 1;
    for (const auto& v : values) p = mul<std::uint64_t>(p, v);
    return p;
  }
  // Smallest power of two not below x (1 for 0 and 1); the addition fails above 2^63.
  static std::uint64_t next_power_of_two(std::uint64_t x) {
    if (x <= 1) return 1;
    if (x > (std::uint64_t{1} << 63)) throw Failure(std::string(kAddOverflow));
    return std::uint64_t{1} << (64 - __builtin_clzll(x - 1));
  }

 private:
  // op(x, y, &r) is one of the overflow builtins; both operands are first taken as T.
  template <class T, class A, class B, class F>
  static T apply(A a, B b, const char* overflow, F op) {
    T r;
    if (op(narrow<T>(a), narrow<T>(b), &r)) throw Failure(std::string(overflow));
    return r;
  }
  template <class T, class A, class B, class F>
  static T divide(A a, B b, const char* by_zero, const char* overflow, F op) {
    const T x = narrow<T>(a), y = narrow<T>(b);
    if (y == 0) throw Failure(std::string(by_zero));
    if constexpr (std::is_signed_v<T>)
      if (x == std::numeric_limits<T>::min() && y == -1) throw Failure(std::string(overflow));
    return op(x, y);
  }
};

// For values the program derived itself: an overflow is a broken invariant (npu::Panic).
using panic_checked = CheckedArithmetic<npu::Panic>;
// For values that stored or outside input can reach: an overflow is an npu::Error.
using fail_checked = CheckedArithmetic<npu::Error>;

// *r = a op b wrapped, returning whether it overflowed: for hot loops that note an overflow
// and redo the work through the checked forms above to report it.
template <std::integral T>
bool overflowing_sub(T a, std::type_identity_t<T> b, T* r) { return __builtin_sub_overflow(a, b, r); }
template <std::integral T>
bool overflowing_mul(T a, std::type_identity_t<T> b, T* r) { return __builtin_mul_overflow(a, b, r); }
template <std::integral T>
bool overflowing_add(T a, std::type_identity_t<T> b, T* r) { return __builtin_add_overflow(a, b, r); }

// a + b and a * b as a probe: nullopt where the result does not fit T, for callers that take
// another road on overflow instead of failing.
template <std::integral T>
std::optional<T> try_add(T a, std::type_identity_t<T> b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
std::optional<T> try_mul(T a, std::type_identity_t<T> b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a + b and a * b held at the largest value instead of wrapping, for bounds that only need to
// compare above a limit.
template <std::unsigned_integral T>
T saturating_add(T a, std::type_identity_t<T> b) {
  return try_add(a, b).value_or(std::numeric_limits<T>::max());
}
template <std::unsigned_integral T>
T saturating_mul(T a, std::type_identity_t<T> b) {
  return try_mul(a, b).value_or(std::numeric_limits<T>::max());
}

// A float converted to the integer type I as a cast that cannot fail: truncated toward zero,
// held at I's bounds beyond them (infinities included), NaN giving 0. Callers that round first
// pass the rounded value.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F v) {
  if (v != v) return 0;  // NaN
  // The bounds as F: a maximum that F cannot hold rounds up to the power of two above it, so
  // that every value from there on saturates; the minimum (0 or -2^n) is exact.
  if (v >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  if (v <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}
// An integer converted to I, held at I's bounds when it does not fit.
template <std::integral I, std::integral V>
constexpr I saturating_cast(V v) {
  if (std::cmp_less(v, std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (std::cmp_greater(v, std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

}  // namespace npu_utils
