// Protobuf messages of axes and shapes, and their conversions to and from the shape records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "npu_ir_common/shape.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/record.h"

namespace npu_ir_common::proxy {

namespace pb = npu_utils::proto;

// Type paths of the mirror messages named in conversion failures.
inline constexpr std::string_view kAxisPath = "crate :: proxy :: shape :: Axis";
// This path runs through the axis module, while most of its neighbours run through shape, so the
// paths cannot be built from one common prefix. Each string becomes part of the failure text, so
// changing one changes the errors that callers see.
inline constexpr std::string_view kAxisTagPath = "crate :: proxy :: axis :: AxisTag";
inline constexpr std::string_view kTensorShapePath = "crate :: proxy :: shape :: TensorShape";
inline constexpr std::string_view kDynamicShapePath = "crate :: proxy :: shape :: DynamicShape";
inline constexpr std::string_view kFilterLayoutPath = "crate :: proxy :: shape :: FilterLayout";
inline constexpr std::string_view kProjectionPath = "crate :: proxy :: shape :: Projection";
inline constexpr std::string_view kAxisTagSizePath = "crate :: proxy :: shape :: AxisTagSize";
inline constexpr std::string_view kLabeledShapePath = "crate :: proxy :: shape :: LabeledShape";
inline constexpr std::string_view kTaggedShapePath = "crate :: proxy :: shape :: TaggedShape";
inline constexpr std::string_view kBufferShapePath = "crate :: proxy :: shape :: BufferShape";
// This path and the next sit directly under proxy, with no module part between.
inline constexpr std::string_view kAxisOperationsPath = "crate :: proxy :: AxisOperations";
inline constexpr std::string_view kPaddingPath = "crate :: proxy :: Padding";

// The message carries a bare number and does not say which enumeration it belongs to; the reader
// must know that from the field that holds it. Any 32-bit value fits, so the range has to be
// checked on conversion. An omitted value reads as 0, the same as an explicit 0.
struct EnumValue {  // one-field enumeration message (Axis, LayoutConversionType, PadValue)
  int32_t value = 0;
  NPU_FIELDS(EnumValue, NPU_FIELD(value, 1))
};
// The numbers in the field list are the protobuf field numbers and go into the encoded bytes.
// Members may be renamed freely, but renumbering one makes existing data unreadable.
struct AxisTagLabel {
  std::string inner;
  NPU_FIELDS(AxisTagLabel, NPU_FIELD(inner, 1))
};
// The optional tells a missing label apart from a label whose text is empty; a plain string could
// not.
struct LabelInner {
  std::optional<AxisTagLabel> inner;
  NPU_FIELDS(LabelInner, NPU_FIELD(inner, 1))
};
struct LabelStrideInner {
  std::optional<AxisTagLabel> label;
  // Signed, so a negative stride can be carried; sizes in these messages are unsigned.
  int64_t stride = 0;
  NPU_FIELDS(LabelStrideInner, NPU_FIELD(label, 1), NPU_FIELD(stride, 2))
};
struct AxisTag {
  // The field list gives the whole oneof one entry and no number per alternative, so the order of
  // the variant is all that tells the alternatives apart here. Keep that order, and add a new kind
  // at the end. UnitMessage is the alternative without a payload: choosing it still counts as a
  // set oneof, unlike leaving inner empty.
  std::optional<std::variant<pb::UnitMessage, LabelInner, LabelStrideInner>> inner;
  NPU_FIELDS(AxisTag, NPU_FIELD(inner, 1))
};
// Holds the same three values as AxisTagSizeStride, but numbered differently: size is 1 and tag is
// 3 here, while tag is 1 and size is 2 there. The two encodings are not interchangeable.
struct AxisDesc {
  uint64_t size = 0;
  int64_t stride = 0;
  std::optional<AxisTag> tag;
  NPU_FIELDS(AxisDesc, NPU_FIELD(size, 1), NPU_FIELD(stride, 2), NPU_FIELD(tag, 3))
};
struct AxisSize {
  int32_t k = 0;
  uint64_t v = 0;
  NPU_FIELDS(AxisSize, NPU_FIELD(k, 1), NPU_FIELD(v, 2))
};
struct AxisSizeMap {
  // A list of pairs, not a map: it keeps the order of the entries and can hold two entries with
  // the same k. The message type itself rejects neither, so uniqueness is a matter for the
  // conversion.
  std::vector<AxisSize> inner;
  NPU_FIELDS(AxisSizeMap, NPU_FIELD(inner, 1))
};
struct LabeledShape {
  // Absent and present with no entries are different states of this field, although both hold no
  // sizes.
  std::optional<AxisSizeMap> axis_size_map;
  bool filter_hw_broadcasted = false;
  bool filter_diag_broadcasted = false;
  NPU_FIELDS(LabeledShape, NPU_FIELD(axis_size_map, 1), NPU_FIELD(filter_hw_broadcasted, 2),
             NPU_FIELD(filter_diag_broadcasted, 3))
};
struct UnlabeledShape {
  std::vector<uint64_t> sizes;
  NPU_FIELDS(UnlabeledShape, NPU_FIELD(sizes, 1))
};
// Carries only the number of dimensions. A three-dimensional shape is ndim 3 here, but sizes such
// as 2, 3, 4 in DeterminedInner, where the count follows from the length of the list.
struct UndeterminedInner {
  uint64_t ndim = 0;
  NPU_FIELDS(UndeterminedInner, NPU_FIELD(ndim, 1))
};
struct DeterminedInner {
  std::vector<uint64_t> sizes;
  NPU_FIELDS(DeterminedInner, NPU_FIELD(sizes, 1))
};
struct DynamicShape {
  std::optional<std::variant<UndeterminedInner, DeterminedInner>> inner;
  NPU_FIELDS(DynamicShape, NPU_FIELD(inner, 1))
};
struct Projection {
  std::vector<AxisDesc> axes;
  // Signed, unlike the unsigned offset of StridedShape, so a value cannot be moved from one to the
  // other without a range check.
  int64_t base = 0;
  NPU_FIELDS(Projection, NPU_FIELD(axes, 1), NPU_FIELD(base, 2))
};
struct ProjectionShape {
  std::optional<Projection> partitioning_shape, in_slice_shape, tail_shape;
  // An omitted alignment arrives as 0, not as the neutral 1 that the register-file load shape
  // carries. Code that divides or rounds by it must deal with 0 first.
  uint64_t tail_shape_alignment = 0;
  NPU_FIELDS(ProjectionShape, NPU_FIELD(partitioning_shape, 1), NPU_FIELD(in_slice_shape, 2), NPU_FIELD(tail_shape, 3),
             NPU_FIELD(tail_shape_alignment, 4))
};
struct AxisTagSize {
  std::optional<AxisTag> tag;
  uint64_t size = 0;
  NPU_FIELDS(AxisTagSize, NPU_FIELD(tag, 1), NPU_FIELD(size, 2))
};
struct TaggedShape {
  std::vector<AxisTagSize> inner;
  NPU_FIELDS(TaggedShape, NPU_FIELD(inner, 1))
};
// Uses the same four field numbers as ProjectionShape, but its parts are lists of tag and size
// without strides or a base. The enclosing TensorShape member tells the two apart.
struct BufferShape {
  std::optional<TaggedShape> partitioning_shape, in_slice_shape, tail_shape;
  uint64_t tail_shape_alignment = 0;
  NPU_FIELDS(BufferShape, NPU_FIELD(partitioning_shape, 1), NPU_FIELD(in_slice_shape, 2), NPU_FIELD(tail_shape, 3),
             NPU_FIELD(tail_shape_alignment, 4))
};
struct AxisTagSizeStride {
  std::optional<AxisTag> tag;
  uint64_t size = 0;
  int64_t stride = 0;
  NPU_FIELDS(AxisTagSizeStride, NPU_FIELD(tag, 1), NPU_FIELD(size, 2), NPU_FIELD(stride, 3))
};
struct StridedShape {
  std::vector<AxisTagSizeStride> axes;
  uint64_t offset = 0;
  NPU_FIELDS(StridedShape, NPU_FIELD(axes, 1), NPU_FIELD(offset, 2))
};
struct LoweredActivationShape {
  std::optional<AxisSizeMap> axis_size_map;
  uint64_t partition_ndim = 0, last_dim_alignment = 0;
  NPU_FIELDS(LoweredActivationShape, NPU_FIELD(axis_size_map, 1), NPU_FIELD(partition_ndim, 2),
             NPU_FIELD(last_dim_alignment, 3))
};
struct LoweredFilterShape {
  std::optional<AxisSizeMap> axis_size_map;
  // The raw enumeration number, so values outside the enumeration can be stored; an omitted field
  // reads as 0.
  int32_t filter_layout = 0;
  uint64_t reg_slices = 0, reg_slice_out_slices = 0, reg_slice_out_slice_batch = 0, dpe_slice_original_batch = 0,
           dpe_slice_channel_outer = 0, dpe_slice_channel_inner = 0, dpe_slice_height = 0, dpe_slice_width = 0,
           width_dilation = 0, original_groups = 0, original_groups_join = 0, original_groups_fork = 0;
  bool hw_broadcasted = false, dp_channel_last = false, batch_last = false, height_reuse = false;
  // The second of these is a 64-bit number although it reads like a flag; the similarly named
  // filter_diag_broadcasted of LabeledShape is a bool.
  uint64_t last_dim_packer_inner_size = 0, reg_slice_out_slice_diag_broadcasted = 0;
  // The numbers run from 1 to 20 in declaration order. Many neighbours share the type uint64_t, so
  // two swapped numbers would still compile and would silently exchange values such as the slice
  // height and width.
  NPU_FIELDS(LoweredFilterShape, NPU_FIELD(axis_size_map, 1), NPU_FIELD(filter_layout, 2), NPU_FIELD(reg_slices, 3),
             NPU_FIELD(reg_slice_out_slices, 4), NPU_FIELD(reg_slice_out_slice_batch, 5),
             NPU_FIELD(dpe_slice_original_batch, 6), NPU_FIELD(dpe_slice_channel_outer, 7),
             NPU_FIELD(dpe_slice_channel_inner, 8), NPU_FIELD(dpe_slice_height, 9), NPU_FIELD(dpe_slice_width, 10),
             NPU_FIELD(width_dilation, 11), NPU_FIELD(original_groups, 12), NPU_FIELD(original_groups_join, 13),
             NPU_FIELD(original_groups_fork, 14), NPU_FIELD(hw_broadcasted, 15), NPU_FIELD(dp_channel_last, 16),
             NPU_FIELD(batch_last, 17), NPU_FIELD(height_reuse, 18), NPU_FIELD(last_dim_packer_inner_size, 19),
             NPU_FIELD(reg_slice_out_slice_diag_broadcasted, 20))
};
struct LoweredBiasShape {
  std::optional<AxisSizeMap> axis_size_map;
  uint64_t original_width = 0, original_group = 0, original_group_channels = 0;
  bool broadcasted = false;
  NPU_FIELDS(LoweredBiasShape, NPU_FIELD(axis_size_map, 1), NPU_FIELD(original_width, 2), NPU_FIELD(original_group, 3),
             NPU_FIELD(original_group_channels, 4), NPU_FIELD(broadcasted, 5))
};
struct LoweredTableShape {
  std::optional<AxisSizeMap> axis_size_map;
  NPU_FIELDS(LoweredTableShape, NPU_FIELD(axis_size_map, 1))
};

// The one-field wrappers of the TensorShape oneof.
#define NPU_SHAPE_INNER(Name, Msg)  \
  struct Name {                     \
    std::optional<Msg> inner;       \
    NPU_FIELDS(Name, NPU_FIELD(inner, 1)) \
  };
// Each line defines a separate struct around one message, which adds another level of absence: a
// TensorShape can have its kind chosen while the inner message of that kind is missing. A new
// shape kind needs a line here, an alternative in the TensorShape variant, and both its message
// and its wrapper in NPU_SHAPE_MESSAGES.
NPU_SHAPE_INNER(LabeledShapeInner, LabeledShape)
NPU_SHAPE_INNER(LoweredActivationShapeInner, LoweredActivationShape)
NPU_SHAPE_INNER(LoweredFilterShapeInner, LoweredFilterShape)
NPU_SHAPE_INNER(LoweredBiasShapeInner, LoweredBiasShape)
NPU_SHAPE_INNER(LoweredTableShapeInner, LoweredTableShape)
NPU_SHAPE_INNER(UnlabeledShapeInner, UnlabeledShape)
NPU_SHAPE_INNER(DynamicShapeInner, DynamicShape)
NPU_SHAPE_INNER(ProjectionShapeInner, ProjectionShape)
NPU_SHAPE_INNER(BufferShapeInner, BufferShape)
NPU_SHAPE_INNER(TaggedShapeInner, TaggedShape)
NPU_SHAPE_INNER(StridedShapeInner, StridedShape)
#undef NPU_SHAPE_INNER

struct TensorShape {
  // The eleven alternatives stand in the same order as the wrapper lines above. As in AxisTag, the
  // field list has one entry for them all, so inserting or moving an alternative changes the
  // position of those behind it.
  std::optional<std::variant<LabeledShapeInner, LoweredActivationShapeInner, LoweredFilterShapeInner,
                             LoweredBiasShapeInner, LoweredTableShapeInner, UnlabeledShapeInner, DynamicShapeInner,
                             ProjectionShapeInner, BufferShapeInner, TaggedShapeInner, StridedShapeInner>>
      inner;
  NPU_OUT_OF_LINE_COPY_MOVE(TensorShape)
  NPU_FIELDS(TensorShape, NPU_FIELD(inner, 1))
};

// One amount only, with no separate front and back as in GeneralPadding; the message does not say
// which side it applies to. An axis of 0 cannot be told from an omitted one.
struct PadInner { uint64_t axis = 0, padding = 0; NPU_FIELDS(PadInner, NPU_FIELD(axis, 1), NPU_FIELD(padding, 2)) };
struct SplitInner { uint64_t axis = 0, inner_size = 0; NPU_FIELDS(SplitInner, NPU_FIELD(axis, 1), NPU_FIELD(inner_size, 2)) };
// Nothing here requires the entries to be distinct or in range; a list such as 0, 0, 5 is a valid
// message.
struct PermuteInner { std::vector<uint64_t> permutation; NPU_FIELDS(PermuteInner, NPU_FIELD(permutation, 1)) };
// A single number beside the axis, so unlike SliceSpec it has no separate start, size and step.
struct SliceInner { uint64_t axis = 0, slicing = 0; NPU_FIELDS(SliceInner, NPU_FIELD(axis, 1), NPU_FIELD(slicing, 2)) };
// Names the outer axis and the inner size but not the inner axis, which the reader has to derive.
struct MergeInner { uint64_t outer_axis = 0, inner_size = 0; NPU_FIELDS(MergeInner, NPU_FIELD(outer_axis, 1), NPU_FIELD(inner_size, 2)) };
struct TileInner { uint64_t axis = 0, amount = 0; NPU_FIELDS(TileInner, NPU_FIELD(axis, 1), NPU_FIELD(amount, 2)) };
// Has the same field types and numbers as TileInner, so equal values encode to equal bodies. Only
// the chosen alternative of AxisOperation separates an untile from a tile.
struct UntileInner { uint64_t axis = 0, amount = 0; NPU_FIELDS(UntileInner, NPU_FIELD(axis, 1), NPU_FIELD(amount, 2)) };
struct AxisOperation {
  std::optional<std::variant<PadInner, SplitInner, PermuteInner, SliceInner, MergeInner, TileInner, UntileInner>> inner;
  NPU_OUT_OF_LINE_COPY_MOVE(AxisOperation)
  NPU_FIELDS(AxisOperation, NPU_FIELD(inner, 1))
};
struct AxisOperations {
  // The order of the list is part of its meaning, because operations name axes by number and a
  // split, merge or permutation can change what a number refers to afterwards.
  std::vector<AxisOperation> inner;
  NPU_FIELDS(AxisOperations, NPU_FIELD(inner, 1))
};
// The order is top, left, bottom, right, not pairs of opposite sides. All four have one type, so a
// positional mix-up compiles without complaint.
struct Padding {
  uint64_t top = 0, left = 0, bottom = 0, right = 0;
  NPU_FIELDS(Padding, NPU_FIELD(top, 1), NPU_FIELD(left, 2), NPU_FIELD(bottom, 3), NPU_FIELD(right, 4))
};
struct HeightWidth {
  uint64_t height = 0, width = 0;
  NPU_FIELDS(HeightWidth, NPU_FIELD(height, 1), NPU_FIELD(width, 2))
};
struct GeneralPadding {
  uint64_t begin = 0, end = 0;
  NPU_FIELDS(GeneralPadding, NPU_FIELD(begin, 1), NPU_FIELD(end, 2))
};
// With both fields omitted this reads as the range 0 to 0, not as unbounded. A holder that needs
// to express no clipping must leave out the whole message.
struct Clipping {
  double min = 0.0, max = 0.0;
  NPU_FIELDS(Clipping, NPU_FIELD(min, 1), NPU_FIELD(max, 2))
};

}  // namespace npu_ir_common::proxy

