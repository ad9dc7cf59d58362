// The least Transpose the constant folding of matrix-product weights needs until the layout
// family's arm lands: the input's data in the output's axis order, by axis label.
#include "npu_executor_common/calculate/arms.h"
#include "npu_ir/operator_core.h"

namespace npu_executor_common::calculate {

npu_ir_common::Buffer calculate_arm(const npu_ir::op::Transpose& o, const npu_ir_common::TensorMap& map) {
  npu_ir_common::Tensor copy = map.try_get(o.input);
  const npu_ir_common::Tensor& out = map.try_get(o.output);
  copy.to_axis_order(out.shape().axes());
  return copy.buffer();
}

}  // namespace npu_executor_common::calculate
