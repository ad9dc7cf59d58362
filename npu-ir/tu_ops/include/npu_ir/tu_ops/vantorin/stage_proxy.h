// Mirror messages (package npu_ir.tu_ops.vantorin) of the second generation's closing stages:
// the commit unit, cast compaction, transpose engine, the write into the tensor register file, the
// commit target and the store into the vector register file, with the optional-stage wrappers of the cast compaction and transpose engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_ir/tu_ops/proxy.h"
#include "npu_ir/tu_ops/vantorin/choice_proxy.h"
#include "npu_ir/tu_ops/vantorin/option_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin::proxy {

struct PaddingInfo {
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  NPU_FIELDS(PaddingInfo, NPU_FIELD(left, 1), NPU_FIELD(right, 2))
};

// conversion is the CommitConversion index.
struct CommitUnit {
  Bytes input_shape;
  Bytes input_element_type;
  std::int32_t conversion = 0;
  std::uint64_t valid_count = 0;
  std::uint64_t num_in_slice_axes = 0;
  std::vector<std::uint64_t> axis_order;
  std::vector<PaddingInfo> padding_info_map;
  std::vector<AxisInfo> axis_info_map;
  std::uint64_t output_tail_shape_alignment = 0;
  std::optional<ExecutionContext> execution_context;
  NPU_FIELDS(CommitUnit, NPU_FIELD(input_shape, 1), NPU_FIELD(input_element_type, 2), NPU_FIELD(conversion, 3),
             NPU_FIELD(valid_count, 4), NPU_FIELD(num_in_slice_axes, 5), NPU_FIELD(axis_order, 6),
             NPU_FIELD(padding_info_map, 7), NPU_FIELD(axis_info_map, 8), NPU_FIELD(output_tail_shape_alignment, 9),
             NPU_FIELD(execution_context, 10))
};

// The record's context and context_id do not travel.
struct CastCompaction {
  Bytes input_shape;
  Bytes output_element_type;
  std::uint64_t compaction_count = 0;
  NPU_FIELDS(CastCompaction, NPU_FIELD(input_shape, 1), NPU_FIELD(output_element_type, 2),
             NPU_FIELD(compaction_count, 3))
};

// option is the TransposeOption index; the record's context and context_id do not travel.
struct TransposeEngine {
  std::int32_t option = 0;
  Bytes input_shape;
  Bytes output_shape;
  Bytes element_type;
  NPU_FIELDS(TransposeEngine, NPU_FIELD(option, 1), NPU_FIELD(input_shape, 2), NPU_FIELD(output_shape, 3),
             NPU_FIELD(element_type, 4))
};

// reg_write_mode is the RegAccessMode index.
struct WriteToTensorRegisterFile {
  std::optional<WriteToRegisterFile> write_to_register_file;
  std::uint64_t mac_rows = 0;
  std::int32_t reg_write_mode = 0;
  NPU_FIELDS(WriteToTensorRegisterFile, NPU_FIELD(write_to_register_file, 1), NPU_FIELD(mac_rows, 2),
             NPU_FIELD(reg_write_mode, 3))
};

// oneof inner: 1 Sram, 2 Trf.
struct CommitTo {
  struct SramInner {
    std::optional<CommitUnit> commit_unit;
    NPU_FIELDS(SramInner, NPU_FIELD(commit_unit, 1))
  };
  struct TrfInner {
    std::optional<WriteToTensorRegisterFile> write_to_tensor_register_file;
    NPU_FIELDS(TrfInner, NPU_FIELD(write_to_tensor_register_file, 1))
  };
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: CommitTo";
  std::optional<std::variant<SramInner, TrfInner>> inner;
  NPU_FIELDS(CommitTo, NPU_FIELD(inner, 1))
};

// Store into the vector register file.
struct CommandStoVrf {
  std::optional<FetchNetwork> fetch_network;
  std::optional<WriteToRegisterFile> write_to_rf;
  NPU_FIELDS(CommandStoVrf, NPU_FIELD(fetch_network, 1), NPU_FIELD(write_to_rf, 2))
};

namespace option_cast_compaction {
struct SomeInner {
  std::optional<CastCompaction> cast_compaction;
  NPU_FIELDS(SomeInner, NPU_FIELD(cast_compaction, 1))
};
}  // namespace option_cast_compaction
using OptionCastCompaction =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionCastCompaction", option_cast_compaction::SomeInner>;

namespace option_transpose_engine {
struct SomeInner {
  std::optional<TransposeEngine> transpose_engine;
  NPU_FIELDS(SomeInner, NPU_FIELD(transpose_engine, 1))
};
}  // namespace option_transpose_engine
using OptionTransposeEngine =
    OptionMessage<"crate :: proxy :: tu_ops :: vantorin :: OptionTransposeEngine", option_transpose_engine::SomeInner>;

}  // namespace npu_ir::tu_ops::vantorin::proxy

// Equality of these records is instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_STAGE_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::PaddingInfo) \
  X(npu_ir::tu_ops::vantorin::proxy::CommitUnit) \
  X(npu_ir::tu_ops::vantorin::proxy::CastCompaction) \
  X(npu_ir::tu_ops::vantorin::proxy::TransposeEngine) \
  X(npu_ir::tu_ops::vantorin::proxy::WriteToTensorRegisterFile) \
  X(npu_ir::tu_ops::vantorin::proxy::CommitTo::SramInner) \
  X(npu_ir::tu_ops::vantorin::proxy::CommitTo::TrfInner) \
  X(npu_ir::tu_ops::vantorin::proxy::CommitTo) \
  X(npu_ir::tu_ops::vantorin::proxy::CommandStoVrf) \
  X(npu_ir::tu_ops::vantorin::proxy::option_cast_compaction::SomeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::option_transpose_engine::SomeInner)
// The messages of this header, each message's codec instantiated once in vantorin_stage_codec.cc and
// only called elsewhere (build cost). A new message joins this list
// or, with equality, the list above.
#define NPU_VANTORIN_STAGE_MESSAGES(X) NPU_RECORDS_TU_OPS_VANTORIN_STAGE_PROXY(X) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionCastCompaction) \
  X(npu_ir::tu_ops::vantorin::proxy::OptionTransposeEngine)
NPU_VANTORIN_STAGE_MESSAGES(NPU_PROTO_EXTERN_CODEC)

NPU_RECORDS_TU_OPS_VANTORIN_STAGE_PROXY(NPU_EXTERN_RECORD_EQUAL)
