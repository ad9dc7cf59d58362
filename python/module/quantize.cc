// quantize: import an ONNX model, quantize it with tensor ranges and compile the dataflow graph.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bindings.h"
#include "graph_object.h"
#include "npu_eval/figures.h"
#include "quantized_ranges.h"
#include "npu_eval/host_run.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_ir/onnx_errors.h"
#include "npu_ir/onnx_import.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/pool_windows.h"
#include "npu_onnx/simplify.h"
#include "npu_onnx/graph_reads.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/proto.h"
#include "npu_utils/list_option.h"
#include "npu_utils/text.h"
#include "npu_utils/whole_file.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/onnx_runtime_executor.h"
#include "quorvia_quantizer/placement.h"
#include "quorvia_quantizer/quantize_graph.h"

namespace quorvia_quantizer::py_module {

namespace {

constexpr const char* kDoc =
    "quantize(model, tensor_name_to_range, with_quantize, normalized_pixel_outputs)\n--\n\n"
    "Quantize an ONNX model on the basis of the range of its tensors.\n"
    "\n"
    "Args:\n"
    "    model (bytes): An ONNX model to quantize.\n"
    "    tensor_name_to_range (Mapping[str, Sequence[float]]):\n"
    "        A mapping from a tensor name to a 2-tuple (or list) of the\n"
    "        tensor's min and max.\n"
    "    with_quantize (bool): Whether to put a Quantize operator at the\n"
    "        beginning of the resulting model. Defaults to True.\n"
    "    normalized_pixel_outputs (Optional[Sequence[int]]):\n"
    "        A sequence of indices of output tensors in the ONNX model\n"
    "        that produce pixel values in a normalized format ranging\n"
    "        from 0.0 to 1.0. If specified, the corresponding output\n"
    "        tensors in the resulting quantized model will generate pixel\n"
    "        values in an unnormalized format from 0 to 255, represented\n"
    "        as unsigned 8-bit integers (uint8). Defaults to None.\n"
    "\n"
    "Returns:\n"
    "    Graph: An intermediate representation (IR) of the quantized\n"
    "        model.";

// quantize's and Calibrator's docstrings keep their published texts, so what they take beyond
// them (models as paths or messages, shapes by keyword, samples by input name) is said here.
constexpr const char* kKeepingFloatDoc =
    "quantize_keeping_float(model, tensor_name_to_range, keep_float, with_quantize=None, "
    "normalized_pixel_outputs=None, *, input_shapes=None)\n--\n\n"
    "Quantize an ONNX model as quantize does, leaving the nodes that\n"
    "keep_float names to ONNX Runtime in float.\n"
    "\n"
    "Args:\n"
    "    model (bytes | str | os.PathLike | onnx.ModelProto): An ONNX\n"
    "        model to quantize: its bytes, its file or the message (a\n"
    "        file or a message with its shapes inferred as the tools\n"
    "        infer them).\n"
    "    tensor_name_to_range (Mapping[str, Sequence[float]]): As for\n"
    "        quantize: a tensor name to a 2-tuple (or list) of the\n"
    "        tensor's min and max.\n"
    "    keep_float (Sequence[str] | str | None): Node names, op types\n"
    "        (\"Softmax\") or tensor names (the tensor's writer and\n"
    "        readers) of the ONNX model whose nodes stay on ONNX Runtime\n"
    "        in float, with the reason \"kept in float as asked\"; a name\n"
    "        that is none of these is refused. One string is one name;\n"
    "        None or an empty list keeps nothing (quantize's graph).\n"
    "    with_quantize (bool, optional): As for quantize. Defaults to\n"
    "        True.\n"
    "    normalized_pixel_outputs (Optional[Sequence[int]]): As for\n"
    "        quantize. Defaults to None.\n"
    "    input_shapes (Mapping[str, Sequence[int]], optional): The dims\n"
    "        of inputs whose dims the model leaves open, by input name\n"
    "        ({\"x\": [1, 3, 48, 192]}), fixed before shapes are inferred.\n"
    "        Defaults to None.\n"
    "\n"
    "Returns:\n"
    "    Graph: An intermediate representation (IR) of the quantized\n"
    "        model.\n"
    "\n"
    "quantize and Calibrator take a model in the same three forms and\n"
    "input_shapes by keyword, and Calibrator.collect_data takes each\n"
    "sample as a sequence of arrays in input order or as a mapping\n"
    "from input name to array.";

std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// The names quoted and separated by commas.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

[[noreturn]] void argument_error(const char* argument, py::handle value, const char* expected) {
  raise(PyExc_TypeError,
        std::string("argument '") + argument + "': '" + type_name(value) + "' object cannot be converted to '" + expected + "'");
}

// The dictionary's entries, checked for their types only (str keys, Sequence values).
std::vector<std::pair<std::string, py::object>> range_entries_of(py::handle mapping) {
  if (!PyDict_Check(mapping.ptr())) argument_error("tensor_name_to_range", mapping, "PyDict");
  // Sequences in the abstract-class sense: NumPy arrays and mappings are not.
  static py::object sequence_abc = py::module_::import("collections.abc").attr("Sequence");
  std::vector<std::pair<std::string, py::object>> entries;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(mapping)) {
    if (!PyUnicode_Check(key.ptr())) argument_error("tensor_name_to_range", key, "PyString");
    if (!py::isinstance(value, sequence_abc)) argument_error("tensor_name_to_range", value, "Sequence");
    entries.emplace_back(key.cast<std::string>(), py::reinterpret_borrow<py::object>(value));
  }
  return entries;
}

// The range map: item 0 and item 1 of each value, as the interpreter's float conversion gives them.
npu_quantizer::GivenRanges ranges_of(const std::vector<std::pair<std::string, py::object>>& entries) {
  npu_quantizer::GivenRanges ranges;
  for (const auto& [name, value] : entries) {
    auto item = [&](Py_ssize_t i) {
      py::object v = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
      if (!v) throw py::error_already_set();
      double d = PyFloat_AsDouble(v.ptr());
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      return d;
    };
    double low = item(0);
    double high = item(1);
    // The docstring asks for a 2-tuple (or list): a third number is no part of a range, and taking
    // the first two of it would hide a mistake (a range given as (min, max, step), say).
    const Py_ssize_t size = PySequence_Size(value.ptr());
    if (size < 0) throw py::error_already_set();
    if (size != 2) {
      raise(PyExc_ValueError, "tensor_name_to_range gives '" + name + "' " + std::to_string(size) +
                                  " numbers: give a 2-tuple (or list) of the tensor's min and max");
    }
    ranges[npu_ir_common::TensorUid::onnx(name)] = {low, high};
  }
  return ranges;
}

std::optional<bool> with_quantize_of(py::handle value) {
  if (value.is_none()) return std::nullopt;
  if (!PyBool_Check(value.ptr())) argument_error("with_quantize", value, "PyBool");
  return value.ptr() == Py_True;
}

std::optional<std::vector<uint64_t>> positions_of(py::handle value) {
  if (value.is_none()) return std::nullopt;
  if (PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, "argument 'normalized_pixel_outputs': Can't extract `str` to `Vec`");
  }
  if (!PySequence_Check(value.ptr())) argument_error("normalized_pixel_outputs", value, "Sequence");
  std::vector<uint64_t> positions;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    if (!PyLong_Check(item.ptr()) && !PyIndex_Check(item.ptr())) argument_error("normalized_pixel_outputs", item, "int");
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    unsigned long long p = PyLong_AsUnsignedLongLong(index.ptr());
    if (p == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // Python's own words ("can't convert negative int to unsigned") name neither the argument nor the value.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      PyErr_Clear();
      raise(PyExc_OverflowError, "argument 'normalized_pixel_outputs': " + py::str(index).cast<std::string>() +
                                     " is no output position: give positions in the model's output list, from 0");
    }
    positions.push_back(p);
  }
  return positions;
}

}  // namespace

