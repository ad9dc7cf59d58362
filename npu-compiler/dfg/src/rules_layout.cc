// Rules that only change an operator's layout or spell it in NPU operators: Pad, TableLookup and
// Retype, Permute, DepthToSpace and SpaceToDepth, Gather, and channel Concatenation.
#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_ir/build_graph.h"
#include "npu_ir/shape_from_dims.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/checked.h"
#include "npu_utils/ndarray.h"

namespace npu_compiler::dfg::reifier {

using npu_ir::DepthToSpaceMode;
using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
namespace op = npu_ir::op;

// Rebuilds the Pad between labeled twins of its input and output, then reshapes back. An input
// that is already labeled, or has more than four axes, leaves the graph unchanged.
void reify_pad(const Reifier&, Graph& graph, const Operator& op) {
  const auto& p = *op.option.get_if<op::Pad>();
  const TensorShape& in = graph.get_tensor(p.input).shape();
  if (!in.is_unlabeled() || in.ndim() > npu_ir_common::AXES_NHWC_NDIM()) return;
  const TensorIndex in4 = npu_ir::add_reshape(graph, p.input, npu_ir::try_from_dims(graph.tensor(p.input).shape().sizes()));
  // The twin keeps the padded sizes of p.output and gains labels only, so the closing Reshape
  // moves no element.
  Tensor out = Tensor::empty_like(graph.get_tensor(p.output));
  out.shape_mut().reshape(npu_ir::try_from_dims(out.shape().sizes()));
  const TensorIndex out4 = graph.add_tensor(std::move(out));
  graph.insert_unnamed_operator(op::Pad{in4, out4, p.pad, p.value});
  graph.insert_unnamed_operator(op::Reshape{out4, p.output});
}

// Serves both TableLookup and Retype, which treat each element on its own, so any shape with the
// same volume gives the same values.
void reify_elementwise_unary(const Reifier&, Graph& graph, const Operator& op) {
  const TensorIndex input = op.option.first_input();
  const TensorIndex output = op.option.output(0);
  if (!graph.get_tensor(input).shape().is_unlabeled()) return;
  // Shorter shapes are filled up to four axes, longer ones are folded behind the first: [2, 3, 4,
  // 5, 6] becomes [2, 1, 1, 360]. Output b takes the shape of a, and the Reshape at the end
  // restores the real output shape.
  const auto [a, b] = reshape_pair_to_4d(graph, input, output);
  // The else branch takes whatever is not a TableLookup for a Retype, so a new kind sent to this
  // rule needs a branch of its own.
  if (const auto* t = op.option.get_if<op::TableLookup>()) {
    graph.insert_unnamed_operator(op::TableLookup{a, t->table, b});
  } else {
    graph.insert_unnamed_operator(op::Retype{a, b});
  }
  graph.insert_unnamed_operator(op::Reshape{b, output});
}

// Spells a Permute as a Transpose by labels, which carry their sizes along, and a Reshape to the
// output's own shape. With perm {0, 2, 1, 3}, [1, 4, 6, 8] becomes [1, 6, 4, 8].
void reify_permute(const Reifier&, Graph& graph, const Operator& op) {
  const auto& p = *op.option.get_if<op::Permute>();
  const Tensor& input = graph.get_tensor(p.input);
  // Without labels there is no axis order for the Transpose to follow, so the Permute stays.
  if (!input.shape().is_labeled()) return;
  Tensor t = Tensor::empty_like(input);
  t.set_shape(input.shape().permute(p.perm));
  const TensorIndex ti = graph.add_tensor(std::move(t));
  graph.insert_unnamed_operator(op::Transpose{p.input, ti});
  graph.insert_unnamed_operator(op::Reshape{ti, p.output});
}

namespace {

// A block size the two heights cannot give (a zero height or block) has no NPU form.
[[noreturn]] void no_block_size(const Operator& op, uint64_t in_height, uint64_t out_height) {
  throw UnreifiableError(op.name, "unreifiable " + std::string(op.option.variant_name()) + ": input height(" +
                                      std::to_string(in_height) + ") and output height(" +
                                      std::to_string(out_height) + ") give no block size");
}

}  // namespace

// Rewrites the other depth mode as ColumnRowDepth plus a channel permutation, which comes before
// DepthToSpace and after SpaceToDepth.
void reify_depth_space(const Reifier&, Graph& graph, const Operator& op) {
  const bool to_space = op.option.is(npu_ir::OperatorKind::DepthToSpace);
  const TensorIndex input = op.option.first_input();
  const TensorIndex output = op.option.output(0);
  const DepthToSpaceMode mode =
      to_space ? op.option.get_if<op::DepthToSpace>()->mode : op.option.get_if<op::SpaceToDepth>()->mode;
  // Both branches below emit this mode, so the early return also keeps the rule from rewriting its
  // own result.
  if (mode == DepthToSpaceMode::ColumnRowDepth) return;
  const uint64_t in_h = graph.get_tensor(input).shape().height();
  const uint64_t out_h = graph.get_tensor(output).shape().height();
  const uint64_t c = graph.get_tensor(input).shape().channel();
  if (to_space) {
    if (in_h == 0) no_block_size(op, in_h, out_h);
    // Only the heights give the block size: 4 to 8 gives 2. A zero input height is refused before
    // the division, and an output lower than the input gives 0 and is refused after it.
    const uint64_t b = out_h / in_h;
    if (b == 0) no_block_size(op, in_h, out_h);
    const uint64_t c2 = c / npu_utils::fail_checked::mul(b, b);
    // Channels are read as {b, b, c2} and the depth goes to the front. With 12 channels and b = 2,
    // c2 is 3, and channel 4, at (0, 1, 1), moves to (1, 0, 1), which is channel 5.
    const TensorIndex t = npu_ir::add_permute_channel(graph, input, {b, b, c2}, {2, 0, 1});
    graph.set_producer_name(t, op.name);
    graph.insert_operator(Operator(op.name, op::DepthToSpace{t, output, DepthToSpaceMode::ColumnRowDepth}));
  } else {
    if (out_h == 0) no_block_size(op, in_h, out_h);
    // The inverse ratio: heights 8 to 4 give a block of 2.
    const uint64_t b = in_h / out_h;
    if (b == 0) no_block_size(op, in_h, out_h);
    const TensorIndex t = npu_ir::add_space_to_depth(graph, input, b, DepthToSpaceMode::ColumnRowDepth);
    graph.set_producer_name(t, op.name);
    // Here c is the channel count before the blocks were folded in, so {c, b, b} covers all
    // channels of t. The order {1, 2, 0} undoes the one used for DepthToSpace and puts the depth
    // last.
    graph.insert_operator(Operator(op.name, op::PermuteChannel{t, output, {c, b, b}, {1, 2, 0}}));
  }
}

// Turns a Gather with a constant scalar index into a Slice of size 1 along the axis and a Reshape
// that drops that axis.
void reify_gather(const Reifier&, Graph& graph, const Operator& op) {
  const auto& g = *op.option.get_if<op::Gather>();
  const Tensor& indices = graph.get_tensor(g.indices);
  const TensorShape& in_shape = graph.get_tensor(g.input).shape();
  // Only a constant scalar index has a Slice form; an index computed at run time stays.
  if (indices.shape().ndim() >= 1 || in_shape.ndim() > npu_ir_common::AXES_NHWC_NDIM() || !indices.has_data()) return;
  // Checked before the axis is used to index the shape and the offsets below.
  if (g.axis >= in_shape.ndim()) {
    throw UnreifiableError(op.name, "unreifiable Gather: axis(" + std::to_string(g.axis) + ") should be less than input ndim(" +
                                        std::to_string(in_shape.ndim()) + ")");
  }
  int64_t k = 0;
  if (indices.element_type().kind() == ElementKind::Int64) {
    k = indices.to_array<int64_t>().view().to_vec().at(0);
  } else if (indices.element_type().kind() == ElementKind::Int32) {
    k = indices.to_array<int32_t>().view().to_vec().at(0);
  } else {
    throw DfgFormatError("Gather.indices has invalid element type (" + indices.element_type().fmt_display() + ")");
  }
  const uint64_t size = in_shape.index(AxisIndex::from_index(g.axis));
  // A negative index counts from the end: -2 on an axis of 5 becomes 3. One that is still negative
  // after the addition, such as -7, fails in the conversion to unsigned.
  if (k < 0) k = npu_utils::fail_checked::add(k, npu_utils::fail_checked::to_i64(size));
  const uint64_t index = npu_utils::fail_checked::to_u64(k);

  // The filling 1s go behind the existing sizes, [5, 3] to [5, 3, 1, 1], so g.axis still names the
  // same axis in the Slice.
  const TensorIndex x = npu_ir::add_reshape(graph, g.input, npu_ir::try_from_dims(in_shape.sizes_padded_back(4)));
  const Tensor& xt = graph.tensor(x);
  TensorShape sliced = xt.shape();
  sliced.index_mut(AxisIndex::from_index(g.axis)) = 1;
  const TensorIndex gi = graph.add_tensor(Tensor::create(std::move(sliced), xt.element_type(), npu_ir_common::Buffer()));
  const uint64_t n = graph.tensor(x).shape().ndim();
  std::vector<uint64_t> offset(n, 0);
  // The other offsets stay 0 and keep their full size: axis 1 with index 2 starts at {0, 2, 0, 0}.
  offset[g.axis] = index;
  graph.insert_operator(Operator(op.name, op::Slice{x, gi, std::move(offset), std::vector<int64_t>(n, 1)}));
  graph.insert_operator(Operator(op.name, op::Reshape{gi, g.output}));
}

namespace {

// `a` on before + c + after channels: a 1x1 Conv2d whose identity filter places a's c channels
// after `before` zero channels; the convolution is named `name` and keeps a's element type.
TensorIndex widen_channels_by_conv(Graph& graph, TensorIndex a, uint64_t before, uint64_t after, const std::string& name) {
  const uint64_t c = graph.get_tensor(a).shape().channel();
  const uint64_t total = npu_utils::fail_checked::add(npu_utils::fail_checked::add(before, c), after);
  std::vector<double> identity(npu_utils::fail_checked::mul(total, c), 0.0);
  // The filter has one row for each output channel and one column for each input channel. With c =
  // 2, before = 3 and after = 0 the ones land at 6 and 9, so output channels 3 and 4 copy inputs 0
  // and 1 and the first three stay zero.
  for (uint64_t j = 0; j < c; ++j) identity[(before + j) * c + j] = 1.0;
  // Scale 1.0 with zero point 0 stores the weights 0 and 1 exactly.
  Tensor filter = Tensor::create(TensorShape::from_four_sizes(total, 1, 1, c), ElementType::new_int8(0, 1.0),
                                 npu_ir_common::Buffer());
  filter.set_f64_array(npu_utils::NdArray<double>::from_vec(npu_utils::NdShape{total, 1, 1, c}, std::move(identity)));
  const ElementType a_type = graph.tensor(a).element_type();
  const TensorIndex f = graph.add_tensor(std::move(filter));
  Tensor bias = Tensor::create(TensorShape(LabeledShape::from_single_dim(total)),
                               ElementType::bias_type(a_type, graph.tensor(f).element_type()), npu_ir_common::Buffer());
  bias.fill_zeros();
  const TensorIndex b = graph.add_tensor(std::move(bias));
  const TensorIndex out = npu_ir::add_conv2d(graph, a, f, b, npu_ir_common::Padding::uniform(0), 1, 1, 1, 1);
  graph.set_producer_name(out, name);
  // Both operands of the later sum must keep the type they came with, so the result type is set
  // here and not left to the convolution helper.
  graph.tensor_mut(out).set_element_type(a_type);
  return out;
}

// The channel concatenation of `first` and `rest` as a sum of widened operands, every operator
// named `name`; returns the final sum.
TensorIndex concat_channels_by_add(const std::vector<TensorIndex>& rest, TensorIndex first, Graph& graph,
                                   const std::string& name) {
  TensorIndex acc = first;
  // Each round pads both operands to the joint width. With 2 and 3 channels, acc gets 3 zero
  // channels behind it and y gets 2 before it, so each channel of the sum has one real
  // contributor. With an empty `rest`, `first` is returned as it is.
  for (TensorIndex y : rest) {
    // Read anew in each round, because acc grows by the channels of every operand it takes in.
    const uint64_t c_acc = graph.get_tensor(acc).shape().channel();
    const uint64_t c_y = graph.get_tensor(y).shape().channel();
    const TensorIndex a = widen_channels_by_conv(graph, acc, 0, c_y, name);
    const TensorIndex b = widen_channels_by_conv(graph, y, c_acc, 0, name);
    const TensorIndex s = npu_ir::add_addition(graph, a, b);
    graph.set_producer_name(s, name);
    graph.tensor_mut(s).set_element_type(graph.tensor(a).element_type());
    acc = s;
  }
  return acc;
}

}  // namespace

// Applies only to a labeled Int8 concatenation along channels; other forms leave the graph
// unchanged.
void reify_concatenation(const Reifier&, Graph& graph, const Operator& op) {
  const auto& c = *op.option.get_if<op::Concatenation>();
  const Tensor& output = graph.get_tensor(c.output);
  if (output.element_type().kind() != ElementKind::Int8) return;
  for (TensorIndex in : c.inputs) {
    // The widening and the sums carry the first operand's type through to the end, so every input
    // must already have exactly the output's type.
    if (!(graph.get_tensor(in).element_type() == output.element_type())) return;
  }
  if (!output.shape().is_labeled()) return;
  const npu_ir_common::AxisSet axes = output.shape().axes();
  // c.axis is a position, and the output's own axis order tells which label stands there. The
  // bound is tested first, as `at` needs a valid position.
  if (c.axis.to_index() >= axes.len() || axes.at(c.axis.to_index()) != Axis::Channel) return;
  // Without a first operand there is nothing to widen or to connect to the output.
  if (c.inputs.empty()) throw UnreifiableError(op.name, "unreifiable Concatenation: no inputs");
  const std::vector<TensorIndex> rest(c.inputs.begin() + 1, c.inputs.end());
  const TensorIndex acc = concat_channels_by_add(rest, c.inputs.front(), graph, op.name);
  npu_ir::add_connector(graph, acc, c.output);
}

}  // namespace npu_compiler::dfg::reifier
