// Conversions of vector pass programs to and from their mirror messages: the field lists drive
// them; the records whose mirror departs from their field list, and the defaults of absent
// messages, are declared in pass_ops_convert.h and converted here, once for every holder.
#include "npu_ir/pass_ops_proxy.h"

#include "pass_ops_convert.h"

namespace npu_ir::proxy::convert {

// ---- values ----

std::int32_t Conv<pir::PoType, std::int32_t>::to(pir::PoType&& t) { return t == pir::PoType::Int32 ? 0 : 1; }
// Compares instead of casting, since the stored numbers do not follow the enum's own order. A
// number other than 0 or 1, negatives included, is refused.
pir::PoType Conv<pir::PoType, std::int32_t>::from(std::int32_t&& v) {
  if (v == 0) return pir::PoType::Int32;
  if (v == 1) return pir::PoType::Float32;
  throw ProxyError::invalid_ident(std::string(kPoTypePath));
}

// The member index carries the type: 0 for an integer, 1 for a float. A value that is not an i32
// is written through to_f32.
pm::PoValue Conv<pir::PoValue, pm::PoValue>::to(pir::PoValue&& v) {
  pm::PoValue out;
  if (v.is_i32()) out.inner.emplace(std::in_place_index<0>, pm::PoValue::PoI32Inner{v.to_i32()});
  else out.inner.emplace(std::in_place_index<1>, pm::PoValue::PoF32Inner{v.to_f32()});
  return out;
}
// The strict reader: a value without member is an error. Holders that give this case a meaning,
// such as a branch's second operand, must test for it before they call here.
pir::PoValue Conv<pir::PoValue, pm::PoValue>::from(pm::PoValue&& msg) {
  if (!msg.inner) throw ProxyError::empty_object(std::string(pm::PoValue::path));
  if (msg.inner->index() == 0) return pir::PoValue::from_i32(std::get<0>(*msg.inner).v);
  return pir::PoValue::from_f32(std::get<1>(*msg.inner).v);
}

std::optional<pm::PoValue> Conv<std::optional<pir::PoValue>, std::optional<pm::PoValue>>::to(
    std::optional<pir::PoValue>&& v) {
  if (!v) return std::nullopt;
  return Conv<pir::PoValue, pm::PoValue>::to(std::move(*v));
}
std::optional<pir::PoValue> Conv<std::optional<pir::PoValue>, std::optional<pm::PoValue>>::from(
    std::optional<pm::PoValue>&& msg) {
  if (!msg) return std::nullopt;
  // Has to come before the strict conversion, which would throw. The result is an optional that
  // holds 0, so it stays distinct from the absent operand above.
  if (!msg->inner) return pir::PoValue::from_i32(0);
  return Conv<pir::PoValue, pm::PoValue>::from(std::move(*msg));
}

pm::ConstVector Conv<std::vector<pir::PoValue>, pm::ConstVector>::to(std::vector<pir::PoValue>&& v) {
  return {Conv<std::vector<pir::PoValue>, std::vector<pm::PoValue>>::to(std::move(v))};
}
std::vector<pir::PoValue> Conv<std::vector<pir::PoValue>, pm::ConstVector>::from(pm::ConstVector&& msg) {
  return Conv<std::vector<pir::PoValue>, std::vector<pm::PoValue>>::from(std::move(msg.inner));
}

pm::InputCmp Conv<pir::InputCmp, pm::InputCmp>::to(pir::InputCmp&& v) {
  pm::InputCmp out;
  const auto k = static_cast<std::size_t>(v.kind);
  // Turns the run-time kind into a member index: kind 2 fills index 2, which is member 3. The fold
  // stops short of kTrue because that member has no boundary to take. Only the matching step is
  // evaluated, so the boundary is moved once.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((k == I ? (void)out.inner.emplace(std::in_place_index<I>, pm::CmpInner{Conv<pir::PoValue, pm::PoValue>::to(std::move(v.boundary))}) : (void)0), ...);
  }(std::make_index_sequence<kTrue>{});
  // True is written without its boundary, so whatever boundary the record held is not kept.
  if (k == kTrue) out.inner.emplace(std::in_place_index<kTrue>);
  return out;
}
pir::InputCmp Conv<pir::InputCmp, pm::InputCmp>::from(pm::InputCmp&& msg) {
  if (!msg.inner) throw ProxyError::empty_object(std::string(pm::InputCmp::path));
  const std::size_t k = msg.inner->index();
  // Relies on a default InputCmp being the True comparison; the default declaration in the
  // BranchDecls reader relies on the same. A new default there would change what stored programs
  // mean.
  if (k == kTrue) return {};
  return named(pm::InputCmp::path, [&] {
    pir::InputCmp out;
    // The cast holds only while the Kind enumerators and the message members keep the same order.
    out.kind = static_cast<pir::InputCmp::Kind>(k);
    out.boundary = named("boundary", [&] {
      // Each comparison is a separate member, so the fold first moves the boundary of the active
      // one into a single local. One from_mirror call then serves all of them and takes a boundary
      // that was left out as an empty optional.
      std::optional<pm::PoValue> boundary;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((k == I ? (void)(boundary = std::move(std::get<I>(*msg.inner).boundary)) : (void)0), ...);
      }(std::make_index_sequence<kTrue>{});
      return from_mirror<pir::PoValue, std::optional<pm::PoValue>>(std::move(boundary));
    });
    return out;
  });
}