namespace {

// The names of keep_float: node names or op types, as strings.
std::vector<std::string> keep_float_of(py::handle value) {
  std::vector<std::string> names;
  if (value.is_none()) return names;
  // One string is one name ("Softmax"), not a sequence of letters.
  if (PyUnicode_Check(value.ptr())) return {value.cast<std::string>()};
  if (!PySequence_Check(value.ptr())) argument_error("keep_float", value, "Sequence");
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    if (!PyUnicode_Check(item.ptr())) argument_error("keep_float", item, "PyString");
    names.push_back(item.cast<std::string>());
  }
  return names;
}

// Both quantize and quantize_keeping_float: the arguments converted in the order they are given.
py::object quantized(py::object model_arg, py::object tensor_name_to_range, py::object keep_float_arg,
                     py::object with_quantize, py::object normalized_pixel_outputs, py::object input_shapes) {
  // A path's file is read into pages that its decoding gives back, never held beside the model.
  ModelArgument given = model_argument_of(model_arg);
  auto entries = range_entries_of(tensor_name_to_range);
  const std::vector<std::string> keep_float_names = keep_float_of(keep_float_arg);
  std::optional<bool> keep_quantize = with_quantize_of(with_quantize);
  std::optional<std::vector<uint64_t>> pixel_outputs = positions_of(normalized_pixel_outputs);
  npu_quantizer::GivenRanges ranges = ranges_of(entries);
  const InputShapeList shapes = input_shapes_of(input_shapes);
  // Bytes given as they are stay the caller's and are read again for the texts that name nodes. A
  // path, a message or shapes give the inferred model decoded, never encoded and decoded again (its
  // bytes and their decoding were each one more copy of the weights at the peak); those texts read
  // its description, which holds no large weights (names, types and shapes are all they read).
  const bool as_given = PyBytes_Check(model_arg.ptr()) && shapes.empty();
  npu_onnx::ModelProto proto =
      as_given ? decoded_model(given.bytes) : inferred_model(model_arg, std::move(given), shapes, false);
  // A path or a message had its IR version and weights checked with the rest of the model; bytes are
  // imported as they are, and a weight shorter than its dims would reach the import, an IR version
  // ONNX Runtime cannot read the host models of the nodes left to it. (An opset newer than its own is
  // the import's to read; a node left to ONNX Runtime under one is refused at the run, by name.)
  if (as_given) {
    runtime_errors([&] {
      npu_quantizer::check_ir_version_readable(proto);
      if (proto.graph) npu_onnx::check_stored_value_data(*proto.graph);
    });
  }
  std::optional<npu_onnx::ModelProto> again;  // decoded at most once, by the first text that names a node
  if (!as_given) again = npu_onnx::described_copy(proto, npu_onnx::ConstantValues::LeftOut);
  std::uint64_t weight_bytes = 0;  // of the float model, which the graph made leaves freed
  if (proto.graph) {
    for (const npu_onnx::TensorProto& t : proto.graph->initializer) weight_bytes += t.raw_data.size();
  }
  npu_ir::KeepFloat keep_float;
  if (!keep_float_names.empty() && proto.graph) {
    // Read against the model as given before any simplification (a folded model records them):
    // a name of a node removed there is taken, and the caller is told that nothing needs keeping.
    keep_float = runtime_errors([&] { return npu_ir::checked_keep_float(proto, keep_float_names, "keep_float"); });
    for (const std::string& line : npu_ir::keep_float_removed_lines(proto, keep_float_names)) {
      warn("keep_float: " + line);
    }
  }
  // The model as given is imported unsimplified: a ConvTranspose it reads otherwise than ONNX Runtime is
  // said before the work (a folded model has none left).
  for (const npu_onnx::OddTransposePadding& odd : npu_onnx::odd_transpose_paddings(proto)) {
    warn(npu_onnx::odd_transpose_padding_warning(odd, "fold the model first (fold_onnx_constants)"));
  }
  // A MaxPool window wholly in the padding holds the lowest float on ONNX Runtime: a range of its output that
  // takes it in leaves the output's other values at about 0. Inside a body the range is of what the node holding it
  // gives out.
  for (const npu_onnx::EmptyPoolWindow& empty : npu_onnx::empty_max_pool_windows(proto)) {
    const std::vector<std::string> own{empty.output};
    const std::vector<std::string>& outputs = empty.where.empty() ? own : empty.holder_outputs;
    if (std::any_of(outputs.begin(), outputs.end(), [&](const std::string& output) {
          const auto range = ranges.find(npu_ir_common::TensorUid::onnx(output));
          return range != ranges.end() && range->second.first <= -1e38;
        })) {
      warn(npu_onnx::empty_max_pool_window_warning(empty));
    }
  }
  std::shared_ptr<HostRun> host = host_run_of(proto, !shapes.empty());
  RangeCoverage coverage;
  GilPoll poll;
  // The bytes object is immutable and held here: read again without the GIL when a check fails.
  const std::span<const uint8_t> model_view =
      as_given ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(given.bytes.ptr())),
                                          static_cast<size_t>(PyBytes_GET_SIZE(given.bytes.ptr())))
               : std::span<const uint8_t>();
  const auto again_graph = [&]() -> const npu_onnx::GraphProto* {
    if (!again) again = decoded_model(given.bytes);
    return again->graph ? &*again->graph : nullptr;
  };
  // The model is decoded once for the first graph; a second graph (a float tensor without a range
  // that the NPU would read or write keeps its nodes on ONNX Runtime in float, as the warning of it
  // says) decodes it again once the first is dropped, rather than hold it beside the first graph.
  bool proto_taken = false;  // by the first import
  const auto quantized_keeping = [&](const npu_ir::KeepFloat& keep, RangeCoverage& covered) {
    if (proto_taken) proto = as_given ? decoded_model(given.bytes) : inferred_model(model_arg, model_argument_of(model_arg), shapes, false);
    proto_taken = true;
    return runtime_errors([&] {
      // Without the GIL (everything here is C++ of this call's own), taken back between passes.
      py::gil_scoped_release nogil;
      npu_ir::OnnxImport imported = npu_ir::import_onnx_graph(npu_ir::prepare_onnx_model(std::move(proto)), keep);
      try {
        // Ctrl-C lands between passes; the graph is this call's own, so nothing of the caller changes.
        quantize_graph(imported.graph, ranges, keep_quantize, pixel_outputs, &covered, [&] { poll(check_signals); });
      } catch (const npu::Error& e) {
        // The node an operator came from is named from the model, in place of the operator (its listing).
        if (auto said = npu_ir::node_named_report(e, again ? *again : npu_onnx::ModelProto::decode(model_view))) throw *said;
        throw;
      }
      return imported;
    });
  };
  GraphObject result = runtime_errors([&] {
    npu_ir::OnnxImport imported = npu_eval::quantize_keeping_unranged(keep_float, quantized_keeping, again_graph, coverage);
    py::gil_scoped_release nogil;
    auto placement = std::make_shared<const Placement>(
        placement_of(imported.graph, imported.fallback_hints, imported.shape_loss, imported.second_generation));
    GraphObject graph(std::move(imported.graph));
    graph.placement = std::move(placement);
    graph.host = host;
    const CalibrationDigests digests = calibration_samples_of(ranges);
    graph.ranges = std::make_shared<const QuantizedRanges>(QuantizedRanges{ranges, digests.samples, digests.rows});
    return graph;
  });
  // The float model's weights and the passes' tensors, freed into the heap, would stay resident
  // under what the caller does next (the main job writes the graph's bytes beside it).
  npu_utils::give_back_freed_heap(weight_bytes);
  // Inputs left with open dims put every operator their shapes reach on ONNX Runtime, which the
  // graph made at the Calibrator's input_shapes would not: said now, not first in placement(). The
  // count is of every operator of unknown shape, some of which (behind a NonZero, say) no
  // input_shapes would place, so the open inputs are named as one cause.
  if (const std::size_t unknown = result.placement->unknown_shape_operators(); unknown > 0 && host) {
    if (const std::string open = open_input_dims(*host); !open.empty()) {
      warn(std::to_string(unknown) + " of " + std::to_string(result.placement->operators) +
           " operators of the graph stay on ONNX Runtime, their shapes unknown before they run, some for inputs left "
           "open: " + open);
    }
  }
  // What the host model cannot compute, decided now on the placed operators; their nodes are
  // looked up in the model, decoded again for the few graphs that have such an operator.
  std::vector<npu_eval::HostRefusal> refused = npu_eval::host_refusals(*result.graph, nullptr);
  if (!refused.empty()) refused = npu_eval::host_refusals(*result.graph, again_graph());
  // The NPU takes such an operator, but nothing that runs the graph here can check it: said now, with
  // the node and what keeps it on ONNX Runtime, not first when run_on_host or evaluate fails on it.
  for (const npu_eval::HostRefusal& r : refused) {
    warn(npu_eval::host_refusal_warning(r, r.keep().empty() ? "" : python_keep_advice(r.keep())));
  }
  result.refusals = std::make_shared<const std::vector<npu_eval::HostRefusal>>(std::move(refused));
  // A listed output the pass leaves as it was is otherwise found only in its type.
  if (pixel_outputs) {
    std::vector<PixelOutputLeft> left = pixel_outputs_left(*result.graph, *pixel_outputs);
    for (PixelOutputLeft& l : left) {
      l.unranged = std::binary_search(coverage.unranged.begin(), coverage.unranged.end(), l.name);
    }
    // Only an output an ONNX Runtime operator writes is named by its node, and one that stays an
    // integer by its type in the model.
    const std::string float_name(npu_ir_common::ElementType::float32().short_name());
    for (const PixelOutputLeft& l : left) {
      warn(pixel_output_note(l, l.on_host.empty() && l.type == float_name ? nullptr : again_graph()));
    }
    for (const std::string& note : pixel_output_range_notes(*result.graph, *pixel_outputs, ranges)) warn(note);
    // The model is decoded again only for a graph that gives out one tensor twice.
    const auto& outs = result.graph->outputs();
    if (std::set<npu_ir_common::TensorIndex>(outs.begin(), outs.end()).size() < outs.size()) {
      for (const std::string& note : pixel_output_sharing_notes(*result.graph, *pixel_outputs, again_graph())) warn(note);
    }
  }
  // An input only ONNX Runtime reads keeps float32 where the caller asked for codes.
  if (keep_quantize == false) {
    for (const std::string& name : inputs_left_float(*result.graph)) warn(input_left_float_note(name, again_graph()));
  }
  std::vector<std::string> nested_named;  // names of values inside nested graphs, with their node
  // A value of the main graph that nothing reads (a Split's unused part) leaves no tensor in the
  // graph, yet it is the model's: the Calibrator gives it a range as it does every node output. So
  // is an initializer the import folds in or drops (a Reshape's target, one nothing reads).
  if (!coverage.unmatched.empty()) {
    if (const npu_onnx::GraphProto* g = again_graph()) {
      std::set<std::string> values;
      npu_onnx::detail::for_each_defined_value(*g, [&](const std::string& v) { values.insert(v); });
      std::erase_if(coverage.unmatched, [&](const std::string& name) { return values.contains(name); });
      // A value inside an If's, Loop's or Scan's graphs runs on ONNX Runtime in float with its node: the
      // model has it, its range is of no use. By the node holding it at the top.
      std::map<std::string, std::string> inside;
      for (const npu_onnx::NodeProto& n : g->node) {
        npu_onnx::detail::for_each_nested_value(n, [&](const std::string& v) { inside.emplace(v, npu_onnx::node_text(n)); });
      }
      for (const std::string& name : coverage.unmatched) {
        if (const auto it = inside.find(name); it != inside.end()) {
          nested_named.push_back(npu_utils::single_quoted(name) + " (inside " + it->second + ")");
        }
      }
      std::erase_if(coverage.unmatched, [&](const std::string& name) { return inside.contains(name); });
    }
  }
  // Ranges that leave tensors out still give a graph (those tensors stay float), so the caller is
  // told which: an empty or partial range dictionary is otherwise silent.
  if (!coverage.unmatched.empty()) {
    warn("tensor_name_to_range names " + npu_eval::count_text(coverage.unmatched.size(), "tensor") +
         " the model does not have, which " + (coverage.unmatched.size() == 1 ? "is" : "are") + " ignored: " +
         joined(coverage.unmatched));
  }
  if (!nested_named.empty()) {
    std::string names;
    for (const std::string& n : nested_named) names += (names.empty() ? "" : ", ") + n;
    warn("tensor_name_to_range names " + npu_eval::count_text(nested_named.size(), "tensor") + " inside the graphs of If, "
         "Loop or Scan nodes, which run on ONNX Runtime in float with their node, so their ranges are ignored: " + names);
  }
  // A QDQ model's output given a range takes it in place of the model's quantization: calibrated,
  // such outputs are off the grid ONNX Runtime's run of the model keeps them on.
  if (!coverage.ranged_model_outputs.empty()) {
    std::string outputs;
    std::vector<std::string> left_out;
    for (const RangeCoverage::ModelQuantized& m : coverage.ranged_model_outputs) {
      outputs += (outputs.empty() ? "'" : ", '") + m.name + "' (the model's scale " +
                 npu_utils::display_f32(static_cast<float>(m.scale)) + ")";
      left_out.push_back(m.name);
      left_out.insert(left_out.end(), m.quantized_from.begin(), m.quantized_from.end());
    }
    warn("tensor_name_to_range gives a range to " + npu_eval::count_text(coverage.ranged_model_outputs.size(), "output") +
         " that a DequantizeLinear of the model writes, which takes the place of the model's own "
         "quantization: " + outputs + "; their values leave the model's grid, on which ONNX Runtime's run of the model "
         "keeps them: to keep the model's quantization, leave out of the ranges " + joined(left_out));
  }
  if (!coverage.unranged.empty()) {
    warn("tensor_name_to_range gives no range for " + npu_eval::count_text(coverage.unranged.size(), "float tensor") +
         " of the model, which " + (coverage.unranged.size() == 1 ? "stays" : "stay") + " float: " +
         joined(coverage.unranged));
  }
  return py::cast(std::move(result));
}

