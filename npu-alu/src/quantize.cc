// Dequantization of single stored values with an affine (zero point, scale) parameter.
#include "npu_alu/quantize.h"

#include <cmath>
#include <string>

#include "npu_utils/text.h"
#include "npu_utils/error.h"

namespace npu_alu {

bool is_valid_scale(double scale) { return std::isfinite(scale) && scale != 0.0; }

void throw_abnormal_scale(double scale) {
  throw npu::Error("abnormal scale: " + npu_utils::display_f64(scale));
}

namespace {

// Stored values come from files, so the difference is checked rather than left to wrap.
double dequantize(std::int32_t value, std::int32_t zero_point, double scale) {
  if (!is_valid_scale(scale)) throw_abnormal_scale(scale);
  std::int32_t diff;
  if (__builtin_sub_overflow(value, zero_point, &diff)) {
    throw npu::Error("attempt to subtract with overflow");
  }
  return static_cast<double>(diff) * scale;
}

}  // namespace

std::int8_t quantize_i8(double value, std::int32_t zero_point, double scale) {
  if (!is_valid_scale(scale)) throw_abnormal_scale(scale);
  if (std::isinf(value)) return value > 0 ? 127 : -128;
  const double q = std::round(value / scale);
  std::int64_t code = 0;  // NaN gives 0
  if (q >= 2147483647.0) {
    code = 2147483647;
  } else if (q <= -2147483648.0) {
    code = -2147483648LL;
  } else if (!std::isnan(q)) {
    code = static_cast<std::int64_t>(q);
  }
  // i32 + i32 fits i64; saturating the sum to i32 first changes nothing once clamped to i8.
  const std::int64_t sum = code + zero_point;
  return static_cast<std::int8_t>(sum < -128 ? -128 : sum > 127 ? 127 : sum);
}

double dequantize_u8(std::uint8_t v, std::int32_t zp, double s) { return dequantize(v, zp, s); }
double dequantize_i8(std::int8_t v, std::int32_t zp, double s) { return dequantize(v, zp, s); }
double dequantize_i16(std::int16_t v, std::int32_t zp, double s) { return dequantize(v, zp, s); }
double dequantize_i32(std::int32_t v, std::int32_t zp, double s) { return dequantize(v, zp, s); }
double dequantize_i4(i4 v, std::int32_t zp, double s) { return dequantize(v.to_i32(), zp, s); }

}  // namespace npu_alu
