// Conversions between the shape records and their protobuf messages, and the byte-level forms.
#include "npu_ir_common/shape_proto.h"

namespace npu_ir_common {

using npu_utils::ProxyError;
namespace pb = npu_utils::proto;

namespace {

// Runs f and adds one name to the error of a failed conversion. Nested calls therefore build a
// path from the outer message down to the failing field. Only ProxyError is caught; other
// exceptions pass through unchanged.
template <class F>
auto wrap(std::string_view name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error_owned(std::string(name), e);
  }
}

// Decodes one message from bytes and converts it; conversion failures named by `path`.
template <class Msg, class F>
auto decode_convert(std::span<const uint8_t> bytes, std::string_view path, F&& convert) {
  // Two kinds of failure are kept apart: bytes that do not decode become a ProxyError without a
  // path, while a decoded message that fails to convert gets path added by wrap.
  Msg m;
  try {
    m = pb::decode<Msg>(bytes);
  } catch (const pb::DecodeError& e) {
    throw ProxyError(e);
  }
  return wrap(path, [&] { return convert(m); });
}

template <class Msg>
void append(const Msg& m, std::vector<uint8_t>& buf) {
  // Encoding errors are turned into ProxyError so that the encode_proto members report the same
  // error type as the reading side.
  try {
    pb::encode(m, buf);
  } catch (const pb::EncodeError& e) {
    throw ProxyError(e);
  }
}

Axis axis_from_value(int64_t v) {
  // The range is checked while the value is still signed, because the cast below would turn a
  // negative number into a huge unsigned one. Axis numbers 0 to 9 are accepted.
  if (v < 0 || v > 9) throw ProxyError::invalid_ident(std::string(proxy::kAxisPath));
  return Axis::from_number(static_cast<uint64_t>(v));
}

// A stored shape whose values would break later queries is refused.
void check_stored(const TensorShape& s, std::string_view name) {
  // ShapeError is the error type of the shape code; it is rewritten here so that callers of the
  // conversions have one type to catch.
  try {
    s.check_stored_form();
  } catch (const ShapeError& e) {
    throw ProxyError::try_from_error_boxed(std::string(name), e);
  }
}

}  // namespace

AxisTag axis_tag_from_proxy(const std::optional<proxy::AxisTag>& msg) {
  // An absent message and an empty one differ: no message means the None tag, while a message
  // whose oneof is unset is refused.
  if (!msg) return AxisTag();
  if (!msg->inner) throw ProxyError::empty_object(std::string(proxy::kAxisTagPath));
  const auto& v = *msg->inner;
  // The first alternative is the unit message for None. After it and the label case only the
  // label-stride alternative remains, so the std::get below relies on the oneof having exactly
  // these three members.
  if (v.index() == 0) return AxisTag();
  // A missing label submessage is not an error; it reads as empty label text, in the label-stride
  // case as well.
  if (const auto* l = std::get_if<proxy::LabelInner>(&v)) return AxisTag::label(l->inner ? l->inner->inner : "");
  const auto& ls = std::get<proxy::LabelStrideInner>(v);
  return AxisTag::label_stride(ls.label ? ls.label->inner : "", ls.stride);
}

// The None kind is written as an explicit unit message and not left unset, because
// axis_tag_from_proxy refuses a message without a member. Each kind therefore survives a round
// trip.
proxy::AxisTag axis_tag_to_proxy(const AxisTag& tag) {
  proxy::AxisTag m;
  switch (tag.kind()) {
    case AxisTag::Kind::None: m.inner.emplace(pb::UnitMessage{}); break;
    case AxisTag::Kind::Label: m.inner.emplace(proxy::LabelInner{proxy::AxisTagLabel{std::string(tag.as_str())}}); break;
    case AxisTag::Kind::LabelStride:
      // Dereferencing the stride is valid because this case is reached only for the kind that
      // carries one.
      m.inner.emplace(proxy::LabelStrideInner{proxy::AxisTagLabel{std::string(tag.as_str())}, *tag.get_stride()});
      break;
  }
  return m;
}

