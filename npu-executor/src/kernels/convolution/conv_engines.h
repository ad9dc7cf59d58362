// The fast engines behind the 2-D convolution kernels (f32 in conv_f32.h): 8-bit through an int16
// dot-product kernel that is used only where the sizes prove no i32 sum can overflow (otherwise
// the checked convolution of npu-alu runs, with its exact failures), its channels-first plane
// route (conv_plane.cc), and the shared padding step.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "conv_int8_members.h"
#include "npu_alu/convolution.h"
#include "npu_alu/float_requant.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels::detail {

// The least work a pool task of the engines takes, in multiply-adds, from the work's size alone.
constexpr std::uint64_t kMinTaskMacs = npu_utils::parallel::kMinTaskMacs;
// Whether a loop of `macs` multiply-adds splits over the pool: two of its least tasks or more (a
// smaller one runs whole on the calling thread).
constexpr bool takes_pool(std::uint64_t macs) { return macs >= 2 * kMinTaskMacs; }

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
// The same extents as an array: the checks alone cost no list.
std::array<std::uint64_t, 4> padded_hw_extents(const npu_utils::NdShape& shape, std::uint64_t top,
                                               std::uint64_t bottom, std::uint64_t left, std::uint64_t right);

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

// What the 8-bit engine prepares from a convolution's filter, bias, types and group count alone
// (kept across calls per filter): the requantization record and tables, the bias, whether the
// sums are proven in range and which operand form serves, the filter packed in that form with the
// byte form's corrections, and the shifts and tile tables of the requantization.
struct EnginePlan {
  npu_alu::ConvRequantParams params;
  npu_alu::ExpandedRequant tables;
  std::uint64_t co = 0, kh = 0, kw = 0, cg = 0, groups = 0, taps = 0;
  std::vector<std::int32_t> bias;
  // No partial sum can leave i32 (else the checked convolution serves).
  bool sums_in_range = false;
  // The engine takes the filter: sums in range and an operand form that holds its values.
  bool ok = false;
  // The byte form (else words).
  bool byte_form = false;
  std::vector<std::int8_t> packed_bytes;
  std::vector<std::int16_t> packed_words;
  std::vector<std::int32_t> correction, shifts, tile_multipliers;
  // The byte form's Σ w' over each window row's taps, [co][kh]: a row wholly in padding is left
  // out of the products and its padding code times this taken off the correction instead.
  std::vector<std::int32_t> row_sums;
  std::vector<std::int8_t> tile_shifts;
  // Every shift in the one-pass epilogue's range.
  bool shifts_in_range = true;
  // For a 3 x 3 filter of one group in the byte form, where the bounds of its transformed tiles
  // hold: each channel's taps g (less the zero point) as G g Gᵀ, G = [[2, 0, 0], [1, 1, 1], [1, -1, 1],
  // [0, 0, 2]], 16 points x channel blocks of the octet tile's filter (octet_index) in int16, over
  // tile_cp taps (the input channels rounded up to 8, zeros past them and past the output channels);
  // empty otherwise.
  std::vector<std::int16_t> tile_filter;
  std::uint64_t tile_cp = 0;
  // For a filter of one group into at most 16 channels in the byte form, of more than one tap a
  // channel: the window-row route's filter (conv_engine_parts.h); empty otherwise.
  std::vector<std::int16_t> window_words;
  std::vector<std::int8_t> window_bytes;
  std::uint64_t bytes() const;
};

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
// The same with `plan`: one made for this filter, bias, `params` and `groups` serves as it is;
// where it is null (or made for other groups) the engine makes one and leaves it there for the
// caller to keep.
template <class T>
npu_utils::NdArray<T> quantized_conv2d_planned(const npu_alu::ConvRequantParams& params,
                                               const npu_utils::NdView<const T>& input,
                                               const std::array<std::uint64_t, 4>& pads, T fill,
                                               const npu_utils::NdView<const T>& filter,
                                               const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h,
                                               std::uint64_t stride_w, std::uint64_t dilation_h,
                                               std::uint64_t dilation_w, std::uint64_t groups,
                                               std::shared_ptr<const EnginePlan>& plan,
                                               npu_utils::CpuLevel level = npu_utils::cpu_level());
