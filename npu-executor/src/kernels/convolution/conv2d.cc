// The 2-D convolution kernels over labeled tensors: axes by label into [N, H, W, C], padding,
// the convolution engine of the element type, and the result in the output's own axis order (an
// 8-bit one laid out [N, C, H, W] in and out takes the plane route, in that layout).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "conv_common.h"
#include "conv_engines.h"
#include "conv_f32.h"
#include "conv_plane_vnni.h"
#include "npu_alu/alu.h"
#include "npu_alu/convolution.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::kernels {

using namespace detail;

namespace {

// Step 1 of every kernel: the input in [N, H, W, C], padded with `fill`.
template <class T>
Padded<T> padded_input(const Tensor& input, const npu_ir_common::TensorShape& shape, const Padding& padding, T fill) {
  const NdView<const T> v = nhwc_view<T>(input, shape);
  return pad_or_view(v, hw_padding(padding.top, padding.bottom, padding.left, padding.right), fill);
}

template <class T>
NdView<const T> filter_nhwc(const Tensor& filter, const npu_ir_common::AxisSet& order) {
  const NdView<const T> v = filter.aligned_view<T>().permuted(permutation_to(filter.shape().axes(), order));
  if (v.ndim() != 4) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  return v;
}

// The [KH, KW, C] plane of a depthwise filter: [Channel, Height, Width, Batch] at Channel 0.
template <class T>
NdView<const T> depthwise_filter(const Tensor& filter) {
  const NdView<const T> v = filter_nhwc<T>(filter, npu_ir_common::AXES_CHWN());
  if (v.shape()[0] == 0) throw npu::Error("a depthwise filter needs a Channel entry, but its Channel axis is empty");
  const NdView<const T> first = v.slice_axis(0, {0, 1, 1});
  return NdView<const T>(first.data(), {v.shape()[1], v.shape()[2], v.shape()[3]},
                         {v.strides()[1], v.strides()[2], v.strides()[3]});
}

// The quantized depthwise convolution straight from the input's planes into the output's axis
// order, where the padding step cannot fail (every extent of the input in 1..2^31 - 1, every amount
// below 2^31) so that the filter's and the bias's checks come next as on the padded path; nothing
// where the kernel leaves the convolution to that path. A plan kept for these very tensors passed
// those checks when it was made (from the same record, filter and bias); one made here is kept.
template <class T, class View>
std::optional<Buffer> depthwise_planes(const npu_alu::ConvRequantParams& params,
                                       std::shared_ptr<const npu_alu::DepthwisePlanePlan> plan,
                                       const View& v, const Padding& padding, const Tensor& input,
                                       const Tensor& filter, const Tensor& bias, const Tensor& output, u64 sh, u64 sw,
                                       u64 dh, u64 dw) {
  constexpr u64 kLimit = u64{1} << 31;
  if (v.ndim() != 4 || padding.top >= kLimit || padding.bottom >= kLimit || padding.left >= kLimit ||
      padding.right >= kLimit)
    return std::nullopt;
  for (u64 e : v.shape())
    if (e == 0 || e >= kLimit) return std::nullopt;
  const std::optional<std::array<std::size_t, 4>> perm = order_in_nhwc(output.shape());
  if (!perm) return std::nullopt;
  if (!plan) {
    const NdView<const T> f = depthwise_filter<T>(filter);
    const NdView<const std::int32_t> b = bias_view<std::int32_t>(bias);
    plan = std::make_shared<const npu_alu::DepthwisePlanePlan>(npu_alu::make_depthwise_plane_plan<T>(params, f, b));
    keep_depthwise_plan(input, filter, bias, output, plan);
  }
  // Left unfilled: the route writes every code of the room it asks for, or throws.
  Buffer result;
  const bool done = npu_alu::depthwise_conv2d_quantized_planned_into<T>(
      *plan, v, {padding.top, padding.bottom, padding.left, padding.right}, sh, sw, dh, dw,
      *perm, [&](std::uint64_t count) {
        result = Buffer::allocate_unfilled(npu_utils::panic_checked::mul<std::uint64_t>(count, sizeof(T)));
        return reinterpret_cast<T*>(result.as_bytes_mut().data());
      });
  if (!done) return std::nullopt;
  return result;
}

// A dense labeled tensor of four axes as its [N, H, W, C] aligned view reads it (the view of the
// row-major codes with its axes permuted), without the view; nothing for another tensor.
template <class T>
std::optional<npu_alu::StridedCodes4<T>> strided_nhwc(const Tensor& t) {
  const auto at = nhwc_positions(t.shape());
  const auto dense = dense_codes(t);
  if (!at || !dense || dense->parameters.is_signed != std::is_signed_v<T>) return std::nullopt;
  const std::optional<PlainSizes> s = plain_sizes(t.shape());
  if (!s || s->rank != 4) return std::nullopt;
  std::array<std::int64_t, 4> row_major{};
  for (std::size_t i = 4, step = 1; i-- > 0;) row_major[i] = static_cast<std::int64_t>(step), step *= s->size[i];
  npu_alu::StridedCodes4<T> out;
  out.codes = reinterpret_cast<const T*>(t.buffer().as_bytes().data());
  for (std::size_t k = 0; k < 4; ++k) {
    out.dims[k] = s->size[(*at)[k]];
    out.steps[k] = row_major[(*at)[k]];
  }
  return out;
}

// Without a Group axis there is nothing to merge: the axes are judged by the permutation.
bool has_group_axis(const Tensor& t) {
  return t.shape().as_labeled().axis_size_map.contains(npu_ir_common::Axis::Group);
}

npu_ir_common::TensorShape merged_group_shape(const Tensor& t) {
  if (!has_group_axis(t)) return t.shape();
  return npu_ir_common::TensorShape(t.shape().as_labeled().into_implicit_groups_shape());
}

// The padding of a channels-first input where the padding step of the other route cannot fail
// (every extent and amount below 2^31, none 0, a modest padded size), so that the plane route may
// take the filter's and the bias's views before it.
bool plane_padding(std::span<const u64> s, const Padding& padding) {
  constexpr u64 kLimit = u64{1} << 31;
  if (s.size() != 4) return false;
  for (u64 d : s)
    if (d == 0 || d >= kLimit) return false;
  for (u64 p : {padding.top, padding.bottom, padding.left, padding.right})
    if (p >= kLimit) return false;
  using npu_utils::saturating_mul;
  const u64 volume = saturating_mul(saturating_mul(s[0] * s[1], s[2] + padding.top + padding.bottom),
                                    s[3] + padding.left + padding.right);
  return volume < (u64{1} << 48);
}

template <class T>
std::optional<Buffer> plane_result(const npu_executor_common::kernels::detail::PlanePlan& plan, const Tensor& input,
                                   const Padding& padding, u64 sh, u64 sw, u64 dh, u64 dw) {
  // A dense channels-first tensor of codes of T is its aligned view's row-major array: read in place.
  if (const auto dense = dense_codes(input); dense && dense->parameters.is_signed == std::is_signed_v<T>) {
    if (const std::optional<PlainSizes> s = plain_sizes(input.shape()); s && s->rank == 4) {
      const npu_executor_common::kernels::detail::PlaneInput<T> x{
          reinterpret_cast<const T*>(input.buffer().as_bytes().data()), {s->size[0], s->size[1], s->size[2], s->size[3]}};
      if (!plane_padding(x.shape(), padding)) return std::nullopt;
      return run_plane_buffer<T>(plan, x, {padding.top, padding.bottom, padding.left, padding.right}, sh, sw, dh, dw);
    }
  }
  const NdView<const T> x = input.aligned_view<T>();
  if (!plane_padding(x.shape(), padding)) return std::nullopt;
  return run_plane_buffer<T>(plan, x, {padding.top, padding.bottom, padding.left, padding.right}, sh, sw, dh, dw);
}

// A 1 x 1 convolution of a few positions (a Gemm's, a FullyConnected's, a MatMul's over a few
// tokens) by the plan kept for its filter and bias, straight from the input's codes into the
// output's: the bytes of the engine's route, without the views, checks, moves and pool task it
// makes for a general input (a kept plan passed every check of these tensors' types, filter and
// bias when it was made). Nothing where the input is not such positions or no such plan is kept.
template <class T>
std::optional<Buffer> few_positions_result(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                           const Tensor& output, const Padding& padding, u64 sh, u64 sw, u64 dh,
                                           u64 dw, u64 groups) {
  if (groups != 1 || !padding.is_zero() || sh != 1 || sw != 1 || dh == 0 || dw == 0) return std::nullopt;
  const auto in = position_channels(input.shape());
  if (!in || in->first == 0 || in->first > kFewPositions ||
      input.buffer().len() != in->first * in->second * sizeof(T))
    return std::nullopt;
  const std::shared_ptr<const EnginePlan> plan = kept_engine_plan(input, filter, bias, output);
  if (!plan || plan->cg != in->second || position_channels(output.shape()) != std::pair{in->first, plan->co})
    return std::nullopt;
  // Left unfilled: the route writes every code (and its blocks come back from the thread's cache).
  Buffer codes = Buffer::allocate_unfilled(npu_utils::panic_checked::mul<u64>(in->first * plan->co, sizeof(T)));
  if (!quantized_conv2d_one_position_into<T>(*plan, reinterpret_cast<const T*>(input.buffer().as_bytes().data()),
                                             npu_utils::cpu_level(), in->first,
                                             reinterpret_cast<T*>(codes.as_bytes_mut().data())))
    return std::nullopt;
  return codes;
}

}  // namespace

