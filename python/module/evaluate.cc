// evaluate(graph, model, samples) and run_float(model, samples): npu_eval's figures of a quantized
// graph against its float model, and the float model's outputs on ONNX Runtime; with them the
// model arguments whose shapes are inferred as the tools infer them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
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
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/onnx.h"
#include "quantized_ranges.h"

namespace quorvia_quantizer::py_module {



namespace {


// A model argument as npu_eval loads it (the float model that evaluate and run_float run).
npu_eval::FloatModel float_model_of(py::handle model, py::handle input_shapes,
                                    npu_eval::SampleTypes types = npu_eval::SampleTypes::Calibrated,
                                    const npu_onnx::InputShapes& graph_dims = {}) {
  ModelArgument given = model_argument_of(model);
  const InputShapeList shapes = input_shapes_of(input_shapes);
  npu_onnx::ModelProto proto = decoded_model(given);
  // The decoded model holds all it needs: a path's or a message's bytes go before its inferred copy comes.
  given = ModelArgument();
  // External data of a model given as a path is read from its folder, as npu_eval reads it.
  const std::optional<std::filesystem::path> folder = model_folder_of(model);
  return shape_step([&] { return npu_eval::load_model(std::move(proto), types, shapes, false, folder, graph_dims); });
}

// float_model_of for a call given `samples`: open inputs whose dims the samples fix are refused
// with those dims as the fix (placeholders fit none of them), or with the samples that disagree.
npu_eval::FloatModel float_model_given(py::handle model, py::handle input_shapes, py::handle samples,
                                       npu_eval::SampleTypes types) {
  try {
    return float_model_of(model, input_shapes, types);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) || !input_shapes.is_none()) throw;
    ModelArgument again = model_argument_of(model);
    npu_onnx::ModelProto proto = decoded_model(again);
    const npu_eval::DataDims dims = sample_data_dims(proto, samples, "samples");
    if (!dims.dims && dims.differ.empty()) throw;
    const std::optional<std::filesystem::path> folder = model_folder_of(model);
    shape_step([&] {
      npu_eval::load_model(std::move(proto), types, {}, false, folder, dims.dims.value_or(npu_eval::InputShapes{}),
                           kSampleDimsText, dims.differ);
    });
    throw;  // the failure was not of open inputs
  }
}

// A figure as Python takes it: None where there is none (NaN), else the float (inf included).
py::object figure(double value) {
  if (std::isnan(value)) return py::none();
  return py::float_(value);
}

constexpr const char* kEvaluateDoc =
    "evaluate(graph, model, samples, *, input_shapes=None)\n--\n\n"
    "Measure a quantized graph against its float model as npu_eval does: the\n"
    "graph's host run (run_on_host) against ONNX Runtime's float run of the\n"
    "model on the same samples.\n"
    "\n"
    "Args:\n"
    "    graph (Graph): A graph that quantize made from `model`.\n"
    "    model (bytes | str | os.PathLike | onnx.ModelProto): The float\n"
    "        model, its shapes inferred as npu_eval infers them.\n"
    "    samples (Iterable[Sequence[numpy.ndarray] |\n"
    "        Mapping[str, numpy.ndarray]]): The evaluation samples: per\n"
    "        sample its arrays in input order, or by input name.\n"
    "    input_shapes (Optional[Mapping[str, Sequence[int]]]): Dims of\n"
    "        inputs with open dims, as npu_eval's --input-shape.\n"
    "\n"
    "Returns:\n"
    "    dict: \"outputs\", per declared output a dict of its \"name\",\n"
    "        \"shape\" (None where only its runs give its dims, as a\n"
    "        Loop's scan output's), \"sqnr_db\", \"max_abs_error\" (None\n"
    "        where an error is NaN), \"nan_errors\" (how many of its values' errors are\n"
    "        NaN), \"non_finite_equal\" (how many values are the same\n"
    "        infinity, or NaN, on both sides: equal, and left out of\n"
    "        \"sqnr_db\", \"max_abs_error\" and \"float_rms\"), \"float_min\",\n"
    "        \"float_max\", \"float_rms\", \"top1\"\n"
    "        ((agreeing, rows) for a classifier-shaped output, else None)\n"
    "        and \"line\" (npu_eval's printed line); and \"warnings\", the\n"
    "        warnings npu_eval prints with them, after what the figures\n"
    "        stand on: evaluation samples that the calibration behind the\n"
    "        graph's ranges saw, and the float reference where it is not\n"
    "        ONNX Runtime's plain run.";