py::object quantize(py::object model, py::object tensor_name_to_range, py::object with_quantize,
                    py::object normalized_pixel_outputs, py::object input_shapes) {
  return quantized(std::move(model), std::move(tensor_name_to_range), py::none(), std::move(with_quantize),
                   std::move(normalized_pixel_outputs), std::move(input_shapes));
}

// _check_keep_float(model, names, what, unfolded=None): refuses, as quantize_keeping_float's keep_float does,
// names that are neither a node name nor an op type of the model, before a tool calibrates it (what: the
// option); with the model before its folding, a name the folding removed is said so.
void check_keep_float(py::object model, py::object names, const std::string& what, py::object unfolded) {
  const std::vector<std::string> given = keep_float_of(names);
  npu_onnx::ModelProto proto = decoded_model_of(model);
  if (!proto.graph) return;
  std::optional<npu_onnx::ModelProto> before;
  if (!unfolded.is_none()) before = decoded_model_of(unfolded);
  runtime_errors([&] { npu_ir::checked_keep_float(proto, given, what, before ? &*before : nullptr); });
}

// _check_model(model, folder): refuses, as the calibrator does, a model the bundled ONNX Runtime
// cannot read, before a tool spends time on it (shape inference, samples); with the model's folder
// (a model to be folded), a Constant's value in a file there passes, as folding reads it; and an
// output no node computes, which every calibration refuses.
void check_model(py::object model, py::object folder) {
  npu_onnx::ModelProto proto = decoded_model_of(model);
  const std::optional<std::filesystem::path> from = model_folder_of(model, folder);
  runtime_errors([&] {
    npu_quantizer::check_ir_version_readable(proto);
    npu_quantizer::check_opsets_readable(proto);
    npu_onnx::check_model_for_runtime(proto, from);
    // What every method's Calibrator would refuse, said once.
    npu_quantizer::check_outputs_computed(proto);
  });
}

