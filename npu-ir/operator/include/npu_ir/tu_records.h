// Records of the tensor-unit kinds: tensor units, commands of both generations, contractions and
// vector pass programs, with the data that the operator model reads of them. Stage records come
// from npu_ir_tu_ops and pass programs from npu_ir_pass_ops; the command and contraction records
// and the stages without a model of their own are small stand-ins kept here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/tu_ops/vantorin/fetch_network.h"
#include "npu_ir/tu_ops/vantorin/fetch_sequencer.h"
#include "npu_utils/graphviz.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace tu {

// Optional stages of a tensor unit whose records are not modelled yet; each takes one operand
// when present.
struct LoadTensorRegisterFileStage {
  uint64_t size = 0;
  NPU_FIELDS(LoadTensorRegisterFileStage, NPU_FIELD(size))
};
struct VectorRegisterFileUnit {
  uint64_t size = 0;
  NPU_FIELDS(VectorRegisterFileUnit, NPU_FIELD(size))
};

}  // namespace tu

// A second-generation tensor-unit description (one element of LowLevelTuOps::inner). Its debug
// text, equality and compact form (the fields in order) derive from the field list. Only the
// stages the operator model reads are held; the rest of the unit (operation unit, adder trees,
// vector engine, cast compaction, transpose engine, commit unit, ...) has no record yet.
struct TensorUnit {
  tu_ops::vantorin::FetchSequencer fetch_sequencer;
  tu_ops::vantorin::FetchNetwork fetch_network;
  std::optional<tu::LoadTensorRegisterFileStage> load_tensor_register_file;
  std::optional<tu::VectorRegisterFileUnit> vector_register_file_unit;

  // Operands this unit uses besides its data input and its optional stages: 1 for a custom
  // dim-1 broadcast, plus 0 / 1 / 2 by fetch mode (tensor loop / indirect / table lookup).
  uint64_t auxiliary_operand_count() const;
  // Operands of this unit's block: 1 + optional stages + auxiliary_operand_count().
  uint64_t block_length() const;
  NPU_FIELDS(TensorUnit, NPU_FIELD(fetch_sequencer), NPU_FIELD(fetch_network), NPU_FIELD(load_tensor_register_file),
             NPU_FIELD(vector_register_file_unit))
};

// Inner records of the command kinds.
struct CommandTuExec {
  std::vector<TensorUnit> stages;
  friend bool operator==(const CommandTuExec&, const CommandTuExec&) = default;
};
struct CommandStoTrf {
  uint64_t fetch_size = 0;
  friend bool operator==(const CommandStoTrf&, const CommandStoTrf&) = default;
};
struct CommandStoVrf {
  uint64_t fetch_size = 0;
  friend bool operator==(const CommandStoVrf&, const CommandStoVrf&) = default;
};

// A command of one generation: TuExec, StoTrf or StoVrf, each holding its record in `inner`.
template <int Generation>
struct TuCommand {
  struct TuExec {
    CommandTuExec inner;
    friend bool operator==(const TuExec&, const TuExec&) = default;
  };
  struct StoTrf {
    CommandStoTrf inner;
    friend bool operator==(const StoTrf&, const StoTrf&) = default;
  };
  struct StoVrf {
    CommandStoVrf inner;
    friend bool operator==(const StoVrf&, const StoVrf&) = default;
  };
  std::variant<TuExec, StoTrf, StoVrf> command;

  bool is_tu_exec() const { return command.index() == 0; }
  // "TuExec { inner: .. }" and likewise.
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const TuCommand&, const TuCommand&) = default;
};

// tu_ops::ostrel::Command and tu_ops::vantorin::Command.
using OstrelCommandRecord = TuCommand<1>;
using VantorinCommandRecord = TuCommand<2>;

// One axis of a tensor-unit contraction: a kind of 17 values; kinds 2 and 9 carry sizes, kind 12
// sizes and one byte.
struct ContractionAxis {
  uint32_t kind = 0;
  std::vector<uint64_t> sizes;
  uint8_t byte = 0;
  friend bool operator==(const ContractionAxis& a, const ContractionAxis& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == 2 || a.kind == 9) return a.sizes == b.sizes;
    if (a.kind == 12) return a.sizes == b.sizes && a.byte == b.byte;
    return true;
  }
};

// The inner record of LowLevelTuContraction.
struct TuContraction {
  std::vector<ContractionAxis> lhs_axes;
  std::vector<ContractionAxis> rhs_axes;
  std::vector<ContractionAxis> output_axes;
  void fmt_debug(npu_utils::Formatter& f) const;
  void fmt_display(npu_utils::Formatter& f) const { fmt_debug(f); }
  // The table drawn inside the operator node: one row per axis.
  npu_utils::HtmlTable table() const;
  friend bool operator==(const TuContraction&, const TuContraction&) = default;
};

// The vector pass program of LowLevelPassOps.
using pass_ops::PassOps;

// Operator equality of two pass programs: field by field, the constant vectors by total float
// equality (same kinds, integers equal, floats IEEE-equal or both NaN) rather than by bits.
bool pass_ops_equal(const PassOps& a, const PassOps& b);

}  // namespace npu_ir
