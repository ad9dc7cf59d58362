// The low-level IR: a compiled program split into the executions of each processing element,
// its two stored forms (the "lir" protobuf payload and the compact form inside an executable)
// and the queries the runtime and the profiler run on it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/compact_fwd.h"
#include "npu_utils/record.h"

namespace npu_ir {

// The position of a processing element in `LowLevelIr::pe_executions`.
struct PeIndex {
  uint64_t value = 0;
  constexpr uint64_t index() const { return value; }
  friend constexpr bool operator==(PeIndex, PeIndex) = default;
  friend constexpr auto operator<=>(PeIndex, PeIndex) = default;
};
// "PeIndex(3)": the keyed-access errors print it this way.
inline std::string debug_string(const PeIndex& i) { return "PeIndex(" + std::to_string(i.value) + ")"; }

// The position of an execution in one `PeExecution::executions`.
struct ExecutionIndex {
  uint64_t value = 0;
  constexpr uint64_t index() const { return value; }
  friend constexpr bool operator==(ExecutionIndex, ExecutionIndex) = default;
  friend constexpr auto operator<=>(ExecutionIndex, ExecutionIndex) = default;
};
// "ExecutionIndex(3)".
inline std::string debug_string(const ExecutionIndex& i) {
  return "ExecutionIndex(" + std::to_string(i.value) + ")";
}

// Tensor -> address in units of one memory's access width (below 2^30).
using UnitAddressMap = std::unordered_map<TensorIndex, uint32_t, TensorIndexHash>;
// Tensor -> DRAM byte address.
using DramAddressMap = std::unordered_map<TensorIndex, uint64_t, TensorIndexHash>;
using TensorIndexSet = std::unordered_set<TensorIndex, TensorIndexHash>;

// Copies DRAM tensor `input` into `output`.
struct Load {
  TensorIndex input;
  TensorIndex output;
  NPU_FIELDS(Load, NPU_FIELD(input), NPU_FIELD(output))
};
// Writes `input` back to DRAM tensor `output`.
struct Store {
  TensorIndex input;
  TensorIndex output;
  NPU_FIELDS(Store, NPU_FIELD(input), NPU_FIELD(output))
};
struct Barrier {
  NPU_FIELDS(Barrier)
};

// One step of an execution: Operator (0), Load (1), Store (2) or Barrier (3).
struct Instruction {
  std::variant<Operator, Load, Store, Barrier> inner;

  // The variant's copies, moves and destructor are compiled once, in lir.cc (build cost); a
  // step converts from each of its kinds.
  NPU_OUT_OF_LINE_COPY_MOVE(Instruction)
  Instruction(Operator op);
  Instruction(Load load);
  Instruction(Store store);
  Instruction(Barrier barrier);
  explicit Instruction(std::variant<Operator, Load, Store, Barrier> step);

  // The tensors the step reads from DRAM: a Load's input, a TensorDmaGather's inputs (input,
  // then indices), nothing otherwise.
  std::vector<TensorIndex> loaded_tensors() const;
  std::vector<TensorIndex> dram_reads() const { return loaded_tensors(); }
  // "Load", "Store", "Barrier", or the operator's kind name.
  std::string_view label() const;

  // Compact form: u32 variant index, then the operator or the two u64 indexes.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static Instruction deserialize(npu_utils::compact::Reader& r);
};

// One execution: its steps and where its tensors sit in the PE's memories.
struct Execution {
  NPU_OUT_OF_LINE_COPY_MOVE(Execution)
  std::vector<Instruction> instructions;
  UnitAddressMap address_map;       // SRAM access units
  UnitAddressMap trf_address_map;   // fetch-width units
  UnitAddressMap vrf_address_map;   // fetch-width units
  UnitAddressMap acc_address_map;   // accumulator units (Vantorin only)
  UnitAddressMap vacc_address_map;  // vector-accumulator units

