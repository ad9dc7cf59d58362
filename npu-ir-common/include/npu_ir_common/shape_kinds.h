// The records of the eleven tensor shape kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "npu_ir_common/axis.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/axis_projection.h"
#include "npu_ir_common/axis_size_map.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_ir_common/strided_layout.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_config {
struct Config;
}

namespace npu_ir_common {

class TensorShape;
namespace proxy {
struct LabeledShape;
struct TaggedShape;
struct BufferShape;
}  // namespace proxy
struct LoweredActivationShape;

// Sizes without labels, outermost first.
struct UnlabeledShape {
  std::vector<uint64_t> sizes;

  const std::vector<uint64_t>& as_slice() const { return sizes; }
  // Size at a position; Panic out of range.
  uint64_t index(AxisIndex i) const;
  // Output shape of an N-d convolution in layout N, C, spatial...; Panic on broken preconditions.
  UnlabeledShape conv_output_shape(std::span<const uint64_t> kernel, uint64_t out_channels,
                                   std::span<const uint64_t> strides, std::span<const GeneralPadding> pads,
                                   std::span<const uint64_t> dilations) const;
  UnlabeledShape conv_transpose_output_shape(std::span<const uint64_t> kernel, uint64_t out_channels,
                                             std::span<const uint64_t> strides,
                                             std::span<const GeneralPadding> pads,
                                             std::span<const uint64_t> dilations) const;
  std::string to_string() const;  // "[1, 3, 224, 224]"
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const UnlabeledShape&, const UnlabeledShape&) = default;
};

// An axis-size map plus two flags carried for filter tensors.
struct LabeledShape {
  AxisSizeMap axis_size_map;
  bool filter_hw_broadcasted = false;
  bool filter_diag_broadcasted = false;

  LabeledShape() = default;
  // Out of line, as the other bodies below that move a record or build a span: each would
  // instantiate the vector's or the span's members in every unit of the shape model.
  explicit LabeledShape(AxisSizeMap m);
  static LabeledShape from_axis_sizes(std::span<const AxisSizeMap::Entry> pairs);
  // k-th size to the k-th of Width, Height, Channel, Batch; Panic for more than four sizes.
  static LabeledShape from_dims(std::span<const uint64_t> dims);
  static LabeledShape from_single_dim(uint64_t d);
  static LabeledShape from_order(const AxisSet& order, std::span<const uint64_t> sizes);
  static LabeledShape from_four_sizes(uint64_t n, uint64_t h, uint64_t w, uint64_t c);
  static LabeledShape from_four_sizes_nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w);
  static LabeledShape from_four_sizes_nhcw(uint64_t n, uint64_t h, uint64_t c, uint64_t w);
  static LabeledShape from_four_sizes_chwn(uint64_t c, uint64_t h, uint64_t w, uint64_t n);
  static LabeledShape from_five_sizes_nhgcw(uint64_t n, uint64_t h, uint64_t g, uint64_t c, uint64_t w);
  // ShapeError "sizes should be 4." unless exactly four sizes (borrowed, or consumed).
  static LabeledShape try_from_size_slice(std::span<const uint64_t> sizes);
  static LabeledShape try_from_four_sizes(std::vector<uint64_t> sizes);
  static LabeledShape try_from_four_sizes_nchw(std::vector<uint64_t> sizes);

  uint64_t width() const { return axis_size_map.get(Axis::Width); }
  uint64_t height() const { return axis_size_map.get(Axis::Height); }
  uint64_t channel() const { return axis_size_map.get(Axis::Channel); }
  uint64_t batch() const { return axis_size_map.get(Axis::Batch); }
  bool is_nchw() const;
  bool is_nhcw() const;
  bool is_ngchw() const;
  bool is_nhwgc() const;
  bool is_nhgcw() const;
  // Group folded into Channel; ShapeError for unsupported grouped layouts or a missing Channel.
  LabeledShape into_implicit_groups_shape() const;
  LabeledShape conv_output_shape(uint64_t kernel_h, uint64_t kernel_w, uint64_t out_channels,
                                 uint64_t stride_h, uint64_t stride_w, const Padding& pad,
                                 uint64_t dilation_h, uint64_t dilation_w) const;
  LabeledShape conv_transpose_output_shape(uint64_t kernel_h, uint64_t kernel_w, uint64_t out_channels,
                                           uint64_t stride_h, uint64_t stride_w, const Padding& pad,
                                           uint64_t dilation_h, uint64_t dilation_w) const;
  // Per-axis smaller sizes, map in ascending Axis order; ShapeError "invalid axis match".
  LabeledShape intersect(const LabeledShape& other) const;
  LabeledShape with_filter_hw_broadcasted(bool flag) &&;

  std::string to_string() const { return axis_size_map.to_string(); }
  NPU_SHAPE_TEXT_FORMS

  // Protobuf bytes (type path "... proxy :: shape :: LabeledShape").
  static LabeledShape try_from_proxy(const proxy::LabeledShape& msg);
  proxy::LabeledShape to_proxy() const;
  static LabeledShape from_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_bytes() const;
  std::vector<uint8_t> to_proto_bytes() const { return to_bytes(); }

  friend bool operator==(const LabeledShape&, const LabeledShape&) = default;
};

