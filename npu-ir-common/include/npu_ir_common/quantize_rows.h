// The quantization of one value to a code range, of float rows to 8-bit codes with one parameter,
// and of 8- and 16-bit code rows back to floats: the one rule every such conversion of a tensor
// applies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "npu_alu/quantize.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"

namespace npu_ir_common {

// The quantization of one value to the integer range [lo, hi] with a scale and zero point:
// infinities give the bounds; otherwise zero point + round(value / scale), rounded half away
// from zero and saturated to 32 bits (NaN gives 0), clamped to the range. The caller has checked
// the scale (npu_alu::is_valid_scale) before the first value that uses it. Panics "attempt to add
// with overflow" when a range past 31 bits sees the sum leave i32.
inline int64_t quantize_valid(double value, int32_t zp, double scale, int64_t lo, int64_t hi) {
  if (value == std::numeric_limits<double>::infinity()) return hi;
  if (value == -std::numeric_limits<double>::infinity()) return lo;
  const int64_t q = std::clamp<int64_t>(npu_alu::cast_f64_to_i64(value / scale), INT32_MIN, INT32_MAX);
  int64_t sum = q + zp;
  if (hi > INT32_MAX / 2 && (sum > INT32_MAX || sum < INT32_MIN)) throw npu::Panic("attempt to add with overflow");
  sum = std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX);
  return std::clamp(sum, lo, hi);
}

// The codes of p[0..n) in out[0..n), each quantize_valid(p[i], zp, scale) over the type's range
// (Int8 [-128, 127], Uint8 [0, 255]); the scale checked by the caller. The vector member runs
// where `level` and the process's level (npu_utils::cpu_level) allow it; it gives the same codes
// for every float.
void quantize_f32_row(const float* p, size_t n, int32_t zp, double scale, int8_t* out, npu_utils::CpuLevel level);
void quantize_f32_row(const float* p, size_t n, int32_t zp, double scale, uint8_t* out, npu_utils::CpuLevel level);

// The codes quantize_f32_row gives p[0..n) (Int8 where is_signed, else Uint8) in a new buffer of
// n bytes at the process's level, each byte written once (the buffer is not cleared first).
Buffer quantized_f32_codes(const float* p, size_t n, int32_t zp, double scale, bool is_signed);

// The floats of p[0..n) in out[0..n), each npu_alu::dequantize_valid_scale(p[i], zp, scale)
// narrowed to float; the scale checked by the caller. Fails as that does ("attempt to subtract
// with overflow") where a code less the zero point leaves i32. The vector member runs where
// `level` and the process's level allow it; it forms the same double products and gives the same
// floats.
void dequantize_f32_row(const int8_t* p, size_t n, int32_t zp, double scale, float* out, npu_utils::CpuLevel level);
void dequantize_f32_row(const uint8_t* p, size_t n, int32_t zp, double scale, float* out, npu_utils::CpuLevel level);
void dequantize_f32_row(const int16_t* p, size_t n, int32_t zp, double scale, float* out, npu_utils::CpuLevel level);

// The buffer Tensor::set_f32_values gives a tensor of this shape and type (its buffer whatever
// it was) where it takes its direct route: contiguous, non-empty values into Int8 or Uint8 of one
// parameter, a labeled or unlabeled shape already of the values' sizes. nullopt in every other
// case; npu::Error "abnormal scale: ..." as set_f32_values for a scale that cannot serve.
std::optional<Buffer> quantized_f32_buffer(const npu_utils::NdView<const float>& values, const TensorShape& shape,
                                           const ElementType& et);

}  // namespace npu_ir_common
