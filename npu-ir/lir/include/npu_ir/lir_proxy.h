// Protobuf mirror of the low-level IR (package npu_ir.lir) and the conversions between the
// mirror messages and the IR records, including the unit scaling of the address maps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/lir.h"
#include "npu_ir/operator_proxy.h"
#include "npu_utils/proto.h"

namespace npu_ir::proxy::lir {

namespace pb = npu_utils::proto;

inline constexpr std::string_view kLowLevelIrPath = "crate :: proxy :: lir :: LowLevelIr";
inline constexpr std::string_view kInstructionPath = "crate :: proxy :: lir :: Instruction";

struct OperatorInner {
  static constexpr std::string_view record_name = "OperatorInner";
  std::optional<operator_::Operator> op;
  static constexpr auto record_fields() { return npu_utils::make_fields(npu_utils::field("operator", &OperatorInner::op, 1)); }
};
struct LoadInner {
  uint32_t input = 0;
  uint32_t output = 0;
  NPU_FIELDS(LoadInner, NPU_FIELD(input, 1), NPU_FIELD(output, 2))
};
struct StoreInner {
  uint32_t input = 0;
  uint32_t output = 0;
  NPU_FIELDS(StoreInner, NPU_FIELD(input, 1), NPU_FIELD(output, 2))
};
// oneof inner: 1 operator, 2 load, 3 store, 4 barrier.
struct Instruction {
  std::optional<std::variant<OperatorInner, LoadInner, StoreInner, pb::UnitMessage>> inner;
  NPU_FIELDS(Instruction, NPU_FIELD(inner, 1))
};

using UnitMap = std::map<uint32_t, uint32_t>;

struct Execution {
  std::vector<Instruction> instructions;
  UnitMap address_map;
  UnitMap trf_address_map;
  UnitMap vrf_address_map;
  UnitMap acc_address_map;
  UnitMap vacc_address_map;
  NPU_FIELDS(Execution, NPU_FIELD(instructions, 1), NPU_FIELD(address_map, 2), NPU_FIELD(trf_address_map, 3),
             NPU_FIELD(vrf_address_map, 4), NPU_FIELD(acc_address_map, 5), NPU_FIELD(vacc_address_map, 6))
};

struct PeExecution {
  std::vector<Execution> executions;
  UnitMap static_tensors;
  NPU_FIELDS(PeExecution, NPU_FIELD(executions, 1), NPU_FIELD(static_tensors, 2))
};

struct LowLevelIr {
  pb::Bytes tensors;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::vector<uint32_t> static_tensors;
  std::map<uint32_t, uint64_t> address_map;
  std::vector<PeExecution> pe_executions;
  std::optional<operator_::OperatorGroup> external_operators;
  NPU_FIELDS(LowLevelIr, NPU_FIELD(tensors, 1), NPU_FIELD(inputs, 2), NPU_FIELD(outputs, 3),
             NPU_FIELD(static_tensors, 4), NPU_FIELD(address_map, 5), NPU_FIELD(pe_executions, 6),
             NPU_FIELD(external_operators, 7))
};

}  // namespace npu_ir::proxy::lir

namespace npu_ir::lir_proxy {

// The maps of an execution and of a PE, each with its address unit.
enum class UnitMapKind { Address, StaticTensors, Trf, Vrf, Acc, Vacc };

// The field name of a map kind ("address_map", "static_tensors", "trf_address_map", ...).
std::string_view field_name(UnitMapKind kind);

// The bytes per unit of a map kind under `config`. Errors (ProxyError TryFromError named after
// the map): a unit of 0, and the accumulator unit off the Vantorin architecture.
uint64_t unit_of(UnitMapKind kind, const npu_config::Config& config);

// Byte addresses -> units. A misaligned address is the alignment error ("{unit} alignment is
// required." for address_map and static_tensors, "TryFromError" for the others), a count of 2^30
// or more TryFromError; every failure is ProxyError TryFromError named after the map.
UnitAddressMap unit_map_from_proxy(const proxy::lir::UnitMap& m, UnitMapKind kind, const npu_config::Config& config);
// Units -> byte addresses, keys ascending. Errors (named after the map): a key or a byte address
// beyond 32 bits.
proxy::lir::UnitMap unit_map_to_proxy(const UnitAddressMap& m, UnitMapKind kind, const npu_config::Config& config);

// Record <-> message; failures are ProxyError TryFromError named after the failing field.
Instruction instruction_from_proxy(proxy::lir::Instruction&& m);
proxy::lir::Instruction instruction_to_proxy(const Instruction& i);
Execution execution_from_proxy(proxy::lir::Execution&& m, const npu_config::Config& config);
proxy::lir::Execution execution_to_proxy(const Execution& e, const npu_config::Config& config);
PeExecution pe_execution_from_proxy(proxy::lir::PeExecution&& m, const npu_config::Config& config);
proxy::lir::PeExecution pe_execution_to_proxy(const PeExecution& p, const npu_config::Config& config);
// The whole record; the DRAM addresses must be multiples of the config's size_dram_bulk.
LowLevelIr low_level_ir_from_proxy(proxy::lir::LowLevelIr&& m, const npu_config::Config& config);
proxy::lir::LowLevelIr low_level_ir_to_proxy(const LowLevelIr& ir, const npu_config::Config& config);

}  // namespace npu_ir::lir_proxy

// The messages of this header, each message's codec instantiated once in lir_proxy.cc and
// only called elsewhere (build cost). A new message joins this list.
#define NPU_LIR_MESSAGES(X)            \
  X(npu_ir::proxy::lir::OperatorInner) \
  X(npu_ir::proxy::lir::LoadInner)     \
  X(npu_ir::proxy::lir::StoreInner)    \
  X(npu_ir::proxy::lir::Instruction)   \
  X(npu_ir::proxy::lir::Execution)     \
  X(npu_ir::proxy::lir::PeExecution)   \
  X(npu_ir::proxy::lir::LowLevelIr)
NPU_LIR_MESSAGES(NPU_PROTO_EXTERN_CODEC)
