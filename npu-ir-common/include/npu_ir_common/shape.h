// TensorShape: one of eleven shape kinds, with the queries and rewrites every pass asks of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "npu_ir_common/axis_orders.h"
#include "npu_ir_common/shape_error.h"
#include "npu_ir_common/shape_kinds.h"

namespace npu_ir_common {

namespace proxy {
struct TensorShape;
}  // namespace proxy

// The kinds in declaration order; the number is the variant index of the stored form.
enum class ShapeKind : uint8_t {
  LabeledShape = 0,
  LoweredActivationShape = 1,
  LoweredFilterShape = 2,
  LoweredBiasShape = 3,
  LoweredTableShape = 4,
  UnlabeledShape = 5,
  DynamicShape = 6,
  ProjectionShape = 7,
  BufferShape = 8,
  TaggedShape = 9,
  StridedShape = 10,
};
inline constexpr uint32_t kShapeKindCount = 11;
// Variant name of a kind ("LabeledShape", ...).
std::string_view shape_kind_name(ShapeKind k);

class TensorShape {
 public:
  using Inner = std::variant<LabeledShape, LoweredActivationShape, LoweredFilterShape, LoweredBiasShape,
                             LoweredTableShape, UnlabeledShape, DynamicShape, ProjectionShape, BufferShape,
                             TaggedShape, StridedShape>;

  // The default shape: labeled, empty map, flags false.
  TensorShape();
  // The same-type test comes first so that copies never weigh the variant's conversions.
  template <class Record>
    requires(!std::is_same_v<std::decay_t<Record>, TensorShape>) && std::is_constructible_v<Inner, Record&&>
  TensorShape(Record&& r) : inner_(std::forward<Record>(r)) {}  // NOLINT: any record converts
  // Out of line: the variant's copy, move and comparison are instantiated once, in shape.cc.
  TensorShape(const TensorShape&);
  TensorShape(TensorShape&&) noexcept;
  TensorShape& operator=(const TensorShape&);
  TensorShape& operator=(TensorShape&&) noexcept;
  ~TensorShape();

  static TensorShape empty_labeled() { return TensorShape(); }
  static TensorShape undetermined(uint64_t ndim);
  static TensorShape from_four_sizes_nhcw(uint64_t n, uint64_t h, uint64_t c, uint64_t w);
  static TensorShape from_five_sizes_nhgcw(uint64_t n, uint64_t h, uint64_t g, uint64_t c, uint64_t w);
  static TensorShape from_four_sizes(uint64_t n, uint64_t h, uint64_t w, uint64_t c);
  static TensorShape try_from_four_sizes(std::vector<uint64_t> sizes);
  static TensorShape try_from_four_nchw_sizes(std::vector<uint64_t> sizes);
  static TensorShape unlabeled_from_sizes(std::span<const uint64_t> sizes);
  // From the protobuf message, null when missing (the default shape); see tensor_shape_from_proxy.
  static TensorShape try_from_proxy(const proxy::TensorShape* msg);
  proxy::TensorShape to_proxy() const;

  ShapeKind kind() const { return static_cast<ShapeKind>(inner_.index()); }
  const Inner& inner() const { return inner_; }
  Inner& inner_mut() { return inner_; }

  bool is_labeled() const { return kind() == ShapeKind::LabeledShape; }
  bool is_unlabeled() const { return kind() == ShapeKind::UnlabeledShape; }
  bool is_lowered_activation() const { return kind() == ShapeKind::LoweredActivationShape; }
  bool is_lowered_filter() const { return kind() == ShapeKind::LoweredFilterShape; }
  bool is_lowered_bias() const { return kind() == ShapeKind::LoweredBiasShape; }
  bool is_lowered_table() const { return kind() == ShapeKind::LoweredTableShape; }
  bool is_dynamic() const { return kind() == ShapeKind::DynamicShape; }
  bool is_projection() const { return kind() == ShapeKind::ProjectionShape; }
  bool is_buffer_shape() const { return kind() == ShapeKind::BufferShape; }
  bool is_tagged() const { return kind() == ShapeKind::TaggedShape; }
  bool is_strided() const { return kind() == ShapeKind::StridedShape; }

  // Checked casts; ShapeError "tensor shape({}) should be a ..." for another kind.
  const LabeledShape& as_labeled() const;
  const UnlabeledShape& as_unlabeled() const;
  const LoweredActivationShape& as_lowered_activation() const;
  const LoweredFilterShape& as_lowered_filter() const;
  const LoweredBiasShape& as_lowered_bias() const;
  const LoweredTableShape& as_lowered_table() const;
  const ProjectionShape& as_projection() const;
  const BufferShape& as_buffer_shape() const;
  const TaggedShape& as_tagged() const;
  LabeledShape into_labeled() &&;
  LoweredActivationShape into_lowered_activation() &&;
  LoweredFilterShape to_lowered_filter() &&;
  LoweredBiasShape to_lowered_bias() &&;

