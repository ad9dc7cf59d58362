// Calibrator: runs an ONNX model over calibration samples and computes every float tensor's range.
#include <pybind11/pybind11.h>

#include "bindings.h"

namespace quorvia_quantizer::py_module {

// The calibration core is not linked yet: the class exists and refuses construction clearly.
void register_calibrator(py::module_& m) {
  append_to_all(m, "Calibrator");
  struct Pending {};
  py::class_<Pending> cls(m, "Calibrator");
  cls.def(py::init([](py::args, py::kwargs) -> Pending {
    throw py::type_error("Calibrator is not available: the calibration core is not built yet");
  }));
}

}  // namespace quorvia_quantizer::py_module