constexpr const char* kRunFloatDoc =
    "run_float(model, samples, *, input_shapes=None)\n--\n\n"
    "Run the float model on ONNX Runtime as the Calibrator does: the\n"
    "reference that evaluate measures a graph against.\n"
    "\n"
    "Args:\n"
    "    model (bytes | str | os.PathLike | onnx.ModelProto): The float\n"
    "        model, its shapes inferred as npu_eval infers them.\n"
    "    samples (Iterable[Sequence[numpy.ndarray] |\n"
    "        Mapping[str, numpy.ndarray]]): Per sample its arrays in input\n"
    "        order, or by input name, each of its input's own dtype (float64,\n"
    "        float16 and the 16-bit and unsigned integers as well).\n"
    "    input_shapes (Optional[Mapping[str, Sequence[int]]]): Dims of\n"
    "        inputs with open dims, as npu_eval's --input-shape.\n"
    "\n"
    "Returns:\n"
    "    List[List[numpy.ndarray]]: Per sample the model's declared outputs\n"
    "        in output order, each in its own element type.";

py::dict evaluate(py::object graph, py::object model, py::object samples, py::object input_shapes) {
  const GraphObject& g = graph_of(graph);
  if (!g.ranges) raise(PyExc_RuntimeError, "the graph holds no ranges to evaluate it with: make it with quantize");
  check_fed(g, "evaluate");
  // Inputs left open are refused with the dims the graph was quantized with as their fix: placeholders
  // (1s) would give the graph another model's inputs.
  npu_onnx::InputShapes graph_dims;
  for (const npu_ir_common::TensorIndex t : g.graph->inputs()) {
    const npu_ir_common::Tensor& tensor = g.graph->tensor(t);
    if (tensor.shape().is_dynamic()) break;
    graph_dims.emplace_back(tensor.name(), tensor.shape().sizes());
  }
  if (!input_shapes.is_none()) graph_dims.clear();
  // Its weights go once its session's bytes are made: the graph is quantized already.
  npu_eval::FloatModel float_model = float_model_of(model, input_shapes, npu_eval::SampleTypes::Calibrated, graph_dims);
  const std::vector<npu_eval::Sample> given =
      samples_of(float_model.inputs, samples, "samples", constant_inputs(float_model));
  npu_eval::EvaluationSamples evaluation(given);
  evaluation.name_samples([](std::size_t k, std::size_t) { return "sample " + std::to_string(k) + " of samples (counted from 0)"; });
  // As run_on_host: a NaN where the graph makes codes, before any run; by the graph's input positions, so
  // only once the model's inputs are known to be the graph's.
  runtime_errors([&] { npu_eval::check_inputs_are_the_graphs(*g.graph, float_model); });
  // A graph quantized by hand from another model may leave ONNX Runtime an opset it does not read: once, not per run.
  runtime_errors([&] { npu_eval::refuse_unreadable_opsets(*g.graph); });
  try {
    evaluation.refuse_nan_made_codes(float_model.inputs, npu_eval::inputs_made_codes(*g.graph));
  } catch (const npu_eval::RefusedSample& e) {
    raise(PyExc_ValueError, e.what());
  }
  const npu_eval::MethodResult result = runtime_errors([&] {
    // The graph object, held by the caller's reference, outlives the call.
    return interruptible([&] {
      const npu_eval::References references = npu_eval::float_references_dropping_weights(float_model, evaluation);
      return npu_eval::evaluate_graph(float_model, *g.graph, g.ranges->ranges, evaluation, references, "the graph");
    });
  });
  if (!result.failure.empty()) {
    // An operator the host model cannot compute, or a NaN crossing to the NPU side: its remedy in the
    // words of Python.
    std::vector<std::string> entries;
    for (const npu_eval::HostRefusal& r : g.refusals ? *g.refusals : std::vector<npu_eval::HostRefusal>{}) {
      if (!r.keep().empty()) entries.push_back(r.keep());
    }
    // A crossing's failure holds its entry.
    if (result.nan_crossing) entries.push_back(result.nan_crossing->parts().entry);
    std::string failure = result.failure;
    for (const std::string& entry : entries) {
      const std::string tool = npu_eval::keep_float_advice(entry);
      if (const std::size_t at = failure.find(tool); at != std::string::npos) {
        failure.replace(at, tool.size(), python_keep_advice(entry));
      }
    }
    raise(PyExc_RuntimeError, failure);
  }
  py::list outputs;
  for (const npu_eval::OutputFigure& o : result.outputs) {
    py::dict entry;
    entry["name"] = o.name;
    entry["shape"] = o.dims_known ? py::cast(o.dims) : py::none();
    // An integer or bool output's SQNR says nothing: its equal values are its figure.
    entry["sqnr_db"] = o.discrete.empty() ? figure(o.accuracy.sqnr_db()) : py::none();
    entry["equal_values"] = o.discrete.empty() ? py::object(py::none()) : py::int_(o.equal);
    // A NaN error leaves no largest error: the rule that passes over it holds only the values after it.
    entry["max_abs_error"] =
        figure(o.accuracy.values() && !o.accuracy.nan_errors() ? o.accuracy.max_abs_error() : std::nan(""));
    entry["nan_errors"] = o.accuracy.nan_errors();
    // Values the same infinity or NaN on both sides, which the figures leave out (the line says so).
    entry["non_finite_equal"] = o.accuracy.non_finite_equal();
    const bool spread = o.reference.low <= o.reference.high;
    entry["float_min"] = spread ? figure(o.reference.low) : py::none();
    entry["float_max"] = spread ? figure(o.reference.high) : py::none();
    // As the line's: over the values the sums hold.
    entry["float_rms"] = o.accuracy.values() ? figure(o.accuracy.rms()) : py::object(py::none());
    entry["top1"] = o.accuracy.rows() ? py::object(py::make_tuple(o.accuracy.agreeing_rows(), o.accuracy.rows()))
                                      : py::object(py::none());
    entry["line"] = npu_eval::output_line(o);
    outputs.append(entry);
  }
  // The warnings in the order npu_eval prints them; with nothing on the NPU, its line in their place.
  // What the figures stand on first, as npu_eval prints it: samples the calibration saw, and the
  // float reference where it is not the plain one.
  py::list warnings;
  if (g.ranges->calibration_samples) {
    static const std::vector<std::size_t> kNoRows;
    const std::vector<std::size_t>& rows = g.ranges->calibration_rows ? *g.ranges->calibration_rows : kNoRows;
    if (auto w = npu_eval::seen_samples_line(*g.ranges->calibration_samples, evaluation,
                                             npu_eval::batch_rows(float_model.inputs), rows)) {
      warnings.append(*w);
    }
  }
  // A sample given again counts again in the figures: npu_eval's note of it.
  if (auto note = npu_eval::repeated_samples_line(evaluation)) warnings.append(*note);
  for (const std::string& line : npu_eval::float_reference_lines(float_model)) warnings.append(line);
  for (const std::string& w : npu_eval::figure_warnings(result, true)) warnings.append(w);
  py::dict out;
  out["outputs"] = outputs;
  out["warnings"] = warnings;
  return out;
}