  // Counts and sizes.
  uint64_t ndim() const;
  std::vector<uint64_t> sizes() const;
  std::vector<uint64_t> stored_sizes() const;
  uint64_t volume() const;
  uint64_t buffer_volume() const;
  std::optional<uint64_t> lowered_volume() const;
  bool is_dense() const { return volume() == buffer_volume(); }
  std::vector<uint64_t> sizes_with_ndim(uint64_t ndim, bool front) const;
  std::vector<uint64_t> sizes_padded_back(uint64_t ndim) const;

  // Access by position.
  uint64_t index(AxisIndex i) const;
  uint64_t& index_mut(AxisIndex i);
  uint64_t size_from_back(uint64_t i) const;
  std::vector<std::pair<AxisIndex, uint64_t>> iter() const;

  // Access by axis label.
  uint64_t size_of(Axis a) const;
  uint64_t& size_mut(Axis a);
  uint64_t axis_size_ref(Axis a) const;
  uint64_t width() const { return size_of(Axis::Width); }
  uint64_t height() const { return size_of(Axis::Height); }
  uint64_t channel() const { return size_of(Axis::Channel); }
  uint64_t batch() const { return size_of(Axis::Batch); }
  std::pair<uint64_t, uint64_t> height_width() const { return {height(), width()}; }
  void set_width(uint64_t v) { size_mut(Axis::Width) = v; }
  void set_height(uint64_t v) { size_mut(Axis::Height) = v; }
  void set_channel(uint64_t v) { size_mut(Axis::Channel) = v; }
  bool has_group() const;

  // Axes.
  AxisSet axes() const;
  // axes() == set, read in place where the shape holds a map (every conv's layout test asks).
  bool axes_equal(const AxisSet& set) const;
  AxisIndex axis_index(Axis a) const;
  Axis axis_at(size_t i) const;
  Axis last_axis() const;
  const AxisSizeMap& axis_size_map() const;
  AxisSizeMap& axis_size_map_mut();
  const std::vector<AxisSizeMap::Entry>& axis_sizes() const { return axis_size_map().entries(); }
  AxisSizeMap into_axis_sizes() &&;

  bool is_nchw() const;
  bool is_nhcw() const;
  bool is_standard_activation_pair(const LoweredActivationShape& lowered) const;

  // Stride layouts and base offset.
  std::pair<StrideLayout, uint64_t> stride_shape() const;
  std::pair<StrideLayout, uint64_t> aligned_stride_shape() const;
  std::vector<uint64_t> strides() const;
  uint64_t strided_offset() const;
  void set_base_offset(uint64_t offset);

  // Rewrites that keep the kind.
  TensorShape transpose(const AxisSet& order) const;
  void transpose_in_place(const AxisSet& order);
  void reshape(TensorShape new_shape);
  void set_sizes(std::span<const uint64_t> sizes);

  // Permutation (gather). ShapeError for a wrong count, an entry out of range, a repeated
  // entry (unlabeled and buffer kinds), a dynamic shape; "not implemented" for the
  // projection, tagged and strided kinds.
  TensorShape permute(std::span<const uint64_t> perm) const;
  void permute_in_place(std::span<const uint64_t> perm);

  // Layouts and lowering checks.
  std::optional<BufferShape> buffer_shape() const;
  void align_in_place();
  static void check_lowering_target(const TensorShape& original, const TensorShape& target);
  static AxisSizeMap lowered_table_axis_size_map(uint64_t a, uint64_t b);
  static AxisSizeMap lowered_table_axis_size_map_with(uint64_t a, uint64_t b, uint64_t num_slices,
                                                      uint64_t num_table_ports, uint64_t fetch_network_width);

  // Refuses a shape read from stored bytes whose values would break later queries (a zero
  // alignment of a lowered activation, projection or buffer shape, partition axes beyond the map,
  // a lowered filter whose derived sizes divide by zero, a negative stride or an empty axis of a
  // strided shape, an element count, buffer volume or buffer length beyond 64 bits): ShapeError
  // naming the problem.
  void check_stored_form() const;

  // Display form of the kind's record; diagnostic "Kind { inner: ... }".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS

  friend bool operator==(const TensorShape& a, const TensorShape& b);

 private:
  Inner inner_;
};

std::ostream& operator<<(std::ostream& os, const TensorShape& s);

// True when the shape has four axes, every listed position names a Width, Height or Channel axis
// and the first size is a non-zero power of two: a Mean over it can be an averaging convolution.
// A position beyond the axes gives false (the reduction itself reports it).
bool has_pow2_leading_axes(const TensorShape& shape, std::span<const AxisIndex> axes);

// Bytes of the shape's buffer for an element type's byte rule.
template <class ElementTypeT>
uint64_t buffer_byte_size(const TensorShape& shape, const ElementTypeT& et) {
  return et.bytes_for_elements(shape.buffer_volume());
}

}  // namespace npu_ir_common