std::optional<std::pair<u64, u64>> detail::position_channels(const npu_ir_common::TensorShape& s) {
  if (!s.is_labeled()) return std::nullopt;
  const npu_ir_common::AxisSizeMap& m = s.as_labeled().axis_size_map;
  if (m.len() != 4) return std::nullopt;
  using npu_ir_common::Axis;
  // A labeled shape's axes are its map's, in order (is_nhwc_order's test, without building them).
  constexpr Axis kNhwc[4] = {Axis::Batch, Axis::Height, Axis::Width, Axis::Channel};
  u64 channels = 0, positions = 1;
  bool one = true, nhwc = true;
  std::size_t at = 0;
  for (const auto& [axis, size] : m) {
    nhwc = nhwc && axis == kNhwc[at++];
    if (axis == Axis::Channel) channels = size;
    else if (axis != Axis::Batch && axis != Axis::Height && axis != Axis::Width) return std::nullopt;
    else if (size != 1) one = false;
    positions = axis == Axis::Channel ? positions : npu_utils::saturating_mul(positions, size);
  }
  if (!one && !nhwc) return std::nullopt;
  return std::pair{positions, channels};
}

bool conv2d_takes_pool(const Tensor& filter, const Tensor& output) {
  const npu_ir_common::TensorShape& out = output.shape();
  if (!out.is_nchw() && !out.axes_equal(npu_ir_common::AXES_NHWC())) return false;
  return takes_pool(npu_utils::saturating_mul(out.volume(), filter.shape().volume() / std::max<u64>(out.channel(), 1)));
}

