// Conversions of vector pass programs to and from their mirror messages: the field lists drive
// them; the records whose mirror departs from their field list, and the defaults of absent
// messages, are below.
#include "npu_ir/pass_ops_proxy.h"

#include "npu_ir/pass_ops/program.h"
#include "record_convert.h"

namespace npu_ir::proxy::operator_::detail {
#define NPU_PASS_ENUM_PATH(E)                                                       \
  template <>                                                                       \
  struct EnumPath<npu_ir::pass_ops::E> {                                            \
    static constexpr std::string_view path = "crate :: proxy :: pass_ops :: " #E; \
  };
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

namespace ir = npu_ir::pass_ops;
namespace m = npu_ir::proxy::pass_ops;

inline constexpr std::string_view kPoTypePath = "crate :: proxy :: pass_ops :: PoType";

// ---- defaults of absent messages ----

template <>
struct Absent<ir::PassOp> {
  static ir::PassOp make() { return ir::pass_op::Unary{ir::UnOp::Exp}; }
};
template <>
struct Absent<ir::Tile> {
  static ir::Tile make() { return ir::Tile{1, 1, 1}; }
};

// ---- values ----

// Identifiers travel as their number.
template <class Tag>
struct Conv<ir::Ident<Tag>, std::uint32_t> {
  static std::uint32_t to(ir::Ident<Tag>&& v) { return Conv<std::uint64_t, std::uint32_t>::to(std::move(v.value)); }
  static ir::Ident<Tag> from(std::uint32_t&& m) { return ir::Ident<Tag>{m}; }
};

// Stored as 0 Int32, 1 Float32: not the in-memory order.
template <>
struct Conv<ir::PoType, std::int32_t> {
  static std::int32_t to(ir::PoType&& t) { return t == ir::PoType::Int32 ? 0 : 1; }
  static ir::PoType from(std::int32_t&& v) {
    if (v == 0) return ir::PoType::Int32;
    if (v == 1) return ir::PoType::Float32;
    throw ProxyError::invalid_ident(std::string(kPoTypePath));
  }
};

template <>
struct Conv<ir::PoValue, m::PoValue> {
  static m::PoValue to(ir::PoValue&& v) {
    m::PoValue out;
    if (v.is_i32()) out.inner.emplace(std::in_place_index<0>, m::PoValue::PoI32Inner{v.to_i32()});
    else out.inner.emplace(std::in_place_index<1>, m::PoValue::PoF32Inner{v.to_f32()});
    return out;
  }
  static ir::PoValue from(m::PoValue&& msg) {
    if (!msg.inner) throw ProxyError::empty_object(std::string(m::PoValue::path));
    if (msg.inner->index() == 0) return ir::PoValue::from_i32(std::get<0>(*msg.inner).v);
    return ir::PoValue::from_f32(std::get<1>(*msg.inner).v);
  }
};

// A branch's second operand: a message without member is the integer 0.
template <>
struct Conv<std::optional<ir::PoValue>, std::optional<m::PoValue>> {
  static std::optional<m::PoValue> to(std::optional<ir::PoValue>&& v) {
    if (!v) return std::nullopt;
    return Conv<ir::PoValue, m::PoValue>::to(std::move(*v));
  }
  static std::optional<ir::PoValue> from(std::optional<m::PoValue>&& msg) {
    if (!msg) return std::nullopt;
    if (!msg->inner) return ir::PoValue::from_i32(0);
    return Conv<ir::PoValue, m::PoValue>::from(std::move(*msg));
  }
};

template <>
struct Conv<std::vector<ir::PoValue>, m::ConstVector> {
  static m::ConstVector to(std::vector<ir::PoValue>&& v) {
    return {Conv<std::vector<ir::PoValue>, std::vector<m::PoValue>>::to(std::move(v))};
  }
  static std::vector<ir::PoValue> from(m::ConstVector&& msg) {
    return Conv<std::vector<ir::PoValue>, std::vector<m::PoValue>>::from(std::move(msg.inner));
  }
};

// Member k + 1 carries comparison k with its boundary; member 6 is True.
template <>
struct Conv<ir::InputCmp, m::InputCmp> {
  static constexpr std::size_t kTrue = static_cast<std::size_t>(ir::InputCmp::Kind::True);
  static m::InputCmp to(ir::InputCmp&& v) {
    m::InputCmp out;
    const auto k = static_cast<std::size_t>(v.kind);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((k == I ? (void)out.inner.emplace(std::in_place_index<I>, m::CmpInner{Conv<ir::PoValue, m::PoValue>::to(std::move(v.boundary))}) : (void)0), ...);
    }(std::make_index_sequence<kTrue>{});
    if (k == kTrue) out.inner.emplace(std::in_place_index<kTrue>);
    return out;
  }
  static ir::InputCmp from(m::InputCmp&& msg) {
    if (!msg.inner) throw ProxyError::empty_object(std::string(m::InputCmp::path));
    const std::size_t k = msg.inner->index();
    if (k == kTrue) return {};
    return named(m::InputCmp::path, [&] {
      ir::InputCmp out;
      out.kind = static_cast<ir::InputCmp::Kind>(k);
      out.boundary = named("boundary", [&] {
        std::optional<m::PoValue> boundary;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          ((k == I ? (void)(boundary = std::move(std::get<I>(*msg.inner).boundary)) : (void)0), ...);
        }(std::make_index_sequence<kTrue>{});
        return from_mirror<ir::PoValue, std::optional<m::PoValue>>(std::move(boundary));
      });
      return out;
    });
  }
};

