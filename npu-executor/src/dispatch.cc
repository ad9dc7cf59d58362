// The one unit that expands the kind table into the dispatch: each kind's record goes to the arm
// overload of its kind.
#include "npu_executor_common/calculate/dispatch.h"

#include <string>

#include "npu_executor_common/calculate/arms.h"
#include "npu_ir/operator.h"
#include "npu_utils/error.h"

namespace npu_executor_common::calculate {

npu_ir_common::Buffer calculate_output_buffer(const npu_ir::OperatorOption& option,
                                              const npu_ir_common::TensorMap& map) {
  return option.visit([&](const auto& record) -> npu_ir_common::Buffer { return calculate_arm(record, map); });
}

std::optional<std::string> host_refusal(const npu_ir::OperatorOption& option) {
  return option.visit([](const auto& record) -> std::optional<std::string> {
    if constexpr (requires { host_refusal_arm(record); }) {
      return host_refusal_arm(record);
    } else {
      return std::nullopt;
    }
  });
}

std::string not_yet_implemented_text(npu_ir::OperatorKind kind) {
  return "not yet implemented: " + std::string(npu_ir::kind_name(kind));
}

void not_yet_implemented(npu_ir::OperatorKind kind) { throw npu::Error(not_yet_implemented_text(kind)); }

}  // namespace npu_executor_common::calculate
