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

// Identifiers travel as their number.
template <class Tag>
struct Conv<pir::Ident<Tag>, std::uint32_t> {
  static std::uint32_t to(pir::Ident<Tag>&& v) { return Conv<std::uint64_t, std::uint32_t>::to(std::move(v.value)); }
  static pir::Ident<Tag> from(std::uint32_t&& m) { return pir::Ident<Tag>{m}; }
};

// Stored as 0 Int32, 1 Float32: not the in-memory order.
template <>
struct Conv<pir::PoType, std::int32_t> {
  static std::int32_t to(pir::PoType&& t) { return t == pir::PoType::Int32 ? 0 : 1; }
  static pir::PoType from(std::int32_t&& v) {
    if (v == 0) return pir::PoType::Int32;
    if (v == 1) return pir::PoType::Float32;
    throw ProxyError::invalid_ident(std::string(kPoTypePath));
  }
};

template <>
struct Conv<pir::PoValue, pm::PoValue> {
  static pm::PoValue to(pir::PoValue&& v) {
    pm::PoValue out;
    if (v.is_i32()) out.inner.emplace(std::in_place_index<0>, pm::PoValue::PoI32Inner{v.to_i32()});
    else out.inner.emplace(std::in_place_index<1>, pm::PoValue::PoF32Inner{v.to_f32()});
    return out;
  }
  static pir::PoValue from(pm::PoValue&& msg) {
    if (!msg.inner) throw ProxyError::empty_object(std::string(pm::PoValue::path));
    if (msg.inner->index() == 0) return pir::PoValue::from_i32(std::get<0>(*msg.inner).v);
    return pir::PoValue::from_f32(std::get<1>(*msg.inner).v);
  }
};

// A branch's second operand: a message without member is the integer 0.
template <>
struct Conv<std::optional<pir::PoValue>, std::optional<pm::PoValue>> {
  static std::optional<pm::PoValue> to(std::optional<pir::PoValue>&& v) {
    if (!v) return std::nullopt;
    return Conv<pir::PoValue, pm::PoValue>::to(std::move(*v));
  }
  static std::optional<pir::PoValue> from(std::optional<pm::PoValue>&& msg) {
    if (!msg) return std::nullopt;
    if (!msg->inner) return pir::PoValue::from_i32(0);
    return Conv<pir::PoValue, pm::PoValue>::from(std::move(*msg));
  }
};

template <>
struct Conv<std::vector<pir::PoValue>, pm::ConstVector> {
  static pm::ConstVector to(std::vector<pir::PoValue>&& v) {
    return {Conv<std::vector<pir::PoValue>, std::vector<pm::PoValue>>::to(std::move(v))};
  }
  static std::vector<pir::PoValue> from(pm::ConstVector&& msg) {
    return Conv<std::vector<pir::PoValue>, std::vector<pm::PoValue>>::from(std::move(msg.inner));
  }
};

// Member k + 1 carries comparison k with its boundary; member 6 is True.
template <>
struct Conv<pir::InputCmp, pm::InputCmp> {
  static constexpr std::size_t kTrue = static_cast<std::size_t>(pir::InputCmp::Kind::True);
  static pm::InputCmp to(pir::InputCmp&& v) {
    pm::InputCmp out;
    const auto k = static_cast<std::size_t>(v.kind);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((k == I ? (void)out.inner.emplace(std::in_place_index<I>, pm::CmpInner{Conv<pir::PoValue, pm::PoValue>::to(std::move(v.boundary))}) : (void)0), ...);
    }(std::make_index_sequence<kTrue>{});
    if (k == kTrue) out.inner.emplace(std::in_place_index<kTrue>);
    return out;
  }
  static pir::InputCmp from(pm::InputCmp&& msg) {
    if (!msg.inner) throw ProxyError::empty_object(std::string(pm::InputCmp::path));
    const std::size_t k = msg.inner->index();
    if (k == kTrue) return {};
    return named(pm::InputCmp::path, [&] {
      pir::InputCmp out;
      out.kind = static_cast<pir::InputCmp::Kind>(k);
      out.boundary = named("boundary", [&] {
        std::optional<pm::PoValue> boundary;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          ((k == I ? (void)(boundary = std::move(std::get<I>(*msg.inner).boundary)) : (void)0), ...);
        }(std::make_index_sequence<kTrue>{});
        return from_mirror<pir::PoValue, std::optional<pm::PoValue>>(std::move(boundary));
      });
      return out;
    });
  }
};