// The channels-last view of a dense channels-first array ([N, H, W, C] of strides C·H·W, W, 1,
// H·W): quantized_conv2d_kept reads it from its planes where its route gathers window rows.
template <class T>
bool in_planes(const npu_utils::NdView<const T>& v) {
  if (v.ndim() != 4 || v.size() == 0) return false;
  const npu_utils::NdShape& d = v.shape();
  const auto& st = v.strides();
  const auto is = [](std::int64_t a, std::uint64_t b) { return a == static_cast<std::int64_t>(b); };
  return is(st[0], d[1] * d[2] * d[3]) && is(st[1], d[2]) && st[2] == 1 && is(st[3], d[1] * d[2]);
}
// quantized_conv2d_planned's result with a plan kept for this filter and bias, without their views:
// nothing where that call would not run the engine with it as it is (a plan not ok or made for
// other groups, an input it would first copy or pad, sizes it leaves to the checked convolution).
// The caller makes padded_hw_shape's checks first, as that call does. An input in_planes takes a
// route that gathers whole input rows (the window rows, the transformed tiles, the engine's
// segments), which read it as it lies, or nothing. Asked for `channels_first`, the codes come as
// [N, C_out, OH, OW] where the route writes them so (a pointwise call's regrouped rows give them
// channels-last as ever, and say so).
template <class T>
struct KeptCodes {
  std::vector<T> codes;                 // [N, OH, OW, C_out] row-major, or [N, C_out, OH, OW]
  std::array<std::uint64_t, 4> shape;  // N, OH, OW, C_out
  bool channels_first = false;         // the codes' order: the second
};
template <class T>
std::optional<KeptCodes<T>> quantized_conv2d_kept(const EnginePlan& plan, const npu_utils::NdView<const T>& input,
                                                           const std::array<std::uint64_t, 4>& pads, T fill,
                                                           std::uint64_t stride_h, std::uint64_t stride_w,
                                                           std::uint64_t dilation_h, std::uint64_t dilation_w,
                                                           std::uint64_t groups,
                                                           npu_utils::CpuLevel level = npu_utils::cpu_level(),
                                                           bool channels_first = false);
// quantized_conv2d_kept's codes written into the room `storage(count)` gives for their count
// (called once; every code is written, so the room may come unfilled): their shape and order,
// or nothing where that call gives nothing (and `storage` is not called).
struct KeptShape {
  std::array<std::uint64_t, 4> shape;  // N, OH, OW, C_out
  bool channels_first = false;
};
template <class T>
std::optional<KeptShape> quantized_conv2d_kept_into(const EnginePlan& plan, const npu_utils::NdView<const T>& input,
                                                    const std::array<std::uint64_t, 4>& pads, T fill,
                                                    std::uint64_t stride_h, std::uint64_t stride_w,
                                                    std::uint64_t dilation_h, std::uint64_t dilation_w,
                                                    std::uint64_t groups, npu_utils::CpuLevel level, bool channels_first,
                                                    const std::function<T*(std::uint64_t)>& storage);
// The codes of a 1 x 1 convolution (groups 1) of `positions` positions side by side by a plan kept
// for its filter and bias: `x` the positions' cg input codes each, the result their co output
// codes each, the bytes quantized_conv2d_kept gives for those positions. Nothing where that call
// would not take the plan (a plan not ok, sums not proven, other groups or window sizes).
template <class T>
std::optional<std::vector<T>> quantized_conv2d_one_position(const EnginePlan& plan, const T* x,
                                                            npu_utils::CpuLevel level = npu_utils::cpu_level(),
                                                            std::uint64_t positions = 1);
// The same codes written to `out` (positions x co of them, every one written): false, with nothing
// written, where the call above gives nothing.
template <class T>
bool quantized_conv2d_one_position_into(const EnginePlan& plan, const T* x, npu_utils::CpuLevel level,
                                        std::uint64_t positions, T* out);
// A 1 x 1 convolution over at most this many positions is computed by its kept plan straight from
// the input's codes; past it the engine's tiles, which share each filter load among their rows,
// serve better.
inline constexpr std::uint64_t kFewPositions = 64;
// The positions and channels of a labeled shape whose buffer holds each position's channels side by
// side: Batch, Height and Width 1 (in any order) beside its Channel, or the four laid out [N, H, W,
// C] (positions saturate). Nothing for another shape.
std::optional<std::pair<std::uint64_t, std::uint64_t>> position_channels(const npu_ir_common::TensorShape& s);
// The engine plan kept for these four tensors, or null; and keeping one (as the plane plans).
std::shared_ptr<const EnginePlan> kept_engine_plan(const npu_ir_common::Tensor& input,
                                                   const npu_ir_common::Tensor& filter,
                                                   const npu_ir_common::Tensor& bias,
                                                   const npu_ir_common::Tensor& output);
void keep_engine_plan(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& filter,
                      const npu_ir_common::Tensor& bias, const npu_ir_common::Tensor& output,
                      std::shared_ptr<const EnginePlan> plan);

