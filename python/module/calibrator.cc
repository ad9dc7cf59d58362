// Calibrator: runs an ONNX model over calibration samples on ONNX Runtime and computes the range
// of every float tensor (inputs and node outputs) by one calibration method.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings.h"
#include "npu_eval/figures.h"
#include "npu_eval/models.h"
#include "npu_eval/samples.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/shape_inference.h"
#include "quantized_ranges.h"
#include "calibration_method.h"
#include "npu_ir_common/buffer.h"
#include "npu_quantizer/calibrator.h"
#include "npu_utils/error_report.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/text.h"
#include "progress_bar.h"
#include "quorvia_quantizer/ranges_file.h"
#include "quorvia_quantizer/sample_data.h"

namespace quorvia_quantizer::py_module {

namespace {

using npu_ir_common::Buffer;

// The texts are the published ones, character for character; what the class takes beyond them
// (models as paths or messages, samples by input name, input_shapes) quantize_keeping_float's says.
constexpr const char* kClassDoc =
    "Calibrator(model, calibration_method, percentage=99.99)\n--\n\n"
    "A calibrator, which collects the values of tensors in an ONNX model\n"
    "and computes their ranges.\n"
    "\n"
    "Args:\n"
    "    model (bytes): An ONNX model to calibrate.\n"
    "    calibration_method (CalibrationMethod): A calibration method.\n"
    "    percentage (float, optional): A percentage to use with\n"
    "        percentile calibration. Defaults to 99.99 (i.e.\n"
    "        99.99%-percentile calibration).";

constexpr const char* kCollectDataDoc =
    "collect_data(self, calibration_dataset)\n--\n\n"
    "Collect the values of tensors that will be used for range\n"
    "computation.\n"
    "\n"
    "This can be called multiple times.\n"
    "\n"
    "Args:\n"
    "    calibration_dataset (Iterable[Sequence[numpy.ndarray]]):\n"
    "        An object that provides input data for the model one at\n"
    "        a time.";

constexpr const char* kCollectAndReturnDoc =
    "_collect_data_and_return_outputs(self, calibration_dataset)\n--\n\n"
    "Collect the values of tensors that will be used for range\n"
    "computation, and return outputs.\n"
    "\n"
    "This can be called multiple times.\n"
    "\n"
    "Args:\n"
    "    calibration_dataset (Iterable[Sequence[numpy.ndarray]]):\n"
    "        An object that provides input data for the model one at\n"
    "        a time.\n"
    "\n"
    "Returns:\n"
    "    List[List[Tuple[numpy.ndarray, str]]]: A list of lists of\n"
    "        tuples of `numpy.ndarray`s and `typestr`s.";

constexpr const char* kComputeRangeDoc =
    "compute_range(self, verbose)\n--\n\n"
    "Estimate the ranges of the tensors on the basis of the collected\n"
    "data.\n"
    "\n"
    "Args:\n"
    "    verbose (bool): Whether to show a progress bar, Defaults to\n"
    "        False.\n"
    "\n"
    "Returns:\n"
    "    Dict[str, Tuple[float, float]]: A dictionary that maps a\n"
    "        tensor name to a tuple of the tensor's min and max.";

constexpr const char* kKeepAllMethodsDoc =
    "keep_all_methods(self)\n--\n\n"
    "Keep, for every tensor, what all ten calibration methods read, so\n"
    "that save_ranges writes a file that serves any method; compute_range\n"
    "still gives this calibrator's method, the same ranges. Call it before\n"
    "collect_data (ValueError after).";

constexpr const char* kSaveRangesDoc =
    "save_ranges(self, path, *, model_name=None, generated=False)\n--\n\n"
    "Write what was collected to the ranges file `path` (whole or not at\n"
    "all, with the mode the umask gives new files), with a digest of the\n"
    "model, as npu_eval --save-ranges does; npu_eval --ranges and\n"
    "load_ranges read it. Needs keep_all_methods before collect_data\n"
    "and at least one sample collected (ValueError otherwise); OSError\n"
    "when the file cannot be written.\n"
    "\n"
    "Args:\n"
    "    path (str | os.PathLike): The file to write.\n"
    "    model_name (str, optional): The model's name that a refusal of\n"
    "        the file for another model shows. Defaults to the model's\n"
    "        file name when the Calibrator was given a path.\n"
    "    generated (bool, optional): Whether the samples were generated\n"
    "        rather than real ones, which npu_eval --ranges then says.\n"
    "        Defaults to False.";

constexpr const char* kLoadRangesDoc =
    "load_ranges(self, path)\n--\n\n"
    "Replace what was collected by the ranges file `path` (written by\n"
    "save_ranges or npu_eval --save-ranges for this model, as folded and\n"
    "shaped): compute_range then gives this calibrator's method's ranges,\n"
    "those a calibration on the file's samples gives, and collect_data\n"
    "adds to them. ValueError for a file of another model, of another\n"
    "version or damaged; OSError for one that cannot be read.\n"
    "\n"
    "Args:\n"
    "    path (str | os.PathLike): The file to read.";

// The module's names in the refusals of a ranges file.
constexpr quorvia_quantizer::RangesWording kRangesWording{"save_ranges", "input_shapes or folding"};

// A ranges file's failure as OSError (it cannot be read or written) or ValueError (its contents).
template <class F>
decltype(auto) ranges_errors(F&& body) {
  try {
    return body();
  } catch (const quorvia_quantizer::RangesFileError& e) {
    raise_error(e.unreadable() ? PyExc_OSError : PyExc_ValueError, e);
  }
}

// The NumPy dtypes a sample array may have, in the order they are tried.
struct InputDtype {
  py::dtype dtype;
  npu_quantizer::ArrayType type;
  std::string_view name;  // as messages name the input's type
};
const std::vector<InputDtype>& input_dtypes() {
  static const std::vector<InputDtype> table = {
      {py::dtype::of<float>(), npu_quantizer::ArrayType::Float32, "float32"},
      {py::dtype::of<int32_t>(), npu_quantizer::ArrayType::Int32, "int32"},
      {py::dtype::of<int8_t>(), npu_quantizer::ArrayType::Int8, "int8"},
      {py::dtype::of<uint8_t>(), npu_quantizer::ArrayType::Uint8, "uint8"},
      {py::dtype::of<int64_t>(), npu_quantizer::ArrayType::Int64, "int64"},
      {py::dtype::of<bool>(), npu_quantizer::ArrayType::Bool, "bool"},
  };
  return table;
}

// Runs `body`, turning calibration failures into the Python exception of their kind.
template <class F>
decltype(auto) calibration_errors(F&& body) {
  try {
    return body();
  } catch (const npu_quantizer::CalibrationError& e) {
    switch (e.kind()) {
      case npu_quantizer::FailureKind::Value: raise_error(PyExc_ValueError, e);
      case npu_quantizer::FailureKind::NotImplemented: raise_error(PyExc_NotImplementedError, e);
      case npu_quantizer::FailureKind::Range: raise_error(PyExc_Exception, e);
      case npu_quantizer::FailureKind::Runtime: break;
    }
    raise_error(PyExc_RuntimeError, e);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::exception& e) {
    raise_error(PyExc_RuntimeError, e);
  }
}

std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// The failure of a model whose node outputs are not described, and what to do about it for a
// model given as bytes.
constexpr std::string_view kNoValueInformation = "failed to find information on value '";
constexpr const char* kInferShapes =
    ": infer its shapes first (onnx.shape_inference.infer_shapes) or give the model by path or as an "
    "onnx.ModelProto, whose shapes the Calibrator infers";

// The session's refusal of an output whose shape stays open ("the shape of the 0-th output tensor
// 'y' is invalid: [1, -1]") with the layer that names the tensor and what to do beneath it.
bool is_open_output_refusal(const std::vector<std::string>& chain) {
  return chain.size() > 1 && chain.front().starts_with("the shape of the ") &&
         chain.front().find("-th output tensor") != std::string::npos &&
         chain.front().find(" is invalid: [") != std::string::npos && chain[1].find(" keeps the shape [") != std::string::npos;
}

// The session's refusal of a value that is no tensor ("failed to retrieve the shape of the 0-th
// input tensor 'seq'") with the layer that names the node writing it and what to do beneath it.
bool is_non_tensor_refusal(const std::vector<std::string>& chain) {
  return chain.size() > 1 && chain.front().starts_with("failed to retrieve the shape of the ") &&
         chain[1].starts_with("the type of tensor '");
}

}  // namespace

// The Python object: the model calibrator and the lock of its exclusive use by one call. The
// methods compute without the GIL, so that the caller's other threads run meanwhile.
class CalibratorObject {
 public:
  CalibratorObject(py::object model, py::object method, py::object percentage, py::object input_shapes);
  // What its session held (about the weights again) goes back to the system, not to the heap under
  // what the caller does next (the main job quantizes beside it).
  ~CalibratorObject() {
    core_.reset();
    npu_utils::give_back_freed_heap(model_size_);
  }
  CalibratorObject(const CalibratorObject&) = delete;
  CalibratorObject& operator=(const CalibratorObject&) = delete;

