// Second-generation whole tensor units and commands (execute, tensor- and vector-register-file
// stores), with the stage-chain checks that tie their stages together.
#pragma once

#include <cstdint>
#include <variant>

#include "npu_config/config.h"
#include "npu_ir/pass_ops/ve_pass.h"
#include "npu_ir/tu_ops/vantorin/cast_compaction.h"
#include "npu_ir/tu_ops/vantorin/commit_unit.h"
#include "npu_ir/tu_ops/vantorin/execution_context.h"
#include "npu_ir/tu_ops/vantorin/fetch_network.h"
#include "npu_ir/tu_ops/vantorin/fetch_sequencer.h"
#include "npu_ir/tu_ops/vantorin/global_adder_tree.h"
#include "npu_ir/tu_ops/vantorin/load_register_file.h"
#include "npu_ir/tu_ops/vantorin/load_tensor_register_file.h"
#include "npu_ir/tu_ops/vantorin/local_vector_reduce_tree.h"
#include "npu_ir/tu_ops/vantorin/operation_unit.h"
#include "npu_ir/tu_ops/vantorin/transpose_engine.h"
#include "npu_ir/tu_ops/vantorin/vector_engine.h"
#include "npu_ir/tu_ops/vantorin/vector_register_file.h"
#include "npu_ir/tu_units/command.h"
#include "npu_ir/tu_units/option_stage.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// The vector register file's load and its read sequencer, used before the vector engine.
struct VectorRegisterFileUnit {
  LoadVectorRegisterFile load_vector_register_file;
  VectorRegisterFileSequencer vector_register_file_sequencer;
  NPU_FIELDS(VectorRegisterFileUnit, NPU_FIELD(load_vector_register_file), NPU_FIELD(vector_register_file_sequencer))
};

// A command's result written into the tensor register file instead of SRAM.
struct WriteToTensorRegisterFile {
  WriteToRegisterFile write_to_register_file;
  std::uint64_t mac_rows = 0;
  RegAccessMode reg_write_mode = RegAccessMode::FirstHalf;
  NPU_FIELDS(WriteToTensorRegisterFile, NPU_FIELD(write_to_register_file), NPU_FIELD(mac_rows),
             NPU_FIELD(reg_write_mode))
};

namespace commit_to {
// The result goes to SRAM through the commit unit.
struct Sram {
  CommitUnit commit_unit;
  NPU_FIELDS(Sram, NPU_FIELD(commit_unit))
};
// The result goes to the tensor register file.
struct Trf {
  WriteToTensorRegisterFile write_to_tensor_register_file;
  NPU_FIELDS(Trf, NPU_FIELD(write_to_tensor_register_file))
};
}  // namespace commit_to
// Where an execute command's result goes; variant index 0 Sram, 1 Trf.
using CommitTo = std::variant<commit_to::Sram, commit_to::Trf>;

// The execute command: fetch, optional operation unit and later stages, and its commit target.
struct CommandTuExec {
  FetchUnit fetch_unit;
  OptionStage<OperationUnit> operation_unit;
  OptionStage<GlobalAdderTree> global_adder_tree;
  OptionStage<VePass> pass_op;
  OptionStage<CommitSlicer> cast_compaction;
  OptionStage<TransposeEngine> transpose_engine;
  CommitTo commit_to;
  npu_ir_common::BufferShape output_shape;
  ExecutionContext context;
  ExecutionContextId context_id;

  // The commit unit's output type when committing to SRAM, else the register-file write's type.
  npu_ir_common::ElementType output_element_type() const;
  // The stage chain: every boundary compared by byte size, the flit and channel rules. Throws
  // npu::Error (the first failure; errors of the stage computations unchanged).
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // Defined in compact_vantorin_command.cc: large code, emitted there once rather than in every
  // unit that passes the record around (build cost).
  CommandTuExec() = default;
  CommandTuExec(const CommandTuExec&);
  CommandTuExec(CommandTuExec&&) noexcept;
  CommandTuExec& operator=(const CommandTuExec&);
  CommandTuExec& operator=(CommandTuExec&&) noexcept;
  ~CommandTuExec();
  // Field by field, over the whole stage tree: defined once, in compact_vantorin_command.cc, rather than in every
  // unit that compares or prints the record (build cost).
  friend bool operator==(const CommandTuExec& a, const CommandTuExec& b);
  void fmt_debug(npu_utils::Formatter& f) const;

  NPU_FIELDS(CommandTuExec, NPU_FIELD(fetch_unit), NPU_FIELD(operation_unit), NPU_FIELD(global_adder_tree),
             NPU_FIELD(pass_op), NPU_FIELD(cast_compaction), NPU_FIELD(transpose_engine), NPU_FIELD(commit_to),
             NPU_FIELD(output_shape), NPU_FIELD(context), NPU_FIELD(context_id))
};

// Store into the tensor register file.
struct CommandStoTrf {
  LoadTensorRegisterFile load_tensor_register_file;
  // The load's rules (fetch size, register-file alignment, then the load rules); npu::Error.
  void verify(const npu_config::Config& config) const;
  void verify() const;
  NPU_FIELDS(CommandStoTrf, NPU_FIELD(load_tensor_register_file))
};

