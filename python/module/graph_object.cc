// Graph: IR container bytes through the bytes protocol, the Graphviz text and the drawing for people.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <string>

#include "bindings.h"
#include "graph_object.h"
#include "quorvia_quantizer/graph_dot.h"
#include "quorvia_quantizer/graph_drawing.h"

namespace quorvia_quantizer::py_module {

// Registers the Python class through which a quantized graph is read out. Its three methods each
// pass the held IR graph to a serializer or a text generator and hand back the result, so they
// share no state beyond that graph, taken as const. The class is bound first, then its methods,
// and construction is closed last.
void register_graph(py::module_& m) {
  append_to_all(m, "Graph");
  // No signature line: the class is not called (forbid_construction gives inspect its signature).
  constexpr const char* kDoc = "An intermediate representation (IR) of an ONNX or TFlite model.";
  // No py::init is bound, so instances come from C++ code that returns a GraphObject, which can be
  // moved but not copied.
  py::class_<GraphObject> cls(m, "Graph", kDoc);
  cls.def(
      "__bytes__",
      [](const GraphObject& self) {
        std::vector<uint8_t> bytes = runtime_errors([&] { return graph_to_ir_bytes(*self.graph); });
        // py::bytes copies the buffer, so the vector may die on return; the explicit size keeps
        // zero bytes inside the container from cutting it short.
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      },
      "__bytes__($self)\n--\n\n");
  cls.def(
      "_to_dot", [](const GraphObject& self) { return runtime_errors([&] { return graph_to_dot(*self.graph); }); },
      "_to_dot($self)\n--\n\n");
  // pybind11/stl.h turns the dict into a std::map before the lambda runs, so a key or value of the
  // wrong type raises TypeError there.
  cls.def(
      "_drawing",
      [](const GraphObject& self, const std::map<std::string, double>& tensor_sqnr, const std::string& title) {
        return runtime_errors([&] { return graph_drawing(*self.graph, tensor_sqnr, title); });
      },
      py::arg("tensor_sqnr") = std::map<std::string, double>{}, py::arg("title") = "",
      "_drawing($self, tensor_sqnr={}, title='')\n--\n\nGraphviz text of a drawing for people: one box per operator "
      "coloured by where it\nruns (the NPU or ONNX Runtime), the crossings between them dashed, a legend, and\nwith "
      "`tensor_sqnr` ({ONNX tensor name: dB}, npu_eval's per-tensor figures)\nthe tensors coloured by their SQNR. "
      "Render it with Graphviz's dot.");
  forbid_construction(cls);
  set_class_doc(cls, kDoc);
}

}  // namespace quorvia_quantizer::py_module