namespace npu_ir_common {

// Message to record conversions; failures are npu_utils::ProxyError with the field-name chain.
AxisTag axis_tag_from_proxy(const std::optional<proxy::AxisTag>& msg);  // absent: None; empty oneof: EmptyObject
// Returns a message, not an optional, so even a None tag is written as a present message. It needs
// a oneof member set, because axis_tag_from_proxy refuses a present message with an empty oneof.
proxy::AxisTag axis_tag_to_proxy(const AxisTag& tag);
// Takes the message itself, while the shapes hold it as an optional; the caller must decide what
// an absent map means before calling.
AxisSizeMap axis_size_map_from_proxy(const proxy::AxisSizeMap& msg);
proxy::AxisSizeMap axis_size_map_to_proxy(const AxisSizeMap& map);
AxisDesc axis_desc_from_proxy(const proxy::AxisDesc& msg);
Projection projection_from_proxy(const proxy::Projection& msg);
proxy::Projection projection_to_proxy(const Projection& p);
AxisTagSize axis_tag_size_from_proxy(const proxy::AxisTagSize& msg);
proxy::AxisTagSize axis_tag_size_to_proxy(const AxisTagSize& e);
TaggedShape tagged_shape_from_proxy(const proxy::TaggedShape& msg);
proxy::TaggedShape tagged_shape_to_proxy(const TaggedShape& t);
BufferShape buffer_shape_from_proxy(const proxy::BufferShape& msg);
proxy::BufferShape buffer_shape_to_proxy(const BufferShape& b);
LabeledShape labeled_shape_from_proxy(const proxy::LabeledShape& msg);
proxy::LabeledShape labeled_shape_to_proxy(const LabeledShape& l);
// Absent message: the default shape; no kind member: EmptyObject; a member's failure is wrapped
// as "inner" and then as the TensorShape type path.
TensorShape tensor_shape_from_proxy(const std::optional<proxy::TensorShape>& msg);
// Always yields a present message, even for the default shape. Reading an absent message and
// writing the result back therefore does not restore the absence.
proxy::TensorShape tensor_shape_to_proxy(const TensorShape& s);
AxisOperations axis_operations_from_proxy(const proxy::AxisOperations& msg);
proxy::AxisOperations axis_operations_to_proxy(const AxisOperations& ops);

}  // namespace npu_ir_common

