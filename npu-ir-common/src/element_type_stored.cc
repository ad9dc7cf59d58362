// Stored forms of the element type: the protobuf message both ways and the compact binary form.
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/element_type_proto.h"
#include "npu_utils/compact.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir_common {

namespace {

using npu_utils::ProxyError;
// Moves ElementType between memory and two stored forms. The protobuf path goes through
// proxy::ElementType: to_proxy and try_from_proxy convert, while encode_proto and from_bytes add
// the wire step and turn codec errors into ProxyError. The compact path writes fields directly, so
// serialize, serialized_size and deserialize must agree on field order and widths. Both forms
// identify the kind by its position, so reordering ElementKind or the proxy variant changes what
// stored data means.
constexpr std::string_view kElementTypePath = "crate :: proxy :: element_type :: ElementType";

template <std::size_t I>
using Member = std::variant_alternative_t<I, proxy::ElementType::Inner>;

proxy::QuantizationInfo info_to_proxy(const QuantizationInfo& info) {
  proxy::QuantizationInfo msg;
  for (const auto& p : info.quantization_parameters) msg.quantization_parameters.push_back({p.min, p.max});
  for (auto a : info.axes) msg.axes.push_back(a.to_uint32());
  return msg;
}

// One quantized member message to its record: an absent quantization is boundless.
template <class M>
QuantizationInfo info_from_member(const M& member) {
  if (!member.quantization_info) return QuantizationInfo::boundless();
  try {
    return QuantizationInfo::try_from_proxy(*member.quantization_info);
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error_owned("quantization_info", e);
  }
}

}  // namespace

QuantizationInfo QuantizationInfo::try_from_proxy(const proxy::QuantizationInfo& msg) {
  QuantizationInfo info;
  for (const auto& p : msg.quantization_parameters) info.quantization_parameters.push_back({p.min, p.max});
  for (auto a : msg.axes) {
    // An axis index is narrowed to 8 bits below, so 256 would wrap to 0 and name a different axis.
    if (a > 255) throw ProxyError::try_from_int_error("axes");
    info.axes.push_back(AxisIndex(static_cast<std::uint8_t>(a)));
  }
  return info;
}

proxy::ElementType ElementType::to_proxy() const {
  proxy::ElementType msg;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == variant_index() ? (void)[&] {
       Member<I> member{};
       // Unit members carry no quantization field, so this has to be a compile-time branch.
       if constexpr (!std::is_same_v<Member<I>, proxy::Unit>) member.quantization_info = info_to_proxy(info_);
       msg.inner.emplace(std::in_place_index<I>, std::move(member));
     }() : (void)0), ...);
  }(std::make_index_sequence<kElementKindCount>{});
  return msg;
}

ElementType ElementType::try_from_proxy(const proxy::ElementType& msg) {
  if (!msg.inner) return ElementType::float32();
  const auto kind = static_cast<ElementKind>(msg.inner->index());
  try {
    return std::visit(
        [&]<class M>(const M& member) {
          if constexpr (std::is_same_v<M, proxy::Unit>) {
            return ElementType(kind);
          } else {
            return ElementType(kind, info_from_member(member));
          }
        },
        *msg.inner);
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(kElementTypePath, e);
  }
}

ElementType ElementType::try_from_proxy_field(const std::optional<proxy::ElementType>& field) {
  if (!field) return ElementType::float32();
  // Checked before delegating, because try_from_proxy would accept the empty message as Float32.
  if (!field->inner) throw ProxyError::empty_object(std::string(kElementTypePath));
  return try_from_proxy(*field);
}

void ElementType::encode_proto(std::vector<std::uint8_t>& buf) const {
  try {
    npu_utils::proto::encode(to_proxy(), buf);
  } catch (const npu_utils::proto::EncodeError& e) {
    throw ProxyError(e);
  }
}

std::vector<std::uint8_t> ElementType::to_proto_bytes() const {
  std::vector<std::uint8_t> out;
  encode_proto(out);
  return out;
}

ElementType ElementType::from_bytes(std::vector<std::uint8_t> bytes) {
  proxy::ElementType msg;
  try {
    msg = npu_utils::proto::decode<proxy::ElementType>(bytes);
  } catch (const npu_utils::proto::DecodeError& e) {
    throw ProxyError(e);
  }
  // The input is no longer needed once decoded, so its memory is given up before the conversion
  // builds the result.
  bytes.clear();
  bytes.shrink_to_fit();
  try {
    return try_from_proxy(msg);
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(kElementTypePath, e);
  }
}

// Writes the u32 kind index, then for quantized kinds a u64 parameter count, two f64 per
// parameter, a u64 axis count and one byte per axis. Counts come before their items so the reader
// knows where each list ends.
void ElementType::serialize(npu_utils::compact::Writer& w) const {
  w.put_u32(variant_index());
  if (!is_quantized()) return;
  w.put_u64(info_.quantization_parameters.size());
  for (const auto& p : info_.quantization_parameters) {
    w.put_f64(p.min);
    w.put_f64(p.max);
  }
  w.put_u64(info_.axes.size());
  for (auto a : info_.axes) w.put_u8(a.value);
}

// Mirrors serialize without writing: one parameter and one axis add up to 4 + 8 + 16 + 8 + 1 = 37
// bytes, and an unquantized kind takes 4. A change to the layout in serialize needs the same
// change here.
void ElementType::serialized_size(npu_utils::compact::SizeCounter& s) const {
  s.add(4);
  if (!is_quantized()) return;
  s.add(8);
  for (std::size_t i = 0; i < info_.quantization_parameters.size(); ++i) s.add(16);
  s.add(8);
  s.add(info_.axes.size());
}

ElementType ElementType::deserialize(npu_utils::compact::Reader& r) {
  const auto kind = static_cast<ElementKind>(r.read_variant_index(kElementKindCount));
  // No counts follow an unquantized kind, so reading on would consume bytes that belong to
  // whatever comes next.
  if (!kind_is_quantized(kind)) return ElementType(kind);
  QuantizationInfo info;
  // Counts are checked against the bytes left before anything is reserved.
  std::size_t n = r.read_count(16);
  // The 16 passed above is the stored size of one parameter, two f64; the 1 passed for axes is
  // that of one index.
  info.quantization_parameters.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double min = r.read_f64();
    double max = r.read_f64();
    info.quantization_parameters.push_back({min, max});
  }
  std::size_t m = r.read_count(1);
  info.axes.reserve(m);
  for (std::size_t i = 0; i < m; ++i) info.axes.push_back(AxisIndex(r.read_u8()));
  return ElementType(kind, std::move(info));
}

}  // namespace npu_ir_common

// The one instantiation of these messages' protobuf codec, equality and largest copies.
NPU_ELEMENT_TYPE_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
NPU_ELEMENT_TYPE_MESSAGES(NPU_INSTANTIATE_RECORD_EQUAL)
NPU_DEFINE_COPY_MOVE(npu_ir_common::proxy, ElementType)
