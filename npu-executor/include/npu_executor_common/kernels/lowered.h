// The partition-parallel window engine of the operators that read lowered activations
// (LowLevelConv2d, LowLevelDepthwiseConv2d, LowLevelMaxPool2d): every (image, height partition)
// pair is turned back into a channels-last [rows, columns, channels] array, padded horizontally
// and handed to the operator's partition operation on the shared pool. Members are instantiated
// in src/kernels/lowered/lowered.cc only: T is float, npu_alu::bf16, std::int8_t or std::uint8_t.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_alu/convolution.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

// What every work item of one operator shares, read only.
template <class T>
struct HeightPartitionContext {
  npu_ir_common::LoweredActivationShape shape;
  std::vector<std::uint64_t> aligned_slice_sizes;  // the three stored in-slice sizes
  std::uint64_t last_dim = 0;                      // real size of the innermost in-slice axis
  std::uint64_t outer_partitions = 0;
  std::pair<std::uint64_t, std::uint64_t> horizontal_padding;  // (left, right) columns
  T pad_value{};                                                // real zero in T's encoding

  // The context of an input shape; npu::Error when its in-slice part has other than three axes.
  static HeightPartitionContext of(const npu_ir_common::LoweredActivationShape& shape,
                                   std::pair<std::uint64_t, std::uint64_t> horizontal_padding, T pad_value);
};

// The results grid: one row per image, one [rows, columns, channels] array per height partition.
template <class T>
using PartitionResults = std::vector<std::vector<npu_utils::NdArray<T>>>;

// An operator's work on one padded partition: (slice index b · outer_partitions + p, the padded
// [rows, left + columns + right, channels] array) -> the output partition.
template <class T>
using PartitionOperation = std::function<npu_utils::NdArray<T>(std::uint64_t, npu_utils::NdArray<T>&&)>;

// Runs `operation` for every (image, height partition) of `input` (the lowered data, row-major,
// at the shape's stored sizes) on the shared pool, nested per image, and stores each result in
// its slot of `grid` (resized to batch x outer_partitions). Items are drawn in index order; once
// one fails no further item of its loop starts, and the error of a failed item is rethrown.
// Shape errors for data that does not have the five-axis partition form, the axis-reordering
// error for in-slice axes other than Height, Width and Channel, and the operation's errors.
template <class T>
void for_each_height_partition(const HeightPartitionContext<T>& context, const npu_utils::NdView<const T>& input,
                               PartitionResults<T>& grid, const PartitionOperation<T>& operation);

// Joins each grid row with join_batch_pieces, the rows into [N, R, W, C], and lays the
// result into `output_layout` with the output's element type. The array facility's shape error
// for an empty row or pieces of differing width or channels.
template <class T>
npu_ir_common::Buffer assemble_partition_results(PartitionResults<T>&& grid, const npu_ir_common::ElementType& output_type,
                                                 const npu_ir_common::LoweredActivationShape& output_layout);

// The whole per-partition calculation of one operator: the input must be a lowered activation
// ("tensor(<input>) should be a lowered activation.") with three in-slice axes; runs the engine
// and assembles the output buffer in `output_layout`.
template <class T>
npu_ir_common::Buffer calculate_per_height_partition(const npu_ir_common::Tensor& input,
                                                     const npu_ir_common::LoweredActivationShape& output_layout,
                                                     const npu_ir_common::ElementType& output_type,
                                                     std::pair<std::uint64_t, std::uint64_t> horizontal_padding,
                                                     T pad_value, const PartitionOperation<T>& operation);

// ---- partition operations ----

// The quantized convolution of one partition: the record copied with the slice index, then the
// grouped 2-d convolution (groups) or, with depthwise set, the depthwise one (multiplier 1).
template <class T>
PartitionOperation<T> quantized_conv_partition(npu_alu::ConvRequantParams params, npu_utils::NdArray<T> filter,
                                               npu_utils::NdArray<std::int32_t> bias, npu_ir_common::HeightWidth stride,
                                               std::uint64_t dilation_h, std::uint64_t dilation_w, std::uint64_t groups,
                                               bool depthwise);
// The quantized grouped convolution of every height partition: calculate_per_height_partition
// with quantized_conv_partition, except that where the dot-product engine proves that no sum can
// overflow (and no trace is wanted) the prepared partitions are convolved by one engine call as
// the images of one batch. The same bytes and errors either way.
template <class T>
npu_ir_common::Buffer quantized_conv_per_height_partition(
    const npu_ir_common::Tensor& input, const npu_ir_common::LoweredActivationShape& output_layout,
    const npu_ir_common::ElementType& output_type, std::pair<std::uint64_t, std::uint64_t> horizontal_padding,
    T pad_value, npu_alu::ConvRequantParams params, npu_utils::NdArray<T> filter,
    npu_utils::NdArray<std::int32_t> bias, npu_ir_common::HeightWidth stride, std::uint64_t dilation_h,
    std::uint64_t dilation_w, std::uint64_t groups);
// The reference float convolution of one partition (an image axis is added and removed again).
template <class T>
PartitionOperation<T> float_conv_partition(npu_utils::NdArray<T> filter, npu_utils::NdArray<T> bias,
                                           npu_ir_common::HeightWidth stride, std::uint64_t dilation_h,
                                           std::uint64_t dilation_w, bool depthwise);
// The window maxima of one partition: output sizes from the dilated kernel, windows of kh x kw
// adjacent elements (dilation enters the sizes only).
template <class T>
PartitionOperation<T> max_pool_partition(npu_ir_common::HeightWidth kernel, npu_ir_common::HeightWidth stride,
                                         npu_ir_common::HeightWidth dilation);

// ---- the lowered operators' calculations (tensors read, never modified) ----

// LowLevelConv2d and LowLevelDepthwiseConv2d: filter and bias unlowered from copies, the output
// described without group partitions, then the engine. T float or bf16 for the float members,
// std::uint8_t or std::int8_t (Int32 bias) for the quantized ones. npu::Error "tensor
// shape(..) should be a lowered activation." / "... lowered filter.", "axis H does not exist.",
// "out of range integral type conversion attempted" for an input zero point outside T, and the
// errors of unlowering, the engine and the kernels.
template <class T>
npu_ir_common::Buffer calculate_low_level_conv2d(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& filter,
                                                 const npu_ir_common::Tensor& bias, const npu_ir_common::Tensor& output,
                                                 std::pair<std::uint64_t, std::uint64_t> horizontal_padding,
                                                 const npu_ir_common::HeightWidth& stride,
                                                 const npu_ir_common::HeightWidth& dilation,
                                                 const npu_ir_common::LabeledShape& original_filter_shape, bool depthwise);
// LowLevelMaxPool2d: the window (Height, Width) of original_filter_shape, padding with real zero
// (the input's zero point for the 8-bit members).
template <class T>
npu_ir_common::Buffer calculate_low_level_max_pool2d(const npu_ir_common::Tensor& input,
                                                     const npu_ir_common::Tensor& output,
                                                     std::pair<std::uint64_t, std::uint64_t> horizontal_padding,
                                                     const npu_ir_common::HeightWidth& stride,
                                                     const npu_ir_common::HeightWidth& dilation,
                                                     const npu_ir_common::LabeledShape& original_filter_shape);

}  // namespace npu_executor_common::kernels
