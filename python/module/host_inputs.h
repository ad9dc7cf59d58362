// What run_on_host shares with the module's other host-run functions: the Graph argument and the
// conversion of one sample's arrays.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graph_object.h"
#include "npu_eval/models.h"
#include "npu_ir_common/buffer.h"
#include "quorvia_quantizer/sample_data.h"

namespace quorvia_quantizer::py_module {

namespace py = pybind11;

// The Graph object `graph` holds; TypeError "argument 'graph': '<type>' object cannot be converted
// to 'Graph'" for any other object.
const GraphObject& graph_of(py::handle graph);

// One sample's arrays as buffers in input order: a list of one array per input in input order, or
// a dict by input name, each array (or NumPy scalar, for an input of no dims) of the input's
// element type and shape. TypeError or ValueError naming `argument`, the input and what came (a
// dict's name among `constants` as an input with a default value: sample_in_input_order).
// `shape_remedy`, when given, follows the text of an array of another shape (input, the array's dims).
using ShapeRemedy = std::function<std::string(const SampleInput&, const std::vector<std::uint64_t>&)>;
std::vector<npu_ir_common::Buffer> sample_of(const std::vector<SampleInput>& specs, py::handle inputs,
                                             const char* argument = "inputs",
                                             const std::vector<std::string>& constants = {},
                                             const ShapeRemedy& shape_remedy = {});

// The model's inputs with a default value (npu_quantizer::initializer_inputs of the model as given),
// which a sample's dict names apart from names that are no input.
std::vector<std::string> constant_inputs(const npu_eval::FloatModel& model);

// The dims the samples of `dataset` give the open inputs of the model `given` (npu_eval::data_dims,
// each sample of its input's dims): for a list or tuple of samples, each a list in input order or a
// dict by input name, of objects with a shape; nothing for another data set, which reading would
// use up (an iterator). Each sample is named "sample 2 of <argument>".
npu_eval::DataDims sample_data_dims(const npu_onnx::ModelProto& given, py::handle dataset, const char* argument);
// How the refusal of open inputs names those dims: "the dims of your samples".
inline constexpr const char* kSampleDimsText = "the dims of your samples";

// The samples of a data set (an iterable; a dict, one sample, is refused), each as sample_of
// converts it: an error names the sample by position ("sample 1 of samples: ..."), and a data set
// without a sample is refused. The one reader of every call that takes samples, the Calibrator's
// aside (its texts are the interface's own).
std::vector<std::vector<npu_ir_common::Buffer>> samples_of(const std::vector<SampleInput>& specs, py::handle dataset,
                                         const char* argument = "samples",
                                         const std::vector<std::string>& constants = {});

// Refuses, as npu_eval refuses such a file's sample, a calibration sample holding NaN before any
// graph says which inputs it makes codes of (the search's): ValueError "sample 0 of samples (counted
// from 0) holds NaN at element [0, 2] of input 'x' [1, 4]: give finite values, or leave the sample
// out". An infinity passes: the range's bound is its code, and the calibration leaves it out.
void refuse_non_finite(const std::vector<SampleInput>& specs, const std::vector<std::vector<npu_ir_common::Buffer>>& samples,
                       const char* argument = "samples");

// The same for one sample that `which` names: ValueError "<which> holds NaN at element ...".
void refuse_non_finite_sample(const std::vector<SampleInput>& specs, const std::vector<npu_ir_common::Buffer>& sample,
                              const std::string& which);
// For run_on_host: a NaN in the inputs `coded` marks, whose values the graph makes codes of (a NaN
// has none: it would come out as the zero point's value without a word), the same ValueError
// (npu_eval::nan_made_code, the evaluation's rule).
void refuse_nan_made_codes(const std::vector<SampleInput>& specs, const std::vector<npu_ir_common::Buffer>& sample,
                           const std::vector<bool>& coded, const std::string& which);

}  // namespace quorvia_quantizer::py_module
