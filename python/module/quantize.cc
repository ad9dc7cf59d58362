// quantize: import an ONNX model, quantize it with tensor ranges and compile the dataflow graph.
#include <pybind11/pybind11.h>

#include "bindings.h"

namespace quorvia_quantizer::py_module {

void register_quantize(py::module_& m) {
  append_to_all(m, "quantize");
  m.def(
      "quantize",
      [](py::args, py::kwargs) -> py::object {
        throw std::runtime_error("quantize is not available: graph quantization is not built yet");
      });
}

}  // namespace quorvia_quantizer::py_module
