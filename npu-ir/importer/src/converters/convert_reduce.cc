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

}  // namespace

std::vector<Operator> convert_reduce_lp(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_uncomputed_kinds(a, {in, out});
  auto axes = axes_attribute(a, described_rank(a), "ReduceL" + std::to_string(a.param));
  if (a.param == 1) return a.one(op::ReduceL1{in, out, std::move(axes)});
  return a.one(op::ReduceL2{in, out, std::move(axes)});
}

std::vector<Operator> convert_reduce_mean(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_uncomputed_kinds(a, {in, out});
  std::uint64_t rank = described_rank(a);
  if (rank > 255) throw_integer_conversion();
  auto axes = axes_attribute(a, rank, "ReduceMean");
  return a.one(op::Mean{in, out, std::move(axes), npu_ir_common::unbounded_clip_range()});
}

std::vector<Operator> convert_reduce_sum(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_uncomputed_kinds(a, {in, out});
  std::uint64_t rank = a.tensor(in).shape().ndim();
  if (a.ctx.opset_version < 13) return a.one(op::ReduceSum{in, out, axes_attribute(a, rank, "ReduceSum")});
  bool noop_with_empty_axes = false;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "noop_with_empty_axes") noop_with_empty_axes = attr.i != 0;
    else if (attr.name != "keepdims") throw OnnxFormatError("ReduceSum." + attr.name);
  }
  if (a.node.input.size() > 1 && !a.node.input[1].empty()) {
    const TensorProto* init = a.ctx.initializer(a.node.input[1]);
    if (!init) {
      log_refusal_reason("ReduceSum.axes: " + a.node.input[1]);
      throw UncompilableOnnxNode::from_node(a.node, "Currently we support only constant axes");
    }
    std::vector<AxisIndex> axes = normalize_axes(initializer_int64s(*init), rank);
    // An empty list without the flag means every axis in ONNX; as an empty list it summed nothing
    // and failed the operator's check (with the flag, the empty list is the identity it means).
    if (axes.empty() && !noop_with_empty_axes) axes = all_axes(rank);
    return a.one(op::ReduceSum{in, out, std::move(axes)});
  }
  if (noop_with_empty_axes) return a.one(op::Noop{in, out});
  return a.one(op::ReduceSum{in, out, all_axes(rank)});
}

}  // namespace npu_ir
