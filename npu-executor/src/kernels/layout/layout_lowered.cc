// Kernels over the NPU's lowered activation layout: the windowed transposition, the exchange of
// boundary rows between height partitions, and the band mask.
#include <string>
#include <utility>

#include "layout_members.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_ir_common/tensor_border.h"
#include "npu_utils/checked.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

namespace {
using npu_ir_common::Axis;
using npu_ir_common::AxisBorder;
using npu_ir_common::AxisIndex;
using npu_ir_common::AxisPadding;
using npu_ir_common::ElementKind;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::SliceSpec;
using npu_ir_common::Tensor;
using npu_utils::NdArray;
using npu_utils::SliceRange;
using ck = npu_utils::fail_checked;
using detail::aligned_mut;
using npu_ir_common::visit_storage_width;

// Checks the size first so that a missing axis is reported together with the whole map, and
// `position` is asked only about axes the map holds.
AxisIndex position_in(const npu_ir_common::AxisSizeMap& m, Axis a) {
  if (!m.try_size(a)) throw npu::Error(a.to_string() + " does not exist in " + m.to_string() + ".");
  return m.position(a);
}

}  // namespace

// Works on a local copy: cut the input window, stretch the broadcast axes, reorder while
// exchanging the input's last-dimension padding for the output's, then pad to the full output
// extents. The map is only read, so storing the returned buffer is the caller's job.
npu_ir_common::Buffer low_level_transpose(const npu_ir_common::TensorMap& map, npu_ir_common::TensorIndex input,
                                          npu_ir_common::TensorIndex output,
                                          const std::vector<AxisWindow>& input_slice,
                                          const std::vector<AxisWindow>& output_slice,
                                          const std::vector<Axis>& broadcast_axes) {
  const LoweredActivationShape in_shape = map.try_get(input).shape().as_lowered_activation();
  const LoweredActivationShape out_shape = map.try_get(output).shape().as_lowered_activation();
  Tensor t = map.try_get(input);
  const Axis in_last = in_shape.last_axis();
  const Axis out_last = out_shape.last_axis();

  std::vector<SliceSpec> window;
  for (const auto& [axis, range] : input_slice)
    window.push_back(SliceSpec{range.first, range.second, position_in(in_shape.axis_size_map, axis).value, 1});
  t.slice(std::span<const SliceSpec>(window));

  for (Axis b : broadcast_axes) {
    // The repeat count is the output extent, unless an output window names the axis; then it is
    // the window's length, because the placement padding below adds the rest. For an extent of 8
    // and a window (2, 4), index 0 is repeated 4 times and later padded by 2 on each side.
    auto target = out_shape.size_of(b);
    if (!target)
      throw npu::Error("broadcast axis " + b.to_string() + " does not exist in " + out_shape.axis_size_map.to_string() + ".");
    for (const auto& [axis, range] : output_slice)
      if (axis == b) {
        target = range.second;
        break;
      }
    const AxisIndex p = position_in(in_shape.axis_size_map, b);
    t.slice(SliceSpec{0, 1, p.value, 1});
    t.repeat_axis(p, *target);
  }

  if (in_last == out_last) {
    t.to_axis_order(out_shape.axes());
    npu_ir_common::mask_tensor(t, {AxisBorder{0, t.shape().axis_index(in_last), out_shape.last_dim_padding()}});
  } else {
    // The input's alignment padding would otherwise land inside an inner axis of the output, so it
    // is cut off and the output's own padding is added on the output's last axis. Both positions
    // refer to the current order of `t`, hence the slice and pad must precede `to_axis_order`.
    const AxisIndex pin = t.shape().axis_index(in_last);
    const AxisIndex pout = t.shape().axis_index(out_last);
    t.slice(SliceSpec{0, in_shape.last_dim(), pin.value, 1});
    t.pad({AxisPadding{pout, 0, out_shape.last_dim_padding()}}, false);
    t.to_axis_order(out_shape.axes());
  }

  std::vector<AxisPadding> placement;
  // `t` is in output order now, so positions come from `out_shape`. A window is (start, length):
  // extent 16 with window (4, 10) gets 4 before and 16 - 10 - 4 = 2 after. The subtraction is
  // checked because an overrunning window would otherwise wrap to a huge padding.
  for (const auto& [axis, range] : output_slice) {
    const AxisIndex p = position_in(out_shape.axis_size_map, axis);
    const uint64_t size = out_shape.axis_size_map.size_of(axis);
    placement.push_back(AxisPadding{p, range.first, ck::sub(ck::sub(size, range.second), range.first)});
  }
  t.pad(placement, false);
  return t.buffer();
}

