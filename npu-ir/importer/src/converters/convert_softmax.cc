// Softmax with its first-generation batch limit.
#include "converter.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

constexpr std::uint64_t kSoftmaxBatchLimit = 2;

// The number of independent rows a Softmax node normalises: the product of the input sizes
// outside its axis (opset 13 on), or before its axis (flattened softmax of earlier opsets).
// None when the input or the axis does not allow the count. `counted_around`, when given, receives
// the axis the count is taken around.
std::optional<std::uint64_t> softmax_batch(const OnnxImportContext& ctx, const NodeProto& node,
                                           const std::vector<Tensor>& tensors,
                                           std::optional<std::uint64_t>* counted_around = nullptr) {
  if (node.input.empty()) return std::nullopt;
  auto p = ctx.value_infos.position(node.input[0]);
  if (!p || *p >= tensors.size() || tensors[*p].shape().is_dynamic()) return std::nullopt;
  std::vector<std::uint64_t> s = tensors[*p].shape().sizes();
  auto r = static_cast<std::int64_t>(s.size());
  const AttributeProto* attr = find_attribute(node, "axis");
  bool opset13 = ctx.opset_version >= 13;
  std::optional<std::uint64_t> axis = axis_within(attr ? attr->i : (opset13 ? r - 1 : 1), s.size());
  if (!axis) return std::nullopt;
  if (counted_around) *counted_around = axis;
  std::uint64_t batch = 1;
  for (std::uint64_t i = 0; i < s.size(); ++i) {
    if (i == *axis || (!opset13 && i > *axis)) continue;
    if (s[i] != 0 && batch > UINT64_MAX / s[i]) return std::nullopt;
    batch *= s[i];
  }
  return batch;
}

// The NPU's Softmax never normalises along axis 0, the batch axis (its verification refuses
// it): a node that does, as every Softmax of a rank-1 tensor, runs on the host.
void refuse_batch_axis(const NodeProto& node, std::uint64_t axis) {
  if (axis != 0) return;
  refuse_logged(node, "Softmax along the first axis cannot be accelerated: the NPU does not normalise along the "
                      "batch axis");
}

// The NPU's softmax (and the host model's) normalises lanes of at least one value: along an axis
// of size 0 the node has no lane to normalise and runs on the host, whose result holds no value.
void refuse_empty_axis(const NodeProto& node, const Tensor& input, std::uint64_t axis) {
  if (input.shape().is_dynamic()) return;
  const std::vector<std::uint64_t> sizes = input.shape().sizes();
  if (axis >= sizes.size() || sizes[axis] != 0) return;
  refuse_logged(node, node.op_type + " along an axis of size 0 cannot be accelerated: the NPU normalises lanes of at "
                      "least one value");
}

}  // namespace

bool small_softmax(const OnnxImportContext& ctx, const NodeProto& softmax, const std::vector<Tensor>& tensors) {
  std::optional<std::uint64_t> axis;
  auto batch = softmax_batch(ctx, softmax, tensors, &axis);
  // One along the batch axis runs on the host (refuse_batch_axis).
  return batch && *batch <= kSoftmaxBatchLimit && axis != 0u;
}

std::vector<Operator> convert_softmax(const ConvertArgs& a) {
  const NodeProto& node = a.node;
  if (global_is_ostrel()) {
    auto batch = softmax_batch(a.ctx, node, a.tensors);
    // A batch that cannot be counted is not known to be small: the limit still holds.
    if (!batch || *batch > kSoftmaxBatchLimit) {
      std::string n = batch ? std::to_string(*batch) : std::string("unknown");
      log_refusal_reason("Softmax with large batch " + n + " is run by OnnxRuntime");
      throw UncompilableOnnxNode::from_node_with(node, "Softmax with large batch (" + n + " > 2) cannot be accelerated by " +
                                                           global_architecture_name());
    }
  }
  const AttributeProto* attr = find_attribute(node, "axis");
  if (a.ctx.opset_version >= 13) {
    TensorIndex in = a.input_index(0);
    TensorIndex out = a.output_index(0);
    std::uint64_t r = a.tensor(in).shape().ndim();
    std::uint64_t axis = attr ? normalize_axis(attr->i, r) : normalize_axis(static_cast<std::int64_t>(r) - 1, r);
    if (axis >= r) throw OnnxFormatError("Softmax.axis: " + std::to_string(attr ? attr->i : 0));
    refuse_batch_axis(node, axis);
    refuse_empty_axis(node, a.tensor(in), axis);
    refuse_half_precision(a, {in, out});
    return a.one(op::Softmax{in, out, 1.0f, axis});
  }
  const ValueInfoProto& info = a.ctx.value_info(a.input(0));
  const auto& tt = tensor_type_of(a.ctx, info);
  if (!tt.shape) throw OnnxImportError("the static shape of tensor " + info.name + " has to be provided");
  const auto& dims = tt.shape->dim;
  std::uint64_t axis = normalize_axis(attr ? attr->i : 1, dims.size());
  if (axis >= dims.size()) throw OnnxFormatError("Softmax.axis: " + std::to_string(attr ? attr->i : 1));
  for (std::size_t i = axis + 1; i < dims.size(); ++i) {
    const auto& v = dims[i].value;
    if (!v || v->index() != 0 || std::get<0>(*v) != 1) {
      std::string all = "[";
      for (std::size_t j = 0; j < dims.size(); ++j) all += (j ? ", " : "") + dimension_value_debug(dims[j].value);
      // After the fixed text (the dimensions in their debug form), what it means in words.
      refuse_logged(node, "The static shape of tensor '" + info.name + "' contains an unsupported dimension value: " +
                              all + "]: the shape is " + dimensions_text(dims) + ", and before opset 13 a " +
                              node.op_type + " along axis " + std::to_string(axis) + " normalises axes " +
                              std::to_string(axis) + " to " + std::to_string(dims.size() - 1) +
                              " as one, while the NPU normalises a single axis (every later one of size 1), so this " +
                              node.op_type + " runs on ONNX Runtime (flatten those axes into one ahead of it to run "
                              "it on the NPU)");
    }
  }
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_batch_axis(node, axis);
  refuse_empty_axis(node, a.tensor(in), axis);
  refuse_half_precision(a, {in, out});
  return a.one(op::Softmax{in, out, 1.0f, axis});
}

}  // namespace npu_ir
