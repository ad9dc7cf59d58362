// The quantized convolutions of 8-bit channels-last activations (grouped 2-d, depthwise and
// grouped N-d) with their per-output-channel requantization record. Every output element is one
// i32 sum in a fixed order (bias, then kernel positions in row-major order, channel innermost),
// checked for overflow, requantized and clamped; callers pad beforehand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "npu_alu/float_requant.h"
#include "npu_utils/ndarray.h"

namespace npu_alu {

// What a quantized convolution needs to turn its i32 sums into 8-bit outputs.
struct ConvRequantParams {
  std::uint64_t slice_index = 0;                // the parallel slice served (traces only)
  std::vector<std::int32_t> multipliers;        // Q31, one per output channel or one in all
  std::vector<std::int8_t> left_shifts;         // beside each multiplier
  std::vector<std::int32_t> weight_zero_points; // one per output channel or one in all
  std::int32_t input_zero_point = 0;
  std::int32_t output_offset = 0;

  ConvRequantParams() = default;
  // One (multiplier, shift) per filter scale from filter_scale · input_scale / output_scale.
  // npu::Error "assertion failed: input_product_scale >= 0." for a negative or NaN
  // filter_scale · input_scale, and the failures of quantize_multiplier.
  ConvRequantParams(std::span<const double> filter_scales, std::int32_t input_zero_point,
                    std::vector<std::int32_t> filter_zero_points, std::int32_t output_zero_point, double input_scale,
                    double output_scale);
  // The record with another slice number.
  ConvRequantParams with_slice_index(std::uint64_t index) &&;
  ConvRequantParams with_slice_index(std::uint64_t index) const&;
  friend bool operator==(const ConvRequantParams&, const ConvRequantParams&) = default;
};

// The three per-channel tables for n output channels: as they are when `multipliers` has n
// entries, else n copies of each first entry. npu::Error "index out of bounds: ..." for an empty
// table (or a table shorter than n in the first case).
struct ExpandedRequant {
  std::vector<std::int32_t> multipliers;
  std::vector<std::int8_t> left_shifts;
  std::vector<std::int32_t> weight_zero_points;
};
ExpandedRequant expand_requant(const ConvRequantParams& params, std::uint64_t n);

// Whether no partial sum of a convolution can leave i32: `taps` products of magnitude at most
// max_x · max_w on a bias of magnitude at most max_abs_bias stay below 2^31 in any order
// (taps · max_x · max_w + max_abs_bias < 2^31). Where it holds, the plain sum equals the checked
// one step for step, so a fast path may drop the per-step checks and sum in any order.
bool sums_fit_i32(std::uint64_t taps, std::uint64_t max_x, std::uint64_t max_w, std::uint64_t max_abs_bias);

// Grouped 2-d convolution of an input [N, H, W, C_in] (or [H, W, C_in], a batch of one) with a
// filter [C_out, KH, KW, C_in / groups] and an i32 bias [>= C_out]; T is std::int8_t or
// std::uint8_t. The result has the input's rank. Traces each output element at debug level under
// "npu_alu::quantization::convolution". Output channels past the last whole group (C_out not a
// multiple of groups) are not computed and stay 0. npu::Error "the number of dimensions should be
// 3 or 4.", "filter depth(D) should be equal to input group depth(C / G)", "overflow occurred
// during accumulation, bias: <b>", "attempt to divide by zero" for no groups, and the failures of
// the window sizes and of overflowing arithmetic.
template <class T>
npu_utils::NdArray<T> quantized_grouped_conv2d(const ConvRequantParams& params, const npu_utils::NdView<const T>& input,
                                               const npu_utils::NdView<const T>& filter,
                                               const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h,
                                               std::uint64_t stride_w, std::uint64_t dilation_h,
                                               std::uint64_t dilation_w, std::uint64_t groups);
// The fixed-rank forms: a slice [H, W, C] (npu::Panic for another rank) and a 4-axis input.
template <class T>
npu_utils::NdArray<T> quantized_grouped_conv2d_slice(const ConvRequantParams& params,
                                                     const npu_utils::NdView<const T>& input,
                                                     const npu_utils::NdView<const T>& filter,
                                                     const npu_utils::NdView<const std::int32_t>& bias,
                                                     std::uint64_t stride_h, std::uint64_t stride_w,
                                                     std::uint64_t dilation_h, std::uint64_t dilation_w,
                                                     std::uint64_t groups);
template <class T>
npu_utils::NdArray<T> quantized_grouped_conv2d_4d(const ConvRequantParams& params,
                                                  const npu_utils::NdView<const T>& input,
                                                  const npu_utils::NdView<const T>& filter,
                                                  const npu_utils::NdView<const std::int32_t>& bias,
                                                  std::uint64_t stride_h, std::uint64_t stride_w,
                                                  std::uint64_t dilation_h, std::uint64_t dilation_w,
                                                  std::uint64_t groups);

// Depthwise convolution of [N, H, W, C] (or [H, W, C]) with a filter [KH, KW, CF]: output channel
// c (of C · depth_multiplier) reads input channel c / depth_multiplier and filter channel c mod
// CF. Traced like the grouped form. npu::Error "the number of dimensions should be 3 or 4.",
// "an integer overflow occurred during the calculation of the dot product, bias: <b>", and the
// failures of the window sizes, of overflowing arithmetic and of tables or a bias shorter than
// the output channels.
template <class T>
npu_utils::NdArray<T> depthwise_conv2d_quantized(const ConvRequantParams& params,
                                                 const npu_utils::NdView<const T>& input,
                                                 const npu_utils::NdView<const T>& filter,
                                                 const npu_utils::NdView<const std::int32_t>& bias,
                                                 std::uint64_t stride_h, std::uint64_t stride_w,
                                                 std::uint64_t dilation_h, std::uint64_t dilation_w,
                                                 std::uint64_t depth_multiplier);
// The slice form: a height partition [H, W, C] (or [1, H, W, C]; npu::Error for more batch
// entries), a 3-axis result.
template <class T>
npu_utils::NdArray<T> depthwise_conv2d_quantized_slice(const ConvRequantParams& params,
                                                       const npu_utils::NdView<const T>& input,
                                                       const npu_utils::NdView<const T>& filter,
                                                       const npu_utils::NdView<const std::int32_t>& bias,
                                                       std::uint64_t stride_h, std::uint64_t stride_w,
                                                       std::uint64_t dilation_h, std::uint64_t dilation_w,
                                                       std::uint64_t depth_multiplier);

// depthwise_conv2d_quantized of a 4-axis input [N, H, W, C] with a filter covering the whole
// [H, W] plane whose every tap less its channel's zero point is `tap`, and a bias of zeros (a
// global average pool): the same codes, without forming the filter. std::nullopt where that
// would not take its proven-safe path (a trace asked for, sums not proven inside 32 bits, no
// elements); the caller then runs the depthwise convolution itself.
template <class T>
std::optional<npu_utils::NdArray<T>> uniform_plane_depthwise_quantized(const ConvRequantParams& params,
                                                                       const npu_utils::NdView<const T>& input,
                                                                       std::int32_t tap);

// depthwise_conv2d_quantized (depth multiplier 1) of an [N, H, W, C] input (any strides) padded
// in Height and Width by pads (top, bottom, left, right) with the input zero point, with a filter
// [KH, KW, C], without forming the padded input: each channel's plane is read where it lies. The
// same codes, laid out row-major in the axis order `order` (result axis i is [N, H, W, C] axis
// order[i]). std::nullopt where the convolution would not take its proven-safe row path or could
// fail before its sums (a trace asked for, an empty axis, an amount or extent of 2^31 or more, a
// window larger than the padded input, short tables or bias, a filter of other channels, sums
// not proven inside 32 bits by the input type); the caller then pads and runs it. npu::Error
// "attempt to add with overflow" where the output offset takes a code out of i32.
template <class T>
std::optional<std::vector<T>> depthwise_conv2d_quantized_planes(
    const ConvRequantParams& params, const npu_utils::NdView<const T>& input, const std::array<std::uint64_t, 4>& pads,
    const npu_utils::NdView<const T>& filter, const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h,
    std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w, const std::array<std::size_t, 4>& order);

// What depthwise_conv2d_quantized_planes prepares from the record, a filter [KH, KW, C] and a
// bias alone, for callers that keep it across calls: the record, the filter less each channel's
// zero point as int16, the bias and the spread tables. Not `ok` where that route would not take
// them (sums not proven inside 32 bits, short tables or bias, shifts or sizes out of its range).
struct DepthwisePlanePlan {
  bool ok = false;
  ConvRequantParams params;
  std::uint64_t kh = 0, kw = 0, channels = 0;
  std::vector<std::int16_t> weights;  // [C][KH · KW]
  std::vector<std::int32_t> biases, multipliers;
  std::vector<std::int8_t> left_shifts;
  // Each channel's weights by pairs of taps, the first in the low 16 bits ([C][ceil(KH · KW / 2)],
  // the last pair of an odd count with 0), and, where its requantization is a right shift by a
  // non-negative multiplier with the offset folded into one rounding (npu_alu::lanes), that form's
  // constants: its sums then become codes as they are formed.
  struct RoundedShift {
    std::int64_t up = 0, down = 0;
    std::int32_t count = 0;
    bool ok = false;
  };
  std::vector<std::int32_t> pair_words;
  std::vector<RoundedShift> rounded;
  // Per channel of the rounded form, where the plan proved it for every sum the channel can reach
  // (its bias included, as the lanes start from it, so that its split lies at 0), the float form
  // of its requantization: floats[c] where float_proven[c].
  std::vector<FloatRequantChannel> floats;
  std::vector<std::uint8_t> float_proven;
  // Where every channel has that form and they come in blocks of 16, the tables of the route that
  // sums 16 channels side by side, one output position at a time (for planes narrower than a
  // vector): per block and half (channels 0-3 and 8-11, then 4-7 and 12-15, the halves a 16-bit
  // unpack of two rows gives), the words of the pairs of filter rows 2r and 2r + 1 (0 past the
  // filter) at each column kx, [blocks][ceil(KH / 2) · KW][2][8] by r · KW + kx, and the bias,
  // multiplier and shift count [blocks][2][8] and rounding constants [blocks][2][8] of each lane.
  std::vector<std::int32_t> lane_words, lane_biases, lane_multipliers, lane_counts;
  std::vector<std::int64_t> lane_up, lane_down;
  // Where the 8 channels of a block's half all have the float form, its lanes' constants
  // [blocks][2][8] (lane_float[2b + h]; lane_one_offset[2b + h] where no lane of it picks an
  // offset).
  std::vector<float> lane_scales, lane_offsets, lane_offsets_below;
  std::vector<std::uint8_t> lane_float, lane_one_offset;
  std::uint64_t bytes() const;
};
template <class T>
DepthwisePlanePlan make_depthwise_plane_plan(const ConvRequantParams& params, const npu_utils::NdView<const T>& filter,
                                             const npu_utils::NdView<const std::int32_t>& bias);
// depthwise_conv2d_quantized_planes with a plan made from its record, filter and bias: the same
// codes, or nothing where it would give nothing.
template <class T>
std::optional<std::vector<T>> depthwise_conv2d_quantized_planned(
    const DepthwisePlanePlan& plan, const npu_utils::NdView<const T>& input, const std::array<std::uint64_t, 4>& pads,
    std::uint64_t stride_h, std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
    const std::array<std::size_t, 4>& order);

// A [N, H, W, C] array of codes by its extents and element strides, read in place: what the
// depthwise planes read of their input (a view's extents and strides are lists, made and freed at
// every call of a small convolution).
template <class T>
struct StridedCodes4 {
  const T* codes = nullptr;
  std::array<std::uint64_t, 4> dims{};
  std::array<std::int64_t, 4> steps{};
  static constexpr std::size_t ndim() { return 4; }
  const T* data() const { return codes; }
  const std::array<std::uint64_t, 4>& shape() const { return dims; }
  const std::array<std::int64_t, 4>& strides() const { return steps; }
};

// depthwise_conv2d_quantized_planned into the room `storage(count)` gives for the count codes,
// asked for only where it takes the convolution (false where it would give nothing): every code
// of that room is written, or the call throws, so that it may come unfilled.
template <class T>
bool depthwise_conv2d_quantized_planned_into(
    const DepthwisePlanePlan& plan, const npu_utils::NdView<const T>& input, const std::array<std::uint64_t, 4>& pads,
    std::uint64_t stride_h, std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
    const std::array<std::size_t, 4>& order, const std::function<T*(std::uint64_t)>& storage);
// The same of such an array.
template <class T>
bool depthwise_conv2d_quantized_planned_into(
    const DepthwisePlanePlan& plan, const StridedCodes4<T>& input, const std::array<std::uint64_t, 4>& pads,
    std::uint64_t stride_h, std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
    const std::array<std::size_t, 4>& order, const std::function<T*(std::uint64_t)>& storage);

// Grouped convolution of [N, D1.., Dk, C] with [CO, K1.., Kk, C / groups], one stride and one
// dilation per spatial axis. npu::Error "input ndim(a) is not equal to weight ndim(b).", "input
// depth(c) is not equal to weight depth(d) * groups(g).", "stride length(s) is not equal to
// dilation length(d).", "stride length(s) is not equal to input ndim(n) - 2.", "overflow occurred
// during accumulation, bias: <b>". Output channels past the last whole group (CO not a multiple
// of groups) are not computed and stay 0.
template <class T>
npu_utils::NdArray<T> grouped_conv_quantized(const ConvRequantParams& params, const npu_utils::NdView<const T>& input,
                                             const npu_utils::NdView<const T>& filter,
                                             const npu_utils::NdView<const std::int32_t>& bias,
                                             std::span<const std::uint64_t> strides,
                                             std::span<const std::uint64_t> dilations, std::uint64_t groups);

}  // namespace npu_alu
