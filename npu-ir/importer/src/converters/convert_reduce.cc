// ReduceL1, ReduceL2, ReduceMean and ReduceSum: reductions over a list of axes, of floats and
// 8-bit codes (an Int64 ReduceSum, say, stays with ONNX Runtime).
#include "converter.h"
#include "npu_ir/onnx_operands.h"

namespace npu_ir {

namespace {

// The rank recorded for input 0 in its description.
std::uint64_t described_rank(const ConvertArgs& a) {
  const ValueInfoProto& info = a.ctx.value_info(a.input(0));
  const auto& tt = tensor_type_of(a.ctx, info);
  if (!tt.shape) throw OnnxImportError("the static shape of tensor " + info.name + " has to be provided");
  return tt.shape->dim.size();
}

std::vector<AxisIndex> all_axes(std::uint64_t rank) { return default_reduce_axes(rank); }

std::vector<AxisIndex> normalize_axes(const std::vector<std::int64_t>& axes, std::uint64_t rank) {
  return reduce_axes_from_initializer(axes, rank);
}

// Reads "axes" (and accepts "keepdims"); other names fail with "<label>.<name>".
std::vector<AxisIndex> axes_attribute(const ConvertArgs& a, std::uint64_t rank, const std::string& label) {
  std::vector<AxisIndex> axes = all_axes(rank);
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "axes") axes = normalize_axes(attr.ints, rank);
    else if (attr.name != "keepdims") throw OnnxFormatError(label + "." + attr.name);
  }
  return axes;
}

// The axes of a reduction that takes them as a constant input 1 (ReduceSum from opset 13, the others
// from 18), with its noop_with_empty_axes; nullopt for the empty list with that flag set, which
// means the identity. Other attributes than those and keepdims fail with "<label>.<name>".
std::optional<std::vector<AxisIndex>> axes_input(const ConvertArgs& a, std::uint64_t rank, const std::string& label) {
  bool noop_with_empty_axes = false;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "noop_with_empty_axes") noop_with_empty_axes = attr.i != 0;
    else if (attr.name != "keepdims") throw OnnxFormatError(label + "." + attr.name);
  }
  if (a.node.input.size() > 1 && !a.node.input[1].empty()) {
    const TensorProto* init = a.ctx.initializer(a.node.input[1]);
    if (!init) {
      log_refusal_reason(label + ".axes: " + a.node.input[1]);
      throw UncompilableOnnxNode::from_node(a.node, "Currently we support only constant axes");
    }
    std::vector<AxisIndex> axes = normalize_axes(initializer_int64s(*init), rank);
    // An empty list without the flag means every axis in ONNX; as an empty list it summed nothing
    // and failed the operator's check (with the flag, the empty list is the identity it means).
    if (axes.empty() && !noop_with_empty_axes) axes = all_axes(rank);
    return axes;
  }
  if (noop_with_empty_axes) return std::nullopt;
  return all_axes(rank);
}

// From opset 18 on, ReduceL1, ReduceL2 and ReduceMean take their axes as an input, as ReduceSum does
// from 13; read as the attribute form, the input was dropped and the node reduced every axis.
constexpr std::int64_t kAxesInputOpset = 18;

}  // namespace

std::vector<Operator> convert_reduce_lp(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_uncomputed_kinds(a, {in, out});
  refuse_integer_arithmetic(a);
  const std::string label = "ReduceL" + std::to_string(a.param);
  std::vector<AxisIndex> axes;
  if (a.ctx.opset_version >= kAxesInputOpset) {
    auto given = axes_input(a, described_rank(a), label);
    // The norm of each single element is its absolute value, not the identity the flag names; an
    // empty constant axes list with the flag means the same as no axes.
    if (!given || given->empty()) throw UncompilableOnnxNode::from_node(a.node, "'" + label + "' with noop_with_empty_axes and no axes "
                                                                   "cannot be accelerated yet");
    axes = std::move(*given);
  } else {
    axes = axes_attribute(a, described_rank(a), label);
  }
  if (a.param == 1) return a.one(op::ReduceL1{in, out, std::move(axes)});
  return a.one(op::ReduceL2{in, out, std::move(axes)});
}

std::vector<Operator> convert_reduce_mean(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_uncomputed_kinds(a, {in, out});
  std::uint64_t rank = described_rank(a);
  if (rank > 255) throw_integer_conversion();
  std::vector<AxisIndex> axes;
  if (a.ctx.opset_version >= kAxesInputOpset) {
    auto given = axes_input(a, rank, "ReduceMean");
    if (!given) return a.one(op::Noop{in, out});
    axes = std::move(*given);
  } else {
    axes = axes_attribute(a, rank, "ReduceMean");
  }
  refuse_integer_arithmetic(a);
  return a.one(op::Mean{in, out, std::move(axes), npu_ir_common::unbounded_clip_range()});
}

std::vector<Operator> convert_reduce_sum(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_uncomputed_kinds(a, {in, out});
  std::uint64_t rank = a.tensor(in).shape().ndim();
  if (a.ctx.opset_version < 13) {
    std::vector<AxisIndex> axes = axes_attribute(a, rank, "ReduceSum");
    refuse_integer_arithmetic(a);
    return a.one(op::ReduceSum{in, out, std::move(axes)});
  }
  auto axes = axes_input(a, rank, "ReduceSum");
  if (!axes) return a.one(op::Noop{in, out});
  refuse_integer_arithmetic(a);
  return a.one(op::ReduceSum{in, out, std::move(*axes)});
}

}  // namespace npu_ir