// _check_settings(model=None): refuses, before a tool's first method, what every method's quantize
// would refuse of the settings after its calibration (quorvia_quantizer::check_settings_for); without
// a model, the configurations alone, which a tool checks before it reads one.
void check_settings(py::object model) {
  const npu_onnx::ModelProto proto = model.is_none() ? npu_onnx::ModelProto{} : decoded_model_of(model);
  runtime_errors([&] { quorvia_quantizer::check_settings_for(proto); });
}

// _fix_input_shapes(model, shapes) -> bytes: the tools' --input-shape, [(name, [dims])] in the order
// given (npu_onnx::fix_input_shapes), so that the main job fixes a model as npu_eval does.
py::bytes fix_input_shapes(py::object model, py::object given) {
  if (!PySequence_Check(given.ptr())) argument_error("shapes", given, "Sequence");
  npu_onnx::InputShapes shapes;
  for (py::handle entry : py::reinterpret_borrow<py::sequence>(given)) {
    if (!PySequence_Check(entry.ptr()) || PySequence_Size(entry.ptr()) != 2) argument_error("shapes", entry, "(str, [int])");
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(entry);
    if (!PyUnicode_Check(pair[0].ptr()) || !PySequence_Check(pair[1].ptr())) argument_error("shapes", entry, "(str, [int])");
    std::vector<std::uint64_t>& dims = shapes.emplace_back(pair[0].cast<std::string>(), std::vector<std::uint64_t>{}).second;
    for (py::handle d : py::reinterpret_borrow<py::sequence>(pair[1])) {
      if (!PyLong_Check(d.ptr())) argument_error("shapes", d, "int");
      const unsigned long long v = PyLong_AsUnsignedLongLong(d.ptr());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
      dims.push_back(v);
    }
  }
  npu_onnx::ModelProto proto = decoded_model_of(model);
  const npu_onnx::Bytes fixed = runtime_errors([&] {
    npu_onnx::fix_input_shapes(proto, shapes);
    return proto.encode_to_vec();
  });
  return py::bytes(reinterpret_cast<const char*>(fixed.data()), fixed.size());
}