namespace {
// A shape's four labeled sizes in the order N, H, W, C (a filter's C_out, KH, KW, C); nothing
// for another shape.
std::optional<std::array<u64, 4>> labeled_nhwc_sizes(const npu_ir_common::TensorShape& s) {
  std::optional<std::array<u64, 4>> nhwc;
  if (!nhwc_positions(s)) return nhwc;
  nhwc.emplace();
  using npu_ir_common::Axis;
  for (const auto& [axis, size] : s.as_labeled().axis_size_map)
    (*nhwc)[axis == Axis::Batch ? 0 : axis == Axis::Height ? 1 : axis == Axis::Width ? 2 : 3] = size;
  return nhwc;
}
}  // namespace

bool pointwise_reads_channels_last(const Tensor& filter) {
  const auto f = labeled_nhwc_sizes(filter.shape());
  return f && (*f)[1] == 1 && (*f)[2] == 1 && (*f)[3] != 0 && (*f)[3] % 64 == 0 &&
         plane_vnni_members(npu_utils::cpu_level()) != nullptr;
}

bool engine_takes_window(const Tensor& filter) {
  const auto f = labeled_nhwc_sizes(filter.shape());
  return f && plane_refuses_window((*f)[0], (*f)[1], (*f)[2], (*f)[3], 1);
}

