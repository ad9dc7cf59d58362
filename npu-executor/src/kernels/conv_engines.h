// The fast engines behind the 2-D convolution kernels (f32 in conv_f32.h): 8-bit through an int16
// dot-product kernel that is used only where the sizes prove no i32 sum can overflow (otherwise
// the checked convolution of npu-alu runs, with its exact failures), and the shared padding step.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>

#include "conv_int8_members.h"
#include "npu_alu/convolution.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/buffer.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels::detail {

// The least work a pool task of the engines takes, in multiply-adds (about 10 µs of the vector
// kernels), from the work's size alone: a smaller loop runs on the calling thread, where many
// small inferences at once would otherwise spend more waking and stealing than computing.
constexpr std::uint64_t kMinTaskMacs = std::uint64_t{1} << 19;

// The pool grains of the engines' loops: items of `macs_per_item` multiply-adds each (at least
// kMinTaskMacs per task), rows of `bytes_per_row` copied.
std::size_t mac_grain(std::uint64_t macs_per_item);
std::size_t copy_grain(std::uint64_t bytes_per_row);

// An [N, H, W, C] array (f32, u8 or i8) padded with `fill` in Height and Width: pad_array's
// result, with the rows of a dense input copied on the pool.
template <class T>
npu_utils::NdArray<T> pad_hw(const npu_utils::NdView<const T>& input, std::uint64_t top, std::uint64_t bottom,
                             std::uint64_t left, std::uint64_t right, T fill);

// [N, H + top + bottom, W + left + right, C] for a 4-axis shape, the sums and the element count
// checked (npu::Error on overflow): the padding step's own checks, made first.
npu_utils::NdShape padded_hw_shape(const npu_utils::NdShape& shape, std::uint64_t top, std::uint64_t bottom,
                                   std::uint64_t left, std::uint64_t right);

// npu_alu::quantized_grouped_conv2d's result for a 4-axis padded input, computed by the 8-bit
// engine when no sum can overflow and the shapes are plain, else by npu-alu itself. The engine
// runs the members of `level` (held to what the machine and NPU_CPU_LEVEL allow): the same bytes
// at every level.
template <class T>
npu_utils::NdArray<T> quantized_conv2d(const npu_alu::ConvRequantParams& params, const npu_utils::NdView<const T>& input,
                                       const npu_utils::NdView<const T>& filter,
                                       const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h,
                                       std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
                                       std::uint64_t groups, npu_utils::CpuLevel level = npu_utils::cpu_level());

// The same for `input` padded in Height and Width by `pads` {top, bottom, left, right} with `fill`,
// without the padded copy where the engine runs (padded_hw_shape's checks come first).
template <class T>
npu_utils::NdArray<T> quantized_conv2d_padded(const npu_alu::ConvRequantParams& params,
                                              const npu_utils::NdView<const T>& input,
                                              const std::array<std::uint64_t, 4>& pads, T fill,
                                              const npu_utils::NdView<const T>& filter,
                                              const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h,
                                              std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
                                              std::uint64_t groups, npu_utils::CpuLevel level = npu_utils::cpu_level());

// The buffers behind a convolution's filter and bias, which the plane route's cache holds beside
// what it prepared from them.
struct PlaneKeep {
  const npu_ir_common::Buffer& filter;
  const npu_ir_common::Buffer& bias;
};

// The same convolution for an input laid out [N, C, H, W] (dense), one group, padded by `pads`
// {top, bottom, left, right} with the input zero point's code, as a result laid out [N, C_out,
// OH, OW]: the bytes of quantized_conv2d_padded. Nothing where the route does not serve (a filter
// of more than one position with many taps, sizes past 2^31, sums not proven in range, anything
// the engines report as an error). With `keep`, what depends only on the filter, the bias and
// the types is made once per filter and kept (a bounded cache).
template <class T>
std::optional<npu_utils::NdArray<T>> quantized_conv2d_plane(
    const npu_alu::ConvRequantParams& params, const npu_utils::NdView<const T>& input,
    const std::array<std::uint64_t, 4>& pads, const npu_utils::NdView<const T>& filter,
    const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h, std::uint64_t stride_w,
    std::uint64_t dilation_h, std::uint64_t dilation_w, const PlaneKeep* keep = nullptr,
    npu_utils::CpuLevel level = npu_utils::cpu_level());

// Whether the int16 engine may run: every |sum| of `taps` products bounded by max_x · max_w[c]
// plus |bias[c]| stays below 2^31.
bool accumulation_fits_i32(std::uint64_t taps, std::uint64_t max_x, std::uint64_t max_w, std::int64_t max_abs_bias);

}  // namespace npu_executor_common::kernels::detail