// _check_made_constants(model): npu_onnx::check_made_constant_bytes, after shape inference.
void check_made_constants(py::object model) {
  npu_onnx::ModelProto proto = decoded_model_of(model);
  runtime_errors([&] { npu_onnx::check_made_constant_bytes(proto); });
}

// _model_refusal(model) -> str | None: why bytes are no ONNX model, in the tools' words (what
// npu_eval says of such a file, what to give included), or None for a model with a graph; so that
// the main job reads a model without a second decoder of its own.
py::object model_refusal(py::object model) {
  const py::bytes bytes = model_bytes_of(model);
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
                                      static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  bool graph = false;
  try {
    py::gil_scoped_release nogil;  // the bytes object is immutable and held here
    graph = npu_onnx::DeferredModel::decode(data).model.graph.has_value();  // the weights left in the bytes
  } catch (const npu_utils::proto::DecodeError&) {
    return py::str(npu_onnx::undecodable_model_text(data));
  }
  if (!graph) return py::str("it holds no graph");
  return py::none();
}

// _graph_inputs(model) -> [(name, elem_type, dims, initialized)]: the graph's inputs in order, the
// DataType number of a tensor's elements (0 for another type), its dims (0 for one without a value)
// and whether an initializer gives it a value; from a decoding that leaves the weights in the bytes.
py::list graph_inputs(py::object model) {
  const py::bytes given = model_bytes_of(model);
  const npu_onnx::DeferredModel deferred = deferred_model(given);
  const npu_onnx::ModelProto& proto = deferred.model;
  py::list out;
  if (!proto.graph) return out;
  std::unordered_set<std::string_view> initialized;
  for (const auto& init : proto.graph->initializer) initialized.insert(init.name);
  for (const auto& in : proto.graph->input) {
    const npu_onnx::Tensor* t = in.type && in.type->value ? std::get_if<npu_onnx::Tensor>(&*in.type->value) : nullptr;
    py::list dims;
    if (t && t->shape) {
      for (const auto& d : t->shape->dim) {
        const std::int64_t* value = d.value ? std::get_if<std::int64_t>(&*d.value) : nullptr;
        dims.append(value ? *value : 0);
      }
    }
    out.append(py::make_tuple(in.name, t ? t->elem_type : 0, dims, initialized.count(in.name) != 0));
  }
  return out;
}

