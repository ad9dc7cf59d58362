// The normalisation and final shift of the inverse square root, shared by its integer form and
// its floating-point-unit form.
#pragma once

#include <cstdint>
#include <utility>

namespace npu_alu {

// √2/2 in Q31: the correction for the pre-halved input.
inline constexpr std::int32_t kHalfSqrt2 = 1518500250;

// The input brought into [2^27, 2^29) with its shift bookkeeping; `trivial` for 0 and 1, whose
// result is (2^31 - 1, 0). npu::Panic "assertion failed: input >= 0" for a negative input.
struct InvSqrtInput {
  bool trivial = false;
  std::int32_t input = 0;
  std::int32_t shift = 0;
};
InvSqrtInput normalize_inv_sqrt_input(std::int32_t input);

// A negative shift folded into x, then (x, shift · reverse_shift); npu::Panic when the product
// leaves i32.
std::pair<std::int32_t, std::int32_t> finish_inv_sqrt(std::int32_t x, std::int32_t shift, std::int32_t reverse_shift);

}  // namespace npu_alu