AxisSizeMap axis_size_map_from_proxy(const proxy::AxisSizeMap& msg) {
  AxisSizeMap m;
  // Entries are inserted in message order. Only the key conversion is wrapped, so a bad axis
  // number is reported under "inner".
  for (const auto& e : msg.inner) m.insert(wrap("inner", [&] { return axis_from_value(e.k); }), e.v);
  return m;
}

proxy::AxisSizeMap axis_size_map_to_proxy(const AxisSizeMap& map) {
  proxy::AxisSizeMap m;
  // Entries are written as a list in the map's own order, so the axis order can be read back and
  // not just the sizes.
  for (const auto& [a, s] : map) m.inner.push_back({static_cast<int32_t>(a.number()), s});
  return m;
}

AxisDesc axis_desc_from_proxy(const proxy::AxisDesc& msg) {
  // The tag is the one field that can fail here; size and stride are passed on as stored.
  return AxisDesc(msg.size, msg.stride, wrap("tag", [&] { return axis_tag_from_proxy(msg.tag); }));
}

Projection projection_from_proxy(const proxy::Projection& msg) {
  std::vector<AxisDesc> axes;
  // Each failing axis is reported under "axes" and, for a bad tag, "tag" below it; the index of
  // the axis is not recorded.
  for (const auto& d : msg.axes) axes.push_back(wrap("axes", [&] { return axis_desc_from_proxy(d); }));
  return Projection(std::move(axes), msg.base);
}

proxy::Projection projection_to_proxy(const Projection& p) {
  proxy::Projection m;
  for (const auto& d : p.axes()) m.axes.push_back({d.size, d.stride, axis_tag_to_proxy(d.tag)});
  // The base travels unchanged in both directions, zero or not; ProjectionShape::verify_with is
  // where a non-zero base is refused.
  m.base = p.base();
  return m;
}

AxisTagSize axis_tag_size_from_proxy(const proxy::AxisTagSize& msg) {
  // Wrapped separately so that a bad tag is named in the error path before the enclosing list adds
  // its own name.
  return AxisTagSize(wrap("tag", [&] { return axis_tag_from_proxy(msg.tag); }), msg.size);
}
proxy::AxisTagSize axis_tag_size_to_proxy(const AxisTagSize& e) { return {axis_tag_to_proxy(e.tag), e.size}; }

TaggedShape tagged_shape_from_proxy(const proxy::TaggedShape& msg) {
  TaggedShape t;
  // Order is kept and nothing is merged, since the position of an entry is part of the shape.
  for (const auto& e : msg.inner) t.inner.push_back(wrap("inner", [&] { return axis_tag_size_from_proxy(e); }));
  return t;
}
proxy::TaggedShape tagged_shape_to_proxy(const TaggedShape& t) {
  proxy::TaggedShape m;
  for (const auto& e : t.inner) m.inner.push_back(axis_tag_size_to_proxy(e));
  return m;
}

namespace {
// An absent submessage becomes an empty part rather than an error. The name is used only when a
// present part fails to convert. The two helpers below follow the same rule for projections and
// size maps.
TaggedShape part_from(const std::optional<proxy::TaggedShape>& m, std::string_view name) {
  return m ? wrap(name, [&] { return tagged_shape_from_proxy(*m); }) : TaggedShape();
}
Projection proj_part_from(const std::optional<proxy::Projection>& m, std::string_view name) {
  return m ? wrap(name, [&] { return projection_from_proxy(*m); }) : Projection();
}
AxisSizeMap map_from(const std::optional<proxy::AxisSizeMap>& m) {
  return m ? wrap("axis_size_map", [&] { return axis_size_map_from_proxy(*m); }) : AxisSizeMap();
}
}  // namespace