bool few_outputs_long_windows(const Tensor& filter, const Tensor& output) {
  const auto sizes = labeled_nhwc_sizes;
  const auto f = sizes(filter.shape()), y = sizes(output.shape());
  constexpr u64 kFewOutputs = 8, kLongWindow = 128;
  return f && y && npu_utils::saturating_mul((*y)[1], (*y)[2]) < kFewOutputs &&
         npu_utils::saturating_mul(npu_utils::saturating_mul((*f)[1], (*f)[2]), (*f)[3]) >= kLongWindow;
}

template <class T>
Buffer calculate_conv2d_float(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                              const Padding& padding, u64 sh, u64 sw, u64 dh, u64 dw, u64 groups) {
  if (groups != 1) throw npu::Error("Group convolution is not supported yet");
  Padded<T> x;
  if constexpr (std::is_same_v<T, float>) {
    // Straight into the output's buffer where it is laid out [N, H, W, C].
    if (is_nhwc_order(output.shape())) {
      const NdView<const float> v = nhwc_view<float>(input);
      if (v.size() > 0 && v.is_standard_layout() && v.strides()[3] == 1) {
        // The padding's checks before the filter's and the bias's, as on the general path.
        (void)padded_hw_extents(v.shape(), padding.top, padding.bottom, padding.left, padding.right);
        if (auto direct = conv2d_f32_direct(v, padding.top, padding.bottom, padding.left, padding.right,
                                            filter_nhwc<T>(filter, npu_ir_common::AXES_NHWC()), bias_view<T>(bias), sh,
                                            sw, dh, dw))
          return std::move(*direct);
      }
    }
    if (padding.is_zero()) {
      x = padded_input<T>(input, input.shape(), padding, T{});  // the input as it is
    } else {
      x.owned = pad_hw<float>(nhwc_view<T>(input), padding.top, padding.bottom, padding.left, padding.right, 0.0f);
      x.view = std::as_const(x.owned).view();
    }
  } else {
    x = padded_input<T>(input, input.shape(), padding, T{});
  }
  const NdView<const T> f = filter_nhwc<T>(filter, npu_ir_common::AXES_NHWC());
  const NdView<const T> b = bias_view<T>(bias);
  NdArray<T> out;
  if constexpr (std::is_same_v<T, float>) out = conv2d_f32_fast(x.view, f, b, sh, sw, dh, dw);
  else out = npu_alu::alu::conv2d<T>(x.view, f, b, sh, sw, dh, dw);
  return buffer_in_axis_order(std::move(out), output.shape());
}


// A thread's padded channels-last copy of a convolution's input and its view, kept from call to
// call up to kPaddedRoomKept bytes; the view lets go of the codes as the call ends.
template <class T>
struct PaddedRoom {
  std::vector<T> codes;
  NdView<const T> view;
  std::size_t bytes() const { return codes.capacity() * sizeof(T); }
};
constexpr std::size_t kPaddedRoomKept = std::size_t{4} << 20;
template <class T>
class KeptPaddedRoom {
 public:
  KeptPaddedRoom() : room_(kPaddedRoomKept) {}
  ~KeptPaddedRoom() { room_->view.assign_row_major(nullptr, {}); }
  KeptPaddedRoom(const KeptPaddedRoom&) = delete;
  KeptPaddedRoom& operator=(const KeptPaddedRoom&) = delete;
  PaddedRoom<T>& operator*() const { return *room_; }

 private:
  npu_utils::ThreadScratch<PaddedRoom<T>> room_;
};

