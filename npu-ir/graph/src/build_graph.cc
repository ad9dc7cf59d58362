// Graph-building helpers: output tensors of element-wise and convolution operators, and the
// Quantize/Dequantize insertions.
#include "npu_utils/checked.h"
#include "npu_ir/build_graph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "npu_ir/verify.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;

namespace {

// The scalar form of each operation (64-bit floats).
double apply(BinaryArithmetic kind, double l, double r) {
  // The table is indexed by the enumerator's numeric value, so its entries must stay in the order
  // of BinaryArithmetic's enumerators; a new kind needs a new entry here and in apply_f32.
  constexpr std::array<double (*)(double, double), 4> kScalar{
      [](double a, double b) { return a + b; }, [](double a, double b) { return a - b; },
      [](double a, double b) { return a * b; }, [](double a, double b) { return a / b; }};
  return kScalar[static_cast<size_t>(kind)](l, r);
}

// The array form works in 32-bit floats, as the operators compute.
float apply_f32(BinaryArithmetic kind, float l, float r) {
  // Same order as the table in apply. Constant operands go through this one, so that the inferred
  // range includes the 32-bit rounding of the results.
  constexpr std::array<float (*)(float, float), 4> kArray{
      [](float a, float b) { return a + b; }, [](float a, float b) { return a - b; },
      [](float a, float b) { return a * b; }, [](float a, float b) { return a / b; }};
  return kArray[static_cast<size_t>(kind)](l, r);
}

// Smallest and largest of a set of values; NaN is passed over while some value is a number.
struct Extremes {
  // NaN marks "no number seen yet". Comparisons with NaN are false, so add has to test for it
  // explicitly to admit the first number. Adding NaN, 3, -1 ends at (-1, 3); adding nothing, or
  // only NaN, leaves both ends NaN.
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();
  void add(double x) {
    if (std::isnan(x)) return;
    if (std::isnan(lo) || x < lo) lo = x;
    if (std::isnan(hi) || x > hi) hi = x;
  }
  std::pair<double, double> get() const { return {lo, hi}; }
};

// Being [[noreturn]], it lets result_range dereference its optionals right after the check.
[[noreturn]] void incompatible(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  throw npu::Error("incompatible shapes: " + npu_utils::debug_string(a) + ", " + npu_utils::debug_string(b));
}

// The range of lhs `kind` rhs over both constant arrays, broadcast against each other.
std::pair<double, double> result_range(const Tensor& lhs, const Tensor& rhs, BinaryArithmetic kind) {
  const npu_utils::NdArray<double> a = lhs.to_f64_array();
  const npu_utils::NdArray<double> b = rhs.to_f64_array();
  const std::vector<std::vector<uint64_t>> shapes{a.shape(), b.shape()};
  // The common shape is settled first and each array is then viewed in it, so the zip below pairs
  // elements one to one.
  const std::optional<std::vector<uint64_t>> out = broadcast_shapes(shapes);
  if (!out) incompatible(a.shape(), b.shape());
  auto va = a.view().broadcast_to(*out);
  auto vb = b.view().broadcast_to(*out);
  if (!va || !vb) incompatible(a.shape(), b.shape());
  Extremes e;
  npu_utils::nd_zip_all(
      [&](const double& l, const double& r) {
        // Both operands were widened to double for a common array type; they are narrowed again
        // before the operation, not after it.
        e.add(apply_f32(kind, static_cast<float>(l), static_cast<float>(r)));
      },
      *va, *vb);
  return e.get();
}

// The single (min, max) of a tensor's element type; floats give the unbounded range, and a
// per-axis type is refused.
std::pair<double, double> single_range(const Tensor& t) {
  // One (min, max) pair can't describe an axis with separate parameters per index, hence the
  // refusal instead of a merged range.
  if (t.element_type().is_per_axis_quantized()) {
    throw npu::Error("the output quantization of a per-axis quantized operand " + t.element_type().fmt_debug() +
                     " can't be inferred");
  }
  return t.element_type().value_range_per_tensor();
}

// Uint8 and Int8 get one parameter for (min, max); every other type is kept.
ElementType requantized_like(const ElementType& like, double min, double max) {
  // For kinds other than these two, min and max are ignored, so callers may pass an infinite or
  // NaN range for a float tensor.
  if (like.kind() == ElementKind::Uint8) return ElementType::uint8_from_range(min, max);
  if (like.kind() == ElementKind::Int8) return ElementType::int8_from_range(min, max);
  return like;
}

// A copy of `input` without data and with element type `type`.
Tensor retyped_copy(const Tensor& input, ElementType type) {
  // The buffer is emptied before the type changes, because the old bytes are encoded in the old
  // element type.
  Tensor copy = input;
  copy.set_buffer_unchecked(npu_ir_common::Buffer());
  copy.set_element_type(std::move(type));
  return copy;
}

}  // namespace

