// The per-field-type encoder and decoder of the operators' compact form, shared by the units
// that write, size and read it (each direction is a unit of its own: together they were the
// most expensive unit of the build).
#pragma once

#include <string>

#include "npu_ir/operator.h"
#include "npu_ir/operator_fields.h"
#include "npu_ir_common/axis_operation_compact.h"
#include "npu_ir_common/shape_compact.h"
#include "operator_fields.h"

namespace npu_ir::compact_codec {

namespace compact = npu_utils::compact;

// Counts bytes through the same calls the writer takes.
struct SizeSink {
  // Holds the caller's counter by reference, so byte counts accumulate there. Each put must add
  // exactly as many bytes as the writer's call of the same name emits, or sizes and written data
  // drift apart.
  compact::SizeCounter& s;
  void put_u8(uint8_t) { s.add(1); }
  void put_u32(uint32_t) { s.add(4); }
  void put_u64(uint64_t) { s.add(8); }
  void put_f32(float) { s.add(4); }
  void put_f64(double) { s.add(8); }
  void put_bool(bool) { s.add(1); }
  // The length takes 8 bytes ahead of the characters: "abc" counts 11, an empty string 8.
  void put_string(std::string_view v) { s.add(8); s.add(v.size()); }
  void put_bytes(const uint8_t*, std::size_t n) { s.add(n); }
};

// Axes, axis tags, labeled shapes and axis operations are stored by the shapes' own codec; pass
// programs, tensor units, commands and contractions by theirs (the field-listed compact forms of
// their records).
template <class V>
inline constexpr bool kOwnCodec = std::is_same_v<V, Axis> || std::is_same_v<V, AxisTag> ||
                                    std::is_same_v<V, LabeledShape> || std::is_same_v<V, AxisOperations> ||
                                    std::is_same_v<V, PassOps> || std::is_same_v<V, TensorUnit> ||
                                    std::is_same_v<V, TuContraction> || std::is_same_v<V, OstrelCommandRecord> ||
                                    std::is_same_v<V, VantorinCommandRecord>;

// Overloaded on the sink, so that the kOwnCodec branch of enc stays the same text for writing and
// sizing.
template <class V>
void put_codec(compact::Writer& w, const V& v) {
  compact::write(w, v);
}
template <class V>
void put_codec(SizeSink& s, const V& v) {
  // The types' own codec works on the plain counter, hence the wrapped s.s rather than the sink.
  compact::add_size(s.s, v);
}

// Treats the stored number as an index below the enumerator count. That fits the plain value enc
// writes when the enumerators run from 0 without gaps.
template <class E>
uint32_t read_enum(compact::Reader& r) {
  return r.read_variant_index(static_cast<uint32_t>(npu_utils::enum_count<E>()));
}

// Declared ahead because the SubGraph branch below encodes operators. Without it, a Writer would
// get the generic enc there, whose last branch refuses Operator at compile time.
template <class S> void enc(S& w, const Operator& v);
template <class V> V dec(compact::Reader& r);

// Encodes one field value by its static type, for either sink. No type tag is put, so dec must
// have a matching branch that reads the same widths in the same order. A new field type needs a
// branch in both.
template <class S, class V>
void enc(S& w, const V& v) {
  using fields::is_optional_v;
  using fields::is_pair_v;
  using fields::is_vector_v;
  if constexpr (std::is_same_v<V, bool>) {
    w.put_bool(v);
  } else if constexpr (std::is_same_v<V, uint8_t>) {
    w.put_u8(v);
  } else if constexpr (std::is_same_v<V, uint32_t> || std::is_same_v<V, int32_t>) {
    // Signed values travel as their unsigned bit pattern: -1 becomes 0xFFFFFFFF, and the cast in
    // dec turns it back into -1.
    w.put_u32(static_cast<uint32_t>(v));
  } else if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
    w.put_u64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<V, float>) {
    w.put_f32(v);
  } else if constexpr (std::is_same_v<V, double>) {
    w.put_f64(v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    w.put_string(v);
  } else if constexpr (std::is_enum_v<V>) {
    w.put_u32(static_cast<uint32_t>(v));
  } else if constexpr (is_vector_v<V>) {
    // The element count comes first, in 8 bytes. Three uint32_t values take 8 + 3 * 4 = 20 bytes,
    // an empty vector 8.
    w.put_u64(v.size());
    for (const auto& e : v) enc(w, e);
  } else if constexpr (is_optional_v<V>) {
    // One tag byte, then the value if there is one: an empty optional takes 1 byte, a set optional
    // of uint64_t takes 9.
    w.put_u8(v ? 1 : 0);
    if (v) enc(w, *v);
  } else if constexpr (is_pair_v<V>) {
    enc(w, v.first);
    enc(w, v.second);
  } else if constexpr (std::is_same_v<V, TensorIndex> || std::is_same_v<V, PassId>) {
    w.put_u64(v.value);
  } else if constexpr (std::is_same_v<V, AxisIndex>) {
    w.put_u8(v.value);
  } else if constexpr (kOwnCodec<V>) {
    put_codec(w, v);
  } else if constexpr (std::is_same_v<V, PadValue> || std::is_same_v<V, LayoutConversionType>) {
    w.put_u32(static_cast<uint32_t>(v.value()));
  } else if constexpr (std::is_same_v<V, UsizePair>) {
    w.put_u64(v.first);
    w.put_u64(v.second);
  } else if constexpr (std::is_same_v<V, Padding>) {
    w.put_u64(v.top); w.put_u64(v.left); w.put_u64(v.bottom); w.put_u64(v.right);
  } else if constexpr (std::is_same_v<V, HeightWidth>) {
    w.put_u64(v.height); w.put_u64(v.width);
  } else if constexpr (std::is_same_v<V, GeneralPadding>) {
    w.put_u64(v.begin); w.put_u64(v.end);
  } else if constexpr (std::is_same_v<V, Clipping>) {
    w.put_f64(v.min); w.put_f64(v.max);
  } else if constexpr (std::is_same_v<V, Buffer>) {
    auto bytes = v.as_bytes();
    w.put_u64(bytes.size());
    w.put_bytes(bytes.data(), bytes.size());
  } else if constexpr (std::is_same_v<V, BroadcastType>) {
    // The bitmap's tensor index follows for a custom broadcast alone: 12 bytes then, 4 otherwise.
    // dec decides from the kind whether to read it, so both tests have to agree.
    w.put_u32(static_cast<uint32_t>(v.kind));
    if (v.is_custom()) w.put_u64(v.snoop_bitmap.value);
  } else if constexpr (std::is_same_v<V, SubGraph>) {
    // Thrown when sizing as well as when writing. By this point the enclosing operator's name and
    // kind have been put, so what the sink holds is a partial record.
    if (!v.tensors.empty()) {
      throw npu::Error("the compact form of a sub-graph's tensors is not available");
    }
    // Stands in the place of the tensor count, which dec reads first. A sub-graph with no inputs,
    // outputs or operators thus takes four 8-byte counts, 32 bytes.
    w.put_u64(0);
    enc(w, v.inputs);
    enc(w, v.outputs);
    w.put_u64(v.operators.operators.size());
    for (const auto& o : v.operators.operators) enc(w, o);
  } else if constexpr (std::is_same_v<V, AtenOperator>) {
    // The position of the alternative in the variant is the stored number, and dec maps 0 to Noop,
    // 1 to AddTensor and 2 to AddScalar. Reordering the alternatives changes the format.
    w.put_u32(static_cast<uint32_t>(v.inner.index()));
    if (const auto* add = std::get_if<AtenOperator::AddScalar>(&v.inner)) {
      // The scalar has its own index, with 1 for Int and 2 for Float; index 0 has no payload.
      // Adding the integer 5 takes 4 + 4 + 8 = 16 bytes.
      w.put_u32(static_cast<uint32_t>(add->scalar.inner.index()));
      if (const auto* i = std::get_if<AtenScalar::Int>(&add->scalar.inner)) w.put_u64(static_cast<uint64_t>(i->value));
      if (const auto* f = std::get_if<AtenScalar::Float>(&add->scalar.inner)) w.put_f64(f->value);
    }
  } else if constexpr (std::is_same_v<V, PrimitiveOperator>) {
    w.put_u32(static_cast<uint32_t>(v.kind));
    using PK = PrimitiveOperator::Kind;
    // Axes and the reduction's operator are put just for the kinds that use them, under the same
    // conditions as in dec. A Reduce over two axes takes 4 + (8 + 2 * 8) + 4 = 32 bytes; a kind
    // without axes takes 4.
    if (v.kind == PK::Broadcast || v.kind == PK::Permute || v.kind == PK::Reduce) enc(w, v.axes);
    if (v.kind == PK::Reduce) w.put_u32(static_cast<uint32_t>(v.op_kind));
  } else {
    // The condition depends on V, so the assertion fires when an unsupported type is instantiated,
    // not when the template is parsed.
    static_assert(sizeof(V) == 0, "no compact form for this field type");
  }
}

// The per-field steps are function objects shared by every kind, so that each field type's step
// is compiled once rather than once per kind (build cost).
template <class S>
struct EncField {
  // The role and field name passed by walk_fields are dropped. Renaming a field leaves the bytes
  // alone, while moving it in the table changes them.
  S& w;
  template <class V>
  void operator()(FieldRole, std::string_view, const V& v) const { enc(w, v); }
};

// The decoding counterpart of EncField: V is deduced from the field being filled, and that type
// alone selects how the bytes are read.
struct DecField {
  compact::Reader& r;
  template <class V>
  void operator()(FieldRole, std::string_view, V& v) const { v = dec<V>(r); }
};

template <class S>
void enc_option(S& w, const OperatorOption& o) {
  // The kind's number goes first because deserialize picks the record's reader by it. Renumbering
  // the kinds therefore changes the meaning of stored data.
  w.put_u32(static_cast<uint32_t>(o.kind()));
  o.visit([&](const auto& k) { std::decay_t<decltype(k)>::walk_fields(EncField<S>{w}, k); });
}

template <class S>
void enc(S& w, const Operator& v) {
  w.put_string(v.name);
  enc_option(w, v.option);
}

// Mirror of the generic enc. V has to be given explicitly, since nothing in the arguments tells
// which type comes next.
template <class V>
V dec(compact::Reader& r) {
  using fields::is_optional_v;
  using fields::is_pair_v;
  using fields::is_vector_v;
  if constexpr (std::is_same_v<V, bool>) {
    return r.read_bool();
  } else if constexpr (std::is_same_v<V, uint8_t>) {
    return r.read_u8();
  } else if constexpr (std::is_same_v<V, uint32_t> || std::is_same_v<V, int32_t>) {
    return static_cast<V>(r.read_u32());
  } else if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
    return static_cast<V>(r.read_u64());
  } else if constexpr (std::is_same_v<V, float>) {
    return r.read_f32();
  } else if constexpr (std::is_same_v<V, double>) {
    return r.read_f64();
  } else if constexpr (std::is_same_v<V, std::string>) {
    return r.read_string();
  } else if constexpr (std::is_enum_v<V>) {
    return static_cast<V>(read_enum<V>(r));
  } else if constexpr (is_vector_v<V>) {
    // Held until the return, so it spans the reads of the elements; a vector inside a vector takes
    // one more.
    compact::Reader::Nest nest(r);
    std::size_t n = r.read_count(1);
    V out;
    // The count comes from the input, so the space reserved up front stops at 4096 elements. For a
    // count of 1,000,000 the vector grows as elements are actually read.
    out.reserve(n < 4096 ? n : 4096);
    for (std::size_t i = 0; i < n; ++i) out.push_back(dec<typename V::value_type>(r));
    return out;
  } else if constexpr (is_optional_v<V>) {
    if (!r.read_option_tag()) return V{};
    return V{dec<typename V::value_type>(r)};
  } else if constexpr (is_pair_v<V>) {
    auto a = dec<typename V::first_type>(r);
    auto b = dec<typename V::second_type>(r);
    return V{std::move(a), std::move(b)};
  } else if constexpr (std::is_same_v<V, TensorIndex>) {
    return TensorIndex(r.read_u64());
  } else if constexpr (std::is_same_v<V, PassId>) {
    return PassId{r.read_u64()};
  } else if constexpr (std::is_same_v<V, AxisIndex>) {
    return AxisIndex(r.read_u8());
  } else if constexpr (kOwnCodec<V>) {
    return compact::read<V>(r);
  } else if constexpr (std::is_same_v<V, PadValue>) {
    // The bounds of PadValue and LayoutConversionType are literals, unlike those from read_enum:
    // adding an enumerator to either means raising the number here too.
    return PadValue(static_cast<PadValue::Value>(r.read_variant_index(2)));
  } else if constexpr (std::is_same_v<V, LayoutConversionType>) {
    return LayoutConversionType(static_cast<LayoutConversionType::Value>(r.read_variant_index(4)));
  } else if constexpr (std::is_same_v<V, UsizePair>) {
    UsizePair p;
    p.first = r.read_u64();
    p.second = r.read_u64();
    return p;
  } else if constexpr (std::is_same_v<V, Padding>) {
    Padding p;
    p.top = r.read_u64(); p.left = r.read_u64(); p.bottom = r.read_u64(); p.right = r.read_u64();
    return p;
  } else if constexpr (std::is_same_v<V, HeightWidth>) {
    HeightWidth p;
    p.height = r.read_u64(); p.width = r.read_u64();
    return p;
  } else if constexpr (std::is_same_v<V, GeneralPadding>) {
    GeneralPadding p;
    p.begin = r.read_u64(); p.end = r.read_u64();
    return p;
  } else if constexpr (std::is_same_v<V, Clipping>) {
    Clipping c;
    c.min = r.read_f64(); c.max = r.read_f64();
    return c;
  } else if constexpr (std::is_same_v<V, Buffer>) {
    std::size_t n = r.read_count(1);
    const uint8_t* p = r.take(n);
    return Buffer::from_slice<uint8_t>(std::span<const uint8_t>(p, n));
  } else if constexpr (std::is_same_v<V, BroadcastType>) {
    auto k = static_cast<BroadcastType::Kind>(r.read_variant_index(3));
    BroadcastType b;
    b.kind = k;
    // For the other kinds no index was written; reading one would consume the start of the next
    // field.
    if (k == BroadcastType::Kind::Custom) b.snoop_bitmap = TensorIndex(r.read_u64());
    return b;
  } else if constexpr (std::is_same_v<V, SubGraph>) {
    compact::Reader::Nest nest(r);
    SubGraph g;
    // The counterpart of the zero written by enc; a non-zero count is refused before anything else
    // of the sub-graph is read.
    if (r.read_count(8) != 0) {
      throw npu::Error("the compact form of a sub-graph's tensors is not available");
    }
    g.inputs = dec<std::vector<TensorIndex>>(r);
    g.outputs = dec<std::vector<TensorIndex>>(r);
    // 12 is the size of the smallest encoded operator: 8 bytes of name length plus 4 of kind, with
    // no fields.
    std::size_t n = r.read_count(12);
    // Goes back through the option's kind table, so a sub-graph may hold operators that are
    // sub-graphs themselves.
    for (std::size_t i = 0; i < n; ++i) g.operators.operators.push_back(Operator::deserialize(r));
    return g;
  } else if constexpr (std::is_same_v<V, AtenOperator>) {
    uint32_t k = r.read_variant_index(3);
    if (k == 0) return AtenOperator{AtenOperator::Noop{}};
    if (k == 1) return AtenOperator{AtenOperator::AddTensor{}};
    // Reached for index 2 alone. Scalar index 0 leaves the default-constructed scalar in place.
    uint32_t s = r.read_variant_index(3);
    AtenScalar scalar;
    if (s == 1) scalar.inner = AtenScalar::Int{static_cast<int64_t>(r.read_u64())};
    if (s == 2) scalar.inner = AtenScalar::Float{r.read_f64()};
    return AtenOperator{AtenOperator::AddScalar{scalar}};
  } else if constexpr (std::is_same_v<V, PrimitiveOperator>) {
    using PK = PrimitiveOperator::Kind;
    PrimitiveOperator p;
    p.kind = static_cast<PK>(r.read_variant_index(PrimitiveOperator::kKindCount));
    if (p.kind == PK::Broadcast || p.kind == PK::Permute || p.kind == PK::Reduce) p.axes = dec<std::vector<uint64_t>>(r);
    if (p.kind == PK::Reduce) p.op_kind = static_cast<BinaryOpKind>(r.read_variant_index(6));
    return p;
  } else {
    static_assert(sizeof(V) == 0, "no compact form for this field type");
  }
}

