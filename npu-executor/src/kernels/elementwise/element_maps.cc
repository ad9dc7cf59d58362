// The host kernels' element functions and element maps, instantiated for the element types
// their callers use.
#include "npu_executor_common/kernels/element_maps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "npu_alu/float_narrowing.h"
#include "npu_executor_common/calculate/conversions.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_executor_common::kernels {

namespace {

using npu_alu::bf16;
using npu_utils::fail_checked;
using npu_utils::NdArray;
using npu_utils::NdView;

[[noreturn]] void index_error(std::uint64_t len, std::uint64_t index) {
  throw npu::Error("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index));
}

// round half away from zero, then saturated to i32 (NaN 0).
std::int32_t round_to_i32(double v) { return npu_utils::saturating_cast<std::int32_t>(std::round(v)); }

template <class T>
T clamp_to(std::int32_t v) {
  // The clamp works on the i32 before the cast, so out-of-range values stop at T's limits and do
  // not wrap: 300 becomes 127 for int8 and 255 for uint8, and -5 becomes 0 for uint8.
  return static_cast<T>(std::clamp<std::int32_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

}  // namespace

// ---- floating-point element functions ----

double abs_f64(double x) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63)); }
// Clears the sign bit and nothing else, so -0.0 becomes 0.0 and a NaN stays a NaN.
float abs_f32(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu); }
float softmax_exponent(float x, float beta) {
  // The product is a float, which selects the float overload of std::exp; the exponent and its
  // result both stay in single precision.
  const float t = x * beta;
  return std::exp(t);
}
float square_f32(float x) { return x * x; }
float sqrt_f32(float x) { return std::sqrt(x); }
double sqrt_f64(double x) { return std::sqrt(x); }
// Narrows before squaring, so the value is rounded to float first and the square is rounded again.
// A large input such as 1e20 squares to infinity, because 1e40 is beyond the float range.
float square_dequantized(double x) {
  const float y = static_cast<float>(x);
  return y * y;
}
// The root is taken in single precision and then widened exactly, so the double holds no more than
// a float's precision.
double sqrt_f32_to_f64(float sum) { return static_cast<double>(sqrt_f32(sum)); }
bf16 batch_norm_root(bf16 variance, float epsilon) {
  // Epsilon is rounded to bf16 before the addition, and the sum is bf16 too. A small epsilon can
  // vanish there: near 1.0 neighbouring bf16 values lie about 0.0078 apart, so 1.0 plus 0.001
  // stays 1.0.
  const bf16 e = bf16::from_f32(epsilon);
  const bf16 a = variance + e;
  return bf16::from_f32(sqrt_f32(a.to_f32()));
}

// ---- zero-point offsets ----

template <class T>
NdArray<std::int32_t> abs_diff_zero_point(const NdView<const T>& input, std::int32_t zero_point) {
  return map_elements(input, [zero_point](const T& x) {
    const std::int32_t d = fail_checked::sub<std::int32_t>(static_cast<std::int32_t>(x), zero_point);
    // The lowest i32 has no positive counterpart, so it must be refused before the negation below.
    // An int8 element reaches it with x = -1 and a zero point of 2147483647. An ordinary case is x
    // = 3 with zero point 10: d is -7 and the result is 7.
    if (d == std::numeric_limits<std::int32_t>::min()) throw npu::Error(npu_utils::kNegOverflow);
    return d < 0 ? -d : d;
  });
}

template <class T>
NdArray<std::int32_t> subtract_zero_point(const NdView<const T>& input, const npu_ir_common::ElementType& element_type) {
  // One zero point per non-empty operand: the same value for every element.
  const std::int32_t z = input.empty() ? 0 : element_type.zero_point();
  // Elements widen to i32 first, so narrow inputs keep their full difference: -128 minus 127 gives
  // -255. For i32 input the difference itself may overflow, hence the checked subtraction.
  return map_elements(input, [z](const T& x) { return fail_checked::sub<std::int32_t>(static_cast<std::int32_t>(x), z); });
}

// ---- element conversions ----

// The dispatcher's element conversions are the one home of the clamps.
std::int8_t saturate_to_i8(std::int32_t v) { return calculate::saturate_i8(v); }
std::int16_t saturate_to_i16(std::int32_t v) { return calculate::saturate_i16(v); }

// ---- table lookup ----

