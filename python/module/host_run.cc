// placement(graph) and run_on_host(graph, inputs): what runs where in a quantized graph, and its
// bit-exact host run, the planned run npu_eval measures.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings.h"
#include "graph_object.h"
#include "host_inputs.h"
#include "npu_eval/host_run.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/ort.h"
#include "npu_quantizer/calibrator.h"
#include "quorvia_quantizer/placement.h"
#include "sigint_stop.h"

namespace quorvia_quantizer::py_module {

// The model's inputs (all a host run reads of the float model) and, from the first run on, the
// run planned once for every later one: npu_eval's HostRunner, safe from several threads.
struct HostRun {
  npu_eval::FloatModel model;
  std::string unfed;  // why run_on_host cannot feed the model's inputs, when it cannot
  // Whether that is an element type no array feeds, which no input_shapes given to quantize helps.
  bool unfed_type = false;
  // Whether quantize was given input_shapes: an array of other dims then wants the model quantized
  // at its dims, where otherwise the model itself fixes them.
  bool shapes_given = false;
  // The inputs the model divides integers by (by position), checked before each run as the tools
  // check theirs: ONNX Runtime would end the process on a 0.
  std::vector<std::pair<std::size_t, npu_onnx::InputDivisor>> divisors;
  // By output position, whether the model declares the output of an integer or bool type: never
  // quantized, though the graph's tensor of such an output carries parameters (scale 1, offset 0) as
  // every integer tensor does. By position, not by the tensor's name: an output the graph gives as
  // another tensor (an Identity of an input, removed) is of the type the model declares for it. The
  // graph has the model's outputs in its order: the import makes one per output, and its passes
  // replace an output, never drop or add one.
  std::vector<bool> integer_at;
  // The inputs with a default value, which the graph takes as constants (initializer_inputs).
  std::vector<std::string> constants;
  std::once_flag planned;
  std::unique_ptr<npu_eval::HostRunner> runner;
  // Per input: whether the graph makes codes of its values (a quantized input, or a float one that
  // reaches an operator on the NPU side), which a NaN has none of. Found at the first run_on_host.
  std::once_flag coded_found;
  std::vector<bool> coded;
  // Whether a run can enter ONNX Runtime, found with `coded`: a call there that the check between
  // operators never reaches, which Ctrl-C ends through the stop.
  bool enters_onnxruntime = false;
};


std::shared_ptr<HostRun> host_run_of(const npu_onnx::ModelProto& model, bool shapes_given) {
  auto run = std::make_shared<HostRun>();
  run->shapes_given = shapes_given;
  try {
    if (!model.graph) throw npu::Error("the model does not contain a graph.");
    npu_onnx::check_static_inputs(model);
    try {
      run->model.inputs = npu_eval::model_inputs(model);
    } catch (const npu::Error&) {
      run->unfed_type = true;
      throw;
    }
    run->constants = npu_quantizer::initializer_inputs(*model.graph);
    // The nodes' names and the tensors they read and write, without attributes or weights: what
    // names the nodes a NaN crossing to the NPU side passes between.
    run->model.proto.graph.emplace();
    run->model.proto.graph->node.reserve(model.graph->node.size());
    for (const npu_onnx::NodeProto& node : model.graph->node) {
      npu_onnx::NodeProto& named = run->model.proto.graph->node.emplace_back();
      named.name = node.name;
      named.op_type = node.op_type;
      named.domain = node.domain;
      named.input = node.input;
      named.output = node.output;
    }
    for (const npu_onnx::ValueInfoProto& out : model.graph->output) {
      const npu_onnx::Tensor* t = out.type && out.type->value ? std::get_if<npu_onnx::Tensor>(&*out.type->value) : nullptr;
      using npu_onnx::DataType;
      // An output of no type or of one unknown here is taken as float.
      const DataType type = t ? npu_onnx::data_type_from_i32(t->elem_type).value_or(DataType::Float) : DataType::Float;
      run->integer_at.push_back(type != DataType::Float && type != DataType::Float16 && type != DataType::Double &&
                                type != DataType::Bfloat16);
    }
    for (const npu_onnx::InputDivisor& d : npu_onnx::input_divisors(model)) {
      for (std::size_t k = 0; k < run->model.inputs.size(); ++k) {
        if (run->model.inputs[k].name == d.input) run->divisors.emplace_back(k, d);
      }
    }
  } catch (const std::exception& e) {
    run->unfed = python_shape_text(e.what());
  }
  return run;
}

std::string open_input_dims(const HostRun& run) { return run.unfed_type ? std::string() : run.unfed; }

void check_fed(const GraphObject& g, const std::string& caller) {
  // The graph keeps the dims it was made with: input_shapes given here would fix the float model only.
  if (g.host && !g.host->unfed.empty()) {
    raise(PyExc_ValueError, caller + " cannot feed the model's inputs: " + g.host->unfed +
                                (g.host->unfed_type ? ""
                                                    : ", given to quantize (or quantize_keeping_float), which made the "
                                                      "graph"));
  }
}

namespace {

constexpr const char* kPlacementDoc =
    "placement(graph, folded=False)\n--\n\n"
    "What runs where in a quantized graph: the summary the main job prints.\n"
    "\n"
    "Args:\n"
    "    graph (Graph): A graph that quantize made.\n"
    "    folded (bool): Whether the model's constant subgraphs were folded\n"
    "        (fold_onnx_constants) before quantize; without it the text\n"
    "        advises folding where that would move operators to the NPU.\n"
    "\n"
    "Returns:\n"
    "    Placement: str() of it is the printed text; its attributes hold the\n"
    "        same as data: operators, on_npu ({kind: count}), on_host\n"
    "        ({ONNX kind: {\"count\": n, \"reasons\": {reason: n}}}), to_host\n"
    "        and to_npu (the tensors crossing each way) and lines.";

constexpr const char* kRunDoc =
    "run_on_host(graph, inputs)\n--\n\n"
    "Run a quantized graph on the host: NPU operators bit for bit as the NPU\n"
    "computes them, the others on ONNX Runtime, as npu_eval runs it. The\n"
    "first call plans the run (its order and sessions) for the later ones;\n"
    "calls from several threads run side by side, without the GIL.\n"
    "\n"
    "Args:\n"
    "    graph (Graph): A graph that quantize made.\n"
    "    inputs (Sequence[numpy.ndarray] | Mapping[str, numpy.ndarray]):\n"
    "        One array per model input, in input order or by input name, of\n"
    "        the input's element type and shape.\n"
    "\n"
    "Returns:\n"
    "    List[numpy.ndarray]: The graph's outputs in output order: a\n"
    "        quantized output as its real values (float64), the others in\n"
    "        their own element type.\n"
    "\n"
    "Raises:\n"
    "    ValueError: An input of the wrong type or shape, holding a 0 where\n"
    "        the model divides integers by it, or holding a NaN where the graph\n"
    "        makes codes of it (a quantized input, or a float one that reaches\n"
    "        the NPU side, through operators left to ONNX Runtime too).\n"
    "    KeyboardInterrupt: Ctrl-C, noticed between operators and within\n"
    "        an operator left to ONNX Runtime.";

}  // namespace


namespace {

// What placement gives: the summary with the flag that shapes its advice.
struct PlacementObject {
  std::shared_ptr<const Placement> placement;
  bool folded = false;
  std::vector<std::string> lines() const {
    std::vector<std::string> out{npu_line(*placement)};
    for (std::string& line : placement_lines(*placement, folded)) out.push_back(std::move(line));
    return out;
  }
};

PlacementObject placement(py::object graph, bool folded) {
  const GraphObject& g = graph_of(graph);
  if (!g.placement) raise(PyExc_RuntimeError, "the graph holds no placement: make it with quantize");
  return {g.placement, folded};
}

py::dict on_host_of(const Placement& p) {
  py::dict on_host;
  for (const Placement::HostKind& k : p.host) {
    py::dict reasons;
    for (const auto& [reason, n] : k.reasons) reasons[py::str(reason)] = n;
    py::dict entry;
    entry["count"] = k.count;
    entry["reasons"] = reasons;
    on_host[py::str(k.kind)] = entry;
  }
  return on_host;
}

// _placement(graph, folded): the same as a dictionary, as the main job reads it.
py::dict placement_dict(py::object graph, bool folded) {
  const PlacementObject p = placement(graph, folded);
  py::dict result;
  result["operators"] = p.placement->operators;
  result["on_host"] = on_host_of(*p.placement);
  result["to_host"] = p.placement->to_host;
  result["to_npu"] = p.placement->to_npu;
  py::list lines;
  for (const std::string& line : placement_lines(*p.placement, folded)) lines.append(py::str(line));
  result["lines"] = lines;
  result["npu_line"] = npu_line(*p.placement);
  return result;
}

// An output as the run left it: the bytes of a plain tensor, or a quantized one's real values.
struct Output {
  std::vector<py::ssize_t> dims;
  const char* descr = "<f8";
  std::vector<std::uint8_t> bytes;
};

// The numpy descriptor of a plain (unquantized, or `integer`: an output the model declares of an
// integer type) tensor's element kind, null for the others.
const char* plain_descr(const npu_ir_common::ElementType& type, bool integer) {
  using npu_ir_common::ElementKind;
  if (!integer && type.quantization_info() != nullptr && !type.quantization_info()->quantization_parameters.empty())
    return nullptr;
  static const std::pair<ElementKind, const char*> kDescrs[] = {
      {ElementKind::Float32, "<f4"}, {ElementKind::Float16, "<f2"}, {ElementKind::Int64, "<i8"},
      {ElementKind::Int32, "<i4"},   {ElementKind::Int16, "<i2"},   {ElementKind::Int8, "|i1"},
      {ElementKind::Uint8, "|u1"},   {ElementKind::Bool, "|b1"}};
  for (const auto& [kind, descr] : kDescrs) {
    if (type.kind() == kind) return descr;
  }
  return nullptr;
}

Output output_of(const npu_ir_common::Tensor& t, bool integer) {
  Output out;
  for (std::uint64_t d : t.shape().sizes()) out.dims.push_back(static_cast<py::ssize_t>(d));
  if (const char* descr = plain_descr(t.element_type(), integer); descr != nullptr && t.buffer().len() == t.byte_size()) {
    out.descr = descr;
    const auto bytes = t.buffer().as_bytes();
    out.bytes.assign(bytes.begin(), bytes.end());
    return out;
  }
  const std::vector<double> values = npu_utils::array_into_vec(t.to_f64_array());
  out.bytes.resize(values.size() * sizeof(double));
  if (!values.empty()) std::memcpy(out.bytes.data(), values.data(), out.bytes.size());
  return out;
}

}  // namespace


std::string python_keep_float(const std::vector<std::string>& keep) {
  // Run failures call it with the GIL released.
  py::gil_scoped_acquire gil;
  std::string text = "keep_float=[";
  for (std::size_t k = 0; k < keep.size(); ++k) {
    // A name of bytes that are not UTF-8 is shown with their escapes rather than failing the text.
    const py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(keep[k].data(), static_cast<Py_ssize_t>(keep[k].size()), "surrogateescape"));
    if (!name) throw py::error_already_set();
    if (k > 0) text += ", ";
    text += std::string(py::repr(name));
  }
  return text + "]";
}