// Reads the fields of kind K's record, in table order, into an option.
template <class K>
OperatorOption read_kind(compact::Reader& r) {
  // Value-initialised first, then overwritten field by field in the order enc_option wrote them.
  K k{};
  K::walk_fields(DecField{r}, k);
  return OperatorOption(std::move(k));
}

// The records of the boxed kinds (tensor units, commands, contractions, pass programs) hold the
// deepest field types: their readers are instantiated in operator_compact_read_tu.cc only, so
// that neither reading unit costs as much as both did together.
#define NPU_OP_EXTERN_READ_BOXED(Name) extern template OperatorOption read_kind<op::Name>(compact::Reader&);
#define NPU_OP_EXTERN_READ_PLAIN(Name)
// NPU_OP_IF_BOXED yields one of the two macros, which is then applied to Name. Boxed kinds get an
// extern declaration that suppresses implicit instantiation; plain kinds expand to nothing and are
// instantiated where used.
#define NPU_OP_EXTERN_READ(Name, ...) \
  NPU_OP_IF_BOXED(Name, NPU_OP_EXTERN_READ_BOXED, NPU_OP_EXTERN_READ_PLAIN)(Name)
NPU_OPERATOR_KINDS(NPU_OP_EXTERN_READ)
#undef NPU_OP_EXTERN_READ
#undef NPU_OP_EXTERN_READ_PLAIN
#undef NPU_OP_EXTERN_READ_BOXED

}  // namespace npu_ir::compact_codec
