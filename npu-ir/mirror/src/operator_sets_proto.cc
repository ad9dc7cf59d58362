// The aten and primitive operator messages and their conversions.
#include "npu_ir/operator_sets_proto.h"

#include <optional>
#include <string>
#include <variant>

#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/record.h"

namespace npu_ir {

namespace {

namespace pb = npu_utils::proto;
using npu_utils::ProxyError;
using Unit = pb::UnitMessage;

// These paths label ProxyErrors: the Scalar and BinaryOpKind ones name a type whose message could
// not be read, the two operator ones wrap an error that arose further inside.
constexpr std::string_view kAtenPath = "crate :: proxy :: operator :: AtenOperator";
constexpr std::string_view kScalarPath = "crate :: proxy :: operator :: Scalar";
constexpr std::string_view kPrimitivePath = "crate :: proxy :: operator :: PrimitiveOperator";
constexpr std::string_view kBinaryOpKindPath = "crate :: proxy :: operator :: BinaryOpKind";

namespace aten {
// The sint tag picks protobuf's zigzag form, in which -1 travels as 1 and 1 as 2; dropping it
// would change the bytes.
struct IntInner {
  int64_t value = 0;
  NPU_FIELDS(IntInner, NPU_FIELD(value, 1, npu_utils::sint))
};
struct FloatInner {
  double value = 0;
  NPU_FIELDS(FloatInner, NPU_FIELD(value, 1))
};
// Index 0 is no value, 1 the integer, 2 the float. scalar_from_proxy and aten_to_proto_bytes
// address the members by these indices, so all three must change together.
struct Scalar {
  std::optional<std::variant<Unit, IntInner, FloatInner>> inner;
  NPU_FIELDS(Scalar, NPU_FIELD(inner, 1))
};
struct AddScalarInner {
  std::optional<Scalar> scalar;
  NPU_FIELDS(AddScalarInner, NPU_FIELD(scalar, 1))
};
struct AtenOperator {
  // Unit occurs twice, so its members can be reached by index only; std::get by type would not
  // compile.
  std::optional<std::variant<Unit, Unit, AddScalarInner>> inner;
  NPU_FIELDS(AtenOperator, NPU_FIELD(inner, 1))
};
}  // namespace aten

namespace primitive {
struct AxesInner {
  std::vector<uint64_t> axes;
  NPU_FIELDS(AxesInner, NPU_FIELD(axes, 1))
};
struct ReduceInner {
  std::vector<uint64_t> axes;
  int32_t op_kind = 0;
  NPU_FIELDS(ReduceInner, NPU_FIELD(axes, 1), NPU_FIELD(op_kind, 2))
};
// Members 1..17 in variant order; 3 Broadcast, 10 Permute, 13 Reduce carry data.
struct PrimitiveOperator {
  // The variant index is the member number less one: Broadcast, member 3, sits at index 2 and
  // Reduce, member 13, at 12. The conversions cast between this index and Kind, so both must keep
  // the same order.
  std::optional<std::variant<Unit, Unit, AxesInner, Unit, Unit, Unit, Unit, Unit, Unit, AxesInner, Unit, Unit,
                             ReduceInner, Unit, Unit, Unit, Unit>>
      inner;
  NPU_FIELDS(PrimitiveOperator, NPU_FIELD(inner, 1))
};
}  // namespace primitive

// Turns a DecodeError into a ProxyError, so callers of the two from_bytes functions can handle
// malformed bytes and bad values as one type.
template <class M>
M decode_or_throw(std::span<const uint8_t> bytes) {
  try {
    return pb::decode<M>(bytes);
  } catch (const pb::DecodeError& e) {
    throw ProxyError(e);
  }
}

template <class M>
std::vector<uint8_t> encode_checked(const M& m) {
  pb::Bytes out;
  pb::encode(m, out);  // EncodeError only past the largest buffer
  return out;
}

// An absent message and member 0 both give the default AtenScalar, but a message that is present
// without a member is an error.
AtenScalar scalar_from_proxy(const std::optional<aten::Scalar>& m) {
  if (!m) return {};
  if (!m->inner) throw ProxyError::empty_object(std::string(kScalarPath));
  switch (m->inner->index()) {
    case 0: return {};
    case 1: return AtenScalar{AtenScalar::Int{std::get<1>(*m->inner).value}};
    default: return AtenScalar{AtenScalar::Float{std::get<2>(*m->inner).value}};
  }
}

AtenOperator aten_from_proxy(const aten::AtenOperator& m) {
  // Unlike a scalar, an operator without member is no error: empty input bytes read as the default
  // operator.
  if (!m.inner) return {};
  switch (m.inner->index()) {
    case 0: return {};
    case 1: return AtenOperator{AtenOperator::AddTensor{}};
    default:
      try {
        return AtenOperator{AtenOperator::AddScalar{scalar_from_proxy(std::get<2>(*m.inner).scalar)}};
      } catch (const ProxyError& e) {
        // Labels the failure from the inside out: first the field, then the operator that holds
        // it.
        throw ProxyError::try_from_error(kAtenPath, ProxyError::try_from_error_owned("scalar", e));
      }
  }
}

PrimitiveOperator primitive_from_proxy(primitive::PrimitiveOperator&& m) {
  using K = PrimitiveOperator::Kind;
  PrimitiveOperator out;
  if (!m.inner) return out;
  out.kind = static_cast<K>(m.inner->index());
  // AxesInner occurs twice in the variant, so get_if goes by index. At most one of these three
  // tests matches; for the unit kinds axes and op_kind keep their defaults.
  if (auto* a = std::get_if<2>(&*m.inner)) out.axes = std::move(a->axes);
  if (auto* a = std::get_if<9>(&*m.inner)) out.axes = std::move(a->axes);
  if (auto* r = std::get_if<12>(&*m.inner)) {
    out.axes = std::move(r->axes);
    // The unsigned cast lets one comparison refuse both ends: 6 is too large, and -1 becomes
    // 4294967295. Only 0 to 5 reach the enum cast below.
    if (static_cast<uint32_t>(r->op_kind) > 5) {
      throw ProxyError::try_from_error(
          kPrimitivePath, ProxyError::try_from_error_owned("op_kind", ProxyError::invalid_ident(std::string(kBinaryOpKindPath))));
    }
    out.op_kind = static_cast<BinaryOpKind>(r->op_kind);
  }
  return out;
}

template <std::size_t I, class V, class... A>
void emplace_index(std::optional<V>& v, A&&... a) {
  v.emplace(std::in_place_index<I>, std::forward<A>(a)...);
}

primitive::PrimitiveOperator primitive_to_proxy(const PrimitiveOperator& op) {
  primitive::PrimitiveOperator m;
  const auto k = static_cast<std::size_t>(op.kind);
  // Turns the run-time kind into a compile-time index: the fold tries each I, and only the one
  // equal to k fills the member, whose type decides the payload. Axes are written for Broadcast,
  // Permute and Reduce only. kKindCount may not exceed the variant's size, or
  // variant_alternative_t fails to compile.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((k == I ? [&] {
       using A = std::variant_alternative_t<I, std::remove_reference_t<decltype(*m.inner)>>;
       if constexpr (std::is_same_v<A, primitive::AxesInner>) emplace_index<I>(m.inner, primitive::AxesInner{op.axes});
       else if constexpr (std::is_same_v<A, primitive::ReduceInner>)
         emplace_index<I>(m.inner, primitive::ReduceInner{op.axes, static_cast<int32_t>(op.op_kind)});
       else emplace_index<I>(m.inner);
     }() : (void)0), ...);
  }(std::make_index_sequence<PrimitiveOperator::kKindCount>{});
  return m;
}

}  // namespace

