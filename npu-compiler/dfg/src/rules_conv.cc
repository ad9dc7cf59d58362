// The convolution rule: a one-dimensional Conv becomes a Conv2d of height 1 between reshapes.
#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_ir_common/axis_orders.h"

namespace npu_compiler::dfg::reifier {

using npu_ir_common::LabeledShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

TensorShape expand_conv1d_shape(const Tensor& tensor) {
  const std::vector<uint64_t> s = tensor.shape().sizes();
  if (s.size() != 3) throw npu::Error("could not convert slice to array");
  const std::vector<uint64_t> nchw{s[0], s[1], 1, s[2]};
  return TensorShape(LabeledShape::from_order(npu_ir_common::AXES_NCHW(), nchw));
}

TensorIndex expand_conv1d_filter(Graph& graph, TensorIndex filter) {
  Tensor expanded = graph.get_tensor(filter);
  expanded.shape_mut().reshape(expand_conv1d_shape(expanded));
  expanded.set_name(expanded.name() + "_expanded");
  return graph.add_tensor(std::move(expanded));
}

void reify_conv(const Reifier&, Graph& graph, const Operator& op) {
  const auto& c = *op.option.get_if<npu_ir::op::Conv>();
  if (graph.get_tensor(c.input).shape().ndim() != 3) return;
  // A one-dimensional Conv carries one padding, stride and dilation; the operator check
  // refuses one without, so a missing entry here is a malformed graph.
  if (c.general_padding.empty() || c.general_stride.empty() || c.general_dilation.empty()) {
    throw DfgFormatError("Conv `" + op.name + "` lacks its padding, stride or dilation");
  }
  const Tensor& input = graph.get_tensor(c.input);
  const Tensor& output = graph.get_tensor(c.output);
  Tensor in = Tensor::create(expand_conv1d_shape(input), input.element_type(), npu_ir_common::Buffer());
  Tensor out = Tensor::create(expand_conv1d_shape(output), output.element_type(), npu_ir_common::Buffer());
  const TensorIndex in4 = graph.add_tensor(std::move(in));
  const TensorIndex out4 = graph.add_tensor(std::move(out));
  Operator a(op.name + "_0", npu_ir::op::Reshape{c.input, in4});

  // The rule widens a copy of the filter: a filter shared with other operators stays as they
  // read it.
  const TensorIndex filter = expand_conv1d_filter(graph, c.filter);

  npu_ir::op::Conv2d conv;
  conv.input = in4;
  conv.filter = filter;
  conv.bias = c.bias;
  conv.output = out4;
  conv.padding = npu_ir_common::Padding{0, c.general_padding[0].begin, 0, c.general_padding[0].end};
  conv.stride = npu_ir_common::HeightWidth{1, c.general_stride[0]};
  conv.dilation = npu_ir_common::HeightWidth{1, c.general_dilation[0]};
  conv.clipping = c.clipping;
  conv.groups = c.groups;
  Operator b(op.name + "_1", std::move(conv));
  Operator d(op.name + "_2", npu_ir::op::Reshape{out4, c.output});
  graph.insert_operator(std::move(a));
  graph.insert_operator(std::move(b));
  graph.insert_operator(std::move(d));
}

}  // namespace npu_compiler::dfg::reifier
