// The tensors whose values only compute shape operands (a Reshape target, Resize sizes, Pad pads,
// Slice bounds, indices, ...), found on the ONNX graph before conversion.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "npu_ir/onnx_import.h"
#include "npu_onnx/opset_imports.h"

namespace npu_ir {

namespace {

struct ShapeSlot {
  std::string_view op_type;
  std::size_t input;
  std::string_view name;
};

// The inputs of default-domain operators whose values give a shape, sizes, indices or axes: a value
// off by a rounding step there changes the shape of a result or what it reads, not only its values.
constexpr ShapeSlot kShapeSlots[] = {
    {"Reshape", 1, "shape"},       {"Resize", 1, "roi"},          {"Resize", 2, "scales"},
    {"Resize", 3, "sizes"},        {"Upsample", 1, "scales"},     {"Pad", 1, "pads"},
    {"Pad", 3, "axes"},            {"Slice", 1, "starts"},        {"Slice", 2, "ends"},
    {"Slice", 3, "axes"},          {"Slice", 4, "steps"},         {"Expand", 1, "shape"},
    {"Tile", 1, "repeats"},        {"ConstantOfShape", 0, "input"}, {"Squeeze", 1, "axes"},
    {"Unsqueeze", 1, "axes"},      {"Split", 1, "split"},         {"ReduceSum", 1, "axes"},
    {"ReduceMean", 1, "axes"},     {"ReduceMax", 1, "axes"},      {"ReduceMin", 1, "axes"},
    {"ReduceProd", 1, "axes"},     {"ReduceL1", 1, "axes"},       {"ReduceL2", 1, "axes"},
    {"ReduceLogSum", 1, "axes"},   {"ReduceLogSumExp", 1, "axes"}, {"ReduceSumSquare", 1, "axes"},
    {"Range", 0, "start"},         {"Range", 1, "limit"},         {"Range", 2, "delta"},
    {"OneHot", 1, "depth"},        {"TopK", 1, "K"},              {"CumSum", 1, "axis"},
    {"Gather", 1, "indices"},      {"GatherElements", 1, "indices"}, {"GatherND", 1, "indices"},
    {"ScatterElements", 1, "indices"}, {"ScatterND", 1, "indices"},
};


// The name of input `position` of the node when it is a shape operand, else empty.
std::string_view shape_slot(const NodeProto& node, std::size_t position) {
  if (!npu_onnx::is_default_domain(node.domain)) return {};
  for (const ShapeSlot& s : kShapeSlots) {
    if (s.op_type == node.op_type && s.input == position) return s.name;
  }
  return {};
}

std::string node_label(const NodeProto& node) {
  const std::string& name = node.name.empty() && !node.output.empty() ? node.output[0] : node.name;
  return node.op_type + " '" + name + "'";
}

}  // namespace

ShapeValues shape_value_tensors(const npu_onnx::GraphProto& graph) {
  const auto& nodes = graph.node;
  // What each node reads; a name past its inputs is read by one of its graphs (an If branch, a Loop
  // body), in a use not known here.
  std::vector<std::vector<std::string>> reads(nodes.size());
  // Every use of a name: (node, input position, or the input count for a graph's use).
  std::unordered_map<std::string_view, std::vector<std::pair<std::size_t, std::size_t>>> uses;
  // The names computed from shapes and constants alone: initializers, and the outputs of Shape,
  // Size and of nodes that read nothing else (Constants among them). Nodes come in topological
  // order, so one walk forwards finds them.
  std::unordered_set<std::string_view> from_shapes;
  for (const TensorProto& t : graph.initializer) from_shapes.insert(t.name);
  std::vector<bool> node_from_shapes(nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const NodeProto& n = nodes[k];
    reads[k] = host_model_inputs(n);
    bool derived = npu_onnx::is_default_domain(n.domain) && (n.op_type == "Shape" || n.op_type == "Size");
    if (!derived) {
      derived = std::all_of(reads[k].begin(), reads[k].end(),
                            [&](const std::string& r) { return r.empty() || from_shapes.count(r); });
    }
    for (std::size_t i = 0; i < reads[k].size(); ++i) {
      if (!reads[k][i].empty()) uses[reads[k][i]].push_back({k, std::min(i, n.input.size())});
    }
    node_from_shapes[k] = derived;
    if (derived) from_shapes.insert(n.output.begin(), n.output.end());
  }
  std::unordered_set<std::string_view> outputs;
  for (const ValueInfoProto& o : graph.output) outputs.insert(o.name);
  ShapeValues found;
  // What each node's outputs reach when they are all shape values (empty otherwise). Walking the
  // nodes backwards judges every reader before the node it reads.
  std::vector<std::string> node_reaches(nodes.size());
  auto judge = [&](const std::string& name) -> std::string {
    if (outputs.count(name)) return {};
    const auto it = uses.find(name);
    if (it == uses.end()) return {};
    std::string reached;
    for (const auto& [k, position] : it->second) {
      const NodeProto& reader = nodes[k];
      std::string here;
      if (position < reader.input.size()) {
        const std::string_view slot = shape_slot(reader, position);
        here = slot.empty() ? node_reaches[k] : "the '" + std::string(slot) + "' of " + node_label(reader);
      }
      if (here.empty()) return {};
      if (reached.empty()) reached = std::move(here);
    }
    return reached;
  };
  for (std::size_t k = nodes.size(); k-- > 0;) {
    if (!node_from_shapes[k]) continue;
    std::vector<std::pair<std::string, std::string>> judged;
    for (const std::string& out : nodes[k].output) {
      if (out.empty()) continue;
      std::string r = judge(out);
      if (r.empty()) {
        judged.clear();
        break;
      }
      judged.emplace_back(out, std::move(r));
    }
    if (judged.empty()) continue;
    node_reaches[k] = judged.front().second;
    for (auto& [out, r] : judged) found.emplace(std::move(out), std::move(r));
  }
  return found;
}

}  // namespace npu_ir
