// The layout family's arms that hand a typed view to a per-element-type member: broadcasting,
// depth and space rearrangements, the channel permutation, image to column and the
// parallelogram copies of the lowered layout.
#include <algorithm>
#include <string>
#include <vector>

#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/broadcast_operands.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir/operator_core.h"
#include "npu_ir/reheight.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::calculate {

namespace {
using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::LabeledShape;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::SliceSpec;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorShape;
using ck = npu_utils::fail_checked;

// Throws on a zero divisor, where a plain integer division would be undefined behaviour. The
// quotient is truncated, so callers that derive a block size or a step from it drop the remainder.
uint64_t divide(uint64_t a, uint64_t b) {
  if (b == 0) throw npu::Error("attempt to divide by zero");
  return a / b;
}

// Gives the copy the result's labeled shape (axes in `order`, the output's sizes), sets the
// buffer (its length checked) and brings it into the output's axis order.
Buffer finish_in_order(Tensor& copy, const npu_ir_common::AxisSet& order, const Tensor& output, Buffer data) {
  std::vector<uint64_t> sizes;
  for (Axis a : order) sizes.push_back(output.shape().size_of(a));
  // The bytes of `data` are laid out in `order`, so the copy must carry that shape before the
  // reordering below. Moving the axes under the old shape would shuffle the elements wrongly.
  copy.set_shape(LabeledShape::from_order(order, sizes));
  copy.set_buffer(std::move(data));
  copy.to_axis_order(output.shape().axes());
  return copy.buffer();
}

// The channel permutation as positions into the split shape: a permutation of 0 .. k-1 is
// shifted past the batch axis; one already given as 1 .. k (shifted) is taken as it stands.
std::vector<uint64_t> channel_permutation(const std::vector<uint64_t>& permutation) {
  // For two channel axes, {1, 0} sorts to {0, 1}, which fails the test at i = 0 and is shifted,
  // while {2, 1} sorts to {1, 2} and is kept. Both give {0, 2, 1, 3, 4}.
  const uint64_t k = permutation.size();
  std::vector<uint64_t> sorted = permutation;
  std::sort(sorted.begin(), sorted.end());
  // An empty permutation counts as not shifted, and the result is then {0, 1, 2}: batch, height
  // and width in place.
  bool shifted = !sorted.empty();
  for (uint64_t i = 0; i < k && shifted; ++i) shifted = sorted[i] == i + 1;
  std::vector<uint64_t> full{0};
  for (uint64_t p : permutation) full.push_back(shifted ? p : ck::add(p, uint64_t{1}));
  // Height and width follow the k channel axes in the split shape and keep their places.
  full.push_back(k + 1);
  full.push_back(k + 2);
  return full;
}
}  // namespace

// The output tensor serves only for its sizes; the elements come from the input.
Buffer calculate_arm(const npu_ir::op::Broadcast& option, const TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  const Tensor& output = map.try_get(option.output);
  return kernels::broadcast_to_output(output.shape().sizes(), input);
}

// Two cases share this arm. Equal original shapes mean nothing is repeated and the stored height
// is only trimmed. Otherwise the copy's broadcast axes are shrunk first and the kernel then
// expands it in place to the output's layout.
Buffer calculate_arm(const npu_ir::op::LowLevelBroadcast& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  const Tensor& output = map.try_get(option.output);
  if (option.original_input_shape == option.original_output_shape) {
    const uint64_t in_rows = t.shape().as_lowered_activation().inner_height();
    const uint64_t out_rows = output.shape().as_lowered_activation().inner_height();
    // The system's own assertion text, "\\n" and indentation included.
    if (in_rows < out_rows)
      throw npu::Panic(
          "assertion failed: input.shape.as_lowered_activation()?.slice_height() >=\\n    "
          "output.shape.as_lowered_activation()?.slice_height()");
    // Keeps the leading rows: 8 stored rows against 6 in the output leave rows 0 to 5. The
    // comparison above ensures that the window fits.
    t.slice(SliceSpec{0, out_rows, t.shape().axis_index(Axis::Height).value, 1});
    return t.buffer();
  }
  // This check comes after the trimming case, so a Bool tensor can still be trimmed but not
  // expanded.
  if (t.element_type().kind() == ElementKind::Bool) throw npu::Error("not implemented");
  kernels::shrink_broadcast_axes(t, output, option.original_input_shape, option.original_output_shape);
  kernels::low_level_broadcast(output, t);
  return t.buffer();
}