// _check_static_inputs(model, ranges=None, given=None, fold=False, folder=None):
// npu_onnx::check_static_inputs, after shape inference; for a model read with the ranges file
// `ranges`, of the model `given` (before its shapes and folding), the file's dims are the fix where
// it tells them, else the words that it does not (npu_eval::refuse_open_inputs_of_ranges_file).
// With `data` (the --calibration-data and --evaluation-data given, each None or the option's text),
// the dims their files fix are the fix (npu_eval::npy_data_dims), or the files that disagree are named.
void check_static_inputs(py::object model, py::object ranges, py::object given, bool fold, py::object folder,
                         py::object calibration_data, py::object evaluation_data) {
  npu_onnx::ModelProto proto = decoded_model_of(model);
  const auto paths = [](py::handle option) {
    return option.is_none() ? std::vector<std::string>{} : npu_utils::split_list_option(py::cast<std::string>(option));
  };
  const std::vector<std::vector<std::string>> data{paths(calibration_data), paths(evaluation_data)};
  runtime_errors([&] {
    try {
      npu_onnx::check_static_inputs(proto);
    } catch (const npu::Error&) {
      if (ranges.is_none() && (!data[0].empty() || !data[1].empty())) {
        const npu_eval::DataDims dims = npu_eval::npy_data_dims(proto, data);
        if (dims.dims || !dims.differ.empty()) {
          npu_onnx::check_static_inputs(proto, dims.dims.value_or(npu_eval::InputShapes{}),
                                        npu_eval::data_dims_text(!data[0].empty(), !data[1].empty()), dims.differ);
        }
        throw;
      }
      if (ranges.is_none() || given.is_none()) throw;
      const std::string path = py::cast<std::string>(ranges);
      std::optional<std::filesystem::path> from;
      if (!folder.is_none()) from = py::cast<std::string>(folder);
      npu_eval::refuse_open_inputs_of_ranges_file(
          path, decoded_model_of(given, "given"), fold, from,
          [&](const npu_eval::InputShapes& dims, std::string_view dims_from, std::string_view untold) {
            npu_onnx::check_static_inputs(proto, dims, dims_from, {}, untold);
          });
      throw;
    }
  });
}

// _check_fed_inputs(model): refuses an input of a type the calibrator does not feed, in npu_eval's
// words (npu_eval::model_inputs), so that the main job says it as npu_eval does.
void check_fed_inputs(py::object model) {
  npu_onnx::ModelProto proto = decoded_model_of(model);
  runtime_errors([&] { npu_eval::model_inputs(proto); });
}

// Python bytes of `length` bytes, written by `write` into their storage.
template <class Write>
py::bytes written_bytes(std::uint64_t length, const Write& write) {
  if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  py::bytes out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
  if (!out) throw py::error_already_set();
  write(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr())), length));
  return out;
}

// The model's encoding as Python bytes, written straight into them as the model gives up each weight
// written: a large one's weights are held about once between the two (before, the model and its
// encoding, then the encoding and the bytes).
py::bytes bytes_of(npu_onnx::ModelProto model) {
  return written_bytes(model.encoded_len(), [&](std::span<std::uint8_t> out) { npu_onnx::encode_releasing_values(model, out); });
}

// _infer_shapes(model) -> bytes: ONNX shape inference as npu_eval runs it (Einsum outputs, which
// the library leaves open, described too), so that the main job calibrates the model npu_eval does.
// The large initializer values stay in the caller's bytes and are written from there into the
// result, so that the weights are held twice at most (the caller's and the result), not three
// times (beside those, a decoded model or its encoding).
py::bytes infer_shapes(py::object model) {
  const py::bytes given = model_bytes_of(model);
  npu_onnx::DeferredModel deferred = deferred_model(given);
  std::vector<npu_onnx::DeferredModel::PendingValue> apart = deferred.pending;
  npu_onnx::ModelProto inferred =
      runtime_errors([&] { return npu_onnx::infer_onnx_shapes(std::move(deferred), false, 0, true); });
  // Inference fills the values in and keeps the initializers in place; a value found elsewhere stays
  // in the model.
  std::erase_if(apart, [&](const npu_onnx::DeferredModel::PendingValue& v) {
    if (!inferred.graph || v.initializer >= inferred.graph->initializer.size()) return true;
    npu_onnx::Bytes& raw = inferred.graph->initializer[v.initializer].raw_data;
    if (!std::equal(raw.begin(), raw.end(), v.raw_data.begin(), v.raw_data.end())) return true;
    npu_onnx::Bytes().swap(raw);
    return false;
  });
  return written_bytes(npu_onnx::values_encoded_len(inferred, apart),
                       [&](std::span<std::uint8_t> out) { npu_onnx::encode_with_values(inferred, apart, out); });
}