  // Holds the object exclusively for one method call: a call from another thread waits for it
  // (without the GIL); a re-entrant call (the data set's iterator calling the object back) fails
  // at once.
  class Borrow {
   public:
    explicit Borrow(CalibratorObject& o) : o_(o) {
      if (o_.holder_.load() == std::this_thread::get_id()) raise(PyExc_RuntimeError, "Already borrowed");
      if (!o_.lock_.try_lock()) {
        py::gil_scoped_release nogil;
        o_.lock_.lock();
      }
      o_.holder_.store(std::this_thread::get_id());
    }
    ~Borrow() {
      o_.holder_.store(std::thread::id());
      o_.lock_.unlock();
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

   private:
    CalibratorObject& o_;
  };

  void collect_data(py::object dataset);
  py::list collect_data_and_return_outputs(py::object dataset);
  py::dict compute_range(py::object verbose);
  std::string groups_text() const { return core_->groups_text(); }
  void keep_all_methods();
  void save_ranges(py::object path, py::object model_name, py::object generated);
  void load_ranges(py::object path, py::object before_inference);

 private:
  // The ranges file at `path` read as the file of this model folded as the tools fold it, with
  // whether this model is that folded form already (folding it changes nothing), or nullopt.
  struct FoldedFile {
    quorvia_quantizer::SavedCalibration saved;
    bool given_folded = false;
  };
  std::optional<FoldedFile> of_folded_model(const std::string& path, const py::object& before_inference) const;
  // The digest of the model as calibrated (quorvia_quantizer::model_digest).
  std::uint64_t model_digest() const;
  // The digest older builds wrote for this model (npu_eval::digest_before_data_propagation) of the
  // model as the caller gave it, decoded again, or for bytes what `before_inference` gives when set;
  // folded as the tools fold it when `fold`. npu::Error when it can no longer be made.
  std::uint64_t digest_before_propagation(const py::object& before_inference, bool fold) const;
  // The model as calibrated: the caller's bytes, or made again from the argument it came from.
  std::vector<uint8_t> model_bytes() const;
  // The sample's arrays as input buffers, checked against the model's inputs; `index`, counted from
  // 0 in the call, names the sample in a refusal.
  std::vector<Buffer> sample_buffers(py::handle sample, std::size_t index) const;

