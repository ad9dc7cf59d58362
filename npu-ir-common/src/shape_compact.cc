// Compact binary forms of the axis and shape types that are not plain field lists.
#include "npu_ir_common/shape_compact.h"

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

Axis Codec<Axis>::read(Reader& r) { return Axis::from_number(r.read_variant_index(Axis::kCount)); }
void Codec<Axis>::write(Writer& w, const Axis& v) { w.put_u32(v.number()); }
void Codec<Axis>::add_size(SizeCounter& s, const Axis&) { s.add(4); }

AxisSizeMap Codec<AxisSizeMap>::read(Reader& r) {
  size_t n = r.read_count(12);
  AxisSizeMap m;
  for (size_t i = 0; i < n; ++i) {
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
void Codec<AxisSizeMap>::add_size(SizeCounter& s, const AxisSizeMap& v) {
  s.add(8);
  for (size_t i = 0; i < v.len(); ++i) s.add(12);
}

AxisTag Codec<AxisTag>::read(Reader& r) {
  Reader::Nest nest(r);
  switch (r.read_variant_index(3)) {
    case 0: return AxisTag();
    case 1: return AxisTag::label(r.read_string());
    default: {
      std::string l = r.read_string();
      return AxisTag::label_stride(std::move(l), static_cast<int64_t>(r.read_u64()));
    }
  }
}
void Codec<AxisTag>::write(Writer& w, const AxisTag& v) {
  w.put_u32(static_cast<uint32_t>(v.kind()));
  if (!v.is_none()) w.put_string(v.as_str());
  if (v.is_label_stride()) w.put_u64(static_cast<uint64_t>(*v.get_stride()));
}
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
  std::optional<TensorShape> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)out.emplace(compact::read<std::variant_alternative_t<I, TensorShape::Inner>>(r)) : (void)0),
     ...);
  }(std::make_index_sequence<kShapeKindCount>{});
  // Values that would break later queries are refused here rather than met as internal errors.
  try {
    out->check_stored_form();
  } catch (const ShapeError& e) {
    throw DecodeError(std::string("invalid value: ") + e.what());
  }
  return std::move(*out);
}
void Codec<TensorShape>::write(Writer& w, const TensorShape& v) {
  w.put_u32(static_cast<uint32_t>(v.kind()));
  std::visit([&](const auto& rec) { compact::write(w, rec); }, v.inner());
}
void Codec<TensorShape>::add_size(SizeCounter& s, const TensorShape& v) {
  s.add(4);
  std::visit([&](const auto& rec) { compact::add_size(s, rec); }, v.inner());
}

}  // namespace npu_utils::compact