pm::ValidBranchIds Conv<pir::ValidBranchIds, pm::ValidBranchIds>::to(pir::ValidBranchIds&& v) {
  return oneof_to<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(v));
}
pir::ValidBranchIds Conv<pir::ValidBranchIds, pm::ValidBranchIds>::from(pm::ValidBranchIds&& msg,
                                                                       std::string_view path) {
  return oneof_from<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(msg), path);
}

std::optional<pm::ValidBranchIds> Conv<std::optional<pir::ValidBranchIds>, std::optional<pm::ValidBranchIds>>::to(
    std::optional<pir::ValidBranchIds>&& v) {
  if (!v) return std::nullopt;
  return to_mirror<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(*v));
}
std::optional<pir::ValidBranchIds> Conv<std::optional<pir::ValidBranchIds>, std::optional<pm::ValidBranchIds>>::from(
    std::optional<pm::ValidBranchIds>&& msg) {
  if (!msg) return std::nullopt;
  // Keeps three cases apart: no message gives no branch, a message without member gives an empty
  // ValidBranchIds, and one with a member is converted.
  if (!msg->inner) return pir::ValidBranchIds{};
  return from_mirror<pir::ValidBranchIds, pm::ValidBranchIds>(std::move(*msg));
}

pm::RhsValue Conv<pir::RhsValue, pm::RhsValue>::to(pir::RhsValue&& v) {
  return oneof_to<pir::RhsValue, pm::RhsValue>(std::move(v));
}
pir::RhsValue Conv<pir::RhsValue, pm::RhsValue>::from(pm::RhsValue&& msg) {
  // Settled before oneof_from, which treats a message without member as a failure.
  if (!msg.inner) return pir::RhsValue::constant(pir::PoValue::from_i32(0));
  return oneof_from<pir::RhsValue, pm::RhsValue>(std::move(msg));
}

pm::RhsAllocType Conv<pir::RhsAllocType, pm::RhsAllocType>::to(pir::RhsAllocType&& v) {
  return oneof_to<pir::RhsAllocType, pm::RhsAllocType>(std::move(v));
}
pir::RhsAllocType Conv<pir::RhsAllocType, pm::RhsAllocType>::from(pm::RhsAllocType&& msg) {
  // Only this overload is lenient. The one for an optional field below passes a message without
  // member on to oneof_from, which fails.
  if (!msg.inner) return pir::RhsAllocType::automatic();
  return oneof_from<pir::RhsAllocType, pm::RhsAllocType>(std::move(msg));
}

// The result always holds a message: Auto is written out too, although the reader would also take
// an absent field as Auto.
std::optional<pm::RhsAllocType> Conv<pir::RhsAllocType, std::optional<pm::RhsAllocType>>::to(pir::RhsAllocType&& v) {
  return oneof_to<pir::RhsAllocType, pm::RhsAllocType>(std::move(v));
}
pir::RhsAllocType Conv<pir::RhsAllocType, std::optional<pm::RhsAllocType>>::from(std::optional<pm::RhsAllocType>&& msg) {
  if (!msg) return pir::RhsAllocType::automatic();
  return oneof_from<pir::RhsAllocType, pm::RhsAllocType>(std::move(*msg));
}

// ---- program records ----

pm::PassOp Conv<pir::PassOp, pm::PassOp>::to(pir::PassOp&& v) { return oneof_to<pir::PassOp, pm::PassOp>(std::move(v)); }
// Has no default of its own for a message without member. The Unary Exp of Absent stands for a
// message that is missing altogether.
pir::PassOp Conv<pir::PassOp, pm::PassOp>::from(pm::PassOp&& msg) {
  return oneof_from<pir::PassOp, pm::PassOp>(std::move(msg));
}

namespace {
using DeclList = Conv<std::vector<pir::BranchDecl>, std::vector<pm::BranchDecl>>;
using Decls = Conv<std::vector<pir::BranchDecl>, std::optional<pm::BranchDecls>>;
}  // namespace

std::optional<pm::BranchDecls> Conv<std::vector<pir::BranchDecl>, std::optional<pm::BranchDecls>>::to(
    std::vector<pir::BranchDecl>&& v) {
  // Written even when the list is empty. Left out, an empty list would read back as the one
  // declaration below that accepts everything.
  return pm::BranchDecls{DeclList::to(std::move(v))};
}
std::vector<pir::BranchDecl> Conv<std::vector<pir::BranchDecl>, std::optional<pm::BranchDecls>>::from(
    std::optional<pm::BranchDecls>&& msg) {
  // The default InputCmp is True, which is what makes this single declaration match every input.
  if (!msg) return {pir::BranchDecl{0, pir::InputCmp{}}};
  return named("decls", [&] { return DeclList::from(std::move(msg->decls)); });
}