  std::unique_ptr<npu_quantizer::Calibrator> core_;
  // The digests of the samples collected (npu_eval::sample_digest), in order.
  std::vector<std::size_t> samples_;
  // The digests of their rows where a sample holds a batch of several (npu_eval::row_digests), each
  // sample's in order, for evaluate and a ranges file.
  std::vector<std::size_t> rows_;
  // Records a collected sample's digests.
  void add_digests(const std::vector<Buffer>& sample);
  // The rows a sample holds along the batch axis (npu_eval::batch_rows of the model's inputs).
  std::size_t batch_rows() const;
  // The model as calibrated, whose digest a ranges file holds: the caller's own bytes where it gave
  // them as they are (kept at no cost), else only their digest, as the bytes made from a path or
  // a message would hold the weights again for the object's life; with the argument and shapes
  // they came from, to make them again for a ranges file's refusal. Its file name when given by
  // path.
  py::object model_;  // none unless the caller's
  std::optional<std::uint64_t> digest_;
  py::object source_;
  InputShapeList shapes_;
  std::string model_name_;
  std::uint64_t model_size_ = 0;  // the encoded model's bytes
  std::mutex lock_;
  std::atomic<std::thread::id> holder_{};  // the thread in a method call, if any
};

CalibratorObject::CalibratorObject(py::object model_arg, py::object method, py::object percentage_arg,
                                   py::object input_shapes) {
  // A path's file is read into pages that its decoding gives back, never held beside the model.
  ModelArgument given = model_argument_of(model_arg);
  if (!py::isinstance<CalibrationMethodValue>(method)) {
    raise(PyExc_TypeError, "argument 'calibration_method': '" + type_name(method) +
                               "' object cannot be converted to 'CalibrationMethod'");
  }
  const auto calibration_method =
      static_cast<npu_quantizer::CalibrationMethod>(method.cast<const CalibrationMethodValue&>().value);
  double percentage = 99.99;
  if (!percentage_arg.is_none()) {
    percentage = PyFloat_AsDouble(percentage_arg.ptr());
    if (percentage == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }
  const InputShapeList shapes = input_shapes_of(input_shapes);
  const bool as_given = PyBytes_Check(model_arg.ptr()) && shapes.empty();
  // A path, a message or shapes given: the model inferred is handed over decoded, never encoded
  // again, since those bytes and the digest's decoding of them were each one more copy of the
  // weights at the peak.
  std::optional<npu_onnx::ModelProto> decoded;
  std::uint64_t model_size = 0;
  if (as_given) {
    model_ = given.bytes;
    model_size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(given.bytes.ptr()));
  } else {
    decoded = inferred_model(model_arg, std::move(given), shapes, true);
    model_size = decoded->encoded_len();
    source_ = model_arg;
    shapes_ = shapes;
    // A model without a graph is refused below, by the calibrator's own texts.
    try {
      digest_ = quorvia_quantizer::model_digest(*decoded);
    } catch (const npu::Error&) {
    }
  }
  if (PyUnicode_Check(model_arg.ptr()) || PyObject_HasAttrString(model_arg.ptr(), "__fspath__")) {
    model_name_ = py::module_::import("pathlib").attr("Path")(model_arg).attr("name").cast<std::string>();
  }
  const std::span<const uint8_t> bytes =
      as_given ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(given.bytes.ptr())),
                                          static_cast<size_t>(PyBytes_GET_SIZE(given.bytes.ptr())))
               : std::span<const uint8_t>();
  // An output whose shape stays open, a value that is no tensor: the fixed text alone says nothing
  // of what to do, so the message goes on with the layers beneath it (the tensor and the remedy),
  // as the tools say it.
  const auto say_whole = [](const npu_quantizer::CalibrationError& e) {
    if (!is_open_output_refusal(e.chain()) && !is_non_tensor_refusal(e.chain())) return;
    std::string said = e.chain().front();
    for (std::size_t i = 1; i < e.chain().size(); ++i) said += ": " + e.chain()[i];
    throw npu_quantizer::CalibrationError(e.kind(), npu_utils::ErrorReport(said));
  };
  core_ = calibration_errors([&]() -> std::unique_ptr<npu_quantizer::Calibrator> {
    try {
      if (decoded) return std::make_unique<npu_quantizer::Calibrator>(std::move(*decoded), calibration_method, percentage);
      return std::make_unique<npu_quantizer::Calibrator>(bytes, calibration_method, percentage);
    } catch (const npu_quantizer::CalibrationError& e) {
      if (e.chain().front().rfind(kNoValueInformation, 0) == 0) {
        // A value that inference leaves undescribed however often it runs (an operator of the oldest
        // opsets): the advice to infer shapes, which the tools and a path's Calibrator already did,
        // cannot help; the cause says what does.
        const std::string& front = e.chain().front();
        const std::size_t end = front.rfind("' in the `output`");
        if (end != std::string::npos && end >= kNoValueInformation.size()) {
          const std::string name = front.substr(kNoValueInformation.size(), end - kNoValueInformation.size());
          // The writer and the opset are the model's as given: neither its weights nor inferring
          // it again tell more.
          const py::bytes written = as_given ? given.bytes : model_bytes_of(model_arg);
          const npu_onnx::DeferredModel described = deferred_model(written);
          if (std::optional<std::string> why = npu_onnx::uninferred_value_cause(described.model, name)) {
            throw npu_quantizer::CalibrationError(e.kind(), npu_utils::ErrorReport(*why).context(front));
          }
        }
      }
      if (as_given && is_open_output_refusal(e.chain())) {
        // ONNX's own inference (onnx.shape_inference) leaves open what the tools' inference fixes
        // (a Loop's scan output over a constant trip count, found by inferring the body on the
        // shapes it is given): such bytes are calibrated as the tools infer them, not refused.
        std::optional<py::bytes> inferred;
        try {
          inferred = inferred_model_bytes(model_arg, given.bytes, shapes, true);
        } catch (const py::error_already_set&) {
          // The model's own shapes' refusal stands.
        }
        if (inferred) {
          const std::span<const uint8_t> again(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(inferred->ptr())),
                                               static_cast<size_t>(PyBytes_GET_SIZE(inferred->ptr())));
          try {
            return std::make_unique<npu_quantizer::Calibrator>(again, calibration_method, percentage);
          } catch (const npu_quantizer::CalibrationError& refused) {
            say_whole(refused);
            throw;
          }
        }
      }
      say_whole(e);
      if (!as_given || e.chain().front().rfind(kNoValueInformation, 0) != 0) throw;
      // Bytes are taken as they are: what helps is said after the text, its cause kept.
      npu_utils::ErrorReport advised(e.chain().size() > 1 ? e.chain().back() : e.chain().front() + kInferShapes);
      for (std::size_t i = e.chain().size() - 1; i-- > 1;) advised.add_context(e.chain()[i]);
      if (e.chain().size() > 1) advised.add_context(e.chain().front() + kInferShapes);
      throw npu_quantizer::CalibrationError(e.kind(), std::move(advised));
    }
  });
  // What making it freed (its decoded model, the session's bytes: each as large as the weights)
  // goes back to the system rather than staying in the heap under the collection and what follows.
  npu_utils::give_back_freed_heap(model_size);
  model_size_ = model_size;
  // A percentage of 1 or less is legal but keeps almost none of the values, so that every range
  // shrinks toward a point: most likely a fraction meant as a percentage (0.9999 for 99.99).
  const bool percentile = calibration_method == npu_quantizer::CalibrationMethod::PercentileAsym ||
                          calibration_method == npu_quantizer::CalibrationMethod::PercentileSym;
  if (percentile && percentage <= 1.0) {
    const std::string p = npu_utils::display_f64(percentage + 0.0);  // -0 as 0
    warn("percentage " + p + " keeps " + p + "% of each tensor's values, so its ranges shrink toward a point: " +
         std::string(npu_quantizer::method_name(calibration_method)) +
         " takes a percentage from 0 to 100, not a fraction (99.99 keeps 99.99% of the values)");
  }
}

