// The shape every graph pass shares: collect its matches before the first change, append the
// replacements, prune when asked.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_utils/error.h"

namespace npu_compiler::dfg {

using npu_ir::Graph;
using npu_ir::Operator;
using npu_ir::OperatorIndex;
using npu_ir::OperatorOption;
using npu_ir_common::TensorIndex;

// The settings record most passes take: with `prune` set the pass ends with
// Graph::prune_operators.
struct PassSettings {
  bool prune = false;
};

// Collects every match with `collect(graph)` before anything changes (so operators the pass
// adds are never visited in the same run), calls `rewrite(graph, match)` for each in order, then
// prunes when asked. The first error ends the pass unchanged; earlier rewrites stay.
template <class Collect, class Rewrite>
void rewrite_matches(Graph& graph, bool prune, Collect&& collect, Rewrite&& rewrite) {
  auto matches = collect(std::as_const(graph));
  for (auto& match : matches) rewrite(graph, match);
  if (prune) graph.prune_operators();
}

// A pattern match (or an operand list) as a fixed-size array; a list of another length is the error
// "could not convert slice to array".
template <std::size_t N, class T>
std::array<T, N> match_array(const std::vector<T>& match) {
  if (match.size() != N) throw npu::Error("could not convert slice to array");
  std::array<T, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = match[i];
  return out;
}

// rewrite_matches over the matches of a pattern of N tests, each handed over as an array.
template <std::size_t N, class Rewrite>
void rewrite_pattern(Graph& graph, bool prune, const npu_ir::Pattern& pattern, Rewrite&& rewrite) {
  rewrite_matches(
      graph, prune, [&](const Graph& g) { return g.match_pattern(pattern).collect(); },
      [&](Graph& g, const std::vector<OperatorIndex>& m) { rewrite(g, match_array<N>(m)); });
}

// rewrite_pattern for rewrites that only insert operators and read no consumer list: the
// consumer index waits for the end (Graph::ConsumersDeferred), which rebuilds it from the outputs
// with the readers the kept index would list, in another order. Kept, each insert over a written
// tensor retired its old writer up the chain above it and activated it again: n^2 steps over a
// chain of n.
template <std::size_t N, class Rewrite>
void rewrite_pattern_deferred(Graph& graph, bool prune, const npu_ir::Pattern& pattern, Rewrite&& rewrite) {
  const std::vector<std::vector<OperatorIndex>> matches = graph.match_pattern(pattern).collect();
  if (!matches.empty()) {
    Graph::ConsumersDeferred deferred(graph);
    for (const std::vector<OperatorIndex>& m : matches) rewrite(graph, match_array<N>(m));
  }
  if (prune) graph.prune_operators();
}

// Whether the tensor holds data (a constant).
inline bool is_constant(const Graph& graph, TensorIndex t) { return graph.tensor(t).has_data(); }

// The value of a one-element constant, dequantized; none when the tensor holds no data, has
// another element count or its values cannot be read as numbers.
std::optional<double> scalar_constant(const Graph& graph, TensorIndex t);

// Whether `value` is within |expected| / 127 of `expected`: how loosely the fusions read
// exponents and other constants that quantization may have moved a little.
inline bool near_value(double value, double expected) {
  double diff = value - expected;
  if (diff < 0) diff = -diff;
  double tol = expected < 0 ? -expected : expected;
  return diff < tol / 127.0;
}

// Whether two tensors can stand for each other: equal shapes, element types (quantization
// parameters compared as numbers), buffer bytes and buffer types; names and sources aside.
bool interchangeable(const npu_ir_common::Tensor& a, const npu_ir_common::Tensor& b);

// A hash consistent with `interchangeable`: it leaves out the quantization parameters, so
// values that compare equal (+0.0 and -0.0) never hash apart.
std::size_t interchangeable_hash(const npu_ir_common::Tensor& t);

// The producer of the operator's input at `slot`, when both exist.
std::optional<OperatorIndex> producer_of_input(const Graph& graph, const Operator& op, std::size_t slot);

}  // namespace npu_compiler::dfg
