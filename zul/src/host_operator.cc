// The host operators of a run: the runtime's per-operator entry over the instance's tensor table.
#include "npu_executor_common/runtime/host_operator.h"
#include "zul/program.h"

namespace zul {

void calculate_host_operator(const npu_ir::OperatorOption& option, TensorMap& tensor_map) {
  npu_executor_common::runtime::calculate_host_operator(option, tensor_map);
}

}  // namespace zul
