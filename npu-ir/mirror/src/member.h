// The generic member message of one operator kind: its fields are the kind record's fields in
// declaration order (tag = position + 1), each carried in the mirror type its IR type maps to.
// Reading, writing, sizes and both conversions derive from the kind table's field list.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "field_steps.h"
#include "npu_ir/operator_core.h"
#include "npu_ir/operator_proxy.h"
#include "npu_ir/operator_sets_proto.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir::proxy::operator_::detail {

inline uint32_t narrow_index(const TensorIndex& t) {
  if (t.value > std::numeric_limits<uint32_t>::max()) throw TryFromIntError();
  return static_cast<uint32_t>(t.value);
}

#define NPU_MIRROR_ENUM_PATH(E) NPU_ENUM_PATH("crate :: proxy :: operator :: ", , E)
NPU_MIRROR_ENUM_PATH(CastType)
NPU_MIRROR_ENUM_PATH(DepthToSpaceMode)
NPU_MIRROR_ENUM_PATH(ScatterReductionType)
NPU_MIRROR_ENUM_PATH(ResizeCoordinateTransformationMode)
NPU_MIRROR_ENUM_PATH(ResizeMode)
NPU_MIRROR_ENUM_PATH(ResizeNearestMode)
#undef NPU_MIRROR_ENUM_PATH

// The mirror form of one IR field type: Mirror, to (IR -> mirror) and from (mirror -> IR).
// Conversions throw the bare failure; `named` attaches the field's name.
template <class T>
struct Field;

template <class T>
  requires std::is_same_v<T, bool> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
           std::is_same_v<T, int64_t> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
           std::is_same_v<T, std::string>
struct Field<T> {
  using Mirror = T;
  static Mirror to(T&& v) { return std::move(v); }
  static T from(Mirror&& m) { return std::move(m); }
};

template <>
struct Field<TensorIndex> {
  using Mirror = uint32_t;
  static Mirror to(TensorIndex&& v) { return narrow_index(v); }
  static TensorIndex from(Mirror&& m) { return TensorIndex::from_u32(m); }
};

template <>
struct Field<std::optional<TensorIndex>> {
  using Mirror = std::optional<uint32_t>;
  static Mirror to(std::optional<TensorIndex>&& v) {
    if (!v) return std::nullopt;
    return narrow_index(*v);
  }
  static std::optional<TensorIndex> from(Mirror&& m) {
    if (!m) return std::nullopt;
    return TensorIndex::from_u32(*m);
  }
};

template <>
struct Field<AxisIndex> {
  using Mirror = uint32_t;
  static Mirror to(AxisIndex&& v) { return v.value; }
  static AxisIndex from(Mirror&& m) {
    if (m > 255) throw TryFromIntError();
    return AxisIndex(static_cast<uint8_t>(m));
  }
};

template <class E>
  requires std::is_enum_v<E>
struct Field<E> {
  using Mirror = int32_t;
  static Mirror to(E&& v) { return static_cast<int32_t>(v); }
  static E from(Mirror&& m) { return enum_from_number<E>(m); }
};

template <ByteCarried T>
struct Field<T> {
  using Mirror = pb::Bytes;
  static Mirror to(T&& v) { return v.to_proto_bytes(); }
  static T from(Mirror&& m) {
    if constexpr (requires { T::from_proto_bytes(std::span<const uint8_t>(m)); }) {
      return T::from_proto_bytes(m);
    } else {
      return T::from_bytes(m);
    }
  }
};

template <>
struct Field<AtenOperator> {
  using Mirror = pb::Bytes;
  static Mirror to(AtenOperator&& v) { return aten_to_proto_bytes(v); }
  static AtenOperator from(Mirror&& m) { return aten_from_bytes(m); }
};

template <>
struct Field<PrimitiveOperator> {
  using Mirror = pb::Bytes;
  static Mirror to(PrimitiveOperator&& v) { return primitive_to_proto_bytes(v); }
  static PrimitiveOperator from(Mirror&& m) { return primitive_from_bytes(m); }
};

template <>
struct Field<Buffer> {
  using Mirror = pb::Bytes;
  static Mirror to(Buffer&& v) {
    auto b = v.as_bytes();
    return Mirror(b.begin(), b.end());
  }
  static Buffer from(Mirror&& m) { return npu_ir_common::Storage::from_vec_u8(std::move(m)); }
};

template <>
struct Field<npu_ir::UsizePair> {
  using Mirror = std::optional<operator_::UsizePair>;
  static Mirror to(npu_ir::UsizePair&& v) { return operator_::UsizePair{v.first, v.second}; }
  static npu_ir::UsizePair from(Mirror&& m) {
    if (!m) return {};
    return {m->first, m->second};
  }
};

