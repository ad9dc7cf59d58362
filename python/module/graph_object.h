// The Python Graph object: the owner of one dataflow graph that quantize returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace npu_ir {
class Graph;
}  // namespace npu_ir
namespace quorvia_quantizer {
struct Placement;
}  // namespace quorvia_quantizer
namespace npu_onnx {
struct ModelProto;
}  // namespace npu_onnx
namespace npu_eval {
struct HostRefusal;
}  // namespace npu_eval

namespace quorvia_quantizer::py_module {

struct HostRun;
struct QuantizedRanges;

// The graph is held through a pointer (always set) so that the binding's unit need not parse the
// graph's header; the special members are defined beside quantize, the one maker of such objects.
struct GraphObject {
  explicit GraphObject(npu_ir::Graph&& graph);
  GraphObject(GraphObject&&) noexcept;
  GraphObject& operator=(GraphObject&&) noexcept;
  ~GraphObject();

  std::unique_ptr<npu_ir::Graph> graph;
  // What runs where, found when the graph was made (the import's reasons are gone afterwards).
  std::shared_ptr<const Placement> placement;
  // The host run of run_on_host: the model's inputs, and the run planned at its first call.
  std::shared_ptr<HostRun> host;
  // The ranges quantize was given (tensor_name_to_range), which evaluate compares its samples with.
  std::shared_ptr<const QuantizedRanges> ranges;
  // The operators the host model cannot compute, with their ONNX nodes, found when the graph was
  // made (the ONNX model is gone afterwards): what _host_refusals gives and run_on_host's failure names.
  std::shared_ptr<const std::vector<npu_eval::HostRefusal>> refusals;
};

// The host run of a graph quantized from `model` (its inputs are read now; an input run_on_host
// could not feed is refused when it is called); `shapes_given` when quantize fixed its dims by input_shapes.
std::shared_ptr<HostRun> host_run_of(const npu_onnx::ModelProto& model, bool shapes_given);

// Why the model's inputs leave dims open, with the input_shapes that fix them ("input 'x' has an
// unknown dimension [N, 4]: fix it with input_shapes={'x': [1, 4]}, ..."); empty when none does.
std::string open_input_dims(const HostRun& run);

// Raises ValueError when the graph's host run cannot feed its inputs (an input left with open
// dims), saying that `caller` cannot and that the dims are fixed where the graph is made.
void check_fed(const GraphObject& g, const std::string& caller);

}  // namespace quorvia_quantizer::py_module
