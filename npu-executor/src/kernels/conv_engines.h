// The fast engines behind the 2-D convolution kernels (f32 in conv_f32.h): 8-bit through an int16
// dot-product kernel that is used only where the sizes prove no i32 sum can overflow (otherwise
// the checked convolution of npu-alu runs, with its exact failures), and the shared padding step.
#pragma once

#include <cstddef>
#include <cstdint>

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

// npu_alu::quantized_grouped_conv2d's result for a 4-axis padded input, computed by the int16
// engine when no sum can overflow and the shapes are plain, else by npu-alu itself.
template <class T>
npu_utils::NdArray<T> quantized_conv2d(const npu_alu::ConvRequantParams& params, const npu_utils::NdView<const T>& input,
                                       const npu_utils::NdView<const T>& filter,
                                       const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h,
                                       std::uint64_t stride_w, std::uint64_t dilation_h, std::uint64_t dilation_w,
                                       std::uint64_t groups);

// The tile products of the 8-bit engine, exposed for their tests: acc[r][j] for kDotTileRows
// patch rows and kDotTileChannels packed filter channels. Words: rows of kp int16 (kp even),
// filter [kp / 2][32][2]; bytes: rows of kq unsigned bytes (kq a multiple of 4), filter
// [kq / 4][32][4] signed bytes. The VNNI forms need a processor with AVX-512 VNNI.
inline constexpr std::uint64_t kDotTileRows = 8, kDotTileChannels = 32;
void dot_tile_portable(const std::int16_t* a, std::uint64_t kp, const std::int16_t* b, std::int32_t* acc);
void dot_tile_bytes_portable(const std::uint8_t* a, std::uint64_t kq, const std::int8_t* b, std::int32_t* acc);
// Whether this processor has AVX-512 VNNI and BW, which the VNNI forms need.
bool has_vnni();
#if defined(__x86_64__)
void dot_tile_vnni(const std::int16_t* a, std::uint64_t kp, const std::int16_t* b, std::int32_t* acc);
void dot_tile_bytes_vnni(const std::uint8_t* a, std::uint64_t kq, const std::int8_t* b, std::int32_t* acc);
#endif

// Whether the int16 engine may run: every |sum| of `taps` products bounded by max_x · max_w[c]
// plus |bias[c]| stays below 2^31.
bool accumulation_fits_i32(std::uint64_t taps, std::uint64_t max_x, std::uint64_t max_w, std::int64_t max_abs_bias);

}  // namespace npu_executor_common::kernels::detail
