// The cut of a lowered operand back to its unbroadcast extents, shared by the element-wise and
// broadcast arms over lowered activations.
#include <vector>

#include "npu_executor_common/kernels/broadcast_operands.h"
#include "npu_ir_common/shape_kinds.h"

namespace npu_executor_common::kernels {

using npu_ir_common::Tensor;

// Height and channel are compared on the original labeled shapes, the last dimension on the
// lowered ones. Each axis that differs is cut to its first position, in place on the operand, so a
// caller that still needs the full operand must keep its own.
void shrink_broadcast_axes(Tensor& operand, const Tensor& output, const npu_ir_common::LabeledShape& original,
                           const npu_ir_common::LabeledShape& original_output) {
  using npu_ir_common::Axis;
  std::vector<npu_ir_common::SliceSpec> specs;
  auto first_only = [](npu_ir_common::AxisIndex axis) {
    return npu_ir_common::SliceSpec{0, 1, axis.value, 1};
  };
  if (original.height() != original_output.height())
    specs.push_back(first_only(operand.shape().axis_index(Axis::HeightOuter)));
  if (original.channel() != original_output.channel())
    specs.push_back(first_only(operand.shape().axis_index(Axis::ChannelOuter)));
  if (operand.shape().as_lowered_activation().last_dim() != output.shape().as_lowered_activation().last_dim())
    specs.push_back(first_only(operand.shape().axis_index(operand.shape().last_axis())));
  // The cuts are collected first and made in one slice, so every axis index above is looked up on
  // the uncut shape. With equal extents the operand stays untouched.
  if (!specs.empty()) operand.slice(std::span<const npu_ir_common::SliceSpec>(specs));
}

}  // namespace npu_executor_common::kernels
