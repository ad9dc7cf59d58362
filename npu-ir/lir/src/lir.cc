// The low-level IR record: instructions, the checks of a program read from outside and the
// runtime's queries.
#include "npu_ir/lir.h"

#include <algorithm>
#include <string>

#include "npu_ir/graph_verify.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_utils/compact.h"
#include "npu_utils/error.h"
#include "npu_utils/overloaded.h"
#include "npu_utils/toolchain_error.h"
#include "npu_utils/try_get.h"

namespace npu_ir {

namespace {

namespace compact = npu_utils::compact;

}  // namespace

// ---------------------------------------------------------------- Instruction

std::vector<TensorIndex> Instruction::loaded_tensors() const {
  if (const auto* load = std::get_if<Load>(&inner)) return {load->input};
  if (const auto* op = std::get_if<Operator>(&inner)) {
    if (op->option.is(OperatorKind::TensorDmaGather)) return op->option.inputs();
  }
  return {};
}

std::string_view Instruction::label() const {
  return std::visit(npu_utils::Overloaded{
                        [](const Operator& op) { return op.option.variant_name(); },
                        [](const Load&) { return std::string_view("Load"); },
                        [](const Store&) { return std::string_view("Store"); },
                        [](const Barrier&) { return std::string_view("Barrier"); },
                    },
                    inner);
}

void Instruction::serialize(compact::Writer& w) const { compact::write(w, inner); }
void Instruction::serialized_size(compact::SizeCounter& s) const { compact::add_size(s, inner); }
Instruction Instruction::deserialize(compact::Reader& r) {
  return Instruction{compact::read<decltype(Instruction::inner)>(r)};
}

Instruction::Instruction(Operator op) : inner(std::move(op)) {}
Instruction::Instruction(Load load) : inner(load) {}
Instruction::Instruction(Store store) : inner(store) {}
Instruction::Instruction(Barrier barrier) : inner(barrier) {}
Instruction::Instruction(std::variant<Operator, Load, Store, Barrier> step) : inner(std::move(step)) {}

// ---------------------------------------------------------------- queries

TensorIndexSet Execution::dram_inputs(const TensorMap& tensors) const {
  TensorIndexSet stored;
  for (const Instruction& i : instructions) {
    if (const auto* store = std::get_if<Store>(&i.inner)) stored.insert(store->output);
  }
  TensorIndexSet out;
  for (const Instruction& i : instructions) {
    for (TensorIndex t : i.loaded_tensors()) {
      if (stored.contains(t)) continue;
      if (tensors.try_get(t).has_data()) continue;
      out.insert(t);
    }
  }
  return out;
}

const Execution& LowLevelIr::execution(PeIndex pe, ExecutionIndex execution) const {
  // Profile records come from the device, so their indexes are checked like any outside input.
  return npu_utils::try_get(npu_utils::try_get(pe_executions, pe).executions, execution);
}

TensorIndexSet LowLevelIr::execution_dram_inputs(PeIndex pe, ExecutionIndex execution) const {
  return this->execution(pe, execution).dram_inputs(tensors);
}

TensorIndexSet LowLevelIr::stored_tensors() const {
  TensorIndexSet out;
  for (const PeExecution& p : pe_executions) {
    for (const Execution& e : p.executions) {
      for (const Instruction& i : e.instructions) {
        if (const auto* store = std::get_if<Store>(&i.inner)) out.insert(store->output);
      }
    }
  }
  return out;
}

ProducerMap LowLevelIr::producers() const {
  ProducerMap out;
  for (uint64_t p = 0; p < pe_executions.size(); ++p) {
    const auto& executions = pe_executions[p].executions;
    for (uint64_t e = 0; e < executions.size(); ++e) {
      const auto& instructions = executions[e].instructions;
      for (uint64_t n = 0; n < instructions.size(); ++n) {
        const InstructionPosition at{PeIndex{p}, ExecutionIndex{e}, n};
        const auto& inner = instructions[n].inner;
        if (const auto* op = std::get_if<Operator>(&inner)) {
          out.insert_or_assign(op->option.first_output(), at);
        } else if (const auto* load = std::get_if<Load>(&inner)) {
          out.insert_or_assign(load->output, at);
        }
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- reference check

void LowLevelIr::check_references() const {
  auto need = [&](TensorIndex t) {
    if (!tensors.contains(t)) {
      throw npu::Error("the low-level IR names tensor " + t.to_string() + ", which is not in its tensor map");
    }
  };
  auto need_op = [&](const Operator& op) {
    // A sub-graph's body names tensors of its own map; its outer inputs and outputs still count.
    for (TensorIndex t : op.option.inputs()) need(t);
    for (TensorIndex t : op.option.outputs()) need(t);
  };
  auto need_keys = [&](const UnitAddressMap& m) {
    for (const auto& [t, unused] : m) need(t);
  };
  for (const auto* list : {&inputs, &outputs, &static_tensors}) {
    for (TensorIndex t : *list) need(t);
  }
  for (const auto& [t, unused] : address_map) need(t);
  for (const PeExecution& p : pe_executions) {
    need_keys(p.static_tensors);
    for (const Execution& e : p.executions) {
      for (const auto* m : {&e.address_map, &e.trf_address_map, &e.vrf_address_map, &e.acc_address_map,
                            &e.vacc_address_map}) {
        need_keys(*m);
      }
      for (const Instruction& i : e.instructions) {
        std::visit(npu_utils::Overloaded{
                       [&](const Operator& op) { need_op(op); },
                       [&](const Load& l) { need(l.input), need(l.output); },
                       [&](const Store& s) { need(s.input), need(s.output); },
                       [](const Barrier&) {},
                   },
                   i.inner);
      }
    }
  }
  for (const Operator& op : external_operators) need_op(op);
}

// ---------------------------------------------------------------- verification

namespace {

// Runs `check`; a failure gains the outer layer `what` (a CompileError naming the invalid part).
template <class F>
void with_validity_layer(F&& check, auto&& what) {
  try {
    check();
  } catch (const npu::Panic&) {
    throw;
  } catch (const npu::Error&) {
    npu_utils::ErrorReport r = npu_utils::ErrorReport::from_current();
    r.add_context(npu_utils::CompileError(npu_utils::CompileError::InvalidModel{what() + " failed to pass the validity check"}));
    throw r;
  }
}

}  // namespace

void LowLevelIr::verify() const {
  // Indexes first: the operator rules look every tensor up and must only meet ones that exist.
  check_references();
  for (const auto& [index, tensor] : tensors) {
    const auto check = [&] {
      require_placeable(tensor);
      tensor.element_type().verify_quantization_ranges();
    };
    with_validity_layer(check, [&] { return "tensor " + index.to_string(); });
  }
  for (uint64_t p = 0; p < pe_executions.size(); ++p) {
    const auto& executions = pe_executions[p].executions;
    for (uint64_t e = 0; e < executions.size(); ++e) {
      const auto& instructions = executions[e].instructions;
      for (uint64_t n = 0; n < instructions.size(); ++n) {
        const auto* op = std::get_if<Operator>(&instructions[n].inner);
        if (op == nullptr) continue;
        with_validity_layer([&] { verify_with_report(tensors, *op); }, [&] {
          return "operator '" + op->name + "' at PE " + std::to_string(p) + ", execution " + std::to_string(e) +
                 ", instruction " + std::to_string(n);
        });
      }
    }
  }
  for (uint64_t i = 0; i < external_operators.size(); ++i) {
    const Operator& op = external_operators[i];
    with_validity_layer([&] { verify_with_report(tensors, op); },
                        [&] { return "external operator '" + op.name + "' at index " + std::to_string(i); });
  }
}

}  // namespace npu_ir

NPU_DEFINE_COPY_MOVE(npu_ir, Instruction)
NPU_DEFINE_COPY_MOVE(npu_ir, Execution)
