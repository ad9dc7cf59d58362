// The shared pieces of the graph passes.
#include "npu_compiler/dfg/pass.h"

#include <string>

namespace npu_compiler::dfg {

void not_built(std::string_view pass) { throw npu::Error(std::string(pass) + " is not built yet"); }

std::optional<OperatorIndex> producer_of_input(const Graph& graph, const Operator& op, std::size_t slot) {
  std::vector<TensorIndex> inputs = op.option.inputs();
  if (slot >= inputs.size()) return std::nullopt;
  return graph.producer_of(inputs[slot]);
}

}  // namespace npu_compiler::dfg