// Store into the vector register file.
struct CommandStoVrf {
  FetchNetwork fetch_network;
  WriteToRegisterFile write_to_rf;
  // The fetch network's rules, then the register-file write's (as a load of this data);
  // npu::Error with the rule's text.
  void verify(const npu_config::Config& config) const;
  void verify() const;
  // The data the store leaves in the vector register file: the fetch network's evaluation of the
  // input, laid out by write_to_rf (its output_shape()). npu::Error of either step, unchanged.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;
  NPU_FIELDS(CommandStoVrf, NPU_FIELD(fetch_network), NPU_FIELD(write_to_rf))
};

// One second-generation tensor-unit command.
using Command = CommandOf<CommandTuExec, CommandStoTrf, CommandStoVrf>;

// One whole tensor-unit pipeline (an element of LowLevelTuOps::inner).
struct TensorUnit {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  OptionStage<LoadTensorRegisterFile> load_tensor_register_file;
  OptionStage<OperationUnit> operation_unit;
  OptionStage<GlobalAdderTree> global_adder_tree;
  OptionStage<VectorRegisterFileUnit> vector_register_file_unit;
  OptionStage<VectorEngine> vector_engine;
  OptionStage<LocalVectorReduceTree> local_vector_reduce_tree;
  OptionStage<CommitSlicer> cast_compaction;
  OptionStage<TransposeEngine> transpose_engine;
  CommitUnit commit_unit;
  npu_ir_common::BufferShape output_shape;
  bool gat_after_ve = false;  // the global adder tree runs after the vector engine
  ExecutionContext context;
  ExecutionContextId context_id;
  OptionStage<WriteToTensorRegisterFile> write_to_tensor_register_file;

  // Operands this unit uses besides its data input and its optional stages: 1 for a custom
  // dim-1 broadcast, plus 0 / 1 / 2 by fetch mode (tensor loop / indirect / table lookup).
  std::uint64_t auxiliary_operand_count() const;
  // Operands of this unit's block: 1 + the register-file stages present + auxiliary_operand_count().
  std::uint64_t block_length() const;

  // The stage chain: the first-generation restrictions, every boundary compared by byte size,
  // the register-mode, vector-stage and flit rules. Throws npu::Error (the first failure).
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // Defined in compact_vantorin_tensor_unit.cc: large code, emitted there once rather than in
  // every unit that passes the record around (build cost).
  TensorUnit() = default;
  TensorUnit(const TensorUnit&);
  TensorUnit(TensorUnit&&) noexcept;
  TensorUnit& operator=(const TensorUnit&);
  TensorUnit& operator=(TensorUnit&&) noexcept;
  ~TensorUnit();
  // Field by field, over the whole stage tree: defined once, in compact_vantorin_tensor_unit.cc, rather than in every
  // unit that compares or prints the record (build cost).
  friend bool operator==(const TensorUnit& a, const TensorUnit& b);
  void fmt_debug(npu_utils::Formatter& f) const;

  NPU_FIELDS(TensorUnit, NPU_FIELD(fetch_sequencer), NPU_FIELD(fetch_network), NPU_FIELD(load_tensor_register_file),
             NPU_FIELD(operation_unit), NPU_FIELD(global_adder_tree), NPU_FIELD(vector_register_file_unit),
             NPU_FIELD(vector_engine), NPU_FIELD(local_vector_reduce_tree), NPU_FIELD(cast_compaction),
             NPU_FIELD(transpose_engine), NPU_FIELD(commit_unit), NPU_FIELD(output_shape), NPU_FIELD(gat_after_ve),
             NPU_FIELD(context), NPU_FIELD(context_id), NPU_FIELD(write_to_tensor_register_file))
};

}  // namespace npu_ir::tu_ops::vantorin

// The stage that both roots hold beyond tu_ops' records has its codec instantiated once, in
// compact_vantorin_stages.cc, rather than in each root's unit and in every user (build cost); the
// codecs of tu_ops' records are instantiated there (record_codecs.cc).
#define NPU_VANTORIN_SHARED_STAGES(X) X(npu_ir::tu_ops::vantorin::WriteToTensorRegisterFile)

NPU_EXTERN_COMPACT(npu_ir::tu_ops::vantorin::Command)
NPU_EXTERN_COMPACT(npu_ir::tu_ops::vantorin::TensorUnit)
NPU_VANTORIN_SHARED_STAGES(NPU_EXTERN_COMPACT)

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_UNITS_VANTORIN(X) \
  X(npu_ir::tu_ops::vantorin::VectorRegisterFileUnit) \
  X(npu_ir::tu_ops::vantorin::WriteToTensorRegisterFile) \
  X(npu_ir::tu_ops::vantorin::commit_to::Sram) \
  X(npu_ir::tu_ops::vantorin::commit_to::Trf) \
  X(npu_ir::tu_ops::vantorin::CommandTuExec) \
  X(npu_ir::tu_ops::vantorin::CommandStoTrf) \
  X(npu_ir::tu_ops::vantorin::CommandStoVrf) \
  X(npu_ir::tu_ops::vantorin::TensorUnit)
NPU_RECORDS_TU_UNITS_VANTORIN(NPU_EXTERN_RECORD)
