// Mirror messages (package npu_ir.tu_ops.vantorin) of the second generation's commands and whole
// tensor units: the execute command, the register-file stores, the command selector, the tensor
// unit, and the optional wrapper of the tensor-register-file write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_ir/tu_ops/proxy.h"
#include "npu_ir/tu_ops/vantorin/choice_proxy.h"
#include "npu_ir/tu_ops/vantorin/option_proxy.h"
#include "npu_ir/tu_ops/vantorin/stage_proxy.h"
#include "npu_ir/tu_ops/vantorin/vector_proxy.h"
#include "npu_ir/vantorin_pass_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin::proxy {

// The SomeInner of the optional write carries the write's three fields directly.
namespace option_write_to_tensor_register_file {
struct SomeInner {
  std::optional<WriteToRegisterFile> write_to_register_file;
  std::uint64_t mac_rows = 0;
  std::int32_t reg_write_mode = 0;
  NPU_FIELDS(SomeInner, NPU_FIELD(write_to_register_file, 1), NPU_FIELD(mac_rows, 2), NPU_FIELD(reg_write_mode, 3))
};
}  // namespace option_write_to_tensor_register_file
using OptionWriteToTensorRegisterFile =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionWriteToTensorRegisterFile",
                  option_write_to_tensor_register_file::SomeInner>;

struct CommandTuExec {
  std::optional<FetchUnit> fetch_unit;
  std::optional<OptionOperationUnit> operation_unit;
  std::optional<OptionGlobalAdderTree> global_adder_tree;
  std::optional<OptionVePass> pass_op;
  std::optional<OptionCastCompaction> cast_compaction;
  std::optional<OptionTransposeEngine> transpose_engine;
  std::optional<CommitTo> commit_to;
  Bytes output_shape;
  std::optional<ExecutionContext> context;
  std::optional<ExecutionContextId> context_id;
  NPU_OUT_OF_LINE_COPY_MOVE(CommandTuExec)
  NPU_FIELDS(CommandTuExec, NPU_FIELD(fetch_unit, 1), NPU_FIELD(operation_unit, 2), NPU_FIELD(global_adder_tree, 3),
             NPU_FIELD(pass_op, 4), NPU_FIELD(cast_compaction, 5), NPU_FIELD(transpose_engine, 6),
             NPU_FIELD(commit_to, 7), NPU_FIELD(output_shape, 8), NPU_FIELD(context, 9), NPU_FIELD(context_id, 10))
};

struct CommandStoTrf {
  std::optional<LoadTensorRegisterFile> load_tensor_register_file;
  NPU_FIELDS(CommandStoTrf, NPU_FIELD(load_tensor_register_file, 1))
};

// oneof inner: 1 TuExec, 2 StoTrf, 3 StoVrf.
struct Command {
  struct TuExecInner {
    std::optional<CommandTuExec> inner;
    NPU_FIELDS(TuExecInner, NPU_FIELD(inner, 1))
  };
  struct StoTrfInner {
    std::optional<CommandStoTrf> inner;
    NPU_FIELDS(StoTrfInner, NPU_FIELD(inner, 1))
  };
  struct StoVrfInner {
    std::optional<CommandStoVrf> inner;
    NPU_FIELDS(StoVrfInner, NPU_FIELD(inner, 1))
  };
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: Command";
  std::optional<std::variant<TuExecInner, StoTrfInner, StoVrfInner>> inner;
  NPU_OUT_OF_LINE_COPY_MOVE(Command)
  NPU_FIELDS(Command, NPU_FIELD(inner, 1))
};

// One whole tensor-unit pipeline; field 16 takes a two-byte key.
struct TensorUnit {
  std::optional<FetchSequencer> fetch_sequencer;
  std::optional<FetchNetwork> fetch_network;
  std::optional<OptionLoadTensorRegisterFile> load_tensor_register_file;
  std::optional<OptionOperationUnit> operation_unit;
  std::optional<OptionGlobalAdderTree> global_adder_tree;
  std::optional<OptionVectorRegisterFileUnit> vector_register_file_unit;
  std::optional<OptionVectorEngine> vector_engine;
  std::optional<OptionLocalVectorReduceTree> local_vector_reduce_tree;
  std::optional<OptionCastCompaction> cast_compaction;
  std::optional<OptionTransposeEngine> transpose_engine;
  std::optional<CommitUnit> commit_unit;
  Bytes output_shape;
  bool gat_after_ve = false;
  std::optional<ExecutionContext> context;
  std::optional<ExecutionContextId> context_id;
  std::optional<OptionWriteToTensorRegisterFile> write_to_tensor_register_file;
  NPU_OUT_OF_LINE_COPY_MOVE(TensorUnit)
  NPU_FIELDS(TensorUnit, NPU_FIELD(fetch_sequencer, 1), NPU_FIELD(fetch_network, 2),
             NPU_FIELD(load_tensor_register_file, 3), NPU_FIELD(operation_unit, 4), NPU_FIELD(global_adder_tree, 5),
             NPU_FIELD(vector_register_file_unit, 6), NPU_FIELD(vector_engine, 7),
             NPU_FIELD(local_vector_reduce_tree, 8), NPU_FIELD(cast_compaction, 9), NPU_FIELD(transpose_engine, 10),
             NPU_FIELD(commit_unit, 11), NPU_FIELD(output_shape, 12), NPU_FIELD(gat_after_ve, 13),
             NPU_FIELD(context, 14), NPU_FIELD(context_id, 15), NPU_FIELD(write_to_tensor_register_file, 16))
};

}  // namespace npu_ir::tu_ops::vantorin::proxy

// Equality of these records is instantiated once, with their codec (build cost).
#define NPU_RECORDS_VANTORIN_COMMAND_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::option_write_to_tensor_register_file::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::CommandTuExec) \
  X(npu_ir::tu_ops::vantorin::proxy::CommandStoTrf) \
  X(npu_ir::tu_ops::vantorin::proxy::Command::TuExecInner) \
  X(npu_ir::tu_ops::vantorin::proxy::Command::StoTrfInner) \
  X(npu_ir::tu_ops::vantorin::proxy::Command::StoVrfInner) \
  X(npu_ir::tu_ops::vantorin::proxy::Command) \
  X(npu_ir::tu_ops::vantorin::proxy::TensorUnit)
// The messages of this header, each message's codec instantiated once in vantorin_command_codec.cc and
// only called elsewhere (build cost). A new message joins this list
// or, with equality, the list above.
#define NPU_VANTORIN_COMMAND_MESSAGES(X) NPU_RECORDS_VANTORIN_COMMAND_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionWriteToTensorRegisterFile)
NPU_VANTORIN_COMMAND_MESSAGES(NPU_PROTO_EXTERN_CODEC)

NPU_RECORDS_VANTORIN_COMMAND_PROXY(NPU_EXTERN_RECORD_EQUAL)
