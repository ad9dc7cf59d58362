// The axis reductions: the Float32 route with its fixed summation order, the quantized ReduceSum,
// ReduceL1 and ReduceL2, Mean's integer path, and their element steps.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "elementwise_common.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::kernels {

using npu_ir_common::AxisIndex;
using npu_utils::fail_checked;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;

namespace {

// The eight-way fold of one contiguous lane: p_j collects x(8g + j); the pairs (p0 + p4) ..
// (p3 + p7) are added to +0 in that order, then the tail one by one.
float fold8(const float* x, uint64_t n) {
  float p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) p[j] += x[i + j];
  float acc = 0.0f;
  acc = acc + (p[0] + p[4]);
  acc = acc + (p[1] + p[5]);
  acc = acc + (p[2] + p[6]);
  acc = acc + (p[3] + p[7]);
  for (; i < n; ++i) acc = acc + x[i];
  return acc;
}

void check_axis(std::size_t axis, std::size_t ndim) {
  if (axis >= ndim)
    throw npu::Error("axis " + std::to_string(axis) + " is out of bounds for an array of " + std::to_string(ndim) +
                     " axes");
}

// The sum of a row-major array along `axis`, kept with size 1: every result element is
// (((0 + x0) + x1) + ..) in index order, each step through add.
// The elements of a row-major array from its first, copying one in another layout.
template <class A>
const A* dense_data(const NdArray<A>& values, NdArray<A>& scratch) {
  if (values.is_standard_layout() && values.offset() == 0 && values.storage().size() == values.size())
    return values.storage().data();
  scratch = values.view().to_owned();
  return scratch.storage().data();
}

template <class A, class Add>
NdArray<A> sum_slices(const NdArray<A>& values, std::size_t axis, Add add) {
  NdShape shape = values.shape();
  const uint64_t n = shape[axis];
  uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= shape[i];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  shape[axis] = 1;
  std::vector<A> out(outer * inner, A{});
  NdArray<A> scratch;
  const A* x = dense_data(values, scratch);
  for (uint64_t o = 0; o < outer; ++o) {
    A* r = out.data() + o * inner;
    for (uint64_t i = 0; i < n; ++i) {
      const A* s = x + (o * n + i) * inner;
      for (uint64_t j = 0; j < inner; ++j) r[j] = add(r[j], s[j]);
    }
  }
  return NdArray<A>::from_vec(std::move(shape), std::move(out));
}

// The reduction loop over `axes` in list order; `count`, when given, is multiplied by each axis'
// current size before it is summed.
template <class A, class SumAxis>
NdArray<A> reduce_axes(NdArray<A> values, std::span<const AxisIndex> axes, uint64_t* count, SumAxis sum_axis) {
  for (AxisIndex a : axes) {
    const std::size_t axis = a.to_index();
    check_axis(axis, values.ndim());
    if (count) *count = fail_checked::mul<uint64_t>(*count, values.shape()[axis]);
    values = sum_axis(values, axis);
  }
  return values;
}

NdArray<std::int32_t> sum_axis_i32(const NdArray<std::int32_t>& values, std::size_t axis) {
  return sum_slices(values, axis, [](std::int32_t a, std::int32_t b) { return fail_checked::add<std::int32_t>(a, b); });
}

template <class T>
NdArray<std::int32_t> widen(const NdView<const T>& v) {
  std::vector<std::int32_t> out;
  out.reserve(v.size());
  v.for_each([&](const T& x) { out.push_back(static_cast<std::int32_t>(x)); });
  return NdArray<std::int32_t>::from_vec(v.shape(), std::move(out));
}

template <class Result>
Result clamp_to(std::int32_t v) {
  constexpr std::int32_t lo = std::numeric_limits<Result>::min(), hi = std::numeric_limits<Result>::max();
  return static_cast<Result>(v < lo ? lo : (v > hi ? hi : v));
}

template <class Result, class Step>
Buffer requantize_sums(const NdArray<std::int32_t>& sums, Step step) {
  std::vector<Result> out;
  out.reserve(sums.size());
  sums.view().for_each([&](const std::int32_t& s) { out.push_back(step(s)); });
  return npu_ir_common::Storage::from_vec(std::move(out));
}

template <class T>
Buffer as_buffer(NdArray<T>&& codes) {
  return npu_ir_common::Storage::from_vec(npu_utils::array_into_vec(std::move(codes)));
}

}  // namespace

