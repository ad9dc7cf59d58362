// Protobuf forms of the aten (npu_ir_aten.operator) and primitive (npu_ir_primitive.operator)
// operator sets, which the kinds Aten and Primitive carry as the bytes of one message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir/operator_sets.h"

namespace npu_ir {

// The encoded AtenOperator message (cannot fail in practice: ProxyError's encode kind).
std::vector<uint8_t> aten_to_proto_bytes(const AtenOperator& op);
// Decodes and converts; malformed bytes give ProxyError's decode kind; a scalar without member
// gives TryFromError "crate :: proxy :: operator :: AtenOperator" (twice) > "scalar" >
// EmptyObject "crate :: proxy :: operator :: Scalar". No member reads as Noop.
AtenOperator aten_from_bytes(std::span<const uint8_t> bytes);

// The encoded PrimitiveOperator message.
std::vector<uint8_t> primitive_to_proto_bytes(const PrimitiveOperator& op);
// Decodes and converts; an op_kind outside 0..5 gives TryFromError
// "crate :: proxy :: operator :: PrimitiveOperator" (twice) > "op_kind" > InvalidIdent
// "crate :: proxy :: operator :: BinaryOpKind". No member reads as Noop.
PrimitiveOperator primitive_from_bytes(std::span<const uint8_t> bytes);

}  // namespace npu_ir
