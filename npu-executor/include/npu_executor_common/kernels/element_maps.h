// The host kernels' element maps: one pure element function mapped over an n-dimensional array,
// with the element functions of the floating-point operators, the zero-point offsets, the
// element-type conversions, the table lookup, the requantizations of sums and means, and the
// quantization of float results. Members are instantiated in src/kernels/elementwise/element_maps.cc.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_ir_common/element_type.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/record.h"

namespace npu_executor_common::kernels {

// ---- the traversal ----

// A new row-major array of the input's shape holding f(x) for every element x; f is called once
// per element (none for an empty input), a contiguous input is walked as one run. f's failures
// stop the map.
template <class T, class F>
auto map_elements(const npu_utils::NdView<const T>& input, F&& f)
    -> npu_utils::NdArray<std::remove_cvref_t<decltype(f(std::declval<const T&>()))>> {
  using U = std::remove_cvref_t<decltype(f(std::declval<const T&>()))>;
  std::vector<U> out;
  out.reserve(input.size());
  if (input.is_standard_layout()) {
    const T* p = input.data();
    for (std::uint64_t i = 0, n = input.size(); i < n; ++i) out.push_back(f(p[i]));
  } else {
    input.for_each([&](const T& x) { out.push_back(f(x)); });
  }
  return npu_utils::NdArray<U>::from_vec(input.shape(), std::move(out));
}

// ---- floating-point element functions (sigmoid, silu, softplus, tanh_f64, erf, gelu and elu
// are npu_utils' activation functions) ----

// |x| by clearing the sign bit: -0.0 gives +0.0, a NaN keeps its payload.
double abs_f64(double x);
float abs_f32(float x);
// Softmax's exponent: x · beta rounded to f32, then the f32 exponential (nothing subtracted).
float softmax_exponent(float x, float beta);
// ReduceL2 of f32 data: x · x in f32; and the f32 square root after the sums.
float square_f32(float x);
float sqrt_f32(float x);
// The square root in f64 (Sqrt's double-precision arm, batch normalization's f64 route).
double sqrt_f64(double x);
// ReduceL2 of quantized data: the dequantized value rounded to f32, then squared in f32; and
// the f32 root of a sum widened to f64.
float square_dequantized(double x);
double sqrt_f32_to_f64(float sum);
// BatchNormalization in bf16: bf16(sqrt(f32(v ⊕ bf16(epsilon)))), ⊕ the bf16 addition.
npu_alu::bf16 batch_norm_root(npu_alu::bf16 variance, float epsilon);

// ---- zero-point offsets ----

// |x - z| in i32 for u8 or i8 data (ReduceL1). npu::Error "attempt to subtract with overflow" or
// "attempt to negate with overflow" (for |i32::MIN|).
template <class T>
npu_utils::NdArray<std::int32_t> abs_diff_zero_point(const npu_utils::NdView<const T>& input, std::int32_t zero_point);
// x - z in i32 for i8, i16 or i32 data, z = the operand type's zero point (LowLevelTuContraction).
// npu::Error "attempt to subtract with overflow", and the zero point's refusal of a type without
// exactly one parameter (not met for an empty operand).
template <class T>
npu_utils::NdArray<std::int32_t> subtract_zero_point(const npu_utils::NdView<const T>& input,
                                                     const npu_ir_common::ElementType& element_type);

// ---- element conversions (widenings are plain casts; the float narrowings and widenings are
// npu_alu's: f32_to_bf16, f32_to_f16, bf16::to_f32) ----

// Clamps into the i8 / i16 range.
std::int8_t saturate_to_i8(std::int32_t v);
std::int16_t saturate_to_i16(std::int32_t v);
// bf16 of a double rounded on its upper 32 bits only (the lower word takes no part): NaN keeps
// sign and top payload with the quiet bit, 2^128 and beyond give infinity, subnormals down to
// 2^-133. The ALU's narrowing is exactly this rule; the element maps and the convolution
// family's bf16 results (average pooling, resize) name it here.
inline npu_alu::bf16 bf16_from_f64(double x) { return npu_alu::bf16::from_f64(x); }

// ---- table lookup ----

// The entry of `table` at every index byte (read unsigned, also for Int8 indices), copied bit
// for bit. npu::Error "index out of bounds: the len is L but the index is I" for a table of
// other than one axis (len = its axis count, index 1) or an index byte at or past its length.
// I is std::uint8_t or std::int8_t; E is one of the table element storages (u8, i8, u16, i16,
// i32, f32, i64, bf16).
template <class I, class E>
npu_utils::NdArray<E> table_lookup(const npu_utils::NdView<const I>& indices, const npu_utils::NdView<const E>& table);

// ---- requantizations ----

// ReduceSum's requantization of i32 sums: multiplier = s_in / s_out, addend = (multiplier ·
// -z_in) · N with N the elements per sum.
struct ReduceSumRequantization {
  double multiplier = 0.0;
  double addend = 0.0;
  std::int32_t output_zero_point = 0;
  NPU_FIELDS(ReduceSumRequantization, NPU_FIELD(multiplier), NPU_FIELD(addend), NPU_FIELD(output_zero_point))
  // From the per-tensor (scale, zero point) pairs and N; the zero point is negated as a double
  // (exact for every i32, so nothing fails).
  static ReduceSumRequantization prepare(double input_scale, std::int32_t input_zero_point, double output_scale,
                                         std::int32_t output_zero_point, std::uint64_t elements_per_sum);
};
// Per sum x: v = x · multiplier + addend (two roundings), rounded half away from zero,
// saturated to i32 (NaN 0), plus the output zero point (checked: "attempt to add with
// overflow"), clamped to T (std::int8_t or std::uint8_t).
template <class T>
npu_utils::NdArray<T> requantize_reduce_sums(const npu_utils::NdView<const std::int32_t>& sums,
                                             const ReduceSumRequantization& params);

// Mean's requantization of i32 sums: ratio = s_in / s_out, offset = ratio · -z_in + 0.5.
struct MeanRequantization {
  std::uint64_t count = 1;
  double ratio = 0.0;
  double offset = 0.0;
  std::int32_t output_zero_point = 0;
  NPU_FIELDS(MeanRequantization, NPU_FIELD(count), NPU_FIELD(ratio), NPU_FIELD(offset), NPU_FIELD(output_zero_point))
  // npu::Error "attempt to negate with overflow" for an input zero point of i32::MIN.
  static MeanRequantization prepare(std::uint64_t count, double input_scale, std::int32_t input_zero_point,
                                    double output_scale, std::int32_t output_zero_point);
};
// Per sum s: y = ((s / count) · ratio) + offset, rounded half away from zero, saturated to i32
// (NaN 0), plus the output zero point, minus 1 (both checked: "attempt to add with overflow",
// "attempt to subtract with overflow"), clamped to T (std::int8_t or std::uint8_t).
template <class T>
npu_utils::NdArray<T> requantize_mean_sums(const npu_utils::NdView<const std::int32_t>& sums,
                                           const MeanRequantization& params);
// The same step for one sum.
template <class T>
T requantize_mean_sum(std::int32_t sum, const MeanRequantization& params);

// ---- quantizing float results ----

// Every value quantized with the parameter the output type gives at its position of `sizes`
// (per tensor or per axis): scale (max - min) / 255 (2^-52 for an empty range), zero point the
// type's lowest level minus round(min / scale). T is std::uint8_t or std::int8_t. npu::Error of
// the parameter lookup, "attempt to subtract with overflow" for a saturated rounded minimum, and
// "abnormal scale: s" for an infinite range.
template <class T>
npu_utils::NdArray<T> quantize_to_output(const npu_utils::NdView<const double>& values,
                                         const npu_ir_common::ElementType& output_type,
                                         std::span<const std::uint64_t> sizes);

}  // namespace npu_executor_common::kernels