// The messages of this header, each message's codec and equality instantiated once in
// shape_codec.cc and only called elsewhere (build cost). A new message joins this list.
#define NPU_SHAPE_MESSAGES(X)                          \
  X(npu_ir_common::proxy::EnumValue)                   \
  X(npu_ir_common::proxy::AxisTagLabel)                \
  X(npu_ir_common::proxy::LabelInner)                  \
  X(npu_ir_common::proxy::LabelStrideInner)            \
  X(npu_ir_common::proxy::AxisTag)                     \
  X(npu_ir_common::proxy::AxisDesc)                    \
  X(npu_ir_common::proxy::AxisSize)                    \
  X(npu_ir_common::proxy::AxisSizeMap)                 \
  X(npu_ir_common::proxy::LabeledShape)                \
  X(npu_ir_common::proxy::UnlabeledShape)              \
  X(npu_ir_common::proxy::UndeterminedInner)           \
  X(npu_ir_common::proxy::DeterminedInner)             \
  X(npu_ir_common::proxy::DynamicShape)                \
  X(npu_ir_common::proxy::Projection)                  \
  X(npu_ir_common::proxy::ProjectionShape)             \
  X(npu_ir_common::proxy::AxisTagSize)                 \
  X(npu_ir_common::proxy::TaggedShape)                 \
  X(npu_ir_common::proxy::BufferShape)                 \
  X(npu_ir_common::proxy::AxisTagSizeStride)           \
  X(npu_ir_common::proxy::StridedShape)                \
  X(npu_ir_common::proxy::LoweredActivationShape)      \
  X(npu_ir_common::proxy::LoweredFilterShape)          \
  X(npu_ir_common::proxy::LoweredBiasShape)            \
  X(npu_ir_common::proxy::LoweredTableShape)           \
  X(npu_ir_common::proxy::LabeledShapeInner)           \
  X(npu_ir_common::proxy::LoweredActivationShapeInner) \
  X(npu_ir_common::proxy::LoweredFilterShapeInner)     \
  X(npu_ir_common::proxy::LoweredBiasShapeInner)       \
  X(npu_ir_common::proxy::LoweredTableShapeInner)      \
  X(npu_ir_common::proxy::UnlabeledShapeInner)         \
  X(npu_ir_common::proxy::DynamicShapeInner)           \
  X(npu_ir_common::proxy::ProjectionShapeInner)        \
  X(npu_ir_common::proxy::BufferShapeInner)            \
  X(npu_ir_common::proxy::TaggedShapeInner)            \
  X(npu_ir_common::proxy::StridedShapeInner)           \
  X(npu_ir_common::proxy::TensorShape)                 \
  X(npu_ir_common::proxy::PadInner)                    \
  X(npu_ir_common::proxy::SplitInner)                  \
  X(npu_ir_common::proxy::PermuteInner)                \
  X(npu_ir_common::proxy::SliceInner)                  \
  X(npu_ir_common::proxy::MergeInner)                  \
  X(npu_ir_common::proxy::TileInner)                   \
  X(npu_ir_common::proxy::UntileInner)                 \
  X(npu_ir_common::proxy::AxisOperation)               \
  X(npu_ir_common::proxy::AxisOperations)              \
  X(npu_ir_common::proxy::Padding)                     \
  X(npu_ir_common::proxy::HeightWidth)                 \
  X(npu_ir_common::proxy::GeneralPadding)              \
  X(npu_ir_common::proxy::Clipping)
// Expanded outside the namespaces, hence the fully qualified names in the list, and after the last
// message, so that each type is complete. The codec and the equality declarations share one list
// and cannot drift apart. A message declared extern here without its instantiation in
// shape_codec.cc fails at link time, not at compile time.
NPU_SHAPE_MESSAGES(NPU_PROTO_EXTERN_CODEC)
NPU_SHAPE_MESSAGES(NPU_EXTERN_RECORD_EQUAL)
