// The "lir" payload: protobuf mirror conversions of the low-level IR and its address maps.
#include "npu_ir/lir_proxy.h"

#include <algorithm>
#include <string>
#include <utility>

#include "npu_ir/aligned_units.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_utils/align.h"
#include "npu_utils/checked.h"
#include "npu_utils/overloaded.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir::lir_proxy {

namespace {

namespace pb = npu_utils::proto;
namespace msg = npu_ir::proxy::lir;
using npu_utils::ProxyError;
using npu_utils::with_context;

std::vector<TensorIndex> widen(const std::vector<uint32_t>& v) {
  std::vector<TensorIndex> out;
  out.reserve(v.size());
  for (uint32_t x : v) out.push_back(TensorIndex::from_u32(x));
  return out;
}

std::vector<uint32_t> narrow(const std::vector<TensorIndex>& v, std::string_view field) {
  std::vector<uint32_t> out;
  out.reserve(v.size());
  for (TensorIndex t : v) out.push_back(npu_utils::narrow_or_throw<uint32_t>(t.value, field));
  return out;
}

// Runs f; any failure other than a ProxyError (alignment, range) is boxed under `field`.
template <class F>
auto boxed(std::string_view field, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ProxyError&) {
    throw;
  } catch (const npu_utils::AlignError& e) {
    throw ProxyError::try_from_error_boxed(std::string(field), e);
  } catch (const npu_utils::TryFromIntError& e) {
    throw ProxyError::try_from_error_boxed(std::string(field), e);
  } catch (const npu::Panic&) {
    throw;
  } catch (const npu::Error& e) {
    throw ProxyError::try_from_error_boxed(std::string(field), e);
  }
}

}  // namespace

// ---------------------------------------------------------------- address maps

std::string_view field_name(UnitMapKind kind) {
  switch (kind) {
    case UnitMapKind::Address: return "address_map";
    case UnitMapKind::StaticTensors: return "static_tensors";
    case UnitMapKind::Trf: return "trf_address_map";
    case UnitMapKind::Vrf: return "vrf_address_map";
    case UnitMapKind::Acc: return "acc_address_map";
    case UnitMapKind::Vacc: return "vacc_address_map";
  }
  throw npu::Panic("unknown address map kind");
}

uint64_t unit_of(UnitMapKind kind, const npu_config::Config& config) {
  const std::string field(field_name(kind));
  uint64_t unit = 0;
  switch (kind) {
    case UnitMapKind::Address:
    case UnitMapKind::StaticTensors: unit = sram_access_unit(config); break;
    case UnitMapKind::Trf:
    case UnitMapKind::Vrf: unit = fetch_unit(config); break;
    case UnitMapKind::Vacc: unit = ve_half_access_unit(config); break;
    case UnitMapKind::Acc:
      // The accumulator unit exists on Vantorin only; a program for another architecture that
      // carries accumulator addresses is refused rather than stopping the process.
      unit = boxed(field, [&] {
        if (config.architecture_kind() != npu_config::ArchitectureKind::Vantorin) {
          throw npu::Error("accumulator addresses need the Vantorin architecture");
        }
        return fp_acc_unit(config);
      });
      break;
  }
  if (unit == 0) {
    throw ProxyError::try_from_error_boxed(field, npu::Error("the hardware configuration gives a unit of 0 bytes"));
  }
  return unit;
}

UnitAddressMap unit_map_from_proxy(const msg::UnitMap& m, UnitMapKind kind, const npu_config::Config& config) {
  UnitAddressMap out;
  if (m.empty()) return out;
  const std::string_view field = field_name(kind);
  const uint64_t unit = unit_of(kind, config);
  const bool reports_unit = kind == UnitMapKind::Address || kind == UnitMapKind::StaticTensors;
  out.reserve(m.size());
  boxed(field, [&] {
    for (const auto& [key, bytes] : m) {
      const uint32_t units = reports_unit ? npu_utils::to_units(bytes, unit) : npu_utils::to_units_u32(bytes, unit);
      out.emplace(TensorIndex::from_u32(key), units);
    }
  });
  return out;
}