NdArray<float> sum_axis_f32(const NdArray<float>& values, std::size_t axis) {
  check_axis(axis, values.ndim());
  const NdShape& s = values.shape();
  // Row-major strides: the axis has unit stride when it is the last or every later extent is 1;
  // a zero extent leaves no unit stride.
  const bool any_zero = std::find(s.begin(), s.end(), 0) != s.end();
  if (s.size() == 2 && !any_zero && (axis == 1 || s[1] == 1)) {
    NdShape shape = s;
    const uint64_t lanes = s[1 - axis], n = s[axis];
    shape[axis] = 1;
    std::vector<float> out(lanes);
    NdArray<float> scratch;
    const float* x = dense_data(values, scratch);
    if (axis == 1)
      for (uint64_t l = 0; l < lanes; ++l) out[l] = fold8(x + l * n, n);
    else
      out[0] = fold8(x, n);  // s[1] == 1: the single lane is the whole column
    return NdArray<float>::from_vec(std::move(shape), std::move(out));
  }
  return sum_slices(values, axis, [](float a, float b) { return a + b; });
}

NdArray<float> reduce_f32(Reduction kind, const NdView<const float>& input, std::span<const AxisIndex> axes) {
  NdArray<float> values = input.to_owned();
  if (kind == Reduction::L1) values.view().for_each([](float& x) { x = abs_f32(x); });
  if (kind == Reduction::L2) values.view().for_each([](float& x) { x = square_f32(x); });
  uint64_t count = 1;
  values = reduce_axes(std::move(values), axes, kind == Reduction::Mean ? &count : nullptr, sum_axis_f32);
  if (kind == Reduction::L2) values.view().for_each([](float& x) { x = sqrt_f32(x); });
  if (kind == Reduction::Mean) {
    const float c = static_cast<float>(count);
    values.view().for_each([c](float& x) { x = x / c; });
  }
  return values;
}

template <class Result>
Result reduce_l1_requantize(const npu_alu::UnaryParams& params, std::int32_t sum) {
  const std::int32_t m = npu_alu::multiply_by_quantized_multiplier(sum, params.multiplier, params.shift);
  return clamp_to<Result>(fail_checked::add<std::int32_t>(m, params.output_zero_point));
}

template <class T>
Buffer calculate_reduce_sum_quantized(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes) {
  uint64_t n = 1;
  const NdArray<std::int32_t> sums = reduce_axes(widen(input.aligned_view<T>()), axes, &n, sum_axis_i32);
  const auto [s_in, z_in] = input.element_type().scale_and_zero_point();
  const auto [s_out, z_out] = output.element_type().scale_and_zero_point();
  const auto step = ReduceSumRequantization::prepare(s_in, z_in, s_out, z_out, n);
  return as_buffer(requantize_reduce_sums<T>(sums.view(), step));
}

template <class T>
Buffer calculate_reduce_l1_quantized(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes) {
  const auto [s_in, z_in] = input.element_type().scale_and_zero_point();
  const auto [s_out, z_out] = output.element_type().scale_and_zero_point();
  const npu_alu::UnaryParams params = npu_alu::VectorOpParams::unary(z_in, z_out, s_in, s_out);
  NdArray<std::int32_t> deviations = abs_diff_zero_point<T>(input.view<T>(), z_in);
  const NdArray<std::int32_t> sums = reduce_axes(std::move(deviations), axes, nullptr, sum_axis_i32);
  return requantize_sums<T>(sums, [&](std::int32_t s) { return reduce_l1_requantize<T>(params, s); });
}

Buffer calculate_reduce_l2_quantized(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes) {
  const NdArray<double> values = input.to_f64_array();
  NdArray<float> squares = map_elements(values.view(), square_dequantized);
  const NdArray<float> sums = reduce_axes(std::move(squares), axes, nullptr, sum_axis_f32);
  NdArray<double> roots = map_elements(sums.view(), sqrt_f32_to_f64);
  // The loop keeps the reduced axes with size 1; an output without them (keepdims=0) takes the
  // same values, in the same order, in its own dims (ReduceSum and ReduceL1 return their codes so).
  NdShape dims = output.shape().sizes();
  if (dims.size() != roots.ndim() && npu_utils::nd_volume(dims) == roots.size()) {
    roots = NdArray<double>::from_vec(std::move(dims), array_into_vec(std::move(roots)));
  }
  Tensor copy = output;
  copy.set_f64_array(roots);
  return copy.buffer();
}