// A pointwise convolution of one group from an input laid out [N, H, W, C] into [N, C, H, W] by
// the plane route's products, which gather its positions' channels as they lie: nothing where it
// does not serve (other layouts, sizes or types, a plan the route declines).
template <class T>
std::optional<Buffer> pointwise_positions_result(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                                 const Tensor& output, const Padding& padding, u64 sh, u64 sw,
                                                 u64 groups) {
  // The layouts first: a channels-first call (a small one takes about 0.3 us) pays one compare.
  if (!is_nhwc_order(input.shape()) || !is_nchw_order(output.shape()) || groups != 1 || !padding.is_zero() || sh != 1 ||
      sw != 1 || !pointwise_reads_channels_last(filter))
    return std::nullopt;
  const auto dense = dense_codes(input);
  const std::optional<PlainSizes> in = plain_sizes(input.shape()), out = plain_sizes(output.shape());
  if (!dense || dense->parameters.is_signed != std::is_signed_v<T> || !in || in->rank != 4 || !out || out->rank != 4)
    return std::nullopt;
  const u64 n = in->size[0], h = in->size[1], w = in->size[2], c = in->size[3];
  std::shared_ptr<const PlanePlan> plan = kept_plane_plan(input, filter, bias, output);
  if (!plan) {
    const npu_alu::ConvRequantParams params = requant_params(input, filter, output);
    plan = make_plane_plan<T>(params, filter_nhwc<T>(filter, npu_ir_common::AXES_NHWC()), bias_view<std::int32_t>(bias), 1,
                              false, npu_utils::saturating_mul(n, npu_utils::saturating_mul(h, w)));
    keep_plane_plan(input, filter, bias, output, plan);
  }
  if (plan->c != c || out->size[0] != n || out->size[1] != plan->co || out->size[2] != h || out->size[3] != w)
    return std::nullopt;
  return run_pointwise_positions<T>(*plan, reinterpret_cast<const T*>(input.buffer().as_bytes().data()), n, h * w);
}

