// Overflow-checked size arithmetic and small text helpers shared by the shape sources.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "npu_utils/error.h"

namespace npu_ir_common::detail {

[[noreturn]] inline void panic(std::string text) { throw npu::Panic(std::move(text)); }

inline uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) panic("attempt to multiply with overflow");
  return r;
}
inline uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) panic("attempt to add with overflow");
  return r;
}
inline uint64_t sub(uint64_t a, uint64_t b) {
  if (b > a) panic("attempt to subtract with overflow");
  return a - b;
}
inline uint64_t div(uint64_t a, uint64_t b) {
  if (b == 0) panic("attempt to divide by zero");
  return a / b;
}
inline uint64_t rem(uint64_t a, uint64_t b) {
  if (b == 0) panic("attempt to calculate the remainder with a divisor of zero");
  return a % b;
}
inline int64_t smul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) panic("attempt to multiply with overflow");
  return r;
}
inline int64_t sadd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) panic("attempt to add with overflow");
  return r;
}
inline int64_t to_signed(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    panic("out of range integral type conversion attempted");
  return static_cast<int64_t>(v);
}
inline uint64_t to_unsigned(int64_t v) {
  if (v < 0) panic("out of range integral type conversion attempted");
  return static_cast<uint64_t>(v);
}
// Smallest power of two not below x (1 for 0 and 1); Panic above 2^63.
inline uint64_t npot(uint64_t x) {
  if (x <= 1) return 1;
  if (x > (uint64_t{1} << 63)) panic("next power of two overflows");
  uint64_t p = 1;
  while (p < x) p <<= 1;
  return p;
}
inline bool is_pow2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }
// ceil(x / a) * a; Panic for a = 0 and on overflow.
inline uint64_t align(uint64_t x, uint64_t a) {
  if (a == 0) panic("assertion failed: alignment != 0");
  return mul(div(add(x, a - 1), a), a);
}
inline uint64_t ceil_div(uint64_t x, uint64_t n) { return div(add(x, sub(n, 1)), n); }
inline uint64_t product(std::span<const uint64_t> v) {
  uint64_t p = 1;
  for (uint64_t x : v) p = mul(p, x);
  return p;
}

// "[a, b, c]" with the entries in decimal.
template <class T>
std::string list_text(std::span<const T> v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}
inline std::string list_text(const std::vector<uint64_t>& v) { return list_text<uint64_t>(v); }

// Quoted, escaped text as in debug forms.
std::string quoted(std::string_view s);

}  // namespace npu_ir_common::detail
