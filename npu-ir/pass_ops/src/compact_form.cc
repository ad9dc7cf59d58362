// Compact binary form of the pass-program records whose stored layout differs from the derived one.
#include <bit>
#include <optional>
#include <utility>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/pass_ops/ve_pass.h"
#include "npu_utils/overloaded.h"

namespace npu_ir::pass_ops {

namespace compact = npu_utils::compact;

namespace {
using npu_utils::Overloaded;
}  // namespace

void PoValue::serialize(compact::Writer& w) const {
  w.put_u32(static_cast<std::uint32_t>(kind_));
  w.put_u32(bits_);
}

void PoValue::serialized_size(compact::SizeCounter& s) const { s.add(8); }

PoValue PoValue::deserialize(compact::Reader& r) {
  const auto kind = static_cast<Kind>(r.read_variant_index(2));
  return PoValue(kind, r.read_u32());
}

void InputCmp::serialize(compact::Writer& w) const {
  w.put_u32(static_cast<std::uint32_t>(kind));
  if (kind != Kind::True) boundary.serialize(w);
}

void InputCmp::serialized_size(compact::SizeCounter& s) const { s.add(kind == Kind::True ? 4 : 12); }

InputCmp InputCmp::deserialize(compact::Reader& r) {
  InputCmp c;
  c.kind = static_cast<Kind>(r.read_variant_index(6));
  if (c.kind != Kind::True) c.boundary = PoValue::deserialize(r);
  return c;
}

namespace {

// The stored kinds of an operand; kind 1 (Cached without its branch field) is only ever read.
enum class StoredRhs : std::uint32_t { Const = 0, Cached = 1, CachedWithBranch = 2, Load = 3 };

// Walks an operand's stored form once for the writer and once for the size counter.
template <class Put>
void put_rhs(const RhsValue& v, Put&& put) {
  std::visit(Overloaded{
                 [&](const RhsValue::Const& c) {
                   put(static_cast<std::uint32_t>(StoredRhs::Const));
                   put(c.v);
                 },
                 [&](const RhsValue::Cached& c) {
                   put(static_cast<std::uint32_t>(StoredRhs::CachedWithBranch));
                   put(c.branch);
                 },
                 [&](const RhsValue::Load& l) {
                   put(static_cast<std::uint32_t>(StoredRhs::Load));
                   put(l.id);
                   put(l.tile);
                   put(l.rest_tiles);
                 },
             },
             v.inner);
}

}  // namespace

void RhsValue::serialize(compact::Writer& w) const {
  put_rhs(*this, [&](const auto& x) { compact::write(w, x); });
}

void RhsValue::serialized_size(compact::SizeCounter& s) const {
  put_rhs(*this, [&](const auto& x) { compact::add_size(s, x); });
}

RhsValue RhsValue::deserialize(compact::Reader& r) {
  compact::Reader::Nest nest(r);
  switch (static_cast<StoredRhs>(r.read_variant_index(4))) {
    case StoredRhs::Const:
      return constant(PoValue::deserialize(r));
    case StoredRhs::Cached:
      return cached();
    case StoredRhs::CachedWithBranch:
      return {Cached{compact::read<std::optional<ValidBranchIds>>(r)}};
    case StoredRhs::Load: {
      Load l;
      l.id = compact::read<RhsId>(r);
      l.tile = compact::read<Tile>(r);
      l.rest_tiles = compact::read<std::vector<Tile>>(r);
      return {std::move(l)};
    }
  }
  throw npu::Panic("stored operand kind out of range");
}

// The variant records' compact forms and debug texts, instantiated here once rather than in
// every unit that includes the program header.
#define NPU_PASS_VARIANT_RECORD(T)                                                                \
  void T::serialize(compact::Writer& w) const { compact::write(w, inner); }                       \
  void T::serialized_size(compact::SizeCounter& s) const { compact::add_size(s, inner); }         \
  T T::deserialize(compact::Reader& r) { return {compact::read<decltype(inner)>(r)}; }            \
  void T::fmt_debug(npu_utils::Formatter& f) const { npu_utils::write_debug(f, inner); }
NPU_PASS_VARIANT_RECORD(RhsAllocType)
NPU_PASS_VARIANT_RECORD(RhsId)
NPU_PASS_VARIANT_RECORD(ValidBranchIds)
#undef NPU_PASS_VARIANT_RECORD

void RhsValue::fmt_debug(npu_utils::Formatter& f) const { npu_utils::write_debug(f, inner); }

}  // namespace npu_ir::pass_ops

namespace npu_utils::compact {

using npu_ir::pass_ops::BranchFetchInfo;
using npu_ir::pass_ops::PoType;
namespace bfi = npu_ir::pass_ops::branch_fetch_info;

PoType Codec<PoType>::read(Reader& r) {
  return r.read_variant_index(2) == 0 ? PoType::Int32 : PoType::Float32;
}

void Codec<PoType>::write(Writer& w, PoType t) { w.put_u32(t == PoType::Int32 ? 0 : 1); }

namespace {

template <class Put>
void put_fetch_info(const BranchFetchInfo& v, Put&& put) {
  if (const auto* log = std::get_if<bfi::WithLog>(&v)) {
    put(std::uint32_t{1});
    put(log->branch_logger);
  } else if (const auto* decls = std::get_if<bfi::WithBranchDecls>(&v)) {
    put(std::uint32_t{2});
    put(decls->branch_decls);
  } else {
    put(std::uint32_t{0});
  }
}

}  // namespace

BranchFetchInfo Codec<BranchFetchInfo>::read(Reader& r) {
  Reader::Nest nest(r);
  switch (r.read_variant_index(3)) {
    case 0:
      return bfi::WithNone{};
    case 1:
      return bfi::WithLog{compact::read<npu_ir::pass_ops::BranchLogger>(r)};
    default:
      return bfi::WithBranchDecls{compact::read<std::vector<npu_ir::pass_ops::BranchDecl>>(r)};
  }
}

void Codec<BranchFetchInfo>::write(Writer& w, const BranchFetchInfo& v) {
  put_fetch_info(v, [&](const auto& x) { compact::write(w, x); });
}

void Codec<BranchFetchInfo>::add_size(SizeCounter& s, const BranchFetchInfo& v) {
  put_fetch_info(v, [&](const auto& x) { compact::add_size(s, x); });
}

}  // namespace npu_utils::compact

// The compact codecs of the records that program.h and ve_pass.h list, instantiated once for every
// unit that stores or reads them.
NPU_RECORDS_PASS_OPS_PROGRAM(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_PASS_OPS_VE_PASS(NPU_INSTANTIATE_COMPACT)