template <class T>
Buffer calculate_conv2d_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                  const Padding& padding, u64 sh, u64 sw, u64 dh, u64 dw, u64 groups) {
  if (auto done = few_positions_result<T>(input, filter, bias, output, padding, sh, sw, dh, dw, groups))
    return std::move(*done);
  if (auto done = pointwise_positions_result<T>(input, filter, bias, output, padding, sh, sw, groups))
    return std::move(*done);
  // Channels first in and out: the plane route reads and writes that layout as it lies (but for
  // few outputs over long windows). A plan kept for these very tensors passed every check below
  // that depends on them alone.
  const bool channels_first = groups == 1 && is_nchw_order(input.shape()) && is_nchw_order(output.shape()) &&
                              !few_outputs_long_windows(filter, output);
  std::shared_ptr<const npu_executor_common::kernels::detail::PlanePlan> kept;
  if (channels_first) {
    kept = kept_plane_plan(input, filter, bias, output);
    if (kept)
      if (auto done = plane_result<T>(*kept, input, padding, sh, sw, dh, dw)) return std::move(*done);
  }
  // What the engine prepared from this filter, bias and types on an earlier call (its record was
  // made from these very types, so the checks of making it again would pass).
  std::shared_ptr<const EnginePlan> engine = kept_engine_plan(input, filter, bias, output);
  const bool engine_kept = engine != nullptr;
  std::optional<npu_alu::ConvRequantParams> made;
  if (!engine_kept) made = requant_params(input, filter, output);
  const npu_alu::ConvRequantParams& params = engine_kept ? engine->params : *made;
  // With a Group axis, a copy (sharing the data) whose shape has Group merged into Channel.
  const bool grouped = has_group_axis(input);
  std::optional<Tensor> merged;
  if (grouped) {
    merged = input;
    merged->set_shape(merged_group_shape(input));
  }
  // The axes are checked before the zero point's range. A standard layout whose axes of extent 1
  // hold other strides (a channels-first input of one channel) takes plain strides: no copy.
  // (The view in the thread's kept lists: a run's every convolution made two.)
  const ThreadView<T> kept_view;
  NdView<const T>& v = *kept_view;
  nhwc_view_into<T>(grouped ? *merged : input, v);
  if (v.size() > 0 && v.is_standard_layout() && !npu_utils::nd_has_row_major_strides(v.shape(), v.strides()))
    v = v.reshaped(v.shape());
  const T zp = zero_point_as<T>(params.input_zero_point);
  // A kept plan that did not serve is the plan these tensors would make again: it would not serve.
  if (channels_first && !kept && plane_padding(input.aligned_view<T>().shape(), padding)) {
    // The input's positions: a pointwise call's own (or a bound of them at larger strides).
    const npu_utils::NdShape s = input.aligned_view<T>().shape();
    const u64 positions = npu_utils::saturating_mul(npu_utils::saturating_mul(s[0], s[2]), s[3]);
    const auto plan = make_plane_plan<T>(params, filter_nhwc<T>(filter, npu_ir_common::AXES_NHWC()),
                                         bias_view<std::int32_t>(bias), 1, sw == 2 && dw == 1, positions);
    keep_plane_plan(input, filter, bias, output, plan);
    if (auto done = plane_result<T>(*plan, input, padding, sh, sw, dh, dw)) return std::move(*done);
  }
  // A kept plan holds all the engine reads of the filter and the bias, whose views (and their
  // checks, passed when it was made) it can do without.
  const auto kept_result = [&](const NdView<const T>& x,
                               const std::array<std::uint64_t, 4>& pads) -> std::optional<Buffer> {
    // Left unfilled: the engine writes every code of its room, and a large convolution's result
    // (512 KB at 128 channels of 64 x 64) was zero-filled first for nothing.
    Buffer codes;
    const auto done = quantized_conv2d_kept_into<T>(
        *engine, x, pads, zp, sh, sw, dh, dw, groups, npu_utils::cpu_level(), !grouped && is_nchw_order(output.shape()),
        [&](std::uint64_t count) {
          codes = Buffer::allocate_unfilled(npu_utils::panic_checked::mul<std::uint64_t>(count, sizeof(T)));
          return reinterpret_cast<T*>(codes.as_bytes_mut().data());
        });
    if (!done) return std::nullopt;
    // Already in the output's order: the codes become the buffer as they are.
    if (done->channels_first || (!grouped && is_nhwc_order(output.shape()))) return codes;
    const npu_ir_common::TensorShape merged = merged_group_shape(output);
    if (is_nhwc_order(merged)) return codes;
    const auto& e = done->shape;
    return buffer_copied_in_axis_order(
        NdView<const T>(reinterpret_cast<const T*>(codes.as_bytes().data()), NdShape{e[0], e[1], e[2], e[3]}), merged);
  };
  const std::array<std::uint64_t, 4> given_pads{padding.top, padding.bottom, padding.left, padding.right};
  // An input in channel planes, which the kept engine's window rows read as they lie: no padded
  // channels-last copy (the padding's checks first, as below).
  if (engine_kept && in_planes(v)) {
    if (!padding.is_zero()) (void)padded_hw_extents(v.shape(), padding.top, padding.bottom, padding.left, padding.right);
    if (auto done = kept_result(v, given_pads)) return std::move(*done);
  }
  // The padding's checks before the filter's and the bias's; the engine pads as it gathers. A
  // kept plan's padded channels-last copy lies in the thread's kept room where pad_hw would make
  // it as pad_hw_plain does (the plain engine's input, without vector members to read the planes).
  // The room is taken only where that copy is made: a call that makes none pays nothing for it.
  std::optional<KeptPaddedRoom<T>> room;
  std::optional<NdArray<T>> copy;
  NdView<const T> copy_view;
  if (v.ndim() == 4 && v.size() > 0 && v.is_standard_layout() && v.strides()[3] == 1) {
    // (Nothing to check without padding: the input's own extents are the padded ones.)
    if (!padding.is_zero()) (void)padded_hw_extents(v.shape(), padding.top, padding.bottom, padding.left, padding.right);
  } else if (const auto e = engine_kept ? pad_hw_plain_extents(v, padding.top, padding.bottom, padding.left,
                                                               padding.right)
                                        : std::nullopt) {
    room.emplace();
    pad_hw_plain_into<T>(v, *e, padding.top, padding.left, zp, (**room).codes, (**room).view);
  } else {
    copy = pad_hw<T>(v, padding.top, padding.bottom, padding.left, padding.right, zp);
    copy_view = std::as_const(*copy).view();
  }
  const NdView<const T>& x = room ? (**room).view : copy ? copy_view : v;
  const std::array<std::uint64_t, 4> pads = room || copy ? std::array<std::uint64_t, 4>{} : given_pads;
  if (engine_kept)
    if (auto done = kept_result(x, pads)) return std::move(*done);
  const NdView<const T> f = filter_nhwc<T>(filter, npu_ir_common::AXES_NHWC());
  const NdView<const std::int32_t> b = bias_view<std::int32_t>(bias);
  NdArray<T> out = quantized_conv2d_planned<T>(params, x, pads, zp, f, b, sh, sw, dh, dw, groups, engine);
  if (engine && !engine_kept) keep_engine_plan(input, filter, bias, output, std::move(engine));
  return buffer_in_axis_order(std::move(out), merged_group_shape(output));
}

