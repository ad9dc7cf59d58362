// search_keep_float(model, samples, ...): npu_eval's measured search for what to keep in float,
// from Python: one calibration, one float run of the evaluation samples, and a step per gain.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "calibration_method.h"
#include "host_inputs.h"
#include "npu_eval/keep_float_search.h"
#include "npu_eval/models.h"
#include "npu_eval/samples.h"
#include "npu_ir/onnx_import.h"
#include "npu_utils/checked.h"
#include "quorvia_quantizer/sample_data.h"

namespace quorvia_quantizer::py_module {

namespace {

constexpr const char* kSearchDoc =
    "search_keep_float(model, samples, method=None, evaluation=None, target_db=None,\n"
    "                  budget=0.1, keep_float=None, candidates=20, *, input_shapes=None,\n"
    "                  metric=None, max_drop=None, time_limit=None)\n--\n\n"
    "Search, measured, for what to keep on ONNX Runtime in float: the tensors\n"
    "that add the most noise to what they read are tried, after those that\n"
    "have no SQNR (their float values hold an infinity or NaN that their\n"
    "codes do not, as a mask's -inf), each kept as its\n"
    "operator and as a tensor, with every operator of a lookup kind (Softmax,\n"
    "Sigmoid, Exp, ...), alone and with the writer of what it reads, and the\n"
    "writers of the outputs. The lowest SQNR of the real outputs steers (an\n"
    "integer or bool output has none: its share of values equal to the float\n"
    "model's is shown, not steered by; where such outputs are all that hold\n"
    "values, the lowest of those shares steers, its gains in points). It is\n"
    "measured on the evaluation samples, split by place (a sample given twice\n"
    "counts once): the first of every three choose the best gain, the second\n"
    "check it, and a step is taken only when its gain holds there beyond its\n"
    "95% interval (widened for the candidates checked), step by step, until\n"
    "every real output steered by reaches target_db (without it, while a step\n"
    "gains; a target is set aside where those steered by are all integer or\n"
    "bool ones), no candidate gains 0.1 dB (0.1 points) beyond its interval,\n"
    "or the host time would grow by more than `budget` (or 20 microseconds\n"
    "per sample, whichever is more). Outputs whose float values hardly move\n"
    "are not steered by.\n"
    "\n"
    "Args:\n"
    "    model (bytes | str | os.PathLike | onnx.ModelProto): The float model.\n"
    "    samples (Sequence): The calibration samples, each a list of one array\n"
    "        per input in input order (or a dict by input name).\n"
    "    method (CalibrationMethod): The calibration method.\n"
    "        None (the default) is CalibrationMethod.MIN_MAX_ASYM.\n"
    "    evaluation (Sequence | None): The evaluation samples (default:\n"
    "        samples, which the result's warnings then name).\n"
    "    target_db (float | None): The SQNR every real output steered by\n"
    "        should reach.\n"
    "    budget (float): How much the host time may grow, as a fraction (0.1).\n"
    "        A fraction, not a percent (npu_eval's --search-budget 10 is\n"
    "        budget=0.1): a value above 1 is refused, math.inf sets no bound.\n"
    "    keep_float (Sequence[str] | None): What is kept in float throughout.\n"
    "    candidates (int): How many ranked tensors are tried, and how many\n"
    "        tensors without an SQNR (tried first, each as its operator and\n"
    "        as a tensor).\n"
    "    input_shapes (Optional[Mapping[str, Sequence[int]]]): Dims of\n"
    "        inputs with open dims, as npu_eval's --input-shape.\n"
    "    metric (Callable | None): Your own metric, higher is better, steering\n"
    "        in place of the lowest SQNR: metric(outputs, float_outputs) -> float,\n"
    "        each argument a list with, per sample of a part, the declared\n"
    "        outputs in output order as float64 arrays of their shapes (the\n"
    "        quantized graph's, and the float model's; flat where only the runs\n"
    "        give an output's dims), called for the choosing\n"
    "        part, the checking part and groups of it (its spread), and the\n"
    "        confirming part and groups of it.\n"
    "    max_drop (float | None): With metric, the search stops once the\n"
    "        metric is within max_drop of the float model's, and warns when it\n"
    "        could not get there.\n"
    "    time_limit (float | None): The seconds the search may take: past\n"
    "        them it ends with the set found so far and says so in stopped\n"
    "        (as npu_eval's --search-time). None sets no limit.\n"
    "\n"
    "Returns:\n"
    "    dict: keep_float (the entries to give quantize_keeping_float),\n"
    "        steered_by (\"sqnr\", \"equal_values\" or \"metric\": what steers),\n"
    "        steps (each a dict: kept, form, gain_db and output_db on the\n"
    "        choosing samples, check_gain_db, check_spread_db (the 95% interval\n"
    "        of that gain), check_threshold and check_db on the checking ones,\n"
    "        host_operators, crossings, host_seconds and base_seconds per\n"
    "        sample, cost_seconds, cost_spread_seconds and near_budget: True\n"
    "        where the cost lay within the timing's spread of the budget, as\n"
    "        the printed line says), baseline\n"
    "        (output_db, check_db, host_operators, crossings, host_seconds:\n"
    "        NaN where the search timed none, as when no step can be tried),\n"
    "        outputs, stopped (why it ended), candidates (each tried), choosing\n"
    "        and checking (the samples in each part, by position in the\n"
    "        evaluation samples), warnings and lines (the printed text, whose\n"
    "        last line gives a kept set as keep_float=[...] to reuse).\n"
    "        output_db, check_db and confirm_db hold each output's SQNR (NaN\n"
    "        for an integer or bool output); output_equal, check_equal and\n"
    "        confirm_equal beside them each output's share of equal values, a\n"
    "        fraction (NaN for a real output, or one without values there).\n"
    "        Where shares of equal values steer, every gain, interval and bound\n"
    "        in dB (gain_db, check_gain_db, check_spread_db, check_threshold,\n"
    "        confirm_gain_db, confirm_spread_db) is NaN and its fraction is in\n"
    "        gain_equal, check_gain_equal, check_spread_equal,\n"
    "        check_threshold_equal, confirm_gain_equal and confirm_spread_equal\n"
    "        (points / 100; NaN where an SQNR steers). With metric, each step\n"
    "        and the baseline hold metric, check_metric and confirm_metric,\n"
    "        the steps metric_gain, check_metric_gain and check_metric_spread,\n"
    "        and the result float_metric, float_check_metric,\n"
    "        float_confirm_metric, within_max_drop, confirm_within_max_drop\n"
    "        (the same on the confirming samples; None without max_drop or\n"
    "        them) and confirm_metric_spread (the 95% interval of the kept\n"
    "        set's metric gain on the confirming samples, over groups of them).\n"
    "        The third of every three evaluation samples only confirms: the\n"
    "        result's confirming lists them (by position), the baseline and\n"
    "        each step hold confirm_db and confirm_equal on them, and the\n"
    "        result confirm_gain_db (the kept set's gain there over the\n"
    "        baseline in the lowest steered SQNR, as its line prints it; NaN\n"
    "        where nothing is kept or a side has no SQNR there, which the line\n"
    "        names) and confirm_spread_db (the 95% interval of that gain).\n"
    "        Every interval is the jackknife's standard error times Student's t\n"
    "        at the samples' count less one (for check_metric_spread, the count\n"
    "        of groups); checked counts the candidates checked (each step's\n"
    "        check_threshold is what its checking gain passed: the same rule,\n"
    "        widened for the candidates checked up to it), timed_out says\n"
    "        whether time_limit ended it,\n"
    "        and estimate holds the expected trials and time, which the search\n"
    "        writes to a terminal's stderr as it starts.";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A step's figures of every output split by kind: the SQNRs of real outputs (NaN for an integer or
// bool one, which has none) and the shares of equal values of integer and bool ones (a fraction;
// NaN for a real one), as the search holds both in one list (its `discrete` says which).
std::pair<std::vector<double>, std::vector<double>> by_kind(const std::vector<double>& figures,
                                                            const npu_eval::KeepFloatSearch& found) {
  std::vector<double> db(figures.size(), kNaN), equal(figures.size(), kNaN);
  for (std::size_t k = 0; k < figures.size(); ++k) {
    if (k < found.discrete.size() && !found.discrete[k].empty()) equal[k] = figures[k] / 100;
    else db[k] = figures[k];
  }
  return {db, equal};
}

py::dict step_dict(const npu_eval::SearchStep& step, bool with_kept, const npu_eval::KeepFloatSearch& found) {
  py::dict d;
  // Steered by shares of equal values, a step's gains are in their points: as fractions, apart
  // from the gains in dB, which there are none of.
  const double share = found.by_equal ? 0.01 : kNaN;
  if (with_kept) {
    d["kept"] = step.kept;
    d["form"] = step.form;
    d["gain_db"] = found.by_equal ? kNaN : step.gain_db;
  }
  if (with_kept) {
    d["check_gain_db"] = found.by_equal ? kNaN : step.check_gain_db;
    d["check_spread_db"] = found.by_equal ? kNaN : step.check_spread_db;
    d["check_threshold"] = found.by_equal ? kNaN : step.check_threshold;
    d["gain_equal"] = step.gain_db * share;
    d["check_gain_equal"] = step.check_gain_db * share;
    d["check_spread_equal"] = step.check_spread_db * share;
    d["check_threshold_equal"] = step.check_threshold * share;
  }
  for (const auto& [figures, db, equal] : {std::tuple{&step.output_db, "output_db", "output_equal"},
                                           std::tuple{&step.check_db, "check_db", "check_equal"},
                                           std::tuple{&step.confirm_db, "confirm_db", "confirm_equal"}}) {
    const auto [of_db, of_equal] = by_kind(*figures, found);
    d[db] = py::cast(of_db);
    d[equal] = py::cast(of_equal);
  }
  d["host_operators"] = step.host_operators;
  d["crossings"] = step.crossings;
  // Untimed (no step could be tried), the baseline's host time is no 0 s but not measured.
  d["host_seconds"] = step.timed ? step.host_seconds : kNaN;
  if (with_kept) {
    d["base_seconds"] = step.base_seconds;
    d["cost_seconds"] = step.cost_seconds;
    d["cost_spread_seconds"] = step.cost_spread_seconds;
    d["near_budget"] = step.near_budget;
  }
  return d;
}

// A Python metric called from the search's own thread: it takes the GIL for each call (the thread
// that waits for the search holds it only to check for signals), and turns whatever goes wrong
// into a failure that names the metric, with the Python exception kept to raise from.
struct PythonMetric {
  py::object f;
  std::string name;
  PyObject* kind = PyExc_RuntimeError;  // what the failure raises
  py::object raised;                    // the metric's own exception, if it raised

