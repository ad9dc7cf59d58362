// search_keep_float(model, samples, ...): npu_eval's measured search for what to keep in float,
// from Python: one calibration, one float run of the evaluation samples, and a step per gain.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "calibration_method.h"
#include "npu_eval/keep_float_search.h"
#include "npu_eval/models.h"
#include "npu_eval/samples.h"
#include "quorvia_quantizer/sample_data.h"

namespace quorvia_quantizer::py_module {

namespace {

constexpr const char* kSearchDoc =
    "search_keep_float(model, samples, method=None, evaluation=None, target_db=None,\n"
    "                  budget=0.1, keep_float=None, candidates=20, *, input_shapes=None)\n--\n\n"
    "Search, measured, for what to keep on ONNX Runtime in float: the tensors\n"
    "that add the most noise to what they read are tried, each kept as its\n"
    "operator and as a tensor, with every operator of a lookup kind (Softmax,\n"
    "Sigmoid, Exp, ...) and the writers of the outputs. Every output's SQNR is\n"
    "measured on the evaluation samples, split by place: the even ones choose\n"
    "the best gain, the odd ones check it, and a step is taken only when its\n"
    "gain holds there beyond the spread between samples, step by step, until\n"
    "every output reaches target_db (without it, while a step gains), no\n"
    "candidate gains 0.1 dB, or the host time would grow by more than `budget`\n"
    "(or 20 microseconds per sample, whichever is more). Outputs whose float\n"
    "values hardly move are not steered by.\n"
    "\n"
    "Args:\n"
    "    model (bytes | str | os.PathLike | onnx.ModelProto): The float model.\n"
    "    samples (Sequence): The calibration samples, each a list of one array\n"
    "        per input in input order (or a dict by input name).\n"
    "    method (CalibrationMethod): The calibration method.\n"
    "        None (the default) is CalibrationMethod.MIN_MAX_ASYM.\n"
    "    evaluation (Sequence | None): The evaluation samples (default:\n"
    "        samples, which the result's warnings then name).\n"
    "    target_db (float | None): The SQNR every output should reach.\n"
    "    budget (float): How much the host time may grow, as a fraction (0.1).\n"
    "        A fraction, not a percent (npu_eval's --search-budget 10 is\n"
    "        budget=0.1): a value above 1 is refused, math.inf sets no bound.\n"
    "    keep_float (Sequence[str] | None): What is kept in float throughout.\n"
    "    candidates (int): How many ranked tensors are tried.\n"
    "    input_shapes (Optional[Mapping[str, Sequence[int]]]): Dims of\n"
    "        inputs with open dims, as npu_eval's --input-shape.\n"
    "\n"
    "Returns:\n"
    "    dict: keep_float (the entries to give quantize_keeping_float),\n"
    "        steps (each a dict: kept, form, gain_db and output_db on the\n"
    "        choosing samples, check_gain_db, check_spread_db and check_db on\n"
    "        the checking ones, host_operators, crossings, host_seconds and\n"
    "        base_seconds per sample, cost_seconds and cost_spread_seconds),\n"
    "        baseline (output_db, check_db, host_operators, crossings,\n"
    "        host_seconds), outputs, stopped (why it ended), candidates (each\n"
    "        tried), choosing and checking (the samples in each part), warnings\n"
    "        and lines (the printed text).";

npu_eval::Sample sample_from(const std::vector<npu_eval::ModelInput>& specs, py::handle given, const char* argument) {
  std::vector<std::string> names;
  for (const auto& in : specs) names.push_back(in.name);
  const py::object ordered = sample_in_input_order(given, names);
  if (py::isinstance<py::array>(ordered) || PyUnicode_Check(ordered.ptr()) || !PySequence_Check(ordered.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + argument +
                               "': each sample is a list of one array per input, in input order, or a dict by input name");
  }
  const py::sequence items = py::reinterpret_borrow<py::sequence>(ordered);
  if (items.size() != specs.size()) {
    raise(PyExc_ValueError, std::string("argument '") + argument + "': expected " + std::to_string(specs.size()) +
                                " input(s) in a sample but got " + std::to_string(items.size()));
  }
  npu_eval::Sample sample;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const py::dtype want(array_descr(specs[i].type));
    const py::object item = items[i];
    if (!py::isinstance<py::array>(item) || !py::reinterpret_borrow<py::array>(item).dtype().equal(want)) {
      const std::string name = want.attr("name").cast<std::string>();
      raise(PyExc_ValueError, "input '" + specs[i].name + "' expects a numpy array of " + name +
                                  " (convert it, e.g. numpy.asarray(value, numpy." + name + "))");
    }
    const py::array array = py::array::ensure(item, py::array::c_style);
    const std::vector<std::uint64_t> dims(array.shape(), array.shape() + array.ndim());
    if (dims != specs[i].dims) {
      raise(PyExc_ValueError, "input '" + specs[i].name + "' has shape " + dims_text(specs[i].dims) +
                                  ", got an array of shape " + dims_text(dims));
    }
    npu_ir_common::Buffer buffer = npu_ir_common::Buffer::allocate(static_cast<std::uint64_t>(array.nbytes()));
    if (array.nbytes() > 0) std::memcpy(buffer.as_bytes_mut().data(), array.data(), array.nbytes());
    sample.push_back(std::move(buffer));
  }
  return sample;
}

std::vector<npu_eval::Sample> samples_from(const std::vector<npu_eval::ModelInput>& specs, py::handle given,
                                           const char* argument) {
  if (PyUnicode_Check(given.ptr()) || !PySequence_Check(given.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + argument + "': give a list of samples");
  }
  std::vector<npu_eval::Sample> out;
  for (py::handle s : py::reinterpret_borrow<py::sequence>(given)) out.push_back(sample_from(specs, s, argument));
  if (out.empty()) raise(PyExc_ValueError, std::string("argument '") + argument + "': give at least one sample");
  return out;
}

py::dict step_dict(const npu_eval::SearchStep& step, bool with_kept) {
  py::dict d;
  if (with_kept) {
    d["kept"] = step.kept;
    d["form"] = step.form;
    d["gain_db"] = step.gain_db;
  }
  if (with_kept) {
    d["check_gain_db"] = step.check_gain_db;
    d["check_spread_db"] = step.check_spread_db;
  }
  d["output_db"] = py::cast(step.output_db);
  d["check_db"] = py::cast(step.check_db);
  d["host_operators"] = step.host_operators;
  d["crossings"] = step.crossings;
  d["host_seconds"] = step.host_seconds;
  if (with_kept) {
    d["base_seconds"] = step.base_seconds;
    d["cost_seconds"] = step.cost_seconds;
    d["cost_spread_seconds"] = step.cost_spread_seconds;
  }
  return d;
}

py::dict search(py::object model_arg, py::object samples, py::object method, py::object evaluation, py::object target,
                double budget, py::object keep_float, long long candidates, py::object input_shapes) {
  if (!method.is_none() && !py::isinstance<CalibrationMethodValue>(method)) {
    raise(PyExc_TypeError, std::string("argument 'method': '") + Py_TYPE(method.ptr())->tp_name +
                               "' object cannot be converted to 'CalibrationMethod'");
  }
  if (!(budget >= 0)) raise(PyExc_ValueError, "argument 'budget': give the fraction of host time the search may add, 0 or more");
  // npu_eval's --search-budget takes a percent: 10 here would allow ten times the host time.
  if (budget > 1 && !std::isinf(budget)) {
    raise(PyExc_ValueError, "argument 'budget': a value above 1 reads as a percent, but budget is a fraction of the "
                            "host time: give budget=0.1 for 10% (at most 1, or math.inf for no bound)");
  }
  if (candidates < 1) raise(PyExc_ValueError, "argument 'candidates': give a count of at least 1");
  npu_eval::SearchOptions options;
  options.budget = budget;
  options.candidates = static_cast<std::size_t>(candidates);
  if (!target.is_none()) {
    options.target_db = argument_cast<double>(target, "search_keep_float", "target_db");
    if (!std::isfinite(*options.target_db)) raise(PyExc_ValueError, "argument 'target_db': give a finite DB");
  }
  std::vector<std::string> given;
  if (!keep_float.is_none()) {
    if (PyUnicode_Check(keep_float.ptr())) raise(PyExc_TypeError, "argument 'keep_float': give a list of names");
    given = argument_cast<std::vector<std::string>>(keep_float, "search_keep_float", "keep_float");
  }
  const InputShapeList shapes = input_shapes_of(input_shapes);
  const py::bytes bytes = model_bytes_of(model_arg);
  const std::string_view view = bytes;
  const std::optional<std::filesystem::path> folder = model_folder_of(model_arg);
  // Dims given or left open are named in input_shapes' words.
  npu_eval::FloatModel model = shape_step([&] {
    return npu_eval::load_model(std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()), shapes, true,
                                folder);
  });
  if (!given.empty()) {
    model.keep_float = runtime_errors([&] { return npu_ir::checked_keep_float(model.proto, given, "keep_float"); });
  }
  const std::vector<npu_eval::Sample> calibration = samples_from(model.inputs, samples, "samples");
  const npu_eval::EvaluationSamples held(evaluation.is_none() ? calibration : samples_from(model.inputs, evaluation, "evaluation"));
  const auto kind = method.is_none() ? npu_quantizer::CalibrationMethod::MinMaxAsym
                                     : static_cast<npu_quantizer::CalibrationMethod>(
                                           method.cast<const CalibrationMethodValue&>().value);
  const npu_eval::KeepFloatSearch found = runtime_errors(
      [&] { return interruptible([&] { return npu_eval::search_keep_float(model, kind, calibration, held, given, options); }); });
  if (!found.failure.empty()) raise(PyExc_RuntimeError, found.failure);
  py::dict out;
  out["keep_float"] = py::cast(found.keep);
  py::list steps;
  for (const npu_eval::SearchStep& step : found.steps) steps.append(step_dict(step, true));
  out["steps"] = steps;
  out["baseline"] = step_dict(found.baseline, false);
  out["outputs"] = py::cast(found.output_names);
  out["stopped"] = found.stopped;
  out["candidates"] = py::cast(found.candidates);
  out["choosing"] = found.choosing;
  out["checking"] = found.checking;
  out["warnings"] = py::cast(found.warnings);
  out["lines"] = py::cast(npu_eval::search_lines(found));
  return out;
}

}  // namespace

void register_search_keep_float(py::module_& m) {
  // Outside __all__: the module's public names are fixed.
  m.def("search_keep_float", &search, py::arg("model"), py::arg("samples"), py::arg("method") = py::none(),
        py::arg("evaluation") = py::none(), py::arg("target_db") = py::none(), py::arg("budget") = 0.1,
        py::arg("keep_float") = py::none(), py::arg("candidates") = 20, py::kw_only(), py::arg("input_shapes") = py::none(),
        kSearchDoc);
}

}  // namespace quorvia_quantizer::py_module