// Only the number of axes, or the sizes without labels, are known.
struct DynamicShape {
  struct Undetermined { uint64_t ndim = 0; friend bool operator==(const Undetermined&, const Undetermined&) = default; };
  struct Determined { std::vector<uint64_t> sizes; friend bool operator==(const Determined&, const Determined&) = default; };
  std::variant<Undetermined, Determined> inner;

  bool is_determined() const { return inner.index() == 1; }
  uint64_t ndim() const;
  // Panic "Undetermined DynamicShape does not have sizes." when undetermined.
  const std::vector<uint64_t>& sizes() const;
  std::string to_string() const;  // "[?, ?] (dynamic)" / "[2, 5] (dynamic)"
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const DynamicShape&, const DynamicShape&) = default;
};

// A list of tagged axis sizes, outermost first.
struct TaggedShape {
  std::vector<AxisTagSize> inner;

  TaggedShape() = default;
  explicit TaggedShape(std::vector<AxisTagSize> e);
  static TaggedShape from_axis_size_map(const AxisSizeMap& map);

  size_t ndim() const { return inner.size(); }
  uint64_t volume() const;
  std::vector<uint64_t> sizes() const;
  std::vector<AxisTag> tags() const;
  auto begin() const { return inner.begin(); }
  auto end() const { return inner.end(); }
  // Exact split of entry i; ShapeError "split (axis_index: {}, inner_size: {}) is not valid on shape({})".
  void split(size_t i, uint64_t n);
  void split_ceil(size_t i, uint64_t n);
  void merge_all(const AxisTag& tag, bool force);
  // Entry-wise smaller sizes of lists with matching tags; ShapeError "invalid axis match".
  static TaggedShape elementwise_min(const TaggedShape& a, const TaggedShape& b);

  std::string to_string() const;  // "[W=4, H_1=8]"
  // Debug: "TaggedShape([W=4, ...])"; alternate: the thin table.
  NPU_SHAPE_TEXT_FORMS
  std::string table() const;      // thin table of tags and sizes

  // Protobuf bytes (type path "... proxy :: shape :: TaggedShape").
  static TaggedShape try_from_proxy(const proxy::TaggedShape& msg);
  proxy::TaggedShape to_proxy() const;
  static TaggedShape from_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_bytes() const;
  std::vector<uint8_t> to_proto_bytes() const { return to_bytes(); }

  friend bool operator==(const TaggedShape&, const TaggedShape&) = default;
};

