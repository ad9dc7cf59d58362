// Graph: IR container bytes through the bytes protocol, and the Graphviz text.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "graph_object.h"
#include "quorvia_quantizer/graph_dot.h"

namespace quorvia_quantizer::py_module {

void register_graph(py::module_& m) {
  append_to_all(m, "Graph");
  py::class_<GraphObject> cls(m, "Graph", "An intermediate representation (IR) of an ONNX or TFlite model.");
  cls.def(
      "__bytes__",
      [](const GraphObject& self) {
        std::vector<uint8_t> bytes = runtime_errors([&] { return graph_to_ir_bytes(*self.graph); });
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      },
      "__bytes__($self)\n--\n\n");
  cls.def(
      "_to_dot", [](const GraphObject& self) { return runtime_errors([&] { return graph_to_dot(*self.graph); }); },
      "_to_dot($self)\n--\n\n");
  forbid_construction(cls);
}

}  // namespace quorvia_quantizer::py_module
