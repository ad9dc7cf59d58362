// Compact binary forms of the axis and shape types.
#include "npu_ir_common/shape_compact.h"

#include <tuple>

namespace npu_ir_common::compact_detail {
namespace {

// The stored fields of a record, in declaration order.
template <class T>
struct Fields;

// Both overloads return a tuple of references, not copies: reading assigns through the mutable
// one, while writing and sizing use the const one. Since the same list drives all three, they
// cannot disagree on which fields exist or on their order. That order is the stored layout, so
// moving or inserting a name changes how existing data decodes.
#define NPU_SHAPE_FIELDS(T, ...)                                        \
  template <>                                                           \
  struct Fields<T> {                                                    \
    static auto refs(T& x) { return std::tie(__VA_ARGS__); }            \
    static auto refs(const T& x) { return std::tie(__VA_ARGS__); }      \
  };
// The order differs between records: AxisDesc stores its tag last, the two above it store theirs
// first.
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

namespace c = npu_utils::compact;

template <class T>
T read_fields(c::Reader& r) {
  // The guard lives until the record is complete, so the guards of nested records open and close
  // inside this one.
  c::Reader::Nest nest(r);
  T out{};
  // A fold over the comma operator runs strictly left to right, so fields are consumed in list
  // order; passing the reads as arguments of one call would leave their order unspecified. The
  // deduced f is a reference, hence remove_cvref_t to name the codec's type.
  std::apply([&](auto&... f) { ((f = c::read<std::remove_cvref_t<decltype(f)>>(r)), ...); }, Fields<T>::refs(out));
  return out;
}
template <class T>
void write_fields(c::Writer& w, const T& v) {
  // Fields follow one another with no header, count or name, so a record with a single field
  // encodes exactly as that field does.
  std::apply([&](const auto&... f) { (c::write(w, f), ...); }, Fields<T>::refs(v));
}
template <class T>
void add_fields_size(c::SizeCounter& s, const T& v) {
  // Has to add up to exactly what write_fields emits; sharing the field list keeps the two in
  // step.
  std::apply([&](const auto&... f) { (c::add_size(s, f), ...); }, Fields<T>::refs(v));
}

}  // namespace
}  // namespace npu_ir_common::compact_detail