  // The tensors the execution reads from DRAM that must come from outside it: every loaded
  // tensor that no Store of the execution writes and whose tensor holds no data.
  // Errors: "no tensor exists for {i}".
  TensorIndexSet dram_inputs(const TensorMap& tensors) const;

  NPU_FIELDS(Execution, NPU_FIELD(instructions), NPU_FIELD(address_map), NPU_FIELD(trf_address_map),
             NPU_FIELD(vrf_address_map), NPU_FIELD(acc_address_map), NPU_FIELD(vacc_address_map))
};

// The executions of one processing element.
struct PeExecution {
  std::vector<Execution> executions;
  UnitAddressMap static_tensors;  // SRAM access units
  NPU_FIELDS(PeExecution, NPU_FIELD(executions), NPU_FIELD(static_tensors))
};

// Where an instruction sits: PE, execution and instruction position.
struct InstructionPosition {
  PeIndex pe;
  ExecutionIndex execution;
  uint64_t instruction = 0;
  friend bool operator==(const InstructionPosition&, const InstructionPosition&) = default;
};

using ProducerMap = std::unordered_map<TensorIndex, InstructionPosition, TensorIndexHash>;

// A compiled program per processing element, sharing one tensor map.
struct LowLevelIr final : IrValue {
  NPU_OUT_OF_LINE_COPY_MOVE(LowLevelIr)
  TensorMap tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  std::vector<TensorIndex> static_tensors;
  DramAddressMap address_map;  // byte addresses, multiples of size_dram_bulk
  std::vector<PeExecution> pe_executions;
  std::vector<Operator> external_operators;

  // Reads a "lir" payload. Errors: ProxyError's decode kind, or TryFromError naming
  // "crate :: proxy :: lir :: LowLevelIr" over the failing field; then verify()'s.
  static LowLevelIr from_bytes(std::span<const uint8_t> bytes);
  // The "lir" payload (maps in ascending key order). Errors as from_bytes, and the encoder's.
  std::vector<uint8_t> to_bytes() const;
  std::vector<uint8_t> to_payload() const override { return to_bytes(); }

  // Refuses a program that names a tensor its map lacks (lists, address maps, instructions and
  // operators): npu::Error "the low-level IR names tensor {i}, which is not in its tensor map".
  void check_references() const;
  // The check of a program read from outside, before anything uses it: check_references, then
  // every tensor's placed size ("byte size of {shape} of {type} overflows 64 bits") and
  // quantization ranges (report "tensor {i} failed to pass the validity check" over the
  // error), then operator verification of every operator instruction and
  // external operator over the tensor map (report "operator '{name}' at PE {p}, execution {e},
  // instruction {n} failed to pass the validity check", or "external operator '{name}' at index
  // {i} ...", over the verifier's report). Throws the first failure.
  void verify() const;

  // The execution at (pe, execution). Errors: "index out of bounds: the len is {n} but the
  // index is PeIndex({i})" (or ExecutionIndex).
  const Execution& execution(PeIndex pe, ExecutionIndex execution) const;
  // Execution::dram_inputs of that execution; errors as execution() and dram_inputs.
  TensorIndexSet execution_dram_inputs(PeIndex pe, ExecutionIndex execution) const;
  // The outputs of every Store of the program.
  TensorIndexSet stored_tensors() const;
  // Each produced tensor (an operator's first output, a Load's output) with the last producer
  // in walking order. Errors: "invalid output index#0" for an operator without outputs.
  ProducerMap producers() const;

  NPU_FIELDS(LowLevelIr, NPU_FIELD(tensors), NPU_FIELD(inputs), NPU_FIELD(outputs), NPU_FIELD(static_tensors),
             NPU_FIELD(address_map), NPU_FIELD(pe_executions), NPU_FIELD(external_operators))
};

// Installs the "lir" and "enf" payload readers of the IR container (idempotent).
void install_lir_payload_decoders();

}  // namespace npu_ir
