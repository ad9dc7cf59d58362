// The module's shared pieces: names and docstrings, library errors as Python exceptions, model
// and sample arguments, input shapes in the words of Python.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bindings.h"
#include "build_info.h"
#include "graph_object.h"
#include "host_inputs.h"
#include "npu_eval/evaluation.h"
#include "npu_eval/figures.h"
#include "npu_eval/float_run.h"
#include "npu_eval/host_run.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_eval/samples.h"
#include "npu_eval/warnings.h"
#include "npu_ir/onnx_errors.h"
#include "npu_ir/onnx_import.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/shape_inference.h"
#include "npu_onnx/type_words.h"
#include "npu_quantizer/onnx_runtime_executor.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/log.h"
#include "npu_utils/parallel.h"
#include "npu_utils/proto.h"
#include "npu_utils/text.h"
#include "quantized_ranges.h"
#include "quorvia_quantizer/placement.h"
#include "quorvia_quantizer/quantize_graph.h"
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
  // No signature line in its docstring (`__text_signature__` is None), yet inspect.signature
  // reads one: the class takes no call that makes an object. Made when it is read: importing
  // inspect was most of the module's import in a process that had not loaded it (a tool's
  // refusal of its arguments, say).
  // The source starts on its first line: pybind11 dedents one that starts with a line break, with
  // textwrap (and re), which would load them instead.
  py::dict scope;
  py::exec(R"(class NoCallSignature:
    """inspect's signature of a class that takes no call, made when it is read."""
    def __get__(self, instance, owner):
        import inspect
        return inspect.Signature()
)",
           scope);
  cls.attr("__signature__") = scope["NoCallSignature"]();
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

}  // namespace

void set_error(PyObject* type, std::string_view message) {
  const std::string text = python_text(message);
  py::object value =
      py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  PyErr_SetObject(type, value.ptr());
}


bool python_allocation_failed() { return PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError); }

void set_error_of(PyObject* type, const std::exception& e) {
  // pybind11's failure to make an object ("Could not allocate bytes object!") leaves Python's own
  // MemoryError set, with no text: memory, in the words of every other allocation that failed.
  if (python_allocation_failed()) {
    PyErr_Clear();
    set_error(PyExc_MemoryError, python_shape_text(npu_utils::out_of_memory_text()));
    return;
  }
  // A thread that could not start (no room for its stack under a limit) is memory, as the tools say it.
  // The memory texts' advice names the tools' --input-shape; a Python caller gives input_shapes.
  if (npu_utils::is_thread_start_failure(e)) {
    set_error(PyExc_MemoryError, python_shape_text(npu_utils::thread_start_failure_text()));
    return;
  }
  // An allocation no bound foresaw says what ran out, not "std::bad_alloc", whichever binding met it.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    set_error(PyExc_MemoryError, python_shape_text(npu_utils::out_of_memory_text()));
    return;
  }
  if (dynamic_cast<const npu_utils::OutOfMemory*>(&e) != nullptr) {
    set_error(PyExc_MemoryError, python_shape_text(e.what()));
    return;
  }
  // The importer's sections (the failing tensor and its node, what to check) are its cause, as the
  // tools print them beneath the text.
  // A type refused by its name alone ("not implemented: Double") names no tensor and nothing to
  // do: its message goes on with them, as the tools print it.
  if (const auto* imported = dynamic_cast<const npu_ir::OnnxImporterError*>(&e);
      imported != nullptr && !imported->suggestions().empty()) {
    std::string cause;
    for (const std::string& s : imported->suggestions()) cause += (cause.empty() ? "" : "; ") + s;
    if (npu_onnx::is_bare_type_refusal(e.what())) {
      set_error(type, std::string(e.what()) + ": " + cause);
      return;
    }
    set_error(PyExc_RuntimeError, cause);
    py::raise_from(type, python_text(e.what()).c_str());
    return;
  }
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&e);
  if (report == nullptr || report->chain().size() < 2) {
    set_error(type, e.what());
    return;
  }
  if (npu_onnx::is_bare_type_refusal(report->chain().front())) {
    set_error(type, report->chain_text());
    return;
  }
  // A report whose root is memory (an operator of the host run that found no room) is memory too, its
  // outer layer kept ("calculating operator#15 failed.") and its cause in a Python caller's words.
  // (ONNX Runtime's own allocation failures keep RuntimeError, their step and bytes in the text.)
  const bool memory = report->root_as<npu_utils::OutOfMemory>() != nullptr || report->root_as<std::bad_alloc>() != nullptr;
  std::string cause;
  for (std::size_t i = 1; i < report->chain().size(); ++i) cause += (i > 1 ? ": " : "") + report->chain()[i];
  set_error(memory ? PyExc_MemoryError : PyExc_RuntimeError, memory ? python_shape_text(cause) : cause);
  py::raise_from(memory ? PyExc_MemoryError : type, python_text(e.what()).c_str());
}