// Layout of a tensor in the NPU's sliced memory.
struct BufferShape {
  TaggedShape partitioning_shape;
  TaggedShape in_slice_shape;
  TaggedShape tail_shape;
  uint64_t tail_shape_alignment = 0;

  // Padded partition count must equal num_slices; ShapeError wrapped in this shape's display.
  void validate() const;
  void validate(const npu_config::Config& config) const;
  void validate_with(uint64_t num_slices) const;
  // ShapeError "invalid partitioning shape volume".
  void check_partitioning_volume() const;
  void check_partitioning_volume_with(uint64_t num_slices) const;
  bool partitioning_volume_ok(uint64_t num_slices) const;

  size_t ndim() const;
  const AxisTagSize* last_tail_axis() const;
  const AxisTagSize& axis(AxisIndex i) const;
  AxisTagSize& axis_mut(AxisIndex i);
  const AxisTagSize* get_axis(uint64_t pos) const;
  std::vector<AxisTagSize> axes() const;
  void remove_axis(AxisIndex i);
  std::vector<AxisTagSize> axes_at(std::span<const uint64_t> positions) const;
  template <class F>
  void for_each_descriptor(F&& f) const {
    for (const TaggedShape* part : {&partitioning_shape, &in_slice_shape, &tail_shape})
      for (const auto& e : part->inner) f(e);
  }
  // Byte size of the buffer for an element type's storage rule.
  template <class ElementTypeT>
  uint64_t byte_size(const ElementTypeT& et) const { return et.bytes_for_elements(buffer_volume()); }
  std::vector<uint64_t> sizes() const;

  uint64_t padded_partition_count() const;
  uint64_t volume() const;
  uint64_t aligned_tail_volume() const;
  uint64_t slice_volume() const;
  uint64_t buffer_volume() const;
  bool has_tail_padding() const;
  void merge_tail();
  BufferShape with_merged_tail() const;
  void realign_tail(uint64_t new_alignment);
  void scale_up_tail(uint64_t factor);
  void scale_down_tail(uint64_t factor, bool allow_rounding);
  Projection to_dense_projection() const;
  // Sizes of all axes and the strides of the dense projection (partitions padded to powers of two).
  StrideLayout stride_shape() const;
  // Axes above size 1 grouped by label text, each group by tag stride descending.
  std::vector<std::pair<std::string, std::vector<AxisTagSize>>> axes_by_label() const;

  // "partitioning_shape: [..], in_slice_shape: [..], tail_shape: [..], tail_shape_alignment: n"
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS
  std::string debug_with(uint64_t num_slices, bool alternate) const;

  // Protobuf bytes (type path "... proxy :: shape :: BufferShape").
  static BufferShape try_from_proxy(const proxy::BufferShape& msg);
  proxy::BufferShape to_proxy() const;
  static BufferShape from_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_bytes() const;
  std::vector<uint8_t> to_proto_bytes() const { return to_bytes(); }

  friend bool operator==(const BufferShape&, const BufferShape&) = default;
};

// A list of strided, tagged descriptors and an element offset.
struct StridedShape {
  std::vector<AxisTagSizeStride> axes;
  uint64_t offset = 0;

  const AxisTagSizeStride* get_axis(uint64_t pos) const { return pos < axes.size() ? &axes[pos] : nullptr; }
  size_t position_of_tag(const AxisTag& tag) const;
  template <size_t N>
  std::array<size_t, N> positions_of_tags(const std::array<AxisTag, N>& tags) const {
    std::array<size_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = position_of_tag(tags[i]);
    return out;
  }
  uint64_t buffer_len() const;
  std::pair<StrideLayout, uint64_t> stride_layout() const;
  // ShapeError... Panic "Only supports stride >= 0, but got {}" for a negative stride.
  std::vector<uint64_t> unsigned_strides() const;
  AxisSet axis_set() const;

  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const StridedShape&, const StridedShape&) = default;
};

