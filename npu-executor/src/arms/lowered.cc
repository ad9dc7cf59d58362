// The dispatcher's arms of the lowered window operators: the member is picked by the element
// types of the operands, the work is done by the partition engine.
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/lowered.h"
#include "npu_utils/error.h"

namespace npu_executor_common::calculate {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::Tensor;

enum class Member { Float32, Bfloat16, Uint8, Int8, None };

// The member of a convolution by (input, filter, bias, output) kinds: all Float32, all
// Bfloat16, or 8-bit data of one kind with an Int32 bias.
Member conv_member(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output) {
  const ElementKind i = input.element_type().kind(), f = filter.element_type().kind();
  const ElementKind b = bias.element_type().kind(), o = output.element_type().kind();
  for (auto [kind, member] : {std::pair{ElementKind::Float32, Member::Float32}, std::pair{ElementKind::Bfloat16, Member::Bfloat16}})
    if (i == kind && f == kind && b == kind && o == kind) return member;
  for (auto [kind, member] : {std::pair{ElementKind::Uint8, Member::Uint8}, std::pair{ElementKind::Int8, Member::Int8}})
    if (i == kind && f == kind && b == ElementKind::Int32 && o == kind) return member;
  return Member::None;
}

template <class Op>
npu_ir_common::Buffer low_level_conv(const Op& op, const npu_ir_common::TensorMap& map, bool depthwise, const char* refusal) {
  const Tensor& input = map.try_get(op.input);
  const Tensor& filter = map.try_get(op.filter);
  const Tensor& bias = map.try_get(op.bias);
  const Tensor& output = map.try_get(op.output);
  const std::pair padding{op.horizontal_padding.first, op.horizontal_padding.second};
  const auto run = [&]<class T>() {
    return kernels::calculate_low_level_conv2d<T>(input, filter, bias, output, padding, op.stride, op.dilation,
                                                  op.original_filter_shape, depthwise);
  };
  switch (conv_member(input, filter, bias, output)) {
    case Member::Float32: return run.template operator()<float>();
    case Member::Bfloat16: return run.template operator()<npu_alu::bf16>();
    case Member::Uint8: return run.template operator()<std::uint8_t>();
    case Member::Int8: return run.template operator()<std::int8_t>();
    case Member::None: break;
  }
  throw npu::Error(refusal);
}

}  // namespace

npu_ir_common::Buffer calculate_arm(const npu_ir::op::LowLevelConv2d& option, const npu_ir_common::TensorMap& map) {
  return low_level_conv(option, map, false, "not implemented: LowLevelConv2d");
}

npu_ir_common::Buffer calculate_arm(const npu_ir::op::LowLevelDepthwiseConv2d& option, const npu_ir_common::TensorMap& map) {
  return low_level_conv(option, map, true, "not implemented: LowLevelDepthwiseConv2d");
}

npu_ir_common::Buffer calculate_arm(const npu_ir::op::LowLevelMaxPool2d& option, const npu_ir_common::TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  const Tensor& output = map.try_get(option.output);
  const std::pair padding{option.horizontal_padding.first, option.horizontal_padding.second};
  const ElementKind kind = input.element_type().kind();
  if (kind == output.element_type().kind()) {
    const auto run = [&]<class T>() {
      return kernels::calculate_low_level_max_pool2d<T>(input, output, padding, option.stride, option.dilation,
                                                        option.original_filter_shape);
    };
    if (kind == ElementKind::Float32) return run.template operator()<float>();
    if (kind == ElementKind::Bfloat16) return run.template operator()<npu_alu::bf16>();
    if (kind == ElementKind::Uint8) return run.template operator()<std::uint8_t>();
    if (kind == ElementKind::Int8) return run.template operator()<std::int8_t>();
  }
  throw npu::Error("not implemented: LowLevelMaxPool2d");
}

}  // namespace npu_executor_common::calculate
