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
#include <sys/stat.h>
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
#include "npu_utils/kept_threads.h"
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

void set_error_from(PyObject* type, std::string_view message) {
  PyObject *cause_type = nullptr, *cause = nullptr, *trace = nullptr;
  PyErr_Fetch(&cause_type, &cause, &trace);
  PyErr_NormalizeException(&cause_type, &cause, &trace);
  if (trace != nullptr) {
    PyException_SetTraceback(cause, trace);
    Py_DECREF(trace);
  }
  Py_XDECREF(cause_type);
  set_error(type, message);
  PyObject *error_type = nullptr, *error = nullptr;
  PyErr_Fetch(&error_type, &error, &trace);
  PyErr_NormalizeException(&error_type, &error, &trace);
  if (cause != nullptr) {
    Py_INCREF(cause);
    PyException_SetCause(error, cause);  // takes the reference
    PyException_SetContext(error, cause);  // takes the other
  }
  PyErr_Restore(error_type, error, trace);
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
      set_error(type, npu_utils::message_of(e) + ": " + cause);
      return;
    }
    set_error(PyExc_RuntimeError, cause);
    // The missing opset's text lists the model's opset imports alone: the node it stops and what to
    // do go on after it, as the tools print them beneath it (the cause keeps them as well).
    const bool opset = std::string_view(e.what()).starts_with(npu_ir::kNoDefaultOpsetText);
    set_error_from(type, opset ? npu_utils::message_of(e) + ": " + cause : npu_utils::message_of(e));
    return;
  }
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&e);
  if (report == nullptr || report->chain().size() < 2) {
    set_error(type, npu_utils::message_of(e));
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
  set_error_from(memory ? PyExc_MemoryError : type, npu_utils::message_of(e));
}

