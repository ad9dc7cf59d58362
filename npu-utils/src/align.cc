// Alignment arithmetic with checked integer operations.
#include "npu_utils/align.h"

#include <string>

#include "npu_utils/checked.h"

namespace npu_utils {

namespace {
using checked = panic_checked;
void check_align(uint64_t align) {
  if (align == 0) throw npu::Panic("assertion failed: align != 0");
}
AlignError zero_unit() { return AlignError(AlignError::OutOfRange{"alignment unit 0"}); }
}  // namespace

// Euclid's algorithm leaves the greatest common divisor in x: 4 and 6 swap to 6 and 4, then go to
// 4 and 2, then 2 and 0, and 24 / 2 gives 12. The full product is formed first, so it must fit 64
// bits even where the result itself would.
uint64_t lcm(uint64_t a, uint64_t b) {
  uint64_t product = checked::mul<uint64_t>(a, b);
  uint64_t x = a, y = b;
  while (y != 0) {
    if (x < y) {
      std::swap(x, y);
    } else {
      uint64_t r = x % y;
      x = y;
      y = r;
    }
  }
  // Reached with zero only when both inputs are zero; lcm(0, 5) ends with x = 5 and returns 0.
  if (x == 0) throw npu::Panic("attempt to divide by zero");
  return product / x;
}

uint64_t align_up(uint64_t value, uint64_t align) {
  check_align(align);
  // 13 aligned to 8: (13 + 7) / 8 is 2, times 8 is 16; a multiple stays as it is.
  return checked::mul<uint64_t>(checked::add<uint64_t>(value, align - 1) / align, align);
}

uint64_t padding_to_align(uint64_t value, uint64_t align) { return align_up(value, align) - value; }

uint64_t div_ceil(uint64_t a, uint64_t b) {
  if (b == 0) throw npu::Panic("attempt to subtract with overflow");
  return checked::add<uint64_t>(a, b - 1) / b;
}

std::optional<uint64_t> exact_div(uint64_t a, uint64_t b) {
  if (b == 0) throw npu::Panic("attempt to calculate the remainder with a divisor of zero");
  if (a % b != 0) return std::nullopt;
  return a / b;
}

uint32_t to_units(uint64_t bytes, uint64_t unit) {
  if (unit == 0) throw zero_unit();
  if (bytes % unit != 0) throw AlignError::alignment_required(unit);
  uint64_t q = bytes / unit;
  // The count must stay below 2^30, a tighter bound than the return type's.
  if (q >= (uint64_t{1} << 30)) throw AlignError(AlignError::TryFromError{});
  return static_cast<uint32_t>(q);
}

uint32_t to_units_u32(uint32_t bytes, uint64_t unit) {
  if (unit == 0) throw zero_unit();
  // Unlike to_units, a remainder here gives the same error as a count out of range.
  if (bytes % unit != 0) throw AlignError(AlignError::TryFromError{});
  uint64_t q = bytes / unit;
  if (q >= (uint64_t{1} << 30)) throw AlignError(AlignError::TryFromError{});
  return static_cast<uint32_t>(q);
}

uint64_t units_to_bytes(uint32_t units, uint64_t unit) { return checked::mul<uint64_t>(units, unit); }

}  // namespace npu_utils