msg::UnitMap unit_map_to_proxy(const UnitAddressMap& m, UnitMapKind kind, const npu_config::Config& config) {
  msg::UnitMap out;
  if (m.empty()) return out;
  const std::string_view field = field_name(kind);
  const uint64_t unit = unit_of(kind, config);
  for (const auto& [t, units] : m) {
    const uint32_t key = npu_utils::narrow_or_throw<uint32_t>(t.value, field);
    const auto bytes = npu_utils::try_mul<uint64_t>(units, unit);
    if (!bytes || *bytes > UINT32_MAX) {
      // Values read from a file never get here; a record built in memory may.
      throw ProxyError::try_from_error_boxed(
          std::string(field),
          npu::Error("the address of tensor " + t.to_string() + " does not fit 32 bits in bytes"));
    }
    out.emplace(key, static_cast<uint32_t>(*bytes));
  }
  return out;
}

// ---------------------------------------------------------------- instructions and executions

Instruction instruction_from_proxy(msg::Instruction&& m) {
  if (!m.inner) {
    // An unset instruction reads as an unnamed Noop over tensor 0.
    return Instruction{Operator(proxy::operator_::option_from_mirror(std::nullopt))};
  }
  try {
    return std::visit(npu_utils::Overloaded{
                          [](msg::OperatorInner& o) -> Instruction {
                            return Instruction{with_context("operator", [&] {
                              return proxy::operator_::from_mirror(o.op ? std::move(*o.op) : proxy::operator_::Operator{});
                            })};
                          },
                          [](msg::LoadInner& l) -> Instruction {
                            return Instruction{Load{TensorIndex::from_u32(l.input), TensorIndex::from_u32(l.output)}};
                          },
                          [](msg::StoreInner& s) -> Instruction {
                            return Instruction{Store{TensorIndex::from_u32(s.input), TensorIndex::from_u32(s.output)}};
                          },
                          [](pb::UnitMessage&) -> Instruction { return Instruction{Barrier{}}; },
                      },
                      *m.inner);
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(proxy::lir::kInstructionPath, e);
  }
}

msg::Instruction instruction_to_proxy(const Instruction& i) {
  msg::Instruction out;
  std::visit(npu_utils::Overloaded{
                 [&](const Operator& op) {
                   msg::OperatorInner inner;
                   inner.op = with_context("operator", [&] { return proxy::operator_::to_mirror(op); });
                   out.inner.emplace(std::in_place_index<0>, std::move(inner));
                 },
                 [&](const Load& l) {
                   out.inner.emplace(std::in_place_index<1>,
                                     msg::LoadInner{npu_utils::narrow_or_throw<uint32_t>(l.input.value, "input"),
                                                    npu_utils::narrow_or_throw<uint32_t>(l.output.value, "output")});
                 },
                 [&](const Store& s) {
                   out.inner.emplace(std::in_place_index<2>,
                                     msg::StoreInner{npu_utils::narrow_or_throw<uint32_t>(s.input.value, "input"),
                                                     npu_utils::narrow_or_throw<uint32_t>(s.output.value, "output")});
                 },
                 [&](const Barrier&) { out.inner.emplace(std::in_place_index<3>); },
             },
             i.inner);
  return out;
}

namespace {

// The five maps of an execution with their kinds, in field order.
template <class E, class M>
void each_execution_map(E& e, M& m, auto&& f) {
  f(e.address_map, m.address_map, UnitMapKind::Address);
  f(e.trf_address_map, m.trf_address_map, UnitMapKind::Trf);
  f(e.vrf_address_map, m.vrf_address_map, UnitMapKind::Vrf);
  f(e.acc_address_map, m.acc_address_map, UnitMapKind::Acc);
  f(e.vacc_address_map, m.vacc_address_map, UnitMapKind::Vacc);
}

}  // namespace

Execution execution_from_proxy(msg::Execution&& m, const npu_config::Config& config) {
  Execution out;
  with_context("instructions", [&] {
    out.instructions.reserve(m.instructions.size());
    for (msg::Instruction& i : m.instructions) out.instructions.push_back(instruction_from_proxy(std::move(i)));
  });
  each_execution_map(out, m, [&](UnitAddressMap& ir, const msg::UnitMap& wire, UnitMapKind kind) {
    ir = unit_map_from_proxy(wire, kind, config);
  });
  return out;
}

msg::Execution execution_to_proxy(const Execution& e, const npu_config::Config& config) {
  msg::Execution out;
  with_context("instructions", [&] {
    out.instructions.reserve(e.instructions.size());
    for (const Instruction& i : e.instructions) out.instructions.push_back(instruction_to_proxy(i));
  });
  each_execution_map(e, out, [&](const UnitAddressMap& ir, msg::UnitMap& wire, UnitMapKind kind) {
    wire = unit_map_to_proxy(ir, kind, config);
  });
  return out;
}