// A cached operand's branch: a message without member is an empty ValidBranch.
template <>
struct Conv<std::optional<pir::ValidBranchIds>, std::optional<pm::ValidBranchIds>> {
  static std::optional<pm::ValidBranchIds> to(std::optional<pir::ValidBranchIds>&& v) {
    if (!v) return std::nullopt;
    return to_mirror<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(*v));
  }
  static std::optional<pir::ValidBranchIds> from(std::optional<pm::ValidBranchIds>&& msg) {
    if (!msg) return std::nullopt;
    if (!msg->inner) return pir::ValidBranchIds{};
    return from_mirror<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(*msg));
  }
};

// An operand without member is the integer constant 0.
template <>
struct Conv<pir::RhsValue, pm::RhsValue> {
  static pm::RhsValue to(pir::RhsValue&& v) { return oneof_to<pir::RhsValue, pm::RhsValue>(std::move(v)); }
  static pir::RhsValue from(pm::RhsValue&& msg) {
    if (!msg.inner) return pir::RhsValue::constant(pir::PoValue::from_i32(0));
    return oneof_from<pir::RhsValue, pm::RhsValue>(std::move(msg));
  }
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
  static pm::RhsAllocType to(pir::RhsAllocType&& v) { return oneof_to<pir::RhsAllocType, pm::RhsAllocType>(std::move(v)); }
  static pir::RhsAllocType from(pm::RhsAllocType&& msg) {
    if (!msg.inner) return pir::RhsAllocType::automatic();
    return oneof_from<pir::RhsAllocType, pm::RhsAllocType>(std::move(msg));
  }
};
template <>
struct Conv<pir::RhsAllocType, std::optional<pm::RhsAllocType>> {
  static std::optional<pm::RhsAllocType> to(pir::RhsAllocType&& v) {
    return oneof_to<pir::RhsAllocType, pm::RhsAllocType>(std::move(v));
  }
  static pir::RhsAllocType from(std::optional<pm::RhsAllocType>&& msg) {
    if (!msg) return pir::RhsAllocType::automatic();
    return oneof_from<pir::RhsAllocType, pm::RhsAllocType>(std::move(*msg));
  }
};

// ---- program records ----

// A declaration list: always written. Absent, the one declaration that accepts everything.
template <>
struct Conv<std::vector<pir::BranchDecl>, std::optional<pm::BranchDecls>> {
  using List = Conv<std::vector<pir::BranchDecl>, std::vector<pm::BranchDecl>>;
  static std::optional<pm::BranchDecls> to(std::vector<pir::BranchDecl>&& v) { return pm::BranchDecls{List::to(std::move(v))}; }
  static std::vector<pir::BranchDecl> from(std::optional<pm::BranchDecls>&& msg) {
    if (!msg) return {pir::BranchDecl{0, pir::InputCmp{}}};
    return named("decls", [&] { return List::from(std::move(msg->decls)); });
  }
};

// Members in the stored order 1 WithNone, 2 WithLog, 3 WithBranchDecls.
template <>
struct Conv<pir::BranchFetchInfo, pm::BranchFetchInfo> {
  using Decls = Conv<std::vector<pir::BranchDecl>, std::optional<pm::BranchDecls>>;
  static pm::BranchFetchInfo to(pir::BranchFetchInfo&& v) {
    pm::BranchFetchInfo out;
    if (auto* log = std::get_if<pir::branch_fetch_info::WithLog>(&v)) {
      out.inner.emplace(std::in_place_index<1>,
                        pm::BranchFetchInfo::WithLogInner{to_mirror<pir::BranchLogger, pm::BranchLogger>(std::move(log->branch_logger))});
    } else if (auto* decls = std::get_if<pir::branch_fetch_info::WithBranchDecls>(&v)) {
      out.inner.emplace(std::in_place_index<2>, pm::BranchFetchInfo::WithBranchDeclsInner{named("branch_decls", [&] {
                          return Decls::to(std::move(decls->branch_decls));
                        })});
    } else {
      out.inner.emplace(std::in_place_index<0>);
    }
    return out;
  }
  static pir::BranchFetchInfo from(pm::BranchFetchInfo&& msg) {
    if (!msg.inner) throw ProxyError::empty_object(std::string(pm::BranchFetchInfo::path));
    return named(pm::BranchFetchInfo::path, [&]() -> pir::BranchFetchInfo {
      switch (msg.inner->index()) {
        case 0: return pir::branch_fetch_info::WithNone{};
        case 1: return pir::branch_fetch_info::WithLog{named("branch_logger", [&] {
            return from_mirror<pir::BranchLogger, std::optional<pm::BranchLogger>>(std::move(std::get<1>(*msg.inner).branch_logger));
          })};
        default:
          return pir::branch_fetch_info::WithBranchDecls{named("branch_decls", [&] {
            return Decls::from(std::move(std::get<2>(*msg.inner).branch_decls));
          })};
      }
    });
  }
};

