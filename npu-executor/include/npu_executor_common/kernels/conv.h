// The host kernels of the convolution family: 2-D, depthwise, transposed and general
// convolutions, pooling, matrix products and resize. Each kernel reads its tensors (never
// modifies them) and returns the bytes of the output in the output tensor's own axis order.
// Members are instantiated in src/kernels/convolution/, pooling/ and resize/ only: T is float or
// npu_alu::bf16 for the float kernels, std::uint8_t or std::int8_t for the quantized ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

using npu_ir_common::Buffer;
using npu_ir_common::Padding;
using npu_ir_common::Tensor;

// ---- 2-D convolutions (activations and filters found by axis label) ----

// Whether a convolution computes fewer than 8 outputs an image over windows of 128 taps and more
// (an STFT's frames): the plane route's vectors of positions would stay mostly empty, so the
// quantized kernel takes the engine's routes, which work channels last. False for shapes without
// the four labels.
bool few_outputs_long_windows(const Tensor& filter, const Tensor& output);

// Whether the quantized kernel leaves a convolution of one group with this filter to the engine's
// routes for its window alone (many taps into many channels), which work channels last: a result
// laid out so between two such convolutions spares the moves from and to channel planes. False for
// shapes without the four labels.
bool engine_takes_window(const Tensor& filter);

// Whether the quantized kernel reads an input laid out channels last into a channels-first result
// of a pointwise filter of this shape (one group, channels a multiple of 64) as it lies, at the
// machine's level (where the VNNI members run): the same bytes as from channel planes. False for
// shapes without the four labels.
bool pointwise_reads_channels_last(const Tensor& filter);

// Whether a 2-D convolution of this filter and output splits its products over the shared pool, by
// the rule its loops take (two of the pool's least tasks or more): a planned run with one calls
// its workers as it starts. False for outputs laid out other than [N, C, H, W] or [N, H, W, C].
bool conv2d_takes_pool(const Tensor& filter, const Tensor& output);

// The plans the 8-bit convolutions have made for tensors since the process began, by route (each
// kept for the next call with the same filter, bias and types, so that a graph run again makes
// none): a count for tests that show the plans are found again.
struct ConvPlansMade {
  std::uint64_t plane = 0, engine = 0, transpose = 0, depthwise = 0;
  std::uint64_t total() const { return plane + engine + transpose + depthwise; }
  bool operator==(const ConvPlansMade&) const = default;
};
ConvPlansMade conv_plans_made();

// What the 8-bit convolutions shared between threads under a lock since the process began: plan
// look-ups that took the kept plans' lock, and int16 rows taken from or given to the shared pool.
// A count for tests that show a steady run on one thread takes neither.
struct ConvSharedUses {
  std::uint64_t plan_finds = 0, scratch_pool = 0;
  bool operator==(const ConvSharedUses&) const = default;
};
ConvSharedUses conv_shared_uses();

// Conv2d in f32 or bf16: input padded with +0.0, filter [C_out, KH, KW, C_in] by label.
// npu::Error "Group convolution is not supported yet" for groups != 1 (before any tensor is
// read), the permutation error for axes other than Batch, Height, Width and Channel, "filter
// depth(..) is not equal to input depth(..).", and the window-size failures.
template <class T>
Buffer calculate_conv2d_float(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                              const Padding& padding, std::uint64_t stride_h, std::uint64_t stride_w,
                              std::uint64_t dilation_h, std::uint64_t dilation_w, std::uint64_t groups);
// Conv2d in u8 or i8 with an i32 bias, bit-exact with the NPU (input and output may carry a Group
// axis, merged into Channel). npu::Error "out of range integral type conversion attempted" for an
// input zero point outside T, "overflow occurred during accumulation, bias: b", the requantization
// failures and those of the float kernel.
template <class T>
Buffer calculate_conv2d_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, std::uint64_t stride_h, std::uint64_t stride_w,
                                  std::uint64_t dilation_h, std::uint64_t dilation_w, std::uint64_t groups);
// DepthwiseConv2d: the filter's Batch indexes the channels, only Channel entry 0 is used.
template <class T>
Buffer calculate_depthwise_conv2d_float(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                        const Tensor& output, const Padding& padding, std::uint64_t stride_h,
                                        std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w);
template <class T>
Buffer calculate_depthwise_conv2d_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                            const Tensor& output, const Padding& padding, std::uint64_t stride_h,
                                            std::uint64_t stride_w, std::uint64_t dilation_h,
                                            std::uint64_t dilation_w);

// ---- array-level convolution engines (channels-last, already padded) ----

// f32 convolution [N, H, W, C] x [C_out, KH, KW, C / groups] + bias -> [N, OH, OW, C_out] on the
// shared pool, every output summed in the reference's order (bias, then filter rows, filter
// columns, the input channels of its group; a rounded product and a rounded sum per tap), so the
// bits are the reference's on every processor and at every worker count. Callers check that the
// channels split into the groups; "filter depth(..) is not equal to input depth(..)." for one
// group, and the window-size failures.
npu_utils::NdArray<float> conv2d_f32_fast(const npu_utils::NdView<const float>& input,
                                          const npu_utils::NdView<const float>& filter,
                                          const npu_utils::NdView<const float>& bias, std::uint64_t stride_h,
                                          std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
                                          std::uint64_t groups = 1);