template <class T>
Buffer calculate_depthwise_conv2d_float(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                        const Tensor& output, const Padding& padding, u64 sh, u64 sw, u64 dh, u64 dw) {
  const Padded<T> x = padded_input<T>(input, input.shape(), padding, T{});
  const NdView<const T> f = depthwise_filter<T>(filter);
  const NdView<const T> b = bias_view<T>(bias);
  return buffer_in_axis_order(npu_alu::alu::depthwise_conv2d<T>(x.view, f, b, sh, sw, dh, dw), output.shape());
}

template <class T>
Buffer calculate_depthwise_conv2d_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                            const Tensor& output, const Padding& padding, u64 sh, u64 sw, u64 dh,
                                            u64 dw) {
  // A kept plan holds the record these types make (so making it again would pass its checks).
  std::shared_ptr<const npu_alu::DepthwisePlanePlan> kept = kept_depthwise_plan(input, filter, bias, output);
  std::optional<npu_alu::ConvRequantParams> made;
  if (!kept) made = requant_params(input, filter, output);
  const npu_alu::ConvRequantParams& params = kept ? kept->params : *made;
  // With a kept plan, a dense labeled input is read in place as its [N, H, W, C] view would read it:
  // the same elements, extents and strides, without the view's lists. Where that form declines,
  // the view would decline too (the route judges those alone): the padded path follows.
  bool planes_tried = false;
  if (kept) {
    (void)zero_point_as<T>(params.input_zero_point);
    if (const auto light = strided_nhwc<T>(input)) {
      planes_tried = true;
      if (auto direct = depthwise_planes<T>(params, kept, *light, padding, input, filter, bias, output, sh, sw, dh, dw))
        return std::move(*direct);
    }
  }
  const NdView<const T> v = nhwc_view<T>(input);
  const T zp = zero_point_as<T>(params.input_zero_point);
  if (!planes_tried)
    if (auto direct = depthwise_planes<T>(params, kept, v, padding, input, filter, bias, output, sh, sw, dh, dw))
      return std::move(*direct);
  const Padded<T> x = pad_or_view(v, hw_padding(padding.top, padding.bottom, padding.left, padding.right), zp);
  const NdView<const T> f = depthwise_filter<T>(filter);
  const NdView<const std::int32_t> b = bias_view<std::int32_t>(bias);
  return buffer_in_axis_order(npu_alu::depthwise_conv2d_quantized<T>(params, x.view, f, b, sh, sw, dh, dw, 1),
                              output.shape());
}

#define NPU_CONV2D_FLOAT(T)                                                                                         \
  template Buffer calculate_conv2d_float<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,            \
                                            const Padding&, u64, u64, u64, u64, u64);                              \
  template Buffer calculate_depthwise_conv2d_float<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,  \
                                                      const Padding&, u64, u64, u64, u64);
#define NPU_CONV2D_QUANTIZED(T)                                                                                     \
  template Buffer calculate_conv2d_quantized<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,        \
                                                const Padding&, u64, u64, u64, u64, u64);                          \
  template Buffer calculate_depthwise_conv2d_quantized<T>(const Tensor&, const Tensor&, const Tensor&,              \
                                                          const Tensor&, const Padding&, u64, u64, u64, u64);
NPU_CONV2D_FLOAT(float)
NPU_CONV2D_FLOAT(npu_alu::bf16)
NPU_CONV2D_QUANTIZED(std::uint8_t)
NPU_CONV2D_QUANTIZED(std::int8_t)
#undef NPU_CONV2D_FLOAT
#undef NPU_CONV2D_QUANTIZED

}  // namespace npu_executor_common::kernels
