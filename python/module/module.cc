// quorvia_quantizer_impl: the module object, its attributes and the order of its names.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "bindings.h"
#include "build_info.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/parallel.h"
#include "npu_utils/text.h"
#include "npu_utils/log.h"
#include "zul.h"

namespace quorvia_quantizer::py_module {

namespace {
void add_string(py::module_& m, const char* name, const char* value) {
  append_to_all(m, name);
  m.attr(name) = py::str(value);
}
}  // namespace

}  // namespace quorvia_quantizer::py_module

namespace {

pybind11::module_::module_def module_definition;
void initialise(pybind11::module_& m);

}  // namespace

// PYBIND11_MODULE's entry, but an import that finds no room raises MemoryError with the memory text
// (where pybind11 would raise ImportError("std::bad_alloc")), and pybind11's own state is made
// inside the same guard.
extern "C" PYBIND11_EXPORT PyObject* PyInit_quorvia_quantizer_impl() {
  PYBIND11_CHECK_PYTHON_VERSION
  // Before any exception can pass one of glibc's frames.
  npu_utils::load_unwinder();
  try {
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = pybind11::module_::create_extension_module("quorvia_quantizer_impl", nullptr, &module_definition);
    initialise(m);
    return m.ptr();
  } catch (pybind11::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) {
      e.restore();
      return nullptr;
    }
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    if (npu_utils::is_out_of_memory(e)) {
      quorvia_quantizer::py_module::set_error_of(PyExc_MemoryError, e);
    } else {
      PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
  }
}

namespace {

void initialise(pybind11::module_& m) {
  namespace q = quorvia_quantizer::py_module;
  namespace py = pybind11;
  // The module's state lives in process-wide objects: one initialisation per process.
  static bool initialised = false;
  if (initialised) {
    throw py::import_error("quorvia_quantizer_impl may only be initialized once per interpreter process");
  }
  initialised = true;
  // Docstrings are exactly the texts given, signature lines included.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "";
  q::add_string(m, "__version__", "0.9.2");
  q::add_string(m, "__git_short_hash__", quorvia_quantizer::kGitShortHash);
  q::add_string(m, "__build_timestamp__", quorvia_quantizer::kBuildTimestamp);
  // Library failures that no binding turned into a Python exception get the module's texts too.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const npu::Error& e) {
      q::set_error_of(PyExc_RuntimeError, e);
    } catch (const npu::Panic& e) {
      q::set_error_of(PyExc_RuntimeError, e);
    } catch (const std::bad_alloc& e) {
      // An allocation no bound foresaw (a limit such as ulimit -v): what ran out, in a Python caller's words.
      q::set_error_of(PyExc_MemoryError, e);
    } catch (const std::exception& e) {
      // A thread that could not start, or an object pybind11 could not make, is memory.
      if (!npu_utils::is_thread_start_failure(e) && !q::python_allocation_failed()) throw;  // pybind11's own
      q::set_error_of(PyExc_MemoryError, e);
    }
  });
  // Under an address-space limit the pool's threads start now, while there is room for them.
  npu_utils::parallel::prepare_pool();
  m.def(
      "_out_of_memory_text", [](const std::string& step) { return npu_utils::out_of_memory_text(step); },
      py::arg("step") = "",
      "_out_of_memory_text(step='')\n--\n\nWhat a step that could not allocate its memory says (npu_eval says the "
      "same).");
  m.def("_work_threads_started", &q::work_threads_started,
        "_work_threads_started()\n--\n\nHow many threads this process started for the module's work so far (its "
        "calls' and the collections'); each is kept for the calls after.");
  q::register_calibration_method(m);
  q::register_calibrator(m);
  q::register_graph(m);
  q::register_quantize(m);
  q::register_sample_data(m);
  q::register_host_run(m);
  q::register_evaluate(m);
  q::register_search_keep_float(m);
  q::short_argument_errors(m);
  // NPU_LOG works here as in the runtime, where enable_logging reads it (with the variable set,
  // the level argument is not used): the importer's and the quantizer's records reach stdout.
  // Without it nothing is installed, so that a later enable_logging call still chooses.
  if (npu_utils::log::env_filter()) enable_logging(0);
}

}  // namespace