void raise_interrupted() {
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

void run_interruptible(const std::function<void()>& work) {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::exception_ptr failure;
  std::thread worker;
  {
    py::gil_scoped_release nogil;
    worker = std::thread([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard<std::mutex> g(lock);
      done = true;
      changed.notify_all();
    });
  }
  const auto wait = [&](std::chrono::milliseconds interval) {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, interval, [&] { return done; });
  };
  while (!wait(std::chrono::milliseconds(20))) {
    if (PyErr_CheckSignals() == 0) continue;
    // The handler's exception (KeyboardInterrupt) waits, set, while the work stops.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    npu_eval::request_interrupt();
    while (!wait(std::chrono::milliseconds(100))) {
    }
    worker.join();
    npu_eval::clear_interrupt();
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw py::error_already_set();
}

void raise_error(PyObject* type, const std::exception& e) {
  set_error_of(type, e);
  throw py::error_already_set();
}

std::string path_argument(py::handle path, const char* argument) {
  if (!PyUnicode_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__")) {
    raise(PyExc_TypeError, std::string("argument '") + argument + "': '" + Py_TYPE(path.ptr())->tp_name +
                               "' object cannot be converted to 'PathLike'");
  }
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

void warn(const std::string& message) {
  // As a str object: PyErr_WarnEx takes a C string, which ends a message at a name's NUL.
  const std::string text = python_text(message);
  py::object value =
      py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!value) throw py::error_already_set();
  // stacklevel 1 from here names the Python caller's line, as PyErr_WarnEx's does.
  py::module_::import("warnings").attr("warn")(value, py::handle(PyExc_UserWarning), 1);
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

ModelArgument model_argument_of(py::handle model, const char* argument) {
  ModelArgument given;
  if (!PyUnicode_Check(model.ptr()) && !PyObject_HasAttrString(model.ptr(), "__fspath__")) {
    given.bytes = model_bytes_of(model, argument);
    return given;
  }
  // Opened as Path.read_bytes opens it, so that a file that cannot be opened says so in the same
  // words; read here into pages that the decoding can give back.
  py::object file = py::module_::import("pathlib").attr("Path")(model).attr("open")("rb", 0);
  const int fd = file.attr("fileno")().cast<int>();
  int failed = 0;
  std::exception_ptr other;  // no room for the bytes: closed first, then MemoryError
  // A signal's handler runs at the read it interrupts, as in Path.read_bytes: a pipe's or a slow
  // mount's read can wait for ever, and Ctrl-C must end it. What the handler raised waits, fetched,
  // while the file is closed.
  PyObject *raised_type = nullptr, *raised_value = nullptr, *raised_trace = nullptr;
  const auto stop = [&] {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&raised_type, &raised_value, &raised_trace);
    return true;
  };
  {
    py::gil_scoped_release nogil;
    try {
      given.file = npu_utils::FileBytes::read(fd, stop);
    } catch (const npu_utils::FileBytes::Stopped&) {
    } catch (const std::system_error& e) {
      failed = e.code().value();
    } catch (...) {
      other = std::current_exception();
    }
  }
  // Held as objects while the file closes, so that a failing close lets them go.
  py::object interrupt_type = py::reinterpret_steal<py::object>(raised_type);
  py::object interrupt_value = py::reinterpret_steal<py::object>(raised_value);
  py::object interrupt_trace = py::reinterpret_steal<py::object>(raised_trace);
  file.attr("close")();
  if (interrupt_type) {
    PyErr_Restore(interrupt_type.release().ptr(), interrupt_value.release().ptr(), interrupt_trace.release().ptr());
    throw py::error_already_set();
  }
  if (other) std::rethrow_exception(other);
  if (failed != 0) {
    // As the interpreter's read says it: the errno and its text, without the file's name.
    errno = failed;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return given;
}

npu_onnx::ModelProto decoded_model_of(py::handle model, const char* argument) {
  ModelArgument given = model_argument_of(model, argument);
  return decoded_model(given);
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

py::object sample_in_input_order(py::handle sample, const std::vector<std::string>& names,
                                 const std::vector<std::string>& constants) {
  if (!PyDict_Check(sample.ptr())) return py::reinterpret_borrow<py::object>(sample);
  const py::dict given = py::reinterpret_borrow<py::dict>(sample);
  py::list ordered;
  std::string missing, unknown, known, defaulted;
  std::size_t defaults = 0;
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
      // The model lists an input with a default value, but takes it as the constant it holds.
      if (PyUnicode_Check(key.ptr()) && std::find(constants.begin(), constants.end(), text) != constants.end()) {
        defaulted += (defaulted.empty() ? "'" : ", '") + text + "'";
        ++defaults;
      } else {
        unknown += (unknown.empty() ? "'" : ", '") + text + "'";
      }
    }
  }
  if (!missing.empty() || !unknown.empty() || !defaulted.empty()) {
    std::string text = "the sample's dictionary ";
    if (!missing.empty()) text += "has no array for input " + missing;
    if (!unknown.empty()) text += std::string(missing.empty() ? "" : " and ") + "names " + unknown + ", which the model has no input of";
    if (!defaulted.empty()) {
      text += std::string(missing.empty() && unknown.empty() ? "" : " and ") + "names " + defaulted +
              (defaults == 1 ? ", an input with a default value (an initializer)" : ", inputs with default values (initializers)") +
              ", which the toolchain takes as " + (defaults == 1 ? "a constant" : "constants");
      if (missing.empty() && unknown.empty()) {
        raise(PyExc_ValueError, text + ": leave " + (defaults == 1 ? "it" : "them") + " out of the sample");
      }
    }
    raise(PyExc_ValueError, text + ": give one array per input, by name (" + known + ") or as a list in that order" +
                                (defaulted.empty() ? "" : ", and leave " + defaulted + " out"));
  }
  return ordered;
}

namespace {

std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }


}  // namespace