PeExecution pe_execution_from_proxy(msg::PeExecution&& m, const npu_config::Config& config) {
  PeExecution out;
  with_context("executions", [&] {
    out.executions.reserve(m.executions.size());
    for (msg::Execution& e : m.executions) out.executions.push_back(execution_from_proxy(std::move(e), config));
  });
  out.static_tensors = unit_map_from_proxy(m.static_tensors, UnitMapKind::StaticTensors, config);
  return out;
}

msg::PeExecution pe_execution_to_proxy(const PeExecution& p, const npu_config::Config& config) {
  msg::PeExecution out;
  with_context("executions", [&] {
    out.executions.reserve(p.executions.size());
    for (const Execution& e : p.executions) out.executions.push_back(execution_to_proxy(e, config));
  });
  out.static_tensors = unit_map_to_proxy(p.static_tensors, UnitMapKind::StaticTensors, config);
  return out;
}

// ---------------------------------------------------------------- the whole record

LowLevelIr low_level_ir_from_proxy(msg::LowLevelIr&& m, const npu_config::Config& config) {
  LowLevelIr out;
  out.tensors = with_context("tensors", [&] { return npu_ir_common::tensor_map_from_bytes(m.tensors); });
  out.inputs = widen(m.inputs);
  out.outputs = widen(m.outputs);
  out.static_tensors = widen(m.static_tensors);
  boxed("address_map", [&] {
    const uint64_t bulk = config.size_dram_bulk;
    for (const auto& [key, address] : m.address_map) {
      if (bulk == 0 || address % bulk != 0) throw npu_utils::AlignError::alignment_required(bulk);
      out.address_map.emplace(TensorIndex::from_u32(key), address);
    }
  });
  with_context("pe_executions", [&] {
    out.pe_executions.reserve(m.pe_executions.size());
    for (msg::PeExecution& p : m.pe_executions) out.pe_executions.push_back(pe_execution_from_proxy(std::move(p), config));
  });
  if (m.external_operators) {
    out.external_operators = with_context("external_operators", [&] {
      return proxy::operator_::operators_from_mirror(std::move(m.external_operators->operators));
    });
  }
  return out;
}

msg::LowLevelIr low_level_ir_to_proxy(const LowLevelIr& ir, const npu_config::Config& config) {
  msg::LowLevelIr out;
  out.tensors = with_context("tensors", [&] { return npu_ir_common::tensor_map_to_bytes(ir.tensors); });
  out.inputs = narrow(ir.inputs, "inputs");
  out.outputs = narrow(ir.outputs, "outputs");
  out.static_tensors = narrow(ir.static_tensors, "static_tensors");
  for (const auto& [t, address] : ir.address_map) {
    out.address_map.emplace(npu_utils::narrow_or_throw<uint32_t>(t.value, "address_map"), address);
  }
  with_context("pe_executions", [&] {
    out.pe_executions.reserve(ir.pe_executions.size());
    for (const PeExecution& p : ir.pe_executions) out.pe_executions.push_back(pe_execution_to_proxy(p, config));
  });
  out.external_operators.emplace();
  out.external_operators->operators = with_context(
      "external_operators", [&] { return proxy::operator_::operators_to_mirror(ir.external_operators); });
  return out;
}

}  // namespace npu_ir::lir_proxy

namespace npu_ir {

LowLevelIr LowLevelIr::from_bytes(std::span<const uint8_t> bytes) {
  proxy::lir::LowLevelIr m;
  try {
    m = npu_utils::proto::decode<proxy::lir::LowLevelIr>(bytes);
  } catch (const npu_utils::proto::DecodeError& e) {
    throw npu_utils::ProxyError(e);
  }
  LowLevelIr out = npu_utils::with_context(proxy::lir::kLowLevelIrPath, [&] {
    return lir_proxy::low_level_ir_from_proxy(std::move(m), npu_config::global_config());
  });
  out.verify();
  return out;
}

std::vector<uint8_t> LowLevelIr::to_bytes() const {
  proxy::lir::LowLevelIr m = npu_utils::with_context(proxy::lir::kLowLevelIrPath, [&] {
    return lir_proxy::low_level_ir_to_proxy(*this, npu_config::global_config());
  });
  npu_utils::proto::Bytes out;
  try {
    npu_utils::proto::encode(m, out);
  } catch (const npu_utils::proto::EncodeError& e) {
    throw npu_utils::ProxyError(e);
  }
  return out;
}

}  // namespace npu_ir

// The one instantiation of these messages' protobuf codec.
NPU_LIR_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