std::size_t CalibratorObject::batch_rows() const {
  std::vector<npu_eval::ModelInput> inputs;
  for (std::size_t i = 0; i < core_->input_count(); ++i) {
    inputs.push_back({core_->input_name(i), core_->input_dims(i), {}});
  }
  return npu_eval::batch_rows(inputs);
}

void CalibratorObject::add_digests(const std::vector<Buffer>& sample) {
  samples_.push_back(npu_eval::sample_digest(sample));
  const std::size_t rows = batch_rows();
  if (rows <= 1) return;
  const std::vector<std::size_t> digests = npu_eval::row_digests(sample, rows);
  if (digests.size() == rows) rows_.insert(rows_.end(), digests.begin(), digests.end());
}

std::vector<Buffer> CalibratorObject::sample_buffers(py::handle given, std::size_t index) const {
  // A dictionary {input name: array} stands for the list in input order.
  std::vector<std::string> names;
  if (PyDict_Check(given.ptr())) {
    for (std::size_t i = 0; i < core_->input_count(); ++i) names.push_back(core_->input_name(i));
  }
  const py::object sample = sample_in_input_order(given, names, core_->constant_inputs());
  if (!PySequence_Check(sample.ptr())) {
    raise(PyExc_TypeError, "'" + type_name(sample) + "' object cannot be converted to 'Sequence'");
  }
  py::sequence items = py::reinterpret_borrow<py::sequence>(sample);
  const size_t n = core_->input_count();
  const size_t m = items.size();
  // collect_data([x1, x2]): each array was taken as a sample, its rows as the inputs' arrays.
  const bool array_sample = py::isinstance<py::array>(sample);
  const auto array_sample_note = [&] {
    const py::array array = py::reinterpret_borrow<py::array>(sample);
    std::vector<std::uint64_t> dims(array.shape(), array.shape() + array.ndim());
    return "the sample is a numpy array of shape " + dims_text(dims) + ", whose " + std::to_string(m) +
           (m == 1 ? " row was" : " rows were") + " taken as the arrays of the model's " + npu_eval::count_text(n, "input") +
           ": an array stands for one input: give each sample as a list of one array per input, in input "
           "order ([x]), or a dict by input name";
  };
  if (m != n) {
    const std::string text = "expected " + std::to_string(n) + " input(s) but got " + std::to_string(m);
    if (!array_sample) raise(PyExc_ValueError, text);
    raise_error(PyExc_ValueError, npu_utils::ErrorReport(array_sample_note()).context(text));
  }
  std::vector<Buffer> buffers;
  for (size_t i = 0; i < n; ++i) {
    py::object item = numpy_scalar_as_array(items[i]);
    const InputDtype* chosen = nullptr;
    if (py::isinstance<py::array>(item)) {
      auto& api = py::detail::npy_api::get();
      py::dtype dtype = py::reinterpret_borrow<py::array>(item).dtype();
      for (const auto& candidate : input_dtypes()) {
        if (api.PyArray_EquivTypes_(dtype.ptr(), candidate.dtype.ptr())) {
          chosen = &candidate;
          break;
        }
      }
    }
    if (chosen == nullptr) {
      const std::string expected(core_->input_dtype_name(i));
      const bool fed = std::any_of(input_dtypes().begin(), input_dtypes().end(),
                                   [&](const InputDtype& d) { return d.name == expected; });
      if (!fed) {
        // No array can serve such an input: what helps is a change of the model.
        raise(PyExc_NotImplementedError,
              "not implemented: input " + npu_utils::single_quoted(core_->input_name(i)) + " is " + expected +
                  ", which the Calibrator does not feed (it feeds " + quorvia_quantizer::fed_array_types() + "): a '" +
                  type_name(item) + "' object cannot be converted to a NumPy array for it; make the input one of "
                  "those types in the model, e.g. int32 followed by a Cast");
      }
      // Named by what came and what the input expects: np.random.rand gives float64, say.
      std::string got = "'" + type_name(item) + "'";
      if (py::isinstance<py::array>(item)) got = py::str(py::reinterpret_borrow<py::array>(item).dtype()).cast<std::string>();
      raise(PyExc_NotImplementedError, "not implemented: input " + npu_utils::single_quoted(core_->input_name(i)) + " expects " + expected +
                                           ", got " + got + ": a '" + type_name(item) +
                                           "' object cannot be converted to a NumPy array of " +
                                           quorvia_quantizer::fed_array_types("or") + " (convert it, e.g. array.astype(" +
                                           npu_quantizer::numpy_attribute(expected) + "))");
    }
    py::array array = py::reinterpret_borrow<py::array>(item);
    std::vector<uint64_t> dims(array.shape(), array.shape() + array.ndim());
    calibration_errors([&] {
      try {
        core_->check_input(i, chosen->type, dims, index);
      } catch (const npu_quantizer::CalibrationError& e) {
        // Rows of the right count (x of shape (1, 4) on a one-input model): the row came as input i's
        // array, a dimension short. Why it did goes right beneath the refusal.
        if (!array_sample) throw;
        const std::vector<std::string>& layers = e.chain();
        npu_utils::ErrorReport report(layers.size() > 1 ? layers.back() : array_sample_note());
        for (std::size_t k = layers.size() - 1; k-- > 1;) report.add_context(layers[k]);
        if (layers.size() > 1) report.add_context(array_sample_note());
        report.add_context(layers.front());
        throw npu_quantizer::CalibrationError(e.kind(), std::move(report));
      }
    });
    // Row-major copy whatever the array's strides.
    py::array contiguous = py::array::ensure(array, py::array::c_style);
    Buffer buffer = Buffer::allocate(static_cast<uint64_t>(contiguous.nbytes()));
    if (contiguous.nbytes() > 0) std::memcpy(buffer.as_bytes_mut().data(), contiguous.data(), contiguous.nbytes());
    quorvia_quantizer::canonical_bools(buffer.as_bytes_mut(), chosen->type);
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

void CalibratorObject::collect_data(py::object dataset) {
  refuse_one_sample(dataset, "calibration_dataset");
  // The whole data set at once, so that each sample is binned while the next one runs; the next
  // sample is asked for only when it is needed. The runs go on other threads while this one
  // serves the samples and watches for signals, so that Ctrl-C stops even a run that never ends.
  py::iterator it = py::iter(dataset);
  bool started = false;
  std::size_t given = 0;  // samples taken from the data set in this call
  // Progress per sample on a terminal once the collection takes a second; its length when the
  // data set has one.
  std::optional<uint64_t> length;
  if (const Py_ssize_t n = PyObject_Length(dataset.ptr()); n >= 0) {
    length = static_cast<uint64_t>(n);
  } else {
    PyErr_Clear();
  }
  ProgressBar bar = ProgressBar::for_samples(length);
  const std::size_t before = core_->collected();
  GilPoll poll;
  // Ctrl-C that lands while a sample is fetched is raised in the data set's own code (the
  // interpreter runs its handler at its next step there), as that sample's failure, and no check
  // sees it: the collection then ran the sample before it, which may never end. Kept, it is what
  // the next check raises, which ends the runs under way. Both run on this thread.
  std::exception_ptr ctrl_c;
  // The digests of the samples given that were not collected (a refused one, those given ahead of
  // it) are dropped, however the call ends: the digests stay those of the samples the ranges have.
  struct KeepCollectedDigests {
    CalibratorObject& self;
    std::size_t before, digests_before;
    std::vector<std::size_t> rows_before{};  // rows_.size() before each sample given in this call
    ~KeepCollectedDigests() {
      const std::size_t kept = self.core_->collected() - before;
      if (self.samples_.size() <= digests_before + kept || kept >= rows_before.size()) return;
      self.rows_.resize(rows_before[kept]);
      self.samples_.resize(digests_before + kept);
    }
  } keep_collected{*this, before, samples_.size()};
  calibration_errors([&] {
    // The GIL is taken back only to get each sample (a copy of its arrays' data) and to check for
    // signals, not while a sample runs or is binned.
    py::gil_scoped_release nogil;
    core_->collect_all(
        [&]() -> std::optional<std::vector<Buffer>> {
          py::gil_scoped_acquire gil;
          try {
            if (started) ++it;
            started = true;
            if (it == py::iterator::sentinel()) return std::nullopt;
            std::vector<Buffer> buffers = sample_buffers(*it, given++);
            keep_collected.rows_before.push_back(rows_.size());
            add_digests(buffers);
            return buffers;
          } catch (const py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) ctrl_c = std::current_exception();
            throw;
          }
        },
        [&] {
          if (ctrl_c) std::rethrow_exception(ctrl_c);
          poll([&] {
            check_signals();
            bar.set(core_->collected() - before);
          });
        });
  });
  bar.set(core_->collected() - before);
  bar.finish();
}

py::list CalibratorObject::collect_data_and_return_outputs(py::object dataset) {
  refuse_one_sample(dataset, "calibration_dataset");
  py::list result;
  std::size_t index = 0;
  for (py::handle sample : dataset) {
    check_signals();
    std::vector<Buffer> inputs = sample_buffers(sample, index++);
    std::vector<npu_quantizer::SampleOutput> outputs =
        calibration_errors([&] {
          py::gil_scoped_release nogil;
          return core_->collect_and_return_outputs(inputs);
        });
    add_digests(inputs);  // collected: a refused sample has none
    py::list entry;
    for (auto& out : outputs) {
      std::vector<py::ssize_t> shape(out.dims.begin(), out.dims.end());
      const py::dtype dtype(out.typestr);
      py::ssize_t need = dtype.itemsize();
      for (py::ssize_t d : shape) need *= d;
      if (static_cast<uint64_t>(need) != out.data.len()) {
        // The dims are the model's declared ones (shape inference's), which ONNX Runtime's run did not keep.
        raise(PyExc_RuntimeError, "output " + npu_utils::single_quoted(out.name) + " came back from ONNX Runtime with " +
                                      std::to_string(out.data.len()) + " bytes where the dims the model declares, " +
                                      dims_text(out.dims) + " (" + out.typestr + "), need " + std::to_string(need) +
                                      ": ONNX Runtime gave it other dims than shape inference (some of its kernels do "
                                      "over empty tensors): check what the nodes before it compute there, or leave it "
                                      "out of the outputs");
      }
      // The array takes the output's memory over rather than a copy of it, so that no output is
      // held twice.
      auto* held = new Buffer(std::move(out.data));
      py::capsule owner(held, [](void* p) { delete static_cast<Buffer*>(p); });
      py::array array(dtype, shape, held->as_bytes_mut().data(), owner);
      entry.append(py::make_tuple(array, py::str(out.typestr)));
    }
    result.append(entry);
  }
  return result;
}

py::dict CalibratorObject::compute_range(py::object verbose_arg) {
  bool verbose = false;
  if (!verbose_arg.is_none()) {
    if (!PyBool_Check(verbose_arg.ptr())) {
      raise(PyExc_TypeError, "argument 'verbose': '" + type_name(verbose_arg) + "' object cannot be converted to 'PyBool'");
    }
    verbose = verbose_arg.ptr() == Py_True;
  }
  std::unique_ptr<ProgressBar> bar;
  if (verbose) bar = std::make_unique<ProgressBar>(core_->calibrator_count());
  // Ctrl-C lands between tensors; the calibrators are only read, so what they hold stays.
  GilPoll poll;
  uint64_t taken = 0;
  auto ranges = calibration_errors([&] {
    py::gil_scoped_release nogil;
    return core_->compute_range([&] {
      ++taken;
      poll([&] {
        check_signals();
        if (bar) bar->set(taken);
      });
    });
  });
  if (bar) {
    bar->set(taken);
    bar->finish();
  }
  if (ranges.empty()) warn("compute_range has no range to give: no float tensor has collected values");
  if (const std::string text = npu_quantizer::never_finite_text("compute_range", core_->never_finite()); !text.empty()) {
    warn(text);
  }
  if (const std::string text = npu_quantizer::nan_samples_text("compute_range", core_->nan_samples()); !text.empty()) {
    warn(text);
  }
  py::dict result;
  RangesDigest digest;
  for (const auto& [name, range] : ranges) {
    result[py::str(name)] = py::make_tuple(range.first, range.second);
    digest.add(name, range.first, range.second);
  }
  // For evaluate's warning on the samples these ranges were fitted to.
  if (!ranges.empty()) record_calibration_samples(digest.value(), samples_, rows_);
  return result;
}

void CalibratorObject::keep_all_methods() {
  calibration_errors([&] { core_->keep_all_methods(); });
}

void CalibratorObject::save_ranges(py::object path_arg, py::object name_arg, py::object generated) {
  const std::string path = path_argument(path_arg, "path");
  quorvia_quantizer::SavedCalibration saved;
  saved.model_name = model_name_;
  if (!generated.is_none()) {
    if (!PyBool_Check(generated.ptr())) {
      raise(PyExc_TypeError, "argument 'generated': '" + type_name(generated) + "' object cannot be converted to 'PyBool'");
    }
    saved.generated = generated.ptr() == Py_True;
  }
  if (!name_arg.is_none()) {
    if (!PyUnicode_Check(name_arg.ptr())) {
      raise(PyExc_TypeError, "argument 'model_name': '" + type_name(name_arg) + "' object cannot be converted to 'PyString'");
    }
    saved.model_name = name_arg.cast<std::string>();
  }
  saved.tensors = calibration_errors([&] {
    if (!core_->keeps_all_methods()) {
      throw npu_quantizer::CalibrationError(
          npu_quantizer::FailureKind::Value,
          "save_ranges writes what every calibration method reads: call keep_all_methods() before collect_data");
    }
    // A file of no sample holds no range: read back, every operator would stay on ONNX Runtime.
    if (core_->collected() == 0) {
      throw npu_quantizer::CalibrationError(
          npu_quantizer::FailureKind::Value,
          "save_ranges has no calibration sample to write: call collect_data with at least one sample first");
    }
    return core_->statistics();
  });
  saved.samples = core_->collected();
  saved.never_finite = core_->never_finite();
  saved.nan_samples = core_->nan_samples();
  // Digests only where one is known for every sample collected (a file of an older build read in
  // leaves them unknown): an evaluation on the file's ranges warns of the samples they were fitted to.
  if (samples_.size() == saved.samples) {
    saved.sample_digests.assign(samples_.begin(), samples_.end());
    // Their rows' too where every sample's are known (a file read in without them leaves them unknown).
    const std::size_t rows = batch_rows();
    if (rows > 1 && rows_.size() == samples_.size() * rows) {
      saved.row_digests.assign(rows_.begin(), rows_.end());
    }
  }
  ranges_errors([&] {
    py::gil_scoped_release nogil;
    quorvia_quantizer::write_ranges_file(path, model_digest(), saved);
  });
}

std::uint64_t CalibratorObject::model_digest() const {
  if (digest_) return *digest_;
  npu::check_invariant(bool(model_), "a Calibrator keeps its model or its digest");
  return quorvia_quantizer::model_digest(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(model_.ptr())), static_cast<size_t>(PyBytes_GET_SIZE(model_.ptr()))));
}