template <class I, class E>
NdArray<E> table_lookup(const NdView<const I>& indices, const NdView<const E>& table) {
  return map_elements(indices, [&table](const I& i) {
    // The rank is tested per element, so empty indices give an empty result whatever the table's
    // rank.
    if (table.ndim() != 1) index_error(table.ndim(), 1);
    // A signed index is taken by its bit pattern: -1 reads entry 255 and -128 reads entry 128. A
    // table for int8 indices therefore holds the entries for 0 to 127 first and those for -128 to
    // -1 after them.
    const auto index = static_cast<std::uint8_t>(i);
    // A table may have fewer than 256 entries, so the byte range alone does not bound the index.
    if (index >= table.shape()[0]) index_error(table.shape()[0], index);
    // The position goes through the view's stride, so a table that is a slice with gaps is read
    // correctly.
    return table.data()[static_cast<std::int64_t>(index) * table.strides()[0]];
  });
}

// ---- requantizations ----

ReduceSumRequantization ReduceSumRequantization::prepare(double input_scale, std::int32_t input_zero_point,
                                                         double output_scale, std::int32_t output_zero_point,
                                                         std::uint64_t elements_per_sum) {
  ReduceSumRequantization p;
  // Folds the input zero point of a whole sum into one addend, so each sum needs one
  // multiplication and one addition. With scales 0.5 and 0.25, zero point 3 and 4 elements, the
  // multiplier is 2 and the addend -24; a raw sum of 20 gives 40 - 24 = 16, the same as (20 - 12)
  // * 2.
  p.multiplier = input_scale / output_scale;
  // Negated as a double, so every i32 zero point has its exact negation.
  p.addend = (p.multiplier * -static_cast<double>(input_zero_point)) * static_cast<double>(elements_per_sum);
  p.output_zero_point = output_zero_point;
  return p;
}

template <class T>
NdArray<T> requantize_reduce_sums(const NdView<const std::int32_t>& sums, const ReduceSumRequantization& params) {
  return map_elements(sums, [&params](const std::int32_t& x) {
    const double product = static_cast<double>(x) * params.multiplier;
    const double v = product + params.addend;
    // Rounding saturates but adding the zero point is checked, so a value already at the i32
    // maximum fails with a positive zero point. Only a sum that fits i32 reaches the clamp to T.
    return clamp_to<T>(fail_checked::add<std::int32_t>(round_to_i32(v), params.output_zero_point));
  });
}

MeanRequantization MeanRequantization::prepare(std::uint64_t count, double input_scale, std::int32_t input_zero_point,
                                               double output_scale, std::int32_t output_zero_point) {
  // The zero point is negated as an i32 below, which overflows for the lowest value; this test has
  // to come first.
  if (input_zero_point == std::numeric_limits<std::int32_t>::min()) throw npu::Error(npu_utils::kNegOverflow);
  MeanRequantization p;
  p.count = count;
  p.ratio = input_scale / output_scale;
  // The 0.5 added here belongs with the 1 subtracted in requantize_mean_sum; changing either alone
  // shifts the results.
  p.offset = p.ratio * static_cast<double>(-input_zero_point) + 0.5;
  p.output_zero_point = output_zero_point;
  return p;
}

template <class T>
T requantize_mean_sum(std::int32_t sum, const MeanRequantization& params) {
  // Both sides are doubles, so the mean keeps its fraction: a sum of 10 over 4 elements is 2.5.
  const double quotient = static_cast<double>(sum) / static_cast<double>(params.count);
  const double scaled = quotient * params.ratio;
  const double y = scaled + params.offset;
  const std::int32_t q = fail_checked::add<std::int32_t>(round_to_i32(y), params.output_zero_point);
  // With ratio 1 and both zero points 0, a mean of 2.5 becomes 3.0 after the offset, rounds to 3
  // and ends as 2. The 1 is taken off before the clamp, so q = 128 gives 127 for int8, where
  // clamping first would give 126.
  return clamp_to<T>(fail_checked::sub<std::int32_t>(q, 1));
}

template <class T>
NdArray<T> requantize_mean_sums(const NdView<const std::int32_t>& sums, const MeanRequantization& params) {
  // Uses the single-sum function, so array and scalar callers get identical codes.
  return map_elements(sums, [&params](const std::int32_t& s) { return requantize_mean_sum<T>(s, params); });
}

// ---- quantizing float results ----

