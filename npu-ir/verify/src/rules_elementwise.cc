// Rules of the element-wise, comparison, logical, softmax, reshape, concatenation, requantize,
// slice, reduction-to-index and indexing kinds.
#include <algorithm>
#include <cmath>
#include <map>

#include "npu_ir_common/axis_partition.h"
#include "npu_utils/text.h"
#include "rules.h"

namespace npu_ir::verify_detail {

using npu_ir_common::AxisIndex;
using npu_ir_common::QuantizationParameter;

namespace {

// The type that comparison outputs and the operands and outputs of logical kinds are checked
// against.
const ElementType kBool(ElementKind::Bool);

// Comparing lhs with rhs and then rhs with the output puts all three on one element kind. Only
// kinds are compared, so quantization parameters are not held equal here.
template <class K>
void binary_elementwise_rule(const K& k, const TensorMap& t) {
  check_broadcast(t, k.lhs, k.rhs, k.output);
  verify_same_element_kind(t, k.lhs, k.rhs);
  verify_same_element_kind(t, k.rhs, k.output);
}

template <class K>
void low_level_binary_rule(const K& k, const TensorMap& t) {
  // With an empty original output shape there is nothing to compare against, so the rule accepts
  // the operator without looking at the operands.
  if (k.original_output_shape.axis_size_map.empty()) return;
  // The loops below read entries 0 to 3 of both operands, so any other length has to be refused
  // first.
  if (k.original_lhs_shape.axis_size_map.len() != 4 || k.original_rhs_shape.axis_size_map.len() != 4) {
    fail_report("dimension of original shape should be 4");
  }
  const auto& l = k.original_lhs_shape.axis_size_map.entries();
  const auto& r = k.original_rhs_shape.axis_size_map.entries();
  for (size_t i = 0; i < 4; ++i) {
    // Entries are paired by position, so the axis at each position must be the same on both sides
    // for the size comparison further down to mean anything.
    if (l[i].first != r[i].first) {
      fail_report("axis order does not match between original shapes lhs: " + k.original_lhs_shape.debug() +
           ", rhs: " + k.original_rhs_shape.debug());
    }
  }
  // Turns the error of a failed comparison into false, because one operand is allowed to differ
  // from the output. Only npu::Error is caught; other exceptions pass through.
  auto same_as_output = [&](TensorIndex operand) {
    try {
      verify_same_dimension(t, operand, k.output);
      return true;
    } catch (const npu::Error&) {
      return false;
    }
  };
  // At least one operand must already have the dimensions of the output. The other may differ, and
  // is examined as a broadcast operand below.
  if (!same_as_output(k.lhs) && !same_as_output(k.rhs)) fail_report("invalid shapes");
  // Each operand is checked with its original shape, its present lowered shape and the original
  // output shape together.
  check_broadcast_axes(k.original_lhs_shape, get(t, k.lhs).shape().as_lowered_activation(),
                       k.original_output_shape);
  check_broadcast_axes(k.original_rhs_shape, get(t, k.rhs).shape().as_lowered_activation(),
                       k.original_output_shape);
  for (size_t i = 0; i < 4; ++i) {
    // Sizes on one axis agree when they are equal or when either is 1. For example 1 against 8
    // passes and 4 against 8 fails.
    if (l[i].second != r[i].second && l[i].second != 1 && r[i].second != 1) {
      fail_report("incompatible original shape lhs: " + k.original_lhs_shape.debug() +
           ", rhs: " + k.original_rhs_shape.debug());
    }
  }
}

// The operands must share an element kind with each other but not with the output, which is Bool
// whatever they are.
template <class K>
void comparison_rule(const K& k, const TensorMap& t) {
  check_broadcast(t, k.lhs, k.rhs, k.output);
  verify_same_element_kind(t, k.lhs, k.rhs);
  verify_element_type(t, k.output, kBool);
}

void clipping_rule(const Clipping& c) {
  // Equal bounds pass. The test is written as a negated >= so that an unordered pair, such as one
  // with a NaN bound, would fail too.
  if (!(c.max >= c.min)) fail_report("clipping: " + npu_utils::display_string(c));
}

std::string params_debug(const std::vector<QuantizationParameter>& p) { return npu_utils::debug_string(p); }

std::string axes_debug(const std::vector<AxisIndex>& axes) {
  std::string s = "[";
  for (size_t i = 0; i < axes.size(); ++i) s += (i ? ", " : "") + axes[i].debug();
  return s + "]";
}

using ParameterRuns = npu_ir_common::AxisRuns<QuantizationParameter>;

// The runs in the order of the quantization axes, as the message shows them.
std::string runs_debug(const ParameterRuns& runs, const std::vector<AxisIndex>& axes) {
  // Every axis in the list must have a run, since the lookup is by axis value and does not allow
  // for a missing one.
  std::string s = "{";
  for (size_t i = 0; i < axes.size(); ++i) {
    const auto run = runs.at(axes[i].value);
    s += (i ? ", " : "") + axes[i].debug() + ": " +
         params_debug(std::vector<QuantizationParameter>(run.begin(), run.end()));
  }
  return s + "}";
}

bool same_runs(const ParameterRuns& a, const ParameterRuns& b) {
  // With equal sizes, finding every axis of a in b is enough to show that both hold the same axes,
  // so b need not be walked as well.
  if (a.size() != b.size()) return false;
  for (const auto& [axis, run] : a) {
    const auto it = b.find(axis);
    // The runs must agree in length as well as in every parameter, in order.
    if (it == b.end() || !std::ranges::equal(run, it->second)) return false;
  }
  return true;
}

// What the per-axis partitions take for granted, checked on the stored record: every axis names
// a dimension and every run, `count(p)` parameters from `start(p)` into the block of p, lies in
// the parameter list.
template <class Start, class Count>
void check_parameter_runs(const npu_ir_common::QuantizationInfo& q, const std::vector<uint64_t>& sizes, Start start,
                          Count count) {
  // The parameter list is one block per quantization axis, in the order of q.axes, each as long as
  // that axis. With sizes {1, 4, 8, 16} and axes 1 and 3, axis 1 owns parameters 0 to 3 and axis 3
  // owns 4 to 19.
  uint64_t block = 0;
  for (AxisIndex a : q.axes) {
    const uint64_t p = a.to_index();
    // The callbacks and sizes[p] index by p, so the range check has to come before them.
    if (p >= sizes.size()) fail_report("quantization axis " + a.to_string() + " is out of range");
    // One past the last parameter of the run. In a block starting at 4, a start of 8 and a count
    // of 8 give 20, which fits a list of 20. The checked additions keep a large offset from
    // wrapping into range.
    const uint64_t to = report_checked::add<uint64_t>(report_checked::add<uint64_t>(block, start(p)), count(p));
    if (to > q.quantization_parameters.size()) fail_report("too few quantization parameters for the slice");
    // Advances by the full axis size, not by the part taken, since the next block begins after all
    // parameters of this axis.
    block = report_checked::add<uint64_t>(block, sizes[p]);
  }
}

// Requires that slicing leaves quantization unchanged: the parameters belonging to the elements
// taken from the input must be those of the output.
void slice_types_rule(const op::Slice& k, const TensorMap& t) {
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  const ElementType& ei = in.element_type();
  const ElementType& eo = out.element_type();
  const ElementKind kind = ei.kind();
  const bool same = kind == eo.kind();
  // For these kinds an equal kind is enough, and quantization is not looked at.
  if (same && (kind == ElementKind::Float32 || kind == ElementKind::Int64 || kind == ElementKind::Bfloat16)) return;
  if (!same || !(kind == ElementKind::Uint8 || kind == ElementKind::Int8 || kind == ElementKind::Int32)) {
    fail_report("not implemented: input_element_type: " + et_debug(ei) + ", output_element_type: " + et_debug(eo));
  }
  // Only Uint8, Int8 and Int32 get this far, and the dereference relies on those kinds carrying
  // quantization information.
  const auto& qi = *ei.quantization_info();
  const auto& qo = *eo.quantization_info();
  const std::string in_at = std::to_string(k.input.value);
  const std::string out_at = std::to_string(k.output.value);
  // The order of the axes counts too, because it decides where each axis's block of parameters
  // starts.
  if (qi.axes != qo.axes) {
    fail_report("the quantization axes, " + axes_debug(qi.axes) + ", for Slice's input tensor at index " + in_at +
         " are different from the quantization axes, " + axes_debug(qo.axes) +
         ", for its output tensor at index " + out_at);
  }
  // No quantization axis means the parameters apply to the whole tensor. The offset then has no
  // influence, and the two lists must simply be equal.
  if (qi.axes.empty()) {
    if (qi.quantization_parameters != qo.quantization_parameters) {
      fail_report("the per-tensor quantization parameters, " + params_debug(qi.quantization_parameters) +
           ", for Slice's input tensor at index " + in_at + " are different from the quantization parameters, " +
           params_debug(qo.quantization_parameters) + ", for its output tensor at index " + out_at);
    }
    return;
  }
  const std::vector<uint64_t> is = verify_detail::sizes(in.shape());
  const std::vector<uint64_t> os = verify_detail::sizes(out.shape());
  // One entry per input axis: where the slice starts and how many elements it takes, the latter
  // read from the output shape. The slice rule compares the ranks before calling, so from there no
  // entry is left at its zero default by a short list.
  std::vector<uint64_t> offsets(is.size(), 0), taken(is.size(), 0);
  for (size_t p = 0; p < is.size(); ++p) {
    if (p < k.offset.size()) offsets[p] = k.offset[p];
    if (p < os.size()) taken[p] = os[p];
  }
  // The input's blocks are measured with the full input sizes while its runs cover only the slice.
  // The output's runs start at 0 and cover each axis whole. Both checks must come before the
  // partitions below, which rely on them.
  check_parameter_runs(qi, is, [&](uint64_t p) { return offsets[p]; }, [&](uint64_t p) { return taken[p]; });
  check_parameter_runs(qo, os, [](uint64_t) { return uint64_t{0}; }, [&](uint64_t p) { return os[p]; });
  const std::span<const QuantizationParameter> pi(qi.quantization_parameters), po(qo.quantization_parameters);
  const TensorShape taken_shape = TensorShape::unlabeled_from_sizes(taken);
  const TensorShape input_sizes = TensorShape::unlabeled_from_sizes(is), output_sizes = TensorShape::unlabeled_from_sizes(os);
  const std::span<const AxisIndex> axes(qi.axes);
  // With 16 parameters on an axis, an offset of 4 and an output size of 8, the input's run is
  // parameters 4 to 11, and it must equal the output's parameters 0 to 7.
  const ParameterRuns from_input =
      npu_ir_common::partition_per_axis<QuantizationParameter>(axes, taken_shape, input_sizes, offsets, pi, 0);
  const ParameterRuns from_output = npu_ir_common::partition_per_axis<QuantizationParameter>(axes, output_sizes, po, 0);
  if (!same_runs(from_input, from_output)) {
    fail_report("the quantization parameters, " + runs_debug(from_input, qi.axes) +
         ", for the slice of Slice's input tensor at index " + in_at +
         " are different from the quantization parameters, " + runs_debug(from_output, qo.axes) +
         ", for its output tensor at index " + out_at);
  }
}

}  // namespace

void rule(const op::Softmax& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  // Axis 0 is taken to be the batch axis whatever the rank of the tensor.
  if (k.axis == 0) fail_report("cannot compute softmax over batch axis");
  const ElementType& e = get(t, k.output).element_type();
  if (!softmax_output_accepts(e)) fail_report("output element type(" + et_short(e) + ") should range from 0 to 1");
}

void rule(const op::Reshape& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  // The types are known to be equal here, so comparing bytes stands in for comparing element
  // counts: [2, 6] to [3, 4] keeps 12 elements and passes.
  if (in.byte_size() != out.byte_size()) {
    fail_report("invalid shape: " + shape_debug(in.shape()) + ", " + shape_debug(out.shape()));
  }
}

void rule(const op::Add& k, const TensorMap& t) { binary_elementwise_rule(k, t); }
void rule(const op::Mul& k, const TensorMap& t) { binary_elementwise_rule(k, t); }
void rule(const op::Div& k, const TensorMap& t) { binary_elementwise_rule(k, t); }
void rule(const op::Sub& k, const TensorMap& t) { binary_elementwise_rule(k, t); }
void rule(const op::LowLevelAdd& k, const TensorMap& t) { low_level_binary_rule(k, t); }
void rule(const op::LowLevelMul& k, const TensorMap& t) { low_level_binary_rule(k, t); }
void rule(const op::LowLevelSub& k, const TensorMap& t) { low_level_binary_rule(k, t); }

void rule(const op::Concatenation& k, const TensorMap& t) {
  // Needed before inputs[0] is read and before the span below, whose length would wrap for an
  // empty list.
  if (k.inputs.empty()) fail_report("input of concatenation should not be empty");
  const std::vector<uint64_t> first = sizes_of(t, k.inputs[0]);
  const uint64_t n = get(t, k.inputs[0]).shape().ndim();
  // The inputs after the first, viewed in place. The span is empty when there is just one input.
  const std::span<const TensorIndex> rest(k.inputs.data() + 1, k.inputs.size() - 1);
  // Equal ranks are settled before the sizes are compared, so that one axis number is valid for
  // every input.
  if (!all_have_rank(t, rest, n)) fail_report("input shapes should have same dimension");
  const uint64_t axis = k.axis.to_index();
  if (axis >= n) fail_report("invalid axis for concatenation");
  check_concatenated_output(t, first, rest, n, axis, k.output);
}

void rule(const op::Requantize& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  const ElementType& ei = get(t, k.input).element_type();
  const ElementType& eo = get(t, k.output).element_type();
  const ElementKind a = ei.kind();
  const ElementKind b = eo.kind();
  const bool eight_bit_a = a == ElementKind::Uint8 || a == ElementKind::Int8;
  const bool eight_bit_b = b == ElementKind::Uint8 || b == ElementKind::Int8;
  const bool plain_a = a == ElementKind::Float32 || a == ElementKind::Int32 || a == ElementKind::Int64 ||
                       a == ElementKind::Bfloat16 || a == ElementKind::Bool;
  // Plain kinds must stay as they are, while the two eight-bit kinds may change into each other.
  // Uint8 to Int8 passes, Float32 to Int8 fails, and a kind in neither group fails even when both
  // sides have it.
  if (!((plain_a && a == b) || (eight_bit_a && eight_bit_b))) {
    fail_report("tensors " + std::to_string(k.input.value) + " and " + std::to_string(k.output.value) +
         " must have compatible element types: " + et_debug(ei) + " and " + et_debug(eo));
  }
  clipping_rule(k.clipping);
}

// Stricter than Requantize on kinds: the element kind must not change, so Uint8 to Int8 is refused
// here.
void rule(const op::LowLevelRequantize& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  verify_same_element_kind(t, k.input, k.output);
  clipping_rule(k.clipping);
}

void rule(const op::Slice& k, const TensorMap& t) {
  const std::vector<uint64_t> in = sizes_of(t, k.input);
  const std::vector<uint64_t> out = sizes_of(t, k.output);
  // steps must give one step per axis as offset gives one start per axis.
  if (in.size() != k.offset.size() || out.size() != k.offset.size() || k.steps.size() != k.offset.size()) {
    fail_report("invalid dimensions");
  }
  for (size_t i = 0; i < in.size(); ++i) {
    const uint64_t a = in[i];
    const uint64_t b = out[i];
    const int64_t s = k.steps[i];
    // An empty output axis reads no element, so any offset and step will do. It also keeps b - 1
    // below from wrapping.
    if (b == 0) continue;
    bool inside = false;
    // An empty input axis has nothing to read for a non-empty output, and a step of 0 is not
    // accepted. In both cases inside stays false and the slice is refused.
    if (a != 0 && s != 0) {
      // A start beyond the end is moved to the last element: offset 12 on an axis of 10 becomes 9.
      const uint64_t o = std::min(k.offset[i], a - 1);
      // The distance from the first element read to the last. The product of two 64-bit values
      // fits in 128 bits, and negating in unsigned arithmetic gives the right magnitude even for
      // the smallest int64_t.
      const unsigned __int128 span = static_cast<unsigned __int128>(s > 0 ? uint64_t(s) : uint64_t(0) - uint64_t(s)) * (b - 1);
      // Forward, the last index must stay below a: start 2, step 3 and 3 elements on an axis of 10
      // end at 8 and pass, while 4 elements end at 11 and fail. Backward, the distance must not
      // exceed the start: start 9, step -3 and 4 elements end exactly at 0.
      inside = s > 0 ? (o + span < a) : (span <= o);
    }
    if (!inside) fail_report("sliced output should be included in the input");
  }
  // Comes last because it reads offsets and output sizes by input axis, which needs the rank
  // checks above.
  slice_types_rule(k, t);
}

void rule(const op::Sum& k, const TensorMap& t) {
  std::vector<TensorShape> shapes;
  for (TensorIndex i : k.inputs) shapes.push_back(get(t, i).shape());
  const TensorShape& out_shape = get(t, k.output).shape();
  const std::vector<uint64_t> o = verify_detail::sizes(out_shape);
  for (const TensorShape& s : shapes) {
    const std::vector<uint64_t> si = verify_detail::sizes(s);
    // The target shape is the first argument and the operand the second. Inputs are compared with
    // the output directly, not with each other.
    if (!is_broadcastable_to(o, si)) {
      fail_report("input shape(" + shape_display(s) + ") should be broadcastable to output shape(" +
           shape_display(out_shape) + ")");
    }
  }
  // A separate pass, so that a shape error in any input is reported before an element kind error.
  for (TensorIndex i : k.inputs) verify_same_element_kind(t, i, k.output);
}

void rule(const op::Pow& k, const TensorMap& t) { check_broadcast(t, k.base, k.power, k.output); }

void rule(const op::Not& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  verify_element_type(t, k.input, kBool);
  verify_element_type(t, k.output, kBool);
}

void rule(const op::Equal& k, const TensorMap& t) { comparison_rule(k, t); }
void rule(const op::Less& k, const TensorMap& t) { comparison_rule(k, t); }
void rule(const op::GreaterOrEqual& k, const TensorMap& t) { comparison_rule(k, t); }

// Unlike the comparison kinds, the operands must be Bool as well as the output.
void rule(const op::And& k, const TensorMap& t) {
  check_broadcast(t, k.lhs, k.rhs, k.output);
  verify_element_type(t, k.lhs, kBool);
  verify_element_type(t, k.rhs, kBool);
  verify_element_type(t, k.output, kBool);
}

void rule(const op::Where& k, const TensorMap& t) {
  const std::vector<uint64_t> c = sizes_of(t, k.condition);
  const std::vector<uint64_t> l = sizes_of(t, k.lhs);
  const std::vector<uint64_t> r = sizes_of(t, k.rhs);
  const std::string incompatible = "incompatible shapes: " + sizes_text(l) + ", " + sizes_text(r);
  const std::vector<std::vector<uint64_t>> first = {c, l};
  // The three shapes are broadcast in two steps, condition with lhs and then that result with rhs.
  // For example [4, 1] with [1, 5] gives [4, 5], and [5] then leaves it at [4, 5].
  const auto b1 = broadcast_shapes(first);
  if (!b1) fail_report(incompatible);
  const std::vector<std::vector<uint64_t>> second = {*b1, r};
  const auto b2 = broadcast_shapes(second);
  if (!b2) fail_report(incompatible);
  const std::vector<uint64_t> o = sizes_of(t, k.output);
  // The whole list, rank included.
  if (o != *b2) fail_report("output shape " + sizes_text(o) + " does not match broadcast shape " + sizes_text(*b2));
}

void rule(const op::ArgMax& k, const TensorMap& t) {
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  const uint64_t r = in.ndim();
  const uint64_t ro = out.ndim();
  // The output may keep the reduced axis or drop it. Adding 1 to the output rank, rather than
  // subtracting from the input rank, avoids wrapping for an input of rank 0.
  if (ro != r && ro + 1 != r) {
    fail_report("the rank of the output shape (" + shape_display(out) +
         ") must be equal to or one less than that of the input shape (" + shape_display(in) + ")");
  }
  // Guards the indexing and the erase below, which need an axis that exists.
  if (k.axis >= r) {
    fail_report("`axis` (" + std::to_string(k.axis) + ") must be less than the rank (" + std::to_string(r) +
         ") of the input tensor");
  }
  // The expected sizes start as those of the input. For [2, 3, 4] and axis 1, the output must be
  // [2, 1, 4] when the rank is kept and [2, 4] when it is not.
  std::vector<uint64_t> expected = verify_detail::sizes(in);
  if (ro == r) {
    expected[k.axis] = 1;
  } else {
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(k.axis));
  }
  if (verify_detail::sizes(out) != expected) {
    fail_report("the sizes of the output shape (" + shape_display(out) + ") must be " + sizes_text(expected));
  }
}