std::string python_keep_advice(const std::string& entry) {
  return "quantize_keeping_float with " + python_keep_float({entry}) + " keeps it on ONNX Runtime";
}

namespace {

// Checks for signals between operators (with the GIL, at most every 20 ms), as collect_data does
// between samples: Ctrl-C ends a long run at the next operator with KeyboardInterrupt rather than
// after the whole run.
class SignalWatch final : public npu_executor_common::calculate::graph::Observer {
 public:
  void computed(npu_ir::OperatorIndex, const npu_ir::Graph&, double) override { poll_(check_signals); }
  bool reads_tensors() const override { return false; }

 private:
  GilPoll poll_{std::chrono::milliseconds(20)};
};

// Asked only once a run was stopped: no object kept (a static one's first making, which imports,
// could let another thread in to wait on it with the GIL).
bool on_main_thread() {
  return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>() ==
         PyThread_get_thread_ident();
}

// Runs the sample on the graph's planned run (planned at the first), its outputs into `outputs`;
// with the GIL, which it releases for the run. True when `stoppable` and the stop ended the run.
bool run_stopped(const GraphObject& g, HostRun& host, const npu_eval::Sample& sample, bool stoppable,
                 std::vector<Output>& outputs) {
  SignalWatch watch;
  bool stopped = false;
  runtime_errors([&] {
    // The graph object, held by the caller's reference, outlives the call; the run is the runner's.
    py::gil_scoped_release nogil;
    // Only the outputs it returns are kept: every other tensor goes after its last reader.
    std::call_once(host.planned, [&] {
      npu_eval::refuse_unreadable_opsets(*g.graph);
      host.runner = std::make_unique<npu_eval::HostRunner>(*g.graph, host.model, npu_eval::HostRunner::Kept::outputs_and());
    });
    try {
      host.runner->run(sample, &watch, [&](const npu_ir::Graph& run) {
        for (std::size_t k = 0; k < run.outputs().size(); ++k) {
          outputs.push_back(output_of(run.tensor(run.outputs()[k]), host.integer_at.at(k)));
        }
      });
    } catch (const npu_eval::Interrupted&) {
      if (!stoppable) throw;
      stopped = true;
    } catch (const npu_eval::NanCrossing& e) {
      throw e.advised(python_keep_advice);
    } catch (const npu_onnx::ort::DivisionByZero& e) {
      throw py::value_error(e.what());  // refused as the data is
    } catch (const npu::Error& e) {
      // An operator the host model cannot compute: the failure names its ONNX node and what keeps it on ONNX Runtime.
      std::optional<npu_utils::ErrorReport> named =
          g.refusals ? npu_eval::refusal_report(e, *g.refusals, python_keep_advice) : std::nullopt;
      // An overflow joining two ranges far apart: the failure names them and what to do.
      if (!named) named = npu_eval::scale_gap_report(e, *g.graph);
      // A node ONNX Runtime named by its own form of it: the node of the host operator's model.
      if (!named) named = npu_eval::named_run_failure(e, [&] { return npu_eval::models_of_host_operators(*g.graph); });
      if (!named) throw;
      throw std::move(*named);
    }
  });
  return stopped;
}

py::list run_on_host(py::object graph, py::object inputs) {
  const GraphObject& g = graph_of(graph);
  if (!g.host) raise(PyExc_RuntimeError, "the graph cannot run on the host: make it with quantize");
  HostRun& host = *g.host;
  check_fed(g, "run_on_host");
  // The graph keeps the dims it was made at: another batch is another graph, or another export where the model
  // fixes its dims.
  const auto remedy = [&](const npu_eval::ModelInput& in, const std::vector<std::uint64_t>& got) {
    const std::string shapes = "input_shapes={" + py::repr(py::str(in.name)).cast<std::string>() + ": " + dims_text(got) + "}";
    return host.shapes_given
               ? ": the graph keeps the dims quantize fixed: quantize the model with " + shapes +
                     " to run arrays of that shape"
               : ": the model fixes that shape: give an array of it, or, to run arrays of shape " + dims_text(got) +
                     ", export the model with those dims open and quantize it with " + shapes;
  };
  const npu_eval::Sample sample = sample_of(host.model.inputs, inputs, "inputs", host.constants, remedy);
  // A NaN the graph would make a code of came out as the zero point's value, read as the model's
  // result. An infinity takes the range's bound, as any value past it does; an input only ONNX
  // Runtime reads (an attention mask of -inf) gets what the model does with it.
  std::call_once(host.coded_found, [&] {
    host.coded = npu_eval::inputs_made_codes(*g.graph);
    host.enters_onnxruntime = npu_eval::enters_onnxruntime(*g.graph);
  });
  refuse_nan_made_codes(host.model.inputs, sample, host.coded, "argument 'inputs'");
  for (const auto& [k, d] : host.divisors) {
    try {
      npu_onnx::check_input_divisor(d, sample[k].as_bytes(), quorvia_quantizer::array_width(host.model.inputs[k].type));
    } catch (const npu::Error& e) {
      raise_error(PyExc_ValueError, e);
    }
  }
  std::vector<Output> outputs;
  for (;;) {
    // An operator left to ONNX Runtime (a Loop of many trips) never comes back to the check between
    // operators: while the run is under way, Ctrl-C also asks the stop, which ends that call.
    std::optional<SigintStop> stop;
    if (host.enters_onnxruntime) {
      stop.emplace();
      // A signal that came before the handler was in place asked no stop: heard here, it ends the call.
      if (stop->armed()) check_signals();
    }
    if (!run_stopped(g, host, sample, stop.has_value() && stop->armed(), outputs)) break;
    // The stop the signal asked, taken back before Python's handler runs: a signal from now on asks
    // for the next run.
    stop.reset();
    check_signals();
    // The handler raised nothing: a handler of the caller's that lets the call go on, which it does,
    // from the start. Away from the main thread, which alone runs the handlers, the call ends with
    // KeyboardInterrupt as every call that the stop ends does.
    if (!on_main_thread()) raise_interrupted();
    py::gil_scoped_release nogil;
    // Another thread's run stopped by the same signal takes the stop back as it ends.
    while (npu_eval::interrupt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  py::list result;
  for (const Output& out : outputs) {
    py::array array{py::dtype(out.descr), out.dims};
    if (static_cast<std::size_t>(array.nbytes()) != out.bytes.size()) {
      raise(PyExc_RuntimeError, "an output of the host run holds " + std::to_string(out.bytes.size()) +
                                    " bytes for its shape's " + std::to_string(array.nbytes()) +
                                    ": please report it with the model");
    }
    if (!out.bytes.empty()) std::memcpy(array.mutable_data(), out.bytes.data(), out.bytes.size());
    result.append(std::move(array));
  }
  return result;
}

// _host_refusals(graph): the operators the host model cannot compute, as the main job reads them.
py::list host_refusals_of(py::object graph) {
  const GraphObject& g = graph_of(graph);
  py::list out;
  if (!g.refusals) return out;
  for (const npu_eval::HostRefusal& r : *g.refusals) {
    py::dict entry;
    entry["kind"] = r.kind;
    entry["operator"] = r.name;
    entry["node"] = r.node;
    entry["op_type"] = r.op_type;
    entry["reason"] = r.reason;
    entry["keep"] = r.keep();
    entry["line"] = npu_eval::host_refusal_warning(r, r.keep().empty() ? "" : npu_eval::keep_float_advice(r.keep()));
    out.append(entry);
  }
  return out;
}

}  // namespace

void register_host_run(py::module_& m) {
  // No signature line: the class is not called (forbid_construction gives inspect its signature).
  constexpr const char* kClassDoc = "What runs where in a quantized graph; str() gives the printed text.";
  py::class_<PlacementObject> cls(m, "Placement", kClassDoc);
  cls.def_property_readonly("operators", [](const PlacementObject& p) { return p.placement->operators; },
                            "Every operator of the graph.");
  cls.def_property_readonly(
      "on_npu",
      [](const PlacementObject& p) {
        py::dict kinds;
        for (const auto& [kind, n] : p.placement->npu) kinds[py::str(kind)] = n;
        return kinds;
      },
      "The operators left to the NPU by the graph's operator kind, most first.");
  cls.def_property_readonly("on_host", [](const PlacementObject& p) { return on_host_of(*p.placement); },
                            "The operators on ONNX Runtime by ONNX kind: their count and the importer's reasons.");
  cls.def_property_readonly("to_host", [](const PlacementObject& p) { return p.placement->to_host; },
                            "Tensors an NPU operator writes and an ONNX Runtime operator reads.");
  cls.def_property_readonly("to_npu", [](const PlacementObject& p) { return p.placement->to_npu; },
                            "Tensors an ONNX Runtime operator writes and an NPU operator reads.");
  cls.def_property_readonly(
      "lines",
      [](const PlacementObject& p) {
        py::list lines;
        for (const std::string& line : p.lines()) lines.append(py::str(line));
        return lines;
      },
      "The printed text's lines.");
  cls.def("__str__", [](const PlacementObject& p) {
    std::string text;
    for (const std::string& line : p.lines()) text += (text.empty() ? "" : "\n") + line;
    return text;
  });
  cls.def("__repr__", [](const PlacementObject& p) {
    return "<Placement: " + std::to_string(p.placement->operators - p.placement->host_operators()) + " of " +
           std::to_string(p.placement->operators) + " operators on the NPU>";
  });
  forbid_construction(cls);
  set_class_doc(cls, kClassDoc);
  m.def("placement", &placement, py::arg("graph"), py::arg("folded") = false, kPlacementDoc);
  // Outside __all__: the main job's form.
  m.def("_placement", &placement_dict, py::arg("graph"), py::arg("folded") = false,
        "_placement(graph, folded=False)\n--\n\nWhat runs where in a quantized graph as a dictionary: the operators left to ONNX\n"
        "Runtime by ONNX kind with the importer's reasons, the tensors crossing between the NPU and the host\n"
        "and the lines the main job prints (folded: the model's constants were folded before the import, so\n"
        "no advice to fold them).");
  m.def("run_on_host", &run_on_host, py::arg("graph"), py::arg("inputs"), kRunDoc);
  // Outside __all__: the main job's check of the placed operators.
  m.def("_host_refusals", &host_refusals_of, py::arg("graph"),
        "_host_refusals(graph)\n--\n\nThe operators of a quantized graph that the host model cannot compute, decided when quantize\n"
        "made it: per operator a dict of its kind and name, its ONNX node and op type, the reason (the kernel's\n"
        "text), the --keep-float entry that keeps it on ONNX Runtime and the line the main job warns with.");
}

}  // namespace quorvia_quantizer::py_module