// The block sizes come from the ratio of output to input sizes, not from the option. An input of
// height 2, width 3 and 8 channels with an output of height 4 and width 6 gives bh = bw = 2 and c
// = 2. An output lower or narrower than the input makes a block size 0, and the channel division
// then throws.
Buffer calculate_arm(const npu_ir::op::DepthToSpace& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  const Tensor& output = map.try_get(option.output);
  const uint64_t bh = divide(output.shape().height(), t.shape().height());
  const uint64_t bw = divide(output.shape().width(), t.shape().width());
  t.to_axis_order(npu_ir_common::AXES_NHWC());
  kernels::family_width(t.element_type());
  const uint64_t n = t.shape().batch(), h = t.shape().height(), w = t.shape().width();
  const uint64_t c = divide(divide(t.shape().channel(), bh), bw);
  // Both modes end in the order n, h, bh, w, bw, c, so each block axis sits right after the axis
  // it enlarges. They differ in how the depth is split. With 2x2 blocks and c = 2, the element for
  // block row 1, column 0, channel 1 comes from input channel 1*4 + 1*2 + 0 = 6 in the first mode,
  // and from 1*4 + 0*2 + 1 = 5 in the second.
  Buffer data = option.mode == npu_ir::DepthToSpaceMode::ColumnRowDepth
                    ? kernels::permuted_copy(t, {n, h, w, c, bh, bw}, {0, 1, 4, 2, 5, 3})
                    : kernels::permuted_copy(t, {n, h, w, bh, bw, c}, {0, 1, 3, 2, 4, 5});
  return finish_in_order(t, npu_ir_common::AXES_NHWC(), output, std::move(data));
}

// One block size, taken from the heights, is used for the width too, so blocks are square. A 4x6
// image with an output height of 2 gives b = 2, h = 2 and w = 3.
Buffer calculate_arm(const npu_ir::op::SpaceToDepth& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  const Tensor& output = map.try_get(option.output);
  const uint64_t b = divide(t.shape().height(), output.shape().height());
  t.to_axis_order(npu_ir_common::AXES_NCHW());
  kernels::family_width(t.element_type());
  const uint64_t n = t.shape().batch(), c = t.shape().channel();
  const uint64_t h = divide(t.shape().height(), b), w = divide(t.shape().width(), b);
  // The split pairs each spatial axis with its offset inside the block. The first mode puts the
  // block axes after the channel, the second before it, so the two modes undo their counterparts
  // in the depth to space arm.
  Buffer data = option.mode == npu_ir::DepthToSpaceMode::ColumnRowDepth
                    ? kernels::permuted_copy(t, {n, c, h, b, w, b}, {0, 1, 3, 5, 2, 4})
                    : kernels::permuted_copy(t, {n, c, h, b, w, b}, {0, 3, 5, 1, 2, 4});
  return finish_in_order(t, npu_ir_common::AXES_NCHW(), output, std::move(data));
}

// The channel axis is split into `option.shape`, the parts are permuted, and the result is read
// again as one channel axis. With shape {2, 3} and permutation {1, 0}, channels 0 to 5 come out as
// 0, 3, 1, 4, 2, 5.
Buffer calculate_arm(const npu_ir::op::PermuteChannel& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  const Tensor& output = map.try_get(option.output);
  const uint64_t n = t.shape().batch(), h = t.shape().height(), w = t.shape().width();
  std::vector<uint64_t> full{n};
  full.insert(full.end(), option.shape.begin(), option.shape.end());
  full.push_back(h);
  full.push_back(w);
  // The positions of height and width are counted from the permutation's length, so `option.shape`
  // must have as many entries as the permutation.
  std::vector<uint64_t> perm = channel_permutation(option.permutation);
  // The split shape places the channel parts between batch and height, so the bytes must be in
  // that order before the copy.
  t.to_axis_order(npu_ir_common::AXES_NCHW());
  Buffer data = kernels::permuted_copy(t, std::move(full), std::move(perm));
  t.set_buffer(std::move(data));
  t.to_axis_order(output.shape().axes());
  return t.buffer();
}

Buffer calculate_arm(const npu_ir::op::ImageToColumn& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  t.to_axis_order(npu_ir_common::AXES_NCHW());
  // In the order just set, positions 2 and 3 are height and width. Padding goes first because the
  // window counts below are taken from the padded sizes.
  t.pad({npu_ir_common::AxisPadding{AxisIndex(2), option.padding.top, option.padding.bottom},
         npu_ir_common::AxisPadding{AxisIndex(3), option.padding.left, option.padding.right}},
        false);
  const LabeledShape& padded = t.shape().as_labeled();
  const uint64_t n = padded.axis_size_map.size_of(Axis::Batch), c = padded.axis_size_map.size_of(Axis::Channel);
  const auto& filter = option.filter_shape.axis_size_map;
  const uint64_t kh = filter.size_of(Axis::Height), kw = filter.size_of(Axis::Width);
  (void)filter.size_of(Axis::Batch);  // the filter's output channels must be named
  // Counts the places where a dilated kernel fits. Size 7, kernel 3, dilation 2 and stride 1 give
  // a window of 2*2 + 1 = 5 and (7 - 5)/1 + 1 = 3 places. A kernel of 0 fails in the checked
  // subtraction and a stride of 0 in the division.
  auto positions = [](uint64_t size, uint64_t kernel, uint64_t stride, uint64_t dilation) {
    const uint64_t window = ck::add(ck::mul(dilation, ck::sub(kernel, uint64_t{1})), uint64_t{1});
    // Must precede the plain subtraction below, which would wrap around for a window larger than
    // the input.
    if (size < window)
      throw npu::Error("input(" + std::to_string(size) + ") >= kernel(" + std::to_string(window) + ") does not hold");
    return ck::add(divide(size - window, stride), uint64_t{1});
  };
  const uint64_t oh = positions(padded.axis_size_map.size_of(Axis::Height), kh, option.stride.height, option.dilation.height);
  const uint64_t ow = positions(padded.axis_size_map.size_of(Axis::Width), kw, option.stride.width, option.dilation.width);
  return kernels::image_to_column({n, c, kh, kw, oh, ow}, option.stride.height, option.stride.width,
                                  option.dilation.height, option.dilation.width, t);
}