pm::BranchFetchInfo Conv<pir::BranchFetchInfo, pm::BranchFetchInfo>::to(pir::BranchFetchInfo&& v) {
  pm::BranchFetchInfo out;
  // The record's alternatives are picked by type and the message's by index, so the order in
  // memory need not match the stored one. What is neither a log nor a declaration list falls
  // through to member 1, WithNone.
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
pir::BranchFetchInfo Conv<pir::BranchFetchInfo, pm::BranchFetchInfo>::from(pm::BranchFetchInfo&& msg) {
  // Raised outside named, since the error already carries the type's path.
  if (!msg.inner) throw ProxyError::empty_object(std::string(pm::BranchFetchInfo::path));
  // The return type is spelled out because the cases return three different types, which a lambda
  // could not deduce to one.
  return named(pm::BranchFetchInfo::path, [&]() -> pir::BranchFetchInfo {
    switch (msg.inner->index()) {
      case 0: return pir::branch_fetch_info::WithNone{};
      case 1: return pir::branch_fetch_info::WithLog{named("branch_logger", [&] {
          return from_mirror<pir::BranchLogger, std::optional<pm::BranchLogger>>(std::move(std::get<1>(*msg.inner).branch_logger));
        })};
      default:
        // A missing list is no failure here: Decls::from turns it into the one declaration that
        // accepts everything.
        return pir::branch_fetch_info::WithBranchDecls{named("branch_decls", [&] {
          return Decls::from(std::move(std::get<2>(*msg.inner).branch_decls));
        })};
    }
  });
}

pm::PassNode Conv<pir::PassNode, pm::PassNode>::to(pir::PassNode&& v) {
  // Tested first, so a refused node throws before its operation or branches have been moved out.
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
pir::PassNode Conv<pir::PassNode, pm::PassNode>::from(pm::PassNode&& msg) {
  pir::PassNode out;
  out.pass_op = named("pass_op", [&] { return from_mirror<pir::PassOp, std::optional<pm::PassOp>>(std::move(msg.pass_op)); });
  out.branches = named("branches", [&] {
    return from_mirror<std::vector<pir::Branch>, std::vector<pm::Branch>>(std::move(msg.branches));
  });
  if (msg.alu_id) out.alu_id = *msg.alu_id;
  return out;
}

pm::Pass Conv<pir::Pass, pm::Pass>::to(pir::Pass&& v) {
  // Both refusals come before any field is moved. A pass that holds both inputs reports
  // custom_input, the first one tested.
  if (v.custom_input) {
    throw ProxyError::try_from_error_boxed("custom_input", npu::Error("a pass's custom input has no protobuf form"));
  }
  if (v.vacc_input_info) {
    throw ProxyError::try_from_error_boxed("vacc_input_info",
                                           npu::Error("a pass's accumulator input has no protobuf form"));
  }
  pm::Pass out;
  out.nodes = named("nodes", [&] { return to_mirror<std::vector<pir::PassNode>, std::vector<pm::PassNode>>(std::move(v.nodes)); });
  // The label given to named tells where a nested failure lies. A bad logger, for instance, is
  // reported under branch_logger, then the BranchFetchInfo path, then this field, so the labels
  // should match those of the reader below.
  out.branch_fetch_info = named("branch_fetch_info", [&] {
    return to_mirror<pir::BranchFetchInfo, std::optional<pm::BranchFetchInfo>>(std::move(v.branch_fetch_info));
  });
  out.branch_by_position = named("branch_by_position", [&] {
    return to_mirror<pir::BranchByPosition, std::optional<pm::BranchByPosition>>(std::move(v.branch_by_position));
  });
  out.write_log = named("write_log", [&] { return to_mirror<pir::WriteLog, std::optional<pm::WriteLog>>(std::move(v.write_log)); });
  // These two are assigned as they are, with no conversion step that would need a label.
  out.segments = v.segments;
  out.num_branch_ids = v.num_branch_ids;
  return out;
}
pir::Pass Conv<pir::Pass, pm::Pass>::from(pm::Pass&& msg) {
  pir::Pass out;
  // Each node passes through the PassNode conversion above, and the sub-messages that follow are
  // handed over as optionals, so an absent one is settled by the conversion of its type.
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

}  // namespace npu_ir::proxy::convert

namespace npu_ir::proxy::pass_ops {

// Takes the program by value because the conversion moves its parts out; a caller that still needs
// it passes a copy.
PassOps to_mirror(npu_ir::pass_ops::PassOps ops) {
  return convert::to_mirror<npu_ir::pass_ops::PassOps, PassOps>(std::move(ops));
}

// Consumes the message in the same way. Failures from the nested conversions pass through to the
// caller, and no partly built program is returned.
npu_ir::pass_ops::PassOps from_mirror(PassOps m) {
  return convert::from_mirror<npu_ir::pass_ops::PassOps, PassOps>(std::move(m));
}

}  // namespace npu_ir::proxy::pass_ops
