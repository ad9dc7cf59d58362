// The arms of the convolution family: each looks its tensors up, picks the kernel member by the
// element-type kinds (scales and zero points take no part) and returns the kernel's buffer.
#include <string>

#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/error.h"

namespace npu_executor_common::calculate {

namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
namespace k = npu_executor_common::kernels;

// The member of a convolution-like operator chosen by (input, filter, bias, output) kinds.
enum class ConvMember { Float32, Bfloat16, Uint8, Int8, None };

ConvMember conv_member(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output) {
  const ElementKind i = input.element_type().kind(), f = filter.element_type().kind(), b = bias.element_type().kind(),
                    o = output.element_type().kind();
  auto all = [&](ElementKind a, ElementKind bias_kind) { return i == a && f == a && b == bias_kind && o == a; };
  if (all(ElementKind::Float32, ElementKind::Float32)) return ConvMember::Float32;
  if (all(ElementKind::Uint8, ElementKind::Int32)) return ConvMember::Uint8;
  if (all(ElementKind::Int8, ElementKind::Int32)) return ConvMember::Int8;
  if (all(ElementKind::Bfloat16, ElementKind::Bfloat16)) return ConvMember::Bfloat16;
  return ConvMember::None;
}

[[noreturn]] void not_implemented(const std::string& what) { throw npu::Error("not implemented: " + what); }

struct ConvTensors {
  const Tensor& input;
  const Tensor& filter;
  const Tensor& bias;
  const Tensor& output;
};
template <class Op>
ConvTensors conv_tensors(const Op& op, const TensorMap& map) {
  const Tensor& input = map.try_get(op.input);
  const Tensor& filter = map.try_get(op.filter);
  const Tensor& bias = map.try_get(op.bias);
  const Tensor& output = map.try_get(op.output);
  return {input, filter, bias, output};
}

}  // namespace

Buffer calculate_arm(const npu_ir::op::Conv2d& op, const TensorMap& map) {
  const ConvTensors t = conv_tensors(op, map);
  const auto& s = op.stride;
  const auto& d = op.dilation;
  switch (conv_member(t.input, t.filter, t.bias, t.output)) {
    case ConvMember::Float32:
      return k::calculate_conv2d_float<float>(t.input, t.filter, t.bias, t.output, op.padding, s.height, s.width,
                                              d.height, d.width, op.groups);
    case ConvMember::Bfloat16:
      return k::calculate_conv2d_float<npu_alu::bf16>(t.input, t.filter, t.bias, t.output, op.padding, s.height,
                                                      s.width, d.height, d.width, op.groups);
    case ConvMember::Uint8:
      return k::calculate_conv2d_quantized<std::uint8_t>(t.input, t.filter, t.bias, t.output, op.padding, s.height,
                                                         s.width, d.height, d.width, op.groups);
    case ConvMember::Int8:
      return k::calculate_conv2d_quantized<std::int8_t>(t.input, t.filter, t.bias, t.output, op.padding, s.height,
                                                        s.width, d.height, d.width, op.groups);
    case ConvMember::None:
      break;
  }
  not_implemented("Conv2d");
}

Buffer calculate_arm(const npu_ir::op::DepthwiseConv2d& op, const TensorMap& map) {
  const ConvTensors t = conv_tensors(op, map);
  const auto& s = op.stride;
  const auto& d = op.dilation;
  switch (conv_member(t.input, t.filter, t.bias, t.output)) {
    case ConvMember::Float32:
      return k::calculate_depthwise_conv2d_float<float>(t.input, t.filter, t.bias, t.output, op.padding, s.height,
                                                        s.width, d.height, d.width);
    case ConvMember::Bfloat16:
      return k::calculate_depthwise_conv2d_float<npu_alu::bf16>(t.input, t.filter, t.bias, t.output, op.padding,
                                                                s.height, s.width, d.height, d.width);
    case ConvMember::Uint8:
      return k::calculate_depthwise_conv2d_quantized<std::uint8_t>(t.input, t.filter, t.bias, t.output, op.padding,
                                                                   s.height, s.width, d.height, d.width);
    case ConvMember::Int8:
      return k::calculate_depthwise_conv2d_quantized<std::int8_t>(t.input, t.filter, t.bias, t.output, op.padding,
                                                                  s.height, s.width, d.height, d.width);
    case ConvMember::None:
      break;
  }
  not_implemented("DepthwiseConv2d");
}

}  // namespace npu_executor_common::calculate
