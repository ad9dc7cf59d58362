// Shared pieces of the Python module: name registration, docstrings with signature lines,
// classes without constructors, and the mapping of library errors to Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_eval/interrupt.h"
#include "npu_utils/error.h"
#include "npu_utils/file_bytes.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/parallel.h"

namespace npu_onnx {
struct ModelProto;
struct DeferredModel;
}  // namespace npu_onnx

namespace quorvia_quantizer::py_module {

namespace py = pybind11;

// Appends `name` to the module's `__all__` (creating the list when missing). Registering a name
// appends it first and then sets the attribute.
void append_to_all(py::module_& m, const char* name);

// Calling the class raises TypeError "No constructor defined"; objects made by the module itself
// are unaffected. inspect.signature gives the class "()", its docstring no signature line.
void forbid_construction(py::handle cls);

// A class's docstring "Name(args)\n--\n\ntext": the interpreter shows the signature as
// `__text_signature__` and only the text as `__doc__`.
void set_class_doc(py::handle cls, std::string_view doc);

// Sets `type` as the pending Python error with the error's outermost message; an error report's
// further layers (what went wrong where, and what to do) become the exception's __cause__, a
// RuntimeError of their text. The one place library texts become Python texts: bytes that are not
// UTF-8 are shown as \xNN and an empty text is replaced by one that says so.
void set_error_of(PyObject* type, const std::exception& e);
// Whether Python's MemoryError is pending: a Python allocation (pybind11 making an object) failed.
bool python_allocation_failed();
// Sets `type` as the pending Python error with `message` (as set_error_of treats texts).
void set_error(PyObject* type, std::string_view message);
// set_error, the error pending before becoming the new one's __cause__ (and __context__), as
// `raise ... from` does: pybind11's raise_from takes a C string, which ends the text at a NUL.
void set_error_from(PyObject* type, std::string_view message);
// set_error_of, then throws py::error_already_set.
[[noreturn]] void raise_error(PyObject* type, const std::exception& e);
// Whether `e` (or the root of its report) refuses the data rather than the call: a divisor that a
// sample makes 0 (npu_onnx::ort::DivisionByZero), raised as ValueError as the host run raises it.
bool refuses_data(const std::exception& e);

// Raises KeyboardInterrupt: the evaluation engine stopped (npu_eval::Interrupted) for Ctrl-C.
[[noreturn]] void raise_interrupted();

// Runs `body`; library failures that escape it become RuntimeError (ValueError where they refuse the
// data: refuses_data) with the error's outermost message and its further layers as the cause
// (Python errors already set pass through unchanged), an engine call stopped for Ctrl-C
// KeyboardInterrupt. The pool is prepared first for an
// address-space limit the caller set since the last call (its loops no longer read the limit).
template <class F>
decltype(auto) runtime_errors(F&& body) {
  try {
    npu_utils::parallel::prepare_pool();
    return body();
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const npu_eval::Interrupted&) {
    raise_interrupted();
  } catch (const std::exception& e) {
    raise_error(refuses_data(e) ? PyExc_ValueError : PyExc_RuntimeError, e);
  }
}

// Raises what a signal handler raised (KeyboardInterrupt for Ctrl-C): the interpreter runs its
// handlers only when asked, and a long computation would otherwise never let them run.
inline void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// For C++ work that runs with the GIL released (so that the caller's other Python threads run
// meanwhile): each call runs `body` with the GIL (checking signals, drawing a progress bar), at
// most once per interval, so that the work does not wait for the GIL at every step.
class GilPoll {
 public:
  explicit GilPoll(std::chrono::milliseconds interval = std::chrono::milliseconds(50)) : interval_(interval) {}
  template <class F>
  void operator()(F&& body) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) return;
    last_ = now;
    py::gil_scoped_acquire gil;
    body();
  }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_{};
};

// Runs `work` (the evaluation engine's, without the GIL; called with it held) on a kept thread
// (npu_utils::KeptThread) while this thread checks for signals every 20 ms: on Ctrl-C the engine is asked to stop
// (npu_eval::request_interrupt), its loops end at their next check (between samples, trials and
// a host run's operators), and once the work has ended, none of it kept, the KeyboardInterrupt is
// raised here. The engine's checks need no Python, which only this thread may run; a check on the
// thread that computes could wait for one long step (a float run) to end. What the work throws
// is thrown here.
void run_interruptible(const std::function<void()>& work);
// How many threads run_interruptible and the collections have started in this process: each is
// kept for later calls (npu_utils::KeptThread).
std::size_t work_threads_started();
// run_interruptible of `body`, giving what it returns.
template <class F>
auto interruptible(F&& body) {
  std::optional<decltype(body())> result;
  run_interruptible([&] { result.emplace(body()); });
  return std::move(*result);
}

