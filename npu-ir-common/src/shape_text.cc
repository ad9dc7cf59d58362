// Debug and display forms of the axis and shape types, through the structural debug writer.
#include "npu_ir_common/shape.h"
#include "npu_utils/text.h"
#include "npu_utils/text_table.h"

namespace npu_ir_common {

using npu_utils::Formatter;

namespace {
// Writes a text as it is (a display form inside a debug form).
struct Raw {
  std::string text;
  // The structural writer formats an entry or field through its fmt_debug, so wrapping a finished
  // text in Raw lets display forms and rendered tables pass through the same builders as real
  // values.
  void fmt_debug(Formatter& f) const { f.write(text); }
};
// A list whose entries print in their display forms.
template <class R>
void display_list(Formatter& f, const R& range) {
  // Works for any range whose elements have to_string(). StridedShape and TaggedShape use it to
  // keep their plain debug form short, with a display text per axis instead of nested structs.
  auto l = f.debug_list();
  for (const auto& e : range) l.entry(Raw{e.to_string()});
  l.finish();
}
}  // namespace

// The debug string of every type, in the plain or the alternate form.
#define NPU_DEBUG_STRING(T) \
  std::string T::debug(bool alternate) const { return npu_utils::debug_string(*this, npu_utils::FormatSpec{}.alt(alternate)); }
// The formatter's alternate flag plays no part here: the display form is whatever to_string()
// returns, so the two cannot drift apart.
#define NPU_DISPLAY(T) \
  void T::fmt_display(Formatter& f) const { f.write(to_string()); }
// LayoutConversionType, GeneralPadding, PadValue and FilterLayout take NPU_DEBUG_STRING alone, so
// they get no fmt_display from this list.
#define NPU_BOTH(T) NPU_DEBUG_STRING(T) NPU_DISPLAY(T)
NPU_BOTH(Axis)
NPU_BOTH(AxisIndex)
NPU_BOTH(AxisSet)
NPU_DEBUG_STRING(LayoutConversionType)
NPU_BOTH(AxisTagLabel)
NPU_BOTH(AxisTag)
NPU_BOTH(AxisTagSize)
NPU_BOTH(AxisTagSizeStride)
NPU_BOTH(AxisSizeMap)
NPU_BOTH(AxisOperation)
NPU_BOTH(AxisOperations)
NPU_BOTH(Padding)
NPU_DEBUG_STRING(GeneralPadding)
NPU_BOTH(HeightWidth)
NPU_BOTH(Clipping)
NPU_DEBUG_STRING(PadValue)
NPU_BOTH(AxisDesc)
NPU_BOTH(Projection)
NPU_BOTH(UnlabeledShape)
NPU_BOTH(LabeledShape)
NPU_BOTH(DynamicShape)
NPU_BOTH(TaggedShape)
NPU_BOTH(BufferShape)
NPU_BOTH(StridedShape)
NPU_BOTH(ProjectionShape)
NPU_DEBUG_STRING(FilterLayout)
NPU_BOTH(LoweredActivationShape)
NPU_BOTH(LoweredFilterShape)
NPU_BOTH(LoweredBiasShape)
NPU_BOTH(LoweredTableShape)
NPU_BOTH(OriginalShape)
NPU_BOTH(TensorShape)
#undef NPU_BOTH
#undef NPU_DISPLAY
#undef NPU_DEBUG_STRING

void Axis::fmt_debug(Formatter& f) const { f.write(long_name()); }
void AxisIndex::fmt_debug(Formatter& f) const { f.debug_tuple("AxisIndex").field(value).finish(); }
void AxisSet::fmt_debug(Formatter& f) const { f.debug_set().entries(axes_).finish(); }
void LayoutConversionType::fmt_debug(Formatter& f) const {
  // Indexed directly by v_, so the order must follow the enumerator values from 0 to 3. A new
  // enumerator needs its name added here, or the lookup reads past the array.
  static constexpr std::string_view names[] = {"Implicit", "Transparent", "Attribute", "Terminate"};
  f.write(names[v_]);
}

void AxisTagLabel::fmt_debug(Formatter& f) const { f.debug_struct("AxisTagLabel").field("inner", inner).finish(); }
void AxisTag::fmt_debug(Formatter& f) const {
  // Only the members that count for the kind are written. The label appears under "inner" for
  // Label but under "label" for LabelStride, so text that is compared or searched must allow for
  // both.
  switch (kind_) {
    case Kind::None: f.write("None"); return;
    case Kind::Label: f.debug_struct("Label").field("inner", label_).finish(); return;
    case Kind::LabelStride: f.debug_struct("LabelStride").field("label", label_).field("stride", stride_).finish(); return;
  }
}
void AxisTagSize::fmt_debug(Formatter& f) const { f.debug_struct("AxisTagSize").field("tag", tag).field("size", size).finish(); }
void AxisTagSizeStride::fmt_debug(Formatter& f) const {
  f.debug_struct("AxisTagSizeStride").field("tag", tag).field("size", size).field("stride", stride).finish();
}

void AxisSizeMap::fmt_debug(Formatter& f) const {
  // The map is nested under "inner" through a callback. It must write to the formatter it is
  // handed, g, and not to f, so that the map is laid out as a field's value. Pairs come out in the
  // order of entries_.
  f.debug_struct("AxisSizeMap")
      .field_with("inner",
                  [&](Formatter& g) {
                    auto m = g.debug_map();
                    for (const auto& [a, s] : entries_) m.entry(a, s);
                    m.finish();
                  })
      .finish();
}

void AxisOperation::fmt_debug(Formatter& f) const {
  using Op = AxisOperation;
  // The output carries the alternative's own name, such as Pad or Split, without naming
  // AxisOperation.
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        // The chain ends in a plain else that stands for Untile. An alternative added to the
        // variant without its own branch would print as Untile if it has axis and amount, and fail
        // to compile otherwise.
        if constexpr (std::is_same_v<T, Op::Pad>) f.debug_struct("Pad").field("axis", op.axis).field("padding", op.padding).finish();
        else if constexpr (std::is_same_v<T, Op::Split>)
          f.debug_struct("Split").field("axis", op.axis).field("inner_size", op.inner_size).finish();
        else if constexpr (std::is_same_v<T, Op::Permute>) f.debug_struct("Permute").field("permutation", op.permutation).finish();
        else if constexpr (std::is_same_v<T, Op::Slice>) f.debug_struct("Slice").field("axis", op.axis).field("slicing", op.slicing).finish();
        else if constexpr (std::is_same_v<T, Op::Merge>)
          f.debug_struct("Merge").field("outer_axis", op.outer_axis).field("inner_size", op.inner_size).finish();
        else if constexpr (std::is_same_v<T, Op::Tile>) f.debug_struct("Tile").field("axis", op.axis).field("amount", op.amount).finish();
        else f.debug_struct("Untile").field("axis", op.axis).field("amount", op.amount).finish();
      },
      inner);
}
void AxisOperations::fmt_debug(Formatter& f) const { f.debug_struct("AxisOperations").field("inner", inner).finish(); }
void Padding::fmt_debug(Formatter& f) const {
  f.debug_struct("Padding").field("top", top).field("left", left).field("bottom", bottom).field("right", right).finish();
}
void GeneralPadding::fmt_debug(Formatter& f) const {
  f.debug_struct("GeneralPadding").field("begin", begin).field("end", end).finish();
}
void HeightWidth::fmt_debug(Formatter& f) const {
  f.debug_struct("HeightWidth").field("height", height).field("width", width).finish();
}
void Clipping::fmt_debug(Formatter& f) const { f.debug_struct("Clipping").field("min", min).field("max", max).finish(); }
// Every value other than Zero prints as Min, so a third value would need its own case.
void PadValue::fmt_debug(Formatter& f) const { f.write(v_ == Zero ? "Zero" : "Min"); }

