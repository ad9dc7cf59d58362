// Overflow-checked size arithmetic and error helpers shared by the tensor-unit sources.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops {

// A recoverable failure of a stage: npu::Error with the system's text.
[[noreturn]] inline void fail(const std::string& text) { throw npu::Error(text); }
// A number as error texts write it.
inline std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace npu_ir::tu_ops

namespace npu_ir::tu_ops::detail {

// Size arithmetic: an overflow is a broken invariant (npu::Panic). Unsigned only, so that
// literal operands pick no other overload.
inline std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return npu_utils::nd_checked::mul(a, b); }
inline std::uint64_t add(std::uint64_t a, std::uint64_t b) { return npu_utils::nd_checked::add(a, b); }
// ceil(x / a) * a for a > 0; Panic on overflow.
inline std::uint64_t align_up(std::uint64_t x, std::uint64_t a) {
  if (a == 0) throw npu::Panic("attempt to divide by zero");
  std::uint64_t q = x / a + (x % a != 0 ? 1 : 0);
  return mul(q, a);
}
// 32-bit value arithmetic of the evaluations: an overflow is an npu::Error.
inline std::int32_t add_i32(std::int32_t a, std::int32_t b) {
  std::int32_t r;
  if (__builtin_add_overflow(a, b, &r)) throw npu::Error("attempt to add with overflow");
  return r;
}
inline std::int32_t sub_i32(std::int32_t a, std::int32_t b) {
  std::int32_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw npu::Error("attempt to subtract with overflow");
  return r;
}
inline std::int32_t mul_i32(std::int32_t a, std::int32_t b) {
  std::int32_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw npu::Error("attempt to multiply with overflow");
  return r;
}
// Elements of `bits`-bit values held by `bytes` bytes (rounded down).
inline std::uint64_t elements_per_bytes(std::uint64_t bytes, std::uint32_t bits) {
  if (bits == 0) throw npu::Panic("attempt to divide by zero");
  return mul(bytes, 8) / bits;
}

// The text a debug form shows for a derived value that could not be computed.
inline std::string error_placeholder(const std::exception& e) {
  return "Err(" + npu_utils::quoted(e.what()) + ")";
}

// Writes the debug form of compute()'s result, or the placeholder when it throws: debug texts of
// records whose derived values cannot be computed must still print.
template <class F>
void write_debug_or_error(npu_utils::Formatter& f, F&& compute) {
  std::string text;
  try {
    text = npu_utils::debug_string(compute(), f.spec());
  } catch (const std::exception& e) {
    text = error_placeholder(e);
  }
  f.write(text);
}

// The field_with body that writes compute()'s debug form, or the placeholder when it throws.
template <class F>
auto debug_or_error(F compute) {
  return [compute = std::move(compute)](npu_utils::Formatter& f) { write_debug_or_error(f, compute); };
}

}  // namespace npu_ir::tu_ops::detail
