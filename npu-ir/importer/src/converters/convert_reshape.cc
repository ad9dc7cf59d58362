// Shape-only converters: Reshape, Flatten, Squeeze, Unsqueeze, Expand and Identity. The target
// shape (input, "axis" or "axes") is carried by the output's described shape.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "npu_ir/onnx_import.h"
#include "npu_ir/verify.h"
#include "npu_utils/text.h"
#include "operand_kinds.h"

namespace npu_ir {

std::vector<Operator> convert_reshape(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_flatten(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_squeeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }
std::vector<Operator> convert_unsqueeze(const ConvertArgs& a) { return convert_unary<op::Reshape>(a); }

namespace {

// Whether a node of a kind that gives tensors their layouts (a convolution, a pool: where layout
// inference starts) is connected to `start` through the values of the graph, either way. An
// over-estimate of where layouts reach: the kinds that stop them are not taken into account.
bool layouts_may_reach(const OnnxImportContext& ctx, const NodeProto& start) {
  const auto& nodes = ctx.graph().node;
  std::unordered_map<std::string_view, std::vector<std::size_t>> touching;  // value -> nodes reading or writing it
  std::size_t first = nodes.size();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (&nodes[i] == &start) first = i;
    for (const auto* names : {&nodes[i].input, &nodes[i].output}) {
      for (const std::string& n : *names) {
        if (!n.empty()) touching[n].push_back(i);
      }
    }
  }
  if (first == nodes.size()) return true;
  std::vector<bool> seen(nodes.size(), false);
  std::vector<std::size_t> pending{first};
  seen[first] = true;
  while (!pending.empty()) {
    const NodeProto& n = nodes[pending.back()];
    pending.pop_back();
    if (onnx_op_layout_class(n.op_type) == LayoutConversionType::Implicit) return true;
    for (const auto* names : {&n.input, &n.output}) {
      for (const std::string& v : *names) {
        if (v.empty()) continue;
        for (std::size_t k : touching[v]) {
          if (!seen[k]) pending.push_back(k), seen[k] = true;
        }
      }
    }
  }
  return false;
}

}  // namespace

// The NPU's broadcast lines the two shapes up from the left once both have four axes (leading 1s
// added), which is ONNX's alignment from the right only up to four axes or where no axis
// disagrees, and a tensor of more than four axes takes no layout: an Expand that adds axes to more
// than four stays with ONNX Runtime where its verification refuses it or layouts may reach it,
// rather than fail every run.
std::vector<Operator> convert_expand(const ConvertArgs& a) {
  const npu_ir_common::TensorShape& in = a.tensor(a.input_index(0)).shape();
  const npu_ir_common::TensorShape& out = a.tensor(a.output_index(0)).shape();
  if (in.ndim() != out.ndim() && out.ndim() > 4) {
    const std::string what = "'Expand' of a [" + npu_utils::join_display(in.sizes(), ", ") + "] tensor to [" +
                             npu_utils::join_display(out.sizes(), ", ") + "] cannot be accelerated yet: ";
    if (const std::optional<std::string> failure = broadcast_shape_failure(in, out)) refuse_logged(a.node, what + *failure);
    if (layouts_may_reach(a.ctx, a.node)) {
      refuse_logged(a.node, what + "a tensor of more than four axes takes no layout, and the model's convolutions or "
                                   "pools give layouts to what they are connected to");
    }
  }
  return convert_unary<op::Broadcast>(a);
}

std::vector<Operator> convert_identity(const ConvertArgs& a) { return convert_unary<op::Noop>(a); }

}  // namespace npu_ir