void rule(const op::TopOne& k, const TensorMap& t) {
  const TensorShape& in = get(t, k.input).shape();
  if (!in.is_lowered_activation()) {
    fail_report("input shape(" + shape_display(in) + ") should be a lowered activation shape");
  }
  // The axis refers to the original shape, not to the lowered shape the input has now, so the
  // limit comes from original_shape.
  const uint64_t n = k.original_shape.axis_size_map.len();
  if (k.axis >= n) {
    fail_report("`axis` (" + std::to_string(k.axis) + ") must be less than the rank (" + std::to_string(n) +
         ") of the input tensor");
  }
}

void rule(const op::Gather& k, const TensorMap& t) {
  const std::vector<uint64_t> in = sizes_of(t, k.input);
  const std::vector<uint64_t> out = sizes_of(t, k.output);
  // With the axis below the rank, both iterator ranges below stay inside the input sizes,
  // including the one starting at axis + 1.
  if (k.axis >= in.size()) {
    fail_report("`axis` (" + std::to_string(k.axis) + ") must be less than the rank (" + std::to_string(in.size()) +
         ") of the input tensor");
  }
  const std::vector<uint64_t> x = sizes_of(t, k.indices);
  // The indexed axis is replaced by the whole shape of the indices. Input [5, 6, 7] with axis 1
  // and indices [2, 3] gives [5, 2, 3, 7], and indices of rank 0 just remove the axis.
  std::vector<uint64_t> expected(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k.axis));
  expected.insert(expected.end(), x.begin(), x.end());
  expected.insert(expected.end(), in.begin() + static_cast<std::ptrdiff_t>(k.axis) + 1, in.end());
  if (out != expected) {
    fail_report("output_shape(" + sizes_text(out) + ") != expected_output_shape(" + sizes_text(expected) + ")");
  }
}

void rule(const op::ScatterElements& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  // The indices pair up with the updates and the input with the output. Between the two pairs only
  // the ranks must agree, so the updates may have other sizes than the input.
  verify_same_dimension(t, k.indices, k.updates);
  verify_same_type(t, k.input, k.output);
  verify_same_type(t, k.input, k.updates);
  const uint64_t ri = get(t, k.input).shape().ndim();
  const uint64_t rx = get(t, k.indices).shape().ndim();
  if (ri != rx) {
    fail_report("the rank of `input` and `indices` should be the same; " + std::to_string(ri) + " != " + std::to_string(rx));
  }
  if (k.axis >= ri) {
    fail_report("`axis` (" + std::to_string(k.axis) + ") must be less than the rank (" + std::to_string(ri) +
         ") of the input tensor");
  }
}

}  // namespace npu_ir::verify_detail
