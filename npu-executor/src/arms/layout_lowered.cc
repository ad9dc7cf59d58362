// The layout family's arms over the NPU's stored layouts: lowered transposition, padding,
// masking, slicing and expansion, unpacking and coalescing, the lowering arms and the alias.
#include <algorithm>
#include <string>
#include <vector>

#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/core_closures.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::calculate {

namespace {
using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::Buffer;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::SliceSpec;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorShape;
using ck = npu_utils::fail_checked;

// Keeps the list's order and passes each pair on unchanged. What the pair means is up to the
// caller: slices for the transposition, padding for the intra pad, which turns it into windows
// first.
std::vector<kernels::AxisWindow> windows_of(const npu_ir::op::AxisSliceL& list) {
  std::vector<kernels::AxisWindow> out;
  out.reserve(list.size());
  for (const auto& [axis, pair] : list) out.push_back({axis, {pair.first, pair.second}});
  return out;
}

// Without the check the cast would wrap, and position 256 would silently name axis 0.
uint8_t axis_position(uint64_t p) {
  if (p > UINT8_MAX) throw npu::Error("axis position(" + std::to_string(p) + ") is out of range");
  return static_cast<uint8_t>(p);
}

// The positions of the labeled side of a lowering, as the projection's tagged descriptors.
npu_ir_common::OriginalShape original_shape_of(const TensorShape& shape) {
  // Labeled, unlabeled and tagged shapes can name positions in a projection; other kinds are
  // refused here with the shape in the message.
  if (!(shape.is_labeled() || shape.is_unlabeled() || shape.is_tagged()))
    throw npu::Error("cannot convert into OriginalShape from " + shape.to_string());
  return npu_ir_common::OriginalShape::from_tensor_shape(shape);
}

// Lowering towards a projection: the input's elements written at the positions its labeled
// form names in the output's layout.
Buffer strided_fill(const Tensor& input, const Tensor& output) {
  // The new tensor takes its layout from the output, while the positions come from the input's
  // shape. The input's buffer is passed as stored, so its elements must be in the order of that
  // shape.
  Tensor out = Tensor::empty_like(output);
  const auto original = original_shape_of(input.shape());
  out.scatter_projection(original.inner, input.buffer());
  return out.buffer();
}

// Unlowering from a projection: the elements at the positions of the output's labeled form.
Buffer strided_read(const Tensor& input, const Tensor& output) {
  // The mirror of the fill above: here the output supplies only the labeled positions, and the
  // input's own projection says where the elements lie.
  const auto original = original_shape_of(output.shape());
  return input.gather_projection(original.inner);
}

// Being marked as not returning, it can end a function that must give a Buffer, without a return
// statement after it.
[[noreturn]] void shape_kind_not_implemented() { throw npu::Error("not implemented"); }
}  // namespace

// The kernel receives the map and the tensor indices and looks the tensors up itself. The input
// and output windows may differ, unlike in the intra pad below.
Buffer calculate_arm(const npu_ir::op::LowLevelTranspose& option, const TensorMap& map) {
  return kernels::low_level_transpose(map, option.input, option.output, windows_of(option.input_slice),
                                      windows_of(option.output_slice), option.broadcast_axes);
}

// Padding inside the layout is done as a transposition whose source and destination windows are
// the same and which broadcasts no axis. The windows are worked out from the input's lowered shape
// and the requested padding.
Buffer calculate_arm(const npu_ir::op::LowLevelIntraPad& option, const TensorMap& map) {
  const LoweredActivationShape& shape = map.try_get(option.input).shape().as_lowered_activation();
  const std::vector<kernels::AxisWindow> window = kernels::intra_pad_slices(shape, windows_of(option.output_pad));
  return kernels::low_level_transpose(map, option.input, option.output, window, window, {});
}

// The kernel pads its argument in place, so it is given a copy and the tensor in the map stays as
// it was.
Buffer calculate_arm(const npu_ir::op::LowLevelPad& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  kernels::low_level_pad(t, option.padding_top, option.padding_bottom);
  return t.buffer();
}

Buffer calculate_arm(const npu_ir::op::LowLevelMask& option, const TensorMap& map) {
  return kernels::low_level_mask(map.try_get(option.input), option.offset, option.size).buffer();
}

