// Quantized Mean as an averaging convolution: a stride-1, unpadded window over the reduced Height
// and Width whose every tap stands for 1 / count, so that the mean rounds as the NPU's
// convolution does.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "elementwise_common.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_utils/checked.h"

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

// The operands of the last few keys, kept per thread: a model's Mean meets the same pair at
// every run, and building them costs more than a small mean. Valid until this thread's next call.
template <class Make>
const AveragingOperands& averaging_operands(const AveragingKey& key, Make make) {
  struct Slot {
    AveragingKey key;
    std::optional<AveragingOperands> operands;
  };
  constexpr std::size_t slots = 4;
  thread_local std::array<Slot, slots> kept;
  thread_local std::size_t next = 0;
  for (const Slot& s : kept)
    if (s.operands && s.key == key) return *s.operands;
  Slot& slot = kept[next];
  slot.operands = make();
  slot.key = key;
  next = (next + 1) % slots;
  return *slot.operands;
}

}  // namespace

Buffer mean_convolution_path(const Tensor& input, const Tensor& output, std::span<const AxisIndex> axes, bool is_u8) {
  const TensorShape& shape = input.shape();
  auto listed = [&](AxisIndex a) { return std::find(axes.begin(), axes.end(), a) != axes.end(); };
  const uint64_t kh = listed(shape.axis_index(Axis::Height)) ? shape.height() : 1;
  const uint64_t kw = listed(shape.axis_index(Axis::Width)) ? shape.width() : 1;
  const bool channels = listed(shape.axis_index(Axis::Channel));
  const uint64_t c = shape.channel();
  const uint64_t window = fail_checked::mul<uint64_t>(kh, kw);
  const uint64_t count = channels ? fail_checked::mul<uint64_t>(window, c) : window;
  const uint64_t taps = fail_checked::mul<uint64_t>(window, c);

  const AveragingFilter f = AveragingFilter::of(count);
  const bool input_u8 = input.element_type().kind() == ElementKind::Uint8;
  const bool output_u8 = output.element_type().kind() == ElementKind::Uint8;
  if (input_u8 != is_u8 || output_u8 != is_u8) throw npu::Error("unsupported element type for MEAN");
  const double input_scale = input.element_type().scale();
  const AveragingOperands& kept = averaging_operands(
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