// Picks the labeling of the broadcast result in three steps: two unlabeled operands stay unlabeled
// at whatever rank, two labeled operands with the same axis order keep that order, and every other
// mix gets labels from from_dims. Sizes [1, 8, 1, 1] and [4, 8, 16, 16] give [4, 8, 16, 16] in
// each case.
TensorShape broadcast_output_shape(const Tensor& lhs, const Tensor& rhs) {
  std::vector<uint64_t> a = lhs.shape().sizes(), b = rhs.shape().sizes();
  std::vector<std::vector<uint64_t>> both{a, b};
  std::optional<std::vector<uint64_t>> out = broadcast_shapes(both);
  if (!out) {
    throw npu::Error("incompatible shapes: " + npu_utils::debug_string(a) + ", " + npu_utils::debug_string(b));
  }
  if (lhs.shape().is_unlabeled() && rhs.shape().is_unlabeled()) return TensorShape::unlabeled_from_sizes(*out);
  // The axis order can be reused only if it names exactly as many axes as the result has sizes.
  if (lhs.shape().is_labeled() && rhs.shape().is_labeled() && lhs.shape().axes() == rhs.shape().axes() &&
      lhs.shape().ndim() == out->size()) {
    return TensorShape(LabeledShape::from_order(lhs.shape().axes(), *out));
  }
  // The rank limit belongs to this fallback alone; the two returns above don't reach it.
  if (out->size() > 4) throw npu::Error("the length of `dims` should be at most 4.");
  return TensorShape(LabeledShape::from_dims(*out));
}

// Infers the output's quantization from the best knowledge at hand: actual values when both
// operands are constant, otherwise the ranges their element types can represent. The operands
// aren't interchangeable even for a commutative kind, since the result takes its element kind,
// name, source and buffer type from lhs. The shape is taken as given and isn't compared with the
// operands.
Tensor binary_arithmetic_output_tensor(const Tensor& lhs, const Tensor& rhs, TensorShape shape,
                                       BinaryArithmetic kind) {
  std::pair<double, double> range;
  if (lhs.has_data() && rhs.has_data()) {
    range = result_range(lhs, rhs, kind);
  } else if (kind == BinaryArithmetic::Div) {
    // Without the divisor's values only its type range would be known. When that range spans zero,
    // the quotients at its ends don't bound the quotients in between, so inference is refused.
    if (!rhs.has_data()) {
      throw npu::Error(
          "Div's output quantization parameter can't be inferred from its lhs/rhs quantization parameters. "
          "Div's output should be calibrated with real output.");
    }
    auto [lmin, lmax] = single_range(lhs);
    // Zero is forced into the numerator's range. For one fixed divisor the quotient is monotonic
    // in the numerator, so the two ends suffice: a range of (2, 6) becomes (0, 6), and divisors 2
    // and -2 give 0, 3, 0 and -3, hence (-3, 3). A 0/0 is NaN and is passed over by Extremes.
    const double lo = std::min(lmin, 0.0), hi = std::max(lmax, 0.0);
    const npu_utils::NdArray<double> divisor = rhs.to_f64_array();
    Extremes e;
    std::as_const(divisor).view().for_each([&](const double& d) {
      e.add(apply_f32(kind, static_cast<float>(lo), static_cast<float>(d)));
      e.add(apply_f32(kind, static_cast<float>(hi), static_cast<float>(d)));
    });
    range = e.get();
  } else {
    auto [lmin, lmax] = single_range(lhs);
    auto [rmin, rmax] = single_range(rhs);
    Extremes e;
    // Sum, difference and product over two intervals reach their extremes at the corners, so four
    // evaluations are enough. For Mul, (-1, 2) and (-3, 4) give 3, -4, -6 and 8, hence (-6, 8).
    // Unbounded float ranges can produce NaN corners, which are skipped.
    for (double l : {lmin, lmax}) {
      for (double r : {rmin, rmax}) e.add(apply(kind, l, r));
    }
    range = e.get();
  }
  // The range matters only when lhs is Uint8 or Int8; otherwise lhs's type is passed on unchanged.
  ElementType type = requantized_like(lhs.element_type(), range.first, range.second);
  Tensor out = Tensor::create(std::move(shape), std::move(type), npu_ir_common::Buffer());
  out.set_name(lhs.name());
  out.set_source(lhs.source());
  out.set_buffer_type(lhs.buffer_type());
  return out;
}