// Widens the slice axis of each partition to top + h + bottom, its own rows sitting at [top, top +
// h), and fills the new rows from the neighbours. The first partition's top and the last one's
// bottom keep what `pad` wrote. The work is done on a copy, so a throw leaves `t` unchanged.
void low_level_pad(Tensor& t, uint64_t top, uint64_t bottom) {
  // Returns before the kind checks, so zero padding is accepted for the unsupported kinds too.
  if (top == 0 && bottom == 0) return;
  const ElementKind kind = t.element_type().kind();
  if (kind == ElementKind::Int4) throw npu::Error("not implemented: low_level_pad for i4");
  if (kind == ElementKind::Float8e4m3 || kind == ElementKind::Float8e5m2) throw npu::Error("not yet implemented");
  const LoweredActivationShape shape = t.shape().as_lowered_activation();
  const uint64_t parts = shape.outer_partitions();
  const Axis slice_axis = shape.outermost_slice_axis();
  const uint64_t h = shape.axis_size_map.size_of(slice_axis);
  const AxisIndex pos = shape.axis_size_map.position(slice_axis);
  // Bool has no padding; the shape is reported first.
  if (kind == ElementKind::Bool) throw npu::Error("not implemented");
  Tensor next = t;
  next.pad({AxisPadding{pos, top, bottom}}, false);
  if (parts > 1) {
    const int64_t a = ck::to_i64(top), b = ck::to_i64(bottom), hh = ck::to_i64(h);
    visit_storage_width(npu_ir_common::storage_width(kind), [&](auto w) {
      using W = decltype(w);
      auto view = aligned_mut<W>(next);
      const size_t p = pos.value;
      // Slicing axis 1 to one partition keeps that axis with extent 1, so `p` still names the same
      // axis in the second slice.
      auto rows = [&](uint64_t part, int64_t from, int64_t to) {
        const int64_t i = static_cast<int64_t>(part);
        return view.slice_axis(1, SliceRange{i, i + 1, 1}).slice_axis(p, SliceRange{from, to, 1});
      };
      // Upward first, then downward, so that blocks copied earlier are in place when a later
      // copy reads them (paddings taller than a partition come out exact).
      if (a > 0)
        for (uint64_t i = 1; i < parts; ++i) {
          // With h = 4 and a = 1, own rows are 1 to 4, so row 4 of partition i - 1 goes to row 0
          // of partition i. With h = 2 and a = 3 the source is rows 2 to 4, where row 2 is itself
          // top padding.
          const NdArray<W> src = rows(i - 1, hh, ck::add(hh, a)).to_owned();
          rows(i, 0, a).assign(src.view());
        }
      if (b > 0)
        for (uint64_t k = parts - 1; k >= 1; --k) {
          // The mirror case: with h = 4, a = 1 and b = 2, rows 1 and 2 of partition k land in rows
          // 5 and 6 of partition k - 1.
          const NdArray<W> src = rows(k, a, ck::add(a, b)).to_owned();
          rows(k - 1, ck::add(hh, a), ck::add(ck::add(hh, a), b)).assign(src.view());
        }
    });
  }
  t = std::move(next);
}

// Fills rows [offset, offset + size) of the height axis. Unlowering to plain NHCW first makes the
// band a single slice of axis 1 even where it crosses height partitions; the original lowered
// shape is restored at the end.
Tensor low_level_mask(Tensor t, uint64_t offset, uint64_t size) {
  const LoweredActivationShape shape = t.shape().as_lowered_activation();
  LoweredActivationShape merged = shape;
  merged.merge_group_partitions();
  t.reshape(merged);
  const uint64_t channels = ck::mul(shape.group_partitions(), shape.channel());
  t.unlower(npu_ir_common::TensorShape::from_four_sizes_nhcw(shape.batch(), shape.height(), channels, shape.width()));
  const npu_ir_common::ElementType& et = t.element_type();
  uint64_t fill = 0;
  switch (et.kind()) {
    case ElementKind::Int4:
      throw npu::Error("not implemented: low_level_mask for i4");
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
      throw npu::Error("not yet implemented");
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int16:
    case ElementKind::Int32:
      // The zero point cut to the element's width, as the device stores it.
      fill = static_cast<uint32_t>(et.zero_point());
      break;
    case ElementKind::Int4Decoded:
      fill = static_cast<uint8_t>(et.zero_point_as_i4());
      break;
    case ElementKind::DoubleInt4:
      fill = et.zero_point_as_di4();
      break;
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float16:
    case ElementKind::Bool:
    case ElementKind::Int64:
      fill = 0;  // +0 of the floats, false, Int64's 0
      break;
  }
  const uint64_t end = ck::add(offset, size);
  visit_storage_width(npu_ir_common::storage_width(et.kind()), [&](auto w) {
    using W = decltype(w);
    auto view = aligned_mut<W>(t);
    // Checked even for size 0. With 8 rows, offset 8 and size 0 passes and writes nothing, while
    // offset 6 and size 3 throws.
    if (end > view.shape()[1])
      throw npu::Error("invalid offset(" + std::to_string(offset) + ") and size(" + std::to_string(size) + ")");
    if (size > 0)
      view.slice_axis(1, SliceRange{ck::to_i64(offset), ck::to_i64(end), 1}).fill(static_cast<W>(fill));
  });
  if (shape.has_group_partitions())
    t.reshape(npu_ir_common::TensorShape::from_five_sizes_nhgcw(shape.batch(), shape.height(), shape.group_partitions(),
                                                                shape.channel(), shape.width()));
  t.lower(shape);
  return t;
}

}  // namespace npu_executor_common::kernels