std::vector<uint8_t> CalibratorObject::model_bytes() const {
  const py::gil_scoped_acquire gil;
  const py::object bytes = model_ ? model_ : shaped_model_bytes(source_, model_bytes_of(source_), shapes_, true);
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
  return std::vector<uint8_t>(data, data + PyBytes_GET_SIZE(bytes.ptr()));
}

std::uint64_t CalibratorObject::digest_before_propagation(const py::object& before_inference, bool fold) const {
  npu_onnx::ModelProto given;
  std::optional<std::filesystem::path> folder;
  {
    const py::gil_scoped_acquire gil;
    try {
      const bool before = model_ && !before_inference.is_none();
      given = before ? decoded_model_of(before_inference(), "_before_inference") : decoded_model_of(model_ ? model_ : source_);
      if (!model_) folder = model_folder_of(source_);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const npu::Error&) {
      throw;
    } catch (py::error_already_set& e) {
      // A Ctrl-C or a lack of memory while the model is made again ends the load as itself.
      if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
      throw npu::Error(e.what());
    } catch (const std::exception& e) {
      // Its file gone or changed since, say: no model to digest, so the file's refusal stands.
      throw npu::Error(e.what());
    }
  }
  return npu_eval::digest_before_data_propagation(std::move(given), model_ ? InputShapeList{} : shapes_, fold, folder);
}