// The numpy descriptor of an ONNX element type, null for one numpy has no type of.
const char* onnx_descr(std::int32_t type) {
  static const std::pair<std::int32_t, const char*> kDescrs[] = {
      {1, "<f4"}, {2, "|u1"}, {3, "|i1"}, {4, "<u2"}, {5, "<i2"},  {6, "<i4"},
      {7, "<i8"}, {9, "|b1"}, {10, "<f2"}, {11, "<f8"}, {12, "<u4"}, {13, "<u8"}};
  for (const auto& [onnx, descr] : kDescrs) {
    if (onnx == type) return descr;
  }
  return nullptr;
}

py::list run_float(py::object model, py::object samples, py::object input_shapes) {
  // Only the session reads the model's weights.
  // The model's own element types, in and out: a float64 or float16 reference is the model's.
  npu_eval::FloatModel float_model = float_model_given(model, input_shapes, samples, npu_eval::SampleTypes::FloatRun);
  const std::vector<npu_eval::Sample> given =
      samples_of(float_model.inputs, samples, "samples", constant_inputs(float_model));
  // Per sample, each declared output's bytes and the dims ONNX Runtime gave it: a Loop's scan output
  // or a carried value has as many rows as the run made trips, whatever the model declares.
  struct FloatOutput {
    std::vector<std::uint8_t> bytes;
    std::vector<py::ssize_t> dims;
  };
  std::vector<std::vector<FloatOutput>> outputs;
  std::unique_ptr<npu_eval::FloatRunner> runner;
  runtime_errors([&] {
    run_interruptible([&] {
      runner = std::make_unique<npu_eval::FloatRunner>(float_model, 1, npu_eval::FloatRunner::DroppingWeights{});
    });
  });
  runtime_errors([&] {
    run_interruptible([&] {
      for (std::size_t k = 0; k < given.size(); ++k) {
        npu_eval::check_interrupt();
        runner->check_divisors(given[k], k);
        // A node the failure names by ONNX Runtime's form of it, named as the model names it.
        const npu_onnx::ort::SessionValues run =
            npu_eval::with_nodes_named(float_model.proto, [&] { return runner->run_in_place(given[k], k); });
        std::vector<FloatOutput> sample(runner->declared_outputs());
        for (std::size_t o = 0; o < sample.size(); ++o) {
          const npu_onnx::ort::TensorView& view = run.views.at(runner->position(o));
          sample[o].bytes.assign(view.bytes.begin(), view.bytes.end());
          for (std::uint64_t d : view.shape.sizes()) sample[o].dims.push_back(static_cast<py::ssize_t>(d));
        }
        outputs.push_back(std::move(sample));
      }
    });
  });
  py::list result;
  for (const auto& sample : outputs) {
    py::list arrays;
    for (std::size_t k = 0; k < sample.size(); ++k) {
      const npu_onnx::ValueInfoProto& info = runner->infos()[k];
      const npu_onnx::Tensor* tensor =
          info.type && info.type->value ? std::get_if<npu_onnx::Tensor>(&*info.type->value) : nullptr;
      const char* descr = tensor ? onnx_descr(tensor->elem_type) : nullptr;
      if (descr == nullptr) {
        raise(PyExc_NotImplementedError, "output '" + info.name +
                                             "' has an element type that run_float does not return as a numpy array: "
                                             "make the output float32 or an integer type in the model (a Cast)");
      }
      py::array array{py::dtype(descr), sample[k].dims};
      const std::vector<std::uint8_t>& bytes = sample[k].bytes;
      if (static_cast<std::size_t>(array.nbytes()) != bytes.size()) {
        raise(PyExc_RuntimeError, "output '" + info.name + "' of the float run holds " + std::to_string(bytes.size()) +
                                      " bytes for its shape's " + std::to_string(array.nbytes()) +
                                      ": please report it with the model");
      }
      if (!bytes.empty()) std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
      arrays.append(std::move(array));
    }
    result.append(std::move(arrays));
  }
  return result;
}

}  // namespace