// What the plane route below prepares from a convolution's filter, bias, types and group count
// alone (kept across calls per filter): the requantization record, the sizes, the filter's int16
// pairs minus their zero points as [groups][C_out / groups / 4 blocks][pairs][4 channels] 32-bit
// words (zero past the taps and each group's channels), the bias and the per-channel tables. `c`
// and `taps` are a group's. Not `ok` where the sizes do not prove every sum in range or the
// route does not take the filter. `column_weights` (made only for a stride of two columns, of a
// window two or more columns wide): the same words with the taps paired along the columns instead,
// in `column_order`.
struct PlanePlan {
  bool ok = false;
  npu_alu::ConvRequantParams params;
  std::uint64_t co = 0, kh = 0, kw = 0, c = 0, taps = 0, pairs = 0, groups = 1;
  std::vector<std::int32_t> weights, column_weights, bias;
  std::vector<std::uint64_t> column_order;
  npu_alu::ExpandedRequant tables;
  // A pointwise filter's channels' requantization, a block per 4 channels (the last padded), where
  // every channel has a proven float form or takes the right-shift form, else empty.
  std::vector<PointwiseBlock> pointwise;
  // The column-pair route's right-shift constants (each group's channels in blocks of 4, the last padded),
  // whose sums are then requantized without each row call's set-up; else empty.
  std::vector<npu_alu::lanes::RightShiftChannel> column_channels;
  // Beside them, each channel's float form where it is proven for every sum the channel can reach
  // (column_float_forms: 0 none, 1 with one offset, 2 with two), which is cheaper in lanes.
  std::vector<npu_alu::FloatRequantChannel> column_floats;
  std::vector<std::uint8_t> column_float_forms;
  // The shifted rows' byte form (channels in fours, every weight less its zero point an int8): the
  // weights of four taps as the bytes of one word, [groups][blocks][taps / 4][4 channels] as
  // `weights`, and each channel's start, less the input's zero point as an unsigned code times the
  // sum of its weights, [groups][blocks][4]; else empty. Made where the VNNI members may run. A
  // pointwise filter of one group has it at any channel count, its last word's taps past the
  // channels zero ((taps + 3) / 4 words a channel).
  std::vector<std::int32_t> quad_weights, quad_starts;
  std::uint64_t bytes() const;
};

// Whether the plane route refuses a filter of these sizes (C_out, KH, KW, C / groups, groups) for its
// window alone, leaving the convolution to the channels-last engine (its plan is then not ok).
bool plane_refuses_window(std::uint64_t co, std::uint64_t kh, std::uint64_t kw, std::uint64_t c, std::uint64_t groups);

// The plan of `filter` ([C_out, KH, KW, C / groups], each group's output channels side by side)
// and `bias` under `params` (T's codes); with the column pairs' words for `column_pairs` (a column
// stride of 2 without column dilation, which alone reads them). `positions`: about how many
// positions a call of the plan computes (none known: any), which decides whether a pointwise
// filter's channels are given float forms (kFloatFormPositions).
inline constexpr std::uint64_t kAnyPositions = ~std::uint64_t{0};
template <class T>
std::shared_ptr<const PlanePlan> make_plane_plan(const npu_alu::ConvRequantParams& params,
                                                 const npu_utils::NdView<const T>& filter,
                                                 const npu_utils::NdView<const std::int32_t>& bias,
                                                 std::uint64_t groups = 1, bool column_pairs = false,
                                                 std::uint64_t positions = kAnyPositions);
// The plan kept for these four tensors (the filter's and the bias's storage and shapes, the
// three types), or null; and keeping one (bounded, the oldest go first; thread-safe).
std::shared_ptr<const PlanePlan> kept_plane_plan(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& filter,
                                                 const npu_ir_common::Tensor& bias, const npu_ir_common::Tensor& output);
void keep_plane_plan(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& filter,
                     const npu_ir_common::Tensor& bias, const npu_ir_common::Tensor& output,
                     std::shared_ptr<const PlanePlan> plan);

// What the transposed convolution's plane route prepares from its filter, bias, types, strides
// and groups (kept across calls per filter): the plane plan of each of its convolutions, one per
// phase with taps or, where `joined`, one for them all; and what every call reads of the types
// and the bias (the requantization record, its tables over the output channels, the bias), so
// that a call with the plan kept makes none of them again.
struct TransposePlan {
  std::uint64_t sh = 0, sw = 0, groups = 0;
  bool joined = false;
  std::vector<std::shared_ptr<const PlanePlan>> jobs;
  npu_alu::ConvRequantParams params;
  npu_alu::ExpandedRequant tables;
  std::vector<std::int32_t> bias;
  std::uint64_t bytes() const;
};
// The transposed convolution's plan kept for these four tensors (keyed as the plane plans), or
// null; and keeping one.
std::shared_ptr<const TransposePlan> kept_transpose_plan(const npu_ir_common::Tensor& input,
                                                         const npu_ir_common::Tensor& filter,
                                                         const npu_ir_common::Tensor& bias,
                                                         const npu_ir_common::Tensor& output);