// ---- transposed and general convolutions ----

// Why the transposed convolutions below refuse `dilation`: "TODO: transpose conv dilation
// HeightWidth { height: h, width: w }" for one other than 1 x 1, none otherwise. Their own first
// check, and what the host's verdict on a placed operator (calculate::host_refusal) reads.
std::optional<std::string> conv2d_transpose_dilation_refusal(const npu_ir_common::HeightWidth& dilation);

// Conv2dTranspose in u8 or i8: the codes and failures of the spread form below. Where the sizes
// prove no i32 sum can overflow, computed as one stride-1 convolution per stride phase on the fast
// engine (the products on the spread form's fill are never made); elsewhere the spread form itself.
// npu::Error "TODO: transpose conv dilation HeightWidth { height: h, width: w }" for a dilation
// other than 1 x 1 (checked first).
template <class T>
Buffer calculate_conv2d_transpose_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                            const Tensor& output, std::uint64_t padding_top,
                                            std::uint64_t padding_left, std::uint64_t stride_h,
                                            std::uint64_t stride_w, const npu_ir_common::HeightWidth& dilation,
                                            std::uint64_t groups);
// The reference: the input spread by the stride with its zero point, padded by the kernel size
// minus one, the checked stride-1 convolution with the reversed filter, window (top, left) of the
// output's size cut out. The same failures, first of them the dilation's.
template <class T>
Buffer calculate_conv2d_transpose_quantized_spread(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                                   const Tensor& output, std::uint64_t padding_top,
                                                   std::uint64_t padding_left, std::uint64_t stride_h,
                                                   std::uint64_t stride_w, const npu_ir_common::HeightWidth& dilation,
                                                   std::uint64_t groups);
// Conv in the ONNX layout (N, C, spatial...) by axis position.
template <class T>
Buffer calculate_conv_float(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                            std::span<const npu_ir_common::GeneralPadding> padding,
                            std::span<const std::uint64_t> stride, std::span<const std::uint64_t> dilation,
                            std::uint64_t groups);
template <class T>
Buffer calculate_conv_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                std::span<const npu_ir_common::GeneralPadding> padding,
                                std::span<const std::uint64_t> stride, std::span<const std::uint64_t> dilation,
                                std::uint64_t groups);

// ---- pooling ----

// The window mean at (n, y, x, c) of a padded [N, H, W, C] array: rows y·sh .. y·sh + kh,
// columns x·sw .. x·sw + kw, summed in T (runs of eight partial sums where contiguous), divided
// in double by kh·kw and rounded to T. T is float or bf16.
template <class T>
T average_pool_window_mean(const npu_utils::NdView<const T>& padded, std::uint64_t stride_h, std::uint64_t stride_w,
                           std::uint64_t kernel_h, std::uint64_t kernel_w, std::span<const std::uint64_t> position);
// The window maximum at (n, y, x, c) of a padded [N, H, W, C] array with dilation; the running
// value is replaced unless it compares greater than the next element. npu::Error "attempt to
// subtract with overflow" for a kernel size of 0. T is double, std::int8_t or std::uint8_t.
template <class T>
T max_pool_window_max(const npu_utils::NdView<const T>& padded, std::uint64_t stride_h, std::uint64_t stride_w,
                      std::uint64_t kernel_h, std::uint64_t kernel_w, std::uint64_t dilation_h,
                      std::uint64_t dilation_w, std::span<const std::uint64_t> position);
// The window maximum at (oh, ow, c) of a padded [H, W, C] partition, no dilation; T is float,
// bf16 (compared as floats), std::int8_t or std::uint8_t. npu::Error for an empty window.
template <class T>
T max_pool_window(const npu_utils::NdView<const T>& padded, std::uint64_t stride_h, std::uint64_t stride_w,
                  std::uint64_t kernel_h, std::uint64_t kernel_w, std::span<const std::uint64_t> position);

// AveragePool2d in f32 or bf16 (padded zeros count; dilation is not applied).
template <class T>
Buffer calculate_average_pool2d_float(const Tensor& input, const Tensor& output, const Padding& padding,
                                      std::uint64_t stride_h, std::uint64_t stride_w, std::uint64_t kernel_h,
                                      std::uint64_t kernel_w);
// AveragePool2d in u8 or i8 as a depthwise convolution with a constant filter.
template <class T>
Buffer calculate_average_pool2d_quantized(const Tensor& input, const Tensor& output, const Padding& padding,
                                          std::uint64_t stride_h, std::uint64_t stride_w, std::uint64_t dilation_h,
                                          std::uint64_t dilation_w, std::uint64_t kernel_h, std::uint64_t kernel_w);
