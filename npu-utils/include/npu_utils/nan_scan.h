// Finding a NaN among stored floats: the one scan of the host run's crossing checks, the native
// sub-models' guards and the calibrator's refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace npu_utils {

// The index of the first NaN among the elements of `bytes` read as floats of `width` bytes (4 or
// 8, read where they lie, aligned or not; a tail shorter than an element is no element); none
// without one. Every CPU level gives the same answer. npu::Panic for another width.
std::optional<std::uint64_t> first_nan(std::span<const std::uint8_t> bytes, std::size_t width = 4);

// Whether `values` hold a NaN.
inline bool holds_nan(std::span<const float> values) {
  return first_nan({reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()}).has_value();
}

}  // namespace npu_utils