// Debug and display agree for this type, and the alternate flag changes nothing.
void AxisDesc::fmt_debug(Formatter& f) const { f.write(to_string()); }
void Projection::fmt_debug(Formatter& f) const {
  // The base is written as bare text ahead of the list, outside any struct: a base of 2 gives
  // "base: 2, " followed by the axes.
  f.write("base: " + std::to_string(base_) + ", ");
  f.debug_list().entries(axes_).finish();
}

void UnlabeledShape::fmt_debug(Formatter& f) const { f.debug_struct("UnlabeledShape").field("sizes", sizes).finish(); }
void LabeledShape::fmt_debug(Formatter& f) const {
  f.debug_struct("LabeledShape")
      .field("axis_size_map", axis_size_map)
      .field("filter_hw_broadcasted", filter_hw_broadcasted)
      .field("filter_diag_broadcasted", filter_diag_broadcasted)
      .finish();
}
void DynamicShape::fmt_debug(Formatter& f) const {
  // The else branch relies on the variant having just these two alternatives; std::get would throw
  // for a third.
  if (const auto* u = std::get_if<Undetermined>(&inner)) f.debug_struct("Undetermined").field("ndim", u->ndim).finish();
  else f.debug_struct("Determined").field("sizes", std::get<Determined>(inner).sizes).finish();
}