std::optional<CalibratorObject::FoldedFile> CalibratorObject::of_folded_model(const std::string& path,
                                                                              const py::object& before_inference) const {
  // The tools fold the model, then infer its shapes again: the model they calibrate.
  try {
    npu_onnx::ModelProto folded = npu_onnx::fold_onnx_constants(npu_onnx::ModelProto::decode(model_bytes())).model;
    const bool given_folded = quorvia_quantizer::model_digest(folded) == model_digest();
    const npu_onnx::ModelProto inferred = npu_onnx::infer_onnx_shapes(std::move(folded), false, 0, true);
    // Older builds' files of it: the model the tools made of the one given, inferred as they did.
    return FoldedFile{quorvia_quantizer::read_ranges_file(
                          path, quorvia_quantizer::model_digest(inferred),
                          [&]() -> std::optional<std::uint64_t> { return digest_before_propagation(before_inference, true); },
                          kRangesWording),
                      given_folded};
  } catch (const std::exception&) {
    return std::nullopt;  // not the folded model's file either (or the model does not fold): the first text stands
  }
}

void CalibratorObject::load_ranges(py::object path_arg, py::object before_inference) {
  const std::string path = path_argument(path_arg, "path");
  quorvia_quantizer::SavedCalibration saved = ranges_errors([&] {
    py::gil_scoped_release nogil;
    try {
      // Older builds saved a model they inferred (this object's, or the caller's before the bytes it
      // gave, as the main job's) inferred without data propagation. The caller's bytes without what
      // they were made of are digested as they are, by every build.
      if (model_ && before_inference.is_none()) {
        return quorvia_quantizer::read_ranges_file(path, model_digest(), kRangesWording);
      }
      return quorvia_quantizer::read_ranges_file(
          path, model_digest(),
          [&]() -> std::optional<std::uint64_t> { return digest_before_propagation(before_inference, false); },
          kRangesWording);
    } catch (const quorvia_quantizer::RangesFileError& e) {
      std::optional<FoldedFile> folded;
      if (!e.unreadable()) folded = of_folded_model(path, before_inference);
      if (!folded) throw;
      // fold_onnx_constants' bytes, as the refusal below advises: the same nodes and tensors as the
      // tools' model, whose shapes the tools inferred further (a Loop's outputs, say).
      if (folded->given_folded) return std::move(folded->saved);
      throw quorvia_quantizer::RangesFileError(
          false, "'" + path + "' holds the ranges of this model as the main job and npu_eval calibrate it, its constant "
                 "subgraphs folded: this file is of the folded model: give fold_onnx_constants(" +
                     (model_name_.empty() ? "model" : "path") + ") to the Calibrator");
    }
  });
  core_->restore_statistics(saved.tensors, saved.samples, saved.never_finite, saved.nan_samples);
  // The samples behind the restored statistics, as far as the file knows them.
  samples_.assign(saved.sample_digests.begin(), saved.sample_digests.end());
  rows_.assign(saved.row_digests.begin(), saved.row_digests.end());
}

