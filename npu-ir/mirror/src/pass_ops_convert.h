// The conversion steps of vector pass programs and their values, for the translation units that
// convert pass programs or records that hold their parts (the vector-engine pass).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/pass_ops_proxy.h"
#include "record_convert.h"

namespace npu_ir::proxy::operator_::detail {
#define NPU_PASS_ENUM_PATH(E) NPU_ENUM_PATH("crate :: proxy :: pass_ops :: ", npu_ir::pass_ops::, E)
NPU_PASS_ENUM_PATH(TernOp)
NPU_PASS_ENUM_PATH(BinOp)
NPU_PASS_ENUM_PATH(UnOp)
NPU_PASS_ENUM_PATH(LocalReduceOp)
NPU_PASS_ENUM_PATH(GlobalReduceOp)
NPU_PASS_ENUM_PATH(SplitConcatMode)
NPU_PASS_ENUM_PATH(StoreMode)
#undef NPU_PASS_ENUM_PATH
}  // namespace npu_ir::proxy::operator_::detail

namespace npu_ir::proxy::convert {

namespace pir = npu_ir::pass_ops;
namespace pm = npu_ir::proxy::pass_ops;

inline constexpr std::string_view kPoTypePath = "crate :: proxy :: pass_ops :: PoType";

// ---- defaults of absent messages ----

template <>
struct Absent<pir::PassOp> {
  static pir::PassOp make() { return pir::pass_op::Unary{pir::UnOp::Exp}; }
};
template <>
struct Absent<pir::Tile> {
  static pir::Tile make() { return pir::Tile{1, 1, 1}; }
};

// ---- values ----
//
// The pairs below are converted out of line, in pass_ops_proxy.cc: the pass programs and the
// vector-engine pass both hold them, and a header body would instantiate each one's tree in every
// unit that includes this file (build cost).

// Identifiers travel as their number.
template <class Tag>
struct Conv<pir::Ident<Tag>, std::uint32_t> {
  static std::uint32_t to(pir::Ident<Tag>&& v) { return Conv<std::uint64_t, std::uint32_t>::to(std::move(v.value)); }
  static pir::Ident<Tag> from(std::uint32_t&& m) { return pir::Ident<Tag>{m}; }
};

// Stored as 0 Int32, 1 Float32: not the in-memory order.
template <>
struct Conv<pir::PoType, std::int32_t> {
  static std::int32_t to(pir::PoType&& t);
  static pir::PoType from(std::int32_t&& v);
};

template <>
struct Conv<pir::PoValue, pm::PoValue> {
  static pm::PoValue to(pir::PoValue&& v);
  static pir::PoValue from(pm::PoValue&& msg);
};

// A branch's second operand: a message without member is the integer 0.
template <>
struct Conv<std::optional<pir::PoValue>, std::optional<pm::PoValue>> {
  static std::optional<pm::PoValue> to(std::optional<pir::PoValue>&& v);
  static std::optional<pir::PoValue> from(std::optional<pm::PoValue>&& msg);
};

template <>
struct Conv<std::vector<pir::PoValue>, pm::ConstVector> {
  static pm::ConstVector to(std::vector<pir::PoValue>&& v);
  static std::vector<pir::PoValue> from(pm::ConstVector&& msg);
};

// Member k + 1 carries comparison k with its boundary; member 6 is True.
template <>
struct Conv<pir::InputCmp, pm::InputCmp> {
  static constexpr std::size_t kTrue = static_cast<std::size_t>(pir::InputCmp::Kind::True);
  static pm::InputCmp to(pir::InputCmp&& v);
  static pir::InputCmp from(pm::InputCmp&& msg);
};

// A holder in another package may name the type by its own path.
template <>
struct Conv<pir::ValidBranchIds, pm::ValidBranchIds> {
  static pm::ValidBranchIds to(pir::ValidBranchIds&& v);
  static pir::ValidBranchIds from(pm::ValidBranchIds&& msg, std::string_view path = pm::ValidBranchIds::path);
};

// A cached operand's branch: a message without member is an empty ValidBranch.
template <>
struct Conv<std::optional<pir::ValidBranchIds>, std::optional<pm::ValidBranchIds>> {
  static std::optional<pm::ValidBranchIds> to(std::optional<pir::ValidBranchIds>&& v);
  static std::optional<pir::ValidBranchIds> from(std::optional<pm::ValidBranchIds>&& msg);
};

// An operand without member is the integer constant 0.
template <>
struct Conv<pir::RhsValue, pm::RhsValue> {
  static pm::RhsValue to(pir::RhsValue&& v);
  static pir::RhsValue from(pm::RhsValue&& msg);
};

// Accumulator rows and constant vectors have no operand message that the reader keeps apart
// from a program input, so they are refused rather than written as something else.
template <class IR, class M>
  requires std::is_same_v<IR, pir::RhsId::VAcc> || std::is_same_v<IR, pir::RhsId::ConstVector>
struct Conv<IR, M> {
  static M to(IR&&) {
    throw npu::Error(std::string(IR::record_name) + " operands have no protobuf form");
  }
  static IR from(M&& msg) { return record_from<IR, M>(std::move(msg)); }
};

// An entry of a program's allocation kinds: a message without member is Auto, never a failure.
// Elsewhere (a holder's optional field) an absent message is Auto and one without member fails.
template <>
struct Conv<pir::RhsAllocType, pm::RhsAllocType> {
  static pm::RhsAllocType to(pir::RhsAllocType&& v);
  static pir::RhsAllocType from(pm::RhsAllocType&& msg);
};
template <>
struct Conv<pir::RhsAllocType, std::optional<pm::RhsAllocType>> {
  static std::optional<pm::RhsAllocType> to(pir::RhsAllocType&& v);
  static pir::RhsAllocType from(std::optional<pm::RhsAllocType>&& msg);
};

// ---- program records ----

template <>
struct Conv<pir::PassOp, pm::PassOp> {
  static pm::PassOp to(pir::PassOp&& v);
  static pir::PassOp from(pm::PassOp&& msg);
};

// A declaration list: always written. Absent, the one declaration that accepts everything.
template <>
struct Conv<std::vector<pir::BranchDecl>, std::optional<pm::BranchDecls>> {
  static std::optional<pm::BranchDecls> to(std::vector<pir::BranchDecl>&& v);
  static std::vector<pir::BranchDecl> from(std::optional<pm::BranchDecls>&& msg);
};

// Members in the stored order 1 WithNone, 2 WithLog, 3 WithBranchDecls.
template <>
struct Conv<pir::BranchFetchInfo, pm::BranchFetchInfo> {
  static pm::BranchFetchInfo to(pir::BranchFetchInfo&& v);
  static pir::BranchFetchInfo from(pm::BranchFetchInfo&& msg);
};

// The message has no ALU id of the node's own: a node that names one is refused instead of losing it.
template <>
struct Conv<pir::PassNode, pm::PassNode> {
  static pm::PassNode to(pir::PassNode&& v);
  static pir::PassNode from(pm::PassNode&& msg);
};

// The message has no custom input or accumulator input: a pass that holds one is refused
// instead of losing it; read back, both are absent.
template <>
struct Conv<pir::Pass, pm::Pass> {
  static pm::Pass to(pir::Pass&& v);
  static pir::Pass from(pm::Pass&& msg);
};

}  // namespace npu_ir::proxy::convert
