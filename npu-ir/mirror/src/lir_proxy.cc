// Conversions of low-level instructions to and from their mirror message.
#include "npu_ir/lir_proxy.h"

#include "member.h"

namespace npu_ir::proxy::lir {

using operator_::detail::named;
using operator_::detail::narrow_index;

namespace {

// Shared by Load and Store. The input is narrowed first, so when both indices are too large the
// error names "input". An index of 4294967296 is one past the 32-bit range and makes narrow_index
// throw.
TransferInner transfer_to_mirror(const TensorIndex& input, const TensorIndex& output) {
  TransferInner t;
  t.input = named("input", [&] { return narrow_index(input); });
  t.output = named("output", [&] { return narrow_index(output); });
  return t;
}

// An unnamed operator whose option is what an absent option message reads as, a Noop.
npu_ir::Operator default_operator() { return npu_ir::Operator("", operator_::option_from_mirror(std::nullopt)); }

}  // namespace

Instruction to_mirror(npu_ir::lir::Instruction instruction) {
  Instruction m;
  switch (instruction.index()) {
    // The alternatives sit in the same positions in the IR and mirror variants: 0 operator, 1
    // load, 2 store, 3 barrier. Both conversions select by position, so reordering either variant
    // changes the meaning, and a further alternative would need its own case ahead of the default.
    case 0:
      m.inner.emplace(std::in_place_index<0>, OperatorInner{named("operator", [&] {
                        return operator_::to_mirror(std::move(std::get<0>(instruction)));
                      })});
      break;
    case 1: {
      const auto& load = std::get<1>(instruction);
      m.inner.emplace(std::in_place_index<1>, transfer_to_mirror(load.input, load.output));
      break;
    }
    case 2: {
      const auto& store = std::get<2>(instruction);
      m.inner.emplace(std::in_place_index<2>, transfer_to_mirror(store.input, store.output));
      break;
    }
    default: m.inner.emplace(std::in_place_index<3>);
  }
  return m;
}

npu_ir::lir::Instruction from_mirror(Instruction m) {
  // An instruction with nothing set reads as the default operator instead of failing.
  if (!m.inner) return default_operator();
  return named(Instruction::path, [&]() -> npu_ir::lir::Instruction {
    switch (m.inner->index()) {
      case 0: {
        auto& op = std::get<0>(*m.inner).operator_;
        if (!op) return default_operator();
        return named("operator", [&] { return operator_::from_mirror(std::move(*op)); });
      }
      case 1: {
        const auto& t = std::get<1>(*m.inner);
        return npu_ir::lir::Load{TensorIndex::from_u32(t.input), TensorIndex::from_u32(t.output)};
      }
      case 2: {
        const auto& t = std::get<2>(*m.inner);
        return npu_ir::lir::Store{TensorIndex::from_u32(t.input), TensorIndex::from_u32(t.output)};
      }
      default: return npu_ir::lir::Barrier{};
    }
  });
}

}  // namespace npu_ir::proxy::lir