// Cuts one axis at the option's offset and takes the output's sizes for the window on each axis.
// Input sizes {1, 8, 4} with output sizes {1, 5, 4}, axis 1 and offset 3 give starts 0, 3, 0 and
// lengths 1, 5, 4.
Buffer calculate_arm(const npu_ir::op::LowLevelSlice& option, const TensorMap& map) {
  TensorShape out_shape = map.try_get(option.output).shape();
  Tensor t = map.try_get(option.input);
  for (const TensorShape* s : {static_cast<const TensorShape*>(&out_shape), &t.shape()})
    if (!(s->is_lowered_activation() || s->is_buffer_shape()))
      throw npu::Error("tensor shape(" + s->to_string() + ") should be a lowered activation.");
  // Both shapes are aligned before their sizes are read, so that the window lengths and the
  // input's sizes are stated on the same basis. This changes local copies only, not the shapes in
  // the map.
  out_shape.align_in_place();
  t.shape_mut().align_in_place();
  const auto out_sizes = out_shape.stored_sizes();
  // Without this check an axis past the end would match no position in the loop, and the offset
  // would be ignored without an error.
  if (option.axis.value >= out_sizes.size())
    throw npu::Error("invalid slice axis(" + std::to_string(option.axis.value) + ")");
  const auto in_sizes = t.shape().stored_sizes();
  std::vector<SliceSpec> specs;
  for (size_t p = 0; p < out_sizes.size() && p < in_sizes.size(); ++p) {
    const uint64_t start = p == option.axis.value ? option.offset : 0;
    // The start is clamped to the last index, so offset 9 on an axis of 8 becomes 7. An input axis
    // of size 0 has no last index and fails in the checked subtraction.
    specs.push_back(SliceSpec{std::min(start, ck::sub(in_sizes[p], uint64_t{1})), out_sizes[p], axis_position(p), 1});
  }
  t.slice(std::span<const SliceSpec>(specs));
  return t.buffer();
}

Buffer calculate_arm(const npu_ir::op::LowLevelExpand& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  // Held as a separate copy, because padding changes the shape of `t` while the old sizes are
  // still needed.
  const auto in_sizes = t.shape().stored_sizes();
  t.pad_to_sizes(in_sizes, map.try_get(option.output).shape().stored_sizes());
  return t.buffer();
}

// Starts from the output tensor to get its type and shape, swaps in a fresh buffer, and pastes the
// input at the origin of each axis.
Buffer calculate_arm(const npu_ir::op::Unpack& option, const TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  Tensor t = map.try_get(option.output);
  // The length needs no check here, as it is computed from the same tensor that receives the
  // buffer.
  t.set_buffer_unchecked(Buffer::allocate(t.byte_size()));
  t.paste_at(std::vector<uint64_t>(t.shape().ndim(), 0), input);
  return t.buffer();
}

// Writes the inputs one after another into a single buffer of the output's size. Each keeps its
// own strides and only its offset is replaced, so where two inputs overlap, the later one in the
// list wins.
Buffer calculate_arm(const npu_ir::op::Coalesce& option, const TensorMap& map) {
  const Tensor& output = map.try_get(option.output);
  Buffer out = Buffer::allocate(output.byte_size());
  const uint64_t width = kernels::family_width(output.element_type());
  // Inputs and offsets are paired by position, and entries beyond the shorter list are not used.
  const size_t n = std::min(option.inputs.size(), option.offset.size());
  for (size_t i = 0; i < n; ++i) {
    const Tensor& input = map.try_get(option.inputs[i]);
    // The lookup gives null when the shape is of another kind, which the next line turns into an
    // error.
    const auto* strided = std::get_if<npu_ir_common::StridedShape>(&input.shape().inner());
    if (!strided) throw npu::Error("tensor shape(" + input.shape().to_string() + ") should be a strided shape.");
    // A copy, since the input in the map is constant and must keep its own offset.
    npu_ir_common::StridedShape placed = *strided;
    placed.offset = option.offset[i];
    kernels::write_strided(out, placed, input, width);
  }
  return out;
}

// The output's shape picks the path: a lowered activation is converted in a copy of the input, a
// projection is filled position by position, and other kinds throw.
Buffer calculate_arm(const npu_ir::op::Lower& option, const TensorMap& map) {
  const Tensor& output = map.try_get(option.output);
  if (output.shape().is_lowered_activation()) {
    Tensor t = map.try_get(option.input);
    t.lower(output.shape().as_lowered_activation());
    return t.buffer();
  }
  if (output.shape().is_projection()) return strided_fill(map.try_get(option.input), output);
  shape_kind_not_implemented();
}

Buffer calculate_arm(const npu_ir::op::LowLevelLower& option, const TensorMap& map) {
  const Tensor& output = map.try_get(option.output);
  if (output.shape().is_lowered_activation()) {
    Tensor t = map.try_get(option.input);
    const LoweredActivationShape& target = output.shape().as_lowered_activation();
    // The conversion below relies on the two shapes forming a standard pair, so the pair is tested
    // before any data is moved. The projection path has no such condition.
    if (!t.shape().is_standard_activation_pair(target))
      throw npu::Error("Given tensor shape guarantees a regular shape.");
    t.lower_activation(target);
    return t.buffer();
  }
  if (output.shape().is_projection()) return strided_fill(map.try_get(option.input), output);
  shape_kind_not_implemented();
}