// "--input-shape x=1x4 --input-shape c=1x1" becomes "input_shapes={'x': [1, 4], 'c': [1, 1]}", any
// other mention of the flag "input_shapes".
std::string python_shape_text(const std::string& text) {
  static const std::string kFlag = "--input-shape ";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(kFlag, at);
    if (found == std::string::npos) break;
    out += text.substr(at, found - at);
    // A run of "--input-shape NAME=DIMS" separated by spaces becomes one dict.
    std::string entries;
    std::size_t next = found;
    while (text.compare(next, kFlag.size(), kFlag) == 0) {
      const std::size_t name = next + kFlag.size();
      const std::size_t eq = text.find('=', name);
      if (eq == std::string::npos || text.find(' ', name) < eq) break;
      std::size_t end = eq + 1;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == 'x')) ++end;
      if (end == eq + 1) break;
      std::string dims;
      for (std::size_t p = eq + 1; p < end; ++p) dims += text[p] == 'x' ? std::string(", ") : std::string(1, text[p]);
      entries += (entries.empty() ? "'" : ", '") + text.substr(name, eq - name) + "': [" + dims + "]";
      next = end;
      if (text.compare(next, 1 + kFlag.size(), " " + kFlag) == 0) ++next;
    }
    if (entries.empty()) {
      out += "input_shapes ";
      at = found + kFlag.size();
    } else {
      out += "input_shapes={" + entries + "}";
      at = next;
    }
  }
  out += text.substr(at);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"(the flag of '", "(the shape of '"},
                                 {"1x3x224x224 stands", "[1, 3, 224, 224] stands"},
                                 {"--input-shape", "input_shapes"}}) {
    for (std::size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) {
      out.replace(p, from.size(), to);
    }
  }
  return out;
}

// The model of a bytes object (checked by the caller); ValueError with the decoder's text, what the
// tools say of a file that is no model (and what to give) as its cause.
namespace {
// `decode` reads `bytes` (the caller holds them) without the GIL.
template <class Decode>
auto decoded_with(std::span<const uint8_t> bytes, const Decode& decode) {
  std::string decoder_text;
  try {
    py::gil_scoped_release nogil;
    return decode();
  } catch (const npu_utils::proto::DecodeError& e) {
    decoder_text = e.what();
  }
  set_error(PyExc_RuntimeError, "the model given is not an ONNX model: " + npu_onnx::undecodable_model_text(bytes));
  py::raise_from(PyExc_ValueError, decoder_text.c_str());
  throw py::error_already_set();
}
std::span<const uint8_t> bytes_of(py::handle model) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(model.ptr())), static_cast<size_t>(PyBytes_GET_SIZE(model.ptr()))};
}
}  // namespace

npu_onnx::ModelProto decoded_model(py::handle model) {
  const std::span<const uint8_t> bytes = bytes_of(model);  // the bytes object is immutable
  return decoded_with(bytes, [&] { return npu_onnx::ModelProto::decode(bytes); });
}

npu_onnx::ModelProto decoded_model(ModelArgument& model) {
  if (!model.file) return decoded_model(model.bytes);
  return decoded_with(model.file->bytes(), [&] { return npu_onnx::decode_giving_back(*model.file); });
}

npu_onnx::DeferredModel deferred_model(py::handle model) {
  const std::span<const uint8_t> bytes = bytes_of(model);
  return decoded_with(bytes, [&] { return npu_onnx::DeferredModel::decode(bytes); });
}

