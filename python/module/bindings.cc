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

void append_to_all(py::module_& m, const char* name) {
  if (!py::hasattr(m, "__all__")) m.attr("__all__") = py::list();
  py::list all = m.attr("__all__");
  all.append(name);
}

namespace {
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}
}  // namespace

void forbid_construction(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_new = no_constructor;
  PyType_Modified(type);
}

void set_class_doc(py::handle cls, std::string_view doc) {
  constexpr std::string_view kMarker = "\n--\n\n";
  auto at = doc.find(kMarker);
  std::string text(at == std::string_view::npos ? doc : doc.substr(at + kMarker.size()));
  cls.attr("__doc__") = py::str(text);
}

namespace {

// An exception's or warning's text as Python gets it: bytes that are not UTF-8 (a path or an
// environment variable quoted as it came) shown as \xNN, where the interpreter would otherwise
// make an exception without any text; and never empty.
std::string python_text(std::string_view message) {
  if (message.empty()) {
    return "the operation failed without saying why: please report it with the call and the model that caused it";
  }
  return npu_utils::escape_non_utf8(message);
}

void set_error(PyObject* type, std::string_view message) {
  const std::string text = python_text(message);
  py::object value =
      py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  PyErr_SetObject(type, value.ptr());
}

}  // namespace

void set_error_of(PyObject* type, const std::exception& e) {
  // A thread that could not start (no room for its stack under a limit) is memory, as the tools say it.
  if (npu_utils::is_thread_start_failure(e)) {
    set_error(PyExc_MemoryError, npu_utils::thread_start_failure_text());
    return;
  }
  // An allocation no bound foresaw says what ran out, not "std::bad_alloc", whichever binding met it.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    set_error(PyExc_MemoryError, npu_utils::out_of_memory_text());
    return;
  }
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&e);
  if (report == nullptr || report->chain().size() < 2) {
    set_error(type, e.what());
    return;
  }
  std::string cause;
  for (std::size_t i = 1; i < report->chain().size(); ++i) cause += (i > 1 ? ": " : "") + report->chain()[i];
  set_error(PyExc_RuntimeError, cause);
  py::raise_from(type, python_text(e.what()).c_str());
}

void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw py::error_already_set();
}

void raise_error(PyObject* type, const std::exception& e) {
  set_error_of(type, e);
  throw py::error_already_set();
}

void warn(const std::string& message) {
  if (PyErr_WarnEx(PyExc_UserWarning, python_text(message).c_str(), 1) != 0) {
    throw py::error_already_set();
  }
}

py::bytes model_bytes_of(py::handle model, const char* argument) {
  if (PyBytes_Check(model.ptr())) return py::reinterpret_borrow<py::bytes>(model);
  if (PyUnicode_Check(model.ptr()) || PyObject_HasAttrString(model.ptr(), "__fspath__")) {
    static py::object path_type = py::module_::import("pathlib").attr("Path");
    return path_type(model).attr("read_bytes")();
  }
  // An onnx.ModelProto (or any protobuf message): the module never imports onnx itself.
  if (py::object serialize = py::getattr(model, "SerializeToString", py::none()); !serialize.is_none()) {
    py::object bytes = serialize();
    if (PyBytes_Check(bytes.ptr())) return py::reinterpret_steal<py::bytes>(bytes.release());
  }
  raise(PyExc_TypeError, std::string("argument '") + argument + "': '" + Py_TYPE(model.ptr())->tp_name +
                             "' object cannot be converted to 'PyBytes'");
}

std::optional<std::filesystem::path> model_folder_of(py::handle model, py::handle folder) {
  // Looked up per call: a static Python object would be released after the interpreter ends.
  const py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object path;
  if (!folder.is_none()) {
    path = path_type(folder);
  } else if (PyUnicode_Check(model.ptr()) || PyObject_HasAttrString(model.ptr(), "__fspath__")) {
    path = path_type(model).attr("parent");
  } else {
    return std::nullopt;
  }
  return std::filesystem::path(py::module_::import("os").attr("fsencode")(path).cast<std::string>());
}

py::object sample_in_input_order(py::handle sample, const std::vector<std::string>& names) {
  if (!PyDict_Check(sample.ptr())) return py::reinterpret_borrow<py::object>(sample);
  const py::dict given = py::reinterpret_borrow<py::dict>(sample);
  py::list ordered;
  std::string missing, unknown, known;
  for (const std::string& name : names) {
    known += (known.empty() ? "'" : ", '") + name + "'";
    if (given.contains(name)) {
      ordered.append(given[py::str(name)]);
    } else {
      missing += (missing.empty() ? "'" : ", '") + name + "'";
    }
  }
  for (auto [key, value] : given) {
    const std::string text = py::str(key).cast<std::string>();
    if (!PyUnicode_Check(key.ptr()) || std::find(names.begin(), names.end(), text) == names.end()) {
      unknown += (unknown.empty() ? "'" : ", '") + text + "'";
    }
  }
  if (!missing.empty() || !unknown.empty()) {
    std::string text = "the sample's dictionary ";
    if (!missing.empty()) text += "has no array for input " + missing;
    if (!unknown.empty()) text += std::string(missing.empty() ? "" : " and ") + "names " + unknown + ", which the model has no input of";
    raise(PyExc_ValueError, text + ": give one array per input, by name (" + known + ") or as a list in that order");
  }
  return ordered;
}

namespace {
void add_string(py::module_& m, const char* name, const char* value) {
  append_to_all(m, name);
  m.attr(name) = py::str(value);
}
}  // namespace

}  // namespace quorvia_quantizer::py_module

PYBIND11_MODULE(quorvia_quantizer_impl, m) {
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
    } catch (const std::bad_alloc&) {
      // An allocation no bound foresaw (a limit such as ulimit -v): what ran out, as the tools say it.
      q::set_error(PyExc_MemoryError, npu_utils::out_of_memory_text());
    } catch (const std::exception& e) {
      if (!npu_utils::is_thread_start_failure(e)) throw;  // pybind11's own translation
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
  q::register_calibration_method(m);
  q::register_calibrator(m);
  q::register_graph(m);
  q::register_quantize(m);
  q::register_sample_data(m);
  q::register_host_run(m);
  q::register_evaluate(m);
  q::register_search_keep_float(m);
  // NPU_LOG works here as in the runtime, where enable_logging reads it (with the variable set,
  // the level argument is not used): the importer's and the quantizer's records reach stdout.
  // Without it nothing is installed, so that a later enable_logging call still chooses.
  if (std::getenv(npu_utils::log::kFilterVariable) != nullptr) enable_logging(0);
}
