// Quantized Mean as an averaging convolution: a stride-1, unpadded window over the reduced Height
// and Width whose every tap stands for 1 / count, so that the mean rounds as the NPU's
// convolution does; a window of the whole plane of a dense input is summed where it lies.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "../convolution/conv_common.h"
#include "elementwise_common.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_utils/checked.h"
#include "npu_utils/log.h"

namespace npu_executor_common::kernels {

using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorShape;
using npu_utils::fail_checked;

namespace {

// What the averaging filter and its zero bias are made of: the window, the channels, the types'
// width, the filter's level and scale and the input's scale.
struct AveragingKey {
  bool channels = false, is_u8 = false;
  uint64_t kh = 0, kw = 0, c = 0, level = 0, filter_scale_bits = 0, input_scale_bits = 0;
  bool operator==(const AveragingKey&) const = default;
};
struct AveragingOperands {
  Tensor filter, bias;
};

// The value of one of the last few keys, kept per thread: a model's Mean meets the same key at
// every run, and making the value costs more than a small mean. Valid until this thread's next
// call for the same kind of value.
template <class Key, class Value, class Make>
const Value& kept_for(const Key& key, Make make) {
  struct Slot {
    Key key;
    std::optional<Value> value;
  };
  constexpr std::size_t slots = 4;
  thread_local std::array<Slot, slots> kept;
  thread_local std::size_t next = 0;
  for (const Slot& s : kept)
    if (s.value && s.key == key) return *s.value;
  Slot& slot = kept[next];
  slot.value = make();
  slot.key = key;
  next = (next + 1) % slots;
  return *slot.value;
}

// What the averaging convolution's requantization is made of: the filter's type (width and
// scale) and the input's and output's scales and zero points.
struct RequantKey {
  bool is_u8 = false;
  uint64_t filter_scale_bits = 0, input_scale_bits = 0, output_scale_bits = 0;
  int32_t input_zero_point = 0, output_zero_point = 0;
  bool operator==(const RequantKey&) const = default;
};
// The one channel's requantization of the averaging filter's record.
struct PlaneRequant {
  int32_t multiplier = 0, input_zero_point = 0, output_offset = 0;
  int8_t shift = 0;
};

// Where the convolution traces each output element; while it does, its own loop computes them.
constexpr std::string_view kConvolutionTarget = "npu_alu::quantization::convolution";

// The depthwise averaging convolution whose window is the whole [H, W] plane of a dense NHWC
// input, into an output of `output`'s type (one parameter), computed as that convolution computes
// it: per batch entry and channel the codes less the input zero point summed, times the tap,
// requantized by the filter record's multiplier and shift, plus the output offset (checked),
// saturated to T. Nothing where the convolution's checks or trace could speak (a zero point
// outside T, sums not proven inside i32, a trace asked for) or its record cannot be made: the
// convolution then runs.
template <class T>
std::optional<Buffer> plane_average(const Tensor& input, const npu_ir_common::ElementType& filter_type,
                                    const Tensor& output, const AveragingFilter& f) {
  const TensorShape& shape = input.shape();
  if (!detail::is_nhwc_order(shape) || npu_utils::log::enabled(npu_utils::log::Level::Debug, kConvolutionTarget))
    return std::nullopt;
  const std::optional<DenseCodes> codes = dense_codes(input);
  if (!codes || !code_parameters(output.element_type())) return std::nullopt;
  const auto [s_in, z_in] = input.element_type().scale_and_zero_point();
  const auto [s_out, z_out] = output.element_type().scale_and_zero_point();
  if (z_in < std::numeric_limits<T>::min() || z_in > std::numeric_limits<T>::max()) return std::nullopt;
  const uint64_t n = shape.size_of(Axis::Batch), h = shape.height(), w = shape.width(), c = shape.channel();
  const uint64_t window = h * w;
  const int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  const int64_t bound = std::max<int64_t>(hi - z_in, z_in - lo);
  if (!npu_alu::sums_fit_i32(window, static_cast<uint64_t>(bound), f.level, 0)) return std::nullopt;
  const RequantKey key{std::is_same_v<T, std::uint8_t>, std::bit_cast<uint64_t>(f.scale),
                       std::bit_cast<uint64_t>(s_in), std::bit_cast<uint64_t>(s_out), z_in, z_out};
  std::optional<PlaneRequant> made;
  try {
    made = kept_for<RequantKey, PlaneRequant>(key, [&] {
      const npu_alu::ConvRequantParams p = detail::requant_params(input, filter_type, output);
      return PlaneRequant{p.multipliers.at(0), p.input_zero_point, p.output_offset, p.left_shifts.at(0)};
    });
  } catch (const std::exception&) {
    return std::nullopt;  // the convolution makes the record again and says what is wrong
  }
  const PlaneRequant& r = *made;
  const auto* x = reinterpret_cast<const T*>(codes->bytes);
  const int32_t tap = static_cast<int32_t>(f.level);
  std::vector<T> out(n * c);
  std::vector<int32_t> sums(c);
  for (uint64_t b = 0; b < n; ++b) {
    std::fill(sums.begin(), sums.end(), 0);
    const T* plane = x + b * window * c;
    for (uint64_t p = 0; p < window; ++p)
      for (uint64_t k = 0; k < c; ++k) sums[k] += int32_t{plane[p * c + k]} - r.input_zero_point;
    for (uint64_t k = 0; k < c; ++k) {
      const int32_t scaled = npu_alu::multiply_by_quantized_multiplier(sums[k] * tap, r.multiplier, r.shift);
      out[b * c + k] = npu_utils::saturating_cast<T>(fail_checked::add<int32_t>(scaled, r.output_offset));
    }
  }
  return npu_ir_common::Storage::from_vec(std::move(out));
}

}  // namespace

Buffer mean_convolution_path(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes, bool is_u8) {
  const TensorShape& shape = input.shape();
  // Each axis' position from one set of the shape's axes; a missing one fails as axis_index says.
  const npu_ir_common::AxisSet labels = shape.axes();
  auto listed = [&](Axis axis) {
    const int p = labels.position(axis);
    const AxisIndex a = p < 0 ? shape.axis_index(axis) : AxisIndex(static_cast<uint8_t>(p));
    return std::find(axes.begin(), axes.end(), a) != axes.end();
  };
  const uint64_t h = shape.height(), w = shape.width();
  const uint64_t kh = listed(Axis::Height) ? h : 1;
  const uint64_t kw = listed(Axis::Width) ? w : 1;
  const bool channels = listed(Axis::Channel);
  const uint64_t c = shape.channel();
  const uint64_t window = fail_checked::mul<uint64_t>(kh, kw);
  const uint64_t count = channels ? fail_checked::mul<uint64_t>(window, c) : window;
  const uint64_t taps = fail_checked::mul<uint64_t>(window, c);

  const AveragingFilter f = AveragingFilter::of(count);
  const bool input_u8 = input.element_type().kind() == ElementKind::Uint8;
  const bool output_u8 = output.element_type().kind() == ElementKind::Uint8;
  if (input_u8 != is_u8 || output_u8 != is_u8) throw npu::Error("unsupported element type for MEAN");
  const double input_scale = input.element_type().scale();
  const AveragingOperands& kept = kept_for<AveragingKey, AveragingOperands>(
      AveragingKey{channels, is_u8, kh, kw, c, f.level, std::bit_cast<std::uint64_t>(f.scale),
                   std::bit_cast<std::uint64_t>(input_scale)},
      [&] {
        const TensorShape filter_shape =
            channels ? TensorShape::from_four_sizes(1, kh, kw, c) : TensorShape::from_four_sizes(c, kh, kw, 1);
        Tensor filter =
            Tensor::create(filter_shape, f.element_type(is_u8),
                           npu_ir_common::Storage::from_vec(std::vector<std::uint8_t>(taps, f.code(is_u8))));
        const uint64_t bias_len = channels ? 1 : c;
        Tensor bias = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{bias_len}),
                                     ElementType::new_int32(f.scale * input_scale),
                                     npu_ir_common::Storage::from_vec(std::vector<std::int32_t>(bias_len, 0)));
        return AveragingOperands{std::move(filter), std::move(bias)};
      });
  const Tensor& filter = kept.filter;
  const Tensor& bias = kept.bias;
  // The window of the whole plane: nothing between here and the convolution's sums can fail for
  // the types the direct route takes.
  if (!channels && kh == h && kw == w) {
    const std::optional<Buffer> direct = is_u8 ? plane_average<std::uint8_t>(input, filter.element_type(), output, f)
                                               : plane_average<std::int8_t>(input, filter.element_type(), output, f);
    if (direct) return *direct;
  }
  const npu_ir_common::Padding none{};
  const TensorShape out_shape(shape.as_labeled().conv_output_shape(kh, kw, channels ? 1 : c, 1, 1, none, 1, 1));
  const Tensor out = Tensor::create(out_shape, output.element_type(), Buffer());
  if (channels) {
    return is_u8 ? calculate_conv2d_quantized<std::uint8_t>(input, filter, bias, out, none, 1, 1, 1, 1, 1)
                 : calculate_conv2d_quantized<std::int8_t>(input, filter, bias, out, none, 1, 1, 1, 1, 1);
  }
  return is_u8 ? calculate_depthwise_conv2d_quantized<std::uint8_t>(input, filter, bias, out, none, 1, 1, 1, 1)
               : calculate_depthwise_conv2d_quantized<std::int8_t>(input, filter, bias, out, none, 1, 1, 1, 1);
}

}  // namespace npu_executor_common::kernels