// Converts the parts in a fixed order, so with several bad parts the first one in this order is
// reported. The alignment is copied as it stands, with no check at this level.
BufferShape buffer_shape_from_proxy(const proxy::BufferShape& msg) {
  BufferShape b;
  b.partitioning_shape = part_from(msg.partitioning_shape, "partitioning_shape");
  b.in_slice_shape = part_from(msg.in_slice_shape, "in_slice_shape");
  b.tail_shape = part_from(msg.tail_shape, "tail_shape");
  b.tail_shape_alignment = msg.tail_shape_alignment;
  return b;
}
// The braces fill the message by position, so the values must keep the member order of the message
// type.
proxy::BufferShape buffer_shape_to_proxy(const BufferShape& b) {
  return {tagged_shape_to_proxy(b.partitioning_shape), tagged_shape_to_proxy(b.in_slice_shape),
          tagged_shape_to_proxy(b.tail_shape), b.tail_shape_alignment};
}

LabeledShape labeled_shape_from_proxy(const proxy::LabeledShape& msg) {
  // The constructor takes only the map, so both broadcast flags have to be copied afterwards or
  // they would be lost on reading.
  LabeledShape l(map_from(msg.axis_size_map));
  l.filter_hw_broadcasted = msg.filter_hw_broadcasted;
  l.filter_diag_broadcasted = msg.filter_diag_broadcasted;
  return l;
}
proxy::LabeledShape labeled_shape_to_proxy(const LabeledShape& l) {
  return {axis_size_map_to_proxy(l.axis_size_map), l.filter_hw_broadcasted, l.filter_diag_broadcasted};
}

