// The resize kernel: per output element its source coordinates and neighbour pairs, then the
// nearest element copied or the bilinear sum (in double for the float types, as a four-tap
// quantized convolution for the 8-bit ones, so that it rounds like the NPU).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "conv_common.h"
#include "conv_engines.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/resize.h"

namespace npu_executor_common::kernels {

using namespace detail;
using npu_ir::ResizeCoordinateTransformationMode;
using npu_ir::ResizeMode;
using npu_ir::ResizeNearestMode;

ResizeSample resize_sample_coordinates(std::span<const float> scales, std::uint8_t ctm, std::span<const u64> input_sizes,
                                       std::span<const u64> output_sizes, std::span<const u64> o) {
  ResizeSample s;
  for (std::size_t a = 0; a < 4; ++a) {
    // An AlignCorners axis of output extent 1 gets coordinate 0 (the formula's 0 / 0 is no
    // coordinate at all).
    const double c = npu_ir::source_coordinate(static_cast<ResizeCoordinateTransformationMode>(ctm), o[a],
                                               input_sizes[a], output_sizes[a], scales[a]);
    const std::vector<u64> n = npu_ir::neighbor_indices(input_sizes[a], 2, c);
    s.coordinates[a] = c;
    s.neighbors[a][0] = n[0];
    s.neighbors[a][1] = n[1];
  }
  return s;
}

namespace {

struct LinearTaps {
  u64 n, c, y[2], x[2];
  double w[4];  // (y0, x0), (y0, x1), (y1, x0), (y1, x1)
};

LinearTaps linear_taps(const ResizeSample& s) {
  auto ratio = [&](std::size_t a) {
    const double c = s.coordinates[a];
    return c <= 0 ? c + 1 : c - static_cast<double>(s.neighbors[a][0]);
  };
  const double rx = ratio(3);
  if (!(0.0 < rx && rx <= 1.0)) throw npu::Error("assertion failed: 0.0 < x_ratio && x_ratio <= 1.0");
  const double ry = ratio(2);
  if (!(0.0 < ry && ry <= 1.0)) throw npu::Error("assertion failed: 0.0 < y_ratio && y_ratio <= 1.0");
  return {s.neighbors[0][1],
          s.neighbors[1][1],
          {s.neighbors[2][0], s.neighbors[2][1]},
          {s.neighbors[3][0], s.neighbors[3][1]},
          {(1 - ry) * (1 - rx), (1 - ry) * rx, ry * (1 - rx), ry * rx}};
}

template <class F>
void for_each_output(const NdShape& out, F&& f) {
  NdShape o(4, 0);
  const u64 total = npu_utils::nd_volume(out);
  for (u64 i = 0; i < total; ++i) {
    f(std::as_const(o));
    for (std::size_t a = 4; a-- > 0;) {
      if (++o[a] < out[a]) break;
      o[a] = 0;
    }
  }
}

template <class T>
Buffer resize_nearest(const Tensor& input, std::span<const float> scales, std::uint8_t ctm, ResizeNearestMode nm,
                      const NdShape& in, const NdShape& out) {
  const NdView<const T> v = input.aligned_view<T>();
  std::vector<T> result;
  result.reserve(npu_utils::nd_volume(out));
  for_each_output(out, [&](const NdShape& o) {
    const ResizeSample s = resize_sample_coordinates(scales, ctm, in, out, o);
    u64 idx[4];
    for (std::size_t a = 0; a < 4; ++a)
      idx[a] = npu_ir::nearest_index({s.neighbors[a][0], s.neighbors[a][1]}, nm, s.coordinates[a]);
    result.push_back(v.at({idx[0], idx[1], idx[2], idx[3]}));
  });
  return npu_ir_common::Storage::from_vec(std::move(result));
}

template <class T>
Buffer resize_linear_float(const Tensor& input, std::span<const float> scales, std::uint8_t ctm, const NdShape& in,
                           const NdShape& out) {
  const NdArray<double> values = input.to_f64_array();
  const NdView<const double> v = values.view();
  std::vector<T> result;
  result.reserve(npu_utils::nd_volume(out));
  for_each_output(out, [&](const NdShape& o) {
    const LinearTaps t = linear_taps(resize_sample_coordinates(scales, ctm, in, out, o));
    double sum = 0.0;
    sum += v.at({t.n, t.c, t.y[0], t.x[0]}) * t.w[0];
    sum += v.at({t.n, t.c, t.y[0], t.x[1]}) * t.w[1];
    sum += v.at({t.n, t.c, t.y[1], t.x[0]}) * t.w[2];
    sum += v.at({t.n, t.c, t.y[1], t.x[1]}) * t.w[3];
    if constexpr (std::is_same_v<T, bf16>) result.push_back(bf16_from_f64(sum));
    else result.push_back(static_cast<float>(sum));
  });
  return npu_ir_common::Storage::from_vec(std::move(result));
}

// The four taps as a one-position convolution of [1, 1, 1, 4] data with a [1, 1, 1, 4] filter
// whose type is the input's kind over the real range [0, 1] (the weights quantized to it).
template <class T>
Buffer resize_linear_quantized(const Tensor& input, std::span<const float> scales, std::uint8_t ctm, const Tensor& output,
                               const NdShape& in, const NdShape& out) {
  if (!input.element_type().is_per_tensor_quantized())
    throw npu::Error("assertion failed: self.is_per_tensor_quantized()");
  const NdView<const T> v = input.aligned_view<T>();
  // The output's type must be the input's: a view of it as T checks that as the NPU model does.
  const Tensor probe = Tensor::create(npu_ir_common::LabeledShape::from_four_sizes(1, 1, 1, 1), output.element_type(),
                                      npu_ir_common::Storage::from_vec(std::vector<T>(1)));
  (void)probe.aligned_view<T>();
  npu_ir_common::ElementType filter_type = input.element_type();
  filter_type.set_value_range(0.0, 1.0);
  const auto [ws, wz] = filter_type.scale_and_zero_point();
  (void)npu_ir_common::ElementType::bias_type(input.element_type(), filter_type);
  const double sw[] = {ws};
  const auto [s_in, z_in] = input.element_type().scale_and_zero_point();
  const auto [s_out, z_out] = output.element_type().scale_and_zero_point();
  const npu_alu::ConvRequantParams params(sw, z_in, {wz}, z_out, s_in, s_out);
  (void)zero_point_as<T>(z_in);
  const std::int32_t zero_bias = 0;
  const NdView<const std::int32_t> bias(&zero_bias, {1});
  std::vector<T> result;
  result.reserve(npu_utils::nd_volume(out));
  for_each_output(out, [&](const NdShape& o) {
    const LinearTaps t = linear_taps(resize_sample_coordinates(scales, ctm, in, out, o));
    const T data[4] = {v.at({t.n, t.c, t.y[0], t.x[0]}), v.at({t.n, t.c, t.y[0], t.x[1]}),
                       v.at({t.n, t.c, t.y[1], t.x[0]}), v.at({t.n, t.c, t.y[1], t.x[1]})};
    T weights[4];
    for (int k = 0; k < 4; ++k) {
      if constexpr (std::is_same_v<T, std::uint8_t>) weights[k] = npu_alu::quantize_u8(t.w[k], wz, ws);
      else weights[k] = npu_alu::quantize_i8(t.w[k], wz, ws);
    }
    const NdArray<T> r = npu_alu::quantized_grouped_conv2d<T>(params, NdView<const T>(data, {1, 1, 1, 4}),
                                                              NdView<const T>(weights, {1, 1, 1, 4}), bias, 1, 1, 1, 1, 1);
    result.push_back(r.view().data()[0]);
  });
  return npu_ir_common::Storage::from_vec(std::move(result));
}

}  // namespace

Buffer calculate_resize(const Tensor& input, std::span<const float> scales, const Tensor& output, std::uint8_t ctm,
                        std::uint8_t mode, std::uint8_t nearest_mode) {
  if (input.shape().ndim() != 4) throw npu::Error("input should have 4 dimensions");
  if (output.shape().ndim() != 4) throw npu::Error("output should have 4 dimensions");
  if (scales.size() != 4) throw npu::Error("scales should have 4 dimensions");
  const std::vector<u64> is = input.shape().sizes(), os = output.shape().sizes();
  const NdShape in(is.begin(), is.end()), out(os.begin(), os.end());
  const ElementKind kind = input.element_type().kind();
  auto unsupported = [&]() -> Buffer {
    throw npu::Error("Resize does not support this element type " + input.element_type().fmt_debug());
  };
  switch (static_cast<ResizeMode>(mode)) {
    case ResizeMode::Nearest: {
      const auto nm = static_cast<ResizeNearestMode>(nearest_mode);
      if (kind == ElementKind::Float32) return resize_nearest<float>(input, scales, ctm, nm, in, out);
      if (kind == ElementKind::Bfloat16) return resize_nearest<bf16>(input, scales, ctm, nm, in, out);
      if (kind == ElementKind::Uint8) return resize_nearest<std::uint8_t>(input, scales, ctm, nm, in, out);
      if (kind == ElementKind::Int8) return resize_nearest<std::int8_t>(input, scales, ctm, nm, in, out);
      return unsupported();
    }
    case ResizeMode::Linear:
      if (!(scales[0] == 1.0f)) throw npu::Error("Resize can not calculate batch wise scale");
      if (!(scales[1] == 1.0f)) throw npu::Error("Resize can not calculate channel wise scale");
      if (kind == ElementKind::Float32) return resize_linear_float<float>(input, scales, ctm, in, out);
      if (kind == ElementKind::Bfloat16) return resize_linear_float<bf16>(input, scales, ctm, in, out);
      if (kind == ElementKind::Uint8) return resize_linear_quantized<std::uint8_t>(input, scales, ctm, output, in, out);
      if (kind == ElementKind::Int8) return resize_linear_quantized<std::int8_t>(input, scales, ctm, output, in, out);
      return unsupported();
    case ResizeMode::Cubic:
    default:  // a mode byte past the kinds
      break;
  }
  throw npu::Error("calculate_resize not implemented");
}

}  // namespace npu_executor_common::kernels