void register_calibrator(py::module_& m) {
  m.def(
      "_calibration_memory", [] { return calibration_errors([] { return npu_quantizer::calibration_memory_budget(); }); },
      "_calibration_memory()\n--\n\nThe bytes of node outputs a Calibrator holds at once\n"
      "(NPU_CALIBRATION_MEMORY, else the smaller of 1 GiB and a quarter of\nthe memory available); "
      "ValueError for a value that is no byte count.");
  append_to_all(m, "Calibrator");
  py::class_<CalibratorObject> cls(m, "Calibrator", kClassDoc);
  cls.def(py::init<py::object, py::object, py::object, py::object>(), py::arg("model"), py::arg("calibration_method"),
          py::arg("percentage") = py::none(), py::kw_only(), py::arg("input_shapes") = py::none(),
          // The class's signature (its docstring's) with input_shapes, for inspect.signature.
          "__init__(self, model, calibration_method, percentage=99.99, *, input_shapes=None)\n--\n\n");
  cls.def(
      "collect_data",
      [](CalibratorObject& self, py::object dataset) {
        CalibratorObject::Borrow borrow(self);
        self.collect_data(std::move(dataset));
      },
      py::arg("calibration_dataset"), kCollectDataDoc);
  cls.def(
      "_collect_data_and_return_outputs",
      [](CalibratorObject& self, py::object dataset) {
        CalibratorObject::Borrow borrow(self);
        return self.collect_data_and_return_outputs(std::move(dataset));
      },
      py::arg("calibration_dataset"), kCollectAndReturnDoc);
  cls.def(
      "compute_range",
      [](CalibratorObject& self, py::object verbose) {
        CalibratorObject::Borrow borrow(self);
        return self.compute_range(std::move(verbose));
      },
      py::arg("verbose") = py::none(), kComputeRangeDoc);
  cls.def(
      "keep_all_methods",
      [](CalibratorObject& self) {
        CalibratorObject::Borrow borrow(self);
        self.keep_all_methods();
      },
      kKeepAllMethodsDoc);
  cls.def(
      "save_ranges",
      [](CalibratorObject& self, py::object path, py::object model_name, py::object generated) {
        CalibratorObject::Borrow borrow(self);
        self.save_ranges(std::move(path), std::move(model_name), std::move(generated));
      },
      py::arg("path"), py::kw_only(), py::arg("model_name") = py::none(), py::arg("generated") = false,
      kSaveRangesDoc);
  cls.def(
      "load_ranges",
      [](CalibratorObject& self, py::object path, py::object before_inference) {
        CalibratorObject::Borrow borrow(self);
        self.load_ranges(std::move(path), std::move(before_inference));
      },
      // _before_inference: for a caller that gave bytes it inferred itself (the main job), a callable
      // that gives them as they were before, called only for a file of another digest.
      py::arg("path"), py::kw_only(), py::arg("_before_inference") = py::none(), kLoadRangesDoc);
  cls.def(
      "_groups_text", [](const CalibratorObject& self) { return self.groups_text(); },
      "_groups_text(self)\n--\n\nThe line the tools print when each sample runs in groups of node\n"
      "outputs (NPU_CALIBRATION_MEMORY), or '' when it runs at once.");
  set_class_doc(cls, kClassDoc);
}

}  // namespace quorvia_quantizer::py_module