// _check_generated_divisors(model, samples, option): npu_eval::check_generated_divisors over the
// samples a tool generated for the model (shapes inferred), before any run of them.
void check_generated_divisors(py::object model, py::handle samples, const std::string& option) {
  npu_eval::FloatModel loaded;
  loaded.proto = decoded_model_of(model);
  // Most models divide by no input: their samples are not converted for this.
  if (npu_onnx::input_divisors(loaded.proto).empty()) return;
  loaded.inputs = runtime_errors([&] { return npu_eval::model_inputs(loaded.proto); });
  const std::vector<npu_eval::Sample> given = samples_of(loaded.inputs, samples, "samples", constant_inputs(loaded));
  runtime_errors([&] {
    npu_eval::check_generated_divisors(
        loaded.proto, loaded.inputs, given.size(),
        [&](std::size_t k, const std::function<void(const npu_eval::Sample&)>& use) { use(given[k]); }, option);
  });
}

void register_evaluate(py::module_& m) {
  // Outside __all__: the module's public names are fixed.
  m.def("evaluate", &evaluate, py::arg("graph"), py::arg("model"), py::arg("samples"), py::kw_only(),
        py::arg("input_shapes") = py::none(), kEvaluateDoc);
  m.def("run_float", &run_float, py::arg("model"), py::arg("samples"), py::kw_only(), py::arg("input_shapes") = py::none(),
        kRunFloatDoc);
  m.def("_check_generated_divisors", &check_generated_divisors, py::arg("model"), py::arg("samples"), py::arg("option"),
        "_check_generated_divisors(model, samples, option)\n--\n\nRefuses generated samples that make an integer "
        "divisor of the model 0,\nnaming the option that gives data in their place.");
}

}  // namespace quorvia_quantizer::py_module
