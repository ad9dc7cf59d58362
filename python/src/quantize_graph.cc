// The quantization driver behind the Python quantize function.
#include "quorvia_quantizer/quantize_graph.h"

#include <string>

#include "npu_compiler/compile/compile.h"
#include "npu_compiler/dfg/reifier/optimizer/without_quantize.h"
#include "npu_utils/error.h"

namespace quorvia_quantizer {

void quantize_graph(npu_ir::Graph& graph, const npu_quantizer::GivenRanges& ranges, std::optional<bool> with_quantize,
                    const std::optional<std::vector<uint64_t>>& normalized_pixel_outputs) {
  // Output positions come from the user; one past the outputs would index beyond the list.
  if (normalized_pixel_outputs) {
    for (uint64_t p : *normalized_pixel_outputs) {
      if (p >= graph.outputs().size()) {
        throw npu::Error("normalized pixel output " + std::to_string(p) + " is out of range: the model has " +
                         std::to_string(graph.outputs().size()) + " output(s)");
      }
    }
  }
  npu_compiler::compile::reify_only(graph);
  npu_quantizer::GivenRanges given = ranges;
  npu_quantizer::TensorRanges tensor_ranges = npu_quantizer::resolve_tensor_ranges(graph, given);
  npu_quantizer::unify_chain_ranges(graph, tensor_ranges);
  npu_quantizer::insert_quantization(graph, tensor_ranges);
  const auto options = npu_compiler::compile::DfgCompileOptions::from_config();
  npu_compiler::compile::UnreifiableOperators unreifiable;
  npu_compiler::compile::compile_dfg(options, graph, unreifiable);
  namespace opt = npu_compiler::dfg::reifier::optimizer;
  if (with_quantize.has_value() && !*with_quantize) opt::without_quantize(opt::WithoutQuantize{}, graph);
  // An empty list still runs the pass: it is present, only without positions.
  if (normalized_pixel_outputs) opt::without_dequantize(opt::WithoutDequantize{*normalized_pixel_outputs}, graph);
  // The result is stored and read back as a whole graph: refuse here what reading it would
  // refuse (an output nothing produces, say), rather than hand out a graph no one can load.
  graph.verify();
}

}  // namespace quorvia_quantizer