// A Constant's value in an external file is read from `folder`, or from the folder of a model given
// as a path; a model given as bytes has none, and such a Constant is refused naming it.
npu_onnx::ConstantFolding folded(py::object model, py::object folder = py::none()) {
  npu_onnx::ModelProto proto = decoded_model_of(model);
  const std::optional<std::filesystem::path> from = model_folder_of(model, folder);
  return runtime_errors([&] { return npu_onnx::fold_onnx_constants(std::move(proto), from); });
}

// _read_external_constants(model, folder) -> bytes: the model with each Constant's value kept in an
// external file read into it from the model's folder, as folding reads it, for a tool that runs the
// model as given (--no-fold); without a folder such a Constant is refused.
py::bytes read_external_constants(py::object model, py::object folder) {
  npu_onnx::ModelProto proto = decoded_model_of(model);
  const std::optional<std::filesystem::path> from = model_folder_of(model, folder);
  return bytes_of(runtime_errors([&] {
    npu_onnx::check_model_for_runtime(proto, from);
    if (from) npu_onnx::read_external_constants(proto, *from);
    return std::move(proto);
  }));
}

// fold_onnx_constants(model): the model with its constant subgraphs folded into initializers.
py::bytes fold_onnx_constants(py::object model) { return bytes_of(folded(model).model); }

// _folding(model, folder): the folded model and what folding did, with the line the tools print.
py::dict folding(py::object model, py::object folder) {
  npu_onnx::ConstantFolding f = folded(model, folder);
  py::dict kinds;
  for (const auto& [kind, n] : f.kinds) kinds[py::str(kind)] = n;
  py::dict result;
  result["model"] = bytes_of(std::move(f.model));  // what follows reads the rest of f alone
  result["folded"] = f.folded;
  result["kinds"] = kinds;
  result["initializers"] = f.initializers;
  result["removed"] = f.removed;
  result["line"] = npu_onnx::folding_line(f);
  return result;
}

}  // namespace

GraphObject::GraphObject(npu_ir::Graph&& graph) : graph(std::make_unique<npu_ir::Graph>(std::move(graph))) {}
GraphObject::GraphObject(GraphObject&&) noexcept = default;
GraphObject& GraphObject::operator=(GraphObject&&) noexcept = default;
GraphObject::~GraphObject() = default;