namespace {

// Per-kind message conversions, one overload pair per kind; the TensorShape oneof dispatches
// through them by the variant index shared by both sides.
LabeledShape from_msg(const proxy::LabeledShape& m) { return labeled_shape_from_proxy(m); }
// The overload is picked by argument type from generic code in the TensorShape conversions. A new
// shape kind needs both from_msg and to_msg, and the same index in the record variant and in the
// message oneof.
proxy::LabeledShape to_msg(const LabeledShape& r) { return labeled_shape_to_proxy(r); }

// Filled by position: reordering the record's members would put partition_ndim and
// last_dim_alignment into the wrong fields if their types allow it.
LoweredActivationShape from_msg(const proxy::LoweredActivationShape& m) {
  return {map_from(m.axis_size_map), m.partition_ndim, m.last_dim_alignment};
}
proxy::LoweredActivationShape to_msg(const LoweredActivationShape& r) {
  return {axis_size_map_to_proxy(r.axis_size_map), r.partition_ndim, r.last_dim_alignment};
}

// The scalar fields of the lowered filter, copied field by field between record and message.
#define NPU_FILTER_SCALARS(dst, src)                                                                   \
  for (auto [d, s] : {std::pair{&dst.reg_slices, &src.reg_slices},                                      \
                      {&dst.reg_slice_out_slices, &src.reg_slice_out_slices},                          \
                      {&dst.reg_slice_out_slice_batch, &src.reg_slice_out_slice_batch},                \
                      {&dst.dpe_slice_original_batch, &src.dpe_slice_original_batch},                  \
                      {&dst.dpe_slice_channel_outer, &src.dpe_slice_channel_outer},                    \
                      {&dst.dpe_slice_channel_inner, &src.dpe_slice_channel_inner},                    \
                      {&dst.dpe_slice_height, &src.dpe_slice_height},                                  \
                      {&dst.dpe_slice_width, &src.dpe_slice_width},                                    \
                      {&dst.width_dilation, &src.width_dilation},                                      \
                      {&dst.original_groups, &src.original_groups},                                    \
                      {&dst.original_groups_join, &src.original_groups_join},                          \
                      {&dst.original_groups_fork, &src.original_groups_fork},                          \
                      {&dst.last_dim_packer_inner_size, &src.last_dim_packer_inner_size},              \
                      {&dst.reg_slice_out_slice_diag_broadcasted, &src.reg_slice_out_slice_diag_broadcasted}}) \
    *d = *s;                                                                                           \
  for (auto [d, s] : {std::pair{&dst.hw_broadcasted, &src.hw_broadcasted},                              \
                      {&dst.dp_channel_last, &src.dp_channel_last},                                    \
                      {&dst.batch_last, &src.batch_last},                                              \
                      {&dst.height_reuse, &src.height_reuse}})                                         \
    *d = *s;

LoweredFilterShape from_msg(const proxy::LoweredFilterShape& m) {
  LoweredFilterShape r;
  r.axis_size_map = map_from(m.axis_size_map);
  // The cast to the enum would accept any integer, so the stored number is tested first. The error
  // gets the field name by hand because this check does not go through wrap.
  if (m.filter_layout != 0 && m.filter_layout != 1)
    throw ProxyError::try_from_error("filter_layout", ProxyError::invalid_ident(std::string(proxy::kFilterLayoutPath)));
  r.filter_layout = FilterLayout(static_cast<FilterLayout::Value>(m.filter_layout));
  // The same field list serves reading and writing, so a field added to the macro is copied both
  // ways. Each loop takes its pair type from its first entry, so a field belongs in the loop whose
  // types match; numbers and flags are split for that reason.
  NPU_FILTER_SCALARS(r, m)
  return r;
}
proxy::LoweredFilterShape to_msg(const LoweredFilterShape& r) {
  proxy::LoweredFilterShape m;
  m.axis_size_map = axis_size_map_to_proxy(r.axis_size_map);
  // Written as the plain number that from_msg tests and casts back.
  m.filter_layout = r.filter_layout.value();
  // The arguments are swapped compared with reading: the message is now the destination.
  NPU_FILTER_SCALARS(m, r)
  return m;
}

// Positional again, in both directions: the order of the braces has to follow the member order of
// the record here and of the message below.
LoweredBiasShape from_msg(const proxy::LoweredBiasShape& m) {
  return {map_from(m.axis_size_map), m.original_width, m.original_group, m.original_group_channels, m.broadcasted};
}
proxy::LoweredBiasShape to_msg(const LoweredBiasShape& r) {
  return {axis_size_map_to_proxy(r.axis_size_map), r.original_width, r.original_group, r.original_group_channels,
          r.broadcasted};
}
LoweredTableShape from_msg(const proxy::LoweredTableShape& m) { return {map_from(m.axis_size_map)}; }
proxy::LoweredTableShape to_msg(const LoweredTableShape& r) { return {axis_size_map_to_proxy(r.axis_size_map)}; }
// No test of the sizes takes place here; an empty list gives a shape without axes.
UnlabeledShape from_msg(const proxy::UnlabeledShape& m) { return {m.sizes}; }
proxy::UnlabeledShape to_msg(const UnlabeledShape& r) { return {r.sizes}; }

DynamicShape from_msg(const proxy::DynamicShape& m) {
  // An unset oneof cannot be read as either state, so it is refused rather than taken as an
  // undetermined shape of rank 0.
  if (!m.inner) throw ProxyError::empty_object(std::string(proxy::kDynamicShapePath));
  if (const auto* u = std::get_if<proxy::UndeterminedInner>(&*m.inner)) return {DynamicShape::Undetermined{u->ndim}};
  return {DynamicShape::Determined{std::get<proxy::DeterminedInner>(*m.inner).sizes}};
}
proxy::DynamicShape to_msg(const DynamicShape& r) {
  proxy::DynamicShape m;
  // One of the two members is set for either state, which from_msg requires. An undetermined shape
  // stores just its rank.
  if (const auto* u = std::get_if<DynamicShape::Undetermined>(&r.inner)) m.inner.emplace(proxy::UndeterminedInner{u->ndim});
  else m.inner.emplace(proxy::DeterminedInner{std::get<DynamicShape::Determined>(r.inner).sizes});
  return m;
}

// Missing parts become empty projections and the stored strides are kept as they are. The slice
// count is not known here, so verify_with is left to callers that have it.
ProjectionShape from_msg(const proxy::ProjectionShape& m) {
  ProjectionShape r;
  r.partitioning_shape = proj_part_from(m.partitioning_shape, "partitioning_shape");
  r.in_slice_shape = proj_part_from(m.in_slice_shape, "in_slice_shape");
  r.tail_shape = proj_part_from(m.tail_shape, "tail_shape");
  r.tail_shape_alignment = m.tail_shape_alignment;
  return r;
}
proxy::ProjectionShape to_msg(const ProjectionShape& r) {
  return {projection_to_proxy(r.partitioning_shape), projection_to_proxy(r.in_slice_shape),
          projection_to_proxy(r.tail_shape), r.tail_shape_alignment};
}
BufferShape from_msg(const proxy::BufferShape& m) { return buffer_shape_from_proxy(m); }
proxy::BufferShape to_msg(const BufferShape& r) { return buffer_shape_to_proxy(r); }
TaggedShape from_msg(const proxy::TaggedShape& m) { return tagged_shape_from_proxy(m); }
proxy::TaggedShape to_msg(const TaggedShape& r) { return tagged_shape_to_proxy(r); }

StridedShape from_msg(const proxy::StridedShape& m) {
  StridedShape r;
  // Two wraps are nested, so a bad tag is reported under "axes" and then "tag". Size and stride
  // are taken over without a check.
  for (const auto& a : m.axes)
    r.axes.push_back(wrap("axes", [&] {
      return AxisTagSizeStride(wrap("tag", [&] { return axis_tag_from_proxy(a.tag); }), a.size, a.stride);
    }));
  r.offset = m.offset;
  return r;
}
proxy::StridedShape to_msg(const StridedShape& r) {
  proxy::StridedShape m;
  for (const auto& a : r.axes) m.axes.push_back({axis_tag_to_proxy(a.tag), a.size, a.stride});
  m.offset = r.offset;
  return m;
}

}  // namespace