// Here the input's shape picks the path, because the stored layout is now on the input side; the
// output tells which form to return to.
Buffer calculate_arm(const npu_ir::op::Unlower& option, const TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  if (input.shape().is_lowered_activation()) {
    Tensor t = input;
    t.unlower(map.try_get(option.output).shape());
    return t.buffer();
  }
  if (input.shape().is_projection()) return strided_read(input, map.try_get(option.output));
  shape_kind_not_implemented();
}

Buffer calculate_arm(const npu_ir::op::LowLevelUnlower& option, const TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  if (input.shape().is_lowered_activation()) {
    const Tensor& output = map.try_get(option.output);
    // The same pair test as in the low level lowering with the sides exchanged: the output is
    // asked about the input's lowered shape.
    if (!output.shape().is_standard_activation_pair(input.shape().as_lowered_activation()))
      throw npu::Error("Given tensor shape guarantees a regular shape.");
    Tensor t = input;
    t.unlower_activation(output.shape());
    return t.buffer();
  }
  if (input.shape().is_projection()) return strided_read(input, map.try_get(option.output));
  shape_kind_not_implemented();
}

// This arm and the bias and table arms below follow one pattern. The target layout is read from
// the output in the map, and a copy of the input is lowered to it in place, so changing the copy
// does not touch the target.
Buffer calculate_arm(const npu_ir::op::LowerFilter& option, const TensorMap& map) {
  const auto& target = map.try_get(option.output).shape().as_lowered_filter();
  Tensor t = map.try_get(option.input);
  t.lower_filter(target);
  return t.buffer();
}

Buffer calculate_arm(const npu_ir::op::LowerBias& option, const TensorMap& map) {
  const auto& target = map.try_get(option.output).shape().as_lowered_bias();
  Tensor t = map.try_get(option.input);
  t.lower_bias(target);
  return t.buffer();
}

Buffer calculate_arm(const npu_ir::op::LowerTable& option, const TensorMap& map) {
  const auto& target = map.try_get(option.output).shape().as_lowered_table();
  Tensor t = map.try_get(option.input);
  t.lower_table(target);
  return t.buffer();
}

// Joins bands of rows from several inputs and lowers the result to the output's layout. The work
// is done in labeled form, where height is a single axis. With offset 2 and heights {3, 5}, the
// bands are rows 2-4 of the first input and rows 0-4 of the second, 8 rows in all.
Buffer calculate_arm(const npu_ir::op::Alias& option, const TensorMap& map) {
  const Tensor& output = map.try_get(option.output);
  const LoweredActivationShape& lowered = output.shape().as_lowered_activation();
  npu_ir_common::LabeledShape labeled = lowered.to_labeled_shape();
  const size_t n = std::min(option.inputs.size(), option.heights.size());
  std::vector<Tensor> bands;
  bands.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Tensor t = map.try_get(option.inputs[i]);
    if (t.shape().is_lowered_activation()) {
      // A stored input goes back to its own labeled form, not to the output's, since its height
      // may differ from the joined one.
      t.unlower(TensorShape(t.shape().as_lowered_activation().to_labeled_shape()));
    } else if (t.shape().is_labeled()) {
      t.to_axis_order(labeled.axis_size_map.axes());
    } else {
      throw npu::Error("assertion failed: tensor.shape.is_labeled()");
    }
    // Looked up for each band after the conversion, which may have moved the height axis.
    const AxisIndex h = t.shape().axis_index(Axis::Height);
    const uint64_t rows = t.shape().stored_sizes()[h.value];
    // Only the first input is entered at the offset; the others are read from their first row.
    const uint64_t start = i == 0 ? option.offset : 0;
    // The clamp keeps the start inside the band, and an input without rows fails in the checked
    // subtraction.
    t.slice(SliceSpec{std::min(start, ck::sub(rows, uint64_t{1})), option.heights[i], h.value, 1});
    bands.push_back(std::move(t));
  }
  uint64_t total = 0;
  for (uint64_t h : option.heights) total = ck::add(total, h);
  // The joined tensor is as tall as the heights together, which may differ from the output's own
  // labeled height, so the label is overwritten before joining.
  labeled.axis_size_map.size_of_mut(Axis::Height) = total;
  const AxisIndex at = labeled.axis_size_map.position(Axis::Height);
  Tensor joined = kernels::concatenate(bands, TensorShape(labeled), output.element_type(), at);
  joined.lower(lowered);
  return joined.buffer();
}

}  // namespace npu_executor_common::calculate
