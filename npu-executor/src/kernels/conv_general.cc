// The general (ONNX-layout, any number of spatial axes) convolution and the quantized transposed
// convolution, both on npu-alu's reference convolutions.
#include <cstdint>
#include <string>
#include <vector>

#include "conv_common.h"
#include "npu_alu/alu.h"
#include "npu_alu/convolution.h"
#include "npu_alu/tensor.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::kernels {

using namespace detail;
using npu_utils::fail_checked;

namespace {

// Channels last: [0, 2, .., n - 1, 1]; and back: [0, n - 1, 1, .., n - 2].
std::vector<std::size_t> channels_last(std::size_t n) {
  // With fewer than two axes the list built below would still be 0, 1 and would name an axis the
  // tensor does not have.
  if (n < 2) throw npu::Error("a convolution needs Batch and Channel axes, got " + std::to_string(n) + " axes");
  std::vector<std::size_t> p{0};
  for (std::size_t i = 2; i < n; ++i) p.push_back(i);
  p.push_back(1);
  return p;
}
// The inverse of channels_last: for n = 4 that gives 0, 2, 3, 1 and this gives 0, 3, 1, 2, so
// applying one after the other restores the axis order. There is no rank check here; n must be at
// least 2, since n - 1 wraps at 0.
std::vector<std::size_t> channels_second(std::size_t n) {
  std::vector<std::size_t> p{0, n - 1};
  for (std::size_t i = 1; i + 1 < n; ++i) p.push_back(i);
  return p;
}

// One (begin, end) pair per axis in channels-last order, with Batch and Channel left unpadded.
// Spatial paddings (1, 1), (2, 2) become (0, 0), (1, 1), (2, 2), (0, 0), which fits a four-axis
// array already permuted by channels_last.
std::vector<std::pair<std::int64_t, std::int64_t>> general_pads(std::span<const npu_ir_common::GeneralPadding> padding) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pads{{0, 0}};
  for (const auto& p : padding) pads.emplace_back(fail_checked::to_i64(p.begin), fail_checked::to_i64(p.end));
  pads.emplace_back(0, 0);
  return pads;
}

// The result is only read, not moved from: the permuted view changes the axis order without
// touching elements, and to_vec then writes them out in that order.
template <class T>
Buffer channels_second_buffer(NdArray<T>&& result) {
  const std::vector<std::size_t> q = channels_second(result.ndim());
  return npu_ir_common::Storage::from_vec(result.view().permuted(q).to_vec());
}

}  // namespace

// Input and filter go through the same permutation, so the filter becomes output channels first,
// spatial axes next and input channels per group last. Padding is applied to the input up front,
// which is why neither convolution call takes any.
template <class T>
Buffer calculate_conv_float(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                            std::span<const npu_ir_common::GeneralPadding> padding, std::span<const u64> stride,
                            std::span<const u64> dilation, u64 groups) {
  const NdView<const T> in = input.aligned_view<T>();
  const std::vector<std::size_t> p = channels_last(in.ndim());
  const auto pads = general_pads(padding);
  const NdArray<T> x =
      npu_utils::pad_array(in.permuted(p), std::span<const std::pair<std::int64_t, std::int64_t>>(pads), T{});
  const NdView<const T> w0 = filter.aligned_view<T>();
  // The permutation p was built from the input's rank, so the filter's rank has to match before p
  // is applied to it.
  if (w0.ndim() != in.ndim())
    throw npu::Error("input ndim(" + std::to_string(in.ndim()) + ") is not equal to weight ndim(" +
                     std::to_string(w0.ndim()) + ").");
  const NdView<const T> w = w0.permuted(p);
  const NdView<const T> b = bias_view<T>(bias);
  NdArray<T> r;
  // Two spatial axes whose channels split into the groups: the f32 engine (the reference's order);
  // the rest, and every failure, through the reference.
  if constexpr (std::is_same_v<T, float>) {
    // The order of the tests matters: the rank guards the fixed indices and groups > 0 guards the
    // remainders and the division. With 8 input channels and 2 groups, the filter's last axis must
    // be 4 and its output channel count even.
    if (in.ndim() == 4 && stride.size() == 2 && dilation.size() == 2 && groups > 0 &&
        x.shape()[3] % groups == 0 && x.shape()[3] / groups == w.shape()[3] && w.shape()[0] % groups == 0)
      r = conv2d_f32_fast(x.view(), w, b, stride[0], stride[1], dilation[0], dilation[1], groups);
    else
      r = npu_alu::alu::conv_nd<T>(x.view(), w, b, stride, dilation, groups);
  } else {
    r = npu_alu::alu::conv_nd<T>(x.view(), w, b, stride, dilation, groups);
  }
  const std::vector<std::size_t> q = channels_second(r.ndim());
  const NdView<T> back = r.view().permuted(q);
  const std::vector<u64> got(back.shape().begin(), back.shape().end()), want = output.shape().sizes();
  // The returned buffer is built from a flat vector, so a 2 x 3 result where 3 x 2 is expected
  // would have the right element count and pass unnoticed without this comparison.
  if (got != want)
    throw npu::Error("output shape(" + npu_utils::nd_list_text(got) + ") is not equal to expected shape(" +
                     npu_utils::nd_list_text(want) + ")");
  return channels_second_buffer(std::move(r));
}

