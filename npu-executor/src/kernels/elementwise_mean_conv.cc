// Quantized Mean as an averaging convolution: a stride-1, unpadded window over the reduced Height
// and Width whose every tap stands for 1 / count, so that the mean rounds as the NPU's
// convolution does.
#include <algorithm>
#include <cstdint>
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
  const TensorShape filter_shape =
      channels ? TensorShape::from_four_sizes(1, kh, kw, c) : TensorShape::from_four_sizes(c, kh, kw, 1);
  const Tensor filter =
      Tensor::create(filter_shape, f.element_type(is_u8),
                     npu_ir_common::Storage::from_vec(std::vector<std::uint8_t>(taps, f.code(is_u8))));
  const uint64_t bias_len = channels ? 1 : c;
  const Tensor bias = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{bias_len}),
                                     ElementType::new_int32(f.scale * input.element_type().scale()),
                                     npu_ir_common::Storage::from_vec(std::vector<std::int32_t>(bias_len, 0)));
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