void register_quantize(py::module_& m) {
  append_to_all(m, "quantize");
  m.def("quantize", &quantize, py::arg("model"), py::arg("tensor_name_to_range"), py::arg("with_quantize") = py::none(),
        py::arg("normalized_pixel_outputs") = py::none(), py::kw_only(), py::arg("input_shapes") = py::none(), kDoc);
  // The module's further names stay outside __all__, which holds its seven fixed names only.
  m.def("quantize_keeping_float", &quantized, py::arg("model"), py::arg("tensor_name_to_range"), py::arg("keep_float"),
        py::arg("with_quantize") = py::none(), py::arg("normalized_pixel_outputs") = py::none(), py::kw_only(),
        py::arg("input_shapes") = py::none(), kKeepingFloatDoc);
  m.def("_check_keep_float", &check_keep_float, py::arg("model"), py::arg("names"), py::arg("what") = "keep_float",
        py::arg("unfolded") = py::none(),
        "_check_keep_float(model, names, what='keep_float', unfolded=None)\n--\n\nRefuses, naming them, the names that are "
        "neither a node name nor an op type of the model; with the model before its folding, a name only it has as one the "
        "folding removed.");
  m.def("_escaped", &npu_utils::escaped, py::arg("text"), py::arg("quote") = '\'',
        "_escaped(text, quote=\"'\")\n--\n\nThe text as the library quotes a name between `quote` marks in a one-line message: "
        "line ends and\nother control characters, the backslash and `quote` escaped.");
  // The main job's path checks, the tools' own: paths as bytes, so that a name that is not UTF-8 reaches them whole.
  m.def("_written_through_links", [](const std::string& path) -> py::object {
          const std::optional<std::string> reached = npu_utils::written_through_links(path);
          if (!reached) return py::none();
          return py::bytes(*reached);
        }, py::arg("path"),
        "_written_through_links(path)\n--\n\nThe file (bytes) a write to `path` reaches, links followed; None for links "
        "that lead back to themselves.");
  m.def("_file_path_refusal", [](const std::string& path) { return npu_utils::file_path_refusal(path); },
        py::arg("path"),
        "_file_path_refusal(path)\n--\n\nWhy no file can be written at `path` (bytes), told before the work that would "
        "write it; None where it may be.");
  m.def("_name_max", [](const std::string& folder) { return npu_utils::name_max(folder); }, py::arg("folder"),
        "_name_max(folder)\n--\n\nThe longest file name in bytes the file system of `folder` (bytes) takes; None where "
        "it states no bound.");
  m.def("_part_name_start", [](const std::string& name, std::optional<std::size_t> limit, std::size_t extra) {
          return py::bytes(npu_utils::part_name_start(name, limit, extra));
        }, py::arg("name"), py::arg("limit"), py::arg("extra"),
        "_part_name_start(name, limit, extra)\n--\n\nThe start a temporary beside a file named `name` (bytes) keeps of "
        "that name, in a folder whose names take at most `limit` bytes (None: no bound), with `extra` bytes after it.");
  m.def("_umask", [] { return static_cast<unsigned>(npu_utils::current_umask()); },
        "_umask()\n--\n\nThe process's umask, read without setting it.");
  m.def("_split_list_option", [](std::string_view text) {
          py::list entries;
          for (const std::string& e : npu_utils::split_list_option(text)) entries.append(py::str(e));
          return entries;
        }, py::arg("text"),
        "_split_list_option(text)\n--\n\nThe entries of a list option's value as the tools read it (--keep-float a,b): split at "
        "its commas,\nwhere \\, stands for a comma inside an entry and \\\\ for a backslash.");
  m.def("_list_option_text", [](const py::sequence& entries) {
          std::vector<std::string> texts;
          for (const py::handle e : entries) texts.push_back(e.cast<std::string>());
          return npu_utils::list_option_text(texts);
        }, py::arg("entries"),
        "_list_option_text(entries)\n--\n\nThe entries as one list option's value that _split_list_option reads back: joined "
        "by commas,\ntheir own commas and backslashes escaped.");
  m.def("_check_model", &check_model, py::arg("model"), py::arg("folder") = py::none(),
        "_check_model(model, folder=None)\n--\n\nRefuses a model the bundled ONNX Runtime cannot read; with the model's folder\n"
        "(a model to be folded), a Constant's value kept in a file inside it passes. An\n"
        "output that no node computes is refused, as every calibration refuses it.");
  m.def("_check_settings", &check_settings, py::arg("model") = py::none(),
        "_check_settings(model=None)\n--\n\nRefuses the hardware and compiler configurations that cannot be made, and a\n"
        "permute_input whose count is not that of the model's inputs or that names an input no\n"
        "node reads, as every quantize of it would.");
  m.def("_read_external_constants", &read_external_constants, py::arg("model"), py::arg("folder") = py::none(),
        "_read_external_constants(model, folder=None)\n--\n\nThe model with each Constant's value kept in a file of its\n"
        "folder read into it, as folding reads it (the model run as given).");
  m.def("_fix_input_shapes", &fix_input_shapes, py::arg("model"), py::arg("shapes"),
        "_fix_input_shapes(model, shapes)\n--\n\nThe model with the dims of the inputs [(name, [dims])] names fixed, each "
        "fixed\nsymbol wherever the graph declares it (the tools' --input-shape).");
  m.def("_check_made_constants", &check_made_constants, py::arg("model"),
        "_check_made_constants(model)\n--\n\nRefuses a model, shapes inferred, whose nodes make more values from constants alone than\n"
        "the tools hold for them, naming the largest.");
  m.def("_model_refusal", &model_refusal, py::arg("model"),
        "_model_refusal(model)\n--\n\nWhy the bytes are no ONNX model, in the tools' words, or None for a model with a\n"
        "graph.");
  m.def("_graph_inputs", &graph_inputs, py::arg("model"),
        "_graph_inputs(model)\n--\n\nThe graph's inputs as [(name, elem_type, dims, initialized)]: the element type's\n"
        "ONNX DataType number (0 for no tensor), the dims (0 for one without a value) and whether\n"
        "an initializer gives the input a value.");
  m.def("_check_static_inputs", &check_static_inputs, py::arg("model"), py::arg("ranges") = py::none(),
        py::arg("given") = py::none(), py::arg("fold") = false, py::arg("folder") = py::none(),
        py::arg("calibration_data") = py::none(), py::arg("evaluation_data") = py::none(),
        "_check_static_inputs(model, ranges=None, given=None, fold=False, folder=None, calibration_data=None, "
        "evaluation_data=None)\n--\n\nRefuses, in one "
        "message, the inputs left with unknown dimensions; read with the ranges\nfile `ranges` (of the model `given` "
        "before its shapes, folded when `fold`,\nits external values in `folder`), with the dims the file was "
        "calibrated at as the\nfix where it tells them; with the .npy data options' texts `calibration_data` and\n"
        "`evaluation_data`, with the dims their files fix, or the files that disagree named.");
  m.def("_check_fed_inputs", &check_fed_inputs, py::arg("model"),
        "_check_fed_inputs(model)\n--\n\nRefuses an input, inputs static, of an element type the calibrator does not feed, with\n"
        "what to give in its place.");
  m.def("_infer_shapes", &infer_shapes, py::arg("model"),
        "_infer_shapes(model)\n--\n\nThe model with ONNX's shape inference run on it, as npu_eval runs it.");
  m.def("fold_onnx_constants", &fold_onnx_constants, py::arg("model"),
        "fold_onnx_constants(model)\n--\n\nThe ONNX model (bytes, a path or an onnx.ModelProto) with every constant subgraph\n"
        "computed once, as ONNX Runtime computes it, and replaced by initializers (Shape and Size\n"
        "of tensors of known shape too), then Max/Min of a constant made Clip, inference Dropouts\n"
        "removed, Slices of attributes and Upsamples given their opset-10 forms (a Resize), a Gather's\n"
        "one constant Int64 index made Int32 and a ConvTranspose's output_shape of an odd total\n"
        "padding the pads ONNX Runtime derives from it: the same outputs on ONNX\n"
        "Runtime, bit for bit, and more operators for the NPU. Dynamically quantized Conv and MatMul\n"
        "(DynamicQuantizeLinear, ConvInteger or MatMulInteger, Cast, Mul by the scales) become float\n"
        "ones of the dequantized weights, whose outputs differ by the activations' rounding only:\n"
        "compare with the model as given. A Constant's value kept in an external\n"
        "file is read from the folder of a model given as a path (only from inside it). Returns the\n"
        "folded model's bytes.");
  m.def("_folding", &folding, py::arg("model"), py::arg("folder") = py::none(),
        "_folding(model, folder=None)\n--\n\nfold_onnx_constants with what it did: the model, the operators folded (by kind), the\n"
        "initializers made, the unread operators removed and the line the tools print.");
}

}  // namespace quorvia_quantizer::py_module
