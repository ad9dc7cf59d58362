// The float model the evaluation measures against: loading, shapes, inputs, and the texts of failures.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/onnx.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/graph_quantization.h"
#include "quorvia_quantizer/ranges_file.h"
#include "quorvia_quantizer/sample_data.h"

namespace npu_eval {

using npu_ir_common::Buffer;

// One sample: a buffer per model input that has no initializer, in input order.
using Sample = std::vector<Buffer>;

using ModelInput = quorvia_quantizer::SampleInput;

// Which element types a model's inputs may have: those the calibrator feeds, or with them those
// only the float run feeds (quorvia_quantizer::float_run_array_type), for a caller that runs the
// float model alone (run_float).
enum class SampleTypes { Calibrated, FloatRun };

// A float model with its shapes inferred (the calibrator reads every intermediate tensor's type
// from the value information, which exported models often leave out).
struct FloatModel {
  npu_onnx::ModelProto proto;
  std::vector<ModelInput> inputs;
  // With its constant subgraphs folded, what folding did (folding_line's text).
  std::optional<std::string> folding;
  // The nodes quantize keeps on ONNX Runtime in float (--keep-float; npu_ir::checked_keep_float).
  npu_ir::KeepFloat keep_float;
  // --input-shape fixed some of its dims: an ONNX Runtime step that fails then says they may be why.
  bool shapes_given = false;
  // The model as given (its shapes fixed and inferred alike), when folding's simplifications moved
  // ONNX Runtime's outputs of `proto` (dynamically quantized operators made float): the float
  // reference runs it, so that the figures measure against the model the user gave.
  std::optional<npu_onnx::ModelProto> given;
  // load_model made `proto` (and `given`) and passed them through the checks a session of them
  // makes (npu_onnx::check_model_for_runtime, what they make from constants) and shape inference:
  // the float run's sessions do not repeat the checks, nor does the import of `proto` for
  // quantization repeat the inference and the count of what constants make
  // (npu_ir::prepare_kept_inferred_onnx_model). A model put together otherwise leaves it unset and
  // goes through them all.
  bool checked = false;
  // The element types its inputs were taken with (load_model): with FloatRun, its float run passes
  // every type NumPy holds, in and out, as it is.
  SampleTypes sample_types = SampleTypes::Calibrated;
  // The model ONNX Runtime's float reference runs.
  const npu_onnx::ModelProto& reference() const { return given ? *given : proto; }
  // `proto`'s encoding (what a ranges file's digest is of), made when asked: kept beside the
  // decoded model it would be one more copy of the weights for the model's whole life.
  std::vector<std::uint8_t> encoded() const { return proto.encode_to_vec(); }
};

// The innermost layer of an ONNX Runtime step's failure (calibration, the float reference) on a
// model whose dims --input-shape fixed.
inline constexpr std::string_view kShapesMayNotSuit = "the shapes given with --input-shape may not suit the model";

// Input dims fixed by the user (--input-shape NAME=1x3x224x224), in the order given.
using InputShapes = npu_onnx::InputShapes;

// Decodes the model, drops the opset imports no node uses, fixes the dims `shapes` name (as
// npu_onnx::fix_input_shapes does), folds its constant subgraphs when `fold` is set
// (fold_onnx_constants; ONNX Runtime's outputs stay the same bits, or the model as given is kept as
// the float reference, FloatModel::given) and runs ONNX shape inference
// on it. Throws npu::Error for undecodable bytes, a model without a graph, opsets the bundled ONNX
// Runtime does not read (before shape inference), a shape naming no input or disagreeing with its
// rank or fixed dims, inputs left with unknown dimensions (npu_onnx::check_static_inputs: one
// message naming each with the --input-shape that fixes it) or an element type that
// samples cannot hold ("input '<name>' has an element type the calibrator does not feed: <type>
// (it feeds ...): ..."). `folder`, the folder of the model's file, is where a Constant's value kept
// in an external file is read from (by folding, or before ONNX Runtime gets the model as given);
// without it such a model is refused.
FloatModel load_model(std::span<const std::uint8_t> bytes, const InputShapes& shapes = {}, bool fold = false,
                      const std::optional<std::filesystem::path>& folder = std::nullopt);
// The same for a decoded model.
FloatModel load_model(npu_onnx::ModelProto decoded, const InputShapes& shapes = {}, bool fold = false,
                      const std::optional<std::filesystem::path>& folder = std::nullopt);

// load_model of a decoded model whose inputs take `types`; the refusal of another type names
// "run_float" in the calibrator's place for SampleTypes::FloatRun. `graph_dims`, a quantized graph's
// input dims, are the fix the refusal of open inputs gives (npu_onnx::check_static_inputs, which
// `dims_from` words where they come from; `unfixed` says why the data fixes none; `untold` names
// dims that no placeholder stands for).
FloatModel load_model(npu_onnx::ModelProto decoded, SampleTypes types, const InputShapes& shapes, bool fold,
                      const std::optional<std::filesystem::path>& folder, const InputShapes& graph_dims = {},
                      std::string_view dims_from = "the dims the graph was quantized with",
                      std::string_view unfixed = {}, std::string_view untold = {});
// `names` checked as keep_float entries of `model`, which load_model made of the bytes `given_bytes`
// gives (folded when `folded`): a name the folding removed is then read against the model as given,
// so that the refusal says so, on every road alike. `given_bytes` is called only for a refusal (a
// caller that decoded a message by its parts makes its bytes then).
npu_ir::KeepFloat checked_keep_float(const FloatModel& model,
                                     const std::function<std::span<const std::uint8_t>()>& given_bytes, bool folded,
                                     const std::vector<std::string>& names, std::string_view what);
// load_model's steps up to and with shape inference, without refusing open inputs or reading the
// inputs' element types (for a caller that runs the model itself, the Python Calibrator): its
// errors but those two. `folding`, when given and the model is folded, gets folding_line's text;
// `given`, when given, the model as given through the same steps but folding when folding's
// simplifications moved ONNX Runtime's outputs (FloatModel::given).
npu_onnx::ModelProto shaped_model(npu_onnx::ModelProto decoded, const InputShapes& shapes = {}, bool fold = false,
                                  const std::optional<std::filesystem::path>& folder = std::nullopt,
                                  std::optional<std::string>* folding = nullptr,
                                  std::optional<npu_onnx::ModelProto>* given = nullptr);

// Reads the ranges file of the model of `digest`: shaped_model's (or load_model's) of the model
// `given()` decodes again, with `shapes`, `fold` and `folder`. Builds before shapes were inferred
// with data propagation wrote the digest of the model inferred without it, another where only that
// propagation completes a shape (a Reshape to a Shape's values, unfolded): where the file's digest
// is not `digest`, and only then, the model is made again that way and a file of its digest taken,
// or of its digest before that last inference (a Calibrator's of the bytes fold_onnx_constants gives).
// RangesFileError as quorvia_quantizer::read_ranges_file, its texts unchanged.
quorvia_quantizer::SavedCalibration read_ranges_file(const std::string& path, std::uint64_t digest,
                                                     const std::function<npu_onnx::ModelProto()>& given,
                                                     const InputShapes& shapes, bool fold,
                                                     const std::optional<std::filesystem::path>& folder,
                                                     const quorvia_quantizer::RangesWording& wording = {});
// The dims of the open inputs of the model `given` (as decoded, before any --input-shape) at which
// the ranges file `path` was calibrated: what --input-shape gives for the file to be taken. Each
// open dimension is told by the values the file's statistics counted of its input per sample (one
// open dimension an input, the others fixed or told by another), and the dims are those only where
// the model shaped so (`fold`, `folder` as it is read) has the digest the file holds, in any of the
// forms read_ranges_file takes. nullopt where they cannot be told so, or the file cannot be read.
std::optional<InputShapes> ranges_file_dims(const std::string& path, const npu_onnx::ModelProto& given, bool fold,
                                            const std::optional<std::filesystem::path>& folder);
// How the refusal of open inputs names ranges_file_dims' dims as the fix (check_static_inputs'
// `dims_from`): "the dims the ranges in 'r.ranges' were calibrated at".
std::string ranges_file_dims_text(const std::string& path);
// A refusal of open inputs of the model `given` (as ranges_file_dims takes it, with `fold` and
// `folder`) read with the ranges file `path`, made again with the fix that the file takes: `refuse`
// (npu_onnx::check_static_inputs of the model, or load_model, given its `graph_dims`, `dims_from`
// and `untold`) gets ranges_file_dims' dims where the file tells them, else the words that the
// file was calibrated at dims it does not tell (no placeholders: the file refuses them as another
// model's). Returns where `refuse` does (the failure was not of open inputs).
void refuse_open_inputs_of_ranges_file(
    const std::string& path, const npu_onnx::ModelProto& given, bool fold,
    const std::optional<std::filesystem::path>& folder,
    const std::function<void(const InputShapes& graph_dims, std::string_view dims_from, std::string_view untold)>&
        refuse);
// An input of a graph that data gives (no initializer of its name): each dimension's size where
// the graph fixes it, else its symbol ("" for none); `ranked` false where its type gives no rank.
struct DataInput {
  std::string name;
  bool ranked = true;
  std::vector<std::optional<std::uint64_t>> fixed;
  std::vector<std::string> symbols;
  // Whether some dimension is open.
  bool open() const;
};
// Those inputs of `graph`, in its order.
std::vector<DataInput> data_inputs(const npu_onnx::GraphProto& graph);
// One sample's or .npy file's shape for an input, and what names it in a refusal ("'x.npy'",
// "sample 2 of samples"); `batch`: it may hold [N, <the input's dims>], as a .npy file does.
struct GivenShape {
  std::string input;
  std::vector<std::uint64_t> shape;
  std::string from;
  bool batch = false;
};
// The dims of the open inputs of the model `given` (as decoded, before any --input-shape) that the
// shapes of the data given for them fix: a shape of the input's rank is one sample's dims, one of a
// rank more [N, <dims>] (`batch`), where they fit the input's fixed dims. `dims` where every open
// input is told so without ambiguity; else none, and `differ` names two shapes, or two sizes of one
// symbol, that disagree ("'a.npy' gives 'x' [3, 4] but 'b.npy' gives 'x' [5, 4]"), where they do.
struct DataDims {
  std::optional<InputShapes> dims;
  std::string differ;
};
DataDims data_dims(const npu_onnx::ModelProto& given, const std::vector<GivenShape>& shapes);
// data_dims of the .npy files or folders `paths` (one per input in input order, as read_npy_samples
// takes them; several such lists, as calibration and evaluation data): none where a file cannot be
// read or the count of paths is not the inputs', whose readers refuse that once the dims are given.
// How the refusal of open inputs names data_dims' dims as the fix: "the dims of your calibration
// data" (evaluation data, calibration and evaluation data, as given).
std::string data_dims_text(bool calibration, bool evaluation);
DataDims npy_data_dims(const npu_onnx::ModelProto& given, const std::vector<std::vector<std::string>>& paths);

// The digest those builds wrote for the model `given`: shaped_model's, its last inference without
// data propagation (folding propagated data before too). For a caller that makes the model's
// folder only when asked for it (quorvia_quantizer::read_ranges_file's `earlier`).
std::uint64_t digest_before_data_propagation(npu_onnx::ModelProto given, const InputShapes& shapes, bool fold,
                                             const std::optional<std::filesystem::path>& folder);

// The inputs of a model with static input shapes that have no initializer, in input order; npu::Error
// for an element type that samples cannot hold (the text load_model gives).
std::vector<ModelInput> model_inputs(const npu_onnx::ModelProto& model,
                                     SampleTypes types = SampleTypes::Calibrated);

// Reads a whole file; npu::Error naming it when it is missing, a folder or cannot be read.
using quorvia_quantizer::read_file;

// The allocator settings of npu_eval's process, called first: every host run allocates and frees
// the same tensors again, so those below 4 MiB are kept in the heap instead of being mapped and
// returned each time (their pages are not faulted in anew on every operator; the evaluation gives
// them back after each sample of 1 MiB or more); larger ones, the tensors of large inputs, are
// mapped and returned when released, so that the heap's free blocks, which the threads' arenas
// keep apart, do not add up to more than what is live.
void configure_allocator();
// The text of a failure: an error report's every layer on one line ("outer: cause: root"), an
// importer error's report, what ran out for a failed allocation, else what().
std::string failure_text(const std::exception& e);

}  // namespace npu_eval
