// vector_optimizer: a constant vector added to a convolution's result is folded into a copy of
// the convolution's bias.
#include "npu_compiler/dfg/reifier/optimizer/vector_optimizer.h"

#include "npu_ir/operator_core.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir_common::Axis;
using npu_ir_common::TensorShape;

// The bias of a Conv2d or DepthwiseConv2d; none for other kinds.
std::optional<TensorIndex> convolution_bias(const OperatorOption& o) {
  if (const auto* c = o.get_if<npu_ir::op::Conv2d>()) return c->bias;
  if (const auto* c = o.get_if<npu_ir::op::DepthwiseConv2d>()) return c->bias;
  return std::nullopt;
}

// The position, counted from the back, of the vector's one axis whose size is not 1; none when
// there is not exactly one.
std::optional<std::size_t> long_axis_from_back(const TensorShape& shape) {
  const std::vector<uint64_t> sizes = shape.sizes();
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 1) continue;
    if (found) return std::nullopt;
    found = sizes.size() - 1 - i;
  }
  return found;
}

// Whether the axis at `from_back` of a shape, aligned with `out` from the back as broadcasting
// aligns operands, is `out`'s channel axis. A vector with the bias's length along another axis
// (say [1, 1, 1, W] with W equal to the channel count) adds per column, not per channel.
bool is_channel_axis(const TensorShape& out, std::size_t from_back) {
  if (!out.is_labeled() || from_back >= out.ndim()) return false;
  return out.axis_at(out.ndim() - 1 - from_back) == Axis::Channel;
}

}  // namespace

std::optional<VectorBiasMatch> match_add_input(const Graph& graph, OperatorIndex add, std::size_t position,
                                               TensorIndex tested) {
  const Operator& op = graph.operator_at(add);
  const TensorIndex vector = op.option.input((position + 1) % 2);
  if (!is_constant(graph, vector)) return std::nullopt;
  const std::optional<std::size_t> axis = long_axis_from_back(graph.tensor(vector).shape());
  if (!axis) return std::nullopt;
  std::optional<OperatorIndex> producer = graph.producer_of(tested);
  if (!producer) return std::nullopt;
  if (graph.operator_at(*producer).option.is_reshape()) {
    producer = graph.producer_of(graph.operator_at(*producer).option.first_input());
    if (!producer) return std::nullopt;
  }
  const std::optional<TensorIndex> bias = convolution_bias(graph.operator_at(*producer).option);
  if (!bias || !is_constant(graph, *bias)) return std::nullopt;
  if (graph.tensor(*bias).shape().volume() != graph.tensor(vector).shape().volume()) return std::nullopt;
  if (!is_channel_axis(graph.tensor(op.option.first_output()).shape(), *axis)) return std::nullopt;
  return VectorBiasMatch{*producer, *bias, add, vector};
}

std::vector<VectorBiasMatch> find_vector_bias_matches(const Graph& graph) {
  std::vector<VectorBiasMatch> matches;
  for (OperatorIndex i : graph.operator_indices()) {
    const OperatorOption& o = graph.operator_at(i).option;
    if (!o.is_add()) continue;
    const std::vector<TensorIndex> inputs = o.inputs();
    for (std::size_t pos = 0; pos < inputs.size(); ++pos) {
      if (auto m = match_add_input(graph, i, pos, inputs[pos])) matches.push_back(*m);
    }
  }
  return matches;
}

void vector_optimizer(PassSettings settings, Graph& graph) {
  rewrite_matches(graph, settings.prune, find_vector_bias_matches, [](Graph& g, const VectorBiasMatch& m) {
    Operator conv = g.operator_at(m.convolution);
    npu_ir_common::Tensor bias = g.tensor(m.bias);
    npu_utils::NdArray<double> sums = bias.to_f64_array();
    const std::vector<double> vector = g.tensor(m.vector).to_f64_array().view().to_vec();
    // Equal volumes: the vector's values keep their order along its one long axis.
    std::vector<double> values = sums.view().to_vec();
    for (std::size_t i = 0; i < values.size(); ++i) values[i] += vector[i];
    bias.set_f64_array(npu_utils::NdArray<double>::from_vec(bias.shape().sizes(), std::move(values)));
    conv.option.set_bias(g.add_tensor(std::move(bias)));
    npu_ir_common::Tensor output = g.tensor(conv.option.first_output());
    output.set_element_type(g.tensor(g.operator_at(m.addition).option.first_output()).element_type());
    const TensorIndex new_output = g.add_tensor(std::move(output));
    conv.option.set_first_output(new_output);
    g.insert_operator(std::move(conv));
    g.insert_unnamed_operator(npu_ir::op::Reshape{new_output, g.operator_at(m.addition).option.first_output()});
  });
}

}  // namespace npu_compiler::dfg::reifier::optimizer
