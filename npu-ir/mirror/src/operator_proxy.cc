// The operator messages' codec (the oneof over the 130 members) and the conversions of
// operators, operator groups and sub-graphs.
#include "npu_ir/operator_proxy.h"

#include "member.h"
#include "npu_ir_common/tensor_proto.h"

namespace npu_ir::proxy::operator_ {

namespace detail {

// Declares the specializations defined in other units, so that ops_of links to them; the primary
// template has no definition.
template <>
const MemberOps* member_part_table<0>();
template <>
const MemberOps* member_part_table<1>();
template <>
const MemberOps* member_part_table<2>();

const MemberOps& ops_of(OperatorKind k) {
  const auto i = static_cast<std::size_t>(k);
  // Boxed kinds hold null entries in the part tables, so they must be resolved before the lookup
  // below.
  if (kKindBoxed[i]) {
    if (k == OperatorKind::OstrelCommand) return *ostrel_command_member();
    if (k == OperatorKind::LowLevelPassOps) return *pass_ops_member();
    if (k == OperatorKind::VantorinCommand) return *vantorin_command_member();
    if (k == OperatorKind::LowLevelTuOps) return *tu_ops_member();
    if (k == OperatorKind::LowLevelTuContraction) return *tu_contraction_member();
    throw npu::Panic("no member message for the program-carrying kind " + std::string(kind_name(k)));
  }
  static const MemberOps* const parts[kPartCount] = {member_part_table<0>(), member_part_table<1>(),
                                                     member_part_table<2>()};
  // Finds the part holding the kind, then indexes relative to its start. Kind 50 passes bound 44
  // but not 88, giving part 1, entry 6. The loop relies on i being below kOperatorKindCount, the
  // last bound.
  std::size_t p = 0;
  while (i >= kPartBounds[p + 1]) ++p;
  return parts[p][i - kPartBounds[p]];
}

}  // namespace detail

using detail::named;
using npu_utils::ProxyError;

// ---- the oneof ----

void OperatorOption::merge_field(uint32_t number, pb::WireType wt, pb::Cursor& c, uint32_t budget) {
  // A member's field number is its kind plus one. Other numbers are skipped and leave the current
  // member as it was.
  if (number < 1 || number > kOperatorKindCount) return pb::skip_field(wt, number, c, budget);
  pb::field_context(record_name, "inner", [&] {
    pb::check_wire_type(pb::WireType::LengthDelimited, wt);
    // A repeat of the member already held merges into it, as protobuf asks of a oneof, so fields
    // read earlier survive unless overwritten.
    if (inner && inner->tag() == number) {
      pb::merge_nested(*inner, c, budget);
      return;
    }
    // A different member replaces the held one only after it has decoded fully; if decoding
    // throws, inner still holds the previous member.
    std::unique_ptr<Member> fresh = detail::ops_of(static_cast<OperatorKind>(number - 1)).make();
    pb::merge_nested(*fresh, c, budget);
    inner = std::move(fresh);
  });
}

void OperatorOption::encode_raw(pb::Bytes& out) const {
  if (!inner) return;
  pb::encode_key(inner->tag(), pb::WireType::LengthDelimited, out);
  // The length prefix must equal the bytes encode_raw appends next, so a member's encoded_len and
  // encode_raw have to change together.
  pb::encode_varint(inner->encoded_len(), out);
  inner->encode_raw(out);
}

uint64_t OperatorOption::encoded_len() const {
  if (!inner) return 0;
  const uint64_t body = inner->encoded_len();
  // Key, length prefix and body: tag 1 with a 5-byte body gives 1 + 1 + 5 = 7.
  return pb::add_len(pb::add_len(pb::key_len(inner->tag()), pb::varint_len(body)), body);
}

// Members are compared through their encoding, which spares a comparison per kind. An unset option
// encodes to nothing, while a set one writes at least its key and length, so the two differ.
bool operator==(const OperatorOption& a, const OperatorOption& b) {
  pb::Bytes x, y;
  a.encode_raw(x);
  b.encode_raw(y);
  return x == y;
}

uint64_t encoded_len(const Operator& m) { return pb::encoded_len(m); }

// ---- IR to message ----

OperatorOption option_to_mirror(npu_ir::OperatorOption option) {
  OperatorOption m;
  // The kind is read before the option is moved away, since of_ir expects an option of exactly the
  // kind whose entry was chosen.
  const OperatorKind k = option.kind();
  m.inner = detail::ops_of(k).of_ir(std::move(option));
  return m;
}

Operator to_mirror(npu_ir::Operator op) {
  Operator m;
  m.option = named("option", [&] { return option_to_mirror(std::move(op.option)); });
  m.name = std::move(op.name);
  return m;
}

std::vector<Operator> operators_to_mirror(std::vector<npu_ir::Operator> operators) {
  std::vector<Operator> out;
  out.reserve(operators.size());
  // The first failing operator ends the list; the error carries the list's name but no position.
  named("operators", [&] {
    for (npu_ir::Operator& op : operators) out.push_back(to_mirror(std::move(op)));
  });
  return out;
}

SubGraph subgraph_to_mirror(npu_ir::SubGraph graph) {
  SubGraph m;
  m.tensors = named("tensors", [&] { return npu_ir_common::tensor_map_to_bytes(std::move(graph.tensors)); });
  m.inputs = named("inputs", [&] { return detail::Field<std::vector<TensorIndex>>::to(std::move(graph.inputs)); });
  m.outputs = named("outputs", [&] { return detail::Field<std::vector<TensorIndex>>::to(std::move(graph.outputs)); });
  // operators_to_mirror already names "operators", so a failure here carries that name twice: once
  // for the group and once for the list inside it.
  m.operators = named("operators", [&] {
    return OperatorGroup{operators_to_mirror(std::move(graph.operators.operators))};
  });
  return m;
}

// ---- message to IR ----

npu_ir::OperatorOption option_from_mirror(std::optional<OperatorOption> m) {
  // An operator message without its option reads as a Noop over tensor 0.
  if (!m) return npu_ir::OperatorOption(op::Noop{});
  // Unlike an absent option, one that is present with no member set is an error.
  if (!m->inner) throw ProxyError::empty_object(std::string(kOperatorOptionPath));
  try {
    return std::move(*m->inner).into_ir();
  } catch (const ProxyError& e) {
    // into_ir has already named the failing field; this adds the option's path around it.
    throw ProxyError::try_from_error(kOperatorOptionPath, e);
  }
}

npu_ir::Operator from_mirror(Operator m) {
  npu_ir::OperatorOption option = named("option", [&] { return option_from_mirror(std::move(m.option)); });
  return npu_ir::Operator(std::move(m.name), std::move(option));
}

std::vector<npu_ir::Operator> operators_from_mirror(std::vector<Operator> ms) {
  // The failing operator's error as it is: each caller names the list after its own field.
  std::vector<npu_ir::Operator> out;
  out.reserve(ms.size());
  for (Operator& m : ms) out.push_back(from_mirror(std::move(m)));
  return out;
}

npu_ir::SubGraph subgraph_from_mirror(SubGraph m) {
  npu_ir::SubGraph g;
  g.tensors = named("tensors", [&] { return npu_ir_common::tensor_map_from_bytes(m.tensors); });
  // Indices are only widened from 32 bits here, so no field name is attached, unlike the narrowing
  // in subgraph_to_mirror.
  g.inputs = detail::Field<std::vector<TensorIndex>>::from(std::move(m.inputs));
  g.outputs = detail::Field<std::vector<TensorIndex>>::from(std::move(m.outputs));
  // Without a group the sub-graph keeps its default operators.
  if (m.operators) {
    g.operators.operators = named("operators", [&] { return operators_from_mirror(std::move(m.operators->operators)); });
  }
  return g;
}

// ---- operator groups as bytes ----

pb::Bytes operator_group_to_bytes(std::vector<npu_ir::Operator> operators) {
  OperatorGroup g{operators_to_mirror(std::move(operators))};
  pb::Bytes out;
  pb::encode(g, out);
  return out;
}

std::vector<npu_ir::Operator> operator_group_from_bytes(std::span<const uint8_t> bytes) {
  OperatorGroup g;
  try {
    g = pb::decode<OperatorGroup>(bytes);
  } catch (const pb::DecodeError& e) {
    // Malformed bytes thus surface as the same error type as a failed conversion.
    throw ProxyError(e);
  }
  return operators_from_mirror(std::move(g.operators));
}

}  // namespace npu_ir::proxy::operator_