TensorShape tensor_shape_from_proxy(const std::optional<proxy::TensorShape>& msg) {
  // No message means a default TensorShape, while a message with an unset oneof is an error, the
  // same split as in axis_tag_from_proxy.
  if (!msg) return TensorShape();
  if (!msg->inner) throw ProxyError::empty_object(std::string(proxy::kTensorShapePath));
  // The two wraps put the message path first and the field name "inner" below it, ahead of the
  // names added by the kind's own conversion.
  TensorShape out = wrap(proxy::kTensorShapePath, [&] {
    return wrap("inner", [&] {
      return std::visit(
          [](const auto& w) -> TensorShape {
            using M = typename std::decay_t<decltype(w.inner)>::value_type;
            // A chosen kind with no payload is converted from a default message. The outcome
            // depends on the kind: an unlabeled shape then has no sizes, while a dynamic shape is
            // refused because its own oneof is unset.
            return from_msg(w.inner ? *w.inner : M{});
          },
          *msg->inner);
    });
  });
  // Runs after conversion, when the shape is complete, and outside the wraps, because check_stored
  // adds the path itself. Converting a single record, such as a BufferShape, does not pass through
  // this check.
  check_stored(out, proxy::kTensorShapePath);
  return out;
}

proxy::TensorShape tensor_shape_to_proxy(const TensorShape& s) {
  // The fold below tries each index, and only the one matching the active kind emplaces a member.
  // It works only while the record variant and the oneof list their kinds in the same order and
  // kShapeKindCount covers them all.
  proxy::TensorShape m;
  // Kind k of the record maps to member k of the message oneof.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((s.inner().index() == I
          ? (void)m.inner.emplace(std::in_place_index<I>,
                                  std::variant_alternative_t<I, std::decay_t<decltype(*m.inner)>>{to_msg(std::get<I>(s.inner()))})
          : (void)0),
     ...);
  }(std::make_index_sequence<kShapeKindCount>{});
  return m;
}