template <class T>
NdArray<T> quantize_to_output(const NdView<const double>& values, const npu_ir_common::ElementType& output_type,
                              std::span<const std::uint64_t> sizes) {
  constexpr std::int32_t lowest = std::numeric_limits<T>::min();
  // Built by position and not by value, because the quantization parameter is looked up by
  // position and may differ between elements.
  return NdArray<T>::from_fn(values.shape(), [&](const npu_utils::NdShape& position) {
    const auto& parameter = output_type.quantization_parameter_at(sizes, position);
    // An empty range (min equal to max) would give scale 0, so a tiny positive scale stands in and
    // the division below stays defined.
    const double scale = parameter.min != parameter.max ? (parameter.max - parameter.min) / 255.0 : 0x1p-52;
    const std::int32_t r = round_to_i32(parameter.min / scale);
    // Places the range's minimum on T's lowest code. For min -1.0 and max 1.55 the scale is 0.01
    // and r is -100, so the zero point is -28 for int8 and 100 for uint8; -1.0 then lands on -128
    // or 0.
    const std::int32_t zero_point = fail_checked::sub<std::int32_t>(lowest, r);
    const double v = values.at(position);
    if constexpr (std::is_same_v<T, std::int8_t>) {
      return npu_alu::quantize_i8(v, zero_point, scale);
    } else {
      return npu_alu::quantize_u8(v, zero_point, scale);
    }
  });
}

// ---- members ----

template NdArray<std::int32_t> abs_diff_zero_point<std::uint8_t>(const NdView<const std::uint8_t>&, std::int32_t);
template NdArray<std::int32_t> abs_diff_zero_point<std::int8_t>(const NdView<const std::int8_t>&, std::int32_t);
// The template bodies live in this source file, so a caller with another element type links only
// after its instantiation is added to this list.
template NdArray<std::int32_t> subtract_zero_point<std::int8_t>(const NdView<const std::int8_t>&,
                                                                const npu_ir_common::ElementType&);
template NdArray<std::int32_t> subtract_zero_point<std::int16_t>(const NdView<const std::int16_t>&,
                                                                 const npu_ir_common::ElementType&);
template NdArray<std::int32_t> subtract_zero_point<std::int32_t>(const NdView<const std::int32_t>&,
                                                                 const npu_ir_common::ElementType&);

// The outer macro fixes the index type and runs through ten element types; its two uses below make
// twenty instantiations.
#define NPU_TABLE_LOOKUP(I, E) template NdArray<E> table_lookup<I, E>(const NdView<const I>&, const NdView<const E>&);
#define NPU_TABLE_LOOKUPS(I)                                                                                     \
  NPU_TABLE_LOOKUP(I, std::uint8_t)                                                                              \
  NPU_TABLE_LOOKUP(I, std::int8_t)                                                                               \
  NPU_TABLE_LOOKUP(I, std::uint16_t)                                                                             \
  NPU_TABLE_LOOKUP(I, std::int16_t)                                                                              \
  NPU_TABLE_LOOKUP(I, std::uint32_t)                                                                             \
  NPU_TABLE_LOOKUP(I, std::int32_t)                                                                              \
  NPU_TABLE_LOOKUP(I, std::uint64_t)                                                                             \
  NPU_TABLE_LOOKUP(I, float)                                                                                     \
  NPU_TABLE_LOOKUP(I, std::int64_t)                                                                              \
  NPU_TABLE_LOOKUP(I, bf16)
// Index types are one byte wide, as table_lookup casts each index to uint8_t and would drop the
// upper bits of a wider one.
NPU_TABLE_LOOKUPS(std::uint8_t)
NPU_TABLE_LOOKUPS(std::int8_t)
#undef NPU_TABLE_LOOKUPS
#undef NPU_TABLE_LOOKUP

template NdArray<std::int8_t> requantize_reduce_sums<std::int8_t>(const NdView<const std::int32_t>&,
                                                                  const ReduceSumRequantization&);
template NdArray<std::uint8_t> requantize_reduce_sums<std::uint8_t>(const NdView<const std::int32_t>&,
                                                                    const ReduceSumRequantization&);
template NdArray<std::int8_t> requantize_mean_sums<std::int8_t>(const NdView<const std::int32_t>&,
                                                                const MeanRequantization&);
template NdArray<std::uint8_t> requantize_mean_sums<std::uint8_t>(const NdView<const std::int32_t>&,
                                                                  const MeanRequantization&);
// The single-sum form is instantiated by name as well, so that other sources can link to it
// directly.
template std::int8_t requantize_mean_sum<std::int8_t>(std::int32_t, const MeanRequantization&);
template std::uint8_t requantize_mean_sum<std::uint8_t>(std::int32_t, const MeanRequantization&);
template NdArray<std::int8_t> quantize_to_output<std::int8_t>(const NdView<const double>&,
                                                              const npu_ir_common::ElementType&,
                                                              std::span<const std::uint64_t>);
template NdArray<std::uint8_t> quantize_to_output<std::uint8_t>(const NdView<const double>&,
                                                                const npu_ir_common::ElementType&,
                                                                std::span<const std::uint64_t>);

}  // namespace npu_executor_common::kernels