namespace npu_utils::compact {

using namespace npu_ir_common;

namespace {
template <class T>
uint64_t size_of(const T& v) {
  SizeCounter s;
  compact::add_size(s, v);
  return s.total();
}
}  // namespace

// The plain field lists, in declaration order.
#define NPU_LISTED_CODEC(T)                                                                           \
  T Codec<T>::read(Reader& r) { return npu_ir_common::compact_detail::read_fields<T>(r); }          \
  void Codec<T>::write(Writer& w, const T& v) { npu_ir_common::compact_detail::write_fields(w, v); } \
  void Codec<T>::add_size(SizeCounter& s, const T& v) { npu_ir_common::compact_detail::add_fields_size(s, v); }
NPU_LISTED_CODEC(AxisTagSize)
NPU_LISTED_CODEC(AxisTagSizeStride)
NPU_LISTED_CODEC(AxisDesc)
NPU_LISTED_CODEC(LabeledShape)
NPU_LISTED_CODEC(LoweredActivationShape)
NPU_LISTED_CODEC(LoweredFilterShape)
NPU_LISTED_CODEC(LoweredBiasShape)
NPU_LISTED_CODEC(LoweredTableShape)
NPU_LISTED_CODEC(UnlabeledShape)
NPU_LISTED_CODEC(ProjectionShape)
NPU_LISTED_CODEC(BufferShape)
NPU_LISTED_CODEC(TaggedShape)
NPU_LISTED_CODEC(StridedShape)
#undef NPU_LISTED_CODEC

Axis Codec<Axis>::read(Reader& r) { return Axis::from_number(r.read_variant_index(Axis::kCount)); }
// The number is stored as 32 bits and read back as an index bounded by Axis::kCount, so
// renumbering the axes changes the meaning of stored data.
void Codec<Axis>::write(Writer& w, const Axis& v) { w.put_u32(v.number()); }
void Codec<Axis>::add_size(SizeCounter& s, const Axis&) { s.add(4); }

AxisSizeMap Codec<AxisSizeMap>::read(Reader& r) {
  // 12 is the encoded size of one entry: 4 bytes of axis number and 8 bytes of size.
  size_t n = r.read_count(12);
  AxisSizeMap m;
  for (size_t i = 0; i < n; ++i) {
    // The axis is read in its own statement because argument evaluation order is unspecified;
    // reading both inside the insert call could take the size first.
    Axis a = compact::read<Axis>(r);
    m.insert(a, r.read_u64());
  }
  return m;
}
void Codec<AxisSizeMap>::write(Writer& w, const AxisSizeMap& v) {
  w.put_u64(v.len());
  for (const auto& [a, s] : v) {
    w.put_u32(a.number());
    w.put_u64(s);
  }
}
// An 8-byte count plus 12 bytes per entry, so a map of three axes takes 8 + 36 = 44 bytes.
void Codec<AxisSizeMap>::add_size(SizeCounter& s, const AxisSizeMap& v) {
  s.add(8);
  for (size_t i = 0; i < v.len(); ++i) s.add(12);
}

AxisTag Codec<AxisTag>::read(Reader& r) {
  Reader::Nest nest(r);
  // Index 0 is no tag, 1 a label, and the default branch takes index 2, a label with a stride. The
  // writer stores kind() as this index, so the numbering of the kinds must match these cases.
  switch (r.read_variant_index(3)) {
    case 0: return AxisTag();
    case 1: return AxisTag::label(r.read_string());
    default: {
      // The string goes into a local first so that it is consumed before the stride, whatever
      // order the call evaluates its arguments in.
      std::string l = r.read_string();
      return AxisTag::label_stride(std::move(l), static_cast<int64_t>(r.read_u64()));
    }
  }
}
void Codec<AxisTag>::write(Writer& w, const AxisTag& v) {
  w.put_u32(static_cast<uint32_t>(v.kind()));
  if (!v.is_none()) w.put_string(v.as_str());
  // A signed stride travels as its unsigned bit pattern, and the cast in read restores it: -1 is
  // stored as 2^64 - 1 and comes back as -1.
  if (v.is_label_stride()) w.put_u64(static_cast<uint64_t>(*v.get_stride()));
}
// A three-character label takes 4 + 8 + 3 = 15 bytes: index, string length, characters. With a
// stride it takes 23.
void Codec<AxisTag>::add_size(SizeCounter& s, const AxisTag& v) {
  s.add(4);
  if (!v.is_none()) {
    s.add(8);
    s.add(v.as_str().size());
  }
  if (v.is_label_stride()) s.add(8);
}

FilterLayout Codec<FilterLayout>::read(Reader& r) {
  return FilterLayout(static_cast<FilterLayout::Value>(r.read_variant_index(2)));
}
void Codec<FilterLayout>::write(Writer& w, const FilterLayout& v) { w.put_u32(v.value()); }
void Codec<FilterLayout>::add_size(SizeCounter& s, const FilterLayout&) { s.add(4); }

DynamicShape Codec<DynamicShape>::read(Reader& r) {
  Reader::Nest nest(r);
  if (r.read_variant_index(2) == 0) return {DynamicShape::Undetermined{r.read_u64()}};
  return {DynamicShape::Determined{compact::read<std::vector<uint64_t>>(r)}};
}
void Codec<DynamicShape>::write(Writer& w, const DynamicShape& v) {
  // The stored index is the position of the alternative inside the variant. The reader takes 0 as
  // Undetermined and 1 as Determined, so the alternatives must keep that order.
  w.put_u32(static_cast<uint32_t>(v.inner.index()));
  if (const auto* u = std::get_if<DynamicShape::Undetermined>(&v.inner)) w.put_u64(u->ndim);
  else compact::write(w, std::get<DynamicShape::Determined>(v.inner).sizes);
}
void Codec<DynamicShape>::add_size(SizeCounter& s, const DynamicShape& v) {
  s.add(4);
  if (v.is_determined()) compact::add_size(s, std::get<DynamicShape::Determined>(v.inner).sizes);
  else s.add(8);
}

Projection Codec<Projection>::read(Reader& r) {
  Reader::Nest nest(r);
  // Axes are read before the base, matching write; as two arguments of the constructor call they
  // could be read in either order.
  auto axes = compact::read<std::vector<AxisDesc>>(r);
  return Projection(std::move(axes), static_cast<int64_t>(r.read_u64()));
}
void Codec<Projection>::write(Writer& w, const Projection& v) {
  compact::write(w, v.axes());
  w.put_u64(static_cast<uint64_t>(v.base()));
}
void Codec<Projection>::add_size(SizeCounter& s, const Projection& v) {
  compact::add_size(s, v.axes());
  s.add(8);
}

TensorShape Codec<TensorShape>::read(Reader& r) {
  Reader::Nest nest(r);
  uint32_t index = r.read_variant_index(kShapeKindCount);
  // Stays empty until the fold below, which turns the runtime index into a compile-time type: the
  // one alternative whose position equals the index is read and the others do nothing. The
  // dereference further down relies on the index being below kShapeKindCount.
  std::optional<TensorShape> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)out.emplace(compact::read<std::variant_alternative_t<I, TensorShape::Inner>>(r)) : (void)0),
     ...);
  }(std::make_index_sequence<kShapeKindCount>{});
  // Values that would break later queries are refused here rather than met as internal errors.
  try {
    out->check_stored_form();
  } catch (const ShapeError& e) {
    // A shape that decodes but breaks the stored-form rules is reported as a DecodeError, so
    // callers handle it like any other malformed input.
    throw DecodeError(std::string("invalid value: ") + e.what());
  }
  // Dereferencing the optional gives an lvalue, so without the move the whole shape would be
  // copied.
  return std::move(*out);
}
void Codec<TensorShape>::write(Writer& w, const TensorShape& v) {
  // The reader uses this number as a position in TensorShape::Inner, so the kinds must be numbered
  // in the order of the variant's alternatives.
  w.put_u32(static_cast<uint32_t>(v.kind()));
  std::visit([&](const auto& rec) { compact::write(w, rec); }, v.inner());
}
void Codec<TensorShape>::add_size(SizeCounter& s, const TensorShape& v) {
  s.add(4);
  std::visit([&](const auto& rec) { compact::add_size(s, rec); }, v.inner());
}

}  // namespace npu_utils::compact