// A kept set as Python gives it back: keep_float=['a', 'b'], each name as repr writes it ("it's"
// in double quotes, a backslash doubled). Takes the GIL, so that it can be called without it.
std::string python_keep_float(const std::vector<std::string>& keep);
// What keeps an operator the host model cannot compute on ONNX Runtime, in the words of Python:
// "quantize_keeping_float with keep_float=['<entry>'] keeps it on ONNX Runtime".
std::string python_keep_advice(const std::string& entry);

// Raises `type` with `message` (as set_error_of treats texts) from C++ code.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// A path argument (str or os.PathLike) as the file system's bytes (os.fsencode: a str holds them
// decoded by the locale's encoding, which need not be UTF-8); TypeError naming `argument` otherwise.
std::string path_argument(py::handle path, const char* argument);

// Issues a UserWarning with `message` (raised instead when warnings are errors).
void warn(const std::string& message);

// The bytes of a model argument: bytes as they are, the file of a path (str or os.PathLike; the
// interpreter's OSError when it cannot be read), or what the object's SerializeToString() gives (an
// onnx.ModelProto, without importing onnx). Other objects: TypeError "argument '<argument>': '<type>'
// object cannot be converted to 'PyBytes'", the text bytes-only arguments always gave.
py::bytes model_bytes_of(py::handle model, const char* argument = "model");

// A model argument's bytes as model_bytes_of reads them, but a path's file read into pages of its
// own, which its decoding gives back as it copies each weight out: the bytes of a file are never
// held whole beside the model decoded from them, as a bytes object would be.
struct ModelArgument {
  py::bytes bytes;                          // bytes as given, or a small message's; none for a path
  std::optional<npu_utils::FileBytes> file;  // a path's
  // A large onnx.ModelProto, decoded by its parts (decoded_model): the caller's, only ever read.
  py::object message;
  std::uint64_t message_size = 0;  // its encoding's length, as it gave it
};
// model_bytes_of's reading and failures (OSError as the interpreter words it for a path), read into
// a ModelArgument.
ModelArgument model_argument_of(py::handle model, const char* argument = "model");
// The model of a model argument, read by model_argument_of and decoded by decoded_model (a path's
// pages given back as its weights are copied out): its failures.
npu_onnx::ModelProto decoded_model_of(py::handle model, const char* argument = "model");

// The folder a model's external data is read from: `folder` when it is not None, else the folder
// of a model given as a path; none for a model given as bytes or a message.
std::optional<std::filesystem::path> model_folder_of(py::handle model, py::handle folder = py::none());

// One sample's arrays in input order: a sequence as it is; a mapping {input name: array} put in
// the order of `names` (ValueError naming the inputs it lacks or the names that are no input, and
// apart the names among `constants`, the model's inputs with a default value, which it takes as
// constants: npu_quantizer::initializer_inputs).
py::object sample_in_input_order(py::handle sample, const std::vector<std::string>& names,
                                 const std::vector<std::string>& constants = {});

// The model of a bytes object; ValueError with the decoder's text for bytes that do not decode.
npu_onnx::ModelProto decoded_model(py::handle model);
// The same of a model argument's bytes, those of a path given back as the weights are copied out.
// A message is decoded by its parts: the model without the initializers of its graphs (the main
// one and every body), then each initializer in turn, so that its serialized bytes are never whole
// beside the caller's message and the model; the same model as its SerializeToString() bytes give,
// and on any failure those bytes are decoded for the same texts.
npu_onnx::ModelProto decoded_model(ModelArgument& model);
// The model of a large onnx.ModelProto decoded by its parts as decoded_model decodes it; none for
// any other argument, or where the parts do not make the model (its bytes then say why).
std::optional<npu_onnx::ModelProto> model_of_message(py::handle model);
// The same with its large initializer values left in the bytes object (npu_onnx::DeferredModel),
// which must outlive it; the same failures.
npu_onnx::DeferredModel deferred_model(py::handle model);

// A NumPy scalar (numpy.int64(3), an element taken out of an array) as the 0-d array of its dtype,
// which an input of no dims takes; any other object as it is.
py::object numpy_scalar_as_array(py::handle item);

// Refuses a data set that is one dict (one sample by input name, whose iteration would give its
// keys): TypeError naming `argument` and saying to give a list of samples.
void refuse_one_sample(py::handle dataset, const char* argument);

// A whole number read through the interpreter's index protocol (an int, a bool, a NumPy integer):
// its value as a signed machine word, or, with `overflow` -1 or 1, that it lies below or above one;
// `index` is the int the protocol gave, for a text that says the number as it is.
struct WholeNumber {
  long long value = 0;
  int overflow = 0;
  py::object index;
};
// `value` as a WholeNumber; nullopt, with the interpreter's error set, where it has no index
// protocol or its __index__ failed: the caller raises that error or clears it.
std::optional<WholeNumber> whole_number(py::handle value);

