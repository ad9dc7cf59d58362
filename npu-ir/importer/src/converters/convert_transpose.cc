// Transpose: a Permute, or a Reshape when it and its partner around a small softmax cancel.
#include "converter.h"
#include "npu_ir/onnx_operands.h"

namespace npu_ir {

namespace {

// The permutation of a Transpose node: its "perm", or the reversed axes of a rank-`rank` input.
std::vector<std::uint64_t> permutation_of(const NodeProto& node, std::uint64_t rank) {
  if (const AttributeProto* perm = find_attribute(node, "perm")) return to_sizes(perm->ints);
  return default_transpose_perm(rank);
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

}  // namespace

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
    if (m && small_softmax(a.ctx, *m, a.tensors)) {
      const NodeProto* d = producer_of_input0(a.ctx, *m, "DequantizeLinear");
      const NodeProto* t = d ? producer_of_input0(a.ctx, *d, "Transpose") : nullptr;
      matched = t && pair_cancels(*t);
    }
  }
  if (!matched) {
    const NodeProto* d = only_consumer(a.ctx, node, "DequantizeLinear");
    const NodeProto* m = d ? only_consumer(a.ctx, *d, "Softmax") : nullptr;
    if (m && small_softmax(a.ctx, *m, a.tensors)) {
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