// A cached operand's branch: a message without member is an empty ValidBranch.
template <>
struct Conv<std::optional<ir::ValidBranchIds>, std::optional<m::ValidBranchIds>> {
  static std::optional<m::ValidBranchIds> to(std::optional<ir::ValidBranchIds>&& v) {
    if (!v) return std::nullopt;
    return to_mirror<ir::ValidBranchIds, m::ValidBranchIds>(std::move(*v));
  }
  static std::optional<ir::ValidBranchIds> from(std::optional<m::ValidBranchIds>&& msg) {
    if (!msg) return std::nullopt;
    if (!msg->inner) return ir::ValidBranchIds{};
    return from_mirror<ir::ValidBranchIds, m::ValidBranchIds>(std::move(*msg));
  }
};

// An operand without member is the integer constant 0.
template <>
struct Conv<ir::RhsValue, m::RhsValue> {
  static m::RhsValue to(ir::RhsValue&& v) { return oneof_to<ir::RhsValue, m::RhsValue>(std::move(v)); }
  static ir::RhsValue from(m::RhsValue&& msg) {
    if (!msg.inner) return ir::RhsValue::constant(ir::PoValue::from_i32(0));
    return oneof_from<ir::RhsValue, m::RhsValue>(std::move(msg));
  }
};

// Accumulator rows and constant vectors have no operand message that the reader keeps apart
// from a program input, so they are refused rather than written as something else.
template <class IR, class M>
  requires std::is_same_v<IR, ir::RhsId::VAcc> || std::is_same_v<IR, ir::RhsId::ConstVector>
struct Conv<IR, M> {
  static M to(IR&&) {
    throw npu::Error(std::string(IR::record_name) + " operands have no protobuf form");
  }
  static IR from(M&& msg) { return record_from<IR, M>(std::move(msg)); }
};

// An entry of a program's allocation kinds: a message without member is Auto, never a failure.
// Elsewhere (a holder's optional field) an absent message is Auto and one without member fails.
template <>
struct Conv<ir::RhsAllocType, m::RhsAllocType> {
  static m::RhsAllocType to(ir::RhsAllocType&& v) { return oneof_to<ir::RhsAllocType, m::RhsAllocType>(std::move(v)); }
  static ir::RhsAllocType from(m::RhsAllocType&& msg) {
    if (!msg.inner) return ir::RhsAllocType::automatic();
    return oneof_from<ir::RhsAllocType, m::RhsAllocType>(std::move(msg));
  }
};
template <>
struct Conv<ir::RhsAllocType, std::optional<m::RhsAllocType>> {
  static std::optional<m::RhsAllocType> to(ir::RhsAllocType&& v) {
    return oneof_to<ir::RhsAllocType, m::RhsAllocType>(std::move(v));
  }
  static ir::RhsAllocType from(std::optional<m::RhsAllocType>&& msg) {
    if (!msg) return ir::RhsAllocType::automatic();
    return oneof_from<ir::RhsAllocType, m::RhsAllocType>(std::move(*msg));
  }
};

// ---- program records ----

// A declaration list: always written. Absent, the one declaration that accepts everything.
template <>
struct Conv<std::vector<ir::BranchDecl>, std::optional<m::BranchDecls>> {
  using List = Conv<std::vector<ir::BranchDecl>, std::vector<m::BranchDecl>>;
  static std::optional<m::BranchDecls> to(std::vector<ir::BranchDecl>&& v) { return m::BranchDecls{List::to(std::move(v))}; }
  static std::vector<ir::BranchDecl> from(std::optional<m::BranchDecls>&& msg) {
    if (!msg) return {ir::BranchDecl{0, ir::InputCmp{}}};
    return named("decls", [&] { return List::from(std::move(msg->decls)); });
  }
};