// The dims of input_shapes ({input name: [dims]}, as the tools' --input-shape NAME=DIMS), in the
// dict's order; none for None. TypeError or ValueError naming the input and what came.
using InputShapeList = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;
InputShapeList input_shapes_of(py::handle value);

// The model's bytes (model_bytes_of's `bytes` of the argument `model`) with its shapes inferred as
// the tools infer them (npu_eval's load_model: the dims of `shapes` fixed, ONNX shape inference;
// with `check_static`, inputs left with open dims refused): for a model given by path or as a
// message, or with shapes given. A path's external data is read in from its folder (only from inside
// it); a message's stays external and is refused later, as bytes' is. Bytes without shapes are taken as they are. ValueError for bytes
// that do not decode and for shapes that do not suit the model (the texts name input_shapes);
// RuntimeError for what the tools refuse otherwise. `bytes` is let go once decoded: a caller that
// moves in the bytes it read (a path's, a message's) holds one copy of the model fewer at the peak;
// a path's, read by model_argument_of, go as they are decoded.
py::bytes shaped_model_bytes(py::handle model, py::bytes bytes, const InputShapeList& shapes, bool check_static);

// shaped_model_bytes whatever the argument: bytes without shapes are inferred too.
py::bytes inferred_model_bytes(py::handle model, py::bytes bytes, const InputShapeList& shapes, bool check_static);
// The same model decoded, for a caller that decodes it next: its bytes are never made.
npu_onnx::ModelProto inferred_model(py::handle model, py::bytes bytes, const InputShapeList& shapes, bool check_static);
npu_onnx::ModelProto inferred_model(py::handle model, ModelArgument given, const InputShapeList& shapes, bool check_static);

// The tools' texts of input shapes ("fix it with --input-shape x=1x4") in the words of the Python
// argument ("fix it with input_shapes={'x': [1, 4]}").
std::string python_shape_text(const std::string& text);

// Runs `body` without the GIL; what it throws becomes a Python exception: a text that names the
// shapes (the shapes given, or inputs left open) ValueError in input_shapes' words, others as
// runtime_errors makes them.
template <class F>
decltype(auto) shape_step(F&& body) {
  return runtime_errors([&]() -> decltype(auto) {
    try {
      py::gil_scoped_release nogil;
      return body();
    } catch (const npu::Error& e) {
      const std::string text = e.what();
      // Memory keeps its own type: raise_error words its advice for Python.
      if (text.find("--input-shape") == std::string::npos || npu_utils::is_out_of_memory(e)) throw;
      raise(PyExc_ValueError, python_shape_text(text));
    }
  });
}

// "<function>(): argument '<argument>': '<type>' object cannot be converted to '<expected>'": a
// wrong argument named with its type, never its value (a model's repr runs to megabytes).
std::string argument_type_text(std::string_view function, std::string_view argument, py::handle value,
                               std::string_view expected);

// Why `value` is no `expected` (the Python name of the type), always a TypeError: a number past a
// float's range (10**400 for 'float') is "<function>(): argument '<argument>': '<type>' object is
// too large to convert to 'float'", its type being a fine one; anything else argument_type_text.
struct ArgumentRefusal {
  PyObject* type;
  std::string text;
};
ArgumentRefusal argument_refusal(std::string_view function, std::string_view argument, py::handle value,
                                 std::string_view expected);

// `value` converted to T as pybind11 converts arguments; argument_refusal (with the type's Python
// name) when it does not convert.
template <class T>
T argument_cast(py::handle value, const char* function, const char* argument) {
  py::detail::make_caster<T> caster;
  if (!caster.load(value, true)) {
    const ArgumentRefusal refusal = argument_refusal(function, argument, value, py::detail::make_caster<T>::name.text);
    raise(refusal.type, refusal.text);
  }
  return value.cast<T>();
}

// Gives every function of the module and every method of its classes, once all are registered,
// a short TypeError for arguments that no binding takes (a wrong type, count or keyword) in place
// of pybind11's, which prints the repr of every argument given.
void short_argument_errors(py::module_& m);

// Registrations, in the module's order.
void register_calibration_method(py::module_& m);
void register_calibrator(py::module_& m);
void register_graph(py::module_& m);
void register_quantize(py::module_& m);
void register_sample_data(py::module_& m);
void register_host_run(py::module_& m);
void register_evaluate(py::module_& m);
void register_search_keep_float(py::module_& m);

}  // namespace quorvia_quantizer::py_module