AxisOperations axis_operations_from_proxy(const proxy::AxisOperations& msg) {
  AxisOperations ops;
  // Operations are appended in message order, which matters because each one names axes by
  // position and some of them change those positions.
  for (const auto& o : msg.inner) {
    ops.inner.push_back(wrap("inner", [&]() -> AxisOperation {
      // An operation without a member is refused like every other empty oneof.
      if (!o.inner) throw ProxyError::empty_object("crate :: proxy :: AxisOperation");
      // The final else takes what the earlier tests leave over, which is the untile member. A new
      // oneof member needs its own branch, or it would become an Untile if it has the same fields
      // and fail to compile otherwise.
      return std::visit(
          [](const auto& v) -> AxisOperation {
            using T = std::decay_t<decltype(v)>;
            // Each branch builds its operation by position, so the values must follow the member
            // order of the matching struct.
            if constexpr (std::is_same_v<T, proxy::PadInner>) return AxisOperation::Pad{v.axis, v.padding};
            else if constexpr (std::is_same_v<T, proxy::SplitInner>) return AxisOperation::Split{v.axis, v.inner_size};
            else if constexpr (std::is_same_v<T, proxy::PermuteInner>) return AxisOperation::Permute{v.permutation};
            else if constexpr (std::is_same_v<T, proxy::SliceInner>) return AxisOperation::Slice{v.axis, v.slicing};
            else if constexpr (std::is_same_v<T, proxy::MergeInner>) return AxisOperation::Merge{v.outer_axis, v.inner_size};
            else if constexpr (std::is_same_v<T, proxy::TileInner>) return AxisOperation::Tile{v.axis, v.amount};
            else return AxisOperation::Untile{v.axis, v.amount};
          },
          *o.inner);
    }));
  }
  return ops;
}

proxy::AxisOperations axis_operations_to_proxy(const AxisOperations& ops) {
  proxy::AxisOperations m;
  for (const auto& op : ops.inner) {
    proxy::AxisOperation o;
    // Mirrors the reading side, again with untile as the remaining case. A member is set in each
    // branch, so the result never has the unset oneof that axis_operations_from_proxy refuses.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, AxisOperation::Pad>) o.inner.emplace(proxy::PadInner{v.axis, v.padding});
          else if constexpr (std::is_same_v<T, AxisOperation::Split>) o.inner.emplace(proxy::SplitInner{v.axis, v.inner_size});
          else if constexpr (std::is_same_v<T, AxisOperation::Permute>) o.inner.emplace(proxy::PermuteInner{v.permutation});
          else if constexpr (std::is_same_v<T, AxisOperation::Slice>) o.inner.emplace(proxy::SliceInner{v.axis, v.slicing});
          else if constexpr (std::is_same_v<T, AxisOperation::Merge>) o.inner.emplace(proxy::MergeInner{v.outer_axis, v.inner_size});
          else if constexpr (std::is_same_v<T, AxisOperation::Tile>) o.inner.emplace(proxy::TileInner{v.axis, v.amount});
          else o.inner.emplace(proxy::UntileInner{v.axis, v.amount});
        },
        op.inner);
    m.inner.push_back(std::move(o));
  }
  return m;
}

// ---- Member spellings of the conversions ----

AxisTag AxisTag::from_proto(const proxy::AxisTag* msg) {
  // A null pointer gives the None tag, as an absent optional does. A non-null message is copied
  // into a temporary optional, because the free function takes one.
  return msg ? axis_tag_from_proxy(*msg) : AxisTag();
}
// These members only forward to the free functions, so both spellings share one behavior and the
// same errors; changes belong in the free functions.
AxisTagSize AxisTagSize::try_from_proxy(const proxy::AxisTagSize& msg) { return axis_tag_size_from_proxy(msg); }
proxy::AxisTagSize AxisTagSize::to_proxy() const { return axis_tag_size_to_proxy(*this); }
AxisSizeMap AxisSizeMap::try_from_proxy(const proxy::AxisSizeMap& msg) { return axis_size_map_from_proxy(msg); }
AxisDesc AxisDesc::from_proto(const proxy::AxisDesc& msg) { return axis_desc_from_proxy(msg); }
Projection Projection::from_proto(const proxy::Projection& msg) { return projection_from_proxy(msg); }
LabeledShape LabeledShape::try_from_proxy(const proxy::LabeledShape& msg) { return labeled_shape_from_proxy(msg); }
proxy::LabeledShape LabeledShape::to_proxy() const { return labeled_shape_to_proxy(*this); }
TaggedShape TaggedShape::try_from_proxy(const proxy::TaggedShape& msg) { return tagged_shape_from_proxy(msg); }
proxy::TaggedShape TaggedShape::to_proxy() const { return tagged_shape_to_proxy(*this); }
BufferShape BufferShape::try_from_proxy(const proxy::BufferShape& msg) { return buffer_shape_from_proxy(msg); }
proxy::BufferShape BufferShape::to_proxy() const { return buffer_shape_to_proxy(*this); }
TensorShape TensorShape::try_from_proxy(const proxy::TensorShape* msg) {
  // Null is answered here with the default shape, matching an absent optional. A non-null message
  // takes the full route, including the stored-form check.
  return msg ? tensor_shape_from_proxy(*msg) : TensorShape();
}
proxy::TensorShape TensorShape::to_proxy() const { return tensor_shape_to_proxy(*this); }