template <>
struct Field<npu_ir::BroadcastType> {
  using Mirror = std::optional<operator_::BroadcastType>;
  static Mirror to(npu_ir::BroadcastType&& v) {
    operator_::BroadcastType m;
    switch (v.kind) {
      case npu_ir::BroadcastType::Kind::Direct: m.inner.emplace(std::in_place_index<0>); break;
      case npu_ir::BroadcastType::Kind::Transpose: m.inner.emplace(std::in_place_index<1>); break;
      case npu_ir::BroadcastType::Kind::Custom:
        m.inner.emplace(std::in_place_index<2>, CustomInner{named("snoop_bitmap", [&] { return narrow_index(v.snoop_bitmap); })});
        break;
    }
    return m;
  }
  static npu_ir::BroadcastType from(Mirror&& m) {
    if (!m) return npu_ir::BroadcastType::direct();
    if (!m->inner) throw ProxyError::empty_object(std::string(kBroadcastTypePath));
    switch (m->inner->index()) {
      case 0: return npu_ir::BroadcastType::direct();
      case 1: return npu_ir::BroadcastType::transpose();
      default: return npu_ir::BroadcastType::custom(TensorIndex::from_u32(std::get<2>(*m->inner).snoop_bitmap));
    }
  }
};

template <>
struct Field<std::pair<Axis, npu_ir::UsizePair>> {
  using Mirror = AxisSlice;
  static Mirror to(std::pair<Axis, npu_ir::UsizePair>&& v) {
    return AxisSlice{v.first.to_proto_bytes(), Field<npu_ir::UsizePair>::to(std::move(v.second))};
  }
  static std::pair<Axis, npu_ir::UsizePair> from(Mirror&& m) {
    return {Axis::from_proto_bytes(m.k), Field<npu_ir::UsizePair>::from(std::move(m.v))};
  }
};

template <>
struct Field<npu_ir::SubGraph> {
  using Mirror = std::optional<operator_::SubGraph>;
  static Mirror to(npu_ir::SubGraph&& v) { return subgraph_to_mirror(std::move(v)); }
  static npu_ir::SubGraph from(Mirror&& m) {
    if (!m) return {};
    return subgraph_from_mirror(std::move(*m));
  }
};

// Lists: scalar lists unchanged; other lists element by element, the first failure ending the
// list (named after the list by the caller).
template <class E, class A>
struct Field<std::vector<E, A>> {
  using ElemMirror = typename Field<E>::Mirror;
  using Mirror = std::conditional_t<std::is_same_v<E, npu_ir::UsizePair>, std::vector<operator_::UsizePair>,
                                    std::vector<ElemMirror>>;
  static Mirror to(std::vector<E, A>&& v) {
    if constexpr (std::is_same_v<ElemMirror, E>) {
      return std::move(v);
    } else {
      Mirror out;
      out.reserve(v.size());
      for (E& e : v) {
        if constexpr (std::is_same_v<E, npu_ir::UsizePair>) out.push_back({e.first, e.second});
        else out.push_back(Field<E>::to(std::move(e)));
      }
      return out;
    }
  }
  static std::vector<E, A> from(Mirror&& m) {
    if constexpr (std::is_same_v<ElemMirror, E>) {
      return std::move(m);
    } else {
      std::vector<E, A> out;
      out.reserve(m.size());
      for (auto& e : m) {
        if constexpr (std::is_same_v<E, npu_ir::UsizePair>) out.push_back({e.first, e.second});
        else out.push_back(Field<E>::from(std::move(e)));
      }
      return out;
    }
  }
};

// The IR field type of the I-th field of record R.
template <class R, std::size_t I>
using field_type_t = typename std::tuple_element_t<I, decltype(R::template record_fields<R>())>::Type;

// A member message's values: a plain aggregate of one slot per field rather than a std::tuple,
// whose constructors' constraints cost a unit milliseconds per kind (130 kinds).
template <std::size_t I, class T>
struct ValueSlot {
  T value;
};
template <class Seq, class... T>
struct ValueSlots;
template <std::size_t... I, class... T>
struct ValueSlots<std::index_sequence<I...>, T...> : ValueSlot<I, T>... {};
template <std::size_t I, class T>
T& slot(ValueSlot<I, T>& s) {
  return s.value;
}
template <std::size_t I, class T>
const T& slot(const ValueSlot<I, T>& s) {
  return s.value;
}

template <class R, class Seq>
struct MirrorValues;
template <class R, std::size_t... I>
struct MirrorValues<R, std::index_sequence<I...>> {
  using type = ValueSlots<std::index_sequence<I...>, typename Field<field_type_t<R, I>>::Mirror...>;
};

