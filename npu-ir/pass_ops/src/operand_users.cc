// Operand-user indexes of pass programs and the hash of their keys.
#include "npu_ir/pass_ops/operand_users.h"

#include "npu_utils/overloaded.h"

namespace npu_ir::pass_ops {

using npu_utils::fx_add;
using npu_utils::Overloaded;

std::size_t RhsIdHash::operator()(const RhsId& id) const {
  std::uint64_t h = fx_add(0, id.inner.index());
  std::visit(Overloaded{
                 [&](const RhsId::Input& v) {
                   h = fx_add(h, v.inner.value);
                   h = fx_add(h, v.base.inner.index());
                   if (const auto* c = std::get_if<RhsAllocType::Custom>(&v.base.inner)) h = fx_add(h, c->base);
                 },
                 [&](const RhsId::Pass& v) { h = fx_add(h, v.inner.value); },
                 [&](const RhsId::VAcc& v) {
                   h = fx_add(h, v.inner.value);
                   h = fx_add(h, v.row_id.value);
                 },
                 [&](const RhsId::ConstVector& v) { h = fx_add(h, v.inner.value); },
                 [&](const RhsId::Interleaved& v) {
                   h = fx_add(h, v.lhs.value);
                   h = fx_add(h, v.rhs.value);
                   h = fx_add(h, v.chunk_size);
                 },
             },
             id.inner);
  return static_cast<std::size_t>(h);
}

OperandUsers loaded_operand_users(const PassOps& ops) {
  OperandUsers users;
  for (std::uint64_t p = 0; p < ops.passes.size(); ++p) {
    for (const PassNode& node : ops.passes[p].nodes) {
      for (const Branch& branch : node.branches) {
        if (!branch.operand) continue;
        if (const auto* load = std::get_if<RhsValue::Load>(&branch.operand->inner)) users[load->id].insert(p);
      }
    }
  }
  return users;
}

OperandUsers custom_input_users(const PassOps& ops) {
  OperandUsers users;
  for (std::uint64_t p = 0; p < ops.passes.size(); ++p) {
    if (ops.passes[p].custom_input) users[*ops.passes[p].custom_input].insert(p);
  }
  return users;
}

}  // namespace npu_ir::pass_ops