// ---- Byte-level forms ----

Axis Axis::try_from_proto(int32_t value) { return axis_from_value(value); }
Axis Axis::from_proto_bytes(std::span<const uint8_t> bytes) {
  // The enum is carried in a one-field message, and the converter returns it unchanged. The range
  // test is therefore done afterwards, under the plain name "Axis" and not the path that
  // axis_from_value uses.
  auto m = decode_convert<proxy::EnumValue>(bytes, "Axis", [](const proxy::EnumValue& v) { return v; });
  if (m.value < 0 || m.value > 9) throw ProxyError::invalid_ident("Axis");
  return Axis::from_number(static_cast<uint64_t>(m.value));
}
// Writes into the caller's buffer and reports failures as ProxyError through append;
// to_proto_bytes builds a fresh vector directly and does not go through append.
void Axis::encode_proto(std::vector<uint8_t>& buf) const { append(proxy::EnumValue{number()}, buf); }
std::vector<uint8_t> Axis::to_proto_bytes() const { return pb::encode_to_vec(proxy::EnumValue{number()}); }

LayoutConversionType LayoutConversionType::from_proto_bytes(std::span<const uint8_t> bytes) {
  auto m = decode_convert<proxy::EnumValue>(bytes, "LayoutConversionType", [](const proxy::EnumValue& v) { return v; });
  // Four values, 0 to 3, are known. The test has to come before the cast, which would turn any
  // other number into an enum value with no name.
  if (m.value < 0 || m.value > 3) throw ProxyError::invalid_ident("LayoutConversionType");
  return LayoutConversionType(static_cast<Value>(m.value));
}
void LayoutConversionType::encode_proto(std::vector<uint8_t>& buf) const { append(proxy::EnumValue{v_}, buf); }
std::vector<uint8_t> LayoutConversionType::to_proto_bytes() const { return pb::encode_to_vec(proxy::EnumValue{v_}); }

PadValue PadValue::from_proto_bytes(std::span<const uint8_t> bytes) {
  auto m = decode_convert<proxy::EnumValue>(bytes, "PadValue", [](const proxy::EnumValue& v) { return v; });
  // Exactly two values are accepted; others are refused before the cast for the same reason as
  // above.
  if (m.value != 0 && m.value != 1) throw ProxyError::invalid_ident("PadValue");
  return PadValue(static_cast<Value>(m.value));
}
void PadValue::encode_proto(std::vector<uint8_t>& buf) const { append(proxy::EnumValue{v_}, buf); }
std::vector<uint8_t> PadValue::to_proto_bytes() const { return pb::encode_to_vec(proxy::EnumValue{v_}); }

AxisTag AxisTag::from_proto_bytes(std::span<const uint8_t> bytes) {
  // Bytes that decode to a message without a member are refused, since axis_tag_from_proxy
  // receives a present message here and never an absent one.
  return decode_convert<proxy::AxisTag>(bytes, proxy::kAxisTagPath,
                                    [](const proxy::AxisTag& m) { return axis_tag_from_proxy(m); });
}
void AxisTag::encode_proto(std::vector<uint8_t>& buf) const { append(axis_tag_to_proxy(*this), buf); }
// Goes through encode_proto, so both byte forms of a tag produce the same bytes and the same error
// type.
std::vector<uint8_t> AxisTag::to_proto_bytes() const {
  std::vector<uint8_t> b;
  encode_proto(b);
  return b;
}

