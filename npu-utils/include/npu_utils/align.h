// Alignment arithmetic: lcm, rounding up, padding, ceiling and exact division, and the
// conversion of byte quantities into counts of hardware units.
#pragma once

#include <cstdint>
#include <optional>

#include "npu_utils/toolchain_error.h"

namespace npu_utils {

// Least common multiple. npu::Panic "attempt to multiply with overflow" when a*b leaves 64 bits,
// "attempt to divide by zero" when both are 0. lcm(x, 0) is 0.
uint64_t lcm(uint64_t a, uint64_t b);

// Smallest multiple of align that is at least value; Panic for align 0 or overflow.
uint64_t align_up(uint64_t value, uint64_t align);

// align_up(value, align) - value; Panic for align 0.
uint64_t padding_to_align(uint64_t value, uint64_t align);

// a / b rounded up; Panic "attempt to subtract with overflow" for b 0, overflow checked.
uint64_t div_ceil(uint64_t a, uint64_t b);

// a / b when b divides a, else nothing; Panic "attempt to calculate the remainder with a divisor
// of zero" for b 0.
std::optional<uint64_t> exact_div(uint64_t a, uint64_t b);

// bytes as a count of `unit`-byte units below 2^30. AlignError: AlignmentError{unit} when bytes
// is not a multiple of unit, TryFromError when the count needs more than 30 bits, and
// OutOfRange for a unit of 0 (a broken configuration, reported instead of dividing by zero).
uint32_t to_units(uint64_t bytes, uint64_t unit);

// The same for a 32-bit quantity, reporting misalignment and range alike as TryFromError
// (a unit of 0 still gives OutOfRange).
uint32_t to_units_u32(uint32_t bytes, uint64_t unit);

// units * unit; Panic on overflow.
uint64_t units_to_bytes(uint32_t units, uint64_t unit);

}  // namespace npu_utils