void keep_transpose_plan(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& filter,
                         const npu_ir_common::Tensor& bias, const npu_ir_common::Tensor& output,
                         std::shared_ptr<const TransposePlan> plan);

// The depthwise row plan kept for these four tensors (keyed as the plane plans), or null; and
// keeping one.
std::shared_ptr<const npu_alu::DepthwisePlanePlan> kept_depthwise_plan(const npu_ir_common::Tensor& input,
                                                                       const npu_ir_common::Tensor& filter,
                                                                       const npu_ir_common::Tensor& bias,
                                                                       const npu_ir_common::Tensor& output);
void keep_depthwise_plan(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& filter,
                         const npu_ir_common::Tensor& bias, const npu_ir_common::Tensor& output,
                         std::shared_ptr<const npu_alu::DepthwisePlanePlan> plan);

// The convolution (in the plan's groups) of an input laid out [N, C, H, W] (dense), padded by `pads`
// {top, bottom, left, right} with the input zero point's code, as a result laid out [N, C_out,
// OH, OW], one matrix product per image and group: the bytes of quantized_conv2d_padded. Nothing where
// the route does not serve (a plan not ok, other channel counts, sizes past 2^31, a window wider
// than the padded input).
template <class T>
std::optional<npu_utils::NdArray<T>> run_plane(const PlanePlan& plan, const npu_utils::NdView<const T>& input,
                                               const std::array<std::uint64_t, 4>& pads, std::uint64_t stride_h,
                                               std::uint64_t stride_w, std::uint64_t dilation_h,
                                               std::uint64_t dilation_w, npu_utils::CpuLevel level = npu_utils::cpu_level());
// run_plane's codes straight into a buffer of their own (an aligned block, without the array).
template <class T>
std::optional<npu_ir_common::Buffer> run_plane_buffer(const PlanePlan& plan, const npu_utils::NdView<const T>& input,
                                                      const std::array<std::uint64_t, 4>& pads, std::uint64_t stride_h,
                                                      std::uint64_t stride_w, std::uint64_t dilation_h,
                                                      std::uint64_t dilation_w);
// A row-major [N, C, H, W] array of codes read in place: what the plane route reads of its input
// (a view's extents and strides are lists, made and freed at every call of a small convolution).
template <class T>
struct PlaneInput {
  const T* codes = nullptr;
  std::array<std::uint64_t, 4> sizes{};
  const T* data() const { return codes; }
  const std::array<std::uint64_t, 4>& shape() const { return sizes; }
  std::uint64_t size() const { return sizes[0] * sizes[1] * sizes[2] * sizes[3]; }
};
// run_plane_buffer of such an array.
template <class T>
std::optional<npu_ir_common::Buffer> run_plane_buffer(const PlanePlan& plan, const PlaneInput<T>& input,
                                                      const std::array<std::uint64_t, 4>& pads, std::uint64_t stride_h,
                                                      std::uint64_t stride_w, std::uint64_t dilation_h,
                                                      std::uint64_t dilation_w);
// Whether run_pointwise_positions takes a plan at `level`: a pointwise filter of one group over a
// multiple of 64 channels, in the byte form, where the level has the VNNI members.
bool pointwise_reads_positions(const PlanePlan& plan, npu_utils::CpuLevel level);
// The pointwise convolution of `n` images of `positions` positions laid out channels last (the
// plan's c codes a position, dense) as [N, C_out, positions] codes: run_plane_buffer's bytes for
// the same codes in channel planes. Nothing where pointwise_reads_positions declines or fewer
// than two positions.
template <class T>
std::optional<npu_ir_common::Buffer> run_pointwise_positions(const PlanePlan& plan, const T* x, std::uint64_t n,
                                                             std::uint64_t positions);
// run_plane with a plan made for this call.
template <class T>
std::optional<npu_utils::NdArray<T>> quantized_conv2d_plane(
    const npu_alu::ConvRequantParams& params, const npu_utils::NdView<const T>& input,
    const std::array<std::uint64_t, 4>& pads, const npu_utils::NdView<const T>& filter,
    const npu_utils::NdView<const std::int32_t>& bias, std::uint64_t stride_h, std::uint64_t stride_w,
    std::uint64_t dilation_h, std::uint64_t dilation_w, std::uint64_t groups = 1,
    npu_utils::CpuLevel level = npu_utils::cpu_level());


}  // namespace npu_executor_common::kernels::detail