// Generates reading from bytes, encode_proto and writing to a new vector for one record. The two
// byte-function names are parameters because the records do not share one spelling, while
// encode_proto is fixed. Path names the message in conversion errors, so it must belong to Msg.
#define NPU_BYTE_FORMS(Record, FromBytes, ToBytes, Msg, Path, from_fn, to_fn)                               \
  Record Record::FromBytes(std::span<const uint8_t> bytes) {                                                \
    return decode_convert<proxy::Msg>(bytes, Path, [](const proxy::Msg& m) { return from_fn(m); });            \
  }                                                                                                         \
  void Record::encode_proto(std::vector<uint8_t>& buf) const { append(to_fn(*this), buf); }               \
  std::vector<uint8_t> Record::ToBytes() const {                                                            \
    std::vector<uint8_t> b;                                                                                 \
    encode_proto(b);                                                                                        \
    return b;                                                                                               \
  }
// The size, labeled, tagged and buffer records use from_bytes and to_bytes; Projection and
// AxisOperations use the from_proto_bytes and to_proto_bytes spelling. These reads go straight to
// each record's own conversion, without the stored-form check of TensorShape.
NPU_BYTE_FORMS(AxisTagSize, from_bytes, to_bytes, AxisTagSize, proxy::kAxisTagSizePath, axis_tag_size_from_proxy,
               axis_tag_size_to_proxy)
NPU_BYTE_FORMS(LabeledShape, from_bytes, to_bytes, LabeledShape, proxy::kLabeledShapePath, labeled_shape_from_proxy,
               labeled_shape_to_proxy)
NPU_BYTE_FORMS(TaggedShape, from_bytes, to_bytes, TaggedShape, proxy::kTaggedShapePath, tagged_shape_from_proxy,
               tagged_shape_to_proxy)
NPU_BYTE_FORMS(BufferShape, from_bytes, to_bytes, BufferShape, proxy::kBufferShapePath, buffer_shape_from_proxy,
               buffer_shape_to_proxy)
NPU_BYTE_FORMS(Projection, from_proto_bytes, to_proto_bytes, Projection, proxy::kProjectionPath, projection_from_proxy,
               projection_to_proxy)
NPU_BYTE_FORMS(AxisOperations, from_proto_bytes, to_proto_bytes, AxisOperations, proxy::kAxisOperationsPath,
               axis_operations_from_proxy, axis_operations_to_proxy)
#undef NPU_BYTE_FORMS

#define NPU_PLAIN_FORMS(Record, ...)                                                                  \
  Record Record::from_proto_bytes(std::span<const uint8_t> bytes) {                                   \
    return decode_convert<proxy::Record>(bytes, "crate :: proxy :: " #Record,                            \
                                     [](const proxy::Record& m) { return Record{__VA_ARGS__}; });     \
  }                                                                                                   \
  void Record::encode_proto(std::vector<uint8_t>& buf) const {                                        \
    const auto& m = *this;                                                                            \
    append(proxy::Record{__VA_ARGS__}, buf);                                                          \
  }                                                                                                   \
  std::vector<uint8_t> Record::to_proto_bytes() const {                                               \
    std::vector<uint8_t> b;                                                                           \
    encode_proto(b);                                                                                  \
    return b;                                                                                         \
  }
NPU_PLAIN_FORMS(Padding, m.top, m.left, m.bottom, m.right)
NPU_PLAIN_FORMS(HeightWidth, m.height, m.width)
NPU_PLAIN_FORMS(GeneralPadding, m.begin, m.end)
NPU_PLAIN_FORMS(Clipping, m.min, m.max)
#undef NPU_PLAIN_FORMS

}  // namespace npu_ir_common
