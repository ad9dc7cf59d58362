// Compact binary (stored program) forms of axes and shapes: compact::Codec specializations.
//
// Usage: npu_utils::compact::to_bytes(shape) / compact::from_bytes<TensorShape>(bytes); a shape
// read back is checked with TensorShape::check_stored_form and refused with a decode error.
#pragma once

#include <tuple>

#include "npu_ir_common/shape.h"
#include "npu_utils/compact.h"

namespace npu_ir_common::compact_detail {

namespace c = npu_utils::compact;

// The stored fields of a record, in declaration order.
template <class T>
struct Fields;

#define NPU_SHAPE_FIELDS(T, ...)                                        \
  template <>                                                           \
  struct Fields<T> {                                                    \
    static auto refs(T& x) { return std::tie(__VA_ARGS__); }            \
    static auto refs(const T& x) { return std::tie(__VA_ARGS__); }      \
  };
NPU_SHAPE_FIELDS(AxisTagSize, x.tag, x.size)
NPU_SHAPE_FIELDS(AxisTagSizeStride, x.tag, x.size, x.stride)
NPU_SHAPE_FIELDS(AxisDesc, x.size, x.stride, x.tag)
NPU_SHAPE_FIELDS(LabeledShape, x.axis_size_map, x.filter_hw_broadcasted, x.filter_diag_broadcasted)
NPU_SHAPE_FIELDS(LoweredActivationShape, x.axis_size_map, x.partition_ndim, x.last_dim_alignment)
NPU_SHAPE_FIELDS(LoweredFilterShape, x.axis_size_map, x.filter_layout, x.reg_slices, x.reg_slice_out_slices,
                 x.reg_slice_out_slice_batch, x.dpe_slice_original_batch, x.dpe_slice_channel_outer,
                 x.dpe_slice_channel_inner, x.dpe_slice_height, x.dpe_slice_width, x.width_dilation,
                 x.original_groups, x.original_groups_join, x.original_groups_fork, x.hw_broadcasted,
                 x.dp_channel_last, x.batch_last, x.height_reuse, x.last_dim_packer_inner_size,
                 x.reg_slice_out_slice_diag_broadcasted)
NPU_SHAPE_FIELDS(LoweredBiasShape, x.axis_size_map, x.original_width, x.original_group, x.original_group_channels,
                 x.broadcasted)
NPU_SHAPE_FIELDS(LoweredTableShape, x.axis_size_map)
NPU_SHAPE_FIELDS(UnlabeledShape, x.sizes)
NPU_SHAPE_FIELDS(ProjectionShape, x.partitioning_shape, x.in_slice_shape, x.tail_shape, x.tail_shape_alignment)
NPU_SHAPE_FIELDS(BufferShape, x.partitioning_shape, x.in_slice_shape, x.tail_shape, x.tail_shape_alignment)
NPU_SHAPE_FIELDS(TaggedShape, x.inner)
NPU_SHAPE_FIELDS(StridedShape, x.axes, x.offset)
#undef NPU_SHAPE_FIELDS

template <class T>
concept Listed = requires(T& t) { Fields<T>::refs(t); };

}  // namespace npu_ir_common::compact_detail

namespace npu_utils::compact {

template <npu_ir_common::compact_detail::Listed T>
struct Codec<T> {
  static T read(Reader& r) {
    Reader::Nest nest(r);
    T out{};
    std::apply([&](auto&... f) { ((f = compact::read<std::remove_cvref_t<decltype(f)>>(r)), ...); },
               npu_ir_common::compact_detail::Fields<T>::refs(out));
    return out;
  }
  static void write(Writer& w, const T& v) {
    std::apply([&](const auto&... f) { (compact::write(w, f), ...); },
               npu_ir_common::compact_detail::Fields<T>::refs(v));
  }
  static void add_size(SizeCounter& s, const T& v) {
    std::apply([&](const auto&... f) { (compact::add_size(s, f), ...); },
               npu_ir_common::compact_detail::Fields<T>::refs(v));
  }
};

#define NPU_SHAPE_CODEC(T)                   \
  template <>                                \
  struct Codec<T> {                          \
    static T read(Reader& r);                \
    static void write(Writer& w, const T& v); \
    static void add_size(SizeCounter& s, const T& v); \
  };
NPU_SHAPE_CODEC(npu_ir_common::Axis)
NPU_SHAPE_CODEC(npu_ir_common::AxisSizeMap)
NPU_SHAPE_CODEC(npu_ir_common::AxisTag)
NPU_SHAPE_CODEC(npu_ir_common::FilterLayout)
NPU_SHAPE_CODEC(npu_ir_common::DynamicShape)
NPU_SHAPE_CODEC(npu_ir_common::Projection)
NPU_SHAPE_CODEC(npu_ir_common::TensorShape)
#undef NPU_SHAPE_CODEC

}  // namespace npu_utils::compact
