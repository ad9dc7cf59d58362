// First-generation tensor-unit commands (execute, tensor- and vector-register-file stores) and
// the stage-chain check of the execute command.
#pragma once

#include "npu_config/config.h"
#include "npu_ir/tu_ops/ostrel/commit_unit.h"
#include "npu_ir/tu_ops/ostrel/fetch_network.h"
#include "npu_ir/tu_ops/ostrel/fetch_sequencer.h"
#include "npu_ir/tu_ops/ostrel/global_adder_tree.h"
#include "npu_ir/tu_ops/ostrel/load_register_file.h"
#include "npu_ir/tu_ops/ostrel/operation_unit.h"
#include "npu_ir/tu_ops/ostrel/transpose_engine.h"
#include "npu_ir/tu_units/command.h"
#include "npu_ir/tu_units/option_stage.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/compact.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

// The two fetch stages of an execute command.
struct FetchUnit {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  NPU_FIELDS(FetchUnit, NPU_FIELD(fetch_sequencer), NPU_FIELD(fetch_network))
};

// The execute command: every stage of one pass through the tensor unit.
struct CommandTuExec {
  FetchUnit fetch_unit;
  OptionStage<GlobalAdderTree> global_adder_tree;
  OptionStage<OperationUnit> operation_unit;
  OptionStage<TransposeEngine> transpose_engine;
  CommitUnit commit_unit;
  npu_ir_common::BufferShape output_shape;
  npu_ir_common::ElementType output_element_type;

  // The stages' own checks, then every boundary of the chain compared by byte size. Throws
  // npu::Error: the first failure, errors of the stages unchanged.
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // Defined in compact_ostrel_command.cc: large code, emitted there once rather than in every
  // unit that passes the record around (build cost).
  CommandTuExec() = default;
  CommandTuExec(const CommandTuExec&);
  CommandTuExec(CommandTuExec&&) noexcept;
  CommandTuExec& operator=(const CommandTuExec&);
  CommandTuExec& operator=(CommandTuExec&&) noexcept;
  ~CommandTuExec();
  // Field by field, over the whole stage tree: defined once, in compact_ostrel_command.cc, rather
  // than in every unit that compares or prints the record (build cost).
  friend bool operator==(const CommandTuExec& a, const CommandTuExec& b);
  void fmt_debug(npu_utils::Formatter& f) const;

  NPU_FIELDS(CommandTuExec, NPU_FIELD(fetch_unit), NPU_FIELD(global_adder_tree), NPU_FIELD(operation_unit),
             NPU_FIELD(transpose_engine), NPU_FIELD(commit_unit), NPU_FIELD(output_shape),
             NPU_FIELD(output_element_type))
};

// Store into the tensor register file.
struct CommandStoTrf {
  LoadTensorRegisterFile load_tensor_register_file;
  // The fetch-size bound, then the load's stage checks; npu::Error.
  void verify(const npu_config::Config& config) const { load_tensor_register_file.verify_fetch_size(config); }
  void verify() const { load_tensor_register_file.verify_fetch_size(); }
  NPU_FIELDS(CommandStoTrf, NPU_FIELD(load_tensor_register_file))
};

// Store into the vector register file.
struct CommandStoVrf {
  LoadVectorRegisterFile load_vector_register_file;
  NPU_FIELDS(CommandStoVrf, NPU_FIELD(load_vector_register_file))
};

// One first-generation tensor-unit command.
using Command = CommandOf<CommandTuExec, CommandStoTrf, CommandStoVrf>;

}  // namespace npu_ir::tu_ops::ostrel

// The fetch sequencer's compact form: sequencer, buffer and padding in order (optional values as a
// one-byte tag, then the value).
template <>
struct npu_utils::compact::Codec<npu_ir::tu_ops::ostrel::FetchSequencer> {
  using T = npu_ir::tu_ops::ostrel::FetchSequencer;
  static T read(Reader& r);
  static void write(Writer& w, const T& v);
  static void add_size(SizeCounter& s, const T& v);
};

NPU_EXTERN_COMPACT(npu_ir::tu_ops::ostrel::Command)

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_UNITS_OSTREL(X) \
  X(npu_ir::tu_ops::ostrel::FetchUnit) \
  X(npu_ir::tu_ops::ostrel::CommandTuExec) \
  X(npu_ir::tu_ops::ostrel::CommandStoTrf) \
  X(npu_ir::tu_ops::ostrel::CommandStoVrf)
NPU_RECORDS_TU_UNITS_OSTREL(NPU_EXTERN_RECORD)
