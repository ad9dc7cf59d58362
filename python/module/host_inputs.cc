// The arguments of the module's host runs: the Graph object and one sample's arrays as buffers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "host_inputs.h"
#include "graph_object.h"
#include "npu_eval/host_run.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_eval/samples.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/model_check.h"
#include "npu_quantizer/calibrator.h"
#include "quorvia_quantizer/placement.h"

namespace quorvia_quantizer::py_module {

// Turns the Python arguments of a host run into C++ values, copying each input array into a buffer
// of its own after its element type and shape match the model's. sample_of converts one sample,
// and samples_of calls it for each element of a data set and puts the sample's position in front
// of its errors. sample_data_dims reads shapes alone, so it needs no converted sample. The refuse
// functions look at buffers already converted and pair them with the specs by position, so both
// must keep input order. Failures leave as Python exceptions, so callers hold the GIL.
const GraphObject& graph_of(py::handle graph) {
  if (!py::isinstance<GraphObject>(graph)) {
    raise(PyExc_TypeError,
          std::string("argument 'graph': '") + Py_TYPE(graph.ptr())->tp_name + "' object cannot be converted to 'Graph'");
  }
  // The reference points into the Python object, so it is valid only while the caller keeps
  // `graph` alive.
  return graph.cast<const GraphObject&>();
}

npu_eval::Sample sample_of(const std::vector<npu_eval::ModelInput>& specs, py::handle inputs, const char* argument,
                           const std::vector<std::string>& constants, const ShapeRemedy& shape_remedy) {
  std::vector<std::string> names;
  for (const auto& in : specs) names.push_back(in.name);
  // The names go in spec order, so that items[i] below belongs to specs[i].
  py::object ordered = sample_in_input_order(inputs, names, constants);
  // An array is itself a sequence over its first axis: one of shape [2, 3] would otherwise pass as
  // two inputs of shape [3].
  if (py::isinstance<py::array>(ordered)) {
    raise(PyExc_TypeError, std::string("argument '") + argument + "': an array stands for one input: give a list of one "
                           "array per input, in input order ([x]), or a dict by input name");
  }
  // Strings and bytes pass PySequence_Check too, so they are ruled out by type.
  if (PyUnicode_Check(ordered.ptr()) || PyBytes_Check(ordered.ptr()) || !PySequence_Check(ordered.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + argument + "': '" + Py_TYPE(ordered.ptr())->tp_name +
                               "' object cannot be converted to 'Sequence'");
  }
  const py::sequence items = py::reinterpret_borrow<py::sequence>(ordered);
  if (items.size() != specs.size()) {
    raise(PyExc_ValueError,
          "expected " + std::to_string(specs.size()) + " input(s) but got " + std::to_string(items.size()));
  }
  npu_eval::Sample sample;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const npu_eval::ModelInput& spec = specs[i];
    const py::dtype want(array_descr(spec.type));
    py::object item = numpy_scalar_as_array(items[i]);
    // The element type must match exactly: a float64 array for a float32 input is refused rather
    // than rounded silently, and a plain nested list is refused too.
    if (!py::isinstance<py::array>(item) || !py::reinterpret_borrow<py::array>(item).dtype().equal(want)) {
      const std::string got = py::isinstance<py::array>(item)
                                  ? py::str(py::reinterpret_borrow<py::array>(item).dtype()).cast<std::string>()
                                  : "'" + std::string(Py_TYPE(item.ptr())->tp_name) + "'";
      const std::string name = want.attr("name").cast<std::string>();
      raise(PyExc_ValueError, "input '" + spec.name + "' expects a numpy array of " + name + ", got " + got +
                                  " (convert it, e.g. numpy.asarray(value, " + npu_quantizer::numpy_attribute(name) + "))");
    }
    // A transposed or strided array is copied to row-major order here. The memcpy below reads
    // nbytes in one run from data(), which would give wrong elements without it.
    const py::array array = py::array::ensure(item, py::array::c_style);
    const std::vector<std::uint64_t> dims(array.shape(), array.shape() + array.ndim());
    // Rank counts as well: an array of shape [4] does not fit an input of [1, 4], though both hold
    // four elements.
    if (dims != spec.dims) {
      raise(PyExc_ValueError, "input '" + spec.name + "' has shape " + dims_text(spec.dims) + ", got an array of shape " +
                                  dims_text(dims) + (shape_remedy ? shape_remedy(spec, dims) : std::string()));
    }
    npu_ir_common::Buffer buffer = npu_ir_common::Buffer::allocate(static_cast<std::uint64_t>(array.nbytes()));
    // An array with a 0 in its shape, such as [0, 4], has no bytes, and its data pointer is not
    // handed to memcpy.
    if (array.nbytes() > 0) std::memcpy(buffer.as_bytes_mut().data(), array.data(), array.nbytes());
    // Works on the copy, so the caller's array stays as it was.
    canonical_bools(buffer.as_bytes_mut(), spec.type);
    sample.push_back(std::move(buffer));
  }
  return sample;
}

std::vector<std::string> constant_inputs(const npu_eval::FloatModel& model) {
  const npu_onnx::ModelProto& given = model.reference();
  return given.graph ? npu_quantizer::initializer_inputs(*given.graph) : std::vector<std::string>{};
}