// The message has no ALU id of the node's own: a node that names one is refused instead of losing it.
template <>
struct Conv<pir::PassNode, pm::PassNode> {
  static pm::PassNode to(pir::PassNode&& v) {
    if (v.alu_id) {
      throw ProxyError::try_from_error_boxed("alu_id", npu::Error("a pass node's ALU id has no protobuf form"));
    }
    pm::PassNode out;
    out.pass_op = named("pass_op", [&] { return to_mirror<pir::PassOp, std::optional<pm::PassOp>>(std::move(v.pass_op)); });
    out.branches = named("branches", [&] {
      return to_mirror<std::vector<pir::Branch>, std::vector<pm::Branch>>(std::move(v.branches));
    });
    return out;
  }
  static pir::PassNode from(pm::PassNode&& msg) {
    pir::PassNode out;
    out.pass_op = named("pass_op", [&] { return from_mirror<pir::PassOp, std::optional<pm::PassOp>>(std::move(msg.pass_op)); });
    out.branches = named("branches", [&] {
      return from_mirror<std::vector<pir::Branch>, std::vector<pm::Branch>>(std::move(msg.branches));
    });
    if (msg.alu_id) out.alu_id = *msg.alu_id;
    return out;
  }
};

// The message has no custom input or accumulator input: a pass that holds one is refused
// instead of losing it; read back, both are absent.
template <>
struct Conv<pir::Pass, pm::Pass> {
  static pm::Pass to(pir::Pass&& v) {
    if (v.custom_input) {
      throw ProxyError::try_from_error_boxed("custom_input", npu::Error("a pass's custom input has no protobuf form"));
    }
    if (v.vacc_input_info) {
      throw ProxyError::try_from_error_boxed("vacc_input_info",
                                             npu::Error("a pass's accumulator input has no protobuf form"));
    }
    pm::Pass out;
    out.nodes = named("nodes", [&] { return to_mirror<std::vector<pir::PassNode>, std::vector<pm::PassNode>>(std::move(v.nodes)); });
    out.branch_fetch_info = named("branch_fetch_info", [&] {
      return to_mirror<pir::BranchFetchInfo, std::optional<pm::BranchFetchInfo>>(std::move(v.branch_fetch_info));
    });
    out.branch_by_position = named("branch_by_position", [&] {
      return to_mirror<pir::BranchByPosition, std::optional<pm::BranchByPosition>>(std::move(v.branch_by_position));
    });
    out.write_log = named("write_log", [&] { return to_mirror<pir::WriteLog, std::optional<pm::WriteLog>>(std::move(v.write_log)); });
    out.segments = v.segments;
    out.num_branch_ids = v.num_branch_ids;
    return out;
  }
  static pir::Pass from(pm::Pass&& msg) {
    pir::Pass out;
    out.nodes = named("nodes", [&] { return from_mirror<std::vector<pir::PassNode>, std::vector<pm::PassNode>>(std::move(msg.nodes)); });
    out.branch_fetch_info = named("branch_fetch_info", [&] {
      return from_mirror<pir::BranchFetchInfo, std::optional<pm::BranchFetchInfo>>(std::move(msg.branch_fetch_info));
    });
    out.branch_by_position = named("branch_by_position", [&] {
      return from_mirror<pir::BranchByPosition, std::optional<pm::BranchByPosition>>(std::move(msg.branch_by_position));
    });
    out.write_log = named("write_log", [&] { return from_mirror<pir::WriteLog, std::optional<pm::WriteLog>>(std::move(msg.write_log)); });
    out.segments = msg.segments;
    out.num_branch_ids = msg.num_branch_ids;
    return out;
  }
};

}  // namespace npu_ir::proxy::convert