// Members in the stored order 1 WithNone, 2 WithLog, 3 WithBranchDecls.
template <>
struct Conv<ir::BranchFetchInfo, m::BranchFetchInfo> {
  using Decls = Conv<std::vector<ir::BranchDecl>, std::optional<m::BranchDecls>>;
  static m::BranchFetchInfo to(ir::BranchFetchInfo&& v) {
    m::BranchFetchInfo out;
    if (auto* log = std::get_if<ir::branch_fetch_info::WithLog>(&v)) {
      out.inner.emplace(std::in_place_index<1>,
                        m::BranchFetchInfo::WithLogInner{to_mirror<ir::BranchLogger, m::BranchLogger>(std::move(log->branch_logger))});
    } else if (auto* decls = std::get_if<ir::branch_fetch_info::WithBranchDecls>(&v)) {
      out.inner.emplace(std::in_place_index<2>, m::BranchFetchInfo::WithBranchDeclsInner{named("branch_decls", [&] {
                          return Decls::to(std::move(decls->branch_decls));
                        })});
    } else {
      out.inner.emplace(std::in_place_index<0>);
    }
    return out;
  }
  static ir::BranchFetchInfo from(m::BranchFetchInfo&& msg) {
    if (!msg.inner) throw ProxyError::empty_object(std::string(m::BranchFetchInfo::path));
    return named(m::BranchFetchInfo::path, [&]() -> ir::BranchFetchInfo {
      switch (msg.inner->index()) {
        case 0: return ir::branch_fetch_info::WithNone{};
        case 1: return ir::branch_fetch_info::WithLog{named("branch_logger", [&] {
            return from_mirror<ir::BranchLogger, std::optional<m::BranchLogger>>(std::move(std::get<1>(*msg.inner).branch_logger));
          })};
        default:
          return ir::branch_fetch_info::WithBranchDecls{named("branch_decls", [&] {
            return Decls::from(std::move(std::get<2>(*msg.inner).branch_decls));
          })};
      }
    });
  }
};

// The message has no ALU id of the node's own: a node that names one is refused instead of losing it.
template <>
struct Conv<ir::PassNode, m::PassNode> {
  static m::PassNode to(ir::PassNode&& v) {
    if (v.alu_id) {
      throw ProxyError::try_from_error_boxed("alu_id", npu::Error("a pass node's ALU id has no protobuf form"));
    }
    m::PassNode out;
    out.pass_op = named("pass_op", [&] { return to_mirror<ir::PassOp, std::optional<m::PassOp>>(std::move(v.pass_op)); });
    out.branches = named("branches", [&] {
      return to_mirror<std::vector<ir::Branch>, std::vector<m::Branch>>(std::move(v.branches));
    });
    return out;
  }
  static ir::PassNode from(m::PassNode&& msg) {
    ir::PassNode out;
    out.pass_op = named("pass_op", [&] { return from_mirror<ir::PassOp, std::optional<m::PassOp>>(std::move(msg.pass_op)); });
    out.branches = named("branches", [&] {
      return from_mirror<std::vector<ir::Branch>, std::vector<m::Branch>>(std::move(msg.branches));
    });
    if (msg.alu_id) out.alu_id = *msg.alu_id;
    return out;
  }
};

// The message has no custom input or accumulator input: a pass that holds one is refused
// instead of losing it; read back, both are absent.
template <>
struct Conv<ir::Pass, m::Pass> {
  static m::Pass to(ir::Pass&& v) {
    if (v.custom_input) {
      throw ProxyError::try_from_error_boxed("custom_input", npu::Error("a pass's custom input has no protobuf form"));
    }
    if (v.vacc_input_info) {
      throw ProxyError::try_from_error_boxed("vacc_input_info",
                                             npu::Error("a pass's accumulator input has no protobuf form"));
    }
    m::Pass out;
    out.nodes = named("nodes", [&] { return to_mirror<std::vector<ir::PassNode>, std::vector<m::PassNode>>(std::move(v.nodes)); });
    out.branch_fetch_info = named("branch_fetch_info", [&] {
      return to_mirror<ir::BranchFetchInfo, std::optional<m::BranchFetchInfo>>(std::move(v.branch_fetch_info));
    });
    out.branch_by_position = named("branch_by_position", [&] {
      return to_mirror<ir::BranchByPosition, std::optional<m::BranchByPosition>>(std::move(v.branch_by_position));
    });
    out.write_log = named("write_log", [&] { return to_mirror<ir::WriteLog, std::optional<m::WriteLog>>(std::move(v.write_log)); });
    out.segments = v.segments;
    out.num_branch_ids = v.num_branch_ids;
    return out;
  }
  static ir::Pass from(m::Pass&& msg) {
    ir::Pass out;
    out.nodes = named("nodes", [&] { return from_mirror<std::vector<ir::PassNode>, std::vector<m::PassNode>>(std::move(msg.nodes)); });
    out.branch_fetch_info = named("branch_fetch_info", [&] {
      return from_mirror<ir::BranchFetchInfo, std::optional<m::BranchFetchInfo>>(std::move(msg.branch_fetch_info));
    });
    out.branch_by_position = named("branch_by_position", [&] {
      return from_mirror<ir::BranchByPosition, std::optional<m::BranchByPosition>>(std::move(msg.branch_by_position));
    });
    out.write_log = named("write_log", [&] { return from_mirror<ir::WriteLog, std::optional<m::WriteLog>>(std::move(msg.write_log)); });
    out.segments = msg.segments;
    out.num_branch_ids = msg.num_branch_ids;
    return out;
  }
};

}  // namespace npu_ir::proxy::convert

namespace npu_ir::proxy::pass_ops {

PassOps to_mirror(npu_ir::pass_ops::PassOps ops) {
  return convert::to_mirror<npu_ir::pass_ops::PassOps, PassOps>(std::move(ops));
}

npu_ir::pass_ops::PassOps from_mirror(PassOps m) {
  return convert::from_mirror<npu_ir::pass_ops::PassOps, PassOps>(std::move(m));
}

}  // namespace npu_ir::proxy::pass_ops