void TaggedShape::fmt_debug(Formatter& f) const {
  // The alternate form is the bare table without the type name. OriginalShape also ends up here,
  // so both of its forms match those of a TaggedShape.
  if (f.alternate()) {
    f.write(table());
    return;
  }
  f.debug_tuple("TaggedShape").field_with([&](Formatter& g) { display_list(g, inner); }).finish();
}

std::string BufferShape::debug_with(uint64_t num_slices, bool alternate) const {
  std::string out;
  Formatter f(out, npu_utils::FormatSpec{}.alt(alternate));
  // The table form needs both the alternate flag and a partitioning volume that is accepted for
  // num_slices. If the volume is refused, the alternate request falls through to the
  // field-by-field form below.
  if (alternate && partitioning_volume_ok(num_slices)) {
    std::vector<std::vector<npu_utils::TableCell>> rows(1);
    // One row of three cells, each holding a whole rendered table, which sets the partitioning,
    // in-slice and tail tables side by side.
    rows[0] = {{partitioning_shape.table()}, {in_slice_shape.table()}, {tail_shape.table()}};
    std::string table = npu_utils::render_table(rows, npu_utils::kBlankStyle);
    f.debug_struct("BufferShape")
        .field("tail_shape_alignment", tail_shape_alignment)
        .field("", Raw{table})
        .finish();
  } else {
    // Also reached with the alternate flag set, when the volume check fails. The formatter keeps
    // that flag, so the nested shapes are still written in their alternate forms.
    f.debug_struct("BufferShape")
        .field("partitioning_shape", partitioning_shape)
        .field("in_slice_shape", in_slice_shape)
        .field("tail_shape", tail_shape)
        .field("tail_shape_alignment", tail_shape_alignment)
        .finish();
  }
  return out;
}

void StridedShape::fmt_debug(Formatter& f) const {
  if (f.alternate()) {
    // One column per axis, with tag, size and stride from top to bottom, and the offset in a last
    // row. Two axes of sizes 2 and 3 with strides 3 and 1 give the rows "2 3" and "3 1".
    std::vector<std::vector<npu_utils::TableCell>> rows(4);
    for (const auto& a : axes) {
      rows[0].push_back({a.tag.to_string()});
      rows[1].push_back({std::to_string(a.size)});
      rows[2].push_back({std::to_string(a.stride)});
    }
    // The single offset cell spans all axis columns: three axes give a span of 3. The lower bound
    // of 1 keeps the span from being 0 when there are no axes.
    rows[3].push_back({std::to_string(offset), std::max<size_t>(axes.size(), 1)});
    f.write(npu_utils::render_table(rows, npu_utils::kThinStyle));
    return;
  }
  f.debug_struct("StridedShape").field_with("axes", [&](Formatter& g) { display_list(g, axes); }).field("offset", offset).finish();
}