void raise_interrupted() {
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

std::size_t work_threads_started() { return npu_utils::kept_threads_started(); }

void run_interruptible(const std::function<void()>& work) {
  std::optional<npu_utils::KeptThread> worker;
  {
    py::gil_scoped_release nogil;
    worker.emplace(work);
  }
  const auto wait = [&](std::chrono::milliseconds interval) {
    py::gil_scoped_release nogil;
    return worker->wait_for(interval);
  };
  while (!wait(std::chrono::milliseconds(20))) {
    if (PyErr_CheckSignals() == 0) continue;
    // The handler's exception (KeyboardInterrupt) waits, set, while the work stops.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    npu_eval::request_interrupt();
    while (!wait(std::chrono::milliseconds(100))) {
    }
    worker.reset();
    npu_eval::clear_interrupt();
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
  std::exception_ptr failure = worker->take_failure();
  worker.reset();
  if (failure) std::rethrow_exception(failure);
}

void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw py::error_already_set();
}

bool refuses_data(const std::exception& e) { return npu_onnx::ort::refuses_divisor(e); }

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

namespace {
std::optional<std::uint64_t> parts_size(py::handle model);
}  // namespace

// A path's file from this size on is read into pages the decoding gives back (FileBytes).
constexpr off_t kOwnPagesFrom = off_t{1} << 20;

ModelArgument model_argument_of(py::handle model, const char* argument) {
  ModelArgument given;
  if (!PyUnicode_Check(model.ptr()) && !PyObject_HasAttrString(model.ptr(), "__fspath__")) {
    // A large message is decoded by its parts (decoded_model), never serialized whole.
    if (const std::optional<std::uint64_t> size = PyBytes_Check(model.ptr()) ? std::nullopt : parts_size(model)) {
      given.message = py::reinterpret_borrow<py::object>(model);
      given.message_size = *size;
    } else {
      given.bytes = model_bytes_of(model, argument);
    }
    return given;
  }
  // Opened as Path.read_bytes opens it, so that a file that cannot be opened says so in the same
  // words; read here into pages that the decoding can give back.
  py::object file = py::module_::import("pathlib").attr("Path")(model).attr("open")("rb", 0);
  const int fd = file.attr("fileno")().cast<int>();
  // A small file is read as Path.read_bytes reads it: giving its few pages back saves nothing, and a
  // mapping of its own costs more than the whole read (about 30 us on a model of one node).
  if (struct stat st {}; fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kOwnPagesFrom) {
    py::object read;
    try {
      read = file.attr("readall")();
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    given.bytes = py::reinterpret_borrow<py::bytes>(read);
    return given;
  }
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
  set_error_from(PyExc_ValueError, decoder_text);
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

namespace {

namespace proto = npu_utils::proto;

// A message's encoding shorter than this is made whole: walking its parts would cost more than
// the copy of it saves.
constexpr std::uint64_t kPartsFrom = std::uint64_t{1} << 20;
// A node attribute's tensor from this size on is decoded apart from its node, as an initializer is;
// and its decoding, as a weight's, lets other threads run meanwhile.
constexpr std::uint64_t kTensorApartFrom = std::uint64_t{64} << 10;

std::span<const uint8_t> span_of(const py::bytes& b) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b.ptr())), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

std::uint64_t field_len(std::uint32_t number, std::uint64_t value_len) {
  return proto::key_len(number) + proto::varint_len(value_len) + value_len;
}

void append_field(std::uint32_t number, std::span<const uint8_t> value, npu_onnx::Bytes& out) {
  proto::encode_key(number, proto::WireType::LengthDelimited, out);
  proto::encode_varint(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

// Whether the message type described by `descriptor` has field `name` of number `number` holding
// a message; its message type's descriptor then.
std::optional<py::object> message_field(py::handle descriptor, const char* name, int number) {
  const py::object fields = descriptor.attr("fields_by_name");
  if (!fields.contains(name)) return std::nullopt;
  const py::object fd = fields[name];
  const py::object type = fd.attr("message_type");
  if (fd.attr("number").cast<int>() != number || type.is_none()) return std::nullopt;
  return type;
}

// The length of `model`'s encoding where it is an onnx.ModelProto, of the fields the walk below
// reads, long enough to be decoded by its parts; none otherwise. What cannot be asked of it leaves
// it to its SerializeToString(). Asked once a message: some protobuf builds encode it to tell.
std::optional<std::uint64_t> parts_size(py::handle model) {
  try {
    // The length first: a small message is never walked, nor its type's fields looked up.
    const py::object byte_size = py::getattr(model, "ByteSize", py::none());
    if (byte_size.is_none()) return std::nullopt;
    const auto size = byte_size().cast<std::uint64_t>();
    if (size < kPartsFrom) return std::nullopt;
    const py::object descriptor = py::getattr(model, "DESCRIPTOR", py::none());
    if (descriptor.is_none() || py::str(descriptor.attr("full_name")).cast<std::string>() != "onnx.ModelProto") {
      return std::nullopt;
    }
    const std::optional<py::object> graph = message_field(descriptor, "graph", 7);
    if (!graph || !message_field(*graph, "initializer", 5)) return std::nullopt;
    const std::optional<py::object> node = message_field(*graph, "node", 1);
    const std::optional<py::object> attribute = node ? message_field(*node, "attribute", 5) : std::nullopt;
    if (!attribute || !message_field(*attribute, "g", 6) || !message_field(*attribute, "graphs", 11)) return std::nullopt;
    return size;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  } catch (const py::cast_error&) {
    return std::nullopt;
  }
}

// Where a body sits in the graph that holds it: its node, the attribute and the attribute's graph
// (`graph` -1: the attribute's g, else the index in its graphs).
struct BodyStep {
  std::size_t node = 0;
  std::size_t attribute = 0;
  std::ptrdiff_t graph = -1;
};

// The walk of a message's parts: the encoding of each message without the initializers of its
// graphs (each graph's list recorded with where the graph sits), and the length the message's
// whole encoding has (`full`), which SerializeToString would give.
struct MessageParts {
  struct Initializers {
    std::vector<BodyStep> path;  // from the main graph
    py::object list;             // the caller's repeated field
  };
  std::vector<Initializers> graphs;
  // A node attribute's tensor (a Constant's value) set apart as the initializers are.
  struct AttributeTensor {
    std::vector<BodyStep> path;  // of the graph that holds the node
    std::size_t node = 0;
    std::size_t attribute = 0;
    py::object tensor;
  };
  std::vector<AttributeTensor> tensors;

  // The set fields of `m` but those of `apart`, encoded as a message of m's type holding only
  // them: a new message, the caller's is never changed.
  static py::bytes rest_of(py::handle m, std::initializer_list<const char*> apart) {
    py::object rest = m.attr("__class__")();
    for (py::handle item : m.attr("ListFields")()) {
      const py::object fd = item[py::int_(0)];
      const py::object value = item[py::int_(1)];
      const std::string name = fd.attr("name").cast<std::string>();
      if (std::any_of(apart.begin(), apart.end(), [&](const char* a) { return name == a; })) continue;
      if (fd.attr("label").cast<int>() == 3) {  // repeated
        rest.attr(name.c_str()).attr("extend")(value);
      } else if (!fd.attr("message_type").is_none()) {
        rest.attr(name.c_str()).attr("CopyFrom")(value);
      } else {
        py::setattr(rest, name.c_str(), value);
      }
    }
    return rest.attr("SerializeToString")();
  }

  static bool has_body(py::handle attribute) {
    return attribute.attr("HasField")("g").cast<bool>() || py::len(attribute.attr("graphs")) > 0;
  }
  // Whether `attribute` holds a tensor of at least kTensorApartFrom bytes.
  static bool has_large_tensor(py::handle attribute) {
    return attribute.attr("HasField")("t").cast<bool>() &&
           attribute.attr("t").attr("ByteSize")().cast<std::uint64_t>() >= kTensorApartFrom;
  }
  // Whether a node is walked attribute by attribute: a body, or a large tensor, in one of them.
  static bool walked(py::handle node) {
    for (py::handle a : node.attr("attribute")) {
      if (has_body(a) || has_large_tensor(a)) return true;
    }
    return false;
  }

  npu_onnx::Bytes graph(py::handle g, const std::vector<BodyStep>& path, std::uint64_t& full) {
    // Each node serialized on its own: copied into a message of the rest, a Constant's weight would
    // be there twice, in the copy and in its encoding. A large weight of a node's own is set apart
    // as the initializers are: within the skeleton it was there three times at once (its
    // encoding, the skeleton, the decoded model).
    const py::bytes rest = rest_of(g, {"node", "initializer"});
    const std::span<const uint8_t> rest_bytes = span_of(rest);
    npu_onnx::Bytes out(rest_bytes.begin(), rest_bytes.end());
    full = out.size();
    const py::object initializers = g.attr("initializer");
    graphs.push_back({path, initializers});
    std::size_t index = 0;
    for (py::handle n : g.attr("node")) {
      std::uint64_t node_full = 0;
      if (walked(n)) {
        const npu_onnx::Bytes part = node(n, path, index, node_full);
        append_field(1, part, out);
      } else {
        const py::bytes part = n.attr("SerializeToString")();
        append_field(1, span_of(part), out);
        node_full = static_cast<std::uint64_t>(PyBytes_GET_SIZE(part.ptr()));
      }
      full += field_len(1, node_full);
      ++index;
    }
    for (py::handle t : initializers) full += field_len(5, t.attr("ByteSize")().cast<std::uint64_t>());
    return out;
  }

  npu_onnx::Bytes node(py::handle n, const std::vector<BodyStep>& path, std::size_t index, std::uint64_t& full) {
    const py::bytes rest = rest_of(n, {"attribute"});
    const std::span<const uint8_t> rest_bytes = span_of(rest);
    npu_onnx::Bytes out(rest_bytes.begin(), rest_bytes.end());
    full = out.size();
    std::size_t at = 0;
    for (py::handle a : n.attr("attribute")) {
      if (!has_body(a)) {
        std::uint64_t attribute_full = 0;
        if (has_large_tensor(a)) {
          const py::bytes part = rest_of(a, {"t"});
          append_field(5, span_of(part), out);
          const py::object t = a.attr("t");
          tensors.push_back({path, index, at, t});
          attribute_full = static_cast<std::uint64_t>(PyBytes_GET_SIZE(part.ptr())) +
                           field_len(5, t.attr("ByteSize")().cast<std::uint64_t>());
        } else {
          const py::bytes part = a.attr("SerializeToString")();
          append_field(5, span_of(part), out);
          attribute_full = static_cast<std::uint64_t>(PyBytes_GET_SIZE(part.ptr()));
        }
        full += field_len(5, attribute_full);
        ++at;
        continue;
      }
      const py::bytes attribute_rest = rest_of(a, {"g", "graphs"});
      const std::span<const uint8_t> attribute_bytes = span_of(attribute_rest);
      npu_onnx::Bytes attribute(attribute_bytes.begin(), attribute_bytes.end());
      std::uint64_t attribute_full = attribute.size();
      const auto body = [&](py::handle g, std::uint32_t number, std::ptrdiff_t k) {
        std::vector<BodyStep> inner = path;
        inner.push_back({index, at, k});
        std::uint64_t body_full = 0;
        const npu_onnx::Bytes part = graph(g, inner, body_full);
        append_field(number, part, attribute);
        attribute_full += field_len(number, body_full);
      };
      if (a.attr("HasField")("g").cast<bool>()) body(a.attr("g"), 6, -1);
      std::ptrdiff_t k = 0;
      for (py::handle g : a.attr("graphs")) body(g, 11, k++);
      append_field(5, attribute, out);
      full += field_len(5, attribute_full);
      ++at;
    }
    return out;
  }
};

// The graph of the decoded model that `path` names; none where the model has no such graph.
npu_onnx::GraphProto* graph_at(npu_onnx::ModelProto& model, const std::vector<BodyStep>& path) {
  npu_onnx::GraphProto* g = model.graph ? &*model.graph : nullptr;
  for (const BodyStep& step : path) {
    if (g == nullptr || step.node >= g->node.size() || step.attribute >= g->node[step.node].attribute.size()) {
      return nullptr;
    }
    npu_onnx::AttributeProto& a = g->node[step.node].attribute[step.attribute];
    if (step.graph < 0) {
      g = a.g ? &*a.g : nullptr;
    } else {
      const auto k = static_cast<std::size_t>(step.graph);
      g = k < a.graphs.size() ? &a.graphs[k] : nullptr;
    }
  }
  return g;
}

// The model of an onnx.ModelProto decoded by its parts: the message without its graphs'
// initializers and its nodes' large tensors, then each of those serialized and decoded in turn, so
// that the bytes beside the caller's message and the model are at most one weight's. None where the parts do not make the
// whole (fields the message's type does not know, which only its own encoding carries) or do not
// decode: the caller decodes the whole encoding then, for the same model or the same failure.
std::optional<npu_onnx::ModelProto> model_of_parts(py::handle message, std::uint64_t size) {
  MessageParts parts;
  std::optional<npu_onnx::ModelProto> model;
  {
    npu_onnx::Bytes skeleton;
    {
      const py::bytes rest = MessageParts::rest_of(message, {"graph"});
      const std::span<const uint8_t> rest_bytes = span_of(rest);
      skeleton.assign(rest_bytes.begin(), rest_bytes.end());
    }
    std::uint64_t full = skeleton.size();
    if (message.attr("HasField")("graph").cast<bool>()) {
      std::uint64_t graph_full = 0;
      const npu_onnx::Bytes graph = parts.graph(message.attr("graph"), {}, graph_full);
      append_field(7, graph, skeleton);
      full += field_len(7, graph_full);
    }
    if (full != size) return std::nullopt;
    try {
      const py::gil_scoped_release nogil;
      model = npu_onnx::ModelProto::decode(skeleton);
    } catch (const npu_onnx::DecodeError&) {
      return std::nullopt;
    }
  }
  // A tensor's own encoding, decoded; none where it does not decode.
  const auto decoded_tensor = [](py::handle t) -> std::optional<npu_onnx::TensorProto> {
    const py::bytes bytes = t.attr("SerializeToString")();
    const std::span<const uint8_t> view = span_of(bytes);
    try {
      if (view.size() >= kTensorApartFrom) {
        const py::gil_scoped_release nogil;
        return proto::decode<npu_onnx::TensorProto>(view);
      }
      return proto::decode<npu_onnx::TensorProto>(view);
    } catch (const npu_onnx::DecodeError&) {
      return std::nullopt;
    }
  };
  for (const MessageParts::Initializers& graph : parts.graphs) {
    npu_onnx::GraphProto* g = graph_at(*model, graph.path);
    if (g == nullptr || !g->initializer.empty()) return std::nullopt;
    g->initializer.reserve(py::len(graph.list));
    for (py::handle t : graph.list) {
      std::optional<npu_onnx::TensorProto> tensor = decoded_tensor(t);
      if (!tensor) return std::nullopt;
      g->initializer.push_back(std::move(*tensor));
    }
  }
  for (const MessageParts::AttributeTensor& apart : parts.tensors) {
    npu_onnx::GraphProto* g = graph_at(*model, apart.path);
    if (g == nullptr || apart.node >= g->node.size() || apart.attribute >= g->node[apart.node].attribute.size()) {
      return std::nullopt;
    }
    npu_onnx::AttributeProto& a = g->node[apart.node].attribute[apart.attribute];
    if (a.t) return std::nullopt;
    a.t = decoded_tensor(apart.tensor);
    if (!a.t) return std::nullopt;
  }
  return model;
}

// model_of_parts, or none where a part cannot be given: a part Python cannot give on its own (a
// name that is no UTF-8, read back as bytes that a message of the rest refuses) leaves it to the
// whole encoding, which says what is wrong.
std::optional<npu_onnx::ModelProto> parts_or_none(py::handle message, std::uint64_t size) {
  try {
    return model_of_parts(message, size);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
    return std::nullopt;
  }
}

}  // namespace

std::optional<npu_onnx::ModelProto> model_of_message(py::handle model) {
  if (PyBytes_Check(model.ptr()) || PyUnicode_Check(model.ptr()) || PyObject_HasAttrString(model.ptr(), "__fspath__")) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> size = parts_size(model);
  return size ? parts_or_none(model, *size) : std::nullopt;
}

npu_onnx::ModelProto decoded_model(ModelArgument& model) {
  if (model.message) {
    if (std::optional<npu_onnx::ModelProto> parts = parts_or_none(model.message, model.message_size)) {
      return std::move(*parts);
    }
    // Its whole encoding gives the same failure, in the same texts, as bytes of it would.
    model.bytes = model_bytes_of(model.message);
    model.message = py::object();
  }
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
