// The Python Graph object: the owner of one dataflow graph that quantize returns.
#pragma once

#include <memory>

namespace npu_ir {
class Graph;
}  // namespace npu_ir
namespace quorvia_quantizer {
struct Placement;
}  // namespace quorvia_quantizer

namespace quorvia_quantizer::py_module {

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
};

}  // namespace quorvia_quantizer::py_module