// Collects what shapes it can and leaves complaints about a sample's form to the code that
// converts it: a form it does not know gives an empty result, not an error.
npu_eval::DataDims sample_data_dims(const npu_onnx::ModelProto& given, py::handle dataset, const char* argument) {
  if (!given.graph || !(py::isinstance<py::list>(dataset) || py::isinstance<py::tuple>(dataset))) return {};
  std::vector<std::string> inputs;
  for (npu_eval::DataInput& in : npu_eval::data_inputs(*given.graph)) inputs.push_back(std::move(in.name));
  // An array's shape as dims; nothing for an object without one, or with a negative dimension.
  const auto dims_of = [](py::handle value) -> std::optional<std::vector<std::uint64_t>> {
    // Whatever has a `shape` tuple of ints counts, not just NumPy arrays. The shape () gives an
    // empty list of dims, which differs from no result.
    if (!py::hasattr(value, "shape")) return std::nullopt;
    const py::object shape = value.attr("shape");
    if (!py::isinstance<py::tuple>(shape)) return std::nullopt;
    std::vector<std::uint64_t> dims;
    for (py::handle d : shape) {
      if (!py::isinstance<py::int_>(d)) return std::nullopt;
      // Read as signed first: cast straight to unsigned, a -1 would turn into a huge dimension.
      const long long v = d.cast<long long>();
      if (v < 0) return std::nullopt;
      dims.push_back(static_cast<std::uint64_t>(v));
    }
    return dims;
  };
  std::vector<npu_eval::GivenShape> shapes;
  std::size_t k = 0;
  for (py::handle sample : dataset) {
    const std::string from = "sample " + std::to_string(k++) + " of " + argument;
    const auto add = [&](const std::string& name, py::handle value) {
      // A value without a usable shape is skipped, while the other values of its sample still
      // count.
      if (auto dims = dims_of(value)) shapes.push_back({name, std::move(*dims), from, false});
    };
    if (py::isinstance<py::dict>(sample)) {
      for (auto [key, value] : py::reinterpret_borrow<py::dict>(sample)) {
        // Names are recorded as given, without a check here that the model has such an input.
        if (py::isinstance<py::str>(key)) add(key.cast<std::string>(), value);
      }
    } else if (py::isinstance<py::list>(sample) || py::isinstance<py::tuple>(sample)) {
      const py::sequence values = py::reinterpret_borrow<py::sequence>(sample);
      if (values.size() != inputs.size()) return {};  // its reader refuses the count
      for (std::size_t i = 0; i < inputs.size(); ++i) add(inputs[i], values[i]);
    } else {
      // Also drops the shapes gathered from earlier samples, so the result covers the whole data
      // set or nothing.
      return {};
    }
  }
  return npu_eval::data_dims(given, shapes);
}

// Goes through the data set once, so a generator works, and holds all converted samples in memory
// on return.
std::vector<npu_eval::Sample> samples_of(const std::vector<npu_eval::ModelInput>& specs, py::handle dataset,
                                         const char* argument, const std::vector<std::string>& constants) {
  refuse_one_sample(dataset, argument);
  // These would iterate as characters, byte values or rows, each then taken for a sample.
  if (PyUnicode_Check(dataset.ptr()) || PyBytes_Check(dataset.ptr()) || py::isinstance<py::array>(dataset)) {
    raise(PyExc_TypeError, std::string("argument '") + argument + "': give a list of samples, each a list of one array "
                           "per input in input order, or a dict by input name");
  }
  std::vector<npu_eval::Sample> samples;
  for (py::handle sample : py::iter(dataset)) {
    // Outside the try, so an interrupt between samples leaves without a sample's position in its
    // text. An exception the iterator itself raises does so too.
    check_signals();
    try {
      samples.push_back(sample_of(specs, sample, argument, constants));
    } catch (py::error_already_set& e) {
      // Other exceptions, such as MemoryError, pass through unchanged.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      // The failing sample was not appended, so the size is its index: after two good samples the
      // text starts "sample 2 of samples: ".
      const std::string text =
          "sample " + std::to_string(samples.size()) + " of " + argument + ": " + py::str(e.value()).cast<std::string>();
      // A subclass such as UnicodeDecodeError comes out as plain ValueError, since its own
      // constructor may not take a single text.
      PyObject* type = e.matches(PyExc_ValueError) ? PyExc_ValueError : PyExc_TypeError;
      raise(type, text);
    }
  }
  // Tested after the loop because an iterator has no length to ask beforehand.
  if (samples.empty()) {
    raise(PyExc_ValueError, std::string(argument) + " holds no sample: give a list of at least one sample");
  }
  return samples;
}

// Stops at the first input with a NaN, in input order, and compares only as many inputs as both
// lists hold.
void refuse_non_finite_sample(const std::vector<SampleInput>& specs, const std::vector<npu_ir_common::Buffer>& sample,
                              const std::string& which) {
  for (std::size_t i = 0; i < specs.size() && i < sample.size(); ++i) {
    if (const std::optional<std::string> found = non_finite_value(sample[i].as_bytes(), specs[i], NonFinite::NaN)) {
      raise(PyExc_ValueError, which + " " + *found + ": " + std::string(kNonFiniteRemedy));
    }
  }
}

// Unlike the check above, `coded` narrows this one to marked inputs, by the same positions as
// `specs`.
void refuse_nan_made_codes(const std::vector<SampleInput>& specs, const std::vector<npu_ir_common::Buffer>& sample,
                           const std::vector<bool>& coded, const std::string& which) {
  if (const std::optional<std::string> found = npu_eval::nan_made_code(specs, sample, coded)) {
    raise(PyExc_ValueError, which + " " + *found + ": " + std::string(kNonFiniteRemedy));
  }
}

// Samples are checked in order, so the error names the earliest one holding a NaN.
void refuse_non_finite(const std::vector<SampleInput>& specs, const std::vector<std::vector<npu_ir_common::Buffer>>& samples,
                       const char* argument) {
  for (std::size_t k = 0; k < samples.size(); ++k) {
    refuse_non_finite_sample(specs, samples[k], "sample " + std::to_string(k) + " of " + argument + " (counted from 0)");
  }
}

}  // namespace quorvia_quantizer::py_module