py::object numpy_scalar_as_array(py::handle item) {
  // Looked up per call: a static Python object would be released after the interpreter ends.
  const py::object generic = py::module_::import("numpy").attr("generic");
  if (py::isinstance(item, generic)) return py::array::ensure(item);
  return py::reinterpret_borrow<py::object>(item);
}

void refuse_one_sample(py::handle dataset, const char* argument) {
  if (!PyDict_Check(dataset.ptr())) return;
  raise(PyExc_TypeError, std::string("argument '") + argument +
                             "': a dict is one sample (its keys are input names, which iterating it would give): "
                             "give an iterable of samples, such as a list of one: [sample]");
}

std::optional<WholeNumber> whole_number(py::handle value) {
  WholeNumber n;
  n.index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!n.index) return std::nullopt;
  n.value = PyLong_AsLongLongAndOverflow(n.index.ptr(), &n.overflow);
  if (n.value == -1 && PyErr_Occurred()) return std::nullopt;
  return n;
}

InputShapeList input_shapes_of(py::handle value) {
  InputShapeList shapes;
  if (value.is_none()) return shapes;
  if (!PyDict_Check(value.ptr())) {
    raise(PyExc_TypeError, "argument 'input_shapes': '" + type_name(value) +
                               "' object cannot be converted to 'PyDict': give {input name: [dims]}, such as "
                               "{'x': [1, 3, 224, 224]}");
  }
  for (auto [key, dims] : py::reinterpret_borrow<py::dict>(value)) {
    if (!PyUnicode_Check(key.ptr())) {
      raise(PyExc_TypeError, "argument 'input_shapes': a key is a '" + type_name(key) + "' object, not an input name (str)");
    }
    const std::string name = key.cast<std::string>();
    const std::string what = "input_shapes gives input '" + name + "' ";
    if (PyUnicode_Check(dims.ptr()) || PyBytes_Check(dims.ptr()) || !PySequence_Check(dims.ptr())) {
      raise(PyExc_TypeError, what + "a '" + type_name(dims) + "' object: give its dims as a list of whole numbers, such "
                                                              "as [1, 3, 224, 224]");
    }
    std::vector<std::uint64_t>& out = shapes.emplace_back(name, std::vector<std::uint64_t>{}).second;
    for (py::handle d : py::reinterpret_borrow<py::sequence>(dims)) {
      if (PyBool_Check(d.ptr()) || !PyIndex_Check(d.ptr())) {
        raise(PyExc_TypeError, what + "a dimension that is a '" + type_name(d) + "' object: give whole numbers");
      }
      const std::optional<WholeNumber> n = whole_number(d);
      if (!n) throw py::error_already_set();
      if (n->overflow < 0 || (n->overflow == 0 && n->value < 1)) {
        raise(PyExc_ValueError, what + "dimension " + std::to_string(out.size()) + " as " +
                                    py::str(n->index).cast<std::string>() + ": give sizes of at least 1");
      }
      out.push_back(n->overflow > 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(n->value));
    }
  }
  return shapes;
}

py::bytes shaped_model_bytes(py::handle model, py::bytes bytes, const InputShapeList& shapes, bool check_static) {
  if (PyBytes_Check(model.ptr()) && shapes.empty()) return bytes;
  return inferred_model_bytes(model, std::move(bytes), shapes, check_static);
}

npu_onnx::ModelProto inferred_model(py::handle model, py::bytes bytes, const InputShapeList& shapes, bool check_static) {
  ModelArgument given;
  given.bytes = std::move(bytes);
  return inferred_model(model, std::move(given), shapes, check_static);
}

npu_onnx::ModelProto inferred_model(py::handle model, ModelArgument given, const InputShapeList& shapes, bool check_static) {
  npu_onnx::ModelProto proto = decoded_model(given);
  // The decoded model holds all it needs: the bytes read for it go before its inferred copy comes.
  given = ModelArgument();
  // A model given as a path gets its external data read from its folder, as the tools read it.
  const std::optional<std::filesystem::path> folder = model_folder_of(model);
  return shape_step([&] {
    npu_onnx::ModelProto inferred = npu_eval::shaped_model(std::move(proto), shapes, false, folder);
    if (check_static) npu_onnx::check_static_inputs(inferred);
    return inferred;
  });
}

py::bytes inferred_model_bytes(py::handle model, py::bytes bytes, const InputShapeList& shapes, bool check_static) {
  npu_onnx::Bytes shaped;
  {
    const npu_onnx::ModelProto inferred = inferred_model(model, std::move(bytes), shapes, check_static);
    shaped = inferred.encode_to_vec();
  }
  return py::bytes(reinterpret_cast<const char*>(shaped.data()), shaped.size());
}

}  // namespace quorvia_quantizer::py_module