// Unlike BufferShape, this ignores the alternate flag and checks no volume: the three tables are
// printed in both forms.
void ProjectionShape::fmt_debug(Formatter& f) const {
  std::vector<std::vector<npu_utils::TableCell>> rows(1);
  rows[0] = {{partitioning_shape.table()}, {in_slice_shape.table()}, {tail_shape.table()}};
  f.write(npu_utils::render_table(rows, npu_utils::kBlankStyle));
}

void FilterLayout::fmt_debug(Formatter& f) const { f.write(v_ == BatchPartitioned ? "BatchPartitioned" : "ChannelPartitioned"); }

void LoweredActivationShape::fmt_debug(Formatter& f) const {
  f.debug_struct("LoweredActivationShape")
      .field("axis_size_map", axis_size_map)
      .field("partition_ndim", partition_ndim)
      .field("last_dim_alignment", last_dim_alignment)
      .finish();
}

void LoweredFilterShape::fmt_debug(Formatter& f) const {
  // Fields appear in the order of this chain, and nothing ties it to the struct's members. A new
  // member stays out of the debug text until it is added by hand.
  f.debug_struct("LoweredFilterShape")
      .field("axis_size_map", axis_size_map)
      .field("filter_layout", filter_layout)
      .field("reg_slices", reg_slices)
      .field("reg_slice_out_slices", reg_slice_out_slices)
      .field("reg_slice_out_slice_batch", reg_slice_out_slice_batch)
      .field("dpe_slice_original_batch", dpe_slice_original_batch)
      .field("dpe_slice_channel_outer", dpe_slice_channel_outer)
      .field("dpe_slice_channel_inner", dpe_slice_channel_inner)
      .field("dpe_slice_height", dpe_slice_height)
      .field("dpe_slice_width", dpe_slice_width)
      .field("width_dilation", width_dilation)
      .field("original_groups", original_groups)
      .field("original_groups_join", original_groups_join)
      .field("original_groups_fork", original_groups_fork)
      .field("hw_broadcasted", hw_broadcasted)
      .field("dp_channel_last", dp_channel_last)
      .field("batch_last", batch_last)
      .field("height_reuse", height_reuse)
      .field("last_dim_packer_inner_size", last_dim_packer_inner_size)
      .field("reg_slice_out_slice_diag_broadcasted", reg_slice_out_slice_diag_broadcasted)
      .finish();
}

void LoweredBiasShape::fmt_debug(Formatter& f) const {
  f.debug_struct("LoweredBiasShape")
      .field("axis_size_map", axis_size_map)
      .field("original_width", original_width)
      .field("original_group", original_group)
      .field("original_group_channels", original_group_channels)
      .field("broadcasted", broadcasted)
      .finish();
}

void LoweredTableShape::fmt_debug(Formatter& f) const {
  f.debug_struct("LoweredTableShape").field("axis_size_map", axis_size_map).finish();
}

// A temporary TaggedShape is built from the inner axes, so the plain form is labelled TaggedShape
// and not OriginalShape.
void OriginalShape::fmt_debug(Formatter& f) const { TaggedShape(inner).fmt_debug(f); }

void TensorShape::fmt_debug(Formatter& f) const {
  // The struct name comes from the kind and the body from the held shape's own fmt_debug, so each
  // alternative of inner_ must have that member. Passing g on lets the held shape see the
  // alternate flag.
  f.debug_struct(shape_kind_name(kind()))
      .field_with("inner", [&](Formatter& g) { std::visit([&](const auto& r) { r.fmt_debug(g); }, inner_); })
      .finish();
}

}  // namespace npu_ir_common
