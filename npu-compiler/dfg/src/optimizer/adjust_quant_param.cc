// adjust_quant_param: concatenations fed only through Requantize operators, and those connected
// to them through their tensors, share one quantization parameter covering every range involved.
#include "npu_compiler/dfg/reifier/optimizer/adjust_quant_param.h"

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "npu_ir/operator_core.h"
#include "npu_ir/verify.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir_common::ElementType;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Union by rank over candidate positions.
struct UnionFind {
  std::vector<std::size_t> parent;
  std::vector<uint8_t> rank;
  explicit UnionFind(std::size_t n) : parent(n), rank(n, 0) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  }
  std::size_t find(std::size_t x) const {
    while (parent[x] != x) x = parent[x];
    return x;
  }
  void unite(std::size_t q, std::size_t p) {
    const std::size_t a = find(q), b = find(p);
    if (a == b) return;
    if (rank[a] < rank[b]) {
      parent[a] = b;
    } else if (rank[b] < rank[a]) {
      parent[b] = a;
    } else {
      parent[b] = a;
      ++rank[a];
    }
  }
};

// The smaller (larger) of two bounds; a NaN on one side gives the other.
double lower(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double upper(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

std::vector<TensorIndex> key_tensors(const Graph& graph, OperatorIndex candidate) {
  std::vector<TensorIndex> keys = requantize_sources(graph, candidate);
  keys.push_back(graph.operator_at(candidate).option.first_output());
  return keys;
}

}  // namespace

bool is_adjustable_concatenation(const Graph& graph, OperatorIndex index) {
  const OperatorOption& o = graph.operator_at(index).option;
  if (!o.is_concatenation()) return false;
  if (!graph.tensor(o.first_output()).element_type().is_npu_native()) return false;
  for (TensorIndex t : o.inputs()) {
    std::optional<OperatorIndex> p = graph.producer_of(t);
    if (!p || !graph.operator_at(*p).option.is_requantize()) return false;
  }
  return true;
}

std::vector<TensorIndex> requantize_sources(const Graph& graph, OperatorIndex index) {
  std::vector<TensorIndex> out;
  for (TensorIndex t : graph.operator_at(index).option.inputs()) {
    std::optional<OperatorIndex> p = graph.producer_of(t);
    if (!p) throw npu::Panic("internal error: a concatenation input without producer");
    out.push_back(graph.operator_at(*p).option.first_input());
  }
  return out;
}

void adjust_quant_param(const AdjustQuantParamOptions& options, Graph& graph) {
  std::vector<OperatorIndex> candidates;
  for (OperatorIndex i : graph.operator_indices()) {
    if (is_adjustable_concatenation(graph, i)) candidates.push_back(i);
  }
  UnionFind groups(candidates.size());
  // Key tensors in the order first recorded, with the position that recorded them.
  std::vector<std::pair<TensorIndex, std::size_t>> keys;
  std::unordered_map<TensorIndex, std::size_t> key_position;
  for (std::size_t p = 0; p < candidates.size(); ++p) {
    for (TensorIndex t : key_tensors(graph, candidates[p])) {
      auto [it, fresh] = key_position.emplace(t, p);
      if (fresh) {
        keys.emplace_back(t, p);
      } else {
        groups.unite(it->second, p);
      }
    }
  }
  std::map<std::size_t, std::pair<double, double>> ranges;
  for (std::size_t p = 0; p < candidates.size(); ++p) {
    for (TensorIndex t : key_tensors(graph, candidates[p])) {
      const std::size_t root = groups.find(key_position.at(t));
      const auto [lo, hi] = graph.tensor(t).value_range();
      auto [it, fresh] = ranges.emplace(root, std::pair{lo, hi});
      if (!fresh) it->second = {lower(it->second.first, lo), upper(it->second.second, hi)};
    }
  }
  // Every group type is made before the graph changes, so a refused range changes nothing.
  std::map<std::size_t, ElementType> types;
  for (const auto& [root, range] : ranges) {
    ElementType e = graph.tensor(graph.operator_at(candidates[root]).option.first_output()).element_type();
    if (!e.is_per_tensor_quantized()) {
      throw npu::Error("the concatenation output type " + e.fmt_debug() + " is not quantized per tensor");
    }
    e.set_value_range(range.first, range.second);
    types.emplace(root, std::move(e));
  }
  auto group_type = [&](TensorIndex t) -> const ElementType& { return types.at(groups.find(key_position.at(t))); };

  std::unordered_map<TensorIndex, TensorIndex> copies;
  for (const auto& [t, p] : keys) copies.emplace(t, graph.insert_requantize(t, group_type(t), -kInf, kInf));

  for (OperatorIndex c : candidates) {
    const TensorIndex out = graph.operator_at(c).option.first_output();
    const std::vector<TensorIndex> sources = requantize_sources(graph, c);
    if (!options.allow_precision_error) {
      for (std::size_t i = 0; i < sources.size(); ++i) graph.operator_mut(c).set_input(i, copies.at(sources[i]));
    } else {
      for (TensorIndex s : sources) {
        // A Softmax may write only a type whose lowest code is 0 with a scale of at most 1/255: one
        // the group's type is not keeps its own, and the Requantize in front of the concatenation
        // bridges it to the group's.
        if (auto p = graph.producer_of(s); p && graph.operator_at(*p).option.is(npu_ir::OperatorKind::Softmax) &&
                                           !npu_ir::softmax_output_accepts(group_type(s))) {
          continue;
        }
        npu_ir_common::Tensor& tensor = graph.tensor_mut(s);
        if (tensor.has_data()) {
          // A constant keeps its real values: its codes are stored anew in the group type.
          const npu_utils::NdArray<double> values = tensor.to_f64_array();
          tensor.set_element_type(group_type(s));
          tensor.set_f64_array(values);
        } else {
          tensor.set_element_type(group_type(s));
        }
      }
    }
    graph.tensor_mut(out).set_element_type(group_type(out));
  }
  if (options.prune) graph.prune_operators();
}

}  // namespace npu_compiler::dfg::reifier::optimizer
