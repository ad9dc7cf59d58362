// Error helpers, checked arithmetic and debug placeholders shared by the tensor-unit sources.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "npu_utils/error.h"
#include "npu_utils/align.h"
#include "npu_utils/checked.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops {

// A stage's recoverable failures are npu::Error (npu::fail); its sizes are checked with the
// shared arithmetic: panic_checked where the stage derived them, fail_checked for the 32-bit
// values of the evaluations and whatever stored records reach.
using npu::fail;
using npu_utils::fail_checked;
using npu_utils::panic_checked;
// A number as error texts write it.
inline std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace npu_ir::tu_ops

namespace npu_ir::tu_ops::detail {

// Elements of `bits`-bit values held by `bytes` bytes (rounded down); Panic for 0 bits.
inline std::uint64_t elements_per_bytes(std::uint64_t bytes, std::uint32_t bits) {
  return panic_checked::div(panic_checked::mul(bytes, std::uint64_t{8}), std::uint64_t{bits});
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