// Follows the same path as the float version, except that sums are requantized to the output's
// scale and padding uses the input's zero point.
template <class T>
Buffer calculate_conv_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                std::span<const npu_ir_common::GeneralPadding> padding, std::span<const u64> stride,
                                std::span<const u64> dilation, u64 groups) {
  const npu_alu::ConvRequantParams params = requant_params(input, filter, output);
  const NdView<const T> in = input.aligned_view<T>();
  const std::vector<std::size_t> p = channels_last(in.ndim());
  const auto pads = general_pads(padding);
  // Padding must stand for real zero. With a zero point of 128, a padded code of 0 would instead
  // count as -128 in every sum it enters.
  const T zp = zero_point_as<T>(params.input_zero_point);
  const NdArray<T> x =
      npu_utils::pad_array(in.permuted(p), std::span<const std::pair<std::int64_t, std::int64_t>>(pads), zp);
  const NdView<const T> w0 = filter.aligned_view<T>();
  if (w0.ndim() != in.ndim())
    throw npu::Error("input ndim(" + std::to_string(in.ndim()) + ") is not equal to weight ndim(" +
                     std::to_string(w0.ndim()) + ").");
  const NdView<const std::int32_t> b = bias_view<std::int32_t>(bias);
  return channels_second_buffer(
      npu_alu::grouped_conv_quantized<T>(params, x.view(), w0.permuted(p), b, stride, dilation, groups));
}

// Computes the transposed convolution as an ordinary one: spread the input by the stride, pad it
// by the kernel size less one, convolve with the flipped filter, then cut out the output window.
// For input height 3, stride 2 and kernel 3, the height goes 3, 5, 9, then 7 for the full result.
template <class T>
Buffer calculate_conv2d_transpose_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                            const Tensor& output, u64 top, u64 left, u64 sh, u64 sw,
                                            const npu_ir_common::HeightWidth& dilation, u64 groups) {
  if (dilation.height != 1 || dilation.width != 1)
    throw npu::Error("TODO: transpose conv dilation " + dilation.debug());
  const npu_alu::ConvRequantParams params = requant_params(input, filter, output);
  const NdView<const T> in = nhwc_view<T>(input);
  if (in.ndim() != 4) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  const T zp = zero_point_as<T>(params.input_zero_point);
  const u64 kh = filter.shape().height(), kw = filter.shape().width();
  // This padding lets the edge elements meet every kernel row and column; a kernel of 3 needs 2 on
  // each side. The extents are unsigned, so the subtraction is checked against a kernel extent of
  // 0.
  const std::int64_t ph = fail_checked::to_i64(fail_checked::sub<u64>(kh, 1));
  const std::int64_t pw = fail_checked::to_i64(fail_checked::sub<u64>(kw, 1));
  const T fill[] = {zp};
  // The gaps between spread elements hold the zero point, so they add nothing to the sums. Stride
  // 1 on both axes leaves no gaps, and a plain copy is enough.
  const NdArray<T> spread = sh == 1 && sw == 1 ? in.to_owned() : npu_alu::dilate_spatial<T>(in, sh, sw, fill);
  const NdArray<T> padded = npu_alu::pad_spatial<T>(spread.view(), ph, ph, pw, pw, zp);
  const NdView<const T> f = nhwc_view<T>(filter);
  if (f.ndim() != 4) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  // The convolution slides its filter without reversing it. A lone input v with kernel a, b, c
  // must yield va, vb, vc, and sliding c, b, a over the padded v gives that order.
  const NdArray<T> flipped = npu_alu::flip_spatial<T>(f);
  const NdView<const std::int32_t> b = bias_view<std::int32_t>(bias);
  const u64 oh = output.shape().height(), ow = output.shape().width();
  // Stride and dilation are all 1 here because the stride was already spent on spreading the
  // input.
  const NdArray<T> full =
      npu_alu::quantized_grouped_conv2d<T>(params, padded.view(), flipped.view(), b, 1, 1, 1, 1, groups);
  // Both ends are exclusive. In a full height of 7, top 1 with output height 5 ends at 6 and fits,
  // while top 3 ends at 8 and is refused. The additions are checked because a wrapped end could
  // pass the comparison.
  const u64 bottom = fail_checked::add<u64>(top, oh), right = fail_checked::add<u64>(left, ow);
  if (full.ndim() != 4 || bottom > full.shape()[1] || right > full.shape()[2])
    throw npu::Error("the output window (" + std::to_string(top) + ".." + std::to_string(bottom) + ", " +
                     std::to_string(left) + ".." + std::to_string(right) + ") lies outside the full result " +
                     npu_utils::nd_list_text(full.shape()));
  const NdView<const T> window = full.view().slice(
      {npu_utils::SliceRange::full(),
       {fail_checked::to_i64(top), fail_checked::to_i64(bottom), 1},
       {fail_checked::to_i64(left), fail_checked::to_i64(right), 1},
       npu_utils::SliceRange::full()});
  return buffer_in_axis_order(window.to_owned(), output.shape());
}

// The templates are defined in this source file, so other translation units can link only to the
// element types instantiated here; a new type needs its own line below.
#define NPU_CONV_FLOAT(T)                                                                                           \
  template Buffer calculate_conv_float<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,              \
                                          std::span<const npu_ir_common::GeneralPadding>, std::span<const u64>,   \
                                          std::span<const u64>, u64);
#define NPU_CONV_QUANTIZED(T)                                                                                       \
  template Buffer calculate_conv_quantized<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,          \
                                              std::span<const npu_ir_common::GeneralPadding>, std::span<const u64>, \
                                              std::span<const u64>, u64);                                          \
  template Buffer calculate_conv2d_transpose_quantized<T>(const Tensor&, const Tensor&, const Tensor&,              \
                                                          const Tensor&, u64, u64, u64, u64,                        \
                                                          const npu_ir_common::HeightWidth&, u64);
NPU_CONV_FLOAT(float)
NPU_CONV_FLOAT(npu_alu::bf16)
NPU_CONV_QUANTIZED(std::uint8_t)
NPU_CONV_QUANTIZED(std::int8_t)
#undef NPU_CONV_FLOAT
#undef NPU_CONV_QUANTIZED

}  // namespace npu_executor_common::kernels
