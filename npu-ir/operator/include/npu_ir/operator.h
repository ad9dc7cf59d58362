// The whole operator model: operator_core.h plus the records of the kinds that hold tensor units,
// commands, contractions and pass programs (LowLevelPassOps, LowLevelTuOps, OstrelCommand,
// VantorinCommand, LowLevelTuContraction).
#pragma once

#include <utility>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir/tu_records.h"

namespace npu_ir {

// A pass number pairing a scratchpad tensor with a pass; debug "PassId(n)".
using pass_ops::PassId;

namespace op {

using PassScratchL = std::vector<std::pair<PassId, TensorIndex>>;
using TensorUnitL = std::vector<TensorUnit>;

#define NPU_OP_SKIP(...)
#define NPU_OP_STRUCT(Name, ...) NPU_OP_IF_BOXED(Name, NPU_OP_DEFINE, NPU_OP_SKIP)(Name, __VA_ARGS__)
NPU_OPERATOR_KINDS(NPU_OP_STRUCT)
#undef NPU_OP_STRUCT
#undef NPU_OP_SKIP

}  // namespace op

}  // namespace npu_ir