// Three strided views (partitioning, in-slice, tail) with a tail alignment.
struct ProjectionShape {
  Projection partitioning_shape;
  Projection in_slice_shape;
  Projection tail_shape;
  uint64_t tail_shape_alignment = 0;

  size_t ndim() const;
  const AxisDesc& axis(AxisIndex i) const;
  const AxisDesc* get_axis(uint64_t pos) const;
  std::vector<AxisDesc> axes() const;
  Projection to_strided_shape() const;
  BufferShape to_buffer_shape() const;
  uint64_t slice_volume() const;
  uint64_t buffer_volume() const;
  StrideLayout stride_layout() const;
  // ShapeError "base must be 0" / "invalid partitioning shape volume".
  void verify() const;
  void verify_with(uint64_t num_slices) const;
  static ProjectionShape from_strided_shape(const Projection& view, uint64_t alignment, uint64_t tail_ndim);
  static ProjectionShape from_strided_shape_with(const Projection& view, uint64_t alignment, uint64_t tail_ndim,
                                                 uint64_t num_slices);
  static ProjectionShape from_view_with_operations(const AxisOperations& ops, const TaggedShape& view,
                                                   uint64_t alignment, uint64_t tail_ndim);
  static ProjectionShape from_lowered_activation(const LoweredActivationShape& lowered, const LabeledShape& labeled);
  static ProjectionShape from_buffer_shape(const BufferShape& b);
  void window(size_t pos, uint64_t n);
  void split_ceil_axis(size_t pos, uint64_t n);
  std::vector<AxisDesc> sorted_axes() const;
  // For each element count, the counts and dense strides (outermost first) that walk it through
  // the dense projection of this shape in the order of its own strides.
  std::vector<std::pair<std::vector<uint64_t>, std::vector<int64_t>>> remap_with_dense_projection(
      std::span<const uint64_t> counts) const;

  std::string to_string() const;
  // Debug: a one-row blank-style table of the three part tables.
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const ProjectionShape&, const ProjectionShape&) = default;
};

class FilterLayout {
 public:
  enum Value : uint8_t { BatchPartitioned = 0, ChannelPartitioned = 1 };
  constexpr FilterLayout() : v_(BatchPartitioned) {}
  constexpr FilterLayout(Value v) : v_(v) {}  // NOLINT
  constexpr Value value() const { return v_; }
  NPU_SHAPE_DEBUG_FORM
  friend constexpr bool operator==(FilterLayout, FilterLayout) = default;

 private:
  Value v_;
};

// An activation in the NPU's partitioned layout.
struct LoweredActivationShape {
  AxisSizeMap axis_size_map;
  uint64_t partition_ndim = 0;
  uint64_t last_dim_alignment = 0;

  // Checked shape with last_dim_alignment = mac_width of the global configuration.
  static LoweredActivationShape create(AxisSizeMap map, uint64_t partition_ndim);
  static LoweredActivationShape create(AxisSizeMap map, uint64_t partition_ndim, const npu_config::Config& config);
  static LoweredActivationShape create_with(AxisSizeMap map, uint64_t partition_ndim, uint64_t mac_width,
                                            uint64_t num_slices);
  static LoweredActivationShape from_sizes_hcw(uint64_t n, uint64_t ho, uint64_t co, uint64_t h, uint64_t c, uint64_t w);
  static LoweredActivationShape from_sizes_hwc(uint64_t n, uint64_t ho, uint64_t co, uint64_t h, uint64_t w, uint64_t c);
  void check_partitions() const;
  void check_partitions_with(uint64_t num_slices) const;