// Estimates the output range of a quantized convolution from the ranges of its three operands,
// without calibration. The extreme input-times-filter products are scaled by the cube root of the
// kernel volume and shifted by the bias range. This is a heuristic, not a bound: a sum of k
// products can reach k times the largest one.
ElementType conv_output_element_type(const Tensor& input, const Tensor& filter, const Tensor& bias) {
  const ElementKind in_kind = input.element_type().kind();
  if (in_kind != ElementKind::Uint8 && in_kind != ElementKind::Int8) {
    throw npu::Error("the output element type of a convolution over " + input.element_type().fmt_debug() +
                     " can't be inferred");
  }
  const auto [imin, imax] = input.value_range();
  const auto [fmin, fmax] = filter.value_range();
  const auto [bmin, bmax] = bias.value_range();
  uint64_t k = 0;
  if (filter.shape().ndim() == 4) {
    const npu_ir_common::LabeledShape& f = filter.shape().as_labeled();
    // The batch size is left out because it counts output channels; only height, width and channel
    // say how many products are summed into one output element.
    const std::array<uint64_t, 3> sizes{f.height(), f.width(), f.channel()};
    k = npu_utils::nd_volume(std::vector<uint64_t>(sizes.begin(), sizes.end()));
  } else if (filter.shape().ndim() == 2) {
    k = npu_utils::nd_volume(bias.shape().sizes());
  } else {
    throw npu::Error("Error: invalid filter shape: " + npu_utils::debug_string(filter.shape()));
  }
  Extremes e;
  // Either factor may be negative, so each pairing of ends has to be tried to find the smallest
  // and largest product.
  for (double i : {imin, imax}) {
    for (double f : {fmin, fmax}) e.add(i * f);
  }
  // A 3x3 filter with 3 channels has k = 27 and c of about 3. With input (0, 2), filter (-1, 1)
  // and bias (-0.5, 0.5) the products span (-2, 2), and the output range is about (-6.5, 6.5).
  const double c = std::pow(static_cast<double>(k), 0.3333333333333333);
  return requantized_like(input.element_type(), bmin + c * e.lo, bmax + c * e.hi);
}

// Adds a dataless copy of the input with the default element type, and the operator that writes
// it. Nothing here redirects existing readers of `input`; the caller uses the returned index for
// that.
TensorIndex build_dequantize(Graph& g, TensorIndex input) {
  const Tensor& in = g.get_tensor(input);
  if (in.element_type().kind() == ElementKind::Float32) throw npu::Error("input shouldn't be f32.");
  // The copy is complete before the graph's tensors change, and `in` isn't used after this line.
  // Keep it so, since the reference points into the graph. The tensor must also exist before an
  // operator names its index.
  TensorIndex out = g.try_add_tensor(retyped_copy(in, ElementType()));
  op::Dequantize d;
  d.input = input;
  d.output = out;
  g.add_operator(Operator(d));
  return out;
}

