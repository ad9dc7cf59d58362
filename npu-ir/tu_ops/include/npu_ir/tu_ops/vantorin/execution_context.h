// Execution contexts and register-file halves shared by the second generation's stage records.
#pragma once

#include <cstdint>
#include <variant>

#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

namespace context {
// The main context; `dual_channel` doubles the fetch word of some stages.
struct Main {
  bool dual_channel = false;
  NPU_FIELDS(Main, NPU_FIELD(dual_channel))
};
// The sub context.
struct Sub {
  NPU_FIELDS(Sub)
};
}  // namespace context

// Where a stage runs; variant index 0 Main, 1 Sub. Carried by several records; the reference
// evaluations read only Main's dual_channel.
using ExecutionContext = std::variant<context::Main, context::Sub>;

// True for Main with dual_channel set.
inline bool is_dual_channel(const ExecutionContext& c) {
  const auto* m = std::get_if<context::Main>(&c);
  return m != nullptr && m->dual_channel;
}

namespace context_id {
struct Random {
  NPU_FIELDS(Random)
};
struct Id {
  std::uint64_t inner = 0;
  NPU_FIELDS(Id, NPU_FIELD(inner))
};
}  // namespace context_id

// Which context instance a stage belongs to; variant index 0 Random, 1 Id. Carried, not read.
using ExecutionContextId = std::variant<context_id::Random, context_id::Id>;

// Which half of a register file a stage reads or writes; the index is the compact value.
enum class RegAccessMode : std::uint8_t { FirstHalf = 0, SecondHalf = 1, Full = 2 };
NPU_ENUM_NAMES(RegAccessMode, "FirstHalf", "SecondHalf", "Full")

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_EXECUTION_CONTEXT(X) \
  X(npu_ir::tu_ops::vantorin::context::Main) \
  X(npu_ir::tu_ops::vantorin::context::Sub) \
  X(npu_ir::tu_ops::vantorin::context_id::Random) \
  X(npu_ir::tu_ops::vantorin::context_id::Id)
NPU_RECORDS_TU_OPS_VANTORIN_EXECUTION_CONTEXT(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_EXECUTION_CONTEXT(NPU_EXTERN_COMPACT)