  size_t ndim() const { return axis_size_map.len(); }
  AxisSet axes() const { return axis_size_map.axes(); }
  std::optional<uint64_t> size_of(Axis a) const { return axis_size_map.try_size(a); }
  std::optional<uint64_t> aligned_size_of(Axis a) const;
  std::vector<uint64_t> aligned_sizes() const;
  std::vector<uint64_t> aligned_slice_sizes() const;
  uint64_t aligned_product(size_t from, size_t to, uint64_t start) const;
  uint64_t aligned_slice_volume() const;
  uint64_t outermost_slice_stride() const;
  AxisSizeMap slice_shape() const;
  // The in-slice entries, and the range [partition_ndim, ndim) of their positions.
  std::vector<AxisSizeMap::Entry> slice_entries() const;
  std::pair<size_t, size_t> slice_positions() const;
  Axis outermost_slice_axis() const;
  Axis last_axis() const { return axis_size_map.last_axis(); }
  bool is_last_axis(Axis a) const { return !axis_size_map.empty() && axis_size_map.last_axis() == a; }
  uint64_t last_dim() const;
  uint64_t aligned_last_dim() const;
  uint64_t last_dim_padding() const { return aligned_last_dim() - last_dim(); }
  uint64_t last_dim_access_size() const;
  uint64_t last_dim_access_size_with(uint64_t sram_access_width) const;
  uint64_t batch() const { return axis_size_map.size_of(Axis::Batch); }
  uint64_t width() const { return axis_size_map.size_of(Axis::Width); }
  uint64_t inner_height() const { return axis_size_map.size_of(Axis::Height); }
  uint64_t inner_channel() const { return axis_size_map.size_of(Axis::Channel); }
  uint64_t height() const;
  uint64_t channel() const;
  uint64_t aligned_width() const;
  uint64_t aligned_channel() const;
  uint64_t outer_partitions() const;
  uint64_t inner_partitions() const;
  uint64_t group_partitions() const { return axis_size_map.try_size(Axis::GroupOuter).value_or(1); }
  bool has_group_partitions() const { return axis_size_map.contains(Axis::GroupOuter); }
  uint64_t base_offset() const { return 0; }

  bool is_default_layout() const;
  bool is_hwc_layout() const;
  bool is_whc_layout() const;
  bool is_wch_layout() const;
  bool is_chw_layout() const;
  bool is_cwh_layout() const;
  bool is_co_ho_chw_layout() const;
  bool is_grouped_hcw_layout() const;
  bool is_grouped_hwc_layout() const;
  bool is_broadcast_compatible(const LoweredActivationShape& other) const;

  void merge_group_partitions();
  LabeledShape to_labeled_shape() const;
  BufferShape buffer_shape() const;
  AxisOperations lowering_operations(const LabeledShape& labeled) const;

  std::string to_string() const;  // "A_[..] ..(32)"
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const LoweredActivationShape&, const LoweredActivationShape&) = default;
};

// A convolution filter in the NPU's register-slice layout.
struct LoweredFilterShape {
  AxisSizeMap axis_size_map;
  FilterLayout filter_layout;
  uint64_t reg_slices = 0;
  uint64_t reg_slice_out_slices = 0;
  uint64_t reg_slice_out_slice_batch = 0;
  uint64_t dpe_slice_original_batch = 0;
  uint64_t dpe_slice_channel_outer = 0;
  uint64_t dpe_slice_channel_inner = 0;
  uint64_t dpe_slice_height = 0;
  uint64_t dpe_slice_width = 0;
  uint64_t width_dilation = 0;
  uint64_t original_groups = 0;
  uint64_t original_groups_join = 0;
  uint64_t original_groups_fork = 0;
  bool hw_broadcasted = false;
  bool dp_channel_last = false;
  bool batch_last = false;
  bool height_reuse = false;
  uint64_t last_dim_packer_inner_size = 0;
  uint64_t reg_slice_out_slice_diag_broadcasted = 0;

