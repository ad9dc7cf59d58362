// Records of the tensor-unit kinds: tensor units, commands of both generations, contractions and
// vector pass programs, with the data that the operator model reads of them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "npu_utils/graphviz.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace tu {

// How the fetch network broadcasts; CustomDim1Broadcast takes a snoop bitmap operand.
enum class BroadcastKind : uint8_t {
  Direct = 0,
  InnerBroadcast = 1,
  OuterBroadcast = 2,
  Transpose = 3,
  Dim0Broadcast = 4,
  Dim1Broadcast = 5,
  InterTranspose = 6,
  TransposedDim1Broadcast = 7,
  CustomDim1Broadcast = 8,
};
constexpr std::array<std::string_view, 9> npu_enum_names(BroadcastKind) {
  return {"Direct", "InnerBroadcast", "OuterBroadcast", "Transpose", "Dim0Broadcast",
          "Dim1Broadcast", "InterTranspose", "TransposedDim1Broadcast", "CustomDim1Broadcast"};
}

struct FetchNetwork {
  BroadcastKind broadcast_kind = BroadcastKind::Direct;
  friend bool operator==(const FetchNetwork&, const FetchNetwork&) = default;
};

// Fetch mode of the sequencer: TensorLoop; IndirectLoop (one index operand); TableLookUp
// (table and value operands).
struct TensorLoop {
  friend bool operator==(const TensorLoop&, const TensorLoop&) = default;
};
struct IndirectLoop {
  uint64_t indirect_axis = 0;
  std::vector<uint64_t> indirect_indices;
  friend bool operator==(const IndirectLoop&, const IndirectLoop&) = default;
};
struct TableLookUp {
  uint64_t table = 0;
  uint64_t value_type = 0;
  uint64_t table_dup_count = 0;
  friend bool operator==(const TableLookUp&, const TableLookUp&) = default;
};
using FetchMode = std::variant<TensorLoop, IndirectLoop, TableLookUp>;

struct FetchSequencer {
  FetchMode fetch_mode;
  friend bool operator==(const FetchSequencer&, const FetchSequencer&) = default;
};

// Optional stages of a tensor unit; each takes one operand when present.
struct LoadTensorRegisterFileStage {
  uint64_t size = 0;
  friend bool operator==(const LoadTensorRegisterFileStage&, const LoadTensorRegisterFileStage&) = default;
};
struct VectorRegisterFileUnit {
  uint64_t size = 0;
  friend bool operator==(const VectorRegisterFileUnit&, const VectorRegisterFileUnit&) = default;
};

}  // namespace tu

// A second-generation tensor-unit description (one element of LowLevelTuOps::inner).
struct TensorUnit {
  tu::FetchNetwork fetch_network;
  tu::FetchSequencer fetch_sequencer;
  std::optional<tu::LoadTensorRegisterFileStage> load_tensor_register_file;
  std::optional<tu::VectorRegisterFileUnit> vector_register_file_unit;

  // Operands this unit uses besides its data input and its optional stages: 1 for a custom
  // dim-1 broadcast, plus 0 / 1 / 2 by fetch mode (tensor loop / indirect / table lookup).
  uint64_t auxiliary_operand_count() const;
  // Operands of this unit's block: 1 + optional stages + auxiliary_operand_count().
  uint64_t block_length() const;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const TensorUnit&, const TensorUnit&) = default;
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

// A scalar of a pass program's constant vectors: an integer or a 32-bit float.
struct PassScalar {
  std::variant<int32_t, float> value;
  // Same kind; integers equal; floats by total equality (NaN equals NaN).
  friend bool operator==(const PassScalar& a, const PassScalar& b);
  void fmt_debug(npu_utils::Formatter& f) const;
};

// The vector pass program of LowLevelPassOps.
struct PassOps {
  std::vector<uint64_t> branches;
  std::vector<std::string> passes;
  bool output_initial_zero = false;
  bool is_unique_pass = false;
  std::vector<std::vector<PassScalar>> const_vectors;

  void fmt_debug(npu_utils::Formatter& f) const;
  // "branches: [..]\npasses: [..]\noutput_initial_zero: ..\nis_unique_pass: ..".
  void fmt_display(npu_utils::Formatter& f) const;
  // The pass table drawn inside the operator node: one row per pass, "Pass {i}: " texts.
  npu_utils::HtmlTable table() const;
  friend bool operator==(const PassOps&, const PassOps&) = default;
};

}  // namespace npu_ir
