// Outputs of nested graphs that give out a value of an enclosing graph: found, and bridged by an Identity.
#include "npu_onnx/subgraph_outputs.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace npu_onnx {
namespace {

// The graphs nested in the nodes of `g`, one level down.
template <class Graph, class Use>
void for_each_nested(Graph& g, Use&& use) {
  for (auto& n : g.node) {
    for (auto& a : n.attribute) {
      if (a.g) use(*a.g);
      for (auto& sub : a.graphs) use(sub);
    }
  }
}

// The positions of the outputs of `g` that are values of an enclosing graph.
std::vector<std::size_t> outer_outputs(const GraphProto& g) {
  std::unordered_set<std::string> own;
  for (const NodeProto& n : g.node) own.insert(n.output.begin(), n.output.end());
  for (const ValueInfoProto& in : g.input) own.insert(in.name);
  for (const TensorProto& t : g.initializer) own.insert(t.name);
  for (const SparseTensorProto& t : g.sparse_initializer) {
    if (t.values) own.insert(t.values->name);
  }
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < g.output.size(); ++k) {
    if (!g.output[k].name.empty() && !own.count(g.output[k].name)) out.push_back(k);
  }
  return out;
}

}  // namespace

bool has_outer_scope_outputs(const ModelProto& model) {
  if (!model.graph) return false;
  // A stack rather than recursion: the decoder bounds nesting, this walk needs no bound of its own.
  std::vector<const GraphProto*> pending;
  for_each_nested(*model.graph, [&](const GraphProto& sub) { pending.push_back(&sub); });
  while (!pending.empty()) {
    const GraphProto* g = pending.back();
    pending.pop_back();
    if (!outer_outputs(*g).empty()) return true;
    for_each_nested(*g, [&](const GraphProto& sub) { pending.push_back(&sub); });
  }
  return false;
}

std::size_t bridge_outer_scope_outputs(ModelProto& model) {
  if (!has_outer_scope_outputs(model)) return 0;
  // Every name of the model, so that a new one meets none.
  std::unordered_set<std::string> names;
  std::vector<GraphProto*> all{&*model.graph};
  for (std::size_t k = 0; k < all.size(); ++k) {
    GraphProto& g = *all[k];
    for (const NodeProto& n : g.node) {
      names.insert(n.output.begin(), n.output.end());
      names.insert(n.name);
    }
    for (const ValueInfoProto& v : g.input) names.insert(v.name);
    for (const ValueInfoProto& v : g.output) names.insert(v.name);
    for (const ValueInfoProto& v : g.value_info) names.insert(v.name);
    for (const TensorProto& t : g.initializer) names.insert(t.name);
    for_each_nested(g, [&](GraphProto& sub) { all.push_back(&sub); });
  }
  std::size_t bridged = 0;
  // The innermost graphs first: a node added to a graph may move the graphs nested in its nodes.
  for (std::size_t k = all.size() - 1; k > 0; --k) {
    GraphProto& g = *all[k];
    for (std::size_t at : outer_outputs(g)) {
      ValueInfoProto& out = g.output[at];
      std::string fresh = out.name + "_given";
      for (std::size_t n = 2; names.count(fresh); ++n) fresh = out.name + "_given" + std::to_string(n);
      names.insert(fresh);
      NodeProto identity;
      identity.op_type = "Identity";
      identity.name = fresh;
      identity.input = {out.name};
      identity.output = {fresh};
      g.node.push_back(std::move(identity));
      out.name = fresh;
      ++bridged;
    }
  }
  return bridged;
}

}  // namespace npu_onnx