  void check_partitions() const;
  void check_partitions_with(uint64_t num_slices, uint64_t mac_width) const;
  AxisSizeMap unlowered_axis_size_map() const;
  AxisSizeMap unlowered_axis_size_map_with(uint64_t mac_width) const;
  AxisSet unlowered_axes() const;
  LabeledShape labeled_shape_with(uint64_t mac_width) const;
  uint64_t group_partitions() const;
  uint64_t group_join_partitions() const;
  uint64_t group_fork_partitions() const;
  // The mac_width-dependent sizes under the process-wide configuration.
  uint64_t batch_groups() const;
  uint64_t batch_group_size() const;
  uint64_t aligned_dpe_slice_channel_inner() const;
  uint64_t dpe_slice_volume() const;
  uint64_t broadcast_factor() const;
  uint64_t filter_volume() const;
  LabeledShape labeled_shape() const;
  uint64_t batch_groups_with(uint64_t mac_width) const;
  uint64_t batch_group_size_with(uint64_t mac_width) const;
  uint64_t aligned_batch_with(uint64_t mac_width) const;
  uint64_t aligned_dpe_slice_channel_inner_with(uint64_t mac_width) const;
  uint64_t dpe_slice_volume_with(uint64_t mac_width) const;
  uint64_t diag() const { return reg_slice_out_slice_diag_broadcasted == 0 ? 1 : reg_slice_out_slice_diag_broadcasted; }
  uint64_t broadcast_factor_with(uint64_t mac_width) const;
  uint64_t filter_volume_with(uint64_t mac_width) const;
  uint64_t height_outer() const { return axis_size_map.size_of(Axis::HeightOuter); }
  uint64_t channel_outer() const { return axis_size_map.size_of(Axis::ChannelOuter); }
  uint64_t batch_outer() const { return axis_size_map.size_of(Axis::BatchOuter); }
  uint64_t width_outer() const { return axis_size_map.size_of(Axis::WidthOuter); }

  std::string to_string() const;
  std::string to_string_with(uint64_t mac_width) const;
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const LoweredFilterShape&, const LoweredFilterShape&) = default;
};

// A convolution bias laid out over the slices.
struct LoweredBiasShape {
  AxisSizeMap axis_size_map;
  uint64_t original_width = 0;
  uint64_t original_group = 0;
  uint64_t original_group_channels = 0;
  bool broadcasted = false;

  void check_partitions() const;
  void check_partitions_with(uint64_t num_slices) const;
  uint64_t width() const { return axis_size_map.size_of(Axis::Width); }
  uint64_t height() const { return axis_size_map.size_of(Axis::Height); }
  uint64_t channel() const { return axis_size_map.size_of(Axis::Channel); }
  uint64_t outer_width() const { return axis_size_map.size_of(Axis::WidthOuter); }
  uint64_t outer_height() const { return axis_size_map.size_of(Axis::HeightOuter); }
  uint64_t group_partitions() const;
  static uint64_t width_position();
  static uint64_t height_position();
  static uint64_t outer_height_position();
  static uint64_t outer_group_position();

  std::string to_string() const { return "B_" + axis_size_map.to_string(); }
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const LoweredBiasShape&, const LoweredBiasShape&) = default;
};

// A lookup table laid out over the slices.
struct LoweredTableShape {
  AxisSizeMap axis_size_map;

  static LoweredTableShape create(uint64_t batch_outer, uint64_t width_outer, uint64_t height, uint64_t width);
  static LoweredTableShape create_with(uint64_t batch_outer, uint64_t width_outer, uint64_t height, uint64_t width,
                                       uint64_t num_slices);
  void check_partitions() const;
  void check_partitions_with(uint64_t num_slices) const;
  uint64_t outer_width() const { return axis_size_map.size_of(Axis::WidthOuter); }
  uint64_t height() const { return axis_size_map.size_of(Axis::Height); }
  uint64_t width() const { return axis_size_map.size_of(Axis::Width); }

  std::string to_string() const { return "B_" + axis_size_map.to_string(); }
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const LoweredTableShape&, const LoweredTableShape&) = default;
};

