// The tools' sample data for the main job: the .npy reader and the memory bound npu_eval uses, so
// that both tools take the same files and say the same things about them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings.h"
#include "host_inputs.h"
#include "npu_eval/host_run.h"
#include "npu_eval/models.h"
#include "npu_eval/samples.h"
#include "quorvia_quantizer/sample_data.h"

namespace quorvia_quantizer::py_module {

namespace {

using InputSpecs = std::vector<std::tuple<std::string, std::vector<std::uint64_t>, int>>;

// The readers' arguments: the paths, and the inputs as (name, dims, ONNX element type) in input order.
std::pair<std::vector<std::string>, std::vector<SampleInput>> sample_arguments(const InputSpecs& inputs,
                                                                                const std::vector<py::object>& path_args) {
  std::vector<std::string> paths;
  for (const py::object& path : path_args) paths.push_back(path_argument(path, "paths"));
  std::vector<SampleInput> specs;
  for (const auto& [name, dims, onnx_type] : inputs) {
    const auto type = sample_array_type(onnx_type);
    if (!type) raise(PyExc_ValueError, "input '" + name + "' has an element type samples do not hold");
    specs.push_back({name, dims, *type});
  }
  return {std::move(paths), std::move(specs)};
}

// _read_npy_samples(inputs, paths, count, taking_nan=False): each sample a list of one array per
// input. With `taking_nan`, NaN is taken as npu_eval takes it in evaluation samples (refused later
// only where the graph makes codes of it).
py::list read_npy_samples(const InputSpecs& inputs, const std::vector<py::object>& path_args,
                          std::optional<std::size_t> count, bool taking_nan) {
  const auto [paths, specs] = sample_arguments(inputs, path_args);
  const auto samples = runtime_errors([&] {
    std::vector<std::vector<SampleOrigin>> origins;
    return taking_nan ? quorvia_quantizer::read_npy_samples(specs, paths, count, origins)
                      : quorvia_quantizer::read_npy_samples(specs, paths, count);
  });
  py::list out;
  for (const auto& sample : samples) {
    py::list arrays;
    for (std::size_t i = 0; i < sample.size(); ++i) {
      std::vector<py::ssize_t> shape(specs[i].dims.begin(), specs[i].dims.end());
      py::array array(py::dtype(array_descr(specs[i].type)), shape);
      const auto bytes = sample[i].as_bytes();
      if (!bytes.empty()) std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
      arrays.append(array);
    }
    out.append(arrays);
  }
  return out;
}

// _evaluation_nan_refusal(graph, inputs, paths, count): what npu_eval says of the evaluation
// samples in those files for `graph` (the first NaN in an input the graph makes codes of, by
// sample, then input, named by its file and its place there), or None: the main job says it before
// it writes any file, where npu_eval would say it only after every method's files were written.
// The files are read one at a time, their samples looked at where they lie: the set is not held
// again beside the graph.
std::optional<std::string> evaluation_nan_refusal(py::object graph, const InputSpecs& inputs,
                                                  const std::vector<py::object>& path_args,
                                                  std::optional<std::size_t> count) {
  const std::vector<bool> coded = npu_eval::inputs_made_codes(*graph_of(graph).graph);
  if (std::none_of(coded.begin(), coded.end(), [](bool c) { return c; })) return std::nullopt;  // nothing to read
  const auto [paths, specs] = sample_arguments(inputs, path_args);
  return runtime_errors([&]() -> std::optional<std::string> {
    py::gil_scoped_release nogil;
    // The first found: the lowest sample, then the lowest input of it.
    std::optional<std::pair<std::size_t, std::size_t>> first;
    std::string said;
    quorvia_quantizer::inspect_npy_samples(
        specs, paths, count,
        [&](std::size_t input, const std::string& path, std::uint64_t in_file, std::size_t sample,
            std::span<const std::uint8_t> bytes) {
          if (input >= coded.size() || !coded[input] || (first && first->first <= sample)) return;
          const std::optional<std::string> found =
              quorvia_quantizer::non_finite_value(bytes, specs[input], quorvia_quantizer::NonFinite::NaN);
          if (!found) return;
          first.emplace(sample, input);
          said = path + ": sample " + std::to_string(in_file) + " (counted from 0) " + *found + ": " +
                 std::string(quorvia_quantizer::kNonFiniteRemedy);
        });
    if (!first) return std::nullopt;
    return said;
  });
}

void check_sample_bytes(const std::string& name, const std::vector<std::uint64_t>& dims, std::size_t width,
                        std::size_t count, bool shapes_given) {
  runtime_errors([&] { quorvia_quantizer::check_sample_bytes(name, dims, width, count, shapes_given); });
}

std::string sample_allocation_failure(const std::string& name, const std::vector<std::uint64_t>& dims,
                                      std::size_t width, std::size_t count, bool shapes_given) {
  return quorvia_quantizer::sample_allocation_failure(name, dims, width, count, shapes_given);
}

}  // namespace

void register_sample_data(py::module_& m) {
  // Outside __all__: the module's public names are fixed.
  m.def("_read_npy_samples", &read_npy_samples, py::arg("inputs"), py::arg("paths"), py::arg("count"),
        py::arg("taking_nan") = false,
        "_read_npy_samples(inputs, paths, count, taking_nan=False)\n--\n\nSamples from one .npy file or folder per "
        "input, as npu_eval reads them: its calibration samples, or with taking_nan its evaluation samples (NaN "
        "refused only where the graph makes codes of it).");
  m.attr("_SAMPLES_ASKED_FOR") = std::string(quorvia_quantizer::kSamplesAskedFor);
  m.def("_evaluation_nan_refusal", &evaluation_nan_refusal, py::arg("graph"), py::arg("inputs"), py::arg("paths"),
        py::arg("count"),
        "_evaluation_nan_refusal(graph, inputs, paths, count)\n--\n\nWhat npu_eval says of a NaN in the evaluation "
        "samples of those files that the graph makes codes of, or None.");
  m.def(
      "_generated_indices_text",
      [](py::bytes model, const std::string& which, const std::string& option) {
        const npu_onnx::ModelProto proto = decoded_model(model);
        const auto inputs = runtime_errors([&] { return npu_eval::model_inputs(proto); });
        return npu_eval::generated_indices_hint(proto, inputs, which, option);
      },
      py::arg("model"), py::arg("which"), py::arg("option"),
      "_generated_indices_text(model, which, option)\n--\n\nWhat a refused run of generated samples may be "
      "refusing: their integers in [1, 8) where an input gives a Gather's indices or a shape, sizes or axes (None "
      "without such an input); "
      "npu_eval says the same.");
  m.def(
      "_generated_values_text",
      [](py::bytes model, const std::string& option) {
        const npu_onnx::ModelProto proto = decoded_model(model);
        const auto inputs = runtime_errors([&] { return npu_eval::model_inputs(proto); });
        const npu_eval::GeneratedValues values = npu_eval::generated_values_text(proto, inputs, option);
        return py::make_tuple(values.kinds, values.images);
      },
      py::arg("model"), py::arg("option"),
      "_generated_values_text(model, option)\n--\n\nWhat generated samples hold for the model's kinds of input, "
      "and a clause (or '') naming its uint8 image inputs, whose generated values are no image's, with `option`; "
      "npu_eval's note says the same.");
  m.def("_check_sample_bytes", &check_sample_bytes, py::arg("name"), py::arg("dims"), py::arg("width"),
        py::arg("count"), py::arg("shapes_given") = true,
        "_check_sample_bytes(name, dims, width, count, shapes_given=True)\n--\n\nRefuses samples that would not fit "
        "the memory available to this process (advising smaller dims with --input-shape when `shapes_given`).");
  m.def("_sample_allocation_failure", &sample_allocation_failure, py::arg("name"), py::arg("dims"), py::arg("width"),
        py::arg("count"), py::arg("shapes_given") = true,
        "_sample_allocation_failure(name, dims, width, count, shapes_given=True)\n--\n\nThe text of samples whose "
        "allocation failed.");
}

}  // namespace quorvia_quantizer::py_module