  std::vector<double> operator()(const npu_eval::SampleOutputs& outputs, const npu_eval::SampleOutputs& floats,
                                 const std::vector<std::vector<std::uint64_t>>& shapes,
                                 const std::vector<std::vector<std::size_t>>& parts) {
    const py::gil_scoped_acquire gil;
    const auto arrays = [&](const npu_eval::SampleOutputs& values) {
      py::list samples;
      for (const auto& sample : values) {
        py::list each;
        for (std::size_t o = 0; o < sample.size(); ++o) {
          std::vector<py::ssize_t> dims(shapes.at(o).begin(), shapes.at(o).end());
          // An output whose dims only its runs give (a Loop's scan output) has no shape to hold its
          // values: they come flat, as many as the run gave, never copied past the array's end.
          std::uint64_t volume = 1;
          for (std::uint64_t d : shapes.at(o)) volume = npu_utils::saturating_mul(volume, d);
          if (volume != sample[o].size()) dims = {static_cast<py::ssize_t>(sample[o].size())};
          py::array_t<double> array(dims);
          if (!sample[o].empty()) std::memcpy(array.mutable_data(), sample[o].data(), sample[o].size() * sizeof(double));
          each.append(array);
        }
        samples.append(each);
      }
      return samples;
    };
    const py::list got = arrays(outputs);
    const py::list want = &outputs == &floats ? got : arrays(floats);
    std::vector<double> scores;
    for (const auto& part : parts) {
      py::list a, b;
      for (std::size_t k : part) {
        a.append(got[k]);
        b.append(want[k]);
      }
      py::object value;
      try {
        value = f(a, b);
      } catch (py::error_already_set& e) {
        raised = e.value();
        const std::string type = py::str(py::type::handle_of(e.value()).attr("__name__"));
        const std::string text = py::str(e.value());
        throw npu::Error("the metric '" + name + "' raised " + type + (text.empty() ? "" : ": " + text));
      }
      const bool number = !PyBool_Check(value.ptr()) && !py::isinstance<py::array>(value) &&
                          !PyUnicode_Check(value.ptr()) && PyObject_HasAttrString(value.ptr(), "__float__");
      if (!number) {
        kind = PyExc_TypeError;
        std::string shown = py::repr(value);
        if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
        throw npu::Error("the metric '" + name + "' returned " + shown + " ('" + Py_TYPE(value.ptr())->tp_name +
                         "'), not a float: return one number, higher is better");
      }
      const double score = value.cast<double>();
      if (std::isnan(score)) {
        kind = PyExc_ValueError;
        throw npu::Error("the metric '" + name + "' returned nan: return a number, higher is better");
      }
      scores.push_back(score);
    }
    return scores;
  }
};

py::dict search(py::object model_arg, py::object samples, py::object method, py::object evaluation, py::object target,
                double budget, py::object keep_float, py::object candidates_arg, py::object input_shapes, py::object metric,
                py::object max_drop, py::object time_limit) {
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
  // Taken as any whole number, so that one past a machine word is refused by name, not by the
  // dispatcher's text for arguments no binding takes.
  long long candidates = 0;
  int overflow = 0;
  if (PyIndex_Check(candidates_arg.ptr())) {
    const std::optional<WholeNumber> n = whole_number(candidates_arg);
    if (!n) throw py::error_already_set();
    candidates = n->value;
    overflow = n->overflow;
  } else {
    candidates = argument_cast<long long>(candidates_arg, "search_keep_float", "candidates");
  }
  if (overflow < 0 || (overflow == 0 && candidates < 1)) {
    raise(PyExc_ValueError, "argument 'candidates': give a count of at least 1");
  }
  if (overflow > 0) {
    raise(PyExc_ValueError, "argument 'candidates': give a count from 1 to 2**63 - 1 (a count past the model's tensors "
                            "already tries them all)");
  }
  npu_eval::SearchOptions options;
  options.keep_advice = python_keep_advice;
  options.budget = budget;
  options.candidates = static_cast<std::size_t>(candidates);
  if (!target.is_none()) {
    options.target_db = argument_cast<double>(target, "search_keep_float", "target_db");
    if (!std::isfinite(*options.target_db)) raise(PyExc_ValueError, "argument 'target_db': give a finite DB");
  }
  PythonMetric user;
  if (!metric.is_none()) {
    if (!PyCallable_Check(metric.ptr())) {
      raise(PyExc_TypeError, std::string("argument 'metric': '") + Py_TYPE(metric.ptr())->tp_name +
                                 "' object is not callable: give metric(outputs, float_outputs) -> float");
    }
    user.f = metric;
    const py::object name = py::getattr(metric, "__name__", py::none());
    user.name = name.is_none() ? std::string(py::repr(metric)) : std::string(py::str(name));
    npu_eval::SearchMetric& m = options.metric.emplace();
    m.name = user.name;
    // The search's copies of it reach the metric through this frame, which outlives the search.
    m.score = [&user](const auto& outputs, const auto& floats, const auto& shapes, const auto& parts) {
      return user(outputs, floats, shapes, parts);
    };
  }
  if (!max_drop.is_none()) {
    if (metric.is_none()) raise(PyExc_ValueError, "argument 'max_drop': give it with metric, the metric it bounds");
    const double drop = argument_cast<double>(max_drop, "search_keep_float", "max_drop");
    if (!(drop >= 0) || std::isinf(drop)) raise(PyExc_ValueError, "argument 'max_drop': give a finite drop, 0 or more");
    options.metric->max_drop = drop;
  }
  if (!time_limit.is_none()) {
    const double seconds = argument_cast<double>(time_limit, "search_keep_float", "time_limit");
    if (!(seconds > 0)) {
      raise(PyExc_ValueError, "argument 'time_limit': give the seconds the search may take, more than 0 (None sets no limit)");
    }
    if (!std::isinf(seconds)) options.time_limit_seconds = seconds;
  }
  // As npu_eval's: the expected trials and time before the bulk of the work, on a terminal only.
  options.on_estimate = [](const std::string& line) {
    if (::isatty(2)) std::fprintf(stderr, "%s\n", line.c_str());
  };
  // What its calibration warns of is this call's, among its warnings (never printed beside Python's).
  options.calibration_warnings = true;
  std::vector<std::string> given;
  if (!keep_float.is_none()) {
    // One string is one name ("Softmax"), as quantize_keeping_float takes it, not a sequence of letters.
    if (PyUnicode_Check(keep_float.ptr())) {
      given = {keep_float.cast<std::string>()};
    } else {
      given = argument_cast<std::vector<std::string>>(keep_float, "search_keep_float", "keep_float");
    }
  }
  const InputShapeList shapes = input_shapes_of(input_shapes);
  // A large message is decoded by its parts, never serialized whole, and a path's file as evaluate
  // reads it (its pages given back as the weights are copied out): neither's bytes stand beside the
  // model through the search. They are made only for a refusal that reads the model as given.
  const bool as_path = PyUnicode_Check(model_arg.ptr()) || PyObject_HasAttrString(model_arg.ptr(), "__fspath__");
  std::optional<npu_onnx::ModelProto> parts =
      as_path ? std::optional<npu_onnx::ModelProto>(decoded_model_of(model_arg)) : model_of_message(model_arg);
  const bool by_parts = parts.has_value();
  py::bytes bytes = by_parts ? py::bytes() : model_bytes_of(model_arg);
  const auto view = [&] {
    const std::string_view v = bytes;
    return std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  };
  const std::optional<std::filesystem::path> folder = model_folder_of(model_arg);
  // Dims given or left open are named in input_shapes' words.
  npu_eval::FloatModel model = [&] {
    try {
      return shape_step([&] {
        if (parts) return npu_eval::load_model(*std::exchange(parts, std::nullopt), shapes, true, folder);
        return npu_eval::load_model(view(), shapes, true, folder);
      });
    } catch (py::error_already_set& e) {
      // Open inputs whose dims the samples fix are refused with those dims as the fix.
      if (!e.matches(PyExc_ValueError) || !shapes.empty()) throw;
      npu_onnx::ModelProto proto = as_path ? decoded_model_of(model_arg) : by_parts ? *model_of_message(model_arg)
                                                                                  : npu_onnx::ModelProto::decode(view());
      const npu_eval::DataDims dims = sample_data_dims(proto, samples, "samples");
      if (!dims.dims && dims.differ.empty()) throw;
      shape_step([&] {
        npu_eval::load_model(std::move(proto), npu_eval::SampleTypes::Calibrated, {}, true, folder,
                             dims.dims.value_or(npu_eval::InputShapes{}), kSampleDimsText, dims.differ);
      });
      throw;  // the failure was not of open inputs
    }
  }();
  if (!given.empty()) {
    // A name the folding removed is read against the model as given, which quantize_keeping_float
    // reads: the same refusal on both.
    model.keep_float = runtime_errors([&] {
      return npu_eval::checked_keep_float(
          model,
          [&] {
            // A message decoded by its parts is serialized (a path read) only now, for the refusal's words.
            if (by_parts) bytes = model_bytes_of(model_arg);
            return view();
          },
          true, given, "keep_float");
    });
  }
  const std::vector<npu_eval::Sample> calibration = samples_of(model.inputs, samples, "samples", constant_inputs(model));
  refuse_non_finite(model.inputs, calibration, "samples");
  std::vector<npu_eval::Sample> evaluated;
  if (!evaluation.is_none()) {
    evaluated = samples_of(model.inputs, evaluation, "evaluation", constant_inputs(model));
  }
  npu_eval::EvaluationSamples held(evaluation.is_none() ? calibration : std::move(evaluated));
  // A NaN where the graph makes codes is refused once the search has it (RefusedSample), named so.
  held.name_samples([of = std::string(evaluation.is_none() ? "samples" : "evaluation")](std::size_t k, std::size_t) {
    return "sample " + std::to_string(k) + " of " + of + " (counted from 0)";
  });
  const auto kind = method.is_none() ? npu_quantizer::CalibrationMethod::MinMaxAsym
                                     : static_cast<npu_quantizer::CalibrationMethod>(
                                           method.cast<const CalibrationMethodValue&>().value);
  const npu_eval::KeepFloatSearch found = runtime_errors([&] {
    try {
      return interruptible([&] { return npu_eval::search_keep_float(model, kind, calibration, held, given, options); });
    } catch (const npu_eval::RefusedSample& e) {
      throw py::value_error(e.what());
    }
  });
  if (!found.failure.empty()) {
    if (user.raised) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(user.raised.ptr())), user.raised.ptr());
      set_error_from(PyExc_RuntimeError, found.failure);
      throw py::error_already_set();
    }
    raise(user.kind, found.failure);
  }
  py::dict out;
  out["keep_float"] = py::cast(found.keep);
  py::list steps;
  for (const npu_eval::SearchStep& step : found.steps) steps.append(step_dict(step, true, found));
  out["steps"] = steps;
  out["baseline"] = step_dict(found.baseline, false, found);
  // What the figures steering it are: a metric's, the lowest SQNR, or the lowest share of equal
  // values where every output steered by is an integer or bool one.
  out["steered_by"] = !found.metric.empty() ? "metric" : found.by_equal ? "equal_values" : "sqnr";
  out["outputs"] = py::cast(found.output_names);
  out["stopped"] = found.stopped;
  out["candidates"] = py::cast(found.candidates);
  out["choosing"] = py::cast(found.choosing_samples);
  out["checking"] = py::cast(found.checking_samples);
  out["confirming"] = py::cast(found.confirming_samples);
  const double share = found.by_equal ? 0.01 : kNaN;
  out["confirm_spread_db"] = found.by_equal ? kNaN : found.confirm_spread_db;
  out["confirm_gain_db"] = found.by_equal ? kNaN : npu_eval::kept_set_gain_db(found);
  out["confirm_spread_equal"] = found.confirm_spread_db * share;
  out["confirm_gain_equal"] = npu_eval::kept_set_gain_db(found) * share;
  out["checked"] = found.checked;
  out["timed_out"] = found.timed_out;
  out["estimate"] = found.estimate;
  out["warnings"] = py::cast(found.warnings);
  if (!found.metric.empty()) {
    for (std::size_t k = 0; k < found.steps.size(); ++k) {
      const npu_eval::SearchStep& step = found.steps[k];
      py::dict d = steps[k];
      d["metric"] = step.metric;
      d["check_metric"] = step.check_metric;
      d["metric_gain"] = step.metric_gain;
      d["check_metric_gain"] = step.check_metric_gain;
      d["check_metric_spread"] = step.check_metric_spread;
      d["confirm_metric"] = step.confirm_metric;
    }
    py::dict base = out["baseline"];
    base["metric"] = found.baseline.metric;
    base["check_metric"] = found.baseline.check_metric;
    base["confirm_metric"] = found.baseline.confirm_metric;
    out["float_metric"] = found.float_metric;
    out["float_check_metric"] = found.float_check_metric;
    out["float_confirm_metric"] = found.float_confirm_metric;
    out["confirm_metric_spread"] = found.confirm_metric_spread;
    out["within_max_drop"] = found.max_drop ? py::cast(found.within_max_drop) : py::none();
    // Whether the kept set holds max_drop on the confirming samples too (None without max_drop or them).
    out["confirm_within_max_drop"] = py::cast(found.confirm_within_max_drop);
  }
  out["lines"] = py::cast(npu_eval::search_lines(found, python_keep_float));
  return out;
}

}  // namespace

void register_search_keep_float(py::module_& m) {
  // Outside __all__: the module's public names are fixed.
  m.def("search_keep_float", &search, py::arg("model"), py::arg("samples"), py::arg("method") = py::none(),
        py::arg("evaluation") = py::none(), py::arg("target_db") = py::none(), py::arg("budget") = 0.1,
        py::arg("keep_float") = py::none(), py::arg("candidates") = 20, py::kw_only(), py::arg("input_shapes") = py::none(),
        py::arg("metric") = py::none(), py::arg("max_drop") = py::none(), py::arg("time_limit") = py::none(), kSearchDoc);
}

}  // namespace quorvia_quantizer::py_module
