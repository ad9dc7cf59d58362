// Helpers of the passes whose rewrites are not built yet.
#pragma once

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier::optimizer {

// Whether some operator of the graph is of the kind.
inline bool has_kind(const Graph& graph, npu_ir::OperatorKind kind) {
  for (const Operator& op : graph.operators()) {
    if (op.option.is(kind)) return true;
  }
  return false;
}

}  // namespace npu_compiler::dfg::reifier::optimizer
