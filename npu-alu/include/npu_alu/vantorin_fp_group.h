// The second generation's four-lane floating-point adder: grouped sums as the vector engine's
// floating-point unit forms them (aligned to the group's largest exponent, rounded once).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace npu_alu {

// Sums consecutive groups of `group_size` lanes of the four single-precision `values`; word g of
// the result is group g's sum and words past the last group are +0. Infinities, NaNs and zeros
// follow the unit's special-value rules; results never are subnormal. npu::Panic "assertion
// failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH" above 4 and for 0, and an assertion failure
// unless exactly four lanes are given.
std::array<float, 4> vantorin_fp_group(std::span<const float> values, std::uint32_t group_size);

}  // namespace npu_alu
