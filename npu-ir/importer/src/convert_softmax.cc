// Softmax with its first-generation batch limit, and Transpose with the softmax-sandwich rewrite.
#include "convert_families.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

constexpr std::uint64_t kSoftmaxBatchLimit = 2;

// The number of independent rows a Softmax node normalises: the product of the input sizes
// outside its axis (opset 13 on), or before its axis (flattened softmax of earlier opsets).
// None when the input or the axis does not allow the count.
std::optional<std::uint64_t> softmax_batch(const OnnxImportContext& ctx, const NodeProto& node,
                                           const std::vector<Tensor>& tensors) {
  if (node.input.empty()) return std::nullopt;
  auto p = ctx.value_infos.position(node.input[0]);
  if (!p || *p >= tensors.size() || tensors[*p].shape().is_dynamic()) return std::nullopt;
  std::vector<std::uint64_t> s = tensors[*p].shape().sizes();
  auto r = static_cast<std::int64_t>(s.size());
  const AttributeProto* attr = find_attribute(node, "axis");
  bool opset13 = ctx.opset_version >= 13;
  std::int64_t axis = attr ? attr->i : (opset13 ? r - 1 : 1);
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return std::nullopt;
  std::uint64_t batch = 1;
  for (std::int64_t i = 0; i < r; ++i) {
    if (i == axis || (!opset13 && i > axis)) continue;
    if (s[i] != 0 && batch > UINT64_MAX / s[i]) return std::nullopt;
    batch *= s[i];
  }
  return batch;
}

// The permutation of a Transpose node: its "perm", or the reversed axes of a rank-`rank` input.
std::vector<std::uint64_t> permutation_of(const NodeProto& node, std::uint64_t rank) {
  if (const AttributeProto* perm = find_attribute(node, "perm")) return to_sizes(perm->ints);
  std::vector<std::uint64_t> p;
  for (std::uint64_t i = rank; i-- > 0;) p.push_back(i);
  return p;
}

// True when permuting keeps the elements in memory order (the axes longer than 1 stay in order),
// so that the transpose is a reshape.
bool keeps_data_order(const std::vector<std::uint64_t>& sizes, const std::vector<std::uint64_t>& perm) {
  std::uint64_t last = 0;
  bool any = false;
  for (std::uint64_t axis : perm) {
    if (axis >= sizes.size() || sizes[axis] == 1) continue;
    if (any && axis < last) return false;
    last = axis;
    any = true;
  }
  return true;
}

// True when applying `first` then `second` is the identity.
bool cancels(const std::vector<std::uint64_t>& first, const std::vector<std::uint64_t>& second) {
  if (first.size() != second.size()) return false;
  for (std::size_t i = 0; i < second.size(); ++i) {
    if (second[i] >= first.size() || first[second[i]] != i) return false;
  }
  return true;
}

const NodeProto* producer_of_input0(const OnnxImportContext& ctx, const NodeProto& node, std::string_view op) {
  if (node.input.empty()) return nullptr;
  const NodeProto* p = ctx.producer(node.input[0]);
  return p && p->op_type == op ? p : nullptr;
}

// The only consumer of a node's output 0 when it has that op type.
const NodeProto* only_consumer(const OnnxImportContext& ctx, const NodeProto& node, std::string_view op) {
  if (node.output.empty()) return nullptr;
  auto c = ctx.consumers_of(node.output[0]);
  return c.size() == 1 && c[0]->op_type == op ? c[0] : nullptr;
}

bool small_softmax(const ConvertArgs& a, const NodeProto& m) {
  auto batch = softmax_batch(a.ctx, m, a.tensors);
  return batch && *batch <= kSoftmaxBatchLimit;
}

}  // namespace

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
    return a.one(op::Softmax{in, out, 1.0f, axis});
  }
  const ValueInfoProto& info = a.ctx.value_info(a.input(0));
  const auto& tt = tensor_type_of(info);
  if (!tt.shape) throw OnnxImportError("the static shape of tensor " + info.name + " has to be provided");
  const auto& dims = tt.shape->dim;
  std::uint64_t axis = normalize_axis(attr ? attr->i : 1, dims.size());
  if (axis >= dims.size()) throw OnnxFormatError("Softmax.axis: " + std::to_string(attr ? attr->i : 1));
  for (std::size_t i = axis + 1; i < dims.size(); ++i) {
    const auto& v = dims[i].value;
    if (!v || v->index() != 0 || std::get<0>(*v) != 1) {
      std::string all = "[";
      for (std::size_t j = 0; j < dims.size(); ++j) all += (j ? ", " : "") + dimension_debug(dims[j].value);
      refuse_logged(node, "The static shape of tensor '" + info.name + "' contains an unsupported dimension value: " +
                              all + "]");
    }
  }
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  return a.one(op::Softmax{in, out, 1.0f, axis});
}

std::vector<Operator> convert_transpose(const ConvertArgs& a) {
  const NodeProto& node = a.node;
  TensorIndex in = a.input_index(0);
  std::vector<std::uint64_t> sizes = a.tensor(in).shape().sizes();
  std::uint64_t rank = sizes.size();
  std::vector<std::uint64_t> perm = permutation_of(node, rank);
  // The pair around a small softmax undoes itself; when this transpose only moves axes of size 1
  // it is a reshape, which keeps every tensor of the chain written.
  auto pair_cancels = [&](const NodeProto& other) {
    std::vector<std::uint64_t> other_perm = permutation_of(other, rank);
    return cancels(perm, other_perm) && keeps_data_order(sizes, perm);
  };
  bool matched = false;
  if (const NodeProto* q = producer_of_input0(a.ctx, node, "QuantizeLinear")) {
    const NodeProto* m = producer_of_input0(a.ctx, *q, "Softmax");
    if (m && small_softmax(a, *m)) {
      const NodeProto* d = producer_of_input0(a.ctx, *m, "DequantizeLinear");
      const NodeProto* t = d ? producer_of_input0(a.ctx, *d, "Transpose") : nullptr;
      matched = t && pair_cancels(*t);
    }
  }
  if (!matched) {
    const NodeProto* d = only_consumer(a.ctx, node, "DequantizeLinear");
    const NodeProto* m = d ? only_consumer(a.ctx, *d, "Softmax") : nullptr;
    if (m && small_softmax(a, *m)) {
      const NodeProto* q = only_consumer(a.ctx, *m, "QuantizeLinear");
      const NodeProto* t = q ? only_consumer(a.ctx, *q, "Transpose") : nullptr;
      matched = t && pair_cancels(*t);
    }
  }
  TensorIndex out = a.output_index(0);
  if (matched) return a.one(op::Reshape{in, out});
  return a.one(op::Permute{in, std::move(perm), out});
}

}  // namespace npu_ir
