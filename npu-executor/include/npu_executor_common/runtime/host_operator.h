// The runtime's per-operator entry: one operator that a loaded program leaves to the host,
// computed over the run's tensor table.
#pragma once

#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::runtime {

// The executor's entry (calculate::calculate) over the run table, in the table's words: a tensor
// the table lacks fails with "no element exists for TensorIndex(n)" wherever the entry, the
// runtime's dispatch or the command module looks it up; the kinds the entry does not run itself
// go to the runtime's dispatch (calculate_option). A sub-graph's own tensors keep the graph's
// words ("no tensor exists for n"). Every other error, the outputs written before a failure and
// the timing event are the executor entry's.
void calculate_host_operator(const npu_ir::OperatorOption& option, npu_ir_common::TensorMap& table);

}  // namespace npu_executor_common::runtime