// The name "<Kind>Inner" of a member message.
template <OperatorKind K>
std::string_view inner_name() {
  static const std::string name = std::string(kind_name(K)) + "Inner";
  return name;
}

template <OperatorKind K>
class Inner final : public Member {
 public:
  using R = kind_record_t<K>;
  static constexpr auto kFields = R::template record_fields<R>();
  static constexpr std::size_t N = std::tuple_size_v<decltype(kFields)>;
  using Seq = std::make_index_sequence<N>;
  // Field names by position, for naming a failing field.
  static constexpr auto kNames = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{npu_utils::field_at<I>(kFields).name...};
  }(Seq{});
  typename MirrorValues<R, Seq>::type values{};

  uint32_t tag() const override { return static_cast<uint32_t>(K) + 1; }

  // One handler per member message rather than one per field: a failure names its field by
  // its number.
  void merge_field(uint32_t number, pb::WireType wt, pb::Cursor& c, uint32_t budget) override {
    if (number == 0 || number > N) {
      pb::skip_field(wt, number, c, budget);
      return;
    }
    try {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((number == I + 1 ? pb::merge_value_field(slot<I>(values), wt, c, budget) : (void)0), ...);
      }(Seq{});
    } catch (pb::DecodeError& e) {
      e.push(inner_name<K>(), kNames[number - 1]);
      throw;
    }
  }

  void encode_raw(pb::Bytes& out) const override {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (pb::encode_value_field(static_cast<uint32_t>(I + 1), slot<I>(values), out), ...);
    }(Seq{});
  }

  uint64_t encoded_len() const override {
    uint64_t n = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((n = pb::add_len(n, pb::value_field_len(static_cast<uint32_t>(I + 1), slot<I>(values)))), ...);
    }(Seq{});
    return n;
  }

  std::unique_ptr<Member> clone() const override { return std::make_unique<Inner>(*this); }

  npu_ir::OperatorOption into_ir() && override {
    R rec{};
    [[maybe_unused]] std::size_t at = 0;
    try {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((at = I, npu_utils::field_at<I>(kFields).get(rec) = Field<field_type_t<R, I>>::from(std::move(slot<I>(values)))),
         ...);
      }(Seq{});
    } catch (...) {
      npu_utils::rethrow_in_field(kNames[at], npu_utils::FieldFailures::AnyIntNamed);
    }
    return npu_ir::OperatorOption(std::move(rec));
  }

  static std::unique_ptr<Member> of_ir(npu_ir::OperatorOption&& option) {
    R& rec = *option.get_if<R>();
    auto m = std::make_unique<Inner>();
    [[maybe_unused]] std::size_t at = 0;
    try {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((at = I, slot<I>(m->values) = Field<field_type_t<R, I>>::to(std::move(npu_utils::field_at<I>(kFields).get(rec)))),
         ...);
      }(Seq{});
    } catch (...) {
      npu_utils::rethrow_in_field(kNames[at], npu_utils::FieldFailures::AnyIntNamed);
    }
    return m;
  }
};

// The two per-kind entry points of the dispatch tables.
struct MemberOps {
  std::unique_ptr<Member> (*make)();
  std::unique_ptr<Member> (*of_ir)(npu_ir::OperatorOption&&);
};

template <OperatorKind K>
constexpr MemberOps member_ops() {
  return {[]() -> std::unique_ptr<Member> { return std::make_unique<Inner<K>>(); }, &Inner<K>::of_ir};
}

// A table over the kinds [Begin, End): the boxed (program-carrying) kinds get null entries and
// are served by their own table.
template <std::size_t Begin, std::size_t End>
constexpr std::array<MemberOps, End - Begin> member_table() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<MemberOps, End - Begin>{[] {
      constexpr auto k = static_cast<OperatorKind>(Begin + I);
      if constexpr (kind_boxed_v<k>) return MemberOps{nullptr, nullptr};
      else return member_ops<k>();
    }()...};
  }(std::make_index_sequence<End - Begin>{});
}

// The parts of the kind table, each defined in its own translation unit.
inline constexpr std::size_t kPartBounds[] = {0, 44, 88, kOperatorKindCount};
inline constexpr std::size_t kPartCount = 3;
template <std::size_t Part>
const MemberOps* member_part_table();  // entries for kinds kPartBounds[Part]..
// The entry of a boxed kind, or null.
const MemberOps* boxed_member(OperatorKind k);

// The entries of the program-carrying kinds whose programs have mirror messages.
const MemberOps* ostrel_command_member();
const MemberOps* pass_ops_member();
const MemberOps* vantorin_command_member();
const MemberOps* tu_ops_member();
const MemberOps* tu_contraction_member();

// The entry of any kind.
const MemberOps& ops_of(OperatorKind k);

}  // namespace npu_ir::proxy::operator_::detail
