// Averages and normalizations in NPU form: average pooling and Mean as constant-filter
// convolutions, L2 normalization along the innermost axis, Softmax as a table-driven lookup.
#include <algorithm>
#include <cmath>
#include <limits>

#include "npu_alu/activation_function.h"
#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_ir/build_graph.h"
#include "npu_ir/shape_from_dims.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/checked.h"
#include "npu_utils/ndarray.h"

namespace npu_compiler::dfg::reifier {

using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
namespace op = npu_ir::op;
using checked = npu_utils::fail_checked;

namespace {

// The filter constant t of an average over h values: (2^31 - 1) / 255 / h, truncated, at most
// 255 and at least 1, so that t * h * 255 never leaves the Int32 range.
uint64_t pool_filter_constant(uint64_t h) {
  // The cap of 255 holds up to h = 33025; above it t shrinks, for example to 210 for h = 40000. A
  // large t uses more of the 8-bit range.
  const double q = 8421504.498039216 / static_cast<double>(h);
  const uint64_t t = std::min<uint64_t>(npu_utils::saturating_cast<uint64_t>(q), 255);
  return t == 0 ? 1 : t;
}

// The identity permutation of `n` positions with positions a and b exchanged (its own inverse).
std::vector<uint64_t> exchange_permutation(uint64_t n, uint64_t a, uint64_t b) {
  std::vector<uint64_t> perm(n);
  for (uint64_t i = 0; i < n; ++i) perm[i] = i;
  // With a equal to b this leaves the identity, so callers need no special case for an axis that
  // is already in place.
  std::swap(perm[a], perm[b]);
  return perm;
}

// Takes the array's shape from the tensor, so `values` must hold exactly as many entries as the
// tensor has elements.
template <class T>
void store(Tensor& t, std::vector<T> values) {
  t.from_array(npu_utils::NdArray<T>::from_vec(npu_utils::NdShape(t.shape().sizes()), std::move(values)));
}

}  // namespace

// Averages by convolving with a constant filter. In depthwise mode each channel is averaged over
// the window on its own; otherwise a single filter spans all input channels and gives one output
// channel. The caller must pass a non-empty window and a non-zero stride width.
void pool_as_depthwise_conv(Graph& graph, const std::string& name, TensorIndex input, TensorIndex output,
                            const npu_ir_common::Padding& padding, const npu_ir_common::HeightWidth& stride,
                            const npu_ir_common::HeightWidth& kernel, const npu_ir_common::HeightWidth& dilation,
                            const npu_ir_common::Clipping& clipping, bool depthwise) {
  const Tensor& in = graph.get_tensor(input);
  const Tensor& out = graph.get_tensor(output);
  const uint64_t w_in = in.shape().width(), c_in = in.shape().channel(), c_out = out.shape().channel();
  const uint64_t g = checked::mul(kernel.height, kernel.width);
  // The number of values that enter one average: the window alone, or the window times the
  // channels in full mode.
  const uint64_t h = depthwise ? g : checked::mul(c_in, g);
  const uint64_t t = pool_filter_constant(h);
  // Sizes and types are copied out by here, so nothing below reads through `in` or `out` once
  // tensors are added to the graph.
  const ElementType in_type = in.element_type(), out_type = out.element_type();
  // Only the short names are compared, so input and output may still differ in scale.
  if (in_type.short_name() != out_type.short_name()) {
    throw DfgFormatError("Input(" + std::string(in_type.short_name()) + ") and output(" +
                         std::string(out_type.short_name()) + ") should have the same element type");
  }

  TensorShape filter_shape = depthwise ? TensorShape::from_four_sizes(c_in, kernel.height, kernel.width, 1)
                                       : TensorShape::from_four_sizes(1, kernel.height, kernel.width, c_in);
  LabeledShape labeled = std::move(filter_shape).into_labeled();
  // The remainder needs a non-zero stride width. Mean passes a stride of 1, for which the flag is
  // always set.
  labeled.filter_hw_broadcasted = kernel.width == w_in || kernel.width % stride.width == 0;
  const uint64_t count = checked::mul(c_in, g);
  // The divisor that turns the stored constant back into a weight. A 7x7 depthwise window has h =
  // 49 and t = 255, so the scale is 1 / 12495 and each weight reads 255 / 12495 = 1 / 49.
  const double ht = static_cast<double>(h) * static_cast<double>(t);
  Tensor filter;
  ElementType bias_type;
  const ElementKind kind = in_type.kind();
  if (kind == ElementKind::Float32 || kind == ElementKind::Bfloat16) {
    // Both modes divide by the window only: a full-mode float filter sums the channel means.
    filter = Tensor::create(TensorShape(std::move(labeled)), in_type, npu_ir_common::Buffer());
    filter.set_f64_array(npu_utils::NdArray<double>::from_vec(npu_utils::NdShape(filter.shape().sizes()),
                                                              std::vector<double>(count, 1.0f / static_cast<float>(g))));
    bias_type = in_type;
  } else if (kind == ElementKind::Uint8) {
    filter = Tensor::create(TensorShape(std::move(labeled)), ElementType::new_uint8(0, 1.0 / ht), npu_ir_common::Buffer());
    store(filter, std::vector<uint8_t>(count, static_cast<uint8_t>(t)));
    // The bias scale is the input scale times the filter scale, the scale in which the products
    // are summed.
    bias_type = ElementType::new_int32(in_type.scale() / ht);
  } else if (kind == ElementKind::Int8) {
    // The stored t - 128 stands for t under the zero point -128.
    filter = Tensor::create(TensorShape(std::move(labeled)), ElementType::new_int8(-128, 1.0 / ht), npu_ir_common::Buffer());
    // A t of 255 is stored as 127 and a t of 1 as -127. The cast to int64_t comes first because t
    // is unsigned and the difference may be negative.
    store(filter, std::vector<int8_t>(count, static_cast<int8_t>(static_cast<int64_t>(t) - 128)));
    bias_type = ElementType::new_int32(in_type.scale() / ht);
  } else {
    throw npu::Error("Unsupported element type for AveragePool: input(" + std::string(in_type.short_name()) +
                     "), output(" + std::string(out_type.short_name()) + ")");
  }
  const TensorIndex f = graph.add_tensor(std::move(filter));
  // One zero for each output channel, so the size follows c_out and not c_in, which differ in full
  // mode.
  Tensor bias = Tensor::create(TensorShape(LabeledShape::from_single_dim(c_out)), bias_type, npu_ir_common::Buffer());
  bias.fill_zeros();
  const TensorIndex b = graph.add_tensor(std::move(bias));
  if (depthwise) {
    graph.insert_operator(Operator(name, op::DepthwiseConv2d{input, f, b, output, padding, stride, dilation, clipping}));
  } else {
    graph.insert_operator(Operator(name, op::Conv2d{input, f, b, output, padding, stride, dilation, clipping, 1}));
  }
}

// Average pooling keeps its channels apart, so it takes the depthwise mode with its own padding,
// stride, dilation and clipping.
void reify_average_pool(const Reifier&, Graph& graph, const Operator& op) {
  const auto& p = *op.option.get_if<op::AveragePool2d>();
  // A zero window or stride averages nothing; the filter test divides by the stride width.
  if (p.kernel.height == 0 || p.kernel.width == 0 || p.stride.height == 0 || p.stride.width == 0) {
    throw UnreifiableError(op.name, "unreifiable AveragePool2d: kernel(" + std::to_string(p.kernel.height) + ", " +
                                        std::to_string(p.kernel.width) + ") and stride(" +
                                        std::to_string(p.stride.height) + ", " + std::to_string(p.stride.width) +
                                        ") should be non-zero");
  }
  pool_as_depthwise_conv(graph, op.name, p.input, p.output, p.padding, p.stride, p.kernel, p.dilation, p.clipping, true);
}

namespace {

// Compares positions, so the axes must refer to the same axis order as `a`.
bool lists(const std::vector<AxisIndex>& axes, AxisIndex a) {
  for (AxisIndex x : axes) {
    if (x.to_index() == a.to_index()) return true;
  }
  return false;
}

}  // namespace

// Turns the averaged axes into the window of a constant-filter convolution, with the channel axis
// handled by the choice between depthwise and full mode. The result is then reshaped to the
// output's shape, with or without the averaged axes.
void reify_mean(const Reifier&, Graph& graph, const Operator& op) {
  const auto& m = *op.option.get_if<op::Mean>();
  TensorShape s = graph.get_tensor(m.input).shape();
  const bool unlabeled = s.is_unlabeled();
  if (unlabeled) {
    const std::vector<uint64_t> z = s.sizes();
    if (z.size() == 2) {
      // The second axis becomes the height, so a mean over axis 1 of [8, 10] is a 10x1 window.
      s = TensorShape::from_four_sizes(z[0], z[1], 1, 1);
    } else if (z.size() == 4) {
      // Only the labels are chosen here; the sizes keep their places, so the positions in m.axes
      // stay valid. If axis 3 is averaged it becomes the channel axis, otherwise axis 1 is the
      // channel axis.
      s = lists(m.axes, AxisIndex(3)) ? TensorShape::try_from_four_sizes(z) : TensorShape::try_from_four_nchw_sizes(z);
    } else {
      throw UnreifiableError(op.name, "unreifiable Mean: input ndim should be 2d/4d (actual: " +
                                          std::to_string(z.size()) + "d)");
    }
  }
  if (!npu_ir_common::has_pow2_leading_axes(s, m.axes)) throw UnreifiableError(op.name, "unreifiable Mean: not converfible to Conv");
  const TensorIndex x = unlabeled ? npu_ir::add_reshape(graph, m.input, s) : m.input;
  const TensorShape xs = graph.tensor(x).shape();
  // An averaged axis is covered whole and any other gets a window of 1. For an NHWC input [1, 7,
  // 7, 64] with axes {1, 2} the kernel is 7x7, the 64 channels are kept, and the result is [1, 1,
  // 1, 64].
  const uint64_t kh = lists(m.axes, xs.axis_index(Axis::Height)) ? xs.height() : 1;
  const uint64_t kw = lists(m.axes, xs.axis_index(Axis::Width)) ? xs.width() : 1;
  // Averaging over the channels too selects the full mode, which leaves a single output channel.
  const bool channels_kept = !lists(m.axes, xs.axis_index(Axis::Channel));
  const uint64_t cc = channels_kept ? xs.channel() : 1;
  // An empty axis leaves a window or a channel average of nothing (and a zero divisor).
  if (xs.volume() == 0) {
    throw UnreifiableError(op.name, "unreifiable Mean: input shape(" + xs.to_string() + ") has an empty axis");
  }
  const LabeledShape o = xs.as_labeled().conv_output_shape(kh, kw, cc, 1, 1, npu_ir_common::Padding::uniform(0), 1, 1);
  const TensorIndex t =
      graph.add_tensor(Tensor::create(TensorShape(o), graph.get_tensor(m.output).element_type(), npu_ir_common::Buffer()));
  // Operators are linked by tensor indices, so this Reshape can be inserted before the convolution
  // that writes t.
  graph.insert_unnamed_operator(op::Reshape{t, m.output});
  pool_as_depthwise_conv(graph, op.name, x, t, npu_ir_common::Padding::uniform(0), npu_ir_common::HeightWidth{1, 1},
                         npu_ir_common::HeightWidth{kh, kw}, npu_ir_common::HeightWidth{1, 1}, m.clipping, channels_kept);
}

// Brings the normalized axis to the innermost place, folds the shape to four axes, normalizes
// there and walks the same steps back to the output.
void reify_l2_normalization(const Reifier&, Graph& graph, const Operator& op) {
  const auto& l = *op.option.get_if<op::L2Normalization>();
  const TensorShape& in = graph.get_tensor(l.input).shape();
  const uint64_t d = in.ndim();
  const uint64_t four = npu_ir_common::AXES_NHWC_NDIM();
  if (d > four) {
    throw UnreifiableError(op.name, "unreifiable L2Normalization: input ndim(" + std::to_string(d) +
                                        ") should be less than equal to DEFAULT_LABELED_SHAPE_LEN(" +
                                        std::to_string(four) + ")");
  }
  if (l.axis >= d) {
    throw UnreifiableError(op.name, "unreifiable L2Normalization: axis(" + std::to_string(l.axis) +
                                        ") should be less than input ndim(" + std::to_string(d) + ")");
  }
  // The folding divides by the first and the normalized size and must cover the whole tensor
  // (a single axis of more than one entry does not).
  const std::vector<uint64_t> sizes = in.sizes();
  // The axis check above also rules out a shape without axes, so sizes[0] exists.
  const uint64_t n = sizes[0], c = sizes[l.axis];
  const uint64_t volume = in.volume();
  // The zero tests stand first because the same condition divides by n and c. Shape [2, 3] with
  // axis 0 fails: 6 / 2 / 2 is 1, and 2 * 1 * 2 is not 6.
  if (n == 0 || c == 0 || checked::mul(checked::mul(n, volume / n / c), c) != volume) {
    throw UnreifiableError(op.name, "unreifiable L2Normalization: input shape(" + in.to_string() +
                                        ") can't be folded to NHWC along axis " + std::to_string(l.axis));
  }

  // The Transpose below works on labels, so an unlabeled input is given some first.
  const TensorIndex x =
      in.is_unlabeled() ? npu_ir::add_reshape(graph, l.input, npu_ir::try_from_dims(sizes)) : l.input;
  // The exchange is its own inverse, so the way back needs no second permutation.
  const std::vector<uint64_t> perm = exchange_permutation(d, d - 1, l.axis);
  const TensorIndex t1 = npu_ir::add_transpose(graph, x, graph.tensor(x).shape().permute(perm).axes());
  const TensorShape s1 = graph.tensor(t1).shape();
  // All entries outside the first and the normalized size. For [2, 5, 6, 8] with axis 2, t1 is [2,
  // 5, 8, 6] and m is 480 / 2 / 6 = 40, so the fold goes to [2, 40, 6] and then to [2, 40, 1, 6].
  const uint64_t m = volume / n / c;
  const std::vector<uint64_t> nmc{n, m, c};
  const TensorShape s2 = npu_ir::try_from_dims(nmc);
  const TensorIndex t2 = npu_ir::add_reshape(graph, t1, s2);
  const TensorShape s3 = TensorShape::from_four_sizes(n, m, 1, c);
  const TensorIndex t3 = npu_ir::add_reshape(graph, t2, s3);
  // Copied from the output to keep its element type. It gets the folded shape and an empty buffer,
  // as its values come from the operator inserted at the end.
  Tensor o4 = graph.get_tensor(l.output);
  o4.set_shape(s3);
  o4.set_buffer_unchecked(npu_ir_common::Buffer());
  const TensorIndex t4 = graph.add_tensor(std::move(o4));
  // From here the folds are undone in reverse order: three axes, then the transposed shape s1,
  // then the output's order.
  const TensorIndex t5 = npu_ir::add_reshape(graph, t4, s2);
  const TensorIndex t6 = npu_ir::add_reshape(graph, t5, s1);
  if (!graph.tensor(l.output).shape().is_unlabeled()) {
    graph.insert_unnamed_operator(op::Transpose{t6, l.output});
  } else {
    // A Transpose needs a labeled target, so an unlabeled output is written through a labeled twin
    // and a final Reshape.
    Tensor t7 = Tensor::empty_like(graph.tensor(l.output));
    t7.set_shape(npu_ir::try_from_dims(t7.shape().sizes()));
    const TensorIndex i7 = graph.add_tensor(std::move(t7));
    graph.insert_unnamed_operator(op::Transpose{t6, i7});
    graph.insert_unnamed_operator(op::Reshape{i7, l.output});
  }
  // Axis 3 is where the fold put c. The operator comes last in the text although the reshapes
  // above read its result t4.
  graph.insert_unnamed_operator(op::L2Normalization{t3, t4, 3});
}

// Moves the softmax axis to the end, folds to four axes, looks the exponentials up in a table and
// requantizes the result before the folds are undone.
void reify_softmax(const Reifier&, Graph& graph, const Operator& op) {
  const auto& sm = *op.option.get_if<op::Softmax>();
  const Tensor& input = graph.get_tensor(sm.input);
  const TensorShape& in = input.shape();
  const uint64_t d = in.ndim();
  // Only 8-bit inputs have the table form, and the fold to three axes needs the softmax axis
  // after the first: anything else would leave the output uncomputed.
  const ElementKind kind = input.element_type().kind();
  if (kind != ElementKind::Uint8 && kind != ElementKind::Int8) {
    throw UnreifiableError(op.name, "unreifiable Softmax: input element type(" +
                                        std::string(input.element_type().short_name()) + ") should be u8 or i8");
  }
  if (sm.axis == 0 || sm.axis >= d) {
    throw UnreifiableError(op.name, "unreifiable Softmax: axis(" + std::to_string(sm.axis) +
                                        ") should be between 1 and input ndim(" + std::to_string(d) + ") - 1");
  }
  // Both sizes are divisors of the fold below, so neither may be zero.
  const uint64_t first = in.index(AxisIndex(0));
  if (first == 0 || in.index(AxisIndex::from_index(sm.axis)) == 0) {
    throw UnreifiableError(op.name, "unreifiable Softmax: input shape(" + in.to_string() + ") has an empty axis");
  }
  // The result is requantized from a per-tensor range; a float or per-axis output has none.
  const ElementType& out_type = graph.get_tensor(sm.output).element_type();
  if (!out_type.is_per_tensor_quantized()) {
    throw npu::Error("Softmax output element type(" + std::string(out_type.short_name()) +
                     ") should be quantized per tensor");
  }

  const std::vector<uint64_t> perm = exchange_permutation(d, sm.axis, d - 1);
  const bool in_unlabeled = in.is_unlabeled();
  const npu_ir_common::AxisSet in_order = in_unlabeled ? npu_ir_common::AxisSet() : in.permute(perm).axes();
  const double scale = input.element_type().scale();
  // An unlabeled input can only be permuted by position, while a labeled one is transposed to the
  // exchanged label order.
  const TensorIndex t1 = in_unlabeled ? npu_ir::add_permute(graph, sm.input, perm)
                                      : npu_ir::add_transpose(graph, sm.input, in_order);
  const TensorShape s1 = graph.tensor(t1).shape();
  const uint64_t last = s1.size_from_back(0);
  // For [2, 3, 4, 5] with axis 1 the exchange gives [2, 5, 4, 3], so last is 3 and mid is 120 / 2
  // / 3 = 20. The shapes that follow are [2, 20, 3] and [2, 20, 1, 3].
  const uint64_t mid = s1.volume() / first / last;
  const std::vector<uint64_t> three{first, mid, last};
  const TensorShape shape3 = TensorShape::unlabeled_from_sizes(three);
  const TensorIndex t2 = npu_ir::add_reshape(graph, t1, shape3);
  const TensorShape shape4 = TensorShape::from_four_sizes(first, mid, 1, last);
  const TensorIndex t3 = npu_ir::add_reshape(graph, t2, shape4);

  // Keeps the output's quantization under the folded shape, so the Requantize at the end writes
  // the final codes and the remaining steps only move them.
  Tensor o4t = graph.get_tensor(sm.output);
  o4t.set_shape(shape4);
  o4t.set_buffer_unchecked(npu_ir_common::Buffer());
  const TensorIndex o4 = graph.add_tensor(std::move(o4t));
  const TensorIndex o3 = npu_ir::add_reshape(graph, o4, shape3);
  const TensorIndex o2 = npu_ir::add_reshape(graph, o3, s1);
  if (graph.tensor(sm.output).shape().is_unlabeled()) {
    // The same perm restores the order, because exchanging two positions twice changes nothing.
    graph.insert_unnamed_operator(op::Permute{o2, perm, sm.output});
  } else {
    graph.insert_unnamed_operator(op::Transpose{o2, sm.output});
  }

  // The table depends only on the input's scale and beta, not on its shape or values.
  const npu_utils::NdArray<int32_t> exps = npu_alu::exp_table(scale, sm.beta);
  // A scale of 1.0 makes the entries stand for the plain integers they hold.
  Tensor tbl = Tensor::create(TensorShape(LabeledShape::from_single_dim(exps.shape()[0])), ElementType::new_int32(1.0),
                              npu_ir_common::Buffer());
  tbl.from_array(exps);
  const TensorIndex table = graph.add_tensor(std::move(tbl));
  const uint64_t shift = graph.tensor(t3).element_type().lut_shift(last);
  Tensor q = graph.tensor(o4);
  ElementType q_type = q.element_type();
  // The range spans 255 steps of 2^-shift. With a shift of 8 it ends at 255 / 256, just below 1.
  q_type.set_value_range(0.0, std::ldexp(255.0, -static_cast<int>(shift)));
  q.set_element_type(std::move(q_type));
  // A tensor of its own, with the shape of o4 but the table's range, since the lookup result and
  // the output differ in scale.
  const TensorIndex qi = graph.add_tensor(std::move(q));
  graph.insert_unnamed_operator(op::QuantizedSoftmax{t3, table, qi});
  // Converts from the lookup's range to the output's own, without further clipping.
  graph.insert_unnamed_operator(op::Requantize{qi, o4, npu_ir_common::unbounded_clip_range()});
}

}  // namespace npu_compiler::dfg::reifier
