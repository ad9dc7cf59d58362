// multiply_by_quantized_multiplier over a row of accumulators, for kernels that requantize many
// values at once: the same arithmetic, written so that the compiler vectorises it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace npu_alu {

// out[i] = multiply_by_quantized_multiplier(x[i], multipliers[i], shifts[i]) for i < n, bit for
// bit. Shifts outside -31..30 take the scalar function (with its failures).
void multiply_by_quantized_multipliers(const std::int32_t* x, const std::int32_t* multipliers, const std::int8_t* shifts,
                                       std::int32_t* out, std::size_t n);
// dst[i] = x[i] + offset held at T's bounds for i < n (T std::int8_t or std::uint8_t): false,
// with dst partly written, when an addition leaves i32.
template <class T>
bool add_offset_saturated(const std::int32_t* x, std::int32_t offset, T* dst, std::size_t n);
// dst[i] = multiply_by_quantized_multiplier(x[i], multiplier, shift) + offset held at T's bounds
// for i < n (one multiplier for the whole row; T std::int8_t or std::uint8_t), bit for bit, for a
// shift in -31..30 (npu::Panic "assertion failed: a shift in -31..30" otherwise): false, with dst
// partly written, when an addition leaves i32.
template <class T>
bool requantize_row(const std::int32_t* x, std::int32_t multiplier, std::int8_t shift, std::int32_t offset, T* dst,
                    std::size_t n);
// requantize_row of x[i] + bias, the addition wrapping (for sums proven to stay inside i32).
template <class T>
bool requantize_biased_row(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                           std::int32_t offset, T* dst, std::size_t n);
// requantize_biased_row where every x[i] + bias lies inside i32 (the caller proved it), so that the
// bias may fold into the rounding: the same codes.
template <class T>
bool requantize_in_range_row(const std::int32_t* x, std::int32_t bias, std::int32_t multiplier, std::int8_t shift,
                             std::int32_t offset, T* dst, std::size_t n);

}  // namespace npu_alu