// The constant filter of an averaging convolution over `count` taps, which quantized AveragePool2d
// and Mean compute with: every tap stores the level h = trunc((2^31 - 1) / 255 / count) clamped
// to 1 ..= 255, the filter's scale is 1 / (count · h), so that each tap dequantizes to 1 / count.
struct AveragingFilter {
  std::uint64_t level = 1;
  double scale = 1.0;
  // npu::Error "attempt to multiply with overflow" when count · h leaves u64.
  static AveragingFilter of(std::uint64_t count);
  // Uint8 with zero point 0, or Int8 with zero point -128, at the filter's scale.
  npu_ir_common::ElementType element_type(bool is_u8) const;
  // The stored byte of every tap in that type.
  std::uint8_t code(bool is_u8) const { return static_cast<std::uint8_t>(is_u8 ? level : level - 128); }
};
// The level h alone.
std::uint64_t average_pool_filter_level(std::uint64_t count);
// MaxPool2d over real values (T double) or over the codes of one 8-bit type whose values rise
// with the code (T std::int8_t or std::uint8_t): the NHWC array padded with pad_value, the window
// maxima over the output tensor's sizes, returned in the output tensor's axis order.
template <class T>
npu_utils::NdArray<T> calculate_max_pool2d(const npu_utils::NdView<const T>& input_nhwc, const Tensor& output,
                                           const Padding& padding, const npu_ir_common::HeightWidth& stride,
                                           const npu_ir_common::HeightWidth& dilation, T pad_value,
                                           std::uint64_t kernel_h, std::uint64_t kernel_w);

// calculate_max_pool2d of the codes of an 8-bit type (T std::int8_t or std::uint8_t) where the
// input's and the output's shapes are labeled with the four axes, straight into a buffer in the
// output's axis order: the input read where it lies, no list made. Nothing where that route does
// not serve (calculate_max_pool2d of the input's NHWC view then gives the codes and the errors).
template <class T>
std::optional<npu_ir_common::Buffer> max_pool2d_codes(const Tensor& input, const Tensor& output, const Padding& padding,
                                                      const npu_ir_common::HeightWidth& stride,
                                                      const npu_ir_common::HeightWidth& dilation, T pad_value,
                                                      std::uint64_t kernel_h, std::uint64_t kernel_w);

// The height partitions of one batch image, each [rows, W, C] in partition order, joined along
// their rows into [1, R, W, C] (consumed). npu::Error for no pieces ("joining the pieces along
// rows: ...") and for pieces whose width or channel count differ.
template <class T>
npu_utils::NdArray<T> join_batch_pieces(std::vector<npu_utils::NdArray<T>>&& pieces);

// ---- matrix products ----

// lhs x rhs as a 1 x 1 convolution (T float, bf16, u8 or i8).
template <class T>
Buffer calculate_matmul_as_conv(const Tensor& lhs, const Tensor& rhs, const Tensor& output);
// Batched lhs x rhs with broadcast batch axes (T float or bf16). npu::Error "incompatible
// shapes: [..], [..]".
template <class T>
Buffer calculate_matmul_einsum(const Tensor& lhs, const Tensor& rhs);
// Y = (A' x B') · alpha + C · beta in T; `as_conv` picks the product's basis.
template <class T>
Buffer calculate_gemm_float(bool as_conv, const Tensor& lhs, const Tensor& rhs, const Tensor& bias, const Tensor& output,
                            bool trans_a, float alpha, float beta, bool trans_b);
// Dequantize, the f32 Gemm, requantize into the output's type.
Buffer calculate_gemm_quantized(bool as_conv, const Tensor& lhs, const Tensor& rhs, const Tensor& bias,
                                const Tensor& output, bool trans_a, float alpha, float beta, bool trans_b);

// ---- resize ----

// The four output elements' source coordinates and their neighbour pairs (ascending, clamped).
struct ResizeSample {
  double coordinates[4] = {0, 0, 0, 0};
  std::uint64_t neighbors[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
};
// The sample of output index `o`. npu::Error "not supported coordinate_transformation_mode" for
// TfCropAndResize, and for an input axis of extent 0.
ResizeSample resize_sample_coordinates(std::span<const float> scales, std::uint8_t coordinate_transformation_mode,
                                       std::span<const std::uint64_t> input_sizes,
                                       std::span<const std::uint64_t> output_sizes, std::span<const std::uint64_t> o);

// Resize of a 4-axis tensor to the output's extents by nearest or bilinear sampling (the mode
// bytes as the operator stores them: mode 0 Nearest, 1 Linear, 2 Cubic). The buffer is in the
// input's element type, row-major over the output sizes. Each thread keeps what the extents,
// scales, modes and element types decide (the samples, the 8-bit weights) for its next calls
// with the same ones.
Buffer calculate_resize(const Tensor& input, std::span<const float> scales, const Tensor& output,
                        std::uint8_t coordinate_transformation_mode, std::uint8_t mode, std::uint8_t nearest_mode);
// The same result element by element (each element's sample and, for the 8-bit linear forms, its
// own one-position convolution): the plain walk calculate_resize is checked against.
Buffer calculate_resize_reference(const Tensor& input, std::span<const float> scales, const Tensor& output,
                                  std::uint8_t coordinate_transformation_mode, std::uint8_t mode,
                                  std::uint8_t nearest_mode);

}  // namespace npu_executor_common::kernels