// Sizes of the lowered table map built by TensorShape::lowered_table_axis_size_map.
uint64_t lowered_table_width(const AxisSizeMap& m);
uint64_t lowered_table_outer_height(const AxisSizeMap& m);
uint64_t lowered_table_height(const AxisSizeMap& m);
uint64_t lowered_table_outer_channel(const AxisSizeMap& m);
uint64_t lowered_table_channel(const AxisSizeMap& m);
uint64_t lowered_table_outer_width(const AxisSizeMap& m);
uint64_t lowered_table_batch(const AxisSizeMap& m);
uint64_t lowered_table_outer_batch(const AxisSizeMap& m);

// The description of a tensor before lowering, as tagged entries.
struct OriginalShape {
  std::vector<AxisTagSize> inner;
  // Panic "cannot convert into OriginalShape from {}" for kinds other than labeled,
  // unlabeled and tagged.
  static OriginalShape from_tensor_shape(const TensorShape& shape);
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const OriginalShape&, const OriginalShape&) = default;
};

// LabelStride(short name, 1) descriptors of the map entries at positions [from, to).
std::vector<AxisTagSize> axis_named_descriptors(const AxisSizeMap& map, size_t from, size_t to);
// LabelStride(decimal position, 1) descriptors for sizes starting at position p.
std::vector<AxisTagSize> position_labelled_descriptors(std::span<const uint64_t> sizes, uint64_t p);

// start × the product of the sizes of one group of consecutive descriptors.
template <class Desc>
uint64_t merged_group_size(uint64_t start, std::span<const Desc> group) {
  for (const auto& d : group) {
    start = npu_utils::panic_checked::mul<uint64_t>(start, d.size);
  }
  return start;
}

// Multipliers and divisors that map a linear position to a strided offset.
struct OffsetPart {
  std::vector<uint64_t> multipliers;
  std::vector<uint64_t> divisors;
  friend bool operator==(const OffsetPart&, const OffsetPart&) = default;
};
// start + Σ over (c, part): Σ_i multipliers[i] × (r / divisors[i]) with r reduced mod divisors[i]
// after each step. Panic for lists that do not pair up or a zero divisor.
uint64_t strided_offset(uint64_t start, std::span<const uint64_t> positions, std::span<const OffsetPart> parts);
// One offset part per descriptor, pairing a projection shape with its dense projection.
std::vector<OffsetPart> offset_factors(std::span<const AxisTagSize> descs, const ProjectionShape& projection,
                                       const ProjectionShape& dense);
// Copies of the descriptors whose stride is a multiple of d, and the others; Panic for d = 0.
std::pair<std::vector<AxisTagSizeStride>, std::vector<AxisTagSizeStride>> partition_by_stride(
    std::span<const AxisTagSizeStride> descs, int64_t d);
// Copies of the descriptors at the listed positions; Panic for a position out of range.
std::vector<AxisTagSizeStride> gather_descriptors(std::span<const AxisTagSizeStride> descs,
                                                  std::span<const uint64_t> positions);
// Descriptors of a three-part shape grouped by the base of their label, in encounter order;
// Panic for a descriptor without a label.
std::vector<std::pair<std::string, std::vector<AxisTagSize>>> group_by_label_base(const BufferShape& b);
// New map with the axes of `order`, each size looked up in `source` (its lookup failure passes).
AxisSizeMap axis_size_map_from_order(const AxisSet& order, const AxisSizeMap& source);
AxisSizeMap axis_size_map_from_order(const AxisSet& order, const TensorShape& source);
// Graphviz record label text: newline as \l, braces escaped.
std::string escape_record_label(std::string_view text);

namespace quorops {
// The dense projection shape of a buffer shape (partitions padded to powers of two).
ProjectionShape dense_projection_shape(const BufferShape& b);
// In-slice and tail axes of one slice, tail rounded to the alignment.
Projection in_slice_strided_shape(const BufferShape& b);
}  // namespace quorops

}  // namespace npu_ir_common