namespace {
// Mean over one axis of a dense array of 8-bit codes of these sizes, summed straight from the codes
// into the output: the integer sums are exact (no more than 2^23 codes of at most 255 each fit an
// i32), so they are the reduction loop's, and each is requantized as requantize_mean_sums does.
// Returns nothing where the loop is needed (another axis list, an empty input, longer sums).
template <class T>
std::optional<Buffer> mean_one_axis_dense(const T* x, std::span<const uint64_t> shape, std::span<const AxisIndex> axes,
                                          const MeanRequantization& step) {
  if (axes.size() != 1) return std::nullopt;
  const std::size_t axis = axes[0].to_index();
  if (axis >= shape.size() || std::find(shape.begin(), shape.end(), uint64_t{0}) != shape.end()) return std::nullopt;
  const uint64_t n = shape[axis];
  if (n > (uint64_t{1} << 23)) return std::nullopt;
  uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= shape[i];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  MeanRequantization counted = step;
  counted.count = n;
  // Every code is written below, straight into the result's storage.
  Buffer result = Buffer::allocate_unfilled(outer * inner * sizeof(T));
  T* const out = reinterpret_cast<T*>(result.as_bytes_mut().data());
  if (inner == 1) {
    for (uint64_t o = 0; o < outer; ++o) {
      std::int32_t sum = 0;
      for (uint64_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(x[o * n + i]);
      out[o] = requantize_mean_sum<T>(sum, counted);
    }
  } else {
    // A short row of sums lives on the stack.
    std::array<std::int32_t, 256> kept;
    std::vector<std::int32_t> longer;
    if (inner > kept.size()) longer.resize(inner);
    const std::span<std::int32_t> sums = inner > kept.size() ? std::span<std::int32_t>(longer)
                                                             : std::span<std::int32_t>(kept.data(), inner);
    for (uint64_t o = 0; o < outer; ++o) {
      std::fill(sums.begin(), sums.end(), 0);
      for (uint64_t i = 0; i < n; ++i) {
        const T* row = x + (o * n + i) * inner;
        for (uint64_t j = 0; j < inner; ++j) sums[j] += static_cast<std::int32_t>(row[j]);
      }
      for (uint64_t j = 0; j < inner; ++j) out[o * inner + j] = requantize_mean_sum<T>(sums[j], counted);
    }
  }
  return result;
}

// Mean's integer path: the sums divided by the count and requantized with the +0.5 / -1 step.
template <class T>
Buffer mean_integer_path(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes) {
  const auto [s_in, z_in] = input.element_type().scale_and_zero_point();
  const auto [s_out, z_out] = output.element_type().scale_and_zero_point();
  // The zero point is checked before any summing, so its error comes first.
  auto step = MeanRequantization::prepare(1, s_in, z_in, s_out, z_out);
  // A dense tensor is read in place: its codes are those of its aligned view, in the same order.
  if (dense_codes(input)) {
    const auto* x = reinterpret_cast<const T*>(input.buffer().as_bytes().data());
    // (Its sizes read in place: a list of them would be the call's one allocation.)
    const std::optional<PlainSizes> sizes = plain_sizes(input.shape());
    const std::vector<uint64_t> listed = sizes ? std::vector<uint64_t>{} : input.shape().sizes();
    if (std::optional<Buffer> fast = mean_one_axis_dense(x, sizes ? sizes->span() : std::span<const uint64_t>(listed), axes, step))
      return std::move(*fast);
  }
  const NdView<const T> codes = input.aligned_view<T>();
  if (codes.is_standard_layout()) {
    if (std::optional<Buffer> fast = mean_one_axis_dense(codes.data(), codes.shape(), axes, step))
      return std::move(*fast);
  }
  return mean_integer_path_by_axes<T>(codes, axes, step);
}
}  // namespace

// The reduction loop over the axes in list order; the reference of the one-axis route.
template <class T>
Buffer mean_integer_path_by_axes(const NdView<const T>& codes, std::span<const AxisIndex> axes,
                                 MeanRequantization step) {
  const NdArray<std::int32_t> sums = reduce_axes(widen(codes), axes, &step.count, sum_axis_i32);
  return as_buffer(requantize_mean_sums<T>(sums.view(), step));
}

template <class T>
Buffer calculate_mean_quantized(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes,
                                bool use_convolution) {
  if (use_convolution) return mean_convolution_path(input, output, axes, std::is_same_v<T, std::uint8_t>);
  return mean_integer_path<T>(input, output, axes);
}

template std::uint8_t reduce_l1_requantize<std::uint8_t>(const npu_alu::UnaryParams&, std::int32_t);
template std::int8_t reduce_l1_requantize<std::int8_t>(const npu_alu::UnaryParams&, std::int32_t);
#define NPU_EXEC_REDUCE(T)                                                                                        \
  template Buffer calculate_reduce_sum_quantized<T>(const Tensor&, const Tensor&, std::span<const AxisIndex>);   \
  template Buffer calculate_reduce_l1_quantized<T>(const Tensor&, const Tensor&, std::span<const AxisIndex>);    \
  template Buffer calculate_mean_quantized<T>(const Tensor&, const Tensor&, std::span<const AxisIndex>, bool);  \
  template Buffer mean_integer_path_by_axes<T>(const NdView<const T>&, std::span<const AxisIndex>, MeanRequantization);
NPU_EXEC_REDUCE(std::uint8_t)
NPU_EXEC_REDUCE(std::int8_t)
#undef NPU_EXEC_REDUCE

}  // namespace npu_executor_common::kernels