// Counterpart of build_dequantize: it accepts only Float32 input and takes the target type from
// the caller, who must already have chosen the quantization parameters.
TensorIndex build_quantize(Graph& g, TensorIndex input, ElementType type) {
  const Tensor& in = g.get_tensor(input);
  if (in.element_type().kind() != ElementKind::Float32) throw npu::Error(in.debug() + " should be f32.");
  TensorIndex out = g.try_add_tensor(retyped_copy(in, std::move(type)));
  op::Quantize q;
  q.input = input;
  q.output = out;
  g.add_operator(Operator(q));
  return out;
}

}  // namespace npu_ir

// ---------------------------------------------------------------- one-operator insertions

namespace npu_ir {

namespace {

// The copy of a tensor that a helper adds: every field kept, the buffer emptied.
Tensor emptied_copy(const Tensor& t) {
  // Unlike retyped_copy, this keeps the element type. The buffer has to go because the callers
  // then change the shape, and the old data is laid out for the old one.
  Tensor copy = t;
  copy.set_buffer_unchecked(npu_ir_common::Buffer());
  return copy;
}

// Must run before an axis is used to index a per-axis vector such as `pad` or `offset`, which have
// exactly ndim entries. The message states the condition that failed.
void check_axis(npu_ir_common::AxisIndex axis, uint64_t ndim) {
  if (axis.value >= ndim) throw npu::Error("index " + std::to_string(axis.value) + " < " + std::to_string(ndim));
}

// Rejects a zero block before it is used as a divisor; `what` names the offending parameter in the
// message.
void check_block(std::string_view what, uint64_t block) {
  if (block == 0) throw npu::Error(std::string(what) + "(0) should be non-zero positive.");
}

// Shared body of add_addition and add_multiplication: infers shape and type, adds the output
// tensor, then the operator. `what` is used only in the error context.
TensorIndex add_binary(Graph& g, TensorIndex lhs, TensorIndex rhs, BinaryArithmetic kind, std::string_view what) {
  const Tensor& l = g.get_tensor(lhs);
  const Tensor& r = g.get_tensor(rhs);
  // Computed outside the try block, so a shape mismatch is reported as it is, without the added
  // context.
  TensorShape shape = broadcast_output_shape(l, r);
  Tensor out;
  try {
    out = binary_arithmetic_output_tensor(l, r, std::move(shape), kind);
  } catch (const std::exception&) {
    throw npu_utils::ErrorReport::from_current().context("failed to construction output tensor for " +
                                                         std::string(what));
  }
  TensorIndex o = g.try_add_tensor(std::move(out));
  // Each kind other than Add becomes a Mul operator, so a further kind needs its own branch here;
  // the two callers pass only Add and Mul.
  if (kind == BinaryArithmetic::Add) {
    g.add_operator(Operator(op::Add{lhs, rhs, o}));
  } else {
    g.add_operator(Operator(op::Mul{lhs, rhs, o}));
  }
  return o;
}

}  // namespace

// insert_requantize makes the retyped, emptied output tensor and verifies the operator before
// appending it.
TensorIndex add_requantize(Graph& g, TensorIndex input, ElementType type, double lo, double hi) {
  return g.insert_requantize(input, std::move(type), lo, hi);
}

// Works backwards from an existing tensor: `t` becomes the output of a new Pad, and the tensor
// created is its smaller input. An axis of size 10 with before 1 and after 2 gets an input size of
// 7. Axes without an entry keep their size and get zero padding.
TensorIndex add_pad_producer(Graph& g, TensorIndex t, const std::vector<PadEntry>& entries, PadValue value) {
  const Tensor& out = g.get_tensor(t);
  const uint64_t ndim = out.shape().ndim();
  std::vector<UsizePair> pad(ndim, UsizePair{0, 0});
  Tensor in = out;
  for (const PadEntry& e : entries) {
    check_axis(e.axis, ndim);
    const uint64_t size = out.shape().index(e.axis);
    // The addition is checked because a wrapped sum would look small and pass the comparison
    // below.
    const uint64_t cut = npu_utils::fail_checked::add(e.before, e.after);
    // Guards the unsigned subtraction `size - cut`. Equality is allowed and leaves an input axis
    // of size 0.
    if (cut > size) {
      throw npu::Error("pad(" + std::to_string(e.before) + ", " + std::to_string(e.after) + ") exceeds size " +
                       std::to_string(size) + " of axis " + std::to_string(e.axis.value));
    }
    pad[e.axis.value] = UsizePair{e.before, e.after};
    // The size is derived from `out`, not from the partly edited `in`, so if an axis is listed
    // twice the last entry wins here, as it does in `pad`.
    in.shape_mut().index_mut(e.axis) = size - cut;
  }
  TensorIndex i = g.try_add_tensor(std::move(in));
  g.add_operator(Operator(op::Pad{i, t, std::move(pad), value}));
  return i;
}

// The reverse of add_pad_producer: `t` becomes the output of a new Slice whose input is larger. An
// axis of size 7 with before 1 and after 2 gets an input size of 10 and an offset of 1, so the
// slice cuts out the original 7 elements.
TensorIndex add_slice_producer(Graph& g, TensorIndex t, const std::vector<PadEntry>& entries) {
  const Tensor& out = g.get_tensor(t);
  const uint64_t ndim = out.shape().ndim();
  const npu_ir_common::QuantizationInfo* q = out.element_type().quantization_info();
  std::vector<uint64_t> offset(ndim, 0);
  Tensor in = out;
  for (const PadEntry& e : entries) {
    if (q && std::find(q->axes.begin(), q->axes.end(), e.axis) != q->axes.end()) {
      throw npu::Error("TODO: quantization axis " + std::to_string(e.axis.value));
    }
    check_axis(e.axis, ndim);
    offset[e.axis.value] = e.before;
    // A reference into the new tensor's shape, so the checked sum below is written straight back
    // to it.
    uint64_t& size = in.shape_mut().index_mut(e.axis);
    size = npu_utils::fail_checked::add(npu_utils::fail_checked::add(e.before, size), e.after);
  }
  TensorIndex i = g.try_add_tensor(std::move(in));
  // A step of 1 on each axis: the slice takes contiguous elements.
  g.add_operator(Operator(op::Slice{i, t, std::move(offset), std::vector<int64_t>(ndim, 1)}));
  return i;
}

// Moves b x b spatial blocks into the channel axis: height 8, width 8, channel 3 with b = 2 become
// 4, 4, 12. The element count is preserved only if b divides both height and width.
TensorIndex add_space_to_depth(Graph& g, TensorIndex input, uint64_t b, DepthToSpaceMode mode) {
  if (b == 0) throw npu::Error("block_size(0) should be non-zero positive.");
  Tensor out = g.get_tensor(input);
  // All three sizes are read before the first setter runs, since `out` is edited in place.
  const uint64_t h = out.shape().height(), w = out.shape().width(), c = out.shape().channel();
  out.shape_mut().set_height(h / b);
  out.shape_mut().set_width(w / b);
  out.shape_mut().set_channel(npu_utils::fail_checked::mul(npu_utils::fail_checked::mul(c, b), b));
  TensorIndex o = g.try_add_tensor(std::move(out));
  g.add_operator(Operator(op::SpaceToDepth{input, o, mode}));
  return o;
}

// Builds the input that a DepthToSpace needs in order to write the existing tensor `t`, so the
// size arithmetic is that of space-to-depth. With blocks 2 and 3, an output of height 8, width 6,
// channel 4 needs an input of 4, 2, 24.
TensorIndex add_depth_to_space_producer(Graph& g, TensorIndex t, uint64_t hb, uint64_t wb, DepthToSpaceMode mode) {
  check_block("h_block_size", hb);
  check_block("w_block_size", wb);
  Tensor in = g.get_tensor(t);
  const uint64_t h = in.shape().height(), w = in.shape().width(), c = in.shape().channel();
  in.shape_mut().set_height(h / hb);
  in.shape_mut().set_width(w / wb);
  in.shape_mut().set_channel(npu_utils::fail_checked::mul(npu_utils::fail_checked::mul(c, hb), wb));
  TensorIndex i = g.try_add_tensor(std::move(in));
  g.add_operator(Operator(op::DepthToSpace{i, t, mode}));
  return i;
}

// Joins two tensors that already exist: no tensor is created, and the result is an operator index
// rather than a tensor index.
OperatorIndex add_connector(Graph& g, TensorIndex input, TensorIndex output) {
  return g.add_operator(Operator("connector", op::Noop{input, output}));
}

// `shape` and `permutation` are only stored on the operator; here they are neither checked against
// each other nor applied to the output tensor.
TensorIndex add_permute_channel(Graph& g, TensorIndex input, std::vector<uint64_t> shape,
                                std::vector<uint64_t> permutation) {
  TensorIndex o = g.try_add_tensor(Tensor::empty_like(g.get_tensor(input)));
  g.add_operator(Operator(op::PermuteChannel{input, o, std::move(shape), std::move(permutation)}));
  return o;
}

TensorIndex add_addition(Graph& g, TensorIndex lhs, TensorIndex rhs) {
  return add_binary(g, lhs, rhs, BinaryArithmetic::Add, "addition");
}

TensorIndex add_multiplication(Graph& g, TensorIndex lhs, TensorIndex rhs) {
  return add_binary(g, lhs, rhs, BinaryArithmetic::Mul, "multiplication");
}

// Adds a single-group convolution without activation clipping. The filter's batch size is handed
// to conv_output_shape beside its height and width, and the output type is inferred only for
// per-tensor quantized input.
TensorIndex add_conv2d(Graph& g, TensorIndex input, TensorIndex filter, TensorIndex bias, const Padding& padding,
                       uint64_t stride_h, uint64_t stride_w, uint64_t dilation_h, uint64_t dilation_w) {
  const Tensor& in = g.get_tensor(input);
  const Tensor& f = g.get_tensor(filter);
  const LabeledShape& in_shape = in.shape().as_labeled();
  LabeledShape shape = in_shape.conv_output_shape(f.shape().height(), f.shape().width(), f.shape().batch(), stride_h,
                                                  stride_w, padding, dilation_h, dilation_w);
  // Other inputs, such as floats, pass their type on unchanged. A per-tensor quantized input that
  // is neither Uint8 nor Int8 makes the inference throw.
  ElementType type = in.element_type();
  if (type.is_per_tensor_quantized()) {
    type = conv_output_element_type(g.get_tensor(input), g.get_tensor(filter), g.get_tensor(bias));
  }
  // Shape and type are finished by now; the references taken from the graph above aren't used once
  // a tensor is added.
  TensorIndex o = g.try_add_tensor(Tensor::create(TensorShape(std::move(shape)), std::move(type), npu_ir_common::Buffer()));
  op::Conv2d conv;
  conv.input = input;
  conv.filter = filter;
  conv.bias = bias;
  conv.output = o;
  conv.padding = padding;
  conv.stride = HeightWidth{stride_h, stride_w};
  conv.dilation = HeightWidth{dilation_h, dilation_w};
  conv.clipping = npu_ir_common::unbounded_clip_range();
  conv.groups = 1;
  g.add_operator(Operator(std::move(conv)));
  return o;
}

TensorIndex add_permute(Graph& g, TensorIndex input, std::vector<uint64_t> perm) {
  Tensor out = emptied_copy(g.get_tensor(input));
  // `perm` has to shape the output before it is moved into the operator below.
  out.set_shape(out.shape().permute(perm));
  TensorIndex o = g.try_add_tensor(std::move(out));
  g.add_operator(Operator(op::Permute{input, std::move(perm), o}));
  return o;
}

// The element counts of the old and new shape aren't compared here.
TensorIndex add_reshape(Graph& g, TensorIndex input, TensorShape shape) {
  Tensor out = emptied_copy(g.get_tensor(input));
  out.set_shape(std::move(shape));
  TensorIndex o = g.try_add_tensor(std::move(out));
  g.add_operator(Operator(op::Reshape{input, o}));
  return o;
}

// The operator doesn't record `order`; the new axis order is carried by the output tensor's shape
// alone.
TensorIndex add_transpose(Graph& g, TensorIndex input, const npu_ir_common::AxisSet& order) {
  Tensor out = emptied_copy(g.get_tensor(input));
  out.set_shape(out.shape().transpose(order));
  TensorIndex o = g.try_add_tensor(std::move(out));
  g.add_operator(Operator(op::Transpose{input, o}));
  return o;
}

}  // namespace npu_ir
