// Protobuf mirror of operators (package npu_ir.operator): the messages Operator, OperatorOption,
// OperatorGroup and SubGraph, the small messages the member messages share, and the conversions
// between them and the IR. The 130 member messages stay behind one interface in the sources.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir {
class Operator;
class OperatorOption;
struct SubGraph;
}  // namespace npu_ir

namespace npu_ir::proxy::operator_ {

namespace pb = npu_utils::proto;

inline constexpr std::string_view kOperatorOptionPath = "crate :: proxy :: operator :: OperatorOption";
inline constexpr std::string_view kBroadcastTypePath = "crate :: proxy :: operator :: BroadcastType";

// One member message of OperatorOption's oneof (`<Kind>Inner`, tag = kind index + 1).
class Member {
 public:
  virtual ~Member() = default;
  virtual uint32_t tag() const = 0;
  virtual void merge_field(uint32_t number, pb::WireType wt, pb::Cursor& c, uint32_t budget) = 0;
  virtual void encode_raw(pb::Bytes& out) const = 0;
  virtual uint64_t encoded_len() const = 0;
  virtual std::unique_ptr<Member> clone() const = 0;
  // The IR option; ProxyError TryFromError named after the first failing field.
  virtual npu_ir::OperatorOption into_ir() && = 0;
};

// The oneof `inner` over the 130 members; null holds no member.
struct OperatorOption {
  static constexpr std::string_view record_name = "OperatorOption";
  std::unique_ptr<Member> inner;

  OperatorOption() = default;
  OperatorOption(const OperatorOption& o) : inner(o.inner ? o.inner->clone() : nullptr) {}
  OperatorOption(OperatorOption&&) noexcept = default;
  OperatorOption& operator=(const OperatorOption& o) {
    if (this != &o) inner = o.inner ? o.inner->clone() : nullptr;
    return *this;
  }
  OperatorOption& operator=(OperatorOption&&) noexcept = default;

  // A member tag twice merges into the held member; another tag replaces it only once its body
  // decoded. Numbers outside 1..130 are skipped.
  void merge_field(uint32_t number, pb::WireType wt, pb::Cursor& c, uint32_t budget);
  void encode_raw(pb::Bytes& out) const;
  uint64_t encoded_len() const;
  // Equal when both encode to the same bytes.
  friend bool operator==(const OperatorOption& a, const OperatorOption& b);
};

struct Operator {
  std::string name;
  std::optional<OperatorOption> option;
  NPU_FIELDS(Operator, NPU_FIELD(name, 1), NPU_FIELD(option, 2))
};

struct OperatorGroup {
  std::vector<Operator> operators;
  NPU_FIELDS(OperatorGroup, NPU_FIELD(operators, 1))
};

// The payload of the kind SubGraph: the field layout of npu_ir.dfg.Graph.
struct SubGraph {
  pb::Bytes tensors;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::optional<OperatorGroup> operators;
  NPU_FIELDS(SubGraph, NPU_FIELD(tensors, 1), NPU_FIELD(inputs, 2), NPU_FIELD(outputs, 3), NPU_FIELD(operators, 4))
};

struct UsizePair {
  uint64_t first = 0;
  uint64_t second = 0;
  NPU_FIELDS(UsizePair, NPU_FIELD(first, 1), NPU_FIELD(second, 2))
};

// k: an encoded Axis message; v: the slice's bounds.
struct AxisSlice {
  pb::Bytes k;
  std::optional<UsizePair> v;
  NPU_FIELDS(AxisSlice, NPU_FIELD(k, 1), NPU_FIELD(v, 2))
};

struct PassTensorIndex {
  uint32_t k = 0;
  uint32_t v = 0;
  NPU_FIELDS(PassTensorIndex, NPU_FIELD(k, 1), NPU_FIELD(v, 2))
};

struct CustomInner {
  uint32_t snoop_bitmap = 0;
  NPU_FIELDS(CustomInner, NPU_FIELD(snoop_bitmap, 1))
};

// oneof inner: 1 Direct, 2 Transpose, 3 Custom.
struct BroadcastType {
  std::optional<std::variant<pb::UnitMessage, pb::UnitMessage, CustomInner>> inner;
  NPU_FIELDS(BroadcastType, NPU_FIELD(inner, 1))
};

// ---- conversions (all failures are npu_utils::ProxyError) ----

// IR to message: a failing option becomes TryFromError "option" (the name is dropped).
Operator to_mirror(npu_ir::Operator op);
// The member of the kind (tag = kind index + 1), fields in order; the first failing field is
// TryFromError named after it.
OperatorOption option_to_mirror(npu_ir::OperatorOption option);
// In order; the first failure is TryFromError "operators" over that operator's failure.
std::vector<Operator> operators_to_mirror(std::vector<npu_ir::Operator> operators);
// tensors, inputs, outputs, operators (always set), each failure named after its field.
SubGraph subgraph_to_mirror(npu_ir::SubGraph graph);

// Message to IR: a failing option becomes TryFromError "option".
npu_ir::Operator from_mirror(Operator m);
// Absent: Noop with input and output 0; no member: EmptyObject naming OperatorOption; a failing
// member: TryFromError naming OperatorOption over the field's failure.
npu_ir::OperatorOption option_from_mirror(std::optional<OperatorOption> m);
// In order; the first failure is that operator's own (TryFromError "option"), which callers
// name after their field ("operators", "external_operators").
std::vector<npu_ir::Operator> operators_from_mirror(std::vector<Operator> ms);
// Absent operators give none; failures named after their field.
npu_ir::SubGraph subgraph_from_mirror(SubGraph m);

// The bytes of an OperatorGroup message holding the operators, and back (a decode failure is
// ProxyError's decode kind; conversion failures as operators_*_mirror).
pb::Bytes operator_group_to_bytes(std::vector<npu_ir::Operator> operators);
std::vector<npu_ir::Operator> operator_group_from_bytes(std::span<const uint8_t> bytes);

// The encoded length of one Operator message body.
uint64_t encoded_len(const Operator& m);

}  // namespace npu_ir::proxy::operator_

// Equality of these records is instantiated once, with their codec (build cost).
#define NPU_RECORDS_OPERATOR_PROXY(X) \
  X(npu_ir::proxy::operator_::Operator) \
  X(npu_ir::proxy::operator_::OperatorGroup) \
  X(npu_ir::proxy::operator_::SubGraph) \
  X(npu_ir::proxy::operator_::UsizePair) \
  X(npu_ir::proxy::operator_::AxisSlice) \
  X(npu_ir::proxy::operator_::PassTensorIndex) \
  X(npu_ir::proxy::operator_::CustomInner) \
  X(npu_ir::proxy::operator_::BroadcastType)
// The messages of this header, each message's codec instantiated once in operator_codec.cc and
// only called elsewhere (build cost). A new message joins this list
// or, with equality, the list above.
#define NPU_OPERATOR_MESSAGES(X) NPU_RECORDS_OPERATOR_PROXY(X) \
  X(npu_ir::proxy::operator_::OperatorOption)
NPU_OPERATOR_MESSAGES(NPU_PROTO_EXTERN_CODEC)

NPU_RECORDS_OPERATOR_PROXY(NPU_EXTERN_RECORD_EQUAL)