// Makes each partition taller and fills the new rows from a neighbouring partition. When v >= h
// the rows are added after the old ones and come from the next partition; otherwise they are added
// in front and come from the previous one.
Buffer calculate_arm(const npu_ir::op::ParallelogramCopy& option, const TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  const Tensor& output = map.try_get(option.output);
  const uint64_t width = input.element_type().size();
  const LoweredActivationShape in_shape = npu_ir::reheight_shape(input.shape(), width);
  const LoweredActivationShape out_shape = npu_ir::reheight_shape(output.shape(), width);
  const uint64_t parts = in_shape.outer_partitions();
  const uint64_t h = in_shape.inner_height();
  const uint64_t big = out_shape.inner_height();
  const uint64_t v = option.valid_slice_height;
  // Fails when the output's inner height is below the input's.
  const uint64_t added = ck::sub(big, h);
  Tensor t = input;
  t.set_shape(in_shape);
  // The added rows start as raw zero: pad with a copy of the type whose zero point is 0.
  const npu_ir_common::ElementType original = input.element_type();
  if (!original.is_per_tensor_quantized()) throw npu::Error("assertion failed: self.is_per_tensor_quantized()");
  if (original.kind() == ElementKind::Int32) throw npu::Error(original.fmt_debug());
  npu_ir_common::ElementType zero = original;
  zero.set_zero_point(0);
  t.set_element_type(zero);
  t.pad({h > v ? npu_ir_common::AxisPadding{AxisIndex(3), added, 0} : npu_ir_common::AxisPadding{AxisIndex(3), 0, added}},
        false);
  // The zero point was replaced for the padding only; the steps below work with the real type.
  t.set_element_type(original);
  if (v >= h) kernels::parallelogram_clear_tail(t, h, big, original);
  for (uint64_t i = 1; i < parts; ++i) {
    // With h = 4, v = 6 and 3 partitions, e = 2. Step 1 copies rows 0-1 of partitions 1 and 2 to
    // rows 4-5 of partitions 0 and 1; step 2 copies rows 2-3 of partition 2 to rows 6-7 of
    // partition 1. When v equals h, the ranges are empty.
    if (v >= h) {
      const uint64_t e = v - h;
      kernels::parallelogram_copy_rows(t, {i, parts}, {ck::mul(e, i - 1), ck::mul(e, i)}, {i - 1, parts - 1},
                                       {ck::add(h, ck::mul(e, i - 1)), ck::add(h, ck::mul(e, i))});
    } else {
      // With h = 4, v = 2, an output height of 8 and 3 partitions, d = 2 and the old rows now sit
      // at 4-7. Step 1 copies rows 6-7 of partitions 0 and 1 to rows 2-3 of partitions 1 and 2;
      // step 2 copies rows 4-5 of partition 1 to rows 0-1 of partition 2.
      const uint64_t d = h - v;
      kernels::parallelogram_copy_rows(t, {i - 1, parts - 1},
                                       {ck::add(h, ck::mul(d, parts - 1 - i)), ck::add(h, ck::mul(d, parts - i))},
                                       {i, parts}, {ck::mul(d, parts - 1 - i), ck::mul(d, parts - i)});
    }
  }
  return t.buffer();
}

// Takes from each partition a window of h_out rows whose start depends on the partition's number,
// moves it to the partition's front, and cuts the rest off in one slice at the end.
Buffer calculate_arm(const npu_ir::op::ParallelogramSlice& option, const TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  const Tensor& output = map.try_get(option.output);
  const uint64_t width = input.element_type().size();
  const LoweredActivationShape in_shape = npu_ir::reheight_shape(input.shape(), width);
  const LoweredActivationShape out_shape = npu_ir::reheight_shape(output.shape(), width);
  const uint64_t parts = out_shape.outer_partitions();
  const uint64_t h_in = in_shape.inner_height();
  const uint64_t h_out = out_shape.inner_height();
  Tensor t = input;
  t.set_shape(in_shape);
  for (uint64_t j = 0; j < parts; ++j) {
    const uint64_t spare = ck::sub(h_in, h_out);
    const uint64_t start = option.is_upward ? ck::mul(parts - 1 - j, divide(spare, parts))
                                            : ck::mul(j, divide(spare, ck::sub(parts, uint64_t{1})));
    kernels::parallelogram_copy_rows(t, {j, j + 1}, {start, ck::add(start, h_out)}, {j, j + 1}, {0, h_out});
  }
  // This single cut works for all partitions only because the loop has brought their windows to
  // row 0.
  t.slice(SliceSpec{0, h_out, AxisIndex(3).value, 1});
  return t.buffer();
}

}  // namespace npu_executor_common::calculate
