// Which passes of a program use which operands: the indexes the pass-program model keeps to know
// when an operand's data is last needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "npu_ir/pass_ops/program.h"
#include "npu_utils/fx_hash.h"

namespace npu_ir::pass_ops {

// Hashes an operand id: its variant index, then every field in declaration order (for Input the
// id, the variant of its base and, for Custom, the base).
struct RhsIdHash {
  std::size_t operator()(const RhsId& id) const;
};

// Operand id to the positions (from 0) of the passes that use it.
using OperandUsers = std::unordered_map<RhsId, std::unordered_set<std::uint64_t, npu_utils::FxHashU64>, RhsIdHash>;

// The passes whose branches load each operand (Load operands only; Const and Cached add nothing).
OperandUsers loaded_operand_users(const PassOps& ops);
// The passes that read each custom input.
OperandUsers custom_input_users(const PassOps& ops);

}  // namespace npu_ir::pass_ops