std::vector<uint8_t> aten_to_proto_bytes(const AtenOperator& op) {
  aten::AtenOperator m;
  std::visit([&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, AtenOperator::Noop>) {
      m.inner.emplace(std::in_place_index<0>);
    } else if constexpr (std::is_same_v<V, AtenOperator::AddTensor>) {
      m.inner.emplace(std::in_place_index<1>);
    } else {
      // The scalar message is written even for None, as member 0, so the reader never has to take
      // the absent-message path for bytes made here.
      aten::Scalar s;
      std::visit([&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, AtenScalar::None>) s.inner.emplace(std::in_place_index<0>);
        else if constexpr (std::is_same_v<X, AtenScalar::Int>) s.inner.emplace(std::in_place_index<1>, aten::IntInner{x.value});
        else s.inner.emplace(std::in_place_index<2>, aten::FloatInner{x.value});
      }, v.scalar.inner);
      m.inner.emplace(std::in_place_index<2>, aten::AddScalarInner{std::move(s)});
    }
  }, op.inner);
  return encode_checked(m);
}

AtenOperator aten_from_bytes(std::span<const uint8_t> bytes) {
  // Stands outside the try, so a decoding error leaves without the operator's path; only
  // conversion errors get it.
  auto m = decode_or_throw<aten::AtenOperator>(bytes);
  try {
    return aten_from_proxy(m);
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(kAtenPath, e);
  }
}

std::vector<uint8_t> primitive_to_proto_bytes(const PrimitiveOperator& op) { return encode_checked(primitive_to_proxy(op)); }

PrimitiveOperator primitive_from_bytes(std::span<const uint8_t> bytes) {
  auto m = decode_or_throw<primitive::PrimitiveOperator>(bytes);
  try {
    return primitive_from_proxy(std::move(m));
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(kPrimitivePath, e);
  }
}

}  // namespace npu_ir
