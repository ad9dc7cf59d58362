// Every operator kind reaches an arm of the dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "npu_executor_common/calculate/dispatch.h"
#include "npu_ir/operator.h"
#include "npu_utils/error.h"

namespace npu_executor_common::calculate {
namespace {

TEST(Dispatch, EveryKindReachesAnArmThatAnswersOrRefuses) {
  npu_ir_common::TensorMap map;
  for (std::size_t k = 0; k < npu_ir::kOperatorKindCount; ++k) {
    auto kind = static_cast<npu_ir::OperatorKind>(k);
    npu_ir::OperatorOption option = npu_ir::OperatorOption::default_of(kind);
    // An empty map: every arm either refuses the kind or misses its first tensor; none crashes.
    EXPECT_THROW(calculate_output_buffer(option, map), npu::Error) << npu_ir::kind_name(kind);
  }
}

}  // namespace
}  // namespace npu_executor_common::calculate
